// The window-switch flows: the hotkey's first press scans and opens the panel (others most
// recent first, the previous window selected), later presses move the selection, the
// modifier's release (seen by the key listener) activates the selection, or, before the panel
// is up, the most recent other window. The panel itself is behind `SwitchPanelHost`.
//
//   auto& ws = window_switch::installed();             // the program's switcher
//   orbgui::set_hotkey_action_handler([&](uint32_t id, orbgui::HotkeyState s) {
//     ws.trigger(id, s);
//   });
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "orbgui/platform/global_hotkey.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"
#include "tarnoli/windows_management/switcher.h"
#include "tarnoli/windows_management/watcher.h"

namespace tarnoli::gui::window_switch {

using windows_management::SwitchPhase;
using windows_management::WindowInfo;

struct ShownPanel {
  std::optional<uint32_t> window_number;  // none when the platform gives none
};

// The panel window. Calls come from runtime workers and the hotkey thread; an implementation
// reaches its widgets through the main thread.
class SwitchPanelHost {
 public:
  virtual ~SwitchPanelHost() = default;
  // Opens the panel with the rows of `windows`, `selected` highlighted; none when no window
  // could be made.
  virtual orblib::Future<std::optional<ShownPanel>> show(std::vector<WindowInfo> windows,
                                                         std::optional<size_t> selected) = 0;
  virtual void close() = 0;
  // Moves the highlight to the next row, wrapping; to row 0 when none is highlighted.
  virtual void select_next() = 0;
  virtual void replace_rows(std::vector<WindowInfo> windows, std::optional<size_t> selected) = 0;
};

// What the hotkey handler, the key listener, the runtime and the focus callback share.
struct SwitchState {
  windows_management::SwitchGate gate;  // phase and selected under its lock; suppress-until
  std::atomic<uint64_t> generation{0};
  // Relaxed atomics: the listener thread writes them, the flows only read a recent value.
  std::atomic<bool> modifier_down{false};
  std::atomic<uint64_t> panel_key{0};
  orblib::TinyLockRaw<std::vector<WindowInfo>> panel_windows;
  std::atomic<bool> panel_open{false};
};

class WindowSwitch {
 public:
  struct Hooks {
    std::shared_ptr<windows_management::Watcher> watcher;
    std::shared_ptr<SwitchPanelHost> host;
    // The id the "window-switch" hotkey is registered under; 0 when none.
    std::function<uint32_t()> switch_hotkey_id;
    // The launcher's summon action, for every other hotkey.
    std::function<void()> summon;
    int32_t own_pid = 0;
  };
  explicit WindowSwitch(Hooks hooks);

  SwitchState& state() { return state_; }
  const Hooks& hooks() const { return hooks_; }

  // The hotkey handler.
  void trigger(uint32_t id, orbgui::HotkeyState pressed);
  void spawn_open_panel(uint64_t generation);
  orblib::Future<void> open_panel(uint64_t generation);
  orblib::Future<void> quick_switch();
  orblib::Future<void> activate(uint64_t key);
  orblib::Future<std::optional<ShownPanel>> show_panel(std::vector<WindowInfo> windows,
                                                       uint64_t selected);
  void close_panel();

  // The frontmost watcher's report.
  void on_focused_window_changed(uint64_t key);

  // Runs a flow on the global runtime, counted while it runs (a test's switcher waits for
  // its flows before it goes; the program's never goes).
  void spawn_flow(orblib::Future<void> flow);
  int flows_running() const { return flows_running_.load(); }

 private:
  void clear_panel_items();
  void set_phase(SwitchPhase phase);

  Hooks hooks_;
  SwitchState state_;
  std::atomic<int> flows_running_{0};
};

// The program's switcher: the process-wide watcher, the hotkey registry's id, the host and
// summon action installed here (a host that shows nothing until one is).
void install(std::shared_ptr<SwitchPanelHost> host, std::function<void()> summon);
WindowSwitch& installed();

// The C callback the frontmost watcher is started with.
extern "C" void window_switch_on_focused_window_changed(uint64_t window_key);

}  // namespace tarnoli::gui::window_switch
