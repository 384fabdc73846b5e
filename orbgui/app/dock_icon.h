// The dock-icon policy. X11 has no application dock icon, so the decision is recorded
// (`dock_icon_visible`) and, when the icon is shown, the tray icon becomes the application
// icon of the window shell. The tray manager reaches the policy through a source the tray
// installs; the mode is the tray preferences' (`load_tray_pref_mode`) unless a source
// replaces it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "orbgui/platform/platform_queries.h"

namespace orbgui {

enum class DockIconMode : uint8_t { Automatic = 0, AlwaysShown = 1, NeverShown = 2 };

// What the policy needs of the tray manager.
struct TrayDockState {
  bool has_status_item = false;
  std::optional<ApplicationIcon> icon;  // the tray icon image
};

// The tray manager's state, or none when there is no tray manager.
void set_tray_dock_state_source(std::move_only_function<std::optional<TrayDockState>()> source);
// Replaces where the mode comes from; an empty source goes back to the tray preferences.
void set_dock_icon_mode_source(std::move_only_function<DockIconMode()> source);

// Applies the policy: nothing without a tray manager; mode NeverShown hides, AlwaysShown
// shows; Automatic shows when a window wants the dock icon or no status item exists, and
// hides otherwise. A shown icon outside an application bundle takes the tray icon's image.
void update_dock_icon(bool window_wants_dock);

}  // namespace orbgui
