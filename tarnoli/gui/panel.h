// The launcher's panel: the summon toggle, the hide shared by the toggle and the dock menu,
// the auto-close after a launch, the tray's quit and the exit hook. Hiding closes the panel's
// window; showing brings the window forward or creates it. Two process-wide values tie the
// pieces together: `orbgui::panel_generation()`, advanced by every hide and show, and
// `orbgui::panel_auto_close()`, raised by a launch from the panel.
//
//   set_panel_hooks(hooks);                              // once, at start-up
//   orblib::task::spawn(toggle_panel(ctx)).detach();     // the summon hotkey
//   panel_focus_changed(ctx, false);                     // the panel's window lost the focus
//
// The panel remembers the window that was active when it was shown; when it is put away
// while it (or no window) has the focus, that window is activated again. After a launch the
// newcomer keeps the focus.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/exit_hooks.h"
#include "orbgui/ui/main_window/main_window.h"
#include "orblib/task/future.h"

namespace tarnoli::gui::panel {

// What the panel needs of the desktop, replaceable by tests.
struct PanelHooks {
  // The main window's creation and after-shown work (the icon cache's reload by default).
  orbgui::MainWindowHooks window;
  // Main thread: the desktop's active window (_NET_ACTIVE_WINDOW), none when no window is.
  std::function<std::optional<uint32_t>()> active_window;
  // Any thread: asks the window manager to activate the window (the native activation).
  std::function<void(uint32_t window)> activate;
};

// The hooks of the process's desktop: the window shell's active window and the native
// helper's activation; `window` is left for the caller to fill.
PanelHooks desktop_panel_hooks();
void set_panel_hooks(PanelHooks hooks);
PanelHooks panel_hooks();

// The context the panel's focus rules hand to an auto-close; none until set.
void set_panel_app_ctx(std::optional<orbgui::AppCtxRef> ctx);
std::optional<orbgui::AppCtxRef> panel_app_ctx();

// The window remembered at the last show, none when there was none (or it was ours).
std::optional<uint32_t> remembered_active_window();

enum class ToggleDecision : uint8_t {
  Hide,      // the panel had the focus: it was closed
  Show,      // it had no window or no focus: it was brought forward or created
  NoAnswer,  // the main thread did not answer (the loop has ended): nothing was done
};

struct ToggleOutcome {
  ToggleDecision decision = ToggleDecision::NoAnswer;
  std::optional<uint32_t> active_before;  // the desktop's active window at the check
};

// The summon. On the event-loop thread the check runs at once; elsewhere it is posted to
// the main thread and awaited.
orblib::Future<ToggleOutcome> toggle_panel(orbgui::AppCtxRef ctx);
// Shows the panel (the not-shown half of the toggle), remembering `active` unless it is a
// window of ours.
void show_panel(const orbgui::AppCtxRef& ctx, std::optional<uint32_t> active);
// Advances the generation, clears the flag, closes every window (giving the focus back, see
// above), schedules the icon cache's trim.
void hide_panel(const orbgui::AppCtxRef& ctx);

// The panel's focus rules: a gain advances the generation and clears the flag; a loss after
// a launch, with a delay set, arms an auto-close over `panel_app_ctx()` (else `ctx`); a loss
// without a delay clears the flag.
void panel_focus_changed(const orbgui::AppCtxRef& ctx, bool focused);

// Waits `delay`, then closes the panel and schedules the trim when the generation still
// equals `generation`. It neither advances the generation nor touches the flag. True when it
// closed the panel.
orblib::Future<bool> auto_close_task(orbgui::AppCtxRef ctx, std::chrono::milliseconds delay,
                                     uint64_t generation);

// The dock menu's "dock-close-window" item: hides the panel of `panel_app_ctx()`.
void install_dock_close_action();

// The tray's quit: the status item goes, then every window is closed on the main thread
// (with no item left the last window ends the loop). Never waits.
void quit_app(const orbgui::AppCtxRef& ctx);

// How long the exit hook waits for the stopped task runs, in all.
inline constexpr std::chrono::milliseconds kExitRunWait{3000};
// Stops every running run of every task that logs its output (a run without logging is never
// signalled) and waits for them, `limit` in all; then Warns about those still running. The
// guard is dropped when the task ends.
orblib::Future<void> on_exit_body(orbgui::ExitHooks::Guard guard,
                                  std::chrono::milliseconds limit = kExitRunWait);

// The icon cache's side of a hide and of a show (nothing without the catalogue's state).
void schedule_icon_cache_trim();
void icon_cache_on_panel_show();

}  // namespace tarnoli::gui::panel
