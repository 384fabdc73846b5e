#include "orbgui/app/dock_icon.h"

#include <memory>
#include <utility>

#include "orbgui/app_utils/app_prefs.h"
#include "orblib/sync/tiny_lock.h"

namespace orbgui {

namespace {

struct Sources {
  std::shared_ptr<std::move_only_function<std::optional<TrayDockState>()>> tray;
  std::shared_ptr<std::move_only_function<DockIconMode()>> mode;
};

orblib::TinyLockRaw<Sources>& sources() {
  static auto* s = new orblib::TinyLockRaw<Sources>();
  return *s;
}

}  // namespace

void set_tray_dock_state_source(std::move_only_function<std::optional<TrayDockState>()> source) {
  auto p =
      std::make_shared<std::move_only_function<std::optional<TrayDockState>()>>(std::move(source));
  std::swap(sources().lock()->tray, p);
}

void set_dock_icon_mode_source(std::move_only_function<DockIconMode()> source) {
  auto p = std::make_shared<std::move_only_function<DockIconMode()>>(std::move(source));
  std::swap(sources().lock()->mode, p);
}

void update_dock_icon(bool window_wants_dock) {
  auto [tray_source, mode_source] = sources().get_clone();
  if (!tray_source) return;
  const std::optional<TrayDockState> tray = (*tray_source)();
  if (!tray) return;
  // Read afresh each time: the preferences page writes the file, not us.
  const DockIconMode mode = mode_source && *mode_source
                                ? (*mode_source)()
                                : static_cast<DockIconMode>(load_tray_pref_mode());

  switch (mode) {
    case DockIconMode::NeverShown:
      set_dock_icon_visible(false);
      return;
    case DockIconMode::AlwaysShown:
      set_dock_icon_visible(true);
      break;
    case DockIconMode::Automatic:
    default:
      if (!window_wants_dock && tray->has_status_item) {
        set_dock_icon_visible(false);
        return;
      }
      set_dock_icon_visible(true);
      break;
  }
  if (!is_app_bundle() && tray->icon) {
    set_application_icon(tray->icon->rgba, tray->icon->width, tray->icon->height);
  }
}

}  // namespace orbgui
