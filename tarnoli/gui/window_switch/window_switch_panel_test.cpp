// The switch panel: its frame over injected displays, the updater's messages on the list, and
// the real window on a private Xvfb with openbox (size, title, close).
#include "tarnoli/gui/window_switch/window_switch_panel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "orbgui/localization/framework_resource.h"
#include "orbgui/localization/tr_templates.h"
#include "orbgui/platform/x11/x11_monitor.h"
#include "orbgui/test_support/x_app_fixture.h"
#include "orblib/task/block_on.h"
#include "tarnoli/gui/launcher_resource.h"

namespace tarnoli::gui::window_switch {
namespace {

// Answers a fixed display and scale; records what it is asked.
class WspRecordingWindow final : public orbgui::NativeWindow {
 public:
  bool is_key() const override { return false; }
  bool is_visible() const override { return true; }
  bool is_minimized() const override { return false; }
  void order_front() override {}
  void focus() override {}
  double scale_factor() const override { return scale; }
  std::optional<orbgui::DisplayBounds> current_display() const override { return display; }
  void request_inner_size(orbgui::PhysicalSize s) override { sized = s; }
  void set_outer_position(int32_t x, int32_t y) override { moved = {x, y}; }

  double scale = 1;
  std::optional<orbgui::DisplayBounds> display;
  std::optional<orbgui::PhysicalSize> sized;
  std::optional<std::pair<int32_t, int32_t>> moved;
};

TEST(WindowSwitchPanelSize, FramesOverDisplaysScalesAndRowCounts) {
  struct Case {
    const char* what;
    orbgui::DisplayBounds display;
    double scale;
    size_t rows;
    std::optional<PanelFrame> want;
  };
  const Case cases[] = {
      {"10 rows at scale 2: height capped",
       {0, 0, 2560, 1600},
       2,
       10,
       PanelFrame{1280, 1120, 640, 240}},
      {"1 row", {0, 0, 1280, 800}, 1, 1, PanelFrame{640, 168, 320, 316}},
      {"no rows as one", {0, 0, 1280, 800}, 1, 0, PanelFrame{640, 168, 320, 316}},
      {"second display's origin carried",
       {1920, 0, 1280, 800},
       1,
       1,
       PanelFrame{640, 168, 2240, 316}},
      {"negative origin", {-1280, -200, 1280, 800}, 1, 1, PanelFrame{640, 168, -960, 116}},
      {"40 rows: 0.7 of the height", {0, 0, 1280, 800}, 1, 40, PanelFrame{640, 560, 320, 120}},
      {"500 rows", {0, 0, 1280, 800}, 1, 500, PanelFrame{640, 560, 320, 120}},
      {"narrow: 0.8 of the width", {0, 0, 600, 400}, 1, 1, PanelFrame{480, 168, 60, 116}},
      {"fractional scale truncates", {0, 0, 2560, 1600}, 1.5, 2, PanelFrame{960, 378, 800, 611}},
      {"0 x 0 display", {0, 0, 0, 0}, 1, 3, std::nullopt},
      {"no height", {0, 0, 1280, 0}, 1, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(panel_frame(c.display, c.scale, c.rows), c.want);

    WspRecordingWindow w;
    w.display = c.display;
    w.scale = c.scale;
    EXPECT_EQ(panel_size(w, c.rows), c.want.has_value());
    if (c.want) {
      ASSERT_TRUE(w.sized && w.moved);
      EXPECT_EQ(w.sized->width, c.want->width);
      EXPECT_EQ(w.sized->height, c.want->height);
      EXPECT_EQ(*w.moved, std::make_pair(c.want->x, c.want->y));
    } else {
      EXPECT_FALSE(w.sized || w.moved);
    }
  }
  WspRecordingWindow no_display;
  EXPECT_FALSE(panel_size(no_display, 3));
  EXPECT_FALSE(no_display.sized || no_display.moved);
}

std::vector<orbgui::UiWidgetBox> wsp_rows(size_t n) {
  std::vector<orbgui::UiWidgetBox> rows;
  for (size_t i = 0; i < n; ++i) rows.push_back(orbgui::make_widget<orbgui::EmptyBox>());
  return rows;
}

void wsp_run_queue(WindowSwitchPanel& panel) {
  for (auto& m : panel.updater->take()) panel.apply(std::move(m));
}

TEST(WindowSwitchPanelMessages, SelectNextWrapsReplaceKeepsTheGivenRowAndClosedDropsAll) {
  auto updater = std::make_shared<PanelUpdater>();
  WindowSwitchPanel panel(wsp_rows(3), 1, updater);
  EXPECT_EQ(panel.list().selected(), 1u);

  // Each press one further, the last wrapping to the first.
  for (size_t want : {2u, 0u, 1u}) {
    ASSERT_TRUE(updater->post(panel_msg::SelectNext{}));
    wsp_run_queue(panel);
    EXPECT_EQ(panel.list().selected(), want);
  }
  // New rows with no selection: the next press starts at row 0.
  ASSERT_TRUE(updater->post(panel_msg::ReplaceRows{wsp_rows(2), std::nullopt}));
  wsp_run_queue(panel);
  EXPECT_EQ(panel.list().len(), 2u);
  EXPECT_EQ(panel.list().selected(), std::nullopt);
  updater->post(panel_msg::SelectNext{});
  wsp_run_queue(panel);
  EXPECT_EQ(panel.list().selected(), 0u);
  // Queued in order: the replacement's selection, then one press.
  updater->post(panel_msg::ReplaceRows{wsp_rows(4), 3});
  updater->post(panel_msg::SelectNext{});
  wsp_run_queue(panel);
  EXPECT_EQ(panel.list().len(), 4u);
  EXPECT_EQ(panel.list().selected(), 0u);
  // No rows: a press selects nothing.
  updater->post(panel_msg::ReplaceRows{{}, std::nullopt});
  updater->post(panel_msg::SelectNext{});
  wsp_run_queue(panel);
  EXPECT_EQ(panel.list().selected(), std::nullopt);

  // Closed (the panel is going): what waits and what comes later is dropped.
  updater->post(panel_msg::ReplaceRows{wsp_rows(5), 0});
  updater->close();
  EXPECT_TRUE(updater->closed());
  EXPECT_FALSE(updater->post(panel_msg::SelectNext{}));
  EXPECT_TRUE(updater->take().empty());
  // A refresh after the close builds nothing into the panel.
  WindowInfo w;
  w.id = 7;
  w.title = "late";
  orblib::block_on(refresh_items({w}, 7, updater));
  EXPECT_TRUE(updater->take().empty());
  EXPECT_EQ(panel.list().len(), 0u);
}

TEST(WindowSwitchPanelMessages, RefreshPostsRowsWithTheSelectedKeysPosition) {
  std::vector<WindowInfo> windows(3);
  for (size_t i = 0; i < windows.size(); ++i) {
    windows[i].id = 100 + i;
    windows[i].title = std::string(i == 1 ? 2000 : 5, 'x');  // any length: the row elides
    windows[i].app_name = "App";
  }
  windows[2].on_other_desktop = true;
  struct Case {
    std::optional<uint64_t> key;
    std::optional<size_t> want;
  };
  for (const Case& c : {Case{102, 2}, Case{100, 0}, Case{999, std::nullopt}, Case{{}, {}}}) {
    auto updater = std::make_shared<PanelUpdater>();
    orblib::block_on(refresh_items(windows, c.key, updater));
    auto queued = updater->take();
    ASSERT_EQ(queued.size(), 1u);
    auto* replace = std::get_if<panel_msg::ReplaceRows>(&queued[0]);
    ASSERT_NE(replace, nullptr);
    EXPECT_EQ(replace->rows.size(), 3u);
    EXPECT_EQ(replace->selected, c.want);
  }
}

// The real panel window under openbox.
struct WspLanguage {
  const char* language;
  const char* title;
};

class WindowSwitchPanelX11 : public orbgui::test_support::XAppTest,
                             public testing::WithParamInterface<WspLanguage> {
 protected:
  void SetUp() override {
    XAppTest::SetUp();
    if (const char* old = std::getenv("LANGUAGE")) language_ = old;
    ::setenv("LANGUAGE", GetParam().language, 1);
    // The locale from the environment, as the launcher's context has it.
    start(/*window_manager=*/true,
          orbgui::AppCtxRef::create(orbgui::AppCtxInit{
              std::make_unique<orbgui::test_support::ScriptedApp>(), "", nullptr, nullptr}),
          "1280x800x24");
    if (IsSkipped() || HasFatalFailure()) return;
    orbgui::TrTemplates::set_locale(*ctx_);
    orbgui::TrTemplates::add_resource(*ctx_, orbgui::framework_tr_resource());
    orbgui::TrTemplates::add_resource(*ctx_, launcher_tr_resource());
    host_ = std::make_shared<AppPanelHost>(
        ctx_, AppPanelHost::Hooks{.native = native_factory(),
                                  .place = [this](orbgui::PhysicalSize outer) {
                                    return orbgui::x11::centred_on(
                                        orbgui::x11::monitor_under_pointer(*shell_), outer);
                                  }});
  }
  void TearDown() override {
    host_.reset();
    XAppTest::TearDown();
    if (language_) {
      ::setenv("LANGUAGE", language_->c_str(), 1);
    } else {
      ::unsetenv("LANGUAGE");
    }
  }

  // The host's show as the switch flow runs it: off the main thread, the loop going here.
  std::optional<ShownPanel> show(std::vector<WindowInfo> windows, std::optional<size_t> sel) {
    std::optional<ShownPanel> out;
    std::atomic<bool> done{false};
    std::thread t([&] {
      out = orblib::block_on(host_->show(std::move(windows), sel));
      done = true;
    });
    EXPECT_TRUE(run_until([&] { return done.load(); }));
    t.join();
    return out;
  }
  std::string tree() { return server_->output({"xwininfo", "-root", "-tree"}).value_or(""); }

  orbgui::test_support::ScopedDataHome home_;
  std::optional<std::string> language_;
  std::shared_ptr<AppPanelHost> host_;
};

TEST_P(WindowSwitchPanelX11, SizedToItsRowsCentredTitledAndGoneAfterTheClose) {
  std::vector<WindowInfo> windows(3);
  for (size_t i = 0; i < windows.size(); ++i) {
    windows[i].id = (uint64_t{4242} << 32) | (0x100 + i);
    windows[i].title = "Window " + std::to_string(i);
    windows[i].app_name = "Fixture";
  }
  windows[1].on_other_desktop = true;
  const auto shown = show(windows, 0);
  ASSERT_TRUE(shown.has_value());
  ASSERT_TRUE(shown->window_number.has_value());
  const std::string id = std::to_string(*shown->window_number);
  auto window = host_->window();
  ASSERT_NE(window, nullptr);

  const PanelFrame want = *panel_frame({0, 0, 1280, 800}, 1, 3);
  auto geometry = [&] { return server_->output({"xwininfo", "-id", id}).value_or(""); };
  const std::string w_line = "Width: " + std::to_string(want.width);
  const std::string h_line = "Height: " + std::to_string(want.height);
  const std::string x_line = "Absolute upper-left X:  " + std::to_string(want.x);
  const std::string y_line = "Absolute upper-left Y:  " + std::to_string(want.y);
  EXPECT_TRUE(run_until([&] {
    const auto g = geometry();
    return g.find(w_line) != std::string::npos && g.find(h_line) != std::string::npos &&
           g.find(x_line) != std::string::npos && g.find(y_line) != std::string::npos;
  })) << geometry();
  const auto name = server_->output({"xprop", "-id", id, "_NET_WM_NAME"}).value_or("");
  EXPECT_NE(name.find(GetParam().title), std::string::npos) << name;

  // Presses and a refresh reach the list through the updater.
  host_->select_next();
  host_->replace_rows(windows, 2);
  EXPECT_FALSE(host_->updater()->closed());

  auto updater = host_->updater();
  host_->close();
  EXPECT_TRUE(updater->closed());
  EXPECT_EQ(host_->window(), nullptr);
  EXPECT_TRUE(run_until([&] { return ctx_->window_ids().empty(); }));
  EXPECT_TRUE(run_until([&] {
    return tree().find("0x" + [&] {
      std::ostringstream o;
      o << std::hex << *shown->window_number;
      return o.str();
    }()) == std::string::npos;
  }));
  // Nothing more is shown or posted once closed.
  host_->select_next();
  host_->refresh_from_catalogue();
  EXPECT_TRUE(updater->take().empty());
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowSwitchPanelX11,
                         testing::Values(WspLanguage{"en_US", "Window Switcher"},
                                         WspLanguage{"zh_CN", "窗口切换器"}));

}  // namespace
}  // namespace tarnoli::gui::window_switch
