// Fuzz target: Exec splitting. It must never read past its input or abort; a value without
// quotes, backslashes or field codes splits exactly at its blanks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orblib/common/fatal.h"
#include "tarnoli/modules/system_apps/app_scanner/desktop_exec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace as = tarnoli::system_apps::app_scanner;
  const std::string_view exec(reinterpret_cast<const char*>(data), size);
  auto argv = as::split_exec(exec, {"Name", "icon", "/x.desktop"});
  if (exec.find_first_of("\"\\%") != std::string_view::npos) return 0;
  ORB_ASSERT(argv.has_value(), "a plain value was refused");
  std::vector<std::string> words;
  std::string cur;
  for (char c : exec) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  ORB_ASSERT(*argv == words, "a plain value split other than at its blanks");
  return 0;
}
