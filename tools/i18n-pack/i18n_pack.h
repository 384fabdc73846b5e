// The translation packer: language files (one JSON object per language tag, key -> template
// with "{}" placeholders, null for a template of no pieces) into the embedded resource
// format (u32 little-endian size, then one LZ4 block). Entries keep the order given.
//
//   auto blob = i18n_pack::pack({{"en-US", en_text}, {"ja", ja_text}}, {0, 71});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orblib/common/error.h"

namespace i18n_pack {

struct LangSource {
  std::string tag;
  std::string json;  // the language file's text
};

struct KeyRange {
  uint32_t lo = 0;
  uint32_t hi = 0;
};

// The tag whose placeholder counts every other language must repeat, and which must hold
// every key another language has.
inline constexpr std::string_view kReferenceTag = "en-US";

// One template's pieces: "a{}b" is {"a", "b"}; null (none) is no pieces.
std::vector<std::string> split_template(std::string_view text);

// Refuses a file that is not a JSON object of decimal keys within `keys` to strings or
// null, text that is not UTF-8, a key the reference lacks and a placeholder count that
// differs from the reference's.
orblib::Result<std::vector<uint8_t>> pack(const std::vector<LangSource>& langs, KeyRange keys);

// The uncompressed content alone (for tests of the decoder).
orblib::Result<std::vector<uint8_t>> pack_content(const std::vector<LangSource>& langs,
                                                  KeyRange keys);

}  // namespace i18n_pack
