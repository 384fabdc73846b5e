// The file-system monitor: keeps the catalogue current without polling the disk. The
// watcher's handler only raises the changed flag; a poll loop turns a raised flag into one
// notification every 200 ms at most; the rescan listener answers each notification with a
// rescan delayed by 300 ms, cancelling the one it started before. A burst of changes thus
// costs one scan, 0.3 to 0.5 s after its last change.
//
//   co_await system_apps::start_monitor(state);    // builds or replaces all three
//
// Watched: every scan root; recursive ones with their whole subtree (folders created later
// included), a non-recursive extra folder by itself. A root that does not exist is logged
// and awaited: when it appears it is watched and a scan follows. An overflow of the kernel's
// queue is a change, and the roots are walked again.
//
// Lock order: the start lock, then the monitor's lock, then the changed flag's. The
// watcher's thread takes only the changed flag (spinning, it cannot await); the rescan
// listener takes only the state's `v`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orblib/common/error.h"
#include "orblib/io/dir_watcher.h"
#include "orblib/sync/async_lock.h"
#include "orblib/sync/cancel_flag.h"
#include "orblib/sync/cycle_notifier.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"
#include "tarnoli/modules/system_apps/catalog/state.h"
#include "tarnoli/modules/system_apps/scan_driver/scan_driver.h"

namespace tarnoli::system_apps {

inline constexpr std::chrono::milliseconds kMonitorPollInterval{200};
inline constexpr std::chrono::milliseconds kRescanDelay{300};

// What the monitor's own tasks have done; for tests, tools and the benchmark.
struct MonitorStats {
  std::atomic<uint64_t> ticks{0};          // poll-loop wake-ups
  std::atomic<uint64_t> notifications{0};  // raised flags turned into notifications
  std::atomic<uint64_t> scans_started{0};  // every scan the lifecycle started
  std::atomic<uint64_t> scans_done{0};
  std::atomic<int64_t> last_scan_ms{0};        // how long the last finished scan took
  std::atomic<int64_t> last_scan_start_ns{0};  // steady clock
  std::atomic<int> poll_loops{0};              // alive now
  std::atomic<int> listeners{0};               // alive now
  std::atomic<int> delayed_waiting{0};         // delayed rescans not yet ended
  std::atomic<uint64_t> answered_cycle{0};     // the notifier's cycle the listener last answered
  std::atomic<int> restarts{0};                // spawned and not yet ended
};

struct MonitorFields {
  std::unique_ptr<orblib::io::DirWatcher> watcher;
  // The owner half of the running poll loop's and rescan listener's flag.
  std::optional<orblib::CancelFlag> poll_cancel;
};

// What the lifecycle's scans run with: set by the start, the process's own until then.
struct MonitorDriver {
  std::shared_ptr<ScanDriverEnv> env;
  std::shared_ptr<ScanCounters> counters;
};

struct MonitorState {
  std::shared_ptr<orblib::AsyncLock<bool>> changed =
      std::make_shared<orblib::AsyncLock<bool>>(false);
  orblib::CycleNotifier notifier;  // never closed
  orblib::AsyncLock<MonitorFields> fields{MonitorFields{}};
  // One start at a time, from the root list it reads to the tasks it spawns, so the newest
  // list is the one watched when two restarts overlap.
  orblib::AsyncLock<int> start_lock{0};
  orblib::TinyLockRaw<MonitorDriver> driver;
  bool stopped = false;  // under start_lock; set by stop_monitor, for good
  MonitorStats stats;
};

// The state's monitor, made on first use under `v`.
std::shared_ptr<MonitorState> monitor_of(const SystemAppsState& state);

// The driver's environment for the lifecycle's scans.
void set_monitor_driver(const SystemAppsState& state, std::shared_ptr<ScanDriverEnv> env,
                        std::shared_ptr<ScanCounters> counters);

// A scan of the state with the monitor's driver, counted in its stats.
orblib::Future<orblib::Result<void>> lifecycle_scan(SystemAppsState state);

orblib::Future<void> start_monitor(SystemAppsState state);
// Tests and tools: drops the watcher and cancels the poll loop and the rescan listener for
// good; later starts build nothing (the launcher never stops its monitor). Pending delayed
// rescans and restarts still run their scans.
orblib::Future<void> stop_monitor(SystemAppsState state);
// Whether no change is in flight: no raised flag, every notification answered, no delayed
// rescan waiting or scanning.
bool monitor_quiet(MonitorState& m);
// The watcher's watch count and paths; none without a watcher.
size_t monitor_watch_count(const SystemAppsState& state);
std::vector<std::string> monitor_watched_paths(const SystemAppsState& state);
void on_fs_event(const std::shared_ptr<orblib::AsyncLock<bool>>& changed,
                 const orblib::Result<orblib::io::DirWatchEvent>& event);
orblib::Future<void> monitor_poll_loop(std::shared_ptr<MonitorState> monitor,
                                       orblib::CancelFlag cancel);
orblib::Future<void> rescan_listener(orblib::CycleListener listener, orblib::CancelFlag cancel,
                                     SystemAppsState state);
orblib::Future<void> delayed_rescan(orblib::CancelFlag cancel, SystemAppsState state);

}  // namespace tarnoli::system_apps
