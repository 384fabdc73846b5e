#include "orbdb/db_storage/storage_manager/storage_manager_single/types.h"

#include <bit>

#include "orblib/common/fatal.h"
#include "orblib/macros/logger.h"

namespace orbdb {

namespace {
constexpr std::string_view kLogTarget =
    "orbdb::db_storage::storage_manager::storage_manager_single::types";
}  // namespace

ChunkClass chunk_class_of(uint64_t size) {
  if (size == 0) return {0, kSpareClass};
  int b = 63 - std::countl_zero(size);
  if (b < 7) b = kMinShift;
  if (b > kMaxShift) b = kMaxShift;
  const auto cls = static_cast<uint8_t>((b - kMinShift) / 3);
  return {static_cast<uint8_t>(3 * cls + kMinShift), cls};
}

uint8_t class_of_shift(uint8_t shift) {
  if (shift == 0) return kSpareClass;
  return static_cast<uint8_t>((shift - kMinShift) / 3);
}

bool is_valid_shift(uint8_t shift) {
  return shift == 0 || (shift >= kMinShift && shift <= kMaxShift && (shift - kMinShift) % 3 == 0);
}

void ChunkEntry::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "ChunkEntry")
      .field("pos", pos)
      .field("next", next)
      .field("shift", shift)
      .finish();
}

void OrderedBoxSet::insert(uint64_t pos, uint32_t idx) {
  if (!set_.emplace(pos, idx).second) {
    ORB_ERROR("OrderedBoxSet duplicate insertion: pos={}, idx={}", pos, idx);
  }
}

void OrderedBoxSet::insert_entry(std::span<const ChunkEntry> table, uint32_t idx) {
  ORB_ASSERT(idx < table.size(), "chunk entry index {} past the table of {}", idx, table.size());
  insert(table[idx].key(), idx);
}

bool OrderedBoxSet::remove(uint64_t pos, uint32_t idx) {
  return set_.erase({pos, idx}) != 0;
}

std::optional<std::pair<uint64_t, uint32_t>> OrderedBoxSet::pop_first() {
  if (set_.empty()) return std::nullopt;
  auto first = *set_.begin();
  set_.erase(set_.begin());
  return first;
}

void OrderedBoxSet::retain(const std::function<bool(uint32_t)>& keep) {
  std::erase_if(set_, [&](const auto& p) { return !keep(p.second); });
}

BoxParts::BoxParts(std::vector<std::pair<uint64_t, uint32_t>> parts, uint8_t shift)
    : parts_(std::move(parts)), cap_shift_(shift) {
  recompute();
}

void BoxParts::push(uint64_t pos, uint32_t idx) {
  parts_.emplace_back(pos, idx);
  recompute();
}

void BoxParts::pop() {
  parts_.pop_back();
  recompute();
}

void BoxParts::recompute() {
  const uint8_t s = shift();
  const uint64_t cap = s == 0 ? 0 : (static_cast<uint64_t>(parts_.size()) << s);
  cap_shift_ = cap << 8 | s;
}

void debug_fmt(std::string& out, BoxIndexType) {
  out += "List";
}

}  // namespace orbdb
