/*
 * Shows and hides the launcher's panel, gives the focus back afterwards and winds the process
 * down. The toggle reads the focus on the event-loop thread and then takes the show or the hide
 * path. A delayed close carries the generation number it was armed with, so whatever advances the
 * counter meanwhile cancels it. Hooks, context and the remembered window share one mutex and are
 * copied out, so callbacks run without the lock. At exit, logging task runs are cancelled first
 * and then awaited against a single deadline.
 */
#include "tarnoli/gui/panel.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "native/windows/hostwin_windows.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/platform/platform_queries.h"
#include "orbgui/platform/x11/x11_monitor.h"
#include "orbgui/services/tray.h"
#include "orbgui/window/window_shell.h"
#include "orblib/macros/logger.h"
#include "orblib/sync/data_notifier.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/combinators.h"
#include "orblib/task/task.h"
#include "orblib/task/timer.h"
#include "tarnoli/data/app_data.h"
#include "tarnoli/gui/behavior.h"
#include "tarnoli/modules/system_apps/catalog/state.h"
#include "tarnoli/modules/task_runner/task_state.h"
#include "tarnoli/windows_management/window_info.h"

namespace tarnoli::gui::panel {
namespace {

constexpr std::string_view kLogTarget = "tarnoli::gui::panel";

struct PanelGlobals {
  std::mutex mu;
  PanelHooks hooks;                           // guarded by mu
  std::optional<orbgui::AppCtxRef> app_ctx;   // guarded by mu
  std::optional<uint32_t> remembered_active;  // guarded by mu
};

// Allocated once and never deleted, so a detached thread or a late task can still take the mutex
// while static objects are being destroyed.
PanelGlobals& globals() {
  static auto* g = new PanelGlobals();
  return *g;
}

bool is_ours(const orbgui::AppCtxRef& ctx, uint32_t window) {
  const std::vector<orbgui::WindowId> ids = ctx->window_ids();
  return std::find(ids.begin(), ids.end(), static_cast<orbgui::WindowId>(window)) != ids.end();
}

// Main thread: whether the panel (or nothing) has the focus, so that putting it away would
// leave the user with no focused window.
bool focus_is_ours_or_none(const orbgui::AppCtxRef& ctx, const PanelHooks& hooks) {
  if (!hooks.active_window) return false;
  const std::optional<uint32_t> active = hooks.active_window();
  return !active || is_ours(ctx, *active);
}

// The close of every window, on a short-lived thread like close_all_windows_async, with the
// focus given back to the remembered window when the panel had it.
void close_panel_windows(const orbgui::AppCtxRef& ctx) {
  // The thread outlives the call, so it captures its own copies. The window ids are read on the
  // calling thread: a window opened after that is not closed.
  std::thread([ctx, ids = ctx->window_ids(), hooks = panel_hooks()] {
    bool give_back = false;
    if (hooks.activate) {
      // Asked before any window closes, because closing moves the focus. The question runs on the
      // event loop while this thread blocks; blocking the loop thread itself here would keep the
      // answer from ever coming.
      auto asking =
          orbgui::run_with_reply([ctx, hooks](orbgui::ActiveEventLoop&, const orbgui::AppCtxRef&) {
            return focus_is_ours_or_none(ctx, hooks);
          });
      // A loop that has ended gives no answer, which counts as not having the focus.
      give_back = asking.wait().value_or(false);
    }
    for (orbgui::WindowId id : ids) orbgui::close_window(ctx, id);
    if (!give_back) return;
    if (std::optional<uint32_t> w = remembered_active_window()) hooks.activate(*w);
  }).detach();
}

struct FocusCheck {
  bool shown = false;
  std::optional<uint32_t> active;
};

}  // namespace

PanelHooks desktop_panel_hooks() {
  PanelHooks h;
  h.active_window = []() -> std::optional<uint32_t> {
    const orbgui::x11::Shell* shell = orbgui::window_shell();
    // Without a shell the result is the same as for a desktop with no active window.
    if (shell == nullptr) return std::nullopt;
    return orbgui::x11::active_window(*shell);
  };
  h.activate = [](uint32_t window) {
    // The summon's time, so that the manager takes it for the user's own switch.
    if (const uint32_t t = orbgui::x11::user_time(); t != 0) hostwin_note_user_time(t);
    const auto calls = windows_management::native_window_calls();
    // Owner 0: the window alone is asked for; a window gone meanwhile answers 1.
    if (calls.activate_window != nullptr) (void)calls.activate_window(window);
  };
  return h;
}

void set_panel_hooks(PanelHooks hooks) {
  // Only an empty hook gets the default: a caller's own after_panel_shown replaces the icon
  // cache's reload and does not run beside it.
  if (!hooks.window.after_panel_shown) hooks.window.after_panel_shown = icon_cache_on_panel_show;
  std::lock_guard lk(globals().mu);
  globals().hooks = std::move(hooks);
}

// Returns a copy so that the hooks are called outside the mutex. It is not recursive, and a hook
// that reached back into these accessors would otherwise deadlock.
PanelHooks panel_hooks() {
  std::lock_guard lk(globals().mu);
  return globals().hooks;
}

void set_panel_app_ctx(std::optional<orbgui::AppCtxRef> ctx) {
  std::lock_guard lk(globals().mu);
  globals().app_ctx = std::move(ctx);
}

std::optional<orbgui::AppCtxRef> panel_app_ctx() {
  std::lock_guard lk(globals().mu);
  return globals().app_ctx;
}

std::optional<uint32_t> remembered_active_window() {
  std::lock_guard lk(globals().mu);
  return globals().remembered_active;
}

orblib::Future<ToggleOutcome> toggle_panel(orbgui::AppCtxRef ctx) {
  const PanelHooks hooks = panel_hooks();
  auto check = [ctx, hooks] {
    FocusCheck c;
    // Tests for focus, not for mere existence: a panel open behind another window counts as not
    // shown and is brought forward.
    c.shown = ctx->any_window_focused();
    if (hooks.active_window) c.active = hooks.active_window();
    return c;
  };
  std::optional<FocusCheck> answer;
  if (orbgui::is_event_loop_thread()) {
    answer = check();
  } else {
    auto asking = orbgui::run_with_reply(
        [check](orbgui::ActiveEventLoop&, const orbgui::AppCtxRef&) { return check(); });
    answer = co_await asking;
  }
  // The loop has ended: there is nothing left to show or hide.
  if (!answer) co_return ToggleOutcome{};
  if (answer->shown) {
    hide_panel(ctx);
    co_return ToggleOutcome{ToggleDecision::Hide, answer->active};
  }
  show_panel(ctx, answer->active);
  co_return ToggleOutcome{ToggleDecision::Show, answer->active};
}

void show_panel(const orbgui::AppCtxRef& ctx, std::optional<uint32_t> active) {
  // One of our own windows leaves the earlier value in place: with window 7 remembered and our own
  // window active, 7 stays. No active window at all overwrites it with none.
  if (!active || !is_ours(ctx, *active)) {
    std::lock_guard lk(globals().mu);
    globals().remembered_active = active;
  }
  // A new window is a show as well: the focus it gains cancels any waiting auto-close.
  if (ctx->count_regular_windows() == 0) {
    orbgui::panel_generation().fetch_add(1);
    orbgui::panel_auto_close().store(false);
  }
  orbgui::show_or_create_main_window(ctx, panel_hooks().window);
}

void hide_panel(const orbgui::AppCtxRef& ctx) {
  // Advanced before the closes, so an auto-close still sleeping with the older number finds a
  // mismatch and does nothing.
  orbgui::panel_generation().fetch_add(1);
  orbgui::panel_auto_close().store(false);
  close_panel_windows(ctx);
  schedule_icon_cache_trim();
}

void panel_focus_changed(const orbgui::AppCtxRef& ctx, bool focused) {
  if (focused) {
    orbgui::panel_generation().fetch_add(1);
    orbgui::panel_auto_close().store(false);
    return;
  }
  const std::optional<uint8_t> secs = behavior::behavior_auto_close_secs();
  if (!secs) {
    orbgui::panel_auto_close().store(false);
    return;
  }
  // The exchange uses the flag up, so one launch arms at most one auto-close; a second focus loss
  // without a new launch returns here.
  if (!orbgui::panel_auto_close().exchange(false)) return;
  std::optional<orbgui::AppCtxRef> target = panel_app_ctx();
  if (!target) target = ctx;
  // fetch_add returns the old value, so the 1 is added again to get the new one. From 4 the
  // counter becomes 5 and the task waits with 5; a focus gain then makes it 6 and the task closes
  // nothing. The step also cancels an auto-close armed earlier.
  const uint64_t generation = orbgui::panel_generation().fetch_add(1) + 1;
  orblib::task::spawn(auto_close_task(*target, std::chrono::seconds(*secs), generation)).detach();
}

orblib::Future<bool> auto_close_task(orbgui::AppCtxRef ctx, std::chrono::milliseconds delay,
                                     uint64_t generation) {
  auto nap = orblib::task::sleep_for(delay);
  co_await nap;
  // Checked after the sleep, since the changes that matter happen during it.
  if (orbgui::panel_generation().load(std::memory_order_seq_cst) != generation) co_return false;
  close_panel_windows(ctx);
  schedule_icon_cache_trim();
  co_return true;
}

// The context is looked up when the item is chosen, so the action may be installed before the
// context is set; without one it does nothing.
void install_dock_close_action() {
  orbgui::menu_actions_insert(std::string(orbgui::kDockCloseWindow), [] {
    if (std::optional<orbgui::AppCtxRef> ctx = panel_app_ctx()) hide_panel(*ctx);
  });
}

void quit_app(const orbgui::AppCtxRef& ctx) {
  if (std::shared_ptr<orbgui::TrayManager> tray = orbgui::TrayManager::get()) tray->remove_item();
  // Posted, never waited for: the last window's rule now finds no item and ends the loop.
  orbgui::close_all_or_exit(ctx);
}

orblib::Future<void> on_exit_body(orbgui::ExitHooks::Guard guard, std::chrono::milliseconds limit) {
  // Keeps the guard in the coroutine's frame across the awaits below, until the body returns by
  // whichever path.
  const orbgui::ExitHooks::Guard held = std::move(guard);
  std::shared_ptr<task_runner::TaskRunnerState> state = data::find_task_runner_state();
  if (!state) co_return;
  // Collected under the task lock and awaited after the block has released it, so no lock is held
  // across a suspension.
  std::vector<orblib::DataNotifier<task_runner::RunResult>> ends;
  {
    auto tasks = state->tasks.lock();
    for (auto& [id, entry] : *tasks) {
      // Runs without logging are never signalled: waiting for them would never end.
      if (entry.info.cfg.no_log) continue;
      for (auto& [run_id, run] : entry.running) {
        // Cancelled even when `run.run` is empty; such a run has no notifier and is not waited
        // for.
        run.stop.cancel();
        if (run.run) ends.push_back(run.run->result);
      }
    }
  }
  // One deadline serves all the runs: with a limit of 3000 ms, a first run that takes 2000 ms
  // leaves 1000 ms for the others together.
  const orblib::task::Instant deadline = orblib::task::Clock::now() + limit;
  size_t still_running = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    if (ends[i].is_set()) continue;
    auto ended = ends[i].wait();
    auto timeout = orblib::task::sleep_until(deadline);
    auto first = orblib::select(std::move(ended), std::move(timeout));
    auto won = co_await first;
    // Index 0 is the run's end. The timer, or no result at all, falls through to the count and
    // ends the waiting.
    if (won && won->index() == 0) continue;
    // Runs before `i` have already ended, so the count starts there. With five runs and a timeout
    // at i = 2, it looks at runs 2, 3 and 4 and skips those that have finished meanwhile.
    still_running =
        static_cast<size_t>(std::count_if(ends.begin() + static_cast<std::ptrdiff_t>(i), ends.end(),
                                          [](const auto& n) { return !n.is_set(); }));
    break;
  }
  if (still_running > 0) {
    ORB_WARN("exit: {} task runs still running after {:g} s", still_running,
             std::chrono::duration<double>(limit).count());
  }
}

void schedule_icon_cache_trim() {
  if (auto apps = data::find_system_apps_state()) system_apps::icon_cache_hide(*apps);
}

// Undoes the trim of a hide; set_panel_hooks installs it as the default after-shown hook.
void icon_cache_on_panel_show() {
  if (auto apps = data::find_system_apps_state()) system_apps::icon_cache_show(*apps);
}

}  // namespace tarnoli::gui::panel
