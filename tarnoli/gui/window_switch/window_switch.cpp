/*
 * Runs a window switcher from hotkey events. A first press moves the phase from Idle to Opening
 * and starts a coroutine that scans the windows, orders them and shows a panel; further presses
 * step the selection through the same list. Phase and selected id share the gate's lock, and a
 * generation number tells a running flow that it has been overtaken. Panel and summon callback are
 * looked up at each use, so they can be installed after the switch exists.
 */
#include "tarnoli/gui/window_switch/window_switch.h"

#include <unistd.h>

#include <algorithm>

#include "orbgui/services/hotkey.h"
#include "orblib/macros/logger.h"
#include "orblib/task/task.h"
#include "tarnoli/gui/behavior.h"
#include "tarnoli/gui/hotkey.h"

namespace tarnoli::gui::window_switch {
namespace {

constexpr std::string_view kLogTarget = "tarnoli::gui::window_switch";

// Until the launcher installs its panel: no window is made, so a switch ends idle and
// a quick switch still activates.
class NoPanelHost final : public SwitchPanelHost {
 public:
  orblib::Future<std::optional<ShownPanel>> show(std::vector<WindowInfo>,
                                                 std::optional<size_t>) override {
    co_return std::nullopt;
  }
  void close() override {}
  void select_next() override {}
  void replace_rows(std::vector<WindowInfo>, std::optional<size_t>) override {}
};

struct InstalledSwitch {
  orblib::TinyLockRaw<std::shared_ptr<SwitchPanelHost>> host;
  orblib::TinyLockRaw<std::function<void()>> summon;
};
// Allocated once and never freed, so the reference stays valid even while static objects are
// destroyed at exit.
InstalledSwitch& installed_parts() {
  static auto* parts = new InstalledSwitch();
  return *parts;
}

// Forwards to the host installed at the time of each call.
class InstalledHost final : public SwitchPanelHost {
 public:
  orblib::Future<std::optional<ShownPanel>> show(std::vector<WindowInfo> windows,
                                                 std::optional<size_t> selected) override {
    return current()->show(std::move(windows), selected);
  }
  void close() override { current()->close(); }
  void select_next() override { current()->select_next(); }
  void replace_rows(std::vector<WindowInfo> windows, std::optional<size_t> selected) override {
    current()->replace_rows(std::move(windows), selected);
  }

 private:
  static std::shared_ptr<SwitchPanelHost> current() {
    // Works on a copy of the pointer, so the lock isn't held while the host runs and install can
    // replace the host meanwhile.
    auto h = installed_parts().host.get_clone();
    if (!h) h = std::make_shared<NoPanelHost>();
    return h;
  }
};

std::optional<size_t> index_of(const std::vector<WindowInfo>& windows, uint64_t key) {
  auto it = std::find_if(windows.begin(), windows.end(),
                         [&](const WindowInfo& w) { return w.id == key; });
  if (it == windows.end()) return std::nullopt;
  return static_cast<size_t>(it - windows.begin());
}

}  // namespace

WindowSwitch::WindowSwitch(Hooks hooks) : hooks_(std::move(hooks)) {}

// Takes the gate's lock itself, so call it only after releasing that lock.
void WindowSwitch::set_phase(SwitchPhase phase) {
  state_.gate.locked.lock()->phase = phase;
}

void WindowSwitch::clear_panel_items() {
  state_.panel_windows.lock()->clear();
}

// An id other than the switch hotkey's summons the launcher, on press only. With no switch hotkey
// registered (id 0), every id takes that route.
void WindowSwitch::trigger(uint32_t id, orbgui::HotkeyState pressed) {
  const uint32_t switch_id = hooks_.switch_hotkey_id ? hooks_.switch_hotkey_id() : 0;
  if (switch_id == 0 || id != switch_id) {
    if (pressed == orbgui::HotkeyState::Pressed && hooks_.summon) {
      // The task gets its own copy of the callback and runs it off the calling thread, so a slow
      // summon doesn't hold up hotkey handling.
      auto summon = hooks_.summon;
      auto run = orblib::task::spawn_blocking([summon] { summon(); });
      run.detach();
    }
    return;
  }
  if (pressed != orbgui::HotkeyState::Pressed) return;

  SwitchPhase phase;
  uint64_t selected;
  {
    // Reading the phase and claiming Opening happen under one lock, so two quick presses can't
    // both start a panel. The local phase keeps the old value for the tests below.
    auto locked = state_.gate.locked.lock();
    phase = locked->phase;
    selected = locked->selected;
    if (phase == SwitchPhase::Idle) locked->phase = SwitchPhase::Opening;
  }
  if (phase == SwitchPhase::Idle) {
    // fetch_add returns the old number, so a counter at 4 gives this flow generation 5.
    const uint64_t g = state_.generation.fetch_add(1) + 1;
    spawn_open_panel(g);
    return;
  }
  if (phase != SwitchPhase::Shown) return;
  const auto windows = state_.panel_windows.get_clone();
  if (windows.empty()) return;
  const auto at = index_of(windows, selected);
  // Wraps at the end: with 3 windows, position 2 goes to 0. If the selected id is no longer
  // listed, the choice is position 1, or 0 when there is just one window.
  const size_t next = at ? (*at + 1) % windows.size() : 1 % windows.size();
  {
    // The lock was released while the list was copied, so the phase is checked again before the
    // selection is written.
    auto locked = state_.gate.locked.lock();
    if (locked->phase != SwitchPhase::Shown) return;
    locked->selected = windows[next].id;
  }
  hooks_.host->select_next();
}

void WindowSwitch::spawn_open_panel(uint64_t generation) {
  spawn_flow(open_panel(generation));
}

// The count goes up before the task starts, so a flow is counted from the moment this returns. The
// lambda captures nothing and takes its values as parameters, because those live in the coroutine
// frame while captures would vanish with the lambda. The switch must outlive the flow, which holds
// a plain pointer to it.
void WindowSwitch::spawn_flow(orblib::Future<void> flow) {
  flows_running_.fetch_add(1);
  auto counted = [](WindowSwitch* self, orblib::Future<void> f) -> orblib::Future<void> {
    co_await f;
    self->flows_running_.fetch_sub(1);
  };
  orblib::task::spawn(counted(this, std::move(flow))).detach();
}

orblib::Future<void> WindowSwitch::open_panel(uint64_t g) {
  auto scanning = windows_management::window_switch::fresh_scan(hooks_.watcher);
  auto scan = co_await scanning;
  if (!scan) {
    ORB_WARN("window switch: fresh window scan failed: {}", scan.error().message());
    co_return;
  }
  auto list = windows_management::exclude_panel_window(std::move(*scan), hooks_.own_pid,
                                                       state_.panel_key.load());
  if (!state_.modifier_down.load(std::memory_order_relaxed)) co_return;
  auto ordered = hooks_.watcher->switcher().snapshot(list);
  if (ordered.empty()) {
    set_phase(SwitchPhase::Idle);
    co_return;
  }
  const uint64_t selected = ordered.front().id;
  {
    // Phase and selection change together, so a press never sees Shown with the previous
    // selection.
    auto locked = state_.gate.locked.lock();
    locked->phase = SwitchPhase::Shown;
    locked->selected = selected;
  }
  // A different number means that this opening was overtaken during the scan, so it ends before
  // any panel is made.
  if (state_.generation.load() != g) {
    clear_panel_items();
    set_phase(SwitchPhase::Idle);
    co_return;
  }
  auto showing = show_panel(std::move(ordered), selected);
  auto shown = co_await showing;
  if (!shown) {
    ORB_WARN("window switch: failed to create panel window");
    set_phase(SwitchPhase::Idle);
    co_return;
  }
  if (state_.generation.load() == g) co_return;
  // The release came while the window was being made.
  if (state_.panel_open.exchange(false)) hooks_.host->close();
  clear_panel_items();
  set_phase(SwitchPhase::Idle);
}

orblib::Future<std::optional<ShownPanel>> WindowSwitch::show_panel(std::vector<WindowInfo> windows,
                                                                   uint64_t selected) {
  // The position is found and the list copied before the list is moved into the host, which keeps
  // the host's rows and panel_windows in the same order.
  const auto at = index_of(windows, selected);
  *state_.panel_windows.lock() = windows;
  auto showing = hooks_.host->show(std::move(windows), at);
  auto shown = co_await showing;
  if (!shown) {
    clear_panel_items();
    co_return std::nullopt;
  }
  state_.panel_open.store(true);
  if (shown->window_number) {
    // Packs the pid into the high 32 bits and the window number below: pid 1000 and window 5 give
    // 0x000003E800000005. The unsigned cast stops sign extension.
    state_.panel_key.store((static_cast<uint64_t>(static_cast<uint32_t>(hooks_.own_pid)) << 32) |
                           *shown->window_number);
  } else {
    state_.panel_key.store(0);
    ORB_WARN("window switch: no native window id for panel — panel filter disabled");
  }
  co_return shown;
}

orblib::Future<void> WindowSwitch::quick_switch() {
  auto scanning = windows_management::window_switch::fresh_scan(hooks_.watcher);
  auto scan = co_await scanning;
  if (!scan) {
    ORB_WARN("window switch: fresh window scan failed: {}", scan.error().message());
    co_return;
  }
  auto list = windows_management::exclude_panel_window(std::move(*scan), hooks_.own_pid,
                                                       state_.panel_key.load());
  auto ordered = hooks_.watcher->switcher().snapshot(list);
  if (ordered.empty()) co_return;
  const uint64_t target = ordered.front().id;
  // The result is ignored on purpose of order alone: activation follows whether or not a panel
  // appeared.
  auto showing = show_panel(std::move(ordered), target);
  (void)co_await showing;
  auto activating = activate(target);
  co_await activating;
  close_panel();
}

orblib::Future<void> WindowSwitch::activate(uint64_t key) {
  auto platform = hooks_.watcher->platform();
  auto job =
      orblib::task::spawn_blocking([platform, key] { return platform->activate_window(key); });
  auto r = co_await job;
  // Only a successful activation enters the switcher's history, so a failed one leaves the order
  // unchanged.
  if (r) {
    hooks_.watcher->switcher().record_activation(key);
  } else {
    ORB_WARN("window switch: activate {} failed: {}", key, r.error().message());
  }
}

void WindowSwitch::close_panel() {
  // The exchange lets just one caller see true, so competing closers don't close the same panel
  // twice.
  if (state_.panel_open.exchange(false)) hooks_.host->close();
  clear_panel_items();
}

void WindowSwitch::on_focused_window_changed(uint64_t key) {
  hooks_.watcher->switcher().on_focused_window_changed(key, hooks_.own_pid, state_.gate);
}

void install(std::shared_ptr<SwitchPanelHost> host, std::function<void()> summon) {
  *installed_parts().host.lock() = std::move(host);
  *installed_parts().summon.lock() = std::move(summon);
}

// The first call starts the watcher and creates the one switch, after the getter is in place. The
// object is never freed, which keeps the plain pointer in detached flows valid.
WindowSwitch& installed() {
  windows_management::set_show_other_desktops_getter(
      &behavior::behavior_show_other_desktop_windows);
  static auto* ws = new WindowSwitch(WindowSwitch::Hooks{
      .watcher = windows_management::watcher::start(),
      .host = std::make_shared<InstalledHost>(),
      .switch_hotkey_id =
          [] { return orbgui::HotkeyRegistry::get(hotkey::kWindowSwitchHotkeyName).id; },
      .summon =
          [] {
            // Before install the callback is empty, and calling an empty std::function would
            // throw.
            auto f = installed_parts().summon.get_clone();
            if (f) f();
          },
      .own_pid = static_cast<int32_t>(::getpid()),
  });
  return *ws;
}

extern "C" void window_switch_on_focused_window_changed(uint64_t window_key) {
  installed().on_focused_window_changed(window_key);
}

}  // namespace tarnoli::gui::window_switch
