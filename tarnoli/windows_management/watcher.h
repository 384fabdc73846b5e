// The window watcher: the published list of open windows and its change event. Scans run as
// blocking jobs on the runtime; every successful scan also feeds the switcher's recency.
//
//   auto w = watcher::start();                       // first call: one start-up scan
//   auto list = w->windows();                        // a copy under the list lock
//   co_await watcher::scan_burst(w, std::move(job_flag));
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "orblib/event/task_event.h"
#include "orblib/sync/cancel_flag.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"
#include "tarnoli/windows_management/switcher.h"
#include "tarnoli/windows_management/window_info.h"

namespace tarnoli::windows_management {

class Watcher {
 public:
  Watcher(std::shared_ptr<WindowPlatform> platform, Switcher& switcher)
      : platform_(std::move(platform)),
        switcher_(switcher),
        changed_(orblib::TaskEvent<orblib::TaskSignal>::create()) {}

  const std::shared_ptr<WindowPlatform>& platform() const { return platform_; }
  Switcher& switcher() const { return switcher_; }
  // Fired, without a payload, when the published list changes.
  const std::shared_ptr<orblib::TaskEvent<orblib::TaskSignal>>& changed() const { return changed_; }
  std::vector<WindowInfo> windows() { return list_.get_clone(); }

  // Publishes `next` unless it equals the current list field by field (icons and
  // attachments not compared); true when it was published.
  bool publish(std::vector<WindowInfo> next);

  // Replaces the pending refresh (cancelling the burst it started) by a new flag pair;
  // the job's side.
  orblib::CancelFlag new_refresh();

 private:
  std::shared_ptr<WindowPlatform> platform_;
  Switcher& switcher_;
  std::shared_ptr<orblib::TaskEvent<orblib::TaskSignal>> changed_;
  orblib::TinyLockRaw<std::vector<WindowInfo>> list_;
  orblib::TinyLockRaw<std::optional<orblib::CancelFlag>> pending_refresh_;
};

namespace watcher {

// Where start() gets its platform; installed by the launcher before the first start. Without
// one it uses X11WindowPlatform over native_window_calls() and show_other_desktops().
void install_platform(std::shared_ptr<WindowPlatform> platform);
// The process-wide watcher; the first call spawns the start-up scan.
std::shared_ptr<Watcher> start();

// `scan_windows` on a blocking thread of the runtime.
orblib::Future<orblib::Result<std::vector<WindowInfo>>> blocking_scan(
    std::shared_ptr<WindowPlatform> platform);
orblib::Future<void> scan_and_publish(std::shared_ptr<Watcher> w);
// Three scans 350 ms and 650 ms apart; the flag is read before each, and a cancel ends the
// waits at once.
orblib::Future<void> scan_burst(std::shared_ptr<Watcher> w, orblib::CancelFlag cancel);

}  // namespace watcher

namespace window_switch {
// One scan for a switch: recency applied, nothing published.
orblib::Future<orblib::Result<std::vector<WindowInfo>>> fresh_scan(std::shared_ptr<Watcher> w);
}  // namespace window_switch

}  // namespace tarnoli::windows_management
