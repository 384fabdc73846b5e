// The data built into the program: the Chinese variant table and the pinyin store. Both are
// committed under search_common/data/ and turned into byte arrays by the build.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace search_common::data {

// chinese_variants.txt: one variant group a line, LF between lines.
std::string_view chinese_variants();
// pinyin_store.bin: a column store of (character, toneless syllable) items.
std::span<const uint8_t> pinyin_store();

}  // namespace search_common::data
