/*
 * Turns file-system events into delayed catalogue rescans through a chain of small tasks.
 * on_fs_event raises a shared flag, monitor_poll_loop swaps it back and notifies, rescan_listener
 * replaces the pending rescan with a fresh one, and delayed_rescan runs lifecycle_scan once its
 * delay has passed. start_monitor drops the previous watcher and cancels its tasks before it
 * builds new ones; one cancel flag serves both the poll loop and the listener. They meet in the
 * MonitorState that monitor_of keeps inside the app state.
 */
#include "tarnoli/modules/system_apps/lifecycle/monitor.h"

#include <utility>
#include <vector>

#include "orblib/macros/logger.h"
#include "orblib/task/combinators.h"
#include "orblib/task/task.h"
#include "orblib/task/timer.h"
#include "tarnoli/modules/system_apps/catalog/extra_dirs.h"
#include "tarnoli/modules/system_apps/scan_driver/catalog_scan.h"

namespace tarnoli::system_apps {
namespace {

constexpr std::string_view kLogTarget = "tarnoli::modules::system_apps::state";

// Works on a copy taken under the lock, so process_scan_env() runs with the lock free and the
// defaults are not stored back. While no driver is set, each call therefore asks for the process
// environment anew.
MonitorDriver driver_of(MonitorState& m) {
  MonitorDriver d = *m.driver.lock();
  if (!d.env) d.env = process_scan_env();
  if (!d.counters) d.counters = std::make_shared<ScanCounters>();
  return d;
}

// The env's default roots, then the extra folders as configured now.
orblib::Future<std::vector<ScanRoot>> watch_roots(SystemAppsState state,
                                                  std::shared_ptr<ScanDriverEnv> env) {
  auto xf = extra_dirs_from_config(std::move(state));
  const std::vector<ExtraDirCfg> extra = co_await xf;
  // A copy, because the env is shared and its default roots must not grow with the extra folders.
  std::vector<ScanRoot> roots = env->default_roots;
  for (const ExtraDirCfg& d : extra) roots.push_back(ScanRoot{d.path, d.recursive});
  co_return roots;
}

// The listener's next change as a future: true on a change, false once closed.
orblib::Future<bool> next_change(orblib::CycleListener* listener) {
  auto cf = listener->changed();
  const bool changed = co_await cf;
  co_return changed;
}

// A select branch over a listener that stays with its owner.
struct MonitorCancelRef {
  orblib::CancelListener* l;
  orblib::Poll<void> poll(orblib::Context& cx) { return l->poll(cx); }
};

}  // namespace

std::shared_ptr<MonitorState> monitor_of(const SystemAppsState& state) {
  auto in = state.v->lock();
  // Checked and made under one hold of `v`, so two first callers get the same monitor.
  if (!in->monitor) in->monitor = std::make_shared<MonitorState>();
  return in->monitor;
}

// A null argument keeps what was set before. Scans pick up a new driver when they next start, but
// the watched roots follow it only at the next start_monitor.
void set_monitor_driver(const SystemAppsState& state, std::shared_ptr<ScanDriverEnv> env,
                        std::shared_ptr<ScanCounters> counters) {
  auto m = monitor_of(state);
  auto d = m->driver.lock();
  if (env) d->env = std::move(env);
  if (counters) d->counters = std::move(counters);
}

orblib::Future<orblib::Result<void>> lifecycle_scan(SystemAppsState state) {
  auto m = monitor_of(state);
  const MonitorDriver d = driver_of(*m);
  // Taken before the scan asks for the gate, so last_scan_ms includes the time spent waiting
  // behind another run.
  const auto t0 = std::chrono::steady_clock::now();
  m->stats.last_scan_start_ns.store(t0.time_since_epoch().count());
  ++m->stats.scans_started;
  auto sf = scan_and_update_icons(std::move(state), d.env, d.counters);
  auto r = co_await sf;
  m->stats.last_scan_ms.store(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count());
  // Counts failed scans as well; the result goes to the caller unchanged.
  ++m->stats.scans_done;
  co_return r;
}

void on_fs_event(const std::shared_ptr<orblib::AsyncLock<bool>>& changed,
                 const orblib::Result<orblib::io::DirWatchEvent>& event) {
  // Errors are the watcher's to report; a rescan notice is a change here (the roots were
  // walked again and what was lost must be scanned).
  if (!event) return;
  auto g = changed->lock_blocking();
  *g = true;
}

orblib::Future<void> start_monitor(SystemAppsState state) {
  auto m = monitor_of(state);
  auto sf = m->start_lock.lock();
  // Held until the coroutine returns, across every await below.
  auto started = co_await sf;
  if (m->stopped) co_return;
  const MonitorDriver driver = driver_of(*m);
  auto rf = watch_roots(state, driver.env);
  const std::vector<ScanRoot> roots = co_await rf;
  {
    auto lf = m->fields.lock();
    auto f = co_await lf;
    // The watcher's thread is joined here, so no event of the old list raises the flag later.
    f->watcher.reset();
    f->poll_cancel.reset();
    auto cf = m->changed->lock();
    auto c = co_await cf;
    *c = false;
  }
  orblib::CancelFlag job;
  {
    auto lf = m->fields.lock();
    auto f = co_await lf;
    auto [owner, task_half] = orblib::cancel_flag_pair();
    f->poll_cancel = std::move(owner);
    job = task_half;
    if (!f->watcher) {
      // The handler captures the flag alone. Capturing the monitor would make a cycle, since the
      // monitor owns the watcher and the watcher owns the handler.
      auto w = orblib::io::DirWatcher::create(
          [changed = m->changed](const orblib::Result<orblib::io::DirWatchEvent>& e) {
            on_fs_event(changed, e);
          });
      // Without a watcher the start still goes on: the tasks below are spawned and the watch count
      // reads 0. A single root that fails to be added costs only that root.
      if (!w) {
        for (const ScanRoot& r : roots)
          ORB_WARN("system_apps: watch {} failed: {}", r.path, w.error().message());
      } else {
        for (const ScanRoot& r : roots) {
          auto added = (*w)->add(r.path, r.recursive);
          if (!added) {
            ORB_WARN("system_apps: watch {} failed: {}", r.path, added.error().message());
          } else if (*added == orblib::io::DirWatchAdd::Awaiting) {
            // Still awaited: the watcher adds it when it appears, and a scan follows.
            ORB_WARN("system_apps: skip watch non-existent dir {}", r.path);
          }
        }
        f->watcher = std::move(*w);
      }
    }
    // The loop holds the monitor, not the app state, and needs the fields lock held here before
    // its first tick can do anything.
    orblib::task::spawn(monitor_poll_loop(m, job)).detach();
  }
  std::optional<orblib::CycleListener> listener;
  {
    auto lf = m->fields.lock();
    auto f = co_await lf;
    listener = m->notifier.listen();
  }
  if (listener) orblib::task::spawn(rescan_listener(std::move(*listener), job, state)).detach();
}

orblib::Future<void> stop_monitor(SystemAppsState state) {
  auto m = monitor_of(state);
  auto sf = m->start_lock.lock();
  // A start already under way finishes first and is then taken down, so it cannot leave a watcher
  // or tasks behind.
  auto started = co_await sf;
  m->stopped = true;
  auto lf = m->fields.lock();
  auto f = co_await lf;
  f->watcher.reset();
  f->poll_cancel.reset();
}

bool monitor_quiet(MonitorState& m) {
  const bool raised = *m.changed->lock_blocking();
  return !raised && m.stats.delayed_waiting.load() == 0 &&
         m.stats.answered_cycle.load() == m.notifier.cycle();
}

size_t monitor_watch_count(const SystemAppsState& state) {
  auto m = monitor_of(state);
  auto f = m->fields.lock_blocking();
  return f->watcher ? f->watcher->watch_count() : 0;
}

std::vector<std::string> monitor_watched_paths(const SystemAppsState& state) {
  auto m = monitor_of(state);
  auto f = m->fields.lock_blocking();
  return f->watcher ? f->watcher->watched_paths() : std::vector<std::string>{};
}

orblib::Future<void> monitor_poll_loop(std::shared_ptr<MonitorState> m, orblib::CancelFlag cancel) {
  ++m->stats.poll_loops;
  for (;;) {
    auto sleep = orblib::task::sleep_for(kMonitorPollInterval);
    co_await sleep;
    ++m->stats.ticks;
    // Taken after the sleep and held for the rest of the tick. A restart swaps the owner under
    // this same lock, so a cancelled loop breaks before it can consume a flag raised by the new
    // watcher.
    auto lf = m->fields.lock();
    auto f = co_await lf;
    if (cancel.is_cancelled()) break;
    bool was = false;
    {
      auto cf = m->changed->lock();
      auto c = co_await cf;
      // Reading and lowering in one step keeps an event that lands afterwards for the next tick.
      was = std::exchange(*c, false);
    }
    if (was) {
      ++m->stats.notifications;
      m->notifier.notify();
    }
  }
  --m->stats.poll_loops;
}

// Example: an event at 0 ms is picked up by the tick at 150 ms and its scan is due at 450 ms.
// Another event at 300 ms is picked up at 350 ms, which cancels that scan and sets a new one for
// 650 ms.
orblib::Future<void> rescan_listener(orblib::CycleListener listener, orblib::CancelFlag cancel,
                                     SystemAppsState state) {
  auto m = monitor_of(state);
  ++m->stats.listeners;
  for (;;) {
    auto stop = cancel.listen();
    if (!stop) break;
    // Both branches borrow: the listener stays in this frame so that it remembers its cycle
    // between rounds, and `stop` outlives the await.
    auto which = orblib::select(next_change(&listener), MonitorCancelRef{&*stop});
    auto r = co_await which;
    // Index 0 is the change branch. Cancellation is tested first, so when both are ready the
    // listener leaves instead of starting a rescan.
    if (cancel.is_cancelled() || !r || r->index() != 0 || !std::get<0>(*r)) break;
    orblib::CancelFlag job;
    std::optional<orblib::CancelFlag> old;
    {
      auto in = state.v->lock();
      old = std::exchange(in->pending_rescan, std::nullopt);
      auto [owner, task_half] = orblib::cancel_flag_pair();
      in->pending_rescan = std::move(owner);
      job = task_half;
    }
    // Done once `v` is released, so the state's lock covers only the swap.
    if (old) old->cancel();
    // Counted before the spawn; otherwise the task could finish first and take the count below
    // zero.
    ++m->stats.delayed_waiting;
    orblib::task::spawn(delayed_rescan(job, state)).detach();
    m->stats.answered_cycle.store(listener.last_seen());
  }
  --m->stats.listeners;
}

orblib::Future<void> delayed_rescan(orblib::CancelFlag cancel, SystemAppsState state) {
  auto m = monitor_of(state);
  auto sleep = orblib::task::sleep_for(kRescanDelay);
  co_await sleep;
  // The flag is read once, after the full delay. A scan that has begun runs to its end even if a
  // newer change replaces it, and a cancelled task still sleeps out its 300 ms.
  if (!cancel.is_cancelled()) {
    auto sf = lifecycle_scan(state);
    auto r = co_await sf;
    if (!r) ORB_WARN("system_apps: rescan failed: {}", r.error().message());
  }
  // Lowered after the scan, so monitor_quiet also counts a scan in progress as activity.
  --m->stats.delayed_waiting;
}

}  // namespace tarnoli::system_apps
