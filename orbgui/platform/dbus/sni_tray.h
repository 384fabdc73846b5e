// The tray on the session bus: a StatusNotifierItem whose menu is a com.canonical.dbusmenu
// object, registered with org.kde.StatusNotifierWatcher, and the dock menu as a second
// dbusmenu announced through com.canonical.Unity.LauncherEntry's "quicklist". Without a
// watcher or a tray host there is no tray (one log line); a watcher that appears later gets
// the item. Menu ids travel as integers and map back to our text ids; events are handed to
// the main queue, so an action never runs inside the bus's own dispatch.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "orbgui/platform/dbus/session_bus.h"
#include "orbgui/platform/status_item.h"

namespace orbgui::dbus {

class SniTrayPlatform final : public TrayPlatform {
 public:
  // `app_id`: the item's Id and the desktop file name of the dock entry.
  static std::expected<std::shared_ptr<SniTrayPlatform>, std::string> open(std::string app_id);
  ~SniTrayPlatform() override;

  std::unique_ptr<StatusItem> create_status_item(const StatusIcon& icon) override;
  void install_dock_menu(std::vector<MenuEntry> entries) override;
  void set_event_handler(std::function<void(const TrayEvent&)> handler) override;

  SessionBus& bus() { return *bus_; }
  struct Impl;

 private:
  SniTrayPlatform() = default;
  std::shared_ptr<SessionBus> bus_;
  std::shared_ptr<Impl> impl_;
};

// IconPixmap's pixels: ARGB32 in network byte order, from straight RGBA.
std::vector<uint8_t> argb32_network_order(const StatusIcon& icon);

}  // namespace orbgui::dbus
