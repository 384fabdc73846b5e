/*
 * Finds pages by hashing the page start to a slot number, then turning that number into a span at
 * slot * page size. A new page may make the buffer grow and move, so a span is good only until the
 * next insertion.
 */
#include "orbdb/db_cache/db_cache_write/types.h"

#include <algorithm>

namespace orbdb {

std::optional<std::span<uint8_t>> BoxPageStore::get(uint64_t start) {
  auto it = map_.find(start);
  if (it == map_.end()) return std::nullopt;
  return slot_bytes(it->second);
}

std::optional<std::span<const uint8_t>> BoxPageStore::get(uint64_t start) const {
  auto it = map_.find(start);
  if (it == map_.end()) return std::nullopt;
  return slot_bytes(it->second);
}

std::pair<std::span<uint8_t>, bool> BoxPageStore::get_or_insert(uint64_t start) {
  if (auto it = map_.find(start); it != map_.end()) return {slot_bytes(it->second), false};
  uint64_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = slots_++;
    // After clear() the buffer keeps its size, so low slots need no resize. With 128-byte pages,
    // slot 2 needs 384 bytes.
    if (buf_.size() < slots_ * page_size_) buf_.resize(static_cast<size_t>(slots_ * page_size_));
  }
  map_.emplace(start, slot);
  return {slot_bytes(slot), true};
}

bool BoxPageStore::remove(uint64_t start) {
  auto it = map_.find(start);
  if (it == map_.end()) return false;
  free_.push_back(it->second);
  map_.erase(it);
  return true;
}

void BoxPageStore::clear() {
  map_.clear();
  free_.clear();
  slots_ = 0;
}

void BoxPageStore::release() {
  clear();
  // Swapping with an empty vector gives up the capacity, which clearing it would keep.
  std::vector<uint8_t>().swap(buf_);
}

std::vector<uint64_t> BoxPageStore::sorted_starts() const {
  std::vector<uint64_t> out;
  out.reserve(map_.size());
  for (const auto& [start, slot] : map_) out.push_back(start);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orbdb
