/*
 * Adds, replaces, removes and reads the values of a bytes list through one block held in memory. A
 * value of up to kInlineMax bytes goes straight into its index slot; a longer one goes into the
 * current block, blk, and the slot records block, position and length. Changes to blk stay in
 * memory until it is flushed, so a dirty block is flushed before another takes its place, and save
 * has to run at the end for the last block and the three collections. The sums cmp_sum and raw_sum
 * convert between stored and uncompressed sizes; the free room of blk is counted in uncompressed
 * bytes.
 */
#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "orbdb/db_collections/db_bytes_list/list_free_info_map.h"
#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"
#include "orblib/common/num_cast.h"
#include "orblib/common/try.h"
#include "orblib/serialize/varint.h"

namespace orbdb {

using orblib::sat_add;
using orblib::sat_cast;
using orblib::sat_mul;
using orblib::varint::len_u64;
namespace bl = bytes_list;

namespace {

// The editor's estimates start from this much stored data, so that the stored ratio weighs
// about as much as what the editor measures.
constexpr uint64_t kPrior = 2048;
// With this cap the starting total, at most kMaxPrior + kPrior, stays below 2^62 however many
// pieces the list has.
constexpr uint64_t kMaxPrior = (uint64_t{1} << 61) - 1;
// A row keeps its position and length in 32 bits.
constexpr uint64_t kMaxDL = std::numeric_limits<uint32_t>::max();

DBErr data_err(std::string_view what) {
  return DBErr::db_data_err(std::string(what));
}

// A block's free room is signed and may fall below 0. A size too large for int64_t becomes the
// largest one here, where a plain cast would turn it negative and make the comparisons come out
// wrong.
int64_t signed_of(uint64_t v) {
  return sat_cast<int64_t>(v);
}

}  // namespace

// Turns stored bytes into the uncompressed bytes they are likely to hold: with raw_sum 4096 and
// cmp_sum 2048, 100 stored bytes count as 200. cmp goes the other way. Both divide by a sum, so
// neither sum may be 0; open starts them at 2048 or more and at 1 or more.
uint64_t BytesListCoreEditor::raw(uint64_t x) const {
  return orblib::mul_div_sat(x, raw_sum, cmp_sum);
}

uint64_t BytesListCoreEditor::cmp(uint64_t x) const {
  return orblib::mul_div_sat(x, cmp_sum, raw_sum);
}

// ---- opening -------------------------------------------------------------------------

template <BoxContext C>
orblib::Future<DBResult<BytesListCoreEditor>> BytesListCoreEditor::open(BytesListCore list,
                                                                        C& ctx) {
  auto lf = list.lock(ctx);
  auto g = co_await lf;
  if (!g) co_return std::unexpected(std::move(g).error());
  auto cf = g->first.free_count(ctx);
  auto free_slots = co_await cf;
  if (!free_slots) co_return std::unexpected(std::move(free_slots).error());
  // The map is locked last, after the data list and the row index; taking the three in another
  // order could deadlock with another editor.
  auto ff = Fmap::open_locked(ctx, list.inner().fmap);
  auto fm = co_await ff;
  if (!fm) co_return std::unexpected(std::move(fm).error());
  BytesListCoreEditor ed(list, std::move(g->first), std::move(g->second), std::move(*fm));
  const BLInfo<>& s = ed.settings();
  // The min keeps the subtraction from wrapping if the free count should exceed the slot count.
  const uint64_t live = ed.data.count() - std::min(ed.data.count(), *free_slots);
  // Ten live pieces of 2048 bytes give t = 20480 + 2048 = 22528, and a stored ratio of 0.5 then
  // gives cmp_sum 11264. The larger the list, the less a newly compressed block moves the ratio.
  const uint64_t t = std::min(sat_mul(live, uint64_t{s.piece_size}), kMaxPrior) + kPrior;
  ed.raw_sum = t;
  ed.cmp_sum = std::max<uint64_t>(1, sat_cast<uint64_t>(static_cast<double>(t) * s.cmp_ratio));
  // The free room per piece below which a block is not offered in the map: pieces of 2048 bytes
  // with a free ratio of 0.1 give 204.
  ed.fmap_min = sat_cast<uint64_t>(static_cast<float>(s.piece_size) * s.free_ratio);
  co_return std::move(ed);
}

// ---- current block -------------------------------------------------------------------

template <BoxContext C>
orblib::Future<DBResult<void>> BytesListCoreEditor::switch_impl(C& ctx, uint64_t id) {
  // The first piece's slot is the block's id. If that block is already current it is kept as it
  // is, since reading it again would lose changes not yet flushed.
  if (blk.loaded && !blk.piece_ids.empty() && blk.piece_ids.front() == id) {
    co_return DBResult<void>{};
  }
  // Loading clears blk, so unsaved changes have to be written first.
  if (blk.loaded && blk.dirty) {
    auto ff = flush_impl(ctx);
    auto f = co_await ff;
    if (!f) co_return f;
  }
  auto lf = BytesListCore::load_blk(blk, data, ctx, ratio(), id);
  auto l = co_await lf;
  co_return l;
}

template <BoxContext C>
orblib::Future<DBResult<void>> BytesListCoreEditor::ensure_impl(C& ctx, uint64_t len) {
  // Somewhat more than the value is asked for: while both sums are equal, a value of 100 bytes
  // needs 106.
  const uint64_t needed = sat_add(len, raw(6));
  if (blk.loaded && blk.free >= signed_of(needed)) co_return DBResult<void>{};
  // The flush comes before the search because it records the current block's room in the map and
  // may give slots back. It also leaves nothing dirty for the switch or the clear below to lose.
  if (blk.loaded && blk.dirty) {
    auto ff = flush_impl(ctx);
    auto f = co_await ff;
    if (!f) co_return f;
  }
  auto bf = list_free_info_map::find_block(fmap, ctx, needed);
  auto found = co_await bf;
  if (!found) co_return std::unexpected(std::move(found).error());
  if (*found) {
    auto sf = switch_impl(ctx, **found);
    auto s = co_await sf;
    co_return s;
  }
  // No listed block has the room, so a new one starts with a single slot, which becomes its id.
  // Further pieces are allocated by the flush, when the size is known.
  blk.clear();
  auto af = data.alloc(ctx);
  auto slot = co_await af;
  if (!slot) co_return std::unexpected(std::move(slot).error());
  blk.piece_ids.push_back(*slot);
  blk.loaded = true;
  blk.data.reserve(size_t{settings().piece_size} + 1);
  // Room of one piece; as many pieces as the value needs (cap > 0: pieces hold 32 bytes).
  const int64_t cap = std::max<int64_t>(1, signed_of(raw(settings().piece_size - 1)));
  int64_t free = orblib::sat_sub(orblib::sat_sub(cap, signed_of(needed)), signed_of(raw(needed)));
  // Adds the smallest number of whole pieces that brings free to 0 or above. With cap 2047 and
  // free -3965 it is 3964 / 2047 + 1 = 2 pieces, giving 129. Negating free + 1 instead of free
  // avoids overflow at the smallest int64_t.
  if (free < 0) free = orblib::sat_add(free, sat_mul((-(free + 1)) / cap + 1, cap));
  blk.free = free;
  co_return DBResult<void>{};
}

// ---- write-back ----------------------------------------------------------------------

DBResult<void> BytesListCoreEditor::compress_data() {
  const BLInfo<>& s = settings();
  const orblib::CompressSettings cs{s.compress_method, s.compress_level, s.piece_size};
  // The output goes to cbuf, so blk.data stays uncompressed and its rows can still be read and
  // changed. The job is also given both sums, through which a compression measures the ratio that
  // raw and cmp use.
  orblib::CompressJob job{cs, blk.data, blk.cbuf, cmp_sum, raw_sum};
  auto r = orblib::compression::compress(job);
  if (!r) return std::unexpected(DBErr::io_err_msg(r.error().message));
  return {};
}

template <BoxContext C>
orblib::Future<DBResult<void>> BytesListCoreEditor::compact(C& ctx) {
  auto& holes = blk.free_segs;
  // The holes must be in order of position, because the pass below walks holes and rows side by
  // side.
  std::sort(holes.begin(), holes.end());
  struct Moved {
    uint64_t idx;
    BytesListRow row;
  };
  std::vector<Moved> rows;
  rows.reserve(blk.blk_idxs.size());
  const uint64_t id = blk.id();
  // All row records are read and checked before a byte moves, so a missing slot, a row of another
  // block or a row past the data stops the work while the block is still whole.
  for (const uint64_t r : blk.blk_idxs) {
    auto gf = ListIndex::get_slot(index, ctx, r);
    auto slot = co_await gf;
    if (!slot) co_return std::unexpected(std::move(slot).error());
    if (!*slot) co_return std::unexpected(data_err(bl::kRowsNotMatch));
    const auto* row = std::get_if<BytesListRow>(&**slot);
    // A row of another block would have that block's bytes moved over.
    if (!row || row->blk != id) co_return std::unexpected(data_err(bl::kRowsNotMatch));
    // The sum is taken in 64 bits, since two 32-bit fields could wrap and pass the check.
    if (uint64_t{row->pos} + row->len > blk.data.size()) {
      co_return std::unexpected(data_err(bl::kRowPastData));
    }
    rows.push_back({r, *row});
  }
  // Ties (only in a damaged block) go by row index, so a block always compacts the same way.
  std::sort(rows.begin(), rows.end(), [](const Moved& a, const Moved& b) {
    return std::pair(a.row.pos, a.idx) < std::pair(b.row.pos, b.idx);
  });
  // shift is the total length of the holes passed so far, which is how far the next rows move
  // down; r is the first row not yet handled, and prev_end is where the last hole ended.
  uint64_t shift = 0;
  uint64_t prev_end = 0;
  size_t r = 0;
  size_t first_moved = rows.size();
  // Rows [a, b) go down by shift in one move.
  auto move_down = [&](size_t a, size_t b) {
    if (shift == 0 || a >= b) return;
    const uint64_t from = rows[a].row.pos;
    uint64_t end = from;
    for (size_t i = a; i < b; ++i) end = std::max(end, uint64_t{rows[i].row.pos} + rows[i].row.len);
    std::memmove(blk.data.data() + (from - shift), blk.data.data() + from, end - from);
    for (size_t i = a; i < b; ++i) rows[i].row.pos -= static_cast<uint32_t>(shift);
  };
  // Take rows at 0, 20 and 35 with lengths 10, 10 and 5, and holes (10, 10) and (30, 5). The first
  // row stays, the second moves down 10 to 10, and the third moves down 15 to 20, so 40 bytes
  // become 25. Going upwards, a group lands only on holes, on places already vacated or on itself.
  for (size_t h = 0; h < holes.size(); ++h) {
    const auto [p, l] = holes[h];
    if (p < prev_end) co_return std::unexpected(data_err(bl::kHolesOverlap));
    const uint64_t e = sat_add(p, l);
    if (e > blk.data.size()) co_return std::unexpected(data_err(bl::kHolePastData));
    size_t k = r;
    while (k < rows.size() && rows[k].row.pos < p) {
      // A row before the hole that runs into it.
      if (uint64_t{rows[k].row.pos} + rows[k].row.len > p) {
        co_return std::unexpected(data_err(bl::kRowPosNotMatch));
      }
      ++k;
    }
    // The group lies before this hole, so it moves by the holes below it only; shift grows by this
    // hole afterwards.
    move_down(r, k);
    if (h == 0) first_moved = k;
    // The next row must start at or after the end of the hole, or the hole would cover bytes still
    // in use.
    if (k < rows.size() && e > rows[k].row.pos) {
      co_return std::unexpected(data_err(bl::kRowPosNotMatch));
    }
    shift += l;
    prev_end = e;
    r = k;
  }
  if (shift > 0) {
    move_down(r, rows.size());
    // Rows before the first hole kept their position, so only the later ones need their index
    // slots written again.
    for (size_t i = first_moved; i < rows.size(); ++i) {
      auto sf = ListIndex::set_row(index, ctx, rows[i].idx, rows[i].row);
      auto s = co_await sf;
      if (!s) co_return std::unexpected(std::move(s).error());
    }
    blk.data.resize(blk.data.size() - static_cast<size_t>(shift));
  }
  holes.clear();
  co_return DBResult<void>{};
}

template <BoxContext C>
orblib::Future<DBResult<void>> BytesListCoreEditor::flush_impl(C& ctx) {
  const BLInfo<>& s = settings();
  const uint64_t W = s.piece_size;
  const bool compress = s.compress_method != orblib::CompressMethod::Plain;
  // A block without rows is given back. Its map entry goes first, while the pieces that give the
  // block its id are still listed.
  if (blk.blk_idxs.empty()) {
    if (blk.fmap_free != 0) {
      auto uf = list_free_info_map::update(fmap, ctx, blk.id(), blk.fmap_free, 0);
      auto u = co_await uf;
      if (!u) co_return u;
    }
    // Each slot leaves piece_ids only after it was removed, so the list names exactly the slots
    // still held. The first piece, which is the id, goes last.
    while (!blk.piece_ids.empty()) {
      auto rf = data.remove(ctx, blk.piece_ids.back());
      auto rm = co_await rf;
      if (!rm) co_return std::unexpected(std::move(rm).error());
      blk.piece_ids.pop_back();
    }
    blk.clear();
    co_return DBResult<void>{};
  }
  bool retry = false;
  uint64_t N = 0, F = 0, I = 0, M = 0, M0 = 0;
  while (true) {
    if (compress && cmp_sum == raw_sum && blk.free < signed_of(W / 2)) {
      // The first compression of a list measures its ratio before the block is sized.
      ORB_CO_TRY(compress_data());
    }
    uint64_t H = blk.hole_sum();
    bool compact_now = retry;
    if (!retry && !blk.free_segs.empty()) {
      // Compacting costs index writes, so it is done only when holes are many or large. Take W
      // 2048, fmap_min 204, one piece and equal sums: with free 500 the block is offered anyway
      // and waits for holes of 1024 bytes, while with free 150 it is compacted once the holes make
      // up all 150.
      if (blk.free_segs.size() >= blk.blk_idxs.size()) {
        compact_now = true;
      } else {
        const uint64_t t = raw(fmap_min);
        const uint64_t p = std::max<uint64_t>(blk.piece_ids.size(), 1);
        if (blk.free > signed_of(sat_mul(p, t))) {
          compact_now = cmp(H) >= W / 2;
        } else {
          compact_now = signed_of(H) >= blk.free;
        }
      }
    }
    if (compact_now) {
      retry = false;
      auto cf = compact(ctx);
      auto c = co_await cf;
      if (!c) co_return c;
      H = 0;
    }
    // Compression follows compaction because the rows must already be in their final places in
    // blk.data.
    if (compress) ORB_CO_TRY(compress_data());
    const uint64_t P = compress ? blk.cbuf.size() : blk.data.size();
    I = len_u64(blk.blk_idxs.size());
    for (const uint64_t r : blk.blk_idxs) I += len_u64(r);
    // With no holes S is 1, the single byte of a hole count of 0.
    uint64_t S = len_u64(blk.free_segs.size());
    for (const auto& [p, l] : blk.free_segs) S += len_u64(p) + len_u64(l);
    uint64_t links = 1;
    uint64_t counted = 1;
    // A first guess, rounded up: with W 2048, P 4000, I 10 and S 1 it is 6060 / 2048 = 2. The loop
    // below only ever raises it.
    N = (S + W + I + P + 1) / W;
    bool fits = false;
    while (true) {
      const uint64_t used = P + I + links;
      const uint64_t cap = W * N;
      if (cap < used) {
        ++N;
        continue;
      }
      // All that remains of the pieces becomes the free area, so the image fills them exactly: for
      // the numbers above, 4096 - 4011 = 85 bytes.
      F = cap - used;
      M0 = sat_add(raw(F), H);
      M = M0 < sat_mul(N, fmap_min) ? 0 : M0;
      // The free area must hold the hole list, M and F itself. With no holes and nothing for the
      // map, a shorter area holding F alone will do, but never one of 0 bytes.
      const bool room = F >= S + len_u64(M) + len_u64(F) || (F > 0 && M == 0 && S == 1);
      if (!room) {
        // Closing the holes of a block of a few rows beats carrying them in another piece.
        if (H > 0 && blk.blk_idxs.size() < 6) {
          // This happens at most once in a flush: compacting leaves no holes, so H is 0 in the
          // next round.
          retry = true;
          break;
        }
        ++N;
        continue;
      }
      // A link's length depends on the slot it names, so the slots must exist before the links can
      // be measured. The sizes are then worked out again: a second piece in slot 9 has link value
      // 20, one byte, which brings links to 2 and F from 85 to 84.
      if (counted != N) {
        while (blk.piece_ids.size() < N) {
          auto af = data.alloc(ctx);
          auto slot = co_await af;
          if (!slot) co_return std::unexpected(std::move(slot).error());
          blk.piece_ids.push_back(*slot);
        }
        links = 1;
        // The mark of the first piece only sets the lowest bit of an even number, so it cannot
        // change the length of the link.
        for (size_t k = 1; k < N; ++k) links += len_u64(2 * (blk.piece_ids[k] + 1));
        counted = N;
        continue;
      }
      fits = true;
      break;
    }
    if (fits) break;
  }
  blk.free_len = F;
  // Surplus pieces are taken from the back, which keeps the first piece and with it the id that
  // the row slots refer to.
  while (blk.piece_ids.size() > N) {
    auto rf = data.remove(ctx, blk.piece_ids.back());
    auto rm = co_await rf;
    if (!rm) co_return std::unexpected(std::move(rm).error());
    blk.piece_ids.pop_back();
  }
  std::vector<uint8_t>& buf = compress ? blk.cbuf : blk.data;
  const size_t P = buf.size();
  // The trailer is appended to the buffer that holds the payload. For a plain list that is
  // blk.data itself, so each way out from here cuts it back to P, or the trailer would be taken
  // for row data.
  auto wr = bytes_list_image::write_trailer(buf, F, I, M, blk);
  if (!wr) {
    buf.resize(P);
    co_return wr;
  }
  size_t o = 0;
  for (size_t k = 0; k < N; ++k) {
    // o is where the next piece continues. A piece carries W bytes less its own link, so the step
    // can differ from piece to piece.
    o = bytes_list_image::cut_piece(buf, o, blk.piece_ids, k, s.piece_size, piece_);
    auto wf = data.set_bytes(ctx, blk.piece_ids[k], piece_, bl::kRowTag);
    auto w = co_await wf;
    if (!w || !*w) buf.resize(P);
    if (!w) co_return std::unexpected(std::move(w).error());
    if (!*w) co_return std::unexpected(data_err("BytesList piece slot not in use"));
  }
  buf.resize(P);
  const uint64_t old = blk.fmap_free;
  // The map is written only when the figure changed, and fmap_free then keeps what the map holds,
  // as the next update has to name the old value.
  if (old != M) {
    auto uf = list_free_info_map::update(fmap, ctx, blk.id(), old, M);
    auto u = co_await uf;
    if (!u) co_return u;
  }
  blk.fmap_free = M;
  // The running estimate is replaced by the figure measured from the written pieces.
  blk.free = signed_of(M0);
  blk.dirty = false;
  co_return DBResult<void>{};
}

// ---- changes -------------------------------------------------------------------------

template <BoxContext C>
orblib::Future<DBResult<uint64_t>> BytesListCoreEditor::push_impl(C& ctx,
                                                                  std::span<const uint8_t> value) {
  // A short value lives in the index slot alone, with its length in the tag, and leaves the
  // current block untouched.
  if (value.size() <= bl::kInlineMax) {
    const auto elem = bl::inline_elem(value);
    auto pf = index.push(ctx, elem, static_cast<uint8_t>(bl::kInlineTag + value.size()));
    auto p = co_await pf;
    co_return p;
  }
  auto wf = write_value_impl(ctx, std::nullopt, value);
  auto w = co_await wf;
  co_return w;
}

template <BoxContext C>
orblib::Future<DBResult<uint64_t>> BytesListCoreEditor::write_value_impl(
    C& ctx, std::optional<uint64_t> r, std::span<const uint8_t> value) {
  const uint64_t len = value.size();
  // The block must be chosen before the value is put, because this call may replace blk.
  auto ef = ensure_impl(ctx, len);
  auto e = co_await ef;
  if (!e) co_return std::unexpected(std::move(e).error());
  const uint64_t pos = blk.put(value);
  if (pos > kMaxDL || len > kMaxDL) co_return std::unexpected(DBErr::invalid_opt(bl::kDLOverflow));
  const BytesListRow row{blk.id(), static_cast<uint32_t>(pos), static_cast<uint32_t>(len)};
  // Without r the row is appended and the index hands out its number, so the block can list the
  // row only after the push.
  if (!r) {
    const auto bytes = row.to_bytes();
    auto pf = index.push(ctx, bytes, bl::kRowTag);
    auto p = co_await pf;
    if (!p) co_return std::unexpected(std::move(p).error());
    r = *p;
  } else {
    auto sf = ListIndex::set_row(index, ctx, *r, row);
    auto s = co_await sf;
    if (!s) co_return std::unexpected(std::move(s).error());
  }
  blk.blk_idxs.insert(*r);
  // A row costs its bytes and the length of its index in the row list: 100 bytes at row 300 take
  // 102.
  blk.free = orblib::sat_sub(blk.free, signed_of(len + len_u64(*r)));
  blk.dirty = true;
  co_return *r;
}

template <BoxContext C>
orblib::Future<DBResult<bool>> BytesListCoreEditor::set_impl(C& ctx, std::span<const uint8_t> value,
                                                             uint64_t idx) {
  auto gf = ListIndex::get_slot(index, ctx, idx);
  auto slot = co_await gf;
  if (!slot) co_return std::unexpected(std::move(slot).error());
  if (!*slot) co_return false;
  changed = true;
  // old points into slot, which stays in the coroutine frame, so it remains valid across the
  // awaits below.
  const BytesListRow* old = std::get_if<BytesListRow>(&**slot);
  // The old bytes have to be released or overwritten in the block that holds them, so that block
  // becomes current before anything changes.
  if (old) {
    auto sf = switch_impl(ctx, old->blk);
    auto s = co_await sf;
    if (!s) co_return std::unexpected(std::move(s).error());
  }
  const uint64_t len = value.size();
  if (len <= bl::kInlineMax) {
    if (old) {
      auto took = blk.take_row(idx, old->pos, old->len);
      if (!took) co_return std::unexpected(std::move(took).error());
      // The slot names this block but the block does not list the row, so the two disagree and the
      // change is refused.
      if (!*took) co_return std::unexpected(data_err(bl::kIdxsNotComplete));
    }
    const auto elem = bl::inline_elem(value);
    auto wf = index.set(ctx, idx, elem, static_cast<uint8_t>(bl::kInlineTag + len));
    auto w = co_await wf;
    co_return w;
  }
  BytesListRow row;
  if (!old) {
    auto ef = ensure_impl(ctx, len);
    auto e = co_await ef;
    if (!e) co_return std::unexpected(std::move(e).error());
    blk.free = orblib::sat_sub(blk.free, signed_of(len + len_u64(idx)));
    blk.blk_idxs.insert(idx);
    const uint64_t pos = blk.put(value);
    if (pos > kMaxDL || len > kMaxDL) {
      co_return std::unexpected(DBErr::invalid_opt(bl::kDLOverflow));
    }
    row = {blk.id(), static_cast<uint32_t>(pos), static_cast<uint32_t>(len)};
  } else {
    const uint64_t old_pos = old->pos;
    const uint64_t old_len = old->len;
    // The old bytes are overwritten in place: a damaged row must not reach past the data.
    if (old_pos + old_len > blk.data.size()) co_return std::unexpected(data_err(bl::kRowPastData));
    // The row is already listed, so only the difference in length counts. The row stays in its
    // block even if free falls below 0; the flush then gives the block more pieces.
    blk.free = orblib::sat_sub(orblib::sat_add(blk.free, signed_of(old_len)), signed_of(len));
    uint64_t pos = old_pos;
    // A longer value goes elsewhere in the block and the old place becomes a hole: 40 bytes
    // replacing the row (20, 30) in data of 100, with no hole long enough, go to 100 and leave
    // (20, 30). A value of 18 bytes stays at 20 and leaves the hole (38, 12).
    if (old_len < len) {
      pos = blk.put(value);
      ORB_CO_TRY(blk.add_hole(old_pos, old_len));
      if (pos > kMaxDL) co_return std::unexpected(DBErr::invalid_opt(bl::kDLOverflow));
    } else {
      std::copy(value.begin(), value.end(), blk.data.begin() + static_cast<ptrdiff_t>(old_pos));
      if (len < old_len) ORB_CO_TRY(blk.add_hole(old_pos + len, old_len - len));
    }
    if (len > kMaxDL) co_return std::unexpected(DBErr::invalid_opt(bl::kDLOverflow));
    row = {old->blk, static_cast<uint32_t>(pos), static_cast<uint32_t>(len)};
  }
  auto wf = ListIndex::set_row(index, ctx, idx, row);
  auto w = co_await wf;
  if (!w) co_return std::unexpected(std::move(w).error());
  // The slot was in use when it was read above, so a refusal to write it means that the index
  // contradicts itself.
  if (!*w) co_return std::unexpected(data_err(bl::kIndexNotComplete));
  blk.dirty = true;
  co_return true;
}

template <BoxContext C>
orblib::Future<DBResult<bool>> BytesListCoreEditor::remove_impl(C& ctx, uint64_t idx) {
  auto gf = ListIndex::get_slot(index, ctx, idx);
  auto slot = co_await gf;
  if (!slot) co_return std::unexpected(std::move(slot).error());
  if (!*slot) co_return false;
  if (const auto* row = std::get_if<BytesListRow>(&**slot)) {
    // If the current block lists the row, it is the right one already; otherwise the block named
    // by the slot is brought in.
    if (!blk.loaded || !blk.blk_idxs.contains(idx)) {
      auto sf = switch_impl(ctx, row->blk);
      auto s = co_await sf;
      if (!s) co_return std::unexpected(std::move(s).error());
    }
    auto took = blk.take_row(idx, row->pos, row->len);
    if (!took) co_return std::unexpected(std::move(took).error());
    changed = true;
  }
  // For an inline value the slot is all there is to remove. For a block row it goes after the
  // bytes were released.
  auto rf = index.remove(ctx, idx);
  auto rm = co_await rf;
  if (!rm) co_return std::unexpected(std::move(rm).error());
  co_return true;
}

// ---- reading and saving --------------------------------------------------------------

template <BoxContext C>
orblib::Future<DBResult<std::optional<std::span<const uint8_t>>>> BytesListCoreEditor::get(
    C& ctx, uint64_t idx) {
  using Out = std::optional<std::span<const uint8_t>>;
  const bool held = blk.loaded && blk.blk_idxs.contains(idx);
  // Reading a row outside the current block may replace that block, so its changes are written
  // first. Only a failure of this write poisons the context; the read errors below do not.
  if (!held && blk.loaded && blk.dirty) {
    auto ff = flush_impl(ctx);
    auto f = co_await ff;
    if (!f) co_return db_box::poison_on_err(ctx, DBResult<Out>(std::unexpected(f.error())));
  }
  auto gf = ListIndex::get_slot(index, ctx, idx);
  auto slot = co_await gf;
  if (!slot) co_return std::unexpected(std::move(slot).error());
  if (!*slot) {
    // The block lists a row whose slot is free, so the two disagree; this is an error and not a
    // missing value.
    if (held) co_return std::unexpected(data_err(bl::kCachedRowsNotMatch));
    co_return Out{};
  }
  const auto* row = std::get_if<BytesListRow>(&**slot);
  if (held) {
    // A row the current block lists must be one of its own.
    if (!row || row->blk != blk.id()) co_return std::unexpected(data_err(bl::kCachedRowsNotMatch));
    // The span points into blk.data and holds only until the block is changed or replaced.
    auto v = row->slice_of(blk.data);
    if (!v) co_return std::unexpected(std::move(v).error());
    co_return Out(*v);
  }
  if (!row) {
    const auto& iv = std::get<bl::InlineValue>(**slot);
    // The decoded slot ends with this call, so the bytes are copied into out_, where they last
    // until a later get writes over them.
    out_.assign(iv.bytes().begin(), iv.bytes().end());
    co_return Out(std::span<const uint8_t>(out_));
  }
  // The block may already be current without listing this row; it is then read as it stands.
  if (!blk.loaded || blk.id() != row->blk) {
    auto lf = BytesListCore::load_blk(blk, data, ctx, ratio(), row->blk);
    auto l = co_await lf;
    if (!l) co_return std::unexpected(std::move(l).error());
  }
  auto v = row->slice_of(blk.data);
  if (!v) co_return std::unexpected(std::move(v).error());
  co_return Out(*v);
}

template <BoxContext C>
orblib::Future<DBResult<void>> BytesListCoreEditor::save_impl(C& ctx) {
  // The flush comes first because it changes the data list and the map, and compacting also
  // changes the index; the saves below then cover all of it.
  if (blk.dirty) {
    auto ff = flush_impl(ctx);
    auto f = co_await ff;
    if (!f) co_return f;
  }
  const float stored = settings().cmp_ratio;
  const auto r = static_cast<float>(static_cast<double>(cmp_sum) / static_cast<double>(raw_sum));
  const float d = std::fabs(r - stored);
  // Kept inside the range a stored ratio is checked against when the list is opened.
  if (d < 0.5f && static_cast<float>(raw_sum) * d >= 1.5f && r > 0.0f && r <= bl::kMaxCmpRatio) {
    // The ratio is part of the data list's record, so it has to be set before data.save.
    data.info().ext.cmp_ratio = r;
  }
  auto df = data.save(ctx);
  auto ds = co_await df;
  if (!ds) co_return ds;
  auto mf = fmap.finish(ctx);
  auto ms = co_await mf;
  if (!ms) co_return ms;
  auto xf = index.save(ctx);
  auto xs = co_await xf;
  co_return xs;
}

// ---- the public forms: a failure poisons a write context -----------------------------

using db_box::poisoning;

template <BoxContext C>
orblib::Future<DBResult<uint64_t>> BytesListCoreEditor::push(C& ctx,
                                                             std::span<const uint8_t> value) {
  // The future keeps only a view of the value, so the caller's bytes must stay in place until it
  // has finished.
  return poisoning(ctx, push_impl(ctx, value));
}

template <BoxContext C>
orblib::Future<DBResult<bool>> BytesListCoreEditor::set(C& ctx, std::span<const uint8_t> value,
                                                        uint64_t idx) {
  return poisoning(ctx, set_impl(ctx, value, idx));
}

template <BoxContext C>
orblib::Future<DBResult<bool>> BytesListCoreEditor::remove(C& ctx, uint64_t idx) {
  return poisoning(ctx, remove_impl(ctx, idx));
}

template <BoxContext C>
orblib::Future<DBResult<uint64_t>> BytesListCoreEditor::write_value(
    C& ctx, std::optional<uint64_t> r, std::span<const uint8_t> value) {
  return poisoning(ctx, write_value_impl(ctx, r, value));
}

template <BoxContext C>
orblib::Future<DBResult<void>> BytesListCoreEditor::save(C& ctx) {
  return poisoning(ctx, save_impl(ctx));
}

template <BoxContext C>
orblib::Future<DBResult<void>> BytesListCoreEditor::switch_blk(C& ctx, uint64_t id) {
  // A switch can fail while flushing the old block, after some of its pieces were written, so this
  // form poisons as well.
  return poisoning(ctx, switch_impl(ctx, id));
}

template <BoxContext C>
orblib::Future<DBResult<void>> BytesListCoreEditor::ensure_space(C& ctx, uint64_t len) {
  return poisoning(ctx, ensure_impl(ctx, len));
}

template <BoxContext C>
orblib::Future<DBResult<void>> BytesListCoreEditor::flush_blk(C& ctx) {
  return poisoning(ctx, flush_impl(ctx));
}

// Lists the member templates that other files call, since their bodies are found only here. A
// member missing from it can compile elsewhere and then fail to link.
#define ORB_BYTES_LIST_EDITOR_FOR(C)                                                          \
  template orblib::Future<DBResult<BytesListCoreEditor>> BytesListCoreEditor::open<C>(        \
      BytesListCore, C&);                                                                     \
  template orblib::Future<DBResult<uint64_t>> BytesListCoreEditor::push<C>(                   \
      C&, std::span<const uint8_t>);                                                          \
  template orblib::Future<DBResult<bool>> BytesListCoreEditor::set<C>(                        \
      C&, std::span<const uint8_t>, uint64_t);                                                \
  template orblib::Future<DBResult<bool>> BytesListCoreEditor::remove<C>(C&, uint64_t);       \
  template orblib::Future<DBResult<uint64_t>> BytesListCoreEditor::write_value<C>(            \
      C&, std::optional<uint64_t>, std::span<const uint8_t>);                                 \
  template orblib::Future<DBResult<std::optional<std::span<const uint8_t>>>>                  \
  BytesListCoreEditor::get<C>(C&, uint64_t);                                                  \
  template orblib::Future<DBResult<void>> BytesListCoreEditor::save<C>(C&);                   \
  template orblib::Future<DBResult<void>> BytesListCoreEditor::switch_blk<C>(C&, uint64_t);   \
  template orblib::Future<DBResult<void>> BytesListCoreEditor::ensure_space<C>(C&, uint64_t); \
  template orblib::Future<DBResult<void>> BytesListCoreEditor::flush_blk<C>(C&);
ORB_BYTES_LIST_EDITOR_FOR(DBContext)
ORB_BYTES_LIST_EDITOR_FOR(DBContextWriteView)
#undef ORB_BYTES_LIST_EDITOR_FOR

// The compaction (bytes_list_rearrange.cpp) calls these unpoisoned forms; an optimised build
// may inline them into the public forms above and emit no symbol of its own.
template orblib::Future<DBResult<uint64_t>>
BytesListCoreEditor::write_value_impl<DBContextWriteView>(DBContextWriteView&,
                                                          std::optional<uint64_t>,
                                                          std::span<const uint8_t>);
template orblib::Future<DBResult<void>> BytesListCoreEditor::save_impl<DBContextWriteView>(
    DBContextWriteView&);
template orblib::Future<DBResult<void>> BytesListCoreEditor::switch_impl<DBContextWriteView>(
    DBContextWriteView&, uint64_t);
template orblib::Future<DBResult<void>> BytesListCoreEditor::flush_impl<DBContextWriteView>(
    DBContextWriteView&);

}  // namespace orbdb
