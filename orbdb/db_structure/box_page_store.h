// The page store of a box: pages of the database's page size kept in memory, found by their
// page start (the in-memory structure of a box, beside its record). Pages live in slots of one
// growing buffer; a removed page's slot is reused first. Boxes keep one store for a context's
// pending pages and one for pages applied to the write cache and not yet flushed.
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

// Calls f(page_start, offset_in_page, offset_in_range, len) for each page piece. A range
// whose end does not fit 64 bits calls nothing and gives false.
template <class F>
inline bool for_each_page_piece(uint64_t page_size, uint64_t pos, uint64_t len, F f) {
  if (len > ~uint64_t{0} - pos) return false;
  uint64_t done = 0;
  while (done < len) {
    const uint64_t at = pos + done;
    const uint64_t start = at & ~(page_size - 1);
    const uint64_t off = at - start;
    const uint64_t n = std::min(page_size - off, len - done);
    f(start, off, done, n);
    done += n;
  }
  return true;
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
  size_t len() const { return big_.empty() ? small_.size() : big_.size(); }
  bool empty() const { return len() == 0; }
  // How many pages the buffer's memory holds.
  uint64_t buffer_pages() const { return buf_.capacity() / page_size_; }
  // Room for `pages` pages without growing.
  void reserve(uint64_t pages);
  // Empties the store, keeping the buffer's memory.
  void clear();
  // Empties the store and returns its memory.
  void release();
  // Calls f(start, bytes) for every page, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    if (big_.empty()) {
      for (const auto& [start, slot] : small_) f(start, slot_bytes(slot));
    } else {
      for (const auto& [start, slot] : big_) f(start, slot_bytes(slot));
    }
  }
  // The same, by ascending page start.
  template <class F>
  void for_each_sorted(F&& f) const {
    if (big_.empty()) {
      for (const auto& [start, slot] : small_) f(start, slot_bytes(slot));
      return;
    }
    std::vector<std::pair<uint64_t, uint64_t>> all(big_.begin(), big_.end());
    std::sort(all.begin(), all.end());
    for (const auto& [start, slot] : all) f(start, slot_bytes(slot));
  }

 private:
  // Up to this many pages the index is a sorted vector: no allocation per page, and the
  // flush gets the pages in order for free. Beyond it, a hash map.
  static constexpr size_t kSmallPages = 64;

  std::optional<uint64_t> find(uint64_t start) const;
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
  uint64_t slots_ = 0;                                // slots in use at the end of the buffer
  std::vector<uint64_t> free_;                        // freed slots, reused last-in first-out
  std::vector<std::pair<uint64_t, uint64_t>> small_;  // (page start, slot), by start
  std::unordered_map<uint64_t, uint64_t, orblib::FxHash> big_;  // page start -> slot
};

}  // namespace orbdb
