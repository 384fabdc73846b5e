// Translation resources: an LZ4 block (after its u32 little-endian uncompressed size) of the
// template pool and one template table per language, as tools/i18n-pack writes them.
// Decoding checks every count and length against the bytes; `select_lang_entry` picks the
// entry that serves one locale of the chain.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbgui/localization/lang_tag.h"
#include "orblib/common/error.h"

namespace orbgui {

// The templates of one language: template i has piece_counts[i] pieces, its text follows
// the previous template's in the pool, the first one starting at pool_offset.
struct LcTplLangData {
  uint32_t pool_offset = 0;
  std::vector<uint32_t> piece_lens;
  std::vector<uint32_t> keys;
  std::vector<uint32_t> piece_counts;
};

struct TrLangEntry {
  std::string tag;
  LcTplLangData data;
};

struct TrResource {
  std::string pool;
  std::vector<TrLangEntry> entries;
};

// The whole blob: size header, LZ4 block, content. Every template's pieces and text lie
// within the piece lengths and the pool, or the resource is refused.
orblib::Result<TrResource> decode_tr_resource(std::span<const uint8_t> blob);
// The decompressed content alone, the same checks.
orblib::Result<TrResource> decode_tr_content(std::span<const uint8_t> content);

// The Chinese fallback table: for each tag, the tags to try after it, in order (empty
// entries end a shorter chain). Rows in the order they are consulted.
struct ChineseFallback {
  std::string_view tag;
  std::array<std::string_view, 4> chain;
};
inline constexpr std::array<ChineseFallback, 6> kChineseFallbacks = {{
    {"zh-Hans", {"zh-CN", "zh", "zh-Hant", {}}},
    {"zh-Hant", {"zh-TW", "zh-HK", "zh", "zh-CN"}},
    {"zh-CN", {"zh-Hans", "zh", "zh-Hant", {}}},
    {"zh-TW", {"zh-Hant", "zh", "zh-Hans", "zh-CN"}},
    {"zh-HK", {"zh-Hant", "zh", "zh-Hans", "zh-CN"}},
    {"zh", {"zh-CN", "zh-Hans", "zh-Hant", {}}},
}};

// The entry index serving `locale` in `res`, or none: the exact tag (the later of two
// equal ones); else the Chinese fallback table; else the first entry whose tag, as a range,
// matches. `parsed` holds each entry's parsed tag (none when not well-formed).
std::optional<size_t> select_lang_entry(const TrResource& res,
                                        const std::vector<std::optional<LangTag>>& parsed,
                                        std::string_view locale);

}  // namespace orbgui
