#include "search_common/normalize/chinese_variants.h"

#include <algorithm>
#include <bit>

#include "search_common/data/embedded.h"
#include "search_common/normalize/utf8_chars.h"

namespace search_common {

VariantIndex VariantIndex::build(std::string_view table) {
  VariantIndex idx;
  idx.table_ = table;
  // Every character is at least three bytes, so a third of the table bounds the count;
  // the slots stay at most half full.
  const size_t bound = table.size() / 3 + 1;
  const size_t cap = std::bit_ceil(bound * 2);
  idx.slots_.assign(cap, Slot{});
  idx.mask_ = cap - 1;
  idx.shift_ = 32 - static_cast<unsigned>(std::countr_zero(cap));
  char32_t lo = kFree, hi = 0;
  size_t pos = 0;
  while (pos < table.size()) {
    const size_t start = pos;
    size_t end = table.find('\n', pos);
    if (end == std::string_view::npos) end = table.size();
    char32_t rep = 0;
    bool first = true;
    while (pos < end) {
      const char32_t c = utf8::next_char(table, pos);
      if (first) {
        rep = c;
        first = false;
      }
      for (size_t i = hash(c, idx.shift_);; i = (i + 1) & idx.mask_) {
        Slot& s = idx.slots_[i];
        if (s.ch == kFree) {
          s.ch = c;
          ++idx.count_;
        } else if (s.ch != c) {
          continue;
        }
        s.rep = rep;
        s.offset = static_cast<uint32_t>(start);
        break;
      }
      lo = std::min(lo, c);
      hi = std::max(hi, c);
    }
    pos = end + 1;
  }
  if (idx.count_ > 0) {
    idx.min_ = lo;
    idx.max_ = hi;
  }
  return idx;
}

std::optional<std::string_view> VariantIndex::line(char32_t c) const {
  if (c < min_ || c > max_) return std::nullopt;
  const Slot* s = find(c);
  if (!s) return std::nullopt;
  const size_t end = table_.find('\n', s->offset);
  return table_.substr(s->offset, end == std::string_view::npos ? end : end - s->offset);
}

const VariantIndex& variant_index() {
  static const VariantIndex* idx = new VariantIndex(VariantIndex::build(data::chinese_variants()));
  return *idx;
}

std::optional<std::string_view> chinese_variant_line(char32_t c) {
  return variant_index().line(c);
}

}  // namespace search_common
