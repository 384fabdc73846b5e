# Runs the demo with --dump and compares the rects with the golden file
# (ORB_UPDATE_GOLDENS=1 rewrites it); the PNG must be written.
execute_process(COMMAND ${DEMO} --screenshot ${OUT}.png --dump
                OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "orb-flex-demo exited with ${rc}")
endif()
if(NOT EXISTS ${OUT}.png)
  message(FATAL_ERROR "no screenshot written")
endif()
if("$ENV{ORB_UPDATE_GOLDENS}" STREQUAL "1")
  file(WRITE ${GOLDEN} "${dump}")
endif()
file(READ ${GOLDEN} want)
if(NOT dump STREQUAL want)
  message(FATAL_ERROR "the widget rects differ from ${GOLDEN}:\n${dump}")
endif()
