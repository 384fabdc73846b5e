// Fuzz target: the key-file parser. It must never read past its input or abort, every kept
// value must be UTF-8, and a parsed file written out again must parse to the same groups.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orblib/common/fatal.h"
#include "orblib/common/utf8.h"
#include "tarnoli/modules/system_apps/app_scanner/key_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarnoli::system_apps::app_scanner::KeyFile;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto kf = KeyFile::parse(text);
  if (!kf) return 0;
  std::string again;
  for (const auto& g : kf->groups()) {
    again += "[" + g.name + "]\n";
    for (const auto& e : g.entries) {
      ORB_ASSERT(orblib::utf8::is_valid(e.raw), "a kept value is not UTF-8");
      (void)tarnoli::system_apps::app_scanner::key_file_unescape(e.raw);
      (void)tarnoli::system_apps::app_scanner::key_file_list(e.raw);
      again += e.key + (e.locale.empty() ? "" : "[" + e.locale + "]") + "=" + e.raw + "\n";
    }
  }
  auto re = KeyFile::parse(again);
  ORB_ASSERT(re.has_value(), "a written key file does not parse");
  ORB_ASSERT(re->groups().size() == kf->groups().size(), "groups lost in the round trip");
  for (size_t i = 0; i < re->groups().size(); ++i) {
    const auto& a = kf->groups()[i];
    const auto& b = re->groups()[i];
    ORB_ASSERT(a.name == b.name && a.entries.size() == b.entries.size(), "a group changed");
    for (size_t j = 0; j < a.entries.size(); ++j) {
      ORB_ASSERT(a.entries[j].key == b.entries[j].key &&
                     a.entries[j].locale == b.entries[j].locale &&
                     a.entries[j].raw == b.entries[j].raw,
                 "an entry changed in the round trip");
    }
  }
  return 0;
}
