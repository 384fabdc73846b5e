# Turns a file into a C++ byte array (g++ 12 has no #embed). Script mode:
#   cmake -DIN=file -DOUT=file.cpp -DSYMBOL=kName -DNAMESPACE=a::b -P EmbedFile.cmake
# defines `const unsigned char SYMBOL[]` and `const size_t SYMBOLSize` in NAMESPACE.
# The output is rewritten only when it changes, so dependants rebuild only then.
foreach(var IN ITEMS IN OUT SYMBOL NAMESPACE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedFile.cmake: ${var} is not set")
  endif()
endforeach()
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
if(size EQUAL 0)
  set(bytes "0")
else()
  # 20 bytes a line.
  string(REGEX REPLACE "(........................................)" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
endif()
file(RELATIVE_PATH rel "${CMAKE_CURRENT_LIST_DIR}/.." "${IN}")
set(text "// Generated from ${rel} by cmake/EmbedFile.cmake; do not edit.
#include <cstddef>

namespace ${NAMESPACE} {
extern const unsigned char ${SYMBOL}[];
extern const size_t ${SYMBOL}Size;
alignas(8) const unsigned char ${SYMBOL}[] = {
${bytes}};
const size_t ${SYMBOL}Size = ${size};
}  // namespace ${NAMESPACE}
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
