#include "orbdb/db_storage/storage_manager/storage_manager_single/storage_manager_single.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <unordered_set>

#include "orblib/common/fatal.h"
#include "orblib/common/num_cast.h"
#include "orblib/common/try.h"
#include "orblib/serialize/self_compress_data.h"
#include "orblib/serialize/varint.h"

namespace orbdb {

namespace {

// Backup areas are named by one byte wherever they are stored.
constexpr size_t kMaxBakAreas = 255;

uint64_t chunk_count(uint64_t size, uint8_t shift) {
  return (size >> shift) + ((size & ((1ull << shift) - 1)) != 0 ? 1 : 0);
}

DBErr table_err(uint32_t idx, std::string_view what) {
  return DBErr::db_data_err(fmt::format("chunk table entry {} {}", idx, what));
}

// Calls f(file_pos, offset_in_range, len) for each piece of [pos, pos + len) of a region
// made of equal chunks at `position(i)`.
template <class PosAt, class F>
void for_each_piece(size_t count, uint8_t shift, uint64_t pos, uint64_t len, PosAt position, F f) {
  ORB_ASSERT(shift != 0 || len == 0, "access of {} bytes on a zero-size region", len);
  if (len == 0) return;
  const uint64_t cap = static_cast<uint64_t>(count) << shift;
  ORB_ASSERT(pos <= cap && len <= cap - pos, "range [{}, +{}) past the parts' capacity {}", pos,
             len, cap);
  const uint64_t chunk = 1ull << shift;
  uint64_t done = 0;
  while (done < len) {
    const uint64_t at = pos + done;
    const uint64_t off = at & (chunk - 1);
    const uint64_t piece = std::min(chunk - off, len - done);
    f(position(static_cast<size_t>(at >> shift)) + off, done, piece);
    done += piece;
  }
}

}  // namespace

DBStorageSingle DBStorageSingle::create(std::unique_ptr<StorageUnit> unit,
                                        double free_space_ratio) {
  return DBStorageSingle(std::move(unit), free_space_ratio);
}

DBResult<DBStorageSingle> DBStorageSingle::load(std::unique_ptr<StorageUnit> unit,
                                                const SSingleHeadPtrs& p, double free_space_ratio,
                                                const RecoveryPlan& overlay) {
  const uint64_t file_len = unit->len();
  const auto bad_head = [&] {
    return std::unexpected(
        DBErr::db_data_err(fmt::format("Invalid db head pointers: {}", orblib::to_debug(p))));
  };
  if (p.table_start < kFixedHeadSize || p.table_bytes % kEntrySize != 0 ||
      static_cast<uint64_t>(p.table_start) + p.table_bytes > p.head_size ||
      p.head_size > file_len) {
    return bad_head();
  }
  // The file is grown before the head names the new chunk area, and never shrinks. Raising
  // the head region keeps data_size (the area's end is then overestimated, by at most the
  // head's growth), so the area always fits the file: a larger one is damage, and the next
  // growth would lengthen the file to its end.
  if (p.data_size > file_len) return bad_head();
  if (p.data_size % 64 != 0 || (p.data_size != 0 && p.head_size % 64 != 0) ||
      (p.backup_pos != 0 &&
       (p.backup_pos % 64 != 0 || p.backup_pos < p.head_size || p.backup_pos >= file_len))) {
    return bad_head();
  }
  DBStorageSingle sm(std::move(unit), free_space_ratio);
  sm.head_ = sm.persisted_ = p;
  const uint32_t n = p.table_bytes / kEntrySize;
  sm.table_.reserve(n);
  // In batches, so no read buffer exceeds about 5 MiB.
  constexpr uint32_t kBatch = 403298;
  std::vector<uint8_t> buf;
  for (uint32_t first = 0; first < n; first += kBatch) {
    const uint32_t count = std::min(kBatch, n - first);
    buf.resize(static_cast<size_t>(count) * kEntrySize);
    ORB_TRY(overlay.read(sm.io_, p.table_start + static_cast<uint64_t>(first) * kEntrySize, buf));
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t i = first + k;
      const auto rec = std::span(buf).subspan(static_cast<size_t>(k) * kEntrySize, kEntrySize);
      ChunkEntry e = ORB_TRY(orblib::cs::deserialize_from<ChunkEntry>(rec));
      if (!is_valid_shift(e.shift)) return std::unexpected(table_err(i, "has an invalid shift"));
      if (e.next != kNoNext && e.next >= n) {
        return std::unexpected(table_err(i, "links past the table"));
      }
      if (e.shift != 0) {
        const uint64_t pos = e.position();
        if (pos % 64 != 0 || pos < p.head_size || pos > file_len || e.size() > file_len - pos) {
          return std::unexpected(table_err(i, "lies outside the chunk area"));
        }
      }
      sm.table_.push_back(e);
    }
  }
  // No two chunks share a byte, whether in use or free: sorted by position, each one ends
  // where the next begins or before.
  {
    std::vector<std::pair<uint64_t, uint32_t>> by_pos;
    for (uint32_t i = 0; i < n; ++i) {
      if (sm.table_[i].shift != 0) by_pos.emplace_back(sm.table_[i].position(), i);
    }
    std::sort(by_pos.begin(), by_pos.end());
    for (size_t k = 1; k < by_pos.size(); ++k) {
      const ChunkEntry& prev = sm.table_[by_pos[k - 1].second];
      if (prev.position() + prev.size() > by_pos[k].first) {
        return std::unexpected(DBErr::db_data_err(fmt::format(
            "chunk table entries {} and {} overlap", by_pos[k - 1].second, by_pos[k].second)));
      }
    }
  }
  // The chains of live boxes: each link joins two used entries of one shift, no entry is
  // reached twice and no chain runs in a circle, so walking a chain always ends.
  std::vector<uint8_t> indegree(n, 0);
  uint32_t used = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const ChunkEntry& e = sm.table_[i];
    if (e.is_free()) continue;
    ++used;
    if (e.next == kNoNext) continue;
    if (++indegree[e.next] > 1)
      return std::unexpected(DBErr::db_data_err("conflicted linked chunk"));
  }
  for (uint32_t i = 0; i < n; ++i) {
    const ChunkEntry& e = sm.table_[i];
    if (e.is_free() || e.next == kNoNext) continue;
    if (sm.table_[e.next].is_free()) {
      return std::unexpected(DBErr::db_data_err("free chunk is linked"));
    }
    if (sm.table_[e.next].shift != e.shift) {
      return std::unexpected(table_err(i, "links a chunk of another class"));
    }
  }
  uint32_t reached = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (sm.table_[i].is_free() || indegree[i] != 0) continue;
    for (uint32_t j = i; j != kNoNext; j = sm.table_[j].next) ++reached;
  }
  if (reached != used)
    return std::unexpected(DBErr::db_data_err("chunk table holds a chain cycle"));

  sm.loaded_heads_.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    const ChunkEntry& e = sm.table_[i];
    if (e.is_free()) sm.free_[class_of_shift(e.shift)].insert(e.key(), i);
    sm.loaded_heads_[i] = !e.is_free() && indegree[i] == 0;
  }
  return sm;
}

ChunkEntry& DBStorageSingle::entry(uint32_t idx) {
  ORB_ASSERT(idx < table_.size(), "chunk entry index {} past the table of {}", idx, table_.size());
  return table_[idx];
}

uint32_t DBStorageSingle::append_entry(const ChunkEntry& e) {
  ORB_ASSERT(table_.size() < kNoNext, "chunk table is full");
  table_.push_back(e);
  return static_cast<uint32_t>(table_.size() - 1);
}

void DBStorageSingle::journal_entry(uint32_t idx) {
  if (static_cast<uint64_t>(idx) * kEntrySize >= head_.table_bytes) return;
  journal_.try_emplace(idx, entry(idx));
}

bool DBStorageSingle::has_pending_changes() const {
  return !journal_.empty() || !bak_list_.empty() ||
         static_cast<uint64_t>(table_.size()) * kEntrySize != head_.table_bytes;
}

uint64_t DBStorageSingle::headroom(uint64_t size) const {
  return orblib::sat_cast<uint64_t>(static_cast<double>(size) * ratio_) >> 1;
}

uint32_t DBStorageSingle::take_spare() {
  if (auto s = free_[kSpareClass].pop_first()) {
    journal_entry(s->second);
    return s->second;
  }
  return append_entry(ChunkEntry::spare());
}

void DBStorageSingle::free_range(uint64_t start, uint64_t end) {
  free_range_into(start, end, {});
}

void DBStorageSingle::free_range_into(uint64_t start, uint64_t end, std::span<OrderedBoxSet> also) {
  ORB_ASSERT(start % 64 == 0 && end % 64 == 0 && start <= end, "free_range [{}, {})", start, end);
  while (start < end) {
    const ChunkClass c = chunk_class_of(end - start);
    const uint64_t f = 1ull << c.shift;
    while (end - start >= f) {
      const uint32_t idx = take_spare();
      table_[idx] = ChunkEntry{c.shift, kNoNext, (end - f) | kFreeFlag};
      free_[c.cls].insert(end - f, idx);
      if (!also.empty()) also[c.cls].insert(end - f, idx);
      end -= f;
    }
  }
}

bool DBStorageSingle::split_larger(uint8_t t, uint64_t r) {
  const uint8_t shift_t = static_cast<uint8_t>(3 * t + kMinShift);
  const uint64_t f = 1ull << shift_t;
  for (uint8_t i = t + 1; i < kChunkClasses; ++i) {
    auto first = free_[i].pop_first();
    if (!first) continue;
    const auto [start, idx] = *first;
    const uint64_t big_end = start + (1ull << (3 * i + kMinShift));
    journal_entry(idx);
    table_[idx].shift = shift_t;
    free_[t].insert(start, idx);
    const uint64_t wanted_end = r >= (big_end - start) / f ? big_end : start + r * f;
    uint64_t p = start + f;
    for (; p < wanted_end; p += f) {
      const uint32_t n = append_entry(ChunkEntry{shift_t, kNoNext, p | kFreeFlag});
      free_[t].insert(p, n);
    }
    free_range(p, big_end);
    return true;
  }
  return false;
}

DBResult<void> DBStorageSingle::grow(uint8_t t, uint64_t r) {
  const uint8_t shift = static_cast<uint8_t>(3 * t + kMinShift);
  const auto overflow = [] { return std::unexpected(DBErr::pos_idx_overflow("db file size")); };
  uint32_t head_size = head_.head_size;
  if (head_.data_size == 0) {
    // The head region holds the fixed head, the meta block and room for twice
    // max(N, 16) table records.
    const uint64_t n = std::max<uint64_t>(table_.size(), 16);
    const uint64_t hs = std::bit_ceil(n * 2 * kEntrySize + head_.table_start);
    if (hs > std::numeric_limits<uint32_t>::max()) return overflow();
    head_size = std::max(head_size, static_cast<uint32_t>(hs));
  }
  const uint64_t end = head_.data_size == 0 ? head_size : head_size + head_.data_size;
  if (r > (std::numeric_limits<uint64_t>::max() >> shift)) return overflow();
  const uint64_t need = r << shift;
  const uint64_t w = std::max(end, need);
  uint64_t a, b;
  if (__builtin_add_overflow(end, need, &a) || __builtin_add_overflow(w, headroom(w), &b)) {
    return overflow();
  }
  const uint64_t target0 = std::max(a, b);
  const auto target = orblib::round_up_pow2(target0, 1ull << chunk_class_of(target0).shift);
  if (!target || *target > (std::numeric_limits<uint64_t>::max() >> 1)) return overflow();
  const uint64_t data_size = std::max(*target - head_size, head_.data_size);
  const uint64_t new_end = head_size + data_size;
  // The file first: when it cannot grow, nothing here has changed.
  if (io_.len() < new_end) ORB_TRY(io_.set_len(new_end));
  head_.head_size = head_size;
  head_.data_size = data_size;
  free_range(end, new_end);
  return {};
}

DBResult<void> DBStorageSingle::check_box_len(uint64_t len) {
  if (len > kMaxBoxLen) return std::unexpected(DBErr::invalid_param("box length too large"));
  return {};
}

DBResult<void> DBStorageSingle::take_chunks(uint8_t t, uint64_t c, bool link, uint32_t prev,
                                            std::vector<uint32_t>& taken) {
  const size_t taken_before = taken.size();
  // Entries as they were before this call linked them; on failure they are put back and
  // the chunks return to their free set. (Splits and growth stay: they only made free space.)
  std::vector<std::pair<uint32_t, ChunkEntry>> undo;
  for (uint64_t r = c; r > 0; --r) {
    while (free_[t].empty()) {
      DBResult<void> grown;
      if (t == kSpareClass) {
        free_[t].insert(kNoPos, append_entry(ChunkEntry::spare()));
      } else if (!split_larger(t, r)) {
        grown = grow(t, r);
      }
      if (!grown) {
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) table_[it->first] = it->second;
        for (size_t k = taken_before; k < taken.size(); ++k)
          free_[t].insert_entry(table_, taken[k]);
        taken.resize(taken_before);
        return std::unexpected(std::move(grown).error());
      }
    }
    const uint32_t idx = free_[t].pop_first()->second;
    if (link) {
      undo.emplace_back(idx, table_[idx]);
      journal_entry(idx);
      table_[idx].next = kNoNext;
      if (prev != kNoNext) {
        undo.emplace_back(prev, entry(prev));
        journal_entry(prev);
        entry(prev).next = idx;
      }
      table_[idx].pos &= ~kFreeFlag;
      prev = idx;
    }
    taken.push_back(idx);
  }
  return {};
}

BoxParts DBStorageSingle::chain_of(uint32_t first) const {
  ORB_ASSERT(first < table_.size(), "chunk entry index {} past the table", first);
  const uint8_t shift = table_[first].shift;
  std::vector<std::pair<uint64_t, uint32_t>> parts;
  for (uint32_t i = first; i != kNoNext; i = table_[i].next) {
    ORB_ASSERT(i < table_.size() && parts.size() < table_.size(), "broken chunk chain at {}", i);
    parts.emplace_back(table_[i].key(), i);
  }
  return BoxParts(std::move(parts), shift);
}

DBResult<BoxParts> DBStorageSingle::record_parts(uint32_t first) const {
  if (first < loaded_heads_.size() && !loaded_heads_[first]) {
    return std::unexpected(table_err(first, "does not head a box"));
  }
  return parts_of(first);
}

DBResult<BoxParts> DBStorageSingle::parts_of(uint32_t first) const {
  if (first >= table_.size() || table_[first].is_free()) {
    return std::unexpected(table_err(first, "does not head a box"));
  }
  // Walked with a bound: a chain the table no longer holds whole is damage, not a loop.
  std::vector<std::pair<uint64_t, uint32_t>> parts;
  for (uint32_t i = first; i != kNoNext; i = table_[i].next) {
    if (i >= table_.size() || table_[i].is_free() || parts.size() >= table_.size()) {
      return std::unexpected(table_err(first, "heads a broken chain"));
    }
    parts.emplace_back(table_[i].key(), i);
  }
  return BoxParts(std::move(parts), table_[first].shift);
}

DBResult<BoxParts> DBStorageSingle::alloc(uint64_t size) {
  ORB_TRY(check_box_len(size));
  if (size == 0) {
    const uint32_t idx = take_spare();
    table_[idx].pos &= ~kFreeFlag;
    return BoxParts({{kNoPos, idx}}, 0);
  }
  const ChunkClass c = chunk_class_of(size);
  std::vector<uint32_t> taken;
  ORB_TRY(take_chunks(c.cls, chunk_count(size, c.shift), true, kNoNext, taken));
  BoxParts parts = chain_of(taken.front());
  // Fresh chunks: nothing committed refers to them yet, so zeroing them is crash-safe.
  zero(parts, 0, size);
  return parts;
}

DBResult<void> DBStorageSingle::release_chain(uint32_t first) {
  const BoxParts parts = ORB_TRY(parts_of(first));
  for (const auto& [pos, idx] : parts.parts()) {
    journal_entry(idx);
    held_.insert(pos, idx);
  }
  return {};
}

DBResult<BoxParts> DBStorageSingle::resize(const BoxParts& parts, uint64_t old_len,
                                           uint64_t new_len) {
  ORB_TRY(check_box_len(new_len));
  old_len = std::min(old_len, parts.capacity());
  const ChunkClass c = chunk_class_of(new_len);
  const uint8_t s = parts.shift();
  if (c.shift != s) {
    std::vector<uint32_t> taken;
    ORB_TRY(
        take_chunks(c.cls, new_len == 0 ? 1 : chunk_count(new_len, c.shift), true, kNoNext, taken));
    const uint32_t new_first = taken.front();
    const BoxParts fresh = chain_of(new_first);
    const uint64_t n = std::min(new_len, old_len);
    std::vector<uint8_t> buf(
        static_cast<size_t>(std::min<uint64_t>(n, 1ull << std::max(s, c.shift))));
    for (uint64_t off = 0; off < n; off += buf.size()) {
      const auto piece =
          std::span(buf).first(static_cast<size_t>(std::min<uint64_t>(buf.size(), n - off)));
      if (auto r = read(parts, off, piece); !r) {
        // The new chain goes back as it came: free, unlinked.
        for (uint32_t idx : taken) {
          table_[idx].next = kNoNext;
          table_[idx].pos |= kFreeFlag;
          free_[c.cls].insert_entry(table_, idx);
        }
        return std::unexpected(std::move(r).error());
      }
      write(fresh, off, piece);
    }
    zero(fresh, n, new_len);
    for (const auto& [pos, idx] : parts.parts()) {
      journal_entry(idx);
      held_.insert(pos, idx);
    }
    // The box keeps its first index: it now heads the new chain, and the new first index
    // describes the old first chunk, which waits in the held set.
    const uint32_t old_first = parts.first_index();
    journal_entry(old_first);
    journal_entry(new_first);
    std::swap(table_[old_first], table_[new_first]);
    const uint64_t old_key = parts.parts().front().first;
    held_.remove(old_key, old_first);
    held_.insert(old_key, new_first);
    return chain_of(old_first);
  }
  BoxParts out = parts;
  if (parts.capacity() >= new_len) {
    const uint64_t drop = s == 0 ? 0 : (parts.capacity() - new_len) >> s;
    for (uint64_t k = 0; k < drop; ++k) {
      const auto [pos, idx] = out.parts().back();
      journal_entry(idx);
      held_.insert(pos, idx);
      out.pop();
    }
    if (drop > 0) {
      const uint32_t last = out.parts().back().second;
      journal_entry(last);
      table_[last].next = kNoNext;
    }
    // Past the stored length: no committed byte is overwritten.
    if (new_len > old_len) zero(out, old_len, new_len);
    return out;
  }
  const uint64_t want = chunk_count(orblib::sat_add(new_len, headroom(new_len)), s);
  std::vector<uint32_t> taken;
  ORB_TRY(take_chunks(c.cls, want - out.parts().size(), true, out.parts().back().second, taken));
  for (uint32_t idx : taken) out.push(table_[idx].position(), idx);
  zero(out, old_len, new_len);
  return out;
}

DBResult<void> DBStorageSingle::read(const BoxParts& parts, uint64_t pos,
                                     std::span<uint8_t> buf) const {
  const auto& p = parts.parts();
  DBResult<void> r;
  for_each_piece(
      p.size(), parts.shift(), pos, buf.size(), [&](size_t i) { return p[i].first; },
      [&](uint64_t at, uint64_t off, uint64_t n) {
        if (r) r = io_.read(at, buf.subspan(static_cast<size_t>(off), static_cast<size_t>(n)));
      });
  return r;
}

void DBStorageSingle::zero(const BoxParts& parts, uint64_t from, uint64_t to) {
  static constexpr std::array<uint8_t, 64 * 1024> kZeros{};
  if (from >= to) return;
  const uint64_t fresh_from = io_.zeros_from();
  ORB_ASSERT(to <= parts.capacity(), "zeroing [{}, {}) past the parts' capacity {}", from, to,
             parts.capacity());
  const uint8_t shift = parts.shift();
  const uint64_t chunk = uint64_t{1} << shift;
  for (uint64_t k = from >> shift; (k << shift) < to; ++k) {
    const uint64_t start = std::max(from, k << shift);
    const uint64_t end = std::min(to, (k + 1) << shift);
    const uint64_t file_at = parts.parts()[static_cast<size_t>(k)].first + (start & (chunk - 1));
    if (file_at >= fresh_from) continue;
    uint64_t n = std::min(end - start, fresh_from - file_at);
    for (uint64_t at = file_at; n > 0;) {
      const uint64_t m = std::min<uint64_t>(n, kZeros.size());
      io_.write(at, std::span(kZeros).first(static_cast<size_t>(m)));
      at += m;
      n -= m;
    }
  }
}

void DBStorageSingle::write(const BoxParts& parts, uint64_t pos, std::span<const uint8_t> data) {
  std::vector<StorageIo::Piece> pieces;
  file_pieces(parts, pos, data, pieces);
  io_.write_gather(pieces);
}

void DBStorageSingle::file_pieces(const BoxParts& parts, uint64_t pos,
                                  std::span<const uint8_t> data,
                                  std::vector<StorageIo::Piece>& out) const {
  const auto& p = parts.parts();
  for_each_piece(
      p.size(), parts.shift(), pos, data.size(), [&](size_t i) { return p[i].first; },
      [&](uint64_t at, uint64_t off, uint64_t n) {
        const auto piece = data.subspan(static_cast<size_t>(off), static_cast<size_t>(n));
        // Adjacent in the file and in memory: one piece.
        if (!out.empty() && out.back().pos + out.back().data.size() == at &&
            out.back().data.data() + out.back().data.size() == piece.data()) {
          out.back().data = {out.back().data.data(), out.back().data.size() + piece.size()};
          return;
        }
        out.push_back({at, piece});
      });
}

DBResult<std::pair<uint8_t, uint8_t>> DBStorageSingle::alloc_backup(uint64_t size) {
  if (bak_list_.size() >= kMaxBakAreas) {
    return std::unexpected(DBErr::logic_err("backup area list is full"));
  }
  if (size == 0) return std::unexpected(DBErr::invalid_param("backup area of 0 bytes"));
  const ChunkClass c = chunk_class_of(size);
  std::vector<uint32_t> taken;
  ORB_TRY(take_chunks(c.cls, chunk_count(size, c.shift), false, kNoNext, taken));
  BakArea area;
  area.shift = c.shift;
  for (uint32_t idx : taken) {
    area.positions.push_back(table_[idx].position());
    held_.insert(table_[idx].position(), idx);
  }
  bak_list_.push_back(std::move(area));
  return std::pair{static_cast<uint8_t>(bak_list_.size() - 1), c.cls};
}

DBResult<void> DBStorageSingle::read_backup(uint8_t area, uint64_t pos,
                                            std::span<uint8_t> buf) const {
  ORB_ASSERT(area < bak_list_.size(), "backup area {} past the list of {}", area, bak_list_.size());
  const BakArea& a = bak_list_[area];
  DBResult<void> r;
  for_each_piece(
      a.positions.size(), a.shift, pos, buf.size(), [&](size_t i) { return a.positions[i]; },
      [&](uint64_t at, uint64_t off, uint64_t n) {
        if (r) r = io_.read(at, buf.subspan(static_cast<size_t>(off), static_cast<size_t>(n)));
      });
  return r;
}

void DBStorageSingle::write_backup(uint8_t area, uint64_t pos, std::span<const uint8_t> data) {
  ORB_ASSERT(area < bak_list_.size(), "backup area {} past the list of {}", area, bak_list_.size());
  const BakArea& a = bak_list_[area];
  for_each_piece(
      a.positions.size(), a.shift, pos, data.size(), [&](size_t i) { return a.positions[i]; },
      [&](uint64_t at, uint64_t off, uint64_t n) {
        io_.write(at, data.subspan(static_cast<size_t>(off), static_cast<size_t>(n)));
      });
}

DBResult<void> DBStorageSingle::ensure_table_room(std::vector<MovedChunk>& moved) {
  const auto overflow = [] { return std::unexpected(DBErr::pos_idx_overflow("db head size")); };
  // Moving chunks can add table entries (splits), so repeat until the table fits.
  while (static_cast<uint64_t>(table_.size()) * kEntrySize >
         static_cast<uint64_t>(head_.head_size - head_.table_start)) {
    const uint64_t n13 = static_cast<uint64_t>(table_.size()) * kEntrySize;
    const uint64_t d = n13 + headroom(n13);
    if (d > std::numeric_limits<uint32_t>::max()) return overflow();
    auto h0 = orblib::round_up_pow2(head_.table_start + d, 1ull << chunk_class_of(d).shift);
    if (!h0) return overflow();
    uint64_t h = *h0;
    // The region never ends inside a chunk.
    for (bool raised = true; raised;) {
      raised = false;
      for (const ChunkEntry& e : table_) {
        if (e.shift != 0 && e.position() < h && e.position() + e.size() > h) {
          h = e.position() + e.size();
          raised = true;
        }
      }
    }
    if (h > std::numeric_limits<uint32_t>::max()) return overflow();

    std::unordered_map<uint64_t, std::pair<size_t, size_t>> bak_pos;  // pos -> (area, slot)
    for (size_t a = 0; a < bak_list_.size(); ++a) {
      for (size_t k = 0; k < bak_list_[a].positions.size(); ++k) {
        bak_pos.emplace(bak_list_[a].positions[k], std::pair{a, k});
      }
    }
    std::vector<uint32_t> to_move;
    std::unordered_set<uint32_t> dropped;
    for (uint32_t i = 0; i < table_.size(); ++i) {
      const ChunkEntry e = table_[i];
      if (e.shift == 0 || e.position() >= h) continue;
      journal_entry(i);
      if (e.is_free() && !bak_pos.contains(e.position())) {
        table_[i] = ChunkEntry::spare();
        free_[kSpareClass].insert(kNoPos, i);
        dropped.insert(i);
      } else {
        to_move.push_back(i);
      }
    }
    for (uint8_t cls = 0; cls < kChunkClasses; ++cls) {
      free_[cls].retain([&](uint32_t idx) { return !dropped.contains(idx); });
    }
    // The new head end takes effect before the moves, so that growth during the moves only
    // creates chunks past it.
    head_.head_size = static_cast<uint32_t>(h);
    // (new position, old position, size): the bytes are copied after the loop in one gathered
    // write. Nothing writes below h meanwhile and every new chunk lies past it, so the sources
    // keep their bytes; the mapping may move when the file grows, so no span is kept.
    std::vector<std::array<uint64_t, 3>> copies;
    copies.reserve(to_move.size());
    for (uint32_t i : to_move) {
      const ChunkEntry e = table_[i];
      std::vector<uint32_t> taken;
      ORB_TRY(take_chunks(class_of_shift(e.shift), 1, false, kNoNext, taken));
      const uint32_t j = taken.front();
      const uint64_t new_pos = table_[j].position();
      journal_entry(j);
      table_[j] = ChunkEntry::spare();
      free_[kSpareClass].insert(kNoPos, j);
      copies.push_back({new_pos, e.position(), e.size()});
      moved.push_back({i, e.position()});
      // Same index, shift and next: chains and box records stay valid. A backup chunk keeps
      // its free flag, as every backup chunk does.
      table_[i].pos = new_pos | (e.pos & kFreeFlag);
      if (auto it = bak_pos.find(e.position()); it != bak_pos.end()) {
        bak_list_[it->second.first].positions[it->second.second] = new_pos;
      }
      if (held_.remove(e.position(), i)) held_.insert(new_pos, i);
    }
    std::sort(copies.begin(), copies.end());
    uint64_t total = 0;
    for (const auto& c : copies) total += c[2];
    std::vector<uint8_t> moved_bytes(static_cast<size_t>(total));
    std::vector<StorageIo::Piece> pieces;
    pieces.reserve(copies.size());
    uint64_t at = 0;
    for (const auto& [to, from, size] : copies) {
      const auto piece =
          std::span(moved_bytes).subspan(static_cast<size_t>(at), static_cast<size_t>(size));
      ORB_TRY(io_.read(from, piece));
      pieces.push_back({to, piece});
      at += size;
    }
    io_.write_gather(pieces);
  }
  if (io_.len() < head_.head_size) ORB_TRY(io_.set_len(head_.head_size));
  return {};
}

void DBStorageSingle::release_held() {
  while (auto p = held_.pop_first()) {
    const uint32_t idx = p->second;
    journal_entry(idx);
    ChunkEntry& e = entry(idx);
    e.pos |= kFreeFlag;
    // Keyed by the entry's current position: head-region growth may have moved it.
    free_[class_of_shift(e.shift)].insert(e.key(), idx);
  }
}

void DBStorageSingle::append_journal_head(std::vector<uint8_t>& buf) const {
  if (head_ == persisted_) {
    buf.push_back(0);
    return;
  }
  buf.push_back(1);
  (void)orblib::write_self_compressed(buf, persisted_);  // cannot fail on a growable buffer
}

void DBStorageSingle::append_moved_chunks(std::vector<uint8_t>& buf,
                                          std::span<const MovedChunk> moved) const {
  orblib::varint::append_u64(buf, moved.size());
  for (const MovedChunk& m : moved) {
    const ChunkEntry& e = table_[m.idx];
    orblib::varint::append_u64(buf, e.size());
    orblib::varint::append_u64(buf, m.old_pos);
    orblib::varint::append_u64(buf, e.position());
  }
}

void DBStorageSingle::append_bak_list(std::vector<uint8_t>& buf) const {
  orblib::varint::append_u64(buf, bak_list_.size());
  for (const BakArea& a : bak_list_) {
    buf.push_back(a.shift);
    orblib::varint::append_u64(buf, a.positions.size());
    for (uint64_t pos : a.positions) orblib::varint::append_u64(buf, pos);
  }
}

void DBStorageSingle::append_journal_entries(std::vector<uint8_t>& buf) const {
  std::vector<std::pair<uint32_t, ChunkEntry>> entries(journal_.begin(), journal_.end());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [idx, e] : entries) {
    orblib::varint::append_u64(buf, idx);
    (void)orblib::write_self_compressed(buf, e);
  }
}

DBResult<void> DBStorageSingle::write_storage_journal(std::vector<MovedChunk>& moved) {
  constexpr uint64_t kHeader = orblib::cs::size_of<BackupPieceInfo>;
  for (;;) {
    ORB_TRY(ensure_table_room(moved));
    std::vector<uint8_t> journal;
    append_journal_head(journal);
    append_moved_chunks(journal, moved);
    append_bak_list(journal);
    append_journal_entries(journal);
    const uint64_t len = journal.size();
    // One class for the whole chain: big enough that the chunks' headers do not push the
    // journal into many more chunks than its own class would need.
    const uint64_t t = 1ull << chunk_class_of(len).shift;
    const uint64_t m = len / (t - kHeader) + (len % (t - kHeader) != 0 ? 1 : 0);
    const ChunkClass c = chunk_class_of(m * t);
    const uint64_t payload = (1ull << c.shift) - kHeader;
    const uint64_t n = len / payload + (len % payload != 0 ? 1 : 0);

    const size_t journal_before = journal_.size();
    const SSingleHeadPtrs head_before = head_;
    const size_t table_before = table_.size();
    std::vector<uint32_t> taken;
    ORB_TRY(take_chunks(c.cls, n, false, kNoNext, taken));
    // Taking the chunks may have split or added entries, or grown the file: then the record
    // just built misses those changes. Give the chunks back and build it again; the second
    // round takes the same chunks without changing anything.
    const bool fits = static_cast<uint64_t>(table_.size()) * kEntrySize <=
                      static_cast<uint64_t>(head_.head_size - head_.table_start);
    if (!fits || journal_.size() != journal_before || !(head_ == head_before) ||
        table_.size() != table_before) {
      for (uint32_t idx : taken) free_[c.cls].insert(table_[idx].position(), idx);
      continue;
    }
    for (size_t k = 0; k < taken.size(); ++k) {
      const uint64_t pos = table_[taken[k]].position();
      const uint64_t off = k * payload;
      const uint64_t piece = std::min(payload, len - off);
      const BackupPieceInfo info{static_cast<uint32_t>(piece),
                                 k + 1 < taken.size() ? table_[taken[k + 1]].position() : kNoPos};
      io_.write(pos, orblib::cs::to_bytes(info));
      io_.write(pos + kHeader,
                std::span(journal).subspan(static_cast<size_t>(off), static_cast<size_t>(piece)));
      held_.insert(pos, taken[k]);
    }
    head_.backup_pos = table_[taken.front()].position();
    return {};
  }
}

void DBStorageSingle::persist() {
  release_held();
  bak_list_.clear();
  write_table();
}

namespace {

// The storage journal chain that starts at `pos`: every header and payload lies inside the
// file, no chunk is read twice and the payloads together are no longer than the file, so a
// damaged chain can neither loop nor gather more than the file holds.
DBResult<std::vector<uint8_t>> read_journal_chain(const StorageIo& io, uint64_t pos) {
  constexpr uint64_t kHeader = orblib::cs::size_of<BackupPieceInfo>;
  const uint64_t file_len = io.len();
  const auto damaged = [] {
    return std::unexpected(DBErr::db_data_err("storage journal chain is damaged"));
  };
  std::vector<uint8_t> out;
  std::unordered_set<uint64_t> seen;
  while (pos != kNoPos) {
    if (pos % 64 != 0 || pos > file_len || file_len - pos < kHeader || !seen.insert(pos).second) {
      return damaged();
    }
    std::array<uint8_t, kHeader> head;
    ORB_TRY(io.read(pos, head));
    const auto info = ORB_TRY(orblib::cs::deserialize_from<BackupPieceInfo>(head));
    if (info.len > file_len - pos - kHeader || info.len > file_len - out.size()) return damaged();
    const size_t at = out.size();
    out.resize(at + info.len);
    ORB_TRY(io.read(pos + kHeader, std::span(out).subspan(at)));
    pos = info.next;
  }
  return out;
}

}  // namespace

DBResult<StorageUndo> DBStorageSingle::read_undo(const StorageIo& io, const SSingleHeadPtrs& ptrs) {
  const auto journal = ORB_TRY(read_journal_chain(io, ptrs.backup_pos));
  orblib::ReadCursor cur{journal};
  StorageUndo undo;
  undo.head = ptrs;
  if (ORB_TRY(orblib::read_self_compressed<bool>(cur)))
    undo.head = ORB_TRY(orblib::read_self_compressed<SSingleHeadPtrs>(cur));
  const uint64_t file_len = io.len();
  const auto in_file = [&](uint64_t pos, uint64_t n) {
    return pos <= file_len && n <= file_len - pos;
  };
  const uint32_t moved = ORB_TRY(orblib::read_self_compressed<uint32_t>(cur));
  uint64_t moved_bytes = 0;
  for (uint32_t k = 0; k < moved; ++k) {
    const uint32_t size = ORB_TRY(orblib::read_self_compressed<uint32_t>(cur));
    const uint64_t first = ORB_TRY(orblib::read_self_compressed<uint64_t>(cur));
    const uint64_t second = ORB_TRY(orblib::read_self_compressed<uint64_t>(cur));
    // Moved chunks are distinct chunks of the file: together no larger than it.
    moved_bytes += size;
    if (!in_file(first, size) || !in_file(second, size) || moved_bytes > file_len) {
      return std::unexpected(DBErr::db_data_err("storage journal moves a chunk outside the file"));
    }
    undo.moves.push_back({first, second, size});
  }
  const uint32_t areas = ORB_TRY(orblib::read_self_compressed<uint32_t>(cur));
  if (areas > 255) {
    return std::unexpected(DBErr::db_data_err("storage journal holds a damaged backup area"));
  }
  for (uint32_t a = 0; a < areas; ++a) {
    BakArea area;
    area.shift = ORB_TRY(orblib::read_self_compressed<uint8_t>(cur));
    const uint32_t count = ORB_TRY(orblib::read_self_compressed<uint32_t>(cur));
    if (!is_valid_shift(area.shift) || area.shift == 0 || count > cur.rest().size()) {
      return std::unexpected(DBErr::db_data_err("storage journal holds a damaged backup area"));
    }
    for (uint32_t k = 0; k < count; ++k) {
      const uint64_t pos = ORB_TRY(orblib::read_self_compressed<uint64_t>(cur));
      if (!in_file(pos, 1ull << area.shift)) {
        return std::unexpected(DBErr::db_data_err("storage journal holds a damaged backup area"));
      }
      area.positions.push_back(pos);
    }
    undo.bak_list.push_back(std::move(area));
  }
  while (cur.pos < journal.size()) {
    const uint32_t idx = ORB_TRY(orblib::read_self_compressed<uint32_t>(cur));
    const ChunkEntry e = ORB_TRY(orblib::read_self_compressed<ChunkEntry>(cur));
    const uint64_t at = undo.head.table_start + static_cast<uint64_t>(idx) * kEntrySize;
    if (static_cast<uint64_t>(idx) * kEntrySize >= undo.head.table_bytes ||
        !in_file(at, kEntrySize)) {
      return std::unexpected(DBErr::db_data_err("storage journal entry lies outside the table"));
    }
    undo.entries.emplace_back(idx, e);
  }
  return undo;
}

DBResult<void> DBStorageSingle::plan_undo(const StorageIo& io, const StorageUndo& undo,
                                          RecoveryPlan& plan) {
  for (const auto& m : undo.moves) {
    std::vector<uint8_t> bytes(static_cast<size_t>(m.size));
    ORB_TRY(plan.read(io, m.from, bytes));
    plan.add(m.to, std::move(bytes));
  }
  for (const auto& [idx, e] : undo.entries) {
    const auto b = orblib::cs::to_bytes(e);
    plan.add(undo.head.table_start + static_cast<uint64_t>(idx) * kEntrySize, {b.begin(), b.end()});
  }
  return {};
}

DBResult<DBStorageSingle> DBStorageSingle::open(std::unique_ptr<StorageUnit> unit,
                                                const SSingleHeadPtrs& ptrs,
                                                double free_space_ratio) {
  if (ptrs.backup_pos == 0) return load(std::move(unit), ptrs, free_space_ratio);
  StorageIo io(std::move(unit));
  StorageUndo undo = ORB_TRY(read_undo(io, ptrs));
  RecoveryPlan plan;
  ORB_TRY(plan_undo(io, undo, plan));
  auto sm = ORB_TRY(load(std::move(io).unit_ptr(), undo.head, free_space_ratio, plan));
  plan.apply(sm.io_);
  ORB_TRY(sm.io_.sync());
  sm.bak_list_ = std::move(undo.bak_list);
  return sm;
}

void DBStorageSingle::write_table() {
  const uint64_t n = table_.size();
  ORB_ASSERT(n * kEntrySize <= static_cast<uint64_t>(head_.head_size - head_.table_start),
             "chunk table of {} entries does not fit the head region", n);
  std::vector<uint32_t> idxs;
  idxs.reserve(journal_.size() + n - head_.table_bytes / kEntrySize);
  // An entry back at its old value (a backup chunk taken and released in one cycle) is
  // what the disk holds already.
  for (const auto& [idx, old] : journal_) {
    if (!(table_[idx] == old)) idxs.push_back(idx);
  }
  for (uint64_t i = head_.table_bytes / kEntrySize; i < n; ++i)
    idxs.push_back(static_cast<uint32_t>(i));
  std::sort(idxs.begin(), idxs.end());
  std::vector<uint8_t> run;
  for (size_t k = 0; k < idxs.size();) {
    size_t end = k + 1;
    while (end < idxs.size() && idxs[end] == idxs[end - 1] + 1) ++end;
    run.clear();
    for (size_t m = k; m < end; ++m) (void)orblib::cs::append(run, table_[idxs[m]]);
    io_.write(head_.table_start + static_cast<uint64_t>(idxs[k]) * kEntrySize, run);
    k = end;
  }
  head_.table_bytes = static_cast<uint32_t>(n * kEntrySize);
  head_.backup_pos = 0;
  journal_.clear();
  persisted_ = head_;
}

}  // namespace orbdb
