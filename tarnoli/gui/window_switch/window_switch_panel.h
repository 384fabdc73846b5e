// The window-switch panel: a card titled "Window Switcher" over a scrolled selection list of
// window rows, in an undecorated always-on-top window of its own, sized to its rows and
// centred on the display that holds it. Other threads reach the widgets only through the
// panel's updater, whose messages run on the main thread at the next status pass.
//
//   auto host = std::make_shared<AppPanelHost>(ctx);   // the real SwitchPanelHost
//   install_app_panel(ctx, summon);                    // host and hotkey handler
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "orbgui/app/app_ctx.h"
#include "orbgui/ui/ui_input/app_window_create.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orblib/event/task_event.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"
#include "tarnoli/gui/widgets/selection_list.h"
#include "tarnoli/gui/window_switch/window_switch.h"

namespace tarnoli::gui::window_switch {

// The launcher resource's texts of the panel.
inline constexpr uint32_t kPanelTitleKey = 200;
inline constexpr uint32_t kOtherDesktopKey = 201;

// The window's size and outer position in physical pixels, as `panel_size` asks for them.
struct PanelFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const PanelFrame&, const PanelFrame&) = default;
};
// The frame of a panel of `rows` rows at scale `scale` on `display`: 640 wide and 84 a row
// plus the card's 84 (both × scale), at most 0.8 × the width and 0.7 × the height, centred.
// None for a display of no area.
std::optional<PanelFrame> panel_frame(const orbgui::DisplayBounds& display, double scale,
                                      size_t rows);
// Main thread: requests that frame for `window` on the display that holds it; a window
// without a display is left unchanged. True when it was sized.
bool panel_size(orbgui::NativeWindow& window, size_t rows);

namespace panel_msg {
struct ReplaceRows {
  std::vector<orbgui::UiWidgetBox> rows;
  std::optional<size_t> selected;
};
struct SelectNext {};
}  // namespace panel_msg
using PanelMessage = std::variant<panel_msg::ReplaceRows, panel_msg::SelectNext>;

// How other threads reach the panel: messages queued under the lock, then the panel's node
// marked for update. Once closed (the panel went, or is going) nothing more is queued.
class PanelUpdater {
 public:
  PanelUpdater() : node_(orbgui::UiNode::new_node()) {}
  // False, and the message dropped, once closed.
  bool post(PanelMessage message);
  void close();
  bool closed() const;
  std::vector<PanelMessage> take();
  const orbgui::UiNodePtr& node() const { return node_; }
  orbgui::UiNodePtr& node_field() { return node_; }

 private:
  mutable orblib::TinyLockByte lock_;
  bool closed_ = false;
  std::vector<PanelMessage> queue_;
  orbgui::UiNodePtr node_;
};

// The panel's content: `wg` (the inset list of rows) driven by `updater`.
class WindowSwitchPanel final : public orbgui::SingleChildBase<WindowSwitchPanel> {
 public:
  WindowSwitchPanel(std::vector<orbgui::UiWidgetBox> rows, std::optional<size_t> selected,
                    std::shared_ptr<PanelUpdater> updater);
  ~WindowSwitchPanel() override;
  WindowSwitchPanel(const WindowSwitchPanel&) = delete;
  WindowSwitchPanel& operator=(const WindowSwitchPanel&) = delete;

  orbgui::UiNodePtr& ui_node() override { return updater->node_field(); }
  orbgui::UiWidgetChildren& children() override { return kids_; }
  void on_status_change(orbgui::UiWidgetAncestors& ancestors, orbgui::UiContext& ctx) override;
  // Applies one message to the list (what a status pass does with each queued one).
  void apply(PanelMessage message);

  widgets::SelectionBoxList& list() { return *list_; }
  void debug_fmt(std::string& out) const;

  std::shared_ptr<PanelUpdater> updater;

 private:
  widgets::SelectionBoxList* list_ = nullptr;  // owned inside wg
  orbgui::OneChild kids_;                      // wg: the inset column holding the list
};

// The panel's whole content around the rows: title, scroll box, card.
orbgui::UiWidgetBox build_panel_content(std::vector<orbgui::UiWidgetBox> rows,
                                        std::optional<size_t> selected,
                                        std::shared_ptr<PanelUpdater> updater);

// One row per window, in order: the window row without a query or action, insets 11, and
// "Other desktop" beside a window of another desktop. Icons and apps from the catalogue
// (none without it: the window glyph stands in).
orblib::Future<std::vector<orbgui::UiWidgetBox>> build_items(std::vector<WindowInfo> windows);
// Rebuilds the rows and posts them, the selection at `selected`'s position (when given and
// listed); dropped when the updater is closed.
orblib::Future<void> refresh_items(std::vector<WindowInfo> windows,
                                   std::optional<uint64_t> selected,
                                   std::shared_ptr<PanelUpdater> updater);

// The real panel host over the application context.
class AppPanelHost final : public SwitchPanelHost,
                           public std::enable_shared_from_this<AppPanelHost> {
 public:
  // Where the window comes from; the defaults are the process's shell and the monitor under
  // the pointer.
  struct Hooks {
    orbgui::NativeWindowFactory native;
    std::function<std::optional<orbgui::PhysicalPosition>(orbgui::PhysicalSize)> place;
  };
  explicit AppPanelHost(orbgui::AppCtxRef ctx, Hooks hooks = {});
  orblib::Future<std::optional<ShownPanel>> show(std::vector<WindowInfo> windows,
                                                 std::optional<size_t> selected) override;
  void close() override;
  void select_next() override;
  void replace_rows(std::vector<WindowInfo> windows, std::optional<size_t> selected) override;

  // The catalogue listener's work: the rows rebuilt for the listed windows, the selection
  // kept. Nothing without a panel.
  void refresh_from_catalogue();

  // The open panel's updater and window, for tests and tools; null when none.
  std::shared_ptr<PanelUpdater> updater() const { return shown_.lock()->updater; }
  std::shared_ptr<orbgui::AppWindow> window() const { return shown_.lock()->window; }
  // The row the panel has selected and the number of rows, as last posted.
  std::optional<size_t> selected_row() const { return shown_.lock()->selected; }
  size_t rows() const { return shown_.lock()->windows.size(); }
  // Catalogue refreshes started for an open panel.
  uint64_t refreshes() const { return refreshes_.load(std::memory_order_relaxed); }

 private:
  struct Shown {
    std::shared_ptr<PanelUpdater> updater;
    std::shared_ptr<orbgui::AppWindow> window;
    std::vector<WindowInfo> windows;
    std::optional<size_t> selected;
    orblib::TaskEventRegistration<orblib::TaskSignal> listener;
  };
  void listen_to_catalogue();
  void remember(const std::shared_ptr<PanelUpdater>& updater,
                const std::vector<WindowInfo>& windows, std::optional<size_t> selected);
  void adopt(const std::shared_ptr<PanelUpdater>& updater);
  void forget(const std::shared_ptr<PanelUpdater>& updater);
  void store_window(std::shared_ptr<orbgui::AppWindow> window);

  orbgui::AppCtxRef ctx_;
  Hooks hooks_;
  std::atomic<uint64_t> refreshes_{0};
  mutable orblib::TinyLockRaw<Shown> shown_;
};

// The launcher's start: the real panel installed as the switcher's host with the summon
// action, and the hotkey action handler set to the switcher's trigger.
void install_app_panel(const orbgui::AppCtxRef& ctx, std::function<void()> summon);

}  // namespace tarnoli::gui::window_switch
