/*
 * Turns a catalogue key into a started process, or into a log line and a toast saying why not.
 * launch_app copies the record out under the catalogue's lock, checks that its file is still there
 * and hands it to the scanner. A key or file that is gone goes through missing, which also
 * detaches a rescan. The rescan's environment and counters sit in one process-wide struct guarded
 * by a mutex.
 */
#include "tarnoli/gui/panel_launch.h"

#include <sys/stat.h>

#include <mutex>

#include "orbgui/ui/main_window/main_window.h"
#include "orblib/macros/logger.h"
#include "orblib/task/task.h"
#include "tarnoli/gui/behavior.h"
#include "tarnoli/modules/system_apps/scan_driver/catalog_scan.h"

namespace tarnoli::gui::panel {
namespace {

constexpr std::string_view kLogTarget = "tarnoli::gui";

struct RescanGlobals {
  std::mutex mu;
  std::shared_ptr<system_apps::ScanDriverEnv> env;  // guarded by mu; null: the process's
  std::shared_ptr<system_apps::ScanCounters> counters =
      std::make_shared<system_apps::ScanCounters>();
};

RescanGlobals& rescan_globals() {
  static auto* g = new RescanGlobals();
  return *g;
}

void missing(const std::optional<ToastTarget>& toast,
             const std::shared_ptr<system_apps::SystemAppsState>& state, const std::string& path) {
  ORB_WARN("launch app missing (deleted / moved): {}", path);
  // Both the optional and the function inside it may be empty; calling an empty std::function
  // would throw.
  if (toast && *toast) {
    (*toast)(orbgui::LcText{kLaunchMissingTextKey, {orbgui::LcArg::string(path)}});
  }
  orblib::task::spawn(rescan_after_missing_bundle(state)).detach();
}

}  // namespace

void set_rescan_env(std::shared_ptr<system_apps::ScanDriverEnv> env) {
  std::lock_guard lk(rescan_globals().mu);
  rescan_globals().env = std::move(env);
}

std::shared_ptr<system_apps::ScanDriverEnv> launcher_scan_env() {
  std::shared_ptr<system_apps::ScanDriverEnv> env = system_apps::process_scan_env();
  // A callable, so the size is read from the behaviour settings when the scan asks for it, not
  // fixed here.
  env->icon_size = [] { return behavior::behavior_app_icon_size(); };
  return env;
}

std::shared_ptr<system_apps::ScanDriverEnv> rescan_env() {
  {
    std::lock_guard lk(rescan_globals().mu);
    if (rescan_globals().env) return rescan_globals().env;
  }
  return launcher_scan_env();
}

system_apps::ScanCounters& rescan_counters() {
  return *rescan_globals().counters;
}

void launch_app(const std::optional<ToastTarget>& toast,
                const std::shared_ptr<system_apps::SystemAppsState>& state, std::string_view key) {
  std::optional<system_apps::ScannedApp> record;
  if (state) {
    auto in = state->v->lock();
    auto it = in->apps_by_bundle_id.find(std::string(key));
    // Copied, so the catalogue's lock is released before the stat, the launch and the rescan.
    if (it != in->apps_by_bundle_id.end()) record = it->second;
  }
  if (!record) {
    missing(toast, state, std::string(key));
    return;
  }
  struct stat st {};
  // stat follows links, so a dangling one counts as missing, as does a path that cannot be
  // reached.
  if (::stat(record->path.c_str(), &st) != 0) {
    missing(toast, state, record->path);
    return;
  }
  auto started = system_apps::app_scanner::open_app(
      record->to_parsed(), system_apps::app_scanner::AppEnv::from_process());
  if (started) {
    orbgui::panel_auto_close().store(true, std::memory_order_release);
    return;
  }
  const std::string error = started.error().message();
  ORB_WARN("launch app {} failed: {}", record->path, error);
  if (toast && *toast)
    (*toast)(orbgui::LcText{kLaunchFailedTextKey, {orbgui::LcArg::string(error)}});
}

orblib::Future<void> rescan_after_missing_bundle(
    std::shared_ptr<system_apps::SystemAppsState> state) {
  // missing spawns this even for a null state; there is then no catalogue to scan.
  if (!state) co_return;
  std::shared_ptr<system_apps::ScanCounters> counters;
  {
    std::lock_guard lk(rescan_globals().mu);
    // The shared pointer keeps the counters alive across the suspension below, with the mutex
    // already released.
    counters = rescan_globals().counters;
  }
  auto scanning = system_apps::scan_and_update_icons(*state, rescan_env(), counters);
  orblib::Result<void> scanned = co_await scanning;
  if (!scanned) ORB_WARN("rescan after missing-bundle launch failed: {}", scanned.error());
}

}  // namespace tarnoli::gui::panel
