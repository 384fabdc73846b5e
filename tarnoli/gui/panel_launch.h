// Starting an application picked in the panel: the catalogue's record by key, the scanner's
// launch (an argument vector, never a shell), the auto-close armed on success; a record whose
// file has gone since the scan is reported and the catalogue rescanned.
//
//   launch_app(toast, apps, "org.gnome.Calculator.desktop");
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orbgui/localization/tr_templates.h"
#include "orblib/common/error.h"
#include "orblib/task/future.h"
#include "tarnoli/modules/system_apps/catalog/state.h"
#include "tarnoli/modules/system_apps/scan_driver/scan_driver.h"

namespace tarnoli::gui::panel {

// Where a launch's message appears: the caller shows the text (translated in its window).
using ToastTarget = std::function<void(orbgui::LcText message)>;

inline constexpr uint32_t kLaunchFailedTextKey = 98;    // "Failed to open the app: {}"
inline constexpr uint32_t kLaunchMissingTextKey = 139;  // "... deleted or moved ...: {}"

// Launches the app of `key` (the catalogue's application key). A launch that starts arms the
// auto-close; one that does not is logged at Warn and shown (key 98) with the scanner's
// error text. A key not in the catalogue, or a record whose file is gone, is logged, shown
// (key 139) with the key or the path, and starts one rescan. Never fails to the caller.
void launch_app(const std::optional<ToastTarget>& toast,
                const std::shared_ptr<system_apps::SystemAppsState>& state, std::string_view key);

// The catalogue's full scan; a failure is logged at Warn.
orblib::Future<void> rescan_after_missing_bundle(
    std::shared_ptr<system_apps::SystemAppsState> state);

// The catalogue's process environment with the behaviour's icon size.
std::shared_ptr<system_apps::ScanDriverEnv> launcher_scan_env();
// The scan environment the rescans use; null (the default) is launcher_scan_env(). Tests
// point it at their own roots.
void set_rescan_env(std::shared_ptr<system_apps::ScanDriverEnv> env);
std::shared_ptr<system_apps::ScanDriverEnv> rescan_env();
// Counts the rescans this process ran (`runs`) and their work.
system_apps::ScanCounters& rescan_counters();

}  // namespace tarnoli::gui::panel
