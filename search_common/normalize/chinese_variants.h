// The Chinese variant table: one line per group of characters that are simplified,
// traditional or Japanese forms of one another, ascending by code point, so a line's first
// character (its representative) is the group's smallest. The index from every character to
// its line is built once, on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace search_common {

class VariantIndex {
 public:
  // Indexes every character of `table` (lines separated by LF); a character met again in a
  // later line takes the later line. The table must outlive the index.
  static VariantIndex build(std::string_view table);

  // The character's whole line, or nothing when it is in no group.
  std::optional<std::string_view> line(char32_t c) const;
  // The first character of the character's line, or the character itself.
  char32_t representative(char32_t c) const {
    if (c < min_ || c > max_) return c;
    const Slot* s = find(c);
    return s ? s->rep : c;
  }
  size_t size() const { return count_; }
  // The smallest indexed character (above every character when the index is empty).
  char32_t min_char() const { return count_ ? min_ : kFree; }
  std::string_view table() const { return table_; }

 private:
  struct Slot {
    char32_t ch = kFree;
    char32_t rep = 0;
    uint32_t offset = 0;
  };
  static constexpr char32_t kFree = 0xFFFFFFFF;
  static size_t hash(char32_t c, unsigned shift) {
    return static_cast<size_t>((c * 0x9E3779B1u) >> shift);
  }
  const Slot* find(char32_t c) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = hash(c, shift_);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.ch == c) return &s;
      if (s.ch == kFree) return nullptr;
    }
  }

  std::string_view table_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 32;
  size_t count_ = 0;
  char32_t min_ = 1;  // an empty index rejects everything
  char32_t max_ = 0;
};

// The index over the embedded table, built lazily and thread-safely, never destroyed.
const VariantIndex& variant_index();

// The embedded table's line of `c`, or nothing.
std::optional<std::string_view> chinese_variant_line(char32_t c);

}  // namespace search_common
