// Fuzz target: the text strings-file reader. It must never read past its input or abort,
// and what it keeps is UTF-8 under one of the two name keys.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "orblib/common/fatal.h"
#include "orblib/common/utf8.h"
#include "tarnoli/modules/system_apps/app_scanner/strings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace as = tarnoli::system_apps::app_scanner;
  (void)as::strings_quoted_token(std::string_view(reinterpret_cast<const char*>(data), size));
  auto table = as::parse_strings_text(std::span(data, size), "fuzz.strings");
  if (!table) return 0;
  for (const auto& [key, value] : *table) {
    ORB_ASSERT(key == as::kCFBundleName || key == as::kCFBundleDisplayName, "another key kept");
    ORB_ASSERT(orblib::utf8::is_valid(value), "a kept value is not UTF-8");
  }
  return 0;
}
