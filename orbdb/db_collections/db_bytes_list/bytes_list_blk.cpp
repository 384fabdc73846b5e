/*
 * Keeps many values in one byte string with reusable holes, and turns such a block into its stored
 * image and back. On reading, PieceChain::take follows the links and gathers the pieces' bytes
 * without them, and parse_content then splits the whole. On writing, write_trailer appends the
 * numbers behind the payload, and cut_piece starts each piece at the offset it returned for the
 * one before. The trailer is written and read from its end, so both sides must go through its
 * numbers in the same order.
 */
#include "orbdb/db_collections/db_bytes_list/bytes_list_blk.h"

#include <fmt/format.h>

#include <algorithm>

#include "orbdb/db_collections/db_bytes_list/bytes_list_types.h"
#include "orblib/common/fatal.h"
#include "orblib/common/num_cast.h"
#include "orblib/common/try.h"
#include "orblib/serialize/varint.h"

namespace orbdb {

using orblib::varint::len_u64;

uint64_t BytesListBlk::id() const {
  ORB_ASSERT(!piece_ids.empty(), "bytes list block without a piece");
  return piece_ids.front();
}

// The sum saturates, so damaged lengths cannot wrap round to a small total and pass the size check
// in set_free_pos.
uint64_t BytesListBlk::hole_sum() const {
  uint64_t h = 0;
  for (const auto& [p, l] : free_segs) h = orblib::sat_add(h, l);
  return h;
}

uint64_t BytesListBlk::put(std::span<const uint8_t> value) {
  const uint64_t n = value.size();
  dirty = true;
  for (size_t i = 0; i < free_segs.size(); ++i) {
    auto& [p, l] = free_segs[i];
    // A hole left past the data by damaged rows is never written into.
    if (l < n || p > data.size() || data.size() - p < n) continue;
    const uint64_t start = p;
    // The value takes the front of the hole: 30 bytes put into the hole (100, 50) start at 100 and
    // leave (130, 20).
    if (l > n) {
      p += n;
      l -= n;
    } else {
      // A hole filled exactly is overwritten by the last one, which is fine because holes have no
      // order.
      free_segs[i] = free_segs.back();
      free_segs.pop_back();
    }
    // Only an empty value can start at the data's end; the append below then returns this same
    // position.
    if (start == data.size()) break;
    std::copy(value.begin(), value.end(), data.begin() + static_cast<ptrdiff_t>(start));
    return start;
  }
  const uint64_t at = data.size();
  data.insert(data.end(), value.begin(), value.end());
  return at;
}

// With 100 bytes of data, a row at 80 of length 20 cuts the data to 80, while one at 30 of length
// 10 leaves the hole (30, 10). The other rows keep their positions either way.
DBResult<bool> BytesListBlk::take_row(uint64_t idx, uint64_t pos, uint64_t len) {
  if (blk_idxs.erase(idx) == 0) return false;
  if (blk_idxs.empty()) {
    free_segs.clear();
    data.clear();
  } else if (pos + len == data.size()) {
    data.resize(static_cast<size_t>(pos));
  } else {
    ORB_TRY(add_hole(pos, len));
  }
  // The row's index leaves the row list too, so its varint length counts as room gained.
  free = orblib::sat_add(free, orblib::sat_cast<int64_t>(len + len_u64(idx)));
  dirty = true;
  return true;
}

DBResult<void> BytesListBlk::add_hole(uint64_t pos, uint64_t len) {
  // Testing pos first keeps the subtraction from wrapping, and the sum pos + len, which could
  // overflow, is not needed.
  if (pos > data.size() || len > data.size() - pos) {
    return std::unexpected(DBErr::invalid_param(bytes_list::kHolePastData));
  }
  free_segs.emplace_back(pos, len);
  return {};
}

DBResult<void> BytesListBlk::set_free_pos(uint64_t cmp_sum, uint64_t raw_sum) {
  ORB_ASSERT(cmp_sum != 0, "bytes list ratio with a zero divisor");
  const uint64_t h = hole_sum();
  if (data.size() < h) {
    return std::unexpected(DBErr::db_data_err(std::string(bytes_list::kHoleSumPastData)));
  }
  // Holes are raw bytes already; only the free area is scaled. Holes of 50, free_len 100 and sums
  // of 3000 raw to 1000 compressed give 50 + 300 = 350.
  free = orblib::sat_cast<int64_t>(
      orblib::sat_add(h, orblib::mul_div_sat(free_len, raw_sum, cmp_sum)));
  return {};
}

void BytesListBlk::clear() {
  data.clear();
  blk_idxs.clear();
  free_segs.clear();
  free_len = 0;
  fmap_free = 0;
  piece_ids.clear();
  cbuf.clear();
  free = 0;
  loaded = false;
  dirty = false;
}

namespace bytes_list_image {

namespace {
DBErr chain_err(std::string_view what, uint64_t slot) {
  return DBErr::db_data_err(fmt::format("BytesList piece chain {}: {}", what, slot));
}
}  // namespace

// For ids {5, 9} the links are 2 x 10 + 1 = 21 and 0; a single piece gets 1. Adding 1 to the slot
// keeps a link to slot 0 apart from the end of the chain.
uint64_t link_of(std::span<const uint64_t> ids, size_t k) {
  const uint64_t next = k + 1 < ids.size() ? 2 * (ids[k + 1] + 1) : 0;
  return next + (k == 0 ? 1 : 0);
}

DBResult<void> PieceChain::take(std::span<const uint8_t> piece, std::vector<uint8_t>& content) {
  ORB_ASSERT(next_.has_value(), "bytes list piece taken past the chain's end");
  const uint64_t slot = *next_;
  if (piece.empty() || slot >= count_) return std::unexpected(chain_err("names a free slot", slot));
  ids_.push_back(slot);
  // Up to 16 slots are searched in ids_ directly; the 17th copies them all into the set, which
  // grows with the chain from then on.
  if (ids_.size() > 16) {
    if (seen_.empty()) seen_.insert(ids_.begin(), ids_.end());
    seen_.insert(slot);
  }
  auto d = orblib::varint_decode_backward(piece);
  if (!d) return std::unexpected(DBErr::compact_int_err(d.error()));
  const bool first = ids_.size() == 1;
  if (((d->value & 1) != 0) != first) return std::unexpected(chain_err("mark wrong at", slot));
  content.insert(content.end(), piece.begin(), piece.end() - static_cast<ptrdiff_t>(d->len));
  if (d->value <= 1) {
    next_.reset();
    return {};
  }
  // Undoes link_of: 21 gives slot 9. Values 0 and 1 have returned above, so the subtraction cannot
  // wrap.
  const uint64_t n = d->value / 2 - 1;
  const bool met =
      seen_.empty() ? std::find(ids_.begin(), ids_.end(), n) != ids_.end() : seen_.contains(n);
  if (n >= count_ || met || ids_.size() >= count_) {
    return std::unexpected(chain_err("leaves its slots at", slot));
  }
  next_ = n;
  return {};
}

// The row set and hole list of `blk` must be empty on entry, as an index already there counts as a
// duplicate and holes are appended. After an error `blk` may be partly filled.
DBResult<void> parse_content(std::vector<uint8_t>& content, const Settings& s, bool want_free,
                             BytesListBlk& blk) {
  std::span<const uint8_t> rest(content);
  auto read = [&]() -> DBResult<uint64_t> {
    auto d = orblib::varint_decode_backward(rest);
    if (!d) return std::unexpected(DBErr::compact_int_err(d.error()));
    rest = rest.first(rest.size() - d->len);
    return d->value;
  };
  auto wrong_free = [] {
    return std::unexpected(DBErr::db_data_err(std::string(bytes_list::kWrongFreeLen)));
  };
  const uint64_t c = ORB_TRY(read());
  // Each index takes at least one byte, so a larger count is refused before the loop.
  if (c > rest.size())
    return std::unexpected(DBErr::db_data_err("BytesList blk row count damaged"));
  for (uint64_t i = 0; i < c; ++i) {
    const uint64_t r = ORB_TRY(read());
    if (!blk.blk_idxs.insert(r).second) {
      return std::unexpected(
          DBErr::db_data_err(fmt::format("BytesList blk idxs duplicate: {}", r)));
    }
  }
  const uint64_t I = content.size() - rest.size();
  const size_t f_end = rest.size();
  const uint64_t F = ORB_TRY(read());
  // F counts its own bytes, so an F of 0 fails here; the test is repeated as further numbers are
  // read.
  auto inside_f = [&] { return f_end - rest.size() <= F; };
  if (!inside_f() || F > content.size() - I) return wrong_free();
  if (F >= 3 && want_free) {
    blk.fmap_free = ORB_TRY(read());
    const uint64_t k = ORB_TRY(read());
    // A hole takes two numbers of a byte at least.
    if (!inside_f() || k > rest.size() / 2) return wrong_free();
    blk.free_segs.reserve(static_cast<size_t>(k));
    for (uint64_t i = 0; i < k; ++i) {
      const uint64_t p = ORB_TRY(read());
      const uint64_t l = ORB_TRY(read());
      if (!inside_f()) return wrong_free();
      blk.free_segs.emplace_back(p, l);
    }
  }
  // Content of 108 bytes with I = 3 and F = 5 has a payload of 100.
  const size_t P = static_cast<size_t>(content.size() - I - F);
  blk.free_len = F;
  if (s.method == orblib::CompressMethod::Plain) {
    content.resize(P);
    blk.data.swap(content);
  } else {
    blk.data.clear();
    blk.data.reserve(std::max<size_t>(s.piece_size, 2 * P));
    auto r = orblib::compression::decompress(s.method, std::span(content).first(P), blk.data);
    if (!r) return std::unexpected(DBErr::io_err_msg(r.error().message));
  }
  // Holes are positions in the raw data, so they can be checked only once it is decompressed.
  for (const auto& [p, l] : blk.free_segs) {
    if (p > blk.data.size() || l > blk.data.size() - p) {
      return std::unexpected(DBErr::db_data_err(std::string(bytes_list::kHolePastData)));
    }
  }
  return {};
}

DBResult<void> write_trailer(std::vector<uint8_t>& buf, uint64_t F, uint64_t I, uint64_t M,
                             const BytesListBlk& blk) {
  const size_t P = buf.size();
  // The new bytes are zero, which gives both the terminator and the unused front of the free area.
  buf.resize(static_cast<size_t>(P + F + I + 1));
  const std::span<uint8_t> room(buf.data() + P, buf.size() - P);
  size_t end = room.size() - 1;  // the terminator: zero until the last link replaces it
  auto put = [&](uint64_t v) -> DBResult<void> {
    auto w = orblib::varint::write_u64_backward(v, room.first(end));
    if (!w) {
      return std::unexpected(
          DBErr::compact_int_err(orblib::CompactIntErr::Kind::VarintWriteUnexpectedEnd));
    }
    end -= *w;
    return {};
  };
  ORB_TRY(put(blk.blk_idxs.size()));
  for (const uint64_t r : blk.blk_idxs) ORB_TRY(put(r));
  ORB_TRY(put(F));
  if (F > 2) {
    ORB_TRY(put(M));
    ORB_TRY(put(blk.free_segs.size()));
    for (const auto& [p, l] : blk.free_segs) {
      ORB_TRY(put(p));
      ORB_TRY(put(l));
    }
  }
  return {};
}

// A longer link leaves less room for the image: with piece_size 256, a link of one byte carries
// 255 bytes and one of two bytes 254.
size_t cut_piece(std::span<const uint8_t> image, size_t o, std::span<const uint64_t> ids, size_t k,
                 uint32_t piece_size, std::vector<uint8_t>& out) {
  const uint64_t link = link_of(ids, k);
  const size_t v = len_u64(link);
  const size_t carried = piece_size - v;
  ORB_ASSERT(o <= image.size() && image.size() - o >= carried, "bytes list piece past its image");
  out.assign(image.begin() + static_cast<ptrdiff_t>(o),
             image.begin() + static_cast<ptrdiff_t>(o + carried));
  out.resize(piece_size);
  (void)orblib::varint::write_u64_backward(link, std::span(out).last(v));
  return o + carried;
}

}  // namespace bytes_list_image
}  // namespace orbdb
