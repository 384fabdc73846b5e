// CompactArrList: many short sequences in one flat element vector plus one (start, length)
// pair per sequence. Sequences are only appended; sequence k is elements start to
// start + length of the flat vector.
//
//   orblib::CompactArrList<uint16_t> lists;
//   size_t k = lists.push(std::vector<uint16_t>{1, 2, 3});
//   std::span<const uint16_t> seq = lists.item(k);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "orblib/common/fatal.h"

namespace orblib {

namespace compact_arr_list_detail {
// The bytes as text when they are valid UTF-8; otherwise logs the bytes at Error and
// gives empty text.
std::string_view bytes_as_str(std::span<const uint8_t> bytes);
}  // namespace compact_arr_list_detail

template <class T>
class CompactArrList {
 public:
  struct Range {
    size_t start = 0;
    size_t len = 0;
    friend bool operator==(const Range&, const Range&) = default;
  };

  CompactArrList() = default;

  // Appends a copy of the sequence; returns its index.
  size_t push(std::span<const T> seq) {
    ranges_.push_back({flat_.size(), seq.size()});
    flat_.insert(flat_.end(), seq.begin(), seq.end());
    return ranges_.size() - 1;
  }

  // Sequence k; k at or beyond the count, or a recorded range outside the flat vector,
  // ends the process.
  std::span<const T> item(size_t k) const {
    ORB_ASSERT(k < ranges_.size(), "index out of bounds: the len is {} but the index is {}",
               ranges_.size(), k);
    return slice(ranges_[k].start, ranges_[k].len);
  }

  // Elements start to start + len of the flat vector, checked for overflow and bounds.
  std::span<const T> slice(size_t start, size_t len) const {
    size_t end = 0;
    ORB_ASSERT(!__builtin_add_overflow(start, len, &end), "slice index {} + {} overflows", start,
               len);
    ORB_ASSERT(end <= flat_.size(), "range end index {} out of range for slice of length {}", end,
               flat_.size());
    return std::span<const T>(flat_).subspan(start, len);
  }

  // Sequence k as text (byte sequences only); invalid UTF-8 is logged and gives "".
  std::string_view item_str(size_t k) const requires std::same_as<T, uint8_t> {
    return compact_arr_list_detail::bytes_as_str(item(k));
  }

  size_t len() const { return ranges_.size(); }
  bool is_empty() const { return ranges_.empty(); }
  std::span<const T> flat() const { return flat_; }
  std::span<const Range> ranges() const { return ranges_; }
  void reserve(size_t sequences, size_t elements) {
    ranges_.reserve(sequences);
    flat_.reserve(elements);
  }
  void clear() {
    ranges_.clear();
    flat_.clear();
  }

 private:
  std::vector<T> flat_;
  std::vector<Range> ranges_;
};

}  // namespace orblib
