// Fuzz target: the old-style text parser alone. It must end every input with a value or an
// error message naming a line, within the nesting and size bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "native/plist_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > orbhost::kPlistMaxBytes) return 0;
  const auto v = orbhost::parse_text_plist(std::span(data, size));
  if (!v && v.error().empty()) std::abort();
  return 0;
}
