#include "orbgui/ui/main_window/main_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "orbgui/localization/tr_templates.h"
#include "orbgui/platform/platform_queries.h"
#include "orbgui/test_support/app_test_support.h"
#include "orblib/task/timer.h"
#include "orblib/test_support/child_process.h"

namespace orbgui {
namespace i18n {
extern const unsigned char kLauncherTestTr[];
// The array is declared without a bound, so sizeof cannot give its length and the size has to come
// separately.
extern const size_t kLauncherTestTrSize;
}  // namespace i18n

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The hooks capture `this`, so a test must wait for the creations it started before it ends.
class MainWindowTest : public test_support::AppLoopTest {
 protected:
  void SetUp() override {
    AppLoopTest::SetUp();
    // mkdtemp overwrites the six X characters in place, which needs a writable string, and gives
    // each test its own directory.
    std::string tmpl = (fs::temp_directory_path() / "orb_main_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_env_ = old;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    ctx_ = test_support::make_test_ctx();
  }
  void TearDown() override {
    // An empty `saved_env_` means the variable was not set before, so it is removed instead of
    // being set to an empty text.
    if (saved_env_) {
      ::setenv("XDG_DATA_HOME", saved_env_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    fs::remove_all(root_);
    AppLoopTest::TearDown();
  }
  void use_locale(const char* locale) {
    ctx_->lock().lock()->locale = locale;
    TrTemplates::set_locale(*ctx_);
    TrTemplates::add_resource(*ctx_, {i18n::kLauncherTestTr, i18n::kLauncherTestTrSize});
  }
  // A factory that takes a while, as the real one does, then enters a stand-in window.
  MainWindowHooks hooks() {
    MainWindowHooks h;
    h.create =
        [this](WindowAttributes a,
               FrameKeyLock lock) -> orblib::Future<orblib::Result<std::shared_ptr<AppWindow>>> {
      {
        // The guard ends before the co_await below: a std::mutex must be unlocked by the thread
        // that locked it, and a coroutine may resume on another.
        std::lock_guard g(m_);
        attrs_.push_back(a);
        locks_.push_back(lock);
      }
      // For these 50 ms the window is not yet in the context, so a second summon sees a count of
      // zero and only the creation lock can hold it back.
      auto nap = orblib::task::sleep_for(50ms);
      co_await nap;
      auto w = test_support::stand_in_window(WindowId(1000 + attrs_.size()));
      // This is what raises count_regular_windows, the value that both the tests and
      // create_app_window look at.
      ctx_->insert_window(w.window);
      co_return w.window;
    };
    h.after_panel_shown = [this] { ++after_shown_; };
    return h;
  }
  size_t creations() {
    std::lock_guard g(m_);
    return attrs_.size();
  }

  fs::path root_;
  std::optional<std::string> saved_env_;
  AppCtxRef ctx_;
  // Guards `attrs_` and `locks_` while the create hook appends to them. The tests index the
  // vectors directly once the creation they waited for is over.
  std::mutex m_;
  std::vector<WindowAttributes> attrs_;
  std::vector<FrameKeyLock> locks_;
  std::atomic<int> after_shown_{0};
};

TEST_F(MainWindowTest, SummoningTwiceQuicklyMakesOneWindowTitledInTheLocale) {
  use_locale("zh-CN");
  show_or_create_main_window(ctx_, hooks());
  show_or_create_main_window(ctx_, hooks());
  ASSERT_TRUE(test_support::run_until(ctx_, [&] { return ctx_->count_regular_windows() == 1; }));
  // 300 ms is well beyond the factory's 50 ms, so a wrongly started second creation would have
  // been recorded by then.
  const auto settle = std::chrono::steady_clock::now() + 300ms;
  test_support::run_until(ctx_, [&] { return std::chrono::steady_clock::now() > settle; });
  EXPECT_EQ(creations(), 1u);
  EXPECT_EQ(ctx_->count_regular_windows(), 1u);
  // The after-shown hook runs once per summon, even for the one whose task then finds a window and
  // returns.
  EXPECT_EQ(after_shown_.load(), 2);
  EXPECT_EQ(attrs_[0].title, "启动器");
  uint8_t key = 0;
  ASSERT_TRUE(test_support::run_until(ctx_, [&] {
    // Polled, since try_lock fails while the key is held elsewhere. Success also shows that the
    // guard used for loading the frame was released. `key` starts at 0, so a value never read
    // could not pass for 2.
    auto g = locks_[0]->try_lock();
    if (g) key = **g;
    return g.has_value();
  }));
  EXPECT_EQ(key, kMainWindowFrameKey);
}

TEST_F(MainWindowTest, AHiddenWindowIsShownNotRecreated) {
  auto w = test_support::stand_in_window(WindowId(7));
  w.native->visible = false;
  ctx_->insert_window(w.window);
  const uint64_t gen = panel_generation().load();
  panel_auto_close() = true;
  show_or_create_main_window(ctx_, hooks());
  // Either raising or focusing the window counts as showing it.
  EXPECT_GE(w.native->ordered_front.load() + w.native->focused.load(), 1);
  EXPECT_EQ(panel_generation().load(), gen + 1);
  EXPECT_FALSE(panel_auto_close().load());
  EXPECT_EQ(after_shown_.load(), 1);
  // The factory records its call before its nap, so 150 ms is ample for a stray creation to show
  // up.
  const auto settle = std::chrono::steady_clock::now() + 150ms;
  test_support::run_until(ctx_, [&] { return std::chrono::steady_clock::now() > settle; });
  EXPECT_EQ(creations(), 0u);
}

TEST_F(MainWindowTest, SavedFrameThemeAndScaleFromThePreferences) {
  use_locale("en-US");
  // The rectangles differ in their y (40 and 12) and height (480 and 508), so the expectations
  // below reveal which one the size and the position were taken from.
  const WindowRectStatus saved{false, {{10, 40}, {640, 480}}, {{10, 12}, {640, 508}}};
  ASSERT_TRUE(store_window_rect_status(kMainWindowFrameKey, saved));
  auto p = AppPrefs<UiPrefsKey>::load();
  p.set(UiPrefsKey::Theme, "\"Dark\"");
  p.set(UiPrefsKey::UiScale, "1.25");
  ASSERT_TRUE(p.save());
  // The launcher's hooks carry the program's image; any icon goes to the shell.
  const MainWindowHooks launcher = launcher_main_window_hooks(hooks().create, nullptr);
  ASSERT_TRUE(launcher.icon.has_value());
  EXPECT_EQ(launcher.icon->width, 256u);
  EXPECT_EQ(launcher.icon->rgba.size(), size_t{256} * 256 * 4);
  // No `place` function is set here, so the saved position must survive; a placement would
  // overwrite it.
  MainWindowHooks h = hooks();
  // Two pixels by one at four bytes each make the 8 bytes, small enough to tell apart from the
  // program's own image.
  h.icon = WindowIcon{2, 1, std::vector<uint8_t>(8, 0x7f)};
  show_or_create_main_window(ctx_, h);
  ASSERT_TRUE(test_support::run_until(ctx_, [&] { return ctx_->count_regular_windows() == 1; }));
  ASSERT_EQ(creations(), 1u);
  ASSERT_TRUE(application_icon().has_value());
  EXPECT_EQ(application_icon()->width, 2u);
  EXPECT_EQ(application_icon()->rgba, h.icon->rgba);
  const WindowAttributes& a = attrs_[0];
  EXPECT_EQ(a.title, "Launcher");
  EXPECT_EQ(a.inner_size, (PhysicalSize{640, 480}));
  EXPECT_EQ(a.position, (PhysicalPosition{10, 12}));
  EXPECT_FALSE(a.maximized);
  EXPECT_EQ(a.theme, Theme::Dark);

  auto reload = AppPrefs<UiPrefsKey>::load();
  // 1.25 × 1024 = 1280.
  EXPECT_EQ(ui_scale_from_prefs(reload), 1280u);
  // Hand edits outside 0.25..8 are no zoom at all, not 0 or 4,194,304.
  for (const char* bad : {"-3", "1e308", "0.2", "8.5", "inf"}) {
    reload.set(UiPrefsKey::UiScale, bad);
    EXPECT_EQ(ui_scale_from_prefs(reload), std::nullopt) << bad;
  }
  // The upper bound is inclusive: 8 × 1024 = 8192.
  reload.set(UiPrefsKey::UiScale, "8");
  EXPECT_EQ(ui_scale_from_prefs(reload), 8192u);
  reload.set(UiPrefsKey::UiScale, "null");
  EXPECT_EQ(ui_scale_from_prefs(reload), std::nullopt);
  reload.set(UiPrefsKey::Theme, "null");
  EXPECT_EQ(theme_from_prefs(reload), std::nullopt);
  reload.set(UiPrefsKey::Theme, "\"Light\"");
  EXPECT_EQ(theme_from_prefs(reload), Theme::Light);
  // The pending value first; the theme text read one way everywhere.
  EXPECT_EQ(ui_pref_value(reload, static_cast<uint8_t>(UiPrefsKey::Theme)), "\"Light\"");
  EXPECT_EQ(ui_pref_value(reload, static_cast<uint8_t>(UiPrefsKey::UiScale)), "null");
  EXPECT_EQ(ui_pref_value(reload, 200), std::nullopt);
  EXPECT_EQ(parse_theme_pref(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_theme_pref("\"Dark\""), ThemeType::Dark);
  EXPECT_EQ(parse_theme_pref("Dark"), std::nullopt);
  EXPECT_EQ(parse_theme_pref("\"dark\""), std::nullopt);

  // A maximized record opens maximized at the shell's size; an unreadable one is ignored.
  const WindowAttributes m =
      main_window_attributes("t", WindowRectStatus{true, {}, {}}, std::nullopt);
  EXPECT_TRUE(m.maximized);
  EXPECT_FALSE(m.inner_size.has_value());
}

TEST_F(MainWindowTest, AFailedCreationIsLoggedAndTheNextSummonTriesAgain) {
  use_locale("en-US");
  // An unreadable frame record counts as none: the shell's default frame.
  auto p = AppPrefs<UiPrefsKey>::load();
  // The cast puts raw text under key 2, where the frame record is read. It has `maximized` but no
  // rectangles, so the whole record must be dropped; had it been half accepted, the window would
  // have opened maximized.
  p.set(static_cast<UiPrefsKey>(kMainWindowFrameKey), R"({"maximized":true})");
  ASSERT_TRUE(p.save());
  MainWindowHooks failing = hooks();
  std::atomic<int> tries{0};
  // Captures by reference, so `tries` must outlive the task; the wait for the log line below sees
  // to it that the hook has run.
  failing.create = [&](WindowAttributes a,
                       FrameKeyLock) -> orblib::Future<orblib::Result<std::shared_ptr<AppWindow>>> {
    {
      std::lock_guard g(m_);
      attrs_.push_back(a);
    }
    ++tries;
    co_return std::unexpected(orblib::Error("no display"));
  };
  std::string logged;
  {
    // Capture starts before the summon so that no output is missed, and peek leaves the text in
    // place for take.
    orblib::test_support::StdoutCapture capture;
    show_or_create_main_window(ctx_, failing);
    ASSERT_TRUE(test_support::run_until(ctx_, [&] {
      return capture.peek().find("Failed to create app window") != std::string::npos;
    }));
    logged = capture.take();
  }
  EXPECT_NE(logged.find("ERROR [orbgui::app_utils::tool_methods] Failed to create app window: "
                        "no display"),
            std::string::npos)
      << logged;
  EXPECT_EQ(ctx_->count_regular_windows(), 0u);
  ASSERT_EQ(creations(), 1u);
  EXPECT_FALSE(attrs_[0].maximized);
  EXPECT_FALSE(attrs_[0].inner_size.has_value());
  EXPECT_FALSE(attrs_[0].position.has_value());

  // The creation lock was let go: the next summon creates.
  show_or_create_main_window(ctx_, hooks());
  ASSERT_TRUE(test_support::run_until(ctx_, [&] { return ctx_->count_regular_windows() == 1; }));
  // The second summon uses the ordinary hooks, so the failing factory stays at one call, while
  // `attrs_` holds an entry from each factory.
  EXPECT_EQ(tries.load(), 1);
  EXPECT_EQ(creations(), 2u);
}

}  // namespace
}  // namespace orbgui
