// The pinyin store: a column store of (character, toneless syllable) items, one item per
// reading, sorted, so a character's syllables come in alphabetical order (行: hang, heng,
// xing). The program embeds one (search_common/data/pinyin_store.bin) and decodes it once
// into a `PinyinTable`, an immutable map from code point to syllables.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orblib/common/error.h"
#include "orblib/storage/column_writer.h"

namespace search_common {

// Lower-case ASCII letters, or lü, nü, lüe, nüe with ü as U+00FC.
bool is_pinyin_syllable(std::string_view s);

// How the store's column is written: LZ4 frames, whose checksums catch damaged blocks.
orblib::ColumnWriteOptions pinyin_store_options();

// The stored form of `items`, sorted by (character, syllable), each a single character and
// a syllable. Fails naming the first item that breaks a rule.
orblib::Result<std::vector<uint8_t>> encode_pinyin_store(
    std::span<const std::pair<std::string, std::string>> items);

class PinyinTable {
 public:
  // Reads every item of the store through the column reader and checks it: one character
  // as key, a syllable as value, strictly ascending. Damage of any kind is an error.
  static orblib::Result<PinyinTable> decode(std::span<const uint8_t> store);

  // Appends the syllables of `c` in stored order; one probe, nothing for unknown characters.
  void append_syllables(char32_t c, std::vector<std::string>& out) const {
    const uint32_t v = find(c);
    for (uint32_t i = v >> 8, end = i + (v & 0xFF); i < end; ++i) {
      out.emplace_back(syllables_[ids_[i]]);
    }
  }
  std::vector<std::string_view> syllables(char32_t c) const;

  // Every character with syllables, ascending.
  const std::vector<char32_t>& keys() const { return keys_; }
  size_t item_count() const { return ids_.size(); }
  // The distinct syllables.
  const std::vector<std::string>& syllable_list() const { return syllables_; }

 private:
  static constexpr char32_t kFree = 0xFFFFFFFF;
  // start << 8 | count of the character's ids; 0 when it has none.
  uint32_t find(char32_t c) const {
    if (slots_.empty()) return 0;
    for (size_t i = (c * 0x9E3779B1u) >> shift_;; i = (i + 1) & mask_) {
      if (slots_[i].key == c) return slots_[i].val;
      if (slots_[i].key == kFree) return 0;
    }
  }
  friend class PinyinTableBuilder;

  std::vector<char32_t> keys_;
  std::vector<uint16_t> ids_;  // syllable ids, grouped by character
  std::vector<std::string> syllables_;
  struct Slot {
    char32_t key;
    uint32_t val;
  };
  std::vector<Slot> slots_;  // open addressing, at most two thirds full
  size_t mask_ = 0;
  unsigned shift_ = 32;
};

// The table of the embedded store, decoded on first use (thread-safely) and kept for the
// life of the process; the error when the embedded bytes do not decode.
orblib::Result<std::shared_ptr<const PinyinTable>> embedded_pinyin_table();

}  // namespace search_common
