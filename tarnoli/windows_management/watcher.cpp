/*
 * Runs the platform's window scan as a blocking job, feeds each successful result to the switcher
 * and then swaps it into the watcher's list, firing the change event if a compared field differs.
 * A burst repeats that path with pauses that its cancel flag, obtained from new_refresh, can cut
 * short. The first start() builds the one shared Watcher, so a platform installed after that call
 * is not picked up.
 */
#include "tarnoli/windows_management/watcher.h"

#include <chrono>

#include "orblib/macros/logger.h"
#include "orblib/task/combinators.h"
#include "orblib/task/task.h"
#include "orblib/task/timer.h"

namespace tarnoli::windows_management {
namespace {

constexpr std::string_view kLogTarget = "tarnoli::windows_management::watcher";

// on_other_desktop is compared too, so a window whose mark alone flips still counts as a change.
bool same_window_fields(const WindowInfo& a, const WindowInfo& b) {
  return a.id == b.id && a.title == b.title && a.app_name == b.app_name &&
         a.app_exec_path == b.app_exec_path && a.app_bundle_path == b.app_bundle_path &&
         a.pid == b.pid && a.on_other_desktop == b.on_other_desktop;
}

struct WatcherGlobals {
  orblib::TinyLockRaw<std::shared_ptr<WindowPlatform>> platform;
  orblib::TinyLockRaw<std::shared_ptr<Watcher>> watcher;
};
WatcherGlobals& watcher_globals() {
  // Never deleted, so tasks still running at process exit do not meet destroyed locks.
  static auto* g = new WatcherGlobals();
  return *g;
}

// Waits `d`, or less when the flag is cancelled meanwhile.
orblib::Future<void> burst_pause(std::chrono::milliseconds d, const orblib::CancelFlag& cancel) {
  auto listener = cancel.listen();
  // Without a listener the pause is skipped; scan_burst reads the flag again before its next scan.
  if (!listener) co_return;
  auto first = orblib::select(orblib::task::sleep_for(d), std::move(*listener));
  (void)co_await first;
}

}  // namespace

bool Watcher::publish(std::vector<WindowInfo> next) {
  {
    auto list = list_.lock();
    if (list->size() == next.size() &&
        std::equal(list->begin(), list->end(), next.begin(), same_window_fields)) {
      return false;
    }
    std::swap(*list, next);
  }
  // Sent after the lock scope has closed, so a listener that calls windows() does not find the
  // list still locked by this call.
  changed_->send({});
  return true;
}

orblib::CancelFlag Watcher::new_refresh() {
  auto [owner, job] = orblib::cancel_flag_pair();
  std::optional<orblib::CancelFlag> old;
  {
    auto slot = pending_refresh_.lock();
    old = std::exchange(*slot, std::move(owner));
  }
  return std::move(job);  // `old` goes here, outside the lock, cancelling its burst
}

namespace watcher {

void install_platform(std::shared_ptr<WindowPlatform> platform) {
  *watcher_globals().platform.lock() = std::move(platform);
}

std::shared_ptr<Watcher> start() {
  auto& g = watcher_globals();
  std::shared_ptr<Watcher> w;
  bool created = false;
  {
    // Held across the creation, so two threads making the first call get the same watcher.
    auto slot = g.watcher.lock();
    if (!*slot) {
      auto platform = g.platform.get_clone();
      if (!platform) {
        platform = std::make_shared<X11WindowPlatform>(native_window_calls(), &show_other_desktops);
      }
      *slot = std::make_shared<Watcher>(std::move(platform), windows_management::switcher());
      created = true;
    }
    w = *slot;
  }
  if (created) orblib::task::spawn(scan_and_publish(w)).detach();
  return w;
}

orblib::Future<orblib::Result<std::vector<WindowInfo>>> blocking_scan(
    std::shared_ptr<WindowPlatform> platform) {
  // The job holds its own reference, keeping the platform alive until the scan returns.
  auto job = orblib::task::spawn_blocking([p = platform] { return p->scan_windows(); });
  auto r = co_await job;
  co_return r;
}

orblib::Future<void> scan_and_publish(std::shared_ptr<Watcher> w) {
  auto scanning = blocking_scan(w->platform());
  auto scan = co_await scanning;
  if (!scan) {
    ORB_WARN("window watcher: scan failed: {}", scan.error().message());
    co_return;
  }
  // Must come before publish, which takes the vector by move and would leave the switcher an empty
  // list.
  w->switcher().apply_scan(*scan);
  w->publish(std::move(*scan));
}

orblib::Future<void> scan_burst(std::shared_ptr<Watcher> w, orblib::CancelFlag cancel) {
  using std::chrono::milliseconds;
  // The 0 entry gives the third scan and then the break, so no pause follows it.
  for (milliseconds pause : {milliseconds(350), milliseconds(650), milliseconds(0)}) {
    if (cancel.is_cancelled()) co_return;
    auto scan = scan_and_publish(w);
    co_await scan;
    if (pause.count() == 0) break;
    auto wait = burst_pause(pause, cancel);
    co_await wait;
  }
}

}  // namespace watcher

namespace window_switch {
orblib::Future<orblib::Result<std::vector<WindowInfo>>> fresh_scan(std::shared_ptr<Watcher> w) {
  auto scanning = watcher::blocking_scan(w->platform());
  auto scan = co_await scanning;
  // A failure goes back to the caller instead of being logged as in scan_and_publish.
  if (scan) w->switcher().apply_scan(*scan);
  co_return scan;
}
}  // namespace window_switch

}  // namespace tarnoli::windows_management
