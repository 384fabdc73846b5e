// The launcher's main window: one at a time behind a process-wide creation lock, titled by
// translation key 78, a panel (above the others, out of the taskbar and pager, no frame)
// of the size it was saved with (frame key 2), centred on the monitor under the pointer,
// themed and scaled from the UI preferences. The window itself comes from a factory (the app
// window's creation and the launcher's root content belong to their own modules).
//
//   show_or_create_main_window(ctx, hooks);   // the summon action
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/frame_saver.h"
#include "orbgui/app_utils/app_prefs.h"
#include "orbgui/app_utils/window_rect_status.h"
#include "orbgui/ui/theme/theme.h"
#include "orbgui/ui/ui_input/app_window_create.h"
#include "orblib/task/future.h"

namespace orbgui {

inline constexpr uint32_t kMainWindowTitleKey = 78;
inline constexpr uint8_t kMainWindowFrameKey = 2;

struct MainWindowHooks {
  // Creates the window (native window, surface, view around the root content wrapped for
  // frame saving with `frame_lock`) and enters it into the context's map.
  std::function<orblib::Future<orblib::Result<std::shared_ptr<AppWindow>>>(
      WindowAttributes attributes, FrameKeyLock frame_lock)>
      create;
  // The launcher's work after its window is shown or about to be created (icon refresh).
  std::function<void()> after_panel_shown;
  // The application icon, set (on the main thread) before the window is created; the shell
  // puts it on every window as _NET_WM_ICON.
  std::optional<WindowIcon> icon;
  // Where a window of this outer size goes, asked on the main thread before creation; none
  // (or no function) keeps the saved position.
  std::function<std::optional<PhysicalPosition>(PhysicalSize outer)> place;
};

// The size a window without a saved frame opens with.
inline constexpr PhysicalSize kMainWindowDefaultSize{800, 600};

// The launcher's placement: centred on the monitor under the pointer of the process's
// window shell; none before the shell runs.
std::optional<PhysicalPosition> place_on_pointer_monitor(PhysicalSize outer);

// The launcher's hooks: the window factory and the after-shown work, with the program's
// own image (decoded once per process) as the window icon.
MainWindowHooks launcher_main_window_hooks(
    std::function<orblib::Future<orblib::Result<std::shared_ptr<AppWindow>>>(WindowAttributes,
                                                                             FrameKeyLock)>
        create,
    std::function<void()> after_panel_shown);

// The launcher's panel generation counter and auto-close flag.
std::atomic<uint64_t>& panel_generation();
std::atomic<bool>& panel_auto_close();

// The text of UI preference `key`: the pending value, else the loaded one; none when unset.
std::optional<std::string> ui_pref_value(const AppPrefs<UiPrefsKey>& prefs, uint8_t key);
// "\"Light\"" and "\"Dark\"" give a theme type; none, null and anything else give none.
std::optional<ThemeType> parse_theme_pref(std::optional<std::string_view> text);
// The theme preference through parse_theme_pref; none follows the system.
std::optional<Theme> theme_from_prefs(const AppPrefs<UiPrefsKey>& prefs);
// Stored scales outside this range are hand edits or damage, never a choice of the page.
inline constexpr float kUiScalePrefMin = 0.25f;
inline constexpr float kUiScalePrefMax = 8.0f;
// Key 0 when it parses to a finite scale in [0.25, 8]; anything else stored is none, with
// one Warn.
std::optional<float> ui_scale_pref(const AppPrefs<UiPrefsKey>& prefs);
// ui_scale_pref × 1024, rounded half away from zero.
std::optional<uint32_t> ui_scale_from_prefs(const AppPrefs<UiPrefsKey>& prefs);
// The attributes before creation: the title, the panel style and the main-window mark, the
// saved frame (maximized, or the inner size and the outer position), the theme.
WindowAttributes main_window_attributes(std::string title,
                                        const std::optional<WindowRectStatus>& saved,
                                        std::optional<Theme> theme);

// The hooks' window factory over AppWindow::create: `content` builds the launcher's root
// content, which goes into the window wrapped by a WindowRectsWidget with the frame-key
// lock (which keeps the position the window was created at); `native` null makes the
// window with the process's shell.
std::function<orblib::Future<orblib::Result<std::shared_ptr<AppWindow>>>(WindowAttributes,
                                                                         FrameKeyLock)>
app_window_factory(AppCtxRef ctx, std::function<UiWidgetBox()> content,
                   NativeWindowFactory native = nullptr);

// The main-window task; failures are logged ("Failed to create app window: {}").
orblib::Future<void> create_app_window(AppCtxRef ctx, MainWindowHooks hooks);
// Shows the hidden windows, or starts create_app_window when there is none.
void show_or_create_main_window(const AppCtxRef& ctx, const MainWindowHooks& hooks);

}  // namespace orbgui
