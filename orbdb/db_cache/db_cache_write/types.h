// The page store of a box: pages of the database's page size kept in memory, found by their
// page start. Pages live in slots of one growing buffer; a removed page's slot is reused
// first. Boxes keep one store for a context's pending pages and one for pages applied to the
// write cache and not yet flushed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orblib/utils/fx_hash.h"

namespace orbdb {

// Calls f(page_start, offset_in_page, offset_in_range, len) for each page piece.
template <class F>
inline void for_each_page_piece(uint64_t page_size, uint64_t pos, uint64_t len, F f) {
  uint64_t done = 0;
  while (done < len) {
    const uint64_t at = pos + done;
    const uint64_t start = at & ~(page_size - 1);
    const uint64_t off = at - start;
    const uint64_t n = std::min(page_size - off, len - done);
    f(start, off, done, n);
    done += n;
  }
}

class BoxPageStore {
 public:
  explicit BoxPageStore(uint64_t page_size) : page_size_(page_size) {}

  uint64_t page_size() const { return page_size_; }
  // The bytes of the page that starts at box position `start`, or none.
  std::optional<std::span<uint8_t>> get(uint64_t start);
  std::optional<std::span<const uint8_t>> get(uint64_t start) const;
  // The page at `start` and whether it was just created. A new page's bytes are whatever
  // its slot held: the caller fills them.
  std::pair<std::span<uint8_t>, bool> get_or_insert(uint64_t start);
  // Drops a page; its slot is reused by the next new page.
  bool remove(uint64_t start);
  size_t len() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // How many pages the buffer's memory holds.
  uint64_t buffer_pages() const { return buf_.capacity() / page_size_; }
  // Empties the store, keeping the buffer's memory.
  void clear();
  // Empties the store and returns its memory.
  void release();
  // Calls f(start, bytes) for every page, in the map's order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [start, slot] : map_) f(start, slot_bytes(slot));
  }
  // The page starts in ascending order.
  std::vector<uint64_t> sorted_starts() const;

 private:
  std::span<uint8_t> slot_bytes(uint64_t slot) {
    return std::span(buf_).subspan(static_cast<size_t>(slot * page_size_),
                                   static_cast<size_t>(page_size_));
  }
  std::span<const uint8_t> slot_bytes(uint64_t slot) const {
    return std::span(buf_).subspan(static_cast<size_t>(slot * page_size_),
                                   static_cast<size_t>(page_size_));
  }

  std::vector<uint8_t> buf_;
  uint64_t page_size_;
  uint64_t slots_ = 0;          // slots in use at the end of the buffer
  std::vector<uint64_t> free_;  // freed slots, reused last-in first-out
  std::unordered_map<uint64_t, uint64_t, orblib::FxHash> map_;  // page start -> slot
};

}  // namespace orbdb
