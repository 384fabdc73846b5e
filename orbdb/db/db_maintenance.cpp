// The database's two maintenance tasks.
//
// Idle clean: started by a commit or abort when `idle_clean_ms` is set and none runs. It
// waits until the database has had no write activity for that long, then (unless a write
// context is open) flushes the write cache and gives back the memory of emptied page
// stores, and ends unless written to meanwhile. Its turn holds the database, sleep included,
// so committed data reaches the file even when every other handle is dropped meanwhile.
//
// Rearrange: started by create and load when `rearrange_factor` is set. It holds the
// database weakly and sleeps on a notifier that every flush made from outside it advances
// (through the sync event); the database's drop closes the notifier and the task ends.
// Each wake-up runs the collections' rearrange hooks, then storage rearrange steps while
// enough of the managed size is reclaimable.
#include "orbdb/db/db_maintenance.h"

#include <algorithm>
#include <cmath>

#include "orbdb/db/db.h"
#include "orblib/common/fatal.h"
#include "orblib/common/try.h"
#include "orblib/macros/logger.h"
#include "orblib/task/task.h"
#include "orblib/task/timer.h"
#include "orblib/time/timestamp.h"

namespace orbdb {

namespace {

constexpr std::string_view kLogTarget = "orbdb::db";

constexpr uint64_t kStepByteBudget = 0xC800000;  // 200 MiB
constexpr std::chrono::milliseconds kStepTimeLimit{1000};
constexpr std::chrono::milliseconds kRearrangePause{300};

// Counts down without going below 0.
bool take_one(std::atomic<uint64_t>& n) {
  uint64_t v = n.load(std::memory_order_acquire);
  while (v > 0 && !n.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel)) {
  }
  return v > 0;
}

}  // namespace

// The sync event's listener and what the rearrange task sleeps on.
struct RearrangeTrigger {
  orblib::CycleNotifier notifier;
  // Announcements of the rearrange step's own flushes still to come: they must not wake the
  // task again, or a file it cannot shrink would be flushed over and over.
  std::atomic<uint64_t> own_syncs{0};
  // Set at each flush: a wake-up finding nothing to reclaim would still take a strong
  // reference, and a last handle dropped meanwhile would then leave the file open a while.
  std::atomic<bool> due{false};
};

float rearrange_factor(std::optional<float> option) {
  if (!option || std::isnan(*option)) return 0.5f;
  return std::clamp(*option, 0.1f, 0.9f);
}

bool rearrange_due(const DBStorageSingle::SpaceUse& use, float factor) {
  const uint64_t reclaimable = use.need > use.total ? 0 : use.total - use.need;
  // In single precision, as the factor is given: 0.1 of 1000 is then exactly 100.
  return static_cast<float>(use.total) * factor <= static_cast<float>(reclaimable);
}

ORBDBWith::~ORBDBWith() {
  if (rearrange_) rearrange_->notifier.close();
}

// ---- idle clean -------------------------------------------------------------------------

void ORBDBWith::note_write_activity() {
  if (!settings_.options.idle_clean_ms) return;
  bool start;
  {
    auto g = idle_.lock();
    g->last_commit_ms = orblib::timestamp_ms_now();
    start = !g->scheduled;
    g->scheduled = true;
  }
  if (start) {
    (void)orblib::task::spawn(idle_clean(weak_from_this(), *settings_.options.idle_clean_ms));
  }
}

orblib::Future<void> ORBDBWith::idle_clean(std::weak_ptr<ORBDBWith> weak, uint64_t interval_ms) {
  for (;;) {
    std::shared_ptr<ORBDBWith> db = weak.lock();
    if (!db) co_return;
    const uint64_t now = orblib::timestamp_ms_now();
    const uint64_t last = db->idle_.lock()->last_commit_ms;
    const uint64_t idle = now > last ? now - last : 0;
    if (idle < interval_ms) {
      auto sleep = orblib::task::sleep_for(std::chrono::milliseconds(interval_ms - idle));
      co_await sleep;
      continue;
    }
    auto cf = db->idle_clean_turn();
    auto r = co_await cf;
    if (!r) ORB_ERROR("idle clean failed: {}", r.error());
    {
      auto g = db->idle_.lock();
      if (g->last_commit_ms > now) continue;  // written to meanwhile: another turn
      g->scheduled = false;
    }
    co_return;
  }
}

orblib::Future<DBResult<void>> ORBDBWith::idle_clean_turn() {
  {
    auto lf = ctx_ids_.lock();
    auto ids = co_await lf;
    if (!ids->used.empty()) co_return DBResult<void>{};
  }
  auto wf = lock_.write();
  auto w = co_await wf;
  auto sf = sync(w);
  auto synced = co_await sf;
  ORB_CO_TRY(std::move(synced));
  DBState& st = *w;
  // A cleared store keeps its buffer for the next pages; an idle database gives it back.
  auto release_empty = [](DBBoxState& s) {
    if (s.pending.empty()) s.pending.release();
    if (s.cached_pages.empty()) s.cached_pages.release();
  };
  {
    auto map = st.boxes.lock();
    for (auto& [id, box] : *map) release_empty(st.box(box));
  }
  release_empty(st.list.box);
  co_return DBResult<void>{};
}

// ---- rearrange --------------------------------------------------------------------------

void ORBDBWith::start_rearrange() {
  if (!settings_.options.rearrange_factor) return;
  rearrange_ = std::make_shared<RearrangeTrigger>();
  std::optional<orblib::CycleListener> listener = rearrange_->notifier.listen();
  auto token = orblib::make_listener_token();
  sync_event_->lock_listeners()->listeners.insert(
      token,
      orblib::task_event_listener<orblib::TaskSignal>([t = rearrange_](const orblib::TaskSignal&) {
        const bool own = take_one(t->own_syncs);
        if (!own && t->due.load(std::memory_order_acquire)) t->notifier.notify();
      }));
  rearrange_reg_ = orblib::TaskEventRegistration<orblib::TaskSignal>(sync_event_, token);
  (void)orblib::task::spawn(rearrange_task(weak_from_this(), std::move(*listener)));
}

void ORBDBWith::insert_rearrange_hook(RearrangeHookKey key, RearrangeHook hook) {
  ORB_ASSERT(hook.make != nullptr, "a rearrange hook without a task maker");
  RearrangeHook old;
  {
    auto hooks = rearrange_hooks_.lock();
    auto [it, inserted] = hooks->try_emplace(key);
    old = std::exchange(it->second, std::move(hook));
  }
  if (rearrange_) rearrange_->notifier.notify();
}

orblib::Future<void> ORBDBWith::rearrange_task(std::weak_ptr<ORBDBWith> weak,
                                               orblib::CycleListener listener) {
  for (;;) {
    auto changed = listener.changed();
    const bool open = co_await changed;
    if (!open) co_return;
    auto wf = rearrange_wake(weak);
    const bool alive = co_await wf;
    if (!alive) co_return;
    auto pause = orblib::task::sleep_for(kRearrangePause);
    co_await pause;
  }
}

orblib::Future<bool> ORBDBWith::run_rearrange_hooks(std::weak_ptr<ORBDBWith> weak) {
  std::map<RearrangeHookKey, RearrangeHook> hooks;
  {
    std::shared_ptr<ORBDBWith> db = weak.lock();
    if (!db) co_return false;
    std::swap(hooks, *db->rearrange_hooks_.lock());
  }
  for (auto& [key, hook] : hooks) {
    // The task gets the only strong reference: one that pauses holding it weakly lets the
    // last handle's drop close the file meanwhile.
    std::shared_ptr<ORBDBWith> db = weak.lock();
    if (!db) co_return false;
    auto tf = hook.make(std::move(db), hook.state, key);
    auto r = co_await tf;
    if (!r) ORB_WARN("Rearrange hook callback failed: {}", r.error());
  }
  co_return true;
}

orblib::Future<bool> ORBDBWith::rearrange_wake(std::weak_ptr<ORBDBWith> weak) {
  auto hf = run_rearrange_hooks(weak);
  const bool hooked = co_await hf;
  if (!hooked) co_return false;
  float factor;
  {
    std::shared_ptr<ORBDBWith> db = weak.lock();
    if (!db) co_return false;
    factor = rearrange_factor(db->settings_.options.rearrange_factor);
  }
  bool stepped = false;
  for (;;) {
    // Between steps the task holds the database only while it works, so the last handle's
    // drop closes the file at once.
    std::shared_ptr<ORBDBWith> db = weak.lock();
    if (!db) co_return false;
    DBStorageSingle::SpaceUse use;
    {
      auto wf = db->lock_.write();
      auto w = co_await wf;
      use = w->storage.space_use();
    }
    if (!rearrange_due(use, factor)) break;
    if (stepped) {
      db.reset();
      auto pause = orblib::task::sleep_for(kRearrangePause);
      co_await pause;
      db = weak.lock();
      if (!db) co_return false;
    }
    if (db->is_dirty()) {
      ORB_WARN("db rearrange by factor failed: {}", DBErr(DBErr::Kind::DBDataDirty));
      break;
    }
    auto sf = db->rearrange_step();
    auto step = co_await sf;
    if (!step) {
      ORB_WARN("db rearrange by factor failed: {}", step.error());
      break;
    }
    stepped = true;
    // Moves that freed no end of the file still let the next step cut or move more.
    if (step->shrink == 0 && step->moved_bytes == 0) break;
  }
  co_return true;
}

void ORBDBWith::note_synced(const DBState& st) {
  if (!rearrange_) return;
  const bool due =
      rearrange_due(st.storage.space_use(), rearrange_factor(settings_.options.rearrange_factor));
  rearrange_->due.store(due, std::memory_order_release);
}

orblib::Future<DBResult<void>> ORBDBWith::sync_for_rearrange(DBLock::Write& w) {
  if (rearrange_) rearrange_->own_syncs.fetch_add(1, std::memory_order_acq_rel);
  auto sf = sync(w);
  auto r = co_await sf;
  // A failed flush announces nothing.
  if (!r && rearrange_) take_one(rearrange_->own_syncs);
  co_return r;
}

orblib::Future<DBResult<RearrangeStepResult>> ORBDBWith::rearrange_step(
    std::optional<uint64_t> byte_budget, std::optional<std::chrono::milliseconds> time_limit) {
  auto wf = lock_.write();
  auto w = co_await wf;
  auto first = sync_for_rearrange(w);
  auto synced = co_await first;
  ORB_CO_TRY(std::move(synced));
  const auto deadline = orblib::task::Clock::now() + time_limit.value_or(kStepTimeLimit);
  uint64_t budget = byte_budget.value_or(kStepByteBudget);
  RearrangeStepResult out;
  for (;;) {
    DBState& st = *w;
    auto sweep = [&]() -> DBResult<DBStorageSingle::SweepResult> {
      DBStorageSingle& sm = st.storage;
      ORB_TRY(sm.check_no_held());
      const uint64_t before = sm.managed_size();
      ORB_TRY(sm.truncate_free_tail());
      ORB_TRY(sm.merge_free_chunks());
      const auto plan = sm.plan_moves();
      std::vector<MovedChunk> moved;
      out.moved_bytes += ORB_TRY(sm.carry_moves(plan, budget, moved));
      if (!moved.empty()) ORB_TRY(refresh_box_parts(st, moved));
      return sm.sweep_result(before);
    };
    const auto swept = sweep();
    if (!swept) {
      set_dirty();
      co_return std::unexpected(swept.error());
    }
    auto after = sync_for_rearrange(w);
    auto r = co_await after;
    ORB_CO_TRY(std::move(r));
    out.shrink += swept->shrink;
    ++out.sweeps;
    const bool more = out.sweeps < 2 || (budget > 0 && orblib::task::Clock::now() < deadline);
    if (!swept->held || !more) break;
  }
  co_return out;
}

}  // namespace orbdb
