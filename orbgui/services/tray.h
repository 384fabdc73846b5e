// The tray: the process's status item, its menu and the actions behind the menu's items,
// and the dock menu. The launcher creates the manager once; the tray preference shows or
// removes the item. Menu labels are text keys, translated whenever the menu is built.
//
//   TrayManager::create(platform, icon, translate, show, quit);
//   TrayManager::get()->set_visible(true);
//   menu_actions_insert("dock-close-window", [] { ... });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbgui/platform/status_item.h"
#include "orbgui/utils/answer_slot.h"
#include "orblib/common/error.h"
#include "orblib/sync/tiny_lock.h"

namespace orbgui {

using TrayAction = std::function<void()>;
// A text key of the translation store to its text in the current language.
using LabelTranslator = std::function<std::string(uint32_t text_key)>;

struct TrayMenuItem {
  std::string id;
  uint32_t label = 0;
};

struct TrayExtraItem {
  TrayMenuItem item;
  TrayAction action;
};

namespace tray_texts {
inline constexpr uint32_t kShowWindow = 21;   // framework: "Show window"
inline constexpr uint32_t kQuit = 9;          // framework: "Quit"
inline constexpr uint32_t kCloseWindow = 90;  // launcher: "Close Window"
}  // namespace tray_texts

class TrayManager {
 public:
  // Once per process; "TrayManager already initialized" afterwards.
  static orblib::Result<std::shared_ptr<TrayManager>> create(std::shared_ptr<TrayPlatform> platform,
                                                             StatusIcon icon,
                                                             LabelTranslator translate,
                                                             TrayAction show_window,
                                                             TrayAction quit);
  // The manager, or null before creation and after `shut_down`.
  static std::shared_ptr<TrayManager> get();
  static void shut_down();

  // Builds "show_window", "quit" and then the extra items on the main thread.
  AnswerReceiver<orblib::Unit> set_menu(std::vector<TrayExtraItem> extra);
  // Main thread: translates the labels and installs the menu on the status item, if any.
  void build_menu(const std::vector<TrayMenuItem>& items);
  // With true creates the status item and builds the default menu; with false removes it.
  void set_visible(bool visible);
  void remove_item();
  // Whether a status item exists and a tray host shows it.
  bool has_status_item() const;
  const StatusIcon& icon() const { return icon_; }

  void set_click_action(TrayAction action);
  void run_click_action();
  void run_show_window();
  void run_quit();
  // The action of one of the extra items, or none.
  std::optional<TrayAction> extra_action(std::string_view id) const;

 private:
  TrayManager() = default;
  struct Fields {
    std::unique_ptr<StatusItem> item;
    std::vector<MenuEntry> menu;  // the last built menu
    bool menu_installed = false;
    TrayAction click;
    TrayAction default_click;
    TrayAction show_window;
    TrayAction quit;
    std::vector<TrayExtraItem> extra;
  };
  std::shared_ptr<TrayPlatform> platform_;
  StatusIcon icon_;
  LabelTranslator translate_;
  mutable orblib::TinyLockRaw<Fields> fields_;
};

// Dispatches a tray or menu event (main thread): the click action on a primary release; the
// built-in and extra items; then `menu_actions`, the fallback, or a Warn line.
void on_tray_event(const TrayEvent& ev);

// The process-wide table of menu actions for menus other than the tray's; inserting an id
// replaces its action.
void menu_actions_insert(std::string id, TrayAction action);
void menu_actions_clear();
// Receives the id of any item nothing else handles.
void set_menu_fallback(std::function<void(std::string_view id)> fallback);

// The handlers the launcher installs; events of the platform reach them, and
// `on_tray_event` when none is installed.
void set_tray_icon_event_handler(std::function<void(const TrayEvent&)> handler);
void set_menu_event_handler(std::function<void(const TrayEvent&)> handler);
// The platform's events enter here.
void deliver_tray_event(const TrayEvent& ev);

// The event the launcher's listener hub forwards: kept in a slot, then handed to the main
// thread, once.
void set_pending_tray_menu_event(TrayEvent ev);
void forward_tray_menu_event();

inline constexpr std::string_view kDockCloseWindow = "dock-close-window";
// Offers the dock menu: one item, "dock-close-window", labelled with launcher text 90.
void install_dock_menu(TrayPlatform& platform, const LabelTranslator& translate_launcher);

}  // namespace orbgui
