#include "orbdb/db_cache/db_cache_write/cache_backup.h"

#include <algorithm>

#include "orblib/common/try.h"
#include "orblib/serialize/self_compress_data.h"
#include "orblib/serialize/varint.h"
#include "orblib/utils/bytes_tools.h"

namespace orbdb {

namespace {

constexpr uint8_t kBakChunkType = 0;
constexpr uint8_t kBakPieceType = 0;
// The widest page a stored shift may name (the page size is a u16).
constexpr uint8_t kMaxPageShift = 15;

// The changed range [a, n - b) of `page` against `old`, or nullopt when nothing changed.
std::optional<std::pair<size_t, size_t>> changed_range(std::span<const uint8_t> old,
                                                       std::span<const uint8_t> page) {
  const size_t n = old.size();
  const size_t a = orblib::bytes_tools::common_prefix_len(old, page.first(n));
  if (a == n) return std::nullopt;
  const size_t b = orblib::bytes_tools::common_suffix_len(old, page.first(n));
  return std::pair{a, n - b};
}

DBResult<std::span<const uint8_t>> take(orblib::ReadCursor& cur, uint64_t n) {
  if (n > cur.rest().size()) {
    return std::unexpected(DBErr::db_data_err("backup record ends inside an entry"));
  }
  auto out = cur.rest().first(static_cast<size_t>(n));
  cur.pos += static_cast<size_t>(n);
  return out;
}

bool fits(const BoxParts& parts, uint64_t pos, uint64_t n) {
  return pos <= parts.capacity() && n <= parts.capacity() - pos;
}

// The file writes of `old` at box position pos, into the plan.
void plan_box_write(const DBStorageSingle& sm, const BoxParts& parts, uint64_t pos,
                    std::span<const uint8_t> old, RecoveryPlan& plan) {
  std::vector<StorageIo::Piece> pieces;
  sm.file_pieces(parts, pos, old, pieces);
  for (const auto& p : pieces) plan.add(p.pos, {p.data.begin(), p.data.end()});
}

}  // namespace

CacheBackupWriter::CacheBackupWriter(uint8_t page_shift, size_t reserve)
    : shift_(page_shift), page_(size_t{1} << page_shift) {
  buf_.reserve(reserve + kHeaderRoom);
  buf_.resize(kHeaderRoom);
}

DBResult<void> CacheBackupWriter::add_box(const DBStorageSingle& sm, const BoxParts& parts,
                                          uint64_t stored_len, const BoxPageStore& cached) {
  const size_t head = buf_.size();
  DBResult<void> r;
  buf_.resize(head + orblib::cs::size_of<CacheBakSection>);
  const uint64_t page_size = uint64_t{1} << shift_;
  const uint64_t limit = std::min(stored_len, parts.capacity());
  cached.for_each([&](uint64_t p, std::span<const uint8_t> bytes) {
    if (!r || p >= limit) return;  // no previous content past the stored length
    const size_t n = static_cast<size_t>(std::min(page_size, limit - p));
    const auto old = std::span(page_).first(n);
    r = sm.read(parts, p, old);
    if (!r) return;
    const auto range = changed_range(old, bytes);
    if (!range) return;
    const auto [a, e] = *range;
    if (e - a == page_size) {
      orblib::varint::append_u64(buf_, (p >> shift_) * 2 + 1);
    } else {
      orblib::varint::append_u64(buf_, (p + a) * 2);
      orblib::varint::append_u64(buf_, e - a);
    }
    buf_.insert(buf_.end(), old.begin() + static_cast<ptrdiff_t>(a),
                old.begin() + static_cast<ptrdiff_t>(e));
  });
  const CacheBakSection sec{parts.first_index(), shift_,
                            buf_.size() - head - orblib::cs::size_of<CacheBakSection>};
  const auto hb = orblib::cs::to_bytes(sec);
  std::copy(hb.begin(), hb.end(), buf_.begin() + static_cast<ptrdiff_t>(head));
  return r;
}

std::span<const uint8_t> CacheBackupWriter::finish() {
  const uint64_t body = buf_.size() - kHeaderRoom;
  const size_t start = kHeaderRoom - 1 - orblib::varint::len_u64(body);
  buf_[start] = kBakChunkType;
  (void)orblib::varint::write_u64(body, std::span(buf_).subspan(start + 1));
  return std::span(buf_).subspan(start);
}

DBResult<std::vector<uint8_t>> build_list_backup(const DBStorageSingle& sm, const BoxParts& parts,
                                                 uint64_t capacity, const BoxPageStore& pages) {
  std::vector<uint8_t> out;
  DBResult<void> r;
  const uint64_t page_size = pages.page_size();
  const uint64_t limit = std::min(capacity, parts.capacity());
  std::vector<uint8_t> old_buf(static_cast<size_t>(page_size));
  pages.for_each([&](uint64_t p, std::span<const uint8_t> bytes) {
    if (!r || p >= limit) return;
    const size_t n = static_cast<size_t>(std::min(page_size, limit - p));
    const auto old = std::span(old_buf).first(n);
    r = sm.read(parts, p, old);
    if (!r) return;
    const auto range = changed_range(old, bytes);
    if (!range) return;
    const auto [a, e] = *range;
    out.push_back(kBakPieceType);
    orblib::varint::append_u64(out, p + a);
    orblib::varint::append_u64(out, e - a);
    out.insert(out.end(), old.begin() + static_cast<ptrdiff_t>(a),
               old.begin() + static_cast<ptrdiff_t>(e));
  });
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

DBResult<void> plan_cache_restore(const DBStorageSingle& sm, std::span<const uint8_t> record,
                                  RecoveryPlan& plan) {
  orblib::ReadCursor cur{record};
  const uint8_t tag = ORB_TRY(orblib::read_self_compressed<uint8_t>(cur));
  if (tag != kBakChunkType) {
    return std::unexpected(
        DBErr::unmatched_meta(fmt::format("Unknown BakChunkType of DBCacheWrite: {}", tag)));
  }
  const uint64_t body_len = ORB_TRY(orblib::read_self_compressed<uint64_t>(cur));
  orblib::ReadCursor body{ORB_TRY(take(cur, body_len))};
  while (body.pos < body.data.size()) {
    const auto sec = ORB_TRY(orblib::cs::deserialize_from<CacheBakSection>(body.rest()));
    body.pos += orblib::cs::size_of<CacheBakSection>;
    if (sec.page_shift > kMaxPageShift) {
      return std::unexpected(DBErr::db_data_err("write-cache backup names an invalid page size"));
    }
    const BoxParts parts = ORB_TRY(sm.record_parts(sec.first_index));
    orblib::ReadCursor entries{ORB_TRY(take(body, sec.len))};
    while (entries.pos < entries.data.size()) {
      const uint64_t v = ORB_TRY(orblib::read_self_compressed<uint64_t>(entries));
      uint64_t pos, len;
      if (v & 1) {
        if ((v >> 1) > (UINT64_MAX >> sec.page_shift)) {
          return std::unexpected(DBErr::db_data_err("write-cache backup entry out of range"));
        }
        pos = (v >> 1) << sec.page_shift;
        len = uint64_t{1} << sec.page_shift;
      } else {
        pos = v >> 1;
        len = ORB_TRY(orblib::read_self_compressed<uint64_t>(entries));
      }
      const auto old = ORB_TRY(take(entries, len));
      if (!fits(parts, pos, len)) {
        return std::unexpected(DBErr::db_data_err("write-cache backup entry lies past its box"));
      }
      plan_box_write(sm, parts, pos, old, plan);
    }
  }
  return {};
}

DBResult<void> plan_list_restore(const DBStorageSingle& sm, const BoxParts& list_parts,
                                 std::span<const uint8_t> record, RecoveryPlan& plan) {
  orblib::ReadCursor cur{record};
  while (cur.pos < record.size()) {
    const uint8_t type = ORB_TRY(orblib::read_self_compressed<uint8_t>(cur));
    if (type != kBakPieceType) {
      return std::unexpected(DBErr::unmatched_meta(fmt::format("Unknown BakPieceType: {}", type)));
    }
    const uint32_t pos = ORB_TRY(orblib::read_self_compressed<uint32_t>(cur));
    const uint32_t len = ORB_TRY(orblib::read_self_compressed<uint32_t>(cur));
    const auto old = ORB_TRY(take(cur, len));
    if (!fits(list_parts, pos, len)) {
      return std::unexpected(DBErr::db_data_err("list-box backup piece lies past its box"));
    }
    plan_box_write(sm, list_parts, pos, old, plan);
  }
  return {};
}

}  // namespace orbdb
