// The storage steps of a rearrange sweep: cutting the free tail, merging free chunks and
// moving chunks in use down into free space.
#include <algorithm>
#include <array>

#include "orbdb/db_storage/storage_manager/storage_manager_single/storage_manager_single.h"
#include "orblib/common/fatal.h"
#include "orblib/common/try.h"
#include "orblib/macros/logger.h"

namespace orbdb {

namespace {

constexpr std::string_view kLogTarget =
    "orbdb::db_storage::storage_manager::storage_manager_single::types";

// Moves copy through one buffer of the largest chunk size.
constexpr uint64_t kCopyBuffer = uint64_t{1} << kMaxShift;

uint64_t round_up(uint64_t v, uint64_t to) {
  return (v + to - 1) / to * to;
}

}  // namespace

DBResult<void> DBStorageSingle::check_no_held() const {
  if (held_.empty() && head_.backup_pos == 0) return {};
  ORB_WARN("pre_free not empty before proceed, count={}. Call sync first.", held_.size());
  return std::unexpected(DBErr::err(orblib::Error("must sync before rearrange")));
}

DBResult<uint64_t> DBStorageSingle::truncate_free_tail() {
  ORB_TRY(check_no_held());
  uint64_t end = head_.head_size;
  for (const ChunkEntry& e : table_) {
    if (e.shift != 0 && !e.is_free()) end = std::max(end, e.position() + e.size());
  }
  const uint64_t boundary = round_up(end, uint64_t{1} << chunk_class_of(end).shift);
  std::vector<std::pair<uint64_t, uint32_t>> tail;
  for (uint8_t cls = 0; cls < kChunkClasses; ++cls) {
    for (const auto& [pos, idx] : free_[cls]) {
      if (pos >= boundary) tail.emplace_back(pos, idx);
    }
  }
  std::sort(tail.rbegin(), tail.rend());
  uint64_t cut = 0;
  for (const auto& [pos, idx] : tail) {
    const ChunkEntry e = table_[idx];
    free_[class_of_shift(e.shift)].remove(pos, idx);
    journal_entry(idx);
    table_[idx] = ChunkEntry::spare();
    free_[kSpareClass].insert(kNoPos, idx);
    cut += e.size();
  }
  head_.data_size -= std::min(cut, head_.data_size);
  return cut;
}

DBResult<void> DBStorageSingle::merge_free_chunks() {
  ORB_TRY(check_no_held());
  struct Free {
    uint64_t pos;
    uint32_t idx;
    uint8_t shift;
    uint64_t end() const { return pos + (uint64_t{1} << shift); }
  };
  std::vector<Free> list;
  for (uint8_t cls = 0; cls < kChunkClasses; ++cls) {
    for (const auto& [pos, idx] : free_[cls]) list.push_back({pos, idx, table_[idx].shift});
  }
  std::sort(list.begin(), list.end(), [](const Free& a, const Free& b) { return a.pos < b.pos; });
  while (!list.empty()) {
    const Free last = list.back();
    const auto up = static_cast<uint8_t>(last.shift + 3);
    const uint64_t e = last.end();
    if (up > kMaxShift || e % (uint64_t{1} << up) != 0) {
      list.pop_back();
      continue;
    }
    const uint64_t start = e - (uint64_t{1} << up);
    size_t first = list.size() - 1;
    while (list[first].pos > start && first > 0 && list[first - 1].end() == list[first].pos) {
      --first;
    }
    if (list[first].pos != start) {
      list.pop_back();
      continue;
    }
    for (size_t k = first; k < list.size(); ++k) {
      const Free& f = list[k];
      free_[class_of_shift(f.shift)].remove(f.pos, f.idx);
      journal_entry(f.idx);
      if (k == first) {
        table_[f.idx] = ChunkEntry{up, kNoNext, start | kFreeFlag};
        free_[class_of_shift(up)].insert(start, f.idx);
      } else {
        table_[f.idx] = ChunkEntry::spare();
        free_[kSpareClass].insert(kNoPos, f.idx);
      }
    }
    const uint32_t merged = list[first].idx;
    list.resize(first);
    list.push_back({start, merged, up});
  }
  return {};
}

std::vector<DBStorageSingle::ChunkMove> DBStorageSingle::plan_moves() {
  // The planner's own view of the free chunks: a chunk leaves it once a move is planned into
  // it (it stays in its free set until the move is carried out).
  std::array<OrderedBoxSet, kChunkClasses> avail;
  for (uint8_t cls = 0; cls < kChunkClasses; ++cls) avail[cls] = free_[cls];
  std::vector<std::pair<uint64_t, uint32_t>> used;
  for (uint32_t i = 0; i < table_.size(); ++i) {
    const ChunkEntry& e = table_[i];
    if (e.shift != 0 && !e.is_free() && !held_.contains(e.position(), i)) {
      used.emplace_back(e.position(), i);
    }
  }
  std::sort(used.rbegin(), used.rend());
  std::vector<ChunkMove> plan;
  for (const auto& [p, idx] : used) {
    const uint8_t shift = table_[idx].shift;
    const uint8_t c = class_of_shift(shift);
    if (!avail[c].empty() && avail[c].begin()->first < p) {
      plan.push_back({idx, avail[c].pop_first()->second});
      continue;
    }
    for (uint8_t k = c + 1; k < kChunkClasses; ++k) {
      if (avail[k].empty() || avail[k].begin()->first >= p) continue;
      const auto [big_pos, big] = *avail[k].pop_first();
      free_[k].remove(big_pos, big);
      // Free and below p, so it ends at p or before: its top part is below p too.
      const uint64_t to = big_pos + table_[big].size() - (uint64_t{1} << shift);
      journal_entry(big);
      table_[big] = ChunkEntry{shift, kNoNext, to | kFreeFlag};
      free_[c].insert(to, big);
      free_range_into(big_pos, to, avail);
      plan.push_back({idx, big});
      break;
    }
  }
  return plan;
}

DBResult<uint64_t> DBStorageSingle::carry_moves(std::span<const ChunkMove> plan, uint64_t& budget,
                                                std::vector<MovedChunk>& moved) {
  uint64_t largest = 0;
  for (const ChunkMove& m : plan) largest = std::max(largest, table_[m.idx].size());
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(largest, kCopyBuffer)));
  uint64_t bytes = 0;
  for (const ChunkMove& m : plan) {
    if (budget == 0) break;
    const ChunkEntry e = table_[m.idx];
    const ChunkEntry t = table_[m.target];
    ORB_ASSERT(t.is_free() && t.shift == e.shift && t.position() < e.position(),
               "planned move of entry {} into entry {}", m.idx, m.target);
    const uint64_t from = e.position();
    const uint64_t to = t.position();
    const auto piece = std::span(buf).first(static_cast<size_t>(e.size()));
    ORB_TRY(io_.read(from, piece));
    io_.write(to, piece);
    journal_entry(m.idx);
    table_[m.idx].pos = to;
    free_[class_of_shift(t.shift)].remove(to, m.target);
    journal_entry(m.target);
    table_[m.target] = ChunkEntry{e.shift, kNoNext, from | kFreeFlag};
    held_.insert(from, m.target);
    moved.push_back({m.idx, from});
    bytes += e.size();
    budget -= std::min(budget, e.size());
  }
  return bytes;
}

DBStorageSingle::SweepResult DBStorageSingle::sweep_result(uint64_t managed_before) const {
  const uint64_t now = managed_size();
  return {managed_before > now ? managed_before - now : 0, !held_.empty()};
}

DBStorageSingle::SpaceUse DBStorageSingle::space_use() const {
  uint64_t used = 0;
  for (uint32_t i = 0; i < table_.size(); ++i) {
    const ChunkEntry& e = table_[i];
    if (e.shift != 0 && !e.is_free() && !held_.contains(e.position(), i)) used += e.size();
  }
  const uint64_t packed = round_up(used, uint64_t{1} << chunk_class_of(used).shift);
  return {managed_size(), uint64_t{head_.head_size} + packed};
}

}  // namespace orbdb
