#include "orbdb/db_structure/box_page_store.h"

#include <algorithm>

namespace orbdb {

namespace {

auto lower(std::vector<std::pair<uint64_t, uint64_t>>& v, uint64_t start) {
  return std::lower_bound(v.begin(), v.end(), start,
                          [](const auto& e, uint64_t s) { return e.first < s; });
}

}  // namespace

std::optional<uint64_t> BoxPageStore::find(uint64_t start) const {
  if (big_.empty()) {
    auto& v = const_cast<std::vector<std::pair<uint64_t, uint64_t>>&>(small_);
    auto it = lower(v, start);
    if (it == v.end() || it->first != start) return std::nullopt;
    return it->second;
  }
  auto it = big_.find(start);
  if (it == big_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::span<uint8_t>> BoxPageStore::get(uint64_t start) {
  const auto slot = find(start);
  if (!slot) return std::nullopt;
  return slot_bytes(*slot);
}

std::optional<std::span<const uint8_t>> BoxPageStore::get(uint64_t start) const {
  const auto slot = find(start);
  if (!slot) return std::nullopt;
  return slot_bytes(*slot);
}

std::pair<std::span<uint8_t>, bool> BoxPageStore::get_or_insert(uint64_t start) {
  if (const auto slot = find(start)) return {slot_bytes(*slot), false};
  uint64_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = slots_++;
    if (buf_.size() < slots_ * page_size_) buf_.resize(static_cast<size_t>(slots_ * page_size_));
  }
  if (!big_.empty()) {
    big_.emplace(start, slot);
  } else if (small_.size() < kSmallPages) {
    small_.insert(lower(small_, start), {start, slot});
  } else {
    big_.reserve(small_.size() * 2);
    big_.insert(small_.begin(), small_.end());
    big_.emplace(start, slot);
    small_.clear();
  }
  return {slot_bytes(slot), true};
}

bool BoxPageStore::remove(uint64_t start) {
  if (big_.empty()) {
    auto it = lower(small_, start);
    if (it == small_.end() || it->first != start) return false;
    free_.push_back(it->second);
    small_.erase(it);
    return true;
  }
  auto it = big_.find(start);
  if (it == big_.end()) return false;
  free_.push_back(it->second);
  big_.erase(it);
  return true;
}

void BoxPageStore::reserve(uint64_t pages) {
  buf_.reserve(static_cast<size_t>(pages * page_size_));
  if (big_.empty()) small_.reserve(static_cast<size_t>(std::min<uint64_t>(pages, kSmallPages)));
}

void BoxPageStore::clear() {
  small_.clear();
  big_.clear();
  free_.clear();
  slots_ = 0;
}

void BoxPageStore::release() {
  clear();
  std::vector<uint8_t>().swap(buf_);
  std::vector<std::pair<uint64_t, uint64_t>>().swap(small_);
  decltype(big_)().swap(big_);
}

}  // namespace orbdb
