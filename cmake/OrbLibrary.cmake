# orb_library(NAME DEPS dep... [SYSTEM_DEPS lib...])
#
# One static library per directory. Every .cpp under the directory is a source, except
# *_test.cpp (collected into the library's one GoogleTest executable, NAME_tests),
# *_fuzz.cpp (fuzz targets, run with clang by scripts/fuzz; here each is built with the
# replay driver and replays its corpus, testdata/<target>/ beside it, as a test) and files
# under a folder named testdata/. Files under test_support/ form NAME_test_support, linked into
# NAME_tests; another library's tests reach it through TEST_DEPS. New modules need no CMake
# edits.
set(ORB_WARNINGS -Wall -Wextra -Wpedantic -Werror)

# Precompiled headers for the test executables: GoogleTest's header alone takes about two
# seconds of every test file's compile. The libraries go without: precompiling the common
# standard and fmt headers into them measured slower (every object then carries their debug
# information), and our own headers stay out so a missing include still fails to compile.
option(ORB_PCH "Precompile GoogleTest's header in each test executable" ON)
set(ORB_TEST_PCH_HEADERS <gtest/gtest.h> <string> <vector> <memory> <functional>)

# Unity builds of the test executables: their files share most of their headers, which then
# parse once a batch instead of once a file. Batches are small so that the helpers of a
# file's anonymous namespace rarely meet a namespace-mate. A plain developer build (both 0)
# compiles each file alone, so a missing include still fails there.
set(ORB_UNITY_TESTS 0 CACHE STRING "Test files per unity batch (0: no unity build)")
# Fuzz targets replay their committed corpora as tests (off in the suite's Release tree: the
# sanitizer tree replays them where a replay finds what it is for, memory faults).
option(ORB_FUZZ_REPLAY "Build the fuzz targets' corpus replays as tests" ON)
set(ORB_UNITY_LIBS 0 CACHE STRING "Library files per unity batch (0: no unity build)")

# Marks the files of `files` that must build alone in a unity build: those matching
# `pattern` (when given) and those with a namespace-scope using-directive. A directive's names
# count as declared in the enclosing namespace, where a same-named helper of a file before it
# in the batch would win without a word; the files that build alone still build in each
# unity tree.
function(orb_unity_alone files pattern)
  foreach(f IN LISTS files)
    set(alone OFF)
    if(pattern)
      file(STRINGS ${f} hits REGEX "${pattern}")
      if(hits)
        set(alone ON)
      endif()
    endif()
    file(STRINGS ${f} directives REGEX "^using namespace ")
    list(FILTER directives EXCLUDE REGEX "_literals;")
    if(directives)
      set(alone ON)
    endif()
    if(alone)
      set_source_files_properties(${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(orb_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SYSTEM_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_cpp CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(srcs)
  set(tests)
  set(support)
  set(fuzzers)
  foreach(f IN LISTS all_cpp)
    if(f MATCHES "/testdata/")
      continue()
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzzers ${f})
    elseif(f MATCHES "_test\\.cpp$" OR f MATCHES "_testmain\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "/test_support/")
      list(APPEND support ${f})
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs})
  if(ORB_UNITY_LIBS GREATER 0)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ORB_UNITY_LIBS})
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    # Each file that logs names its own target as kLogTarget, so those build alone.
    orb_unity_alone("${srcs}" "kLogTarget *=")
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ORB_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_SYSTEM_DEPS} Threads::Threads)
  set(test_libs ${name} ${ARG_TEST_DEPS})
  if(support)
    add_library(${name}_test_support STATIC ${support})
    target_compile_options(${name}_test_support PRIVATE ${ORB_WARNINGS})
    target_link_libraries(${name}_test_support PUBLIC ${name} ${ARG_TEST_DEPS})
    set(test_libs ${name}_test_support)
  endif()
  if(tests)
    add_executable(${name}_tests ${tests})
    target_compile_options(${name}_tests PRIVATE ${ORB_WARNINGS})
    target_link_libraries(${name}_tests PRIVATE ${test_libs} GTest::gtest GTest::gtest_main GTest::gmock)
    if(ORB_PCH)
      target_precompile_headers(${name}_tests PRIVATE ${ORB_TEST_PCH_HEADERS})
    endif()
    if(ORB_UNITY_TESTS GREATER 0)
      set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON
                            UNITY_BUILD_BATCH_SIZE ${ORB_UNITY_TESTS})
      orb_unity_alone("${tests}" "")
      # A test file is an included file in its batch, which GCC takes for a header: its
      # anonymous-namespace types inside a coroutine frame would warn as if shared.
      target_compile_options(${name}_tests PRIVATE -Wno-subobject-linkage)
      # Optimised, a batch inlines standard containers across files and GCC 12's flow-based
      # bounds warnings then fire on paths no test takes (vector inserts into a fresh vector);
      # the tests' real bounds are checked by the AddressSanitizer tree.
      if(CMAKE_BUILD_TYPE STREQUAL "Release")
        target_compile_options(${name}_tests PRIVATE -Wno-array-bounds -Wno-stringop-overflow
                               -Wno-stringop-overread)
      endif()
    endif()
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
  foreach(f IN LISTS fuzzers)
    get_filename_component(fuzz ${f} NAME_WE)
    get_filename_component(fuzz_dir ${f} DIRECTORY)
    if(ORB_FUZZ_REPLAY AND EXISTS ${fuzz_dir}/testdata/${fuzz})
      add_executable(${fuzz}_replay ${f} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
      target_compile_options(${fuzz}_replay PRIVATE ${ORB_WARNINGS})
      # The test support libraries may carry GoogleTest helpers the linker pulls in with them.
      target_link_libraries(${fuzz}_replay PRIVATE ${test_libs} GTest::gtest)
      add_test(NAME ${fuzz}_corpus COMMAND ${fuzz}_replay ${fuzz_dir}/testdata/${fuzz})
      set_tests_properties(${fuzz}_corpus PROPERTIES TIMEOUT 300)
    endif()
  endforeach()
endfunction()

# A tool run as a test draws with the Debian fonts the tests use (scripts/deps/fonts.txt) under
# a fontconfig configuration of its own, as the unit tests' font fixture does: the result does
# not depend on the machine's fonts, and the system configuration (some of whose files
# fontconfig leaks memory parsing) stays out of the leak checks.
function(orb_test_fonts test_name)
  set(dir ${CMAKE_BINARY_DIR}/test-fonts)
  if(NOT EXISTS ${dir}/fonts.conf)
    file(WRITE ${dir}/fonts.conf "<?xml version=\"1.0\"?>
<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <dir>/usr/share/fonts/truetype/wqy</dir>
  <dir>/usr/share/fonts/truetype/noto</dir>
  <cachedir>${dir}/cache</cachedir>
  <alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>
  <alias><family>serif</family><prefer><family>DejaVu Serif</family></prefer></alias>
  <alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>
</fontconfig>
")
  endif()
  set_property(TEST ${test_name} APPEND PROPERTY ENVIRONMENT "FONTCONFIG_FILE=${dir}/fonts.conf")
endfunction()
