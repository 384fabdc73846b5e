# orb_embed(TARGET NAMESPACE ns FILES path:Symbol ...)
#
# Adds to TARGET a generated source per file that holds the file's bytes as
# `const unsigned char Symbol[]` and `const size_t SymbolSize` in namespace ns. Paths are
# relative to the calling directory; the arrays are regenerated when a file changes.
function(orb_embed target)
  cmake_parse_arguments(ARG "" "NAMESPACE" "FILES" ${ARGN})
  set(script ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake)
  foreach(entry IN LISTS ARG_FILES)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 path)
    list(GET parts 1 symbol)
    set(in ${CMAKE_CURRENT_SOURCE_DIR}/${path})
    string(MAKE_C_IDENTIFIER "${path}" stem)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${stem}.cpp)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${out} -DSYMBOL=${symbol}
              -DNAMESPACE=${ARG_NAMESPACE} -P ${script}
      DEPENDS ${in} ${script}
      COMMENT "Embedding ${path}"
      VERBATIM)
    target_sources(${target} PRIVATE ${out})
  endforeach()
endfunction()
