// The launcher's main window for real: Xvfb with openbox, windows made by AppWindow::create
// around a placeholder root content, the UI preferences in a data directory of the test's.
// The frame test waits for the saves' real delays (1.1 s after the last change), a few
// seconds in all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/window_frame.h"
#include "orbgui/app_utils/app_prefs.h"
#include "orbgui/localization/framework_resource.h"
#include "orbgui/localization/tr_templates.h"
#include "orbgui/test_support/x_app_fixture.h"
#include "orbgui/ui/main_window/main_window.h"
#include "orbgui/ui/main_window/window_rects_widget.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_str/ui_str.h"
#include "orbgui/ui/ui_view/view_root.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orbgui/window/x11_native_window.h"

namespace orbgui {
namespace i18n {
extern const unsigned char kLauncherTestTr[];
extern const size_t kLauncherTestTrSize;
}  // namespace i18n

namespace {

using namespace std::chrono_literals;

// Stands in for the launcher's home: fills the view and shows the placeholder text (key 35),
// translated by the window's context.
class HomeStandIn final : public UiWidgetBase<HomeStandIn> {
 public:
  explicit HomeStandIn(std::string* shown) : shown_(shown) {}
  void update_impl(UiContextData& ctx) override {
    *shown_ = UiStr::lc(LcText{35, {}}).to_text(ctx);
  }
  UnitLayoutRes layout_impl(const UiLayoutInfo&, UiContextMeta& meta) override {
    return {{0, 0}, {meta.view_scale.width, meta.view_scale.height}};
  }
  void debug_fmt(std::string& out) const { out += "HomeStandIn"; }

  WidgetNode node;

 private:
  std::string* shown_;
};

class MainWindowX11Test : public test_support::XAppTest {
 protected:
  void SetUp() override {
    XAppTest::SetUp();
    if (const char* old = std::getenv("LANGUAGE")) language_ = old;
    ::setenv("LANGUAGE", "zh_CN", 1);
    // The locale from the environment, as the launcher's context has it.
    start(/*window_manager=*/true,
          AppCtxRef::create(
              AppCtxInit{std::make_unique<test_support::ScriptedApp>(), "", nullptr, nullptr}));
    if (IsSkipped() || HasFatalFailure()) return;
    TrTemplates::set_locale(*ctx_);
    TrTemplates::add_resource(*ctx_, framework_tr_resource());
    TrTemplates::add_resource(*ctx_, {i18n::kLauncherTestTr, i18n::kLauncherTestTrSize});
    hooks_.create = app_window_factory(
        ctx_,
        [this] {
          ++contents_;
          auto home = make_widget<HomeStandIn>(&shown_);
          content_node_ = home.ui_node();
          return home;
        },
        native_factory());
  }
  void TearDown() override {
    XAppTest::TearDown();
    if (language_) {
      ::setenv("LANGUAGE", language_->c_str(), 1);
    } else {
      ::unsetenv("LANGUAGE");
    }
  }

  // The main window once it is titled (the last step of its creation).
  std::shared_ptr<AppWindow> summoned() {
    std::shared_ptr<AppWindow> w;
    EXPECT_TRUE(run_until([&] {
      const auto ids = ctx_->window_ids();
      w = ids.empty() ? nullptr : ctx_->get_window(ids[0]);
      return w && w->runtime().title != nullptr && w->native() && w->native()->is_visible();
    }));
    return w;
  }
  std::optional<WindowRectStatus> saved() {
    auto r = load_window_rect_status(kMainWindowFrameKey);
    return r ? *r : std::nullopt;
  }
  // Each save renames a new file over the old one.
  ino_t prefs_file() const {
    struct stat st {};
    const std::string path = data_.path() + "/tarnoli/ui_prefs.json";
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  test_support::ScopedDataHome data_;
  std::optional<std::string> language_;
  MainWindowHooks hooks_;
  std::atomic<int> contents_{0};
  UiNodePtr content_node_;
  std::string shown_;
};

TEST_F(MainWindowX11Test, OneWindowTitledInTheUsersLanguageShownAgainWhenHidden) {
  EXPECT_EQ(ctx_->lock().lock()->locale, "zh-CN");
  show_or_create_main_window(ctx_, hooks_);
  show_or_create_main_window(ctx_, hooks_);
  std::shared_ptr<AppWindow> w = summoned();
  ASSERT_NE(w, nullptr);
  run_for(200ms);
  EXPECT_EQ(ctx_->count_regular_windows(), 1u);
  EXPECT_EQ(contents_, 1) << "the second summon found the window and built nothing";

  const std::string id = std::to_string(w->id());
  EXPECT_EQ(server_->output({"xprop", "-id", id, "-notype", "_NET_WM_NAME"}),
            "_NET_WM_NAME = \"启动器\"\n");
  ASSERT_TRUE(run_until([&] { return !shown_.empty(); }));
  EXPECT_EQ(shown_, "加载中...");
  {
    std::shared_ptr<UiView> view = ui_view_of(*w);
    std::lock_guard lk(view->lock);
    ASSERT_EQ(view_root_of(*view)->layers().size(), 1u);
    UiWidgetBox& root = view_root_of(*view)->layers()[0].widget;
    ASSERT_NE(root.as_any_mut().downcast<WindowRectsWidget>(), nullptr);
    EXPECT_EQ(root.children().get_mut(0).widget_mut().ui_node(), content_node_);
  }

  // Hidden, then summoned: the same window comes back.
  const uint64_t generation = panel_generation().load();
  std::static_pointer_cast<X11NativeWindow>(w->native())->x11_window()->set_visible(false);
  ASSERT_TRUE(run_until([&] { return !w->native()->is_visible(); }));
  show_or_create_main_window(ctx_, hooks_);
  ASSERT_TRUE(run_until([&] { return w->native()->is_visible(); }));
  run_for(200ms);
  EXPECT_EQ(ctx_->window_ids(), std::vector<WindowId>{w->id()});
  EXPECT_EQ(contents_, 1);
  EXPECT_EQ(panel_generation().load(), generation + 1);
}

TEST_F(MainWindowX11Test, TheFrameIsSavedAfterMovesAndResizesAndRestoredOnTheNextRun) {
  show_or_create_main_window(ctx_, hooks_);
  std::shared_ptr<AppWindow> w = summoned();
  ASSERT_NE(w, nullptr);
  // A new window saves its first frame.
  ASSERT_TRUE(run_until([&] { return saved().has_value(); }));
  const ino_t first = prefs_file();

  // A move, then 20 resizes within a second: one write, 1.1 s after the last.
  const std::string id = std::to_string(w->id());
  std::vector<std::string> script{"windowmove", id, "120", "90"};
  for (int i = 1; i <= 20; ++i) {
    script.insert(script.end(), {"sleep", "0.05", "windowsize", id, std::to_string(300 + 5 * i),
                                 std::to_string(200 + 3 * i)});
  }
  std::vector<ino_t> files{first};
  const auto note_writes = [&] {
    if (prefs_file() != files.back()) files.push_back(prefs_file());
  };
  ASSERT_TRUE(drive(script, [&] {
    note_writes();
    return true;
  }));
  const auto last_change = std::chrono::steady_clock::now();
  EXPECT_EQ(files.size(), 1u) << "nothing is written while changes come";
  ASSERT_TRUE(run_until([&] {
    note_writes();
    return files.size() > 1;
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - last_change, 1000ms);
  test_support::run_until(
      ctx_,
      [&] {
        note_writes();
        return false;
      },
      300ms);
  EXPECT_EQ(files.size(), 2u) << "one write";

  auto prefs = AppPrefs<UiPrefsKey>::load();
  auto text = prefs.get(static_cast<UiPrefsKey>(kMainWindowFrameKey));
  ASSERT_TRUE(text.has_value());
  auto record = parse_window_rect_status(*text);
  ASSERT_TRUE(record.has_value()) << *text;
  EXPECT_EQ(*text, to_json(*record)) << "compact";
  EXPECT_FALSE(record->maximized);
  EXPECT_EQ(record->inner.size, (PhysicalSize{400, 260}));
  const FrameQuery now = query_window_frame(ctx_, w->id());
  EXPECT_EQ(record->inner, now.inner);
  EXPECT_EQ(record->outter, now.outer);

  // The next run opens where this one was left.
  close_window(ctx_, w->id());
  w.reset();
  ASSERT_TRUE(run_until([&] { return ctx_->window_ids().empty(); }));
  show_or_create_main_window(ctx_, hooks_);
  std::shared_ptr<AppWindow> again = summoned();
  ASSERT_NE(again, nullptr);
  FrameQuery q;
  EXPECT_TRUE(run_until([&] {
    q = query_window_frame(ctx_, again->id());
    return q.inner == record->inner && q.outer == record->outter;
  })) << "at "
      << q.outer.pos.x << "," << q.outer.pos.y << " " << q.inner.size.width << "x"
      << q.inner.size.height;
}

TEST_F(MainWindowX11Test, LeavingTheMaximizedStatePutsTheSavedFrameBack) {
  show_or_create_main_window(ctx_, hooks_);
  std::shared_ptr<AppWindow> w = summoned();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(run_until([&] { return saved().has_value(); }));
  // A normal frame that is not where the window is: only the saved record can bring the
  // window there, the window manager restores the frame it had before.
  const FrameQuery before = query_window_frame(ctx_, w->id());
  WindowRectStatus elsewhere{false, before.inner, before.outer};
  elsewhere.inner.size = {333, 222};
  elsewhere.outter.pos = {before.outer.pos.x + 40, before.outer.pos.y + 30};
  elsewhere.outter.size = {before.outer.size.width - before.inner.size.width + 333,
                           before.outer.size.height - before.inner.size.height + 222};
  ASSERT_TRUE(store_window_rect_status(kMainWindowFrameKey, elsewhere));

  w->native()->set_maximized(true);
  ASSERT_TRUE(run_until([&] { return w->native()->is_maximized(); }));
  // Saved while maximized: the normal frame is kept.
  ASSERT_TRUE(run_until([&] { return saved() && saved()->maximized; }));
  EXPECT_EQ(saved()->outter, elsewhere.outter);
  w->native()->set_maximized(false);
  FrameQuery q;
  EXPECT_TRUE(run_until([&] {
    q = query_window_frame(ctx_, w->id());
    return !q.maximized && q.inner.size == elsewhere.inner.size &&
           q.outer.pos == elsewhere.outter.pos;
  })) << "at "
      << q.outer.pos.x << "," << q.outer.pos.y << " " << q.inner.size.width << "x"
      << q.inner.size.height << (q.maximized ? " maximized" : "") << "; saved "
      << to_json(*saved());
}

}  // namespace
}  // namespace orbgui
