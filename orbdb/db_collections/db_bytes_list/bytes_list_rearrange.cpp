/*
 * Shortens a bytes list's data in two phases that share the editor's current block, the
 * free-information map and the row index. The first frees the pieces of the roomiest block and
 * writes its values again; the second walks down from the last slot and moves blocks into lower
 * free slots, after which the list is cut. Both save the editor first, as they read blocks back
 * from storage. A foreground call does one block of the first phase and queues a hook, whose task
 * repeats both.
 */
#include "orbdb/db_collections/db_bytes_list/bytes_list_rearrange.h"

#include <algorithm>
#include <array>
#include <limits>

#include "orbdb/db_collections/db_bytes_list/list_free_info_map.h"
#include "orbdb/db_context/context_write.h"
#include "orblib/common/num_cast.h"
#include "orblib/common/try.h"
#include "orblib/serialize/varint.h"
#include "orblib/task/timer.h"

namespace orbdb {

using orblib::sat_add;
using orblib::sat_cast;
using orblib::task::Clock;
using orblib::task::Instant;
namespace blr = bytes_list_rearrange;

namespace {

// Below this free ratio a block's room is not worth taking it apart for.
constexpr float kMinEmptyRatio = 0.3f;
// The tail relocation syncs after this many bytes of blocks.
constexpr uint64_t kRelocateSyncBytes = 4194304;
// A piece's link is a reverse varint of at most 10 bytes at its end.
constexpr size_t kLinkMax = 10;

DBErr rearrange_data_err(std::string_view what) {
  return DBErr::db_data_err(std::string(what));
}

bool passed(const std::optional<Instant>& deadline) {
  return deadline && Clock::now() >= *deadline;
}

}  // namespace

// Adds up the work counters. The slot counts are states, not sums, so a caller that combines runs
// sets them itself.
BytesListRearrangeStats& BytesListRearrangeStats::operator+=(const BytesListRearrangeStats& o) {
  emptied += o.emptied;
  moved_values += o.moved_values;
  moved_bytes += o.moved_bytes;
  relocated += o.relocated;
  return *this;
}

// Slots of the data list that hold a piece. The free count is capped, so a damaged record claiming
// 6 free of 4 gives 0 and does not wrap.
orblib::Future<DBResult<uint64_t>> BytesListCoreEditor::used_slots(DBContextWriteView& ctx) {
  auto ff = data.free_count(ctx);
  auto free = co_await ff;
  if (!free) co_return std::unexpected(std::move(free).error());
  co_return data.count() - std::min(data.count(), *free);
}

// ---- choosing a block ------------------------------------------------------------------

orblib::Future<DBResult<std::optional<std::pair<uint64_t, uint64_t>>>>
BytesListCoreEditor::rearrange_select(DBContextWriteView& ctx) {
  using Out = std::optional<std::pair<uint64_t, uint64_t>>;
  // Gives the id and recorded room of the block to empty next, or none: the roomiest must reach a
  // threshold, and the blocks that reach it must together have a whole piece of room.
  const BLInfo<>& s = settings();
  // raw scales a stored size by the compression ratio: pieces of 2048 with a free ratio of 0.1
  // give 614, or 1228 when stored bytes hold twice their size.
  const uint64_t least = raw(sat_cast<uint64_t>(static_cast<float>(s.piece_size) *
                                                std::max(s.free_ratio, kMinEmptyRatio)));
  const uint64_t piece = raw(s.piece_size);
  auto tf = list_free_info_map::top_blocks(fmap, ctx);
  auto top = co_await tf;
  if (!top) co_return db_box::poison_on_err(ctx, DBResult<Out>(std::unexpected(top.error())));
  if (top->size() < 2 || top->front().second < least) co_return Out{};
  uint64_t sum = top->front().second;
  for (size_t k = 1; k < top->size(); ++k) {
    // Room below the threshold does not count: of 1500, 700 and 500 against 614 the sum is 2200,
    // enough for a piece of 2048, while 900 and 700 fall short at 1600.
    if ((*top)[k].second >= least) sum = sat_add(sum, (*top)[k].second);
  }
  if (sum < piece) co_return Out{};
  co_return Out(top->front());
}

// ---- emptying roomy blocks -------------------------------------------------------------

orblib::Future<DBResult<BytesListRearrangeStats>> BytesListCoreEditor::by_free_impl(
    DBContextWriteView& ctx, uint64_t max_blocks, std::optional<Instant> deadline) {
  BytesListRearrangeStats st;
  // Unsaved changes must reach storage and the map first, since the chosen block is read back into
  // old.
  auto sf = save_impl(ctx);
  auto saved = co_await sf;
  if (!saved) co_return std::unexpected(std::move(saved).error());
  // The block taken apart, read beside the current block, which takes its values.
  BytesListBlk old;
  while (true) {
    auto cf = rearrange_select(ctx);
    auto chosen = co_await cf;
    if (!chosen) co_return std::unexpected(std::move(chosen).error());
    if (!*chosen) break;
    const auto [id, amount] = **chosen;
    auto lf = BytesListCore::load_blk(old, data, ctx, ratio(), id);
    auto loaded = co_await lf;
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    // A new amount of 0 takes the block out of the map before its values are rewritten, so that
    // they are not sent back into it.
    auto uf = list_free_info_map::update(fmap, ctx, id, amount, 0);
    auto u = co_await uf;
    if (!u) co_return std::unexpected(std::move(u).error());
    auto bf = used_slots(ctx);
    auto before = co_await bf;
    if (!before) co_return std::unexpected(std::move(before).error());
    // The pieces can go first because old keeps the bytes, and a new block made for the values may
    // then take a freed slot.
    for (const uint64_t p : old.piece_ids) {
      auto rf = data.remove(ctx, p);
      auto rm = co_await rf;
      if (!rm) co_return std::unexpected(std::move(rm).error());
    }
    // Saved, so clean: the same bytes are in `old`.
    if (blk.loaded && !blk.piece_ids.empty() && blk.piece_ids.front() == id) blk.clear();
    for (const uint64_t idx : old.blk_idxs) {
      auto gf = ListIndex::get_slot(index, ctx, idx);
      auto slot = co_await gf;
      if (!slot) co_return std::unexpected(std::move(slot).error());
      const BytesListRow* row = *slot ? std::get_if<BytesListRow>(&**slot) : nullptr;
      // A row of another block would get this block's bytes in place of its own value.
      if (!row || row->blk != id) co_return std::unexpected(rearrange_data_err(blr::kRowsNotMatch));
      auto v = row->slice_of(old.data);
      if (!v) co_return std::unexpected(std::move(v).error());
      // This also points row idx at the new place. The slice lies in old, so it stays valid when
      // the write switches the current block.
      auto wf = write_value_impl(ctx, idx, *v);
      auto w = co_await wf;
      if (!w) co_return std::unexpected(std::move(w).error());
      ++st.moved_values;
      st.moved_bytes += v->size();
    }
    ++st.emptied;
    auto s2f = save_impl(ctx);
    auto s2 = co_await s2f;
    if (!s2) co_return std::unexpected(std::move(s2).error());
    auto af = ctx.apply_and_sync();
    auto a = co_await af;
    if (!a) co_return std::unexpected(std::move(a).error());
    auto nf = used_slots(ctx);
    auto now = co_await nf;
    if (!now) co_return std::unexpected(std::move(now).error());
    // The values went into new blocks instead: another pass would do the same.
    if (*now >= *before) break;
    // Limit and deadline are looked at after a block is done, so 0 and 1 both allow one block.
    if (max_blocks <= 1) break;
    --max_blocks;
    if (passed(deadline)) break;
  }
  co_return st;
}

// ---- relocating tail blocks ------------------------------------------------------------

orblib::Future<DBResult<void>> BytesListCoreEditor::relocate_block(DBContextWriteView& ctx,
                                                                   uint64_t i, uint64_t to) {
  blk.clear();
  auto sf = switch_impl(ctx, i);
  auto s = co_await sf;
  if (!s) co_return s;
  auto rf = data.remove(ctx, i);
  auto rm = co_await rf;
  if (!rm) co_return std::unexpected(std::move(rm).error());
  // The map records room under the block's id, so the entry for i goes; with fmap_free at 0 the
  // write-back records the room afresh under the new id.
  if (blk.fmap_free != 0) {
    auto uf = list_free_info_map::update(fmap, ctx, i, blk.fmap_free, 0);
    auto u = co_await uf;
    if (!u) co_return u;
    blk.fmap_free = 0;
  }
  if (blk.piece_ids.empty()) co_return std::unexpected(rearrange_data_err(blr::kEmptyBlock));
  blk.piece_ids.front() = to;
  for (size_t k = 1; k < blk.piece_ids.size(); ++k) {
    auto uf = used_slots(ctx);
    auto used = co_await uf;
    if (!used) co_return std::unexpected(std::move(used).error());
    const uint64_t p = blk.piece_ids[k];
    // A piece at the used count too: left there, it would keep the list a slot longer.
    if (p < *used) continue;
    // Freed before another is allocated, so a free slot is sure to exist. With 5 slots, 1 and 2
    // free and block {4, 3} moving to slot 1, 3 are in use; piece 3 is not below 3 and goes to
    // slot 2.
    auto pf = data.remove(ctx, p);
    auto pr = co_await pf;
    if (!pr) co_return std::unexpected(std::move(pr).error());
    auto af = data.alloc(ctx);
    auto q = co_await af;
    if (!q) co_return std::unexpected(std::move(q).error());
    blk.piece_ids[k] = *q;
  }
  // The rows first: a write-back that closes the block's holes checks that they name it.
  // A listed row that is inline or another block's is not this block's value: left alone.
  for (const uint64_t idx : blk.blk_idxs) {
    auto gf = ListIndex::get_slot(index, ctx, idx);
    auto slot = co_await gf;
    if (!slot) co_return std::unexpected(std::move(slot).error());
    const BytesListRow* row = *slot ? std::get_if<BytesListRow>(&**slot) : nullptr;
    if (!row || row->blk != i) continue;
    // Position and length stay; a write-back that closes holes adjusts them, as when a row at 1200
    // ends up at 100.
    auto wf = ListIndex::set_row(index, ctx, idx, BytesListRow{to, row->pos, row->len});
    auto w = co_await wf;
    if (!w) co_return std::unexpected(std::move(w).error());
  }
  // No value changed, so the block must be marked for the flush to write it to its new slots.
  blk.dirty = true;
  auto ff = flush_impl(ctx);
  auto f = co_await ff;
  co_return f;
}

// Walks i down to the used count, since the list cannot be shorter than that. With 4 slots and
// slot 1 free, 3 are in use: the block in slot 3 moves to slot 1 and the walk stops at 3.
orblib::Future<DBResult<BytesListRearrangeStats>> BytesListCoreEditor::relocate_impl(
    DBContextWriteView& ctx, uint64_t max_blocks, std::optional<Instant> deadline) {
  BytesListRearrangeStats st;
  auto sf = save_impl(ctx);
  auto saved = co_await sf;
  if (!saved) co_return std::unexpected(std::move(saved).error());
  const uint64_t W = settings().piece_size;
  const uint64_t budget0 = std::max<uint64_t>((kRelocateSyncBytes + W - 1) / W, 1);
  uint64_t budget = budget0;
  uint64_t i = data.count();
  while (true) {
    auto uf = used_slots(ctx);
    auto used = co_await uf;
    if (!used) co_return std::unexpected(std::move(used).error());
    if (i <= *used) break;
    --i;
    auto tf = data.status(ctx, i);
    auto status = co_await tf;
    if (!status) co_return std::unexpected(std::move(status).error());
    if (!status->first) continue;
    std::array<uint8_t, kLinkMax> tail{};
    const auto end = std::span(tail).first(std::min<uint64_t>(W, kLinkMax));
    // The piece ends at W, not at the stride, which can be longer: with W 2048 and a stride of
    // 2049, slot 3 is read at 6147 + 2038.
    auto rf = data.box().read(ctx, data.stride() * i + (W - end.size()), end);
    auto r = co_await rf;
    if (!r) co_return std::unexpected(std::move(r).error());
    auto link = orblib::varint_decode_backward(end);
    if (!link) co_return std::unexpected(DBErr::compact_int_err(link.error()));
    if ((link->value & 1) == 0) continue;  // a later piece: it moves with its block
    auto af = data.alloc(ctx);
    auto to = co_await af;
    if (!to) co_return std::unexpected(std::move(to).error());
    // No slot below i is free, as can happen when the free count is overstated; lower blocks would
    // fare no better.
    if (*to >= i) {
      auto gf = data.remove(ctx, *to);
      auto g = co_await gf;
      if (!g) co_return std::unexpected(std::move(g).error());
      break;
    }
    auto mf = relocate_block(ctx, i, *to);
    auto m = co_await mf;
    if (!m) co_return std::unexpected(std::move(m).error());
    ++st.relocated;
    // Whole pieces are counted here, where emptying counts the bytes of the values.
    st.moved_bytes += blk.piece_ids.size() * W;
    auto s2f = save_impl(ctx);
    auto s2 = co_await s2f;
    if (!s2) co_return std::unexpected(std::move(s2).error());
    if (--budget == 0) {
      auto hf = data.shrink(ctx);
      auto h = co_await hf;
      if (!h) co_return std::unexpected(std::move(h).error());
      auto af2 = ctx.apply_and_sync();
      auto a = co_await af2;
      if (!a) co_return std::unexpected(std::move(a).error());
      budget = budget0;
    }
    if (max_blocks <= 1) break;
    --max_blocks;
    if (passed(deadline)) break;
  }
  auto hf = data.shrink(ctx);
  auto h = co_await hf;
  if (!h) co_return std::unexpected(std::move(h).error());
  co_return st;
}

// ---- the foreground form ---------------------------------------------------------------

orblib::Future<DBResult<void>> BytesListCoreEditor::rearrange_impl(DBContextWriteView& ctx) {
  auto sf = save_impl(ctx);
  auto saved = co_await sf;
  if (!saved) co_return saved;
  // One block at most is emptied here. The flag is reset after that has succeeded, so a failure
  // leaves it set.
  if (changed) {
    auto bf = by_free_impl(ctx, 1, std::nullopt);
    auto b = co_await bf;
    if (!b) co_return std::unexpected(std::move(b).error());
  }
  changed = false;
  auto uf = used_slots(ctx);
  auto used = co_await uf;
  if (!used) co_return std::unexpected(std::move(used).error());
  // Free slots are reason enough for the hook, even if this editor changed nothing. A null state
  // means no busy hand-over yet.
  if (*used < data.count()) {
    ctx.db().insert_rearrange_hook(blr::hook_key(list),
                                   RearrangeHook{nullptr, &blr::background_task});
  }
  co_return DBResult<void>{};
}

// The public forms poison the context on an error, because a pass that fails midway may have
// removed pieces whose values are not yet written again.
orblib::Future<DBResult<BytesListRearrangeStats>> BytesListCoreEditor::rearrange_by_free(
    DBContextWriteView& ctx, uint64_t max_blocks, std::optional<Instant> deadline) {
  return db_box::poisoning(ctx, by_free_impl(ctx, max_blocks, deadline));
}

orblib::Future<DBResult<BytesListRearrangeStats>> BytesListCoreEditor::relocate_tail(
    DBContextWriteView& ctx, uint64_t max_blocks, std::optional<Instant> deadline) {
  return db_box::poisoning(ctx, relocate_impl(ctx, max_blocks, deadline));
}

orblib::Future<DBResult<void>> BytesListCoreEditor::rearrange(DBContextWriteView& ctx) {
  return db_box::poisoning(ctx, rearrange_impl(ctx));
}

// ---- the background --------------------------------------------------------------------

namespace bytes_list_rearrange {

namespace {

// A hand-over that found the list held by another context, and how often.
struct HandOver {
  uint32_t busy = 0;
};

// Compared in milliseconds, since turning a huge d into the clock's own unit might overflow.
Instant deadline_after(std::chrono::milliseconds d) {
  const Instant now = Clock::now();
  // A duration past what the clock can name runs until there is nothing left to do.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Instant::max() - now);
  return d >= room ? Instant::max() : now + d;
}

orblib::Future<DBResult<BytesListRearrangeStats>> run_in(DBContextWriteView& v, BoxId box,
                                                         std::chrono::milliseconds run) {
  auto bf = v.get_box(box);
  auto b = co_await bf;
  if (!b) co_return std::unexpected(std::move(b).error());
  auto lf = BytesListLoose::load(v, *b);
  auto list = co_await lf;
  if (!list) co_return std::unexpected(std::move(list).error());
  auto rf = rearrange_task(std::move(*list), v, run);
  auto r = co_await rf;
  co_return r;
}

// One run in a write context of its own, committed after the run's last sync.
orblib::Future<DBResult<BytesListRearrangeStats>> one_run(std::shared_ptr<ORBDBWith> db, BoxId box,
                                                          std::chrono::milliseconds run) {
  auto nf = db->new_write_ctx();
  DBContextWrite ctx = co_await nf;
  DBResult<BytesListRearrangeStats> r;
  {
    auto lf = ctx.lock();
    DBContextWriteView v = co_await lf;
    auto rf = run_in(v, box, run);
    r = co_await rf;
  }
  // A failed run's context is dropped: what it applied stays, the rest is aborted.
  if (!r) co_return r;
  auto cf = ctx.commit();
  auto c = co_await cf;
  if (!c) co_return std::unexpected(std::move(c).error());
  co_return r;
}

}  // namespace

RearrangeHookKey hook_key(const BytesListCore& list) {
  return {list.box()->id(), static_cast<uint16_t>(DBBoxDataType::BytesList)};
}

// Runs both phases under one deadline. As it is checked after a block, a run whose emptying used
// up the time still relocates a block if one can move.
orblib::Future<DBResult<BytesListRearrangeStats>> rearrange_task(
    BytesListCore list, DBContextWriteView& ctx, std::chrono::milliseconds duration) {
  auto of = BytesListCoreEditor::open(std::move(list), ctx);
  auto ed = co_await of;
  if (!ed) co_return std::unexpected(std::move(ed).error());
  BytesListRearrangeStats st;
  st.count_before = ed->data.count();
  const Instant deadline = deadline_after(duration);
  auto bf = ed->rearrange_by_free(ctx, std::numeric_limits<uint64_t>::max(), deadline);
  auto emptied = co_await bf;
  if (!emptied) co_return std::unexpected(std::move(emptied).error());
  st += *emptied;
  auto hf = ed->data.shrink(ctx);
  auto h = co_await hf;
  if (!h) co_return std::unexpected(std::move(h).error());
  auto af = ctx.apply_and_sync();
  auto a = co_await af;
  if (!a) co_return std::unexpected(std::move(a).error());
  auto rf = ed->relocate_tail(ctx, std::numeric_limits<uint64_t>::max(), deadline);
  auto moved = co_await rf;
  if (!moved) co_return std::unexpected(std::move(moved).error());
  st += *moved;
  // relocate_tail ends with a cut it has not applied; this stores it together with blocks moved
  // since the last sync.
  auto a2f = ctx.apply_and_sync();
  auto a2 = co_await a2f;
  if (!a2) co_return std::unexpected(std::move(a2).error());
  st.count_after = ed->data.count();
  auto uf = ed->used_slots(ctx);
  auto used = co_await uf;
  if (!used) co_return std::unexpected(std::move(used).error());
  st.free_after = st.count_after - *used;
  co_return st;
}

// Repeats one_run until no slot is free, a run fails to shorten the list, another context holds it
// or the database is gone. Totals of earlier runs stay in the outcome when it turns busy.
orblib::Future<DBResult<BackgroundOutcome>> background_runs(std::weak_ptr<ORBDBWith> weak,
                                                            BoxId box,
                                                            std::chrono::milliseconds run) {
  BackgroundOutcome out;
  while (true) {
    DBResult<BytesListRearrangeStats> r;
    {
      std::shared_ptr<ORBDBWith> db = weak.lock();
      if (!db) co_return out;
      auto rf = one_run(std::move(db), box, run);
      r = co_await rf;
    }
    if (!r) {
      if (r.error().kind() != DBErr::Kind::ResOccupied) co_return std::unexpected(r.error());
      out.busy = true;
      co_return out;
    }
    if (out.runs == 0) out.total.count_before = r->count_before;
    ++out.runs;
    out.total += *r;
    out.total.count_after = r->count_after;
    out.total.free_after = r->free_after;
    // Another run after one that did not shorten the list would gain nothing, so leftover free
    // slots do not keep the loop going.
    if (r->free_after == 0 || r->count_after >= r->count_before) co_return out;
    // Nothing of the database is held meanwhile: its last handle's drop closes it.
    auto pause = orblib::task::sleep_for(kRunPause);
    co_await pause;
  }
}

orblib::Future<orblib::Result<void>> background_task(std::shared_ptr<ORBDBWith> db,
                                                     std::shared_ptr<void> state,
                                                     RearrangeHookKey key) {
  // Checked while box is still 64 bits wide, before the cast could cut it: a key of 2^33 is
  // refused.
  if (key.kind != static_cast<uint16_t>(DBBoxDataType::BytesList) || key.box >= kNoBoxId) {
    co_return orblib::make_error("bytes list compaction for box {} of kind {}", key.box, key.kind);
  }
  std::weak_ptr<ORBDBWith> weak = db;
  // The parameter lives as long as the coroutine, so without this reset the database would stay
  // open through the pauses.
  db.reset();
  auto rf = background_runs(weak, static_cast<BoxId>(key.box), kRunTime);
  auto r = co_await rf;
  if (!r) co_return std::unexpected(orblib::Error(r.error()));
  if (!r->busy) co_return orblib::Result<void>{};
  // The count travels in the hook's state: none there gives 1, and a 49 makes 50 and ends in the
  // error, after 49 returns to the hook map.
  const uint32_t busy = (state ? static_cast<HandOver*>(state.get())->busy : 0) + 1;
  if (busy >= kBusyTries) {
    co_return orblib::make_error("bytes list of box {} stays held by another context", key.box);
  }
  if (auto again = weak.lock()) {
    again->insert_rearrange_hook(
        key, RearrangeHook{std::make_shared<HandOver>(HandOver{busy}), &background_task});
  }
  co_return orblib::Result<void>{};
}

}  // namespace bytes_list_rearrange
}  // namespace orbdb
