/*
 * A summon either shows hidden windows or starts a coroutine that builds the one main window. The
 * coroutine holds the creation lock throughout, reads the saved frame under the frame-key lock,
 * sets the icon, loads the preferences and turns all of it into attributes for the create hook.
 * Scale, theme mode and title are applied to the finished window. File reads go through
 * spawn_blocking, and work that belongs to the main thread goes through run_with_reply.
 */
#include "orbgui/ui/main_window/main_window.h"

#include <cmath>

#include "orbgui/app/app_event.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/localization/tr_templates.h"
#include "orbgui/platform/platform_queries.h"
#include "orbgui/platform/x11/x11_monitor.h"
#include "orbgui/ui/main_window/window_rects_widget.h"
#include "orbgui/ui/tools/app_icon.h"
#include "orbgui/ui/ui_str/ui_str.h"
#include "orbgui/window/window_shell.h"
#include "orblib/macros/logger.h"
#include "orblib/sync/async_lock.h"
#include "orblib/task/task.h"

namespace orbgui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::app_utils::tool_methods";

// Allocated once and never deleted, so a coroutine still waiting at process exit cannot meet a
// destroyed lock. The int carries no information; only the exclusion counts.
orblib::AsyncLock<int>& creation_lock() {
  static auto* lock = new orblib::AsyncLock<int>(0);
  return *lock;
}

// Light gives 0, Dark 1 and no theme 2, the numbers that SetThemeMode carries.
uint8_t theme_mode(std::optional<Theme> t) {
  if (!t) return 2;
  return *t == Theme::Dark ? 1 : 0;
}

}  // namespace

std::atomic<uint64_t>& panel_generation() {
  static std::atomic<uint64_t> g{0};
  return g;
}

std::atomic<bool>& panel_auto_close() {
  static std::atomic<bool> f{false};
  return f;
}

MainWindowHooks launcher_main_window_hooks(
    std::function<orblib::Future<orblib::Result<std::shared_ptr<AppWindow>>>(WindowAttributes,
                                                                             FrameKeyLock)>
        create,
    std::function<void()> after_panel_shown) {
  MainWindowHooks hooks;
  hooks.create = std::move(create);
  hooks.after_panel_shown = std::move(after_panel_shown);
  hooks.icon = ui::tools::generated_app_icon();
  hooks.place = place_on_pointer_monitor;
  return hooks;
}

// Without a shell there is no monitor to ask about; none then makes create_app_window keep the
// saved position.
std::optional<PhysicalPosition> place_on_pointer_monitor(PhysicalSize outer) {
  const x11::Shell* shell = window_shell();
  if (shell == nullptr) return std::nullopt;
  return x11::centred_on(x11::monitor_under_pointer(*shell), outer);
}

// The result is a copy, so it stays valid after `prefs` changes or goes away. A number with no
// matching preference, such as 200, gives none.
std::optional<std::string> ui_pref_value(const AppPrefs<UiPrefsKey>& prefs, uint8_t key) {
  auto v = prefs.get(static_cast<UiPrefsKey>(key));
  if (!v) return std::nullopt;
  return std::string(*v);
}

// The quotes belong to the stored text and the match is exact: Dark without quotes, or a quoted
// lower-case dark, gives none.
std::optional<ThemeType> parse_theme_pref(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  if (*text == "\"Light\"") return ThemeType::Light;
  if (*text == "\"Dark\"") return ThemeType::Dark;
  return std::nullopt;
}

std::optional<Theme> theme_from_prefs(const AppPrefs<UiPrefsKey>& prefs) {
  const auto t = parse_theme_pref(prefs.get(UiPrefsKey::Theme));
  if (!t) return std::nullopt;
  return *t == ThemeType::Dark ? Theme::Dark : Theme::Light;
}

std::optional<float> ui_scale_pref(const AppPrefs<UiPrefsKey>& prefs) {
  auto v = prefs.get(UiPrefsKey::UiScale);
  if (!v) return std::nullopt;
  // NaN compares false with both bounds, so isfinite is what keeps it out. The bounds themselves
  // are accepted.
  auto f = parse_normalized_number(*v);
  if (!f || !std::isfinite(*f) || *f < kUiScalePrefMin || *f > kUiScalePrefMax) {
    // The text may be long or binary: only its length goes into the log.
    ORB_WARN("Ignored the stored ui scale ({} bytes): not a number in {}..{}", v->size(),
             kUiScalePrefMin, kUiScalePrefMax);
    return std::nullopt;
  }
  return *f;
}

std::optional<uint32_t> ui_scale_from_prefs(const AppPrefs<UiPrefsKey>& prefs) {
  auto f = ui_scale_pref(prefs);
  if (!f) return std::nullopt;
  // Fixed point with 1024 as 1.0: a stored 1.25 becomes 1280. The range check before it limits the
  // result to 256..8192, so the cast cannot meet a negative or oversized value.
  return static_cast<uint32_t>(std::round(static_cast<double>(*f) * 1024.0));
}

WindowAttributes main_window_attributes(std::string title,
                                        const std::optional<WindowRectStatus>& saved,
                                        std::optional<Theme> theme) {
  WindowAttributes a;
  a.title = std::move(title);
  a.panel = true;
  a.decorations = false;
  a.main_window = true;
  if (saved) {
    a.maximized = saved->maximized;
    // A maximized record passes on neither size nor position, which leaves both optionals empty.
    if (!saved->maximized) {
      // Size comes from the inner rectangle and position from the outer one. An inner rectangle at
      // (10, 40) of 640x480 inside an outer one at (10, 12) gives 640x480 at (10, 12).
      a.inner_size = saved->inner.size;
      a.position = PhysicalPosition{static_cast<double>(saved->outter.pos.x),
                                    static_cast<double>(saved->outter.pos.y)};
    }
  }
  a.theme = theme;
  return a;
}

std::function<orblib::Future<orblib::Result<std::shared_ptr<AppWindow>>>(WindowAttributes,
                                                                         FrameKeyLock)>
app_window_factory(AppCtxRef ctx, std::function<UiWidgetBox()> content,
                   NativeWindowFactory native) {
  // The returned function can be called again after a failed creation, so `ctx`, `content` and
  // `native` are kept and copied from, while the attributes and lock of each call are moved on.
  // `content` runs per call, giving each window its own root.
  return [ctx = std::move(ctx), content = std::move(content), native = std::move(native)](
             WindowAttributes attrs, FrameKeyLock lock) {
    UiWidgetBox root = make_widget<WindowRectsWidget>(content(), std::move(lock), FrameSaveTiming{},
                                                      FrameOnMount::Keep);
    return AppWindow::create(ctx, std::move(attrs), ViewParts{std::move(root), native});
  };
}

// Both parameters are taken by value because the task outlives the call that spawned it;
// references would dangle after the first suspension.
orblib::Future<void> create_app_window(AppCtxRef ctx, MainWindowHooks hooks) {
  auto take = creation_lock().lock();
  // The guard lives until the coroutine returns by whichever path, so a failed creation also frees
  // the lock for the next summon.
  auto creating = co_await take;
  // One main window: a second summon that waited for the lock finds the first one.
  if (ctx->count_regular_windows() > 0) co_return;

  const std::string title = TrTemplates::current(*ctx)->translate(LcText{kMainWindowTitleKey, {}});
  FrameKeyLock frame_lock = std::make_shared<orblib::AsyncLock<uint8_t>>(kMainWindowFrameKey);
  std::optional<WindowRectStatus> saved;
  {
    // The inner scope drops the key guard before the create hook receives `frame_lock`. Held
    // longer, it would shut out the frame saving that shares this lock.
    auto take_key = frame_lock->lock();
    auto key = co_await take_key;
    const uint8_t k = *key;
    auto load = orblib::task::spawn_blocking([k] { return load_window_rect_status(k); });
    auto loaded = co_await load;
    // An unreadable record counts as none: the window opens with its default frame.
    if (loaded) saved = *loaded;
  }
  if (hooks.icon) {
    auto set_icon = run_with_reply([icon = *hooks.icon](ActiveEventLoop&, const AppCtxRef&) {
      set_application_icon(icon.rgba, icon.width, icon.height);
    });
    // Awaited so that the icon is in place before the window exists; creation goes on whatever the
    // reply.
    auto iconed = co_await set_icon;
    (void)iconed;
  }
  auto read_prefs = orblib::task::spawn_blocking([] { return AppPrefs<UiPrefsKey>::load(); });
  AppPrefs<UiPrefsKey> prefs = co_await read_prefs;
  WindowAttributes attrs = main_window_attributes(title, saved, theme_from_prefs(prefs));
  if (hooks.place && !attrs.maximized) {
    // Frameless: the outer size is the inner one.
    const PhysicalSize size = attrs.inner_size.value_or(kMainWindowDefaultSize);
    // Written back so that the window opens with the very size its position was computed for. With
    // no saved frame that is 800x600.
    attrs.inner_size = size;
    auto placing = run_with_reply(
        [place = hooks.place, size](ActiveEventLoop&, const AppCtxRef&) { return place(size); });
    // The outer optional is empty when no reply came, the inner one when `place` had no answer. In
    // both cases the position from the saved frame stands.
    std::optional<std::optional<PhysicalPosition>> placed = co_await placing;
    if (placed && *placed) attrs.position = **placed;
  }

  auto make = hooks.create(attrs, frame_lock);
  auto made = co_await make;
  if (!made) {
    ORB_ERROR("Failed to create app window: {}", made.error());
    co_return;
  }
  std::shared_ptr<AppWindow> window = *made;
  const UiNodePtr root = window->view_root();
  // Read a second time because creation may take a while: a preference stored meanwhile still
  // reaches the scale and theme events below.
  auto reread = orblib::task::spawn_blocking([] { return AppPrefs<UiPrefsKey>::load(); });
  prefs = co_await reread;
  // Without a stored scale or a root node no event is sent; the theme below follows the same rule.
  if (auto scale = ui_scale_from_prefs(prefs); scale && root) {
    send_app_event(app_ev::SetUiScale{root, *scale});
  }
  if (auto theme = theme_from_prefs(prefs); theme && root) {
    send_app_event(app_ev::SetThemeMode{theme_mode(theme), root});
  }
  // The title last, once the window shows its content.
  auto set_title = run_with_reply([window, title](ActiveEventLoop&, const AppCtxRef&) {
    // Kept as the key, so that a change of language retitles the window.
    window->runtime().title = make_boxed<UiStr>(UiStr::lc(LcText{kMainWindowTitleKey, {}}));
    // The native window gets the translated text, and may be absent, in which case only the key
    // above is kept.
    if (auto native = window->state().lock()->native_window) native->set_title(title);
  });
  auto titled = co_await set_title;
  (void)titled;
}

void show_or_create_main_window(const AppCtxRef& ctx, const MainWindowHooks& hooks) {
  bool shown = false;
  // On the main thread the call is made directly: waiting there for a reply that the same thread's
  // loop must produce would never end.
  if (is_main_thread()) {
    shown = show_hidden_windows(ctx);
  } else {
    auto answer =
        run_with_reply([](ActiveEventLoop&, const AppCtxRef& c) { return show_hidden_windows(c); });
    // No reply counts as nothing shown and leads to creation, where the window count still
    // prevents a second main window.
    shown = answer.wait().value_or(false);
  }
  if (shown) {
    // Only a reshow advances the generation and clears the auto-close flag; the creation path
    // below leaves both alone.
    panel_generation().fetch_add(1, std::memory_order_acq_rel);
    panel_auto_close().store(false, std::memory_order_release);
    if (hooks.after_panel_shown) hooks.after_panel_shown();
    return;
  }
  // Runs before the task is spawned, so it marks the summon and does not mean that a window exists
  // or that creation will succeed.
  if (hooks.after_panel_shown) hooks.after_panel_shown();
  (void)orblib::task::spawn(create_app_window(ctx, hooks));
}

}  // namespace orbgui
