// What the tray needs of the desktop: a status item with an icon and a menu, and a dock
// menu. The session-bus implementation (StatusNotifierItem with a dbusmenu) lives in
// platform/dbus; tests use recording ones. Both report clicks and item activations on the
// main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orbgui {

struct StatusIcon {
  std::vector<uint8_t> rgba;  // width × height × 4, rows top down, straight alpha
  uint32_t width = 0;
  uint32_t height = 0;
};

struct MenuEntry {
  std::string id;
  std::string label;
};

enum class TrayButton : uint8_t { Primary, Secondary, Middle };

// A click on the status item or an item chosen from one of our menus.
struct TrayEvent {
  enum class Kind : uint8_t { Click, MenuItem } kind = Kind::Click;
  TrayButton button = TrayButton::Primary;
  bool released = true;  // clicks: the button's release
  std::string id;        // menu items
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // Replaces the item's menu; the previous menu stays on failure.
  virtual std::expected<void, std::string> set_menu(std::vector<MenuEntry> entries) = 0;
  // Whether a tray host shows the item now.
  virtual bool present() const = 0;
};

class TrayPlatform {
 public:
  virtual ~TrayPlatform() = default;
  // A new status item; its events go to the handler given to the platform.
  virtual std::unique_ptr<StatusItem> create_status_item(const StatusIcon& icon) = 0;
  // Offers `entries` as the dock's menu of the application.
  virtual void install_dock_menu(std::vector<MenuEntry> entries) = 0;
  virtual void set_event_handler(std::function<void(const TrayEvent&)> handler) = 0;
};

}  // namespace orbgui
