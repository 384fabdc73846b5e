// The switch panel: its frame over injected displays, the updater's messages on the list, and
// the real window on a private Xvfb with openbox (size, title, close).
#include "tarnoli/gui/window_switch/window_switch_panel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/temp_dir.h"
#include "orbgui/localization/framework_resource.h"
#include "orbgui/localization/tr_templates.h"
#include "orbgui/platform/key_code.h"
#include "orbgui/platform/x11/x11_hotkeys.h"
#include "orbgui/platform/x11/x11_monitor.h"
#include "orbgui/services/hotkey.h"
#include "orbgui/test_support/x_app_fixture.h"
#include "orblib/task/block_on.h"
#include "tarnoli/data/app_data.h"
#include "tarnoli/gui/hotkey.h"
#include "tarnoli/gui/launcher_resource.h"
#include "tarnoli/gui/window_switch_key/window_switch_key.h"
#include "tarnoli/modules/system_apps/catalog/state.h"

#ifdef HOSTWIN_FIXTURE
#include "native/windows/windows_test_support.h"
#endif

namespace tarnoli::gui::window_switch {
namespace {

namespace wm = windows_management;

struct WspStopFd {
  int fd = ::eventfd(0, EFD_CLOEXEC);
  ~WspStopFd() { ::close(fd); }
  void fire() const {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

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

// ---- the panel behind the real switch: fixture windows, the grab and the key listener ----

#ifdef HOSTWIN_FIXTURE
class WindowSwitchPanelEndToEnd : public orbgui::test_support::XAppTest {
 protected:
  void SetUp() override {
    XAppTest::SetUp();
    // openbox without its own bindings, so that Alt+Tab is free for the grab.
    start(/*window_manager=*/true, orbgui::AppCtxRef(), "1280x800x24",
          HOSTWIN_TESTDATA "/openbox-rc.xml");
    if (IsSkipped() || HasFatalFailure()) return;
    ::setenv("DISPLAY", server_->display().c_str(), 1);  // the native module's connections
    orbgui::TrTemplates::set_locale(*ctx_);
    orbgui::TrTemplates::add_resource(*ctx_, orbgui::framework_tr_resource());
    orbgui::TrTemplates::add_resource(*ctx_, launcher_tr_resource());
  }
  void TearDown() override {
    orbgui::set_hotkey_action_handler({});
    orbgui::reset_hotkey_service_for_tests();
    hotkey::set_window_switch_key_binding(std::nullopt);
    XAppTest::TearDown();
  }
  bool active_is(uint32_t w) {
    const auto out = server_->output({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).value_or("");
    return out.find(fmt::format("# 0x{:x}\n", w)) != std::string::npos;
  }
  bool in_tree(uint32_t w) {
    const auto out = server_->output({"xwininfo", "-root", "-tree"}).value_or("");
    return out.find(fmt::format("0x{:x} ", w)) != std::string::npos;
  }
  // Alt held once the listener sees it (its first events may come before it listens).
  bool hold_alt(WindowSwitch& ws) {
    for (int tries = 0; tries < 100; ++tries) {
      if (server_->xdotool({"keydown", "alt"}) != 0) return false;
      if (run_until([&] { return ws.state().modifier_down.load(); },
                    std::chrono::milliseconds(50))) {
        return true;
      }
      server_->xdotool({"keyup", "alt"});
    }
    return false;
  }

  orbgui::test_support::ScopedDataHome home_;
};

TEST_F(WindowSwitchPanelEndToEnd, HeldSwitchShowsThePanelMovesItsSelectionAndLeavesNothing) {
  hostwin::test::Fixture fx(server_->display());
  const uint32_t a = fx.create("title=41"), b = fx.create("title=42"), c = fx.create("title=43");
  ASSERT_TRUE(a && b && c);
  // C, then B to the front: the others, most recent first, are C and A.
  for (uint32_t w : {c, b}) {
    ASSERT_EQ(server_->xdotool({"windowactivate", std::to_string(w)}), 0);
    ASSERT_TRUE(run_until([&] { return active_is(w); }));
  }
  wm::SeenWindows seen;
  auto platform = std::make_shared<wm::X11WindowPlatform>(wm::native_window_calls(), nullptr, seen);
  wm::Switcher switcher;
  auto watcher = std::make_shared<wm::Watcher>(platform, switcher);
  ASSERT_TRUE(platform->scan_windows().has_value());
  auto host = std::make_shared<AppPanelHost>(
      ctx_, AppPanelHost::Hooks{.native = native_factory(), .place = {}});
  hotkey::set_window_switch_key_binding(hotkey::WindowSwitchKeyBinding{
      hotkey::SwitchModifier::Alt, *orbgui::key_code_from_name("Tab")});
  WindowSwitch ws{WindowSwitch::Hooks{
      .watcher = watcher,
      .host = host,
      .switch_hotkey_id = [] { return orbgui::HotkeyRegistry::get("window-switch").id; },
      .summon = {},
      .own_pid = static_cast<int32_t>(::getpid())}};

  orbgui::reset_hotkey_service_for_tests();
  auto g = orbgui::x11::HotkeyGrabber::open(server_->display().c_str());
  ASSERT_TRUE(g.has_value()) << g.error();
  (*g)->attach_to_main_loop();
  ASSERT_TRUE(orbgui::init_hotkey_service(std::move(*g)).has_value());
  ASSERT_TRUE(orbgui::register_global_hotkey("window-switch", "Alt+Tab").wait().has_value());
  orbgui::set_hotkey_action_handler([&](uint32_t id, orbgui::HotkeyState s) { ws.trigger(id, s); });
  WspStopFd stop_fd;
  std::thread listener([&] {
    window_switch_key::run_event_tap(ws, server_->display().c_str(), stop_fd.fd,
                                     &hostwin_note_user_time);
  });
  struct Join {
    std::thread& t;
    WspStopFd& fd;
    ~Join() {
      fd.fire();
      t.join();
    }
  } join{listener, stop_fd};

  ASSERT_TRUE(hold_alt(ws));
  ASSERT_EQ(server_->xdotool({"key", "Tab"}), 0);
  // The panel: both others listed, the previous window (C) selected, sized to two rows.
  ASSERT_TRUE(run_until([&] { return host->window() && ws.state().panel_key.load() != 0; }));
  const uint32_t panel = static_cast<uint32_t>(ws.state().panel_key.load());
  EXPECT_EQ(host->selected_row(), 0u);
  EXPECT_EQ(host->rows(), 2u);
  const PanelFrame want = *panel_frame({0, 0, 1280, 800}, 1, 2);
  const std::string size_line =
      fmt::format("-geometry {}x{}+{}+{}", want.width, want.height, want.x, want.y);
  EXPECT_TRUE(run_until([&] {
    return server_->output({"xwininfo", "-id", std::to_string(panel)})
               .value_or("")
               .find(size_line) != std::string::npos;
  })) << server_->output({"xwininfo", "-id", std::to_string(panel)}).value_or("");

  // A second press: the selection moves to A; the release raises A and the panel goes.
  ASSERT_EQ(server_->xdotool({"key", "Tab"}), 0);
  ASSERT_TRUE(run_until([&] { return host->selected_row() == 1u; }));
  ASSERT_EQ(server_->xdotool({"keyup", "alt"}), 0);
  ASSERT_TRUE(run_until([&] { return active_is(a); }));
  EXPECT_TRUE(run_until([&] { return ctx_->window_ids().empty() && !in_tree(panel); }));
  EXPECT_EQ(host->window(), nullptr);

  // A quick press and release raises the window just left (B) and leaves no panel.
  ASSERT_TRUE(run_until([&] { return ws.flows_running() == 0; }));
  ASSERT_TRUE(hold_alt(ws));
  ASSERT_EQ(server_->xdotool({"key", "Tab"}), 0);
  ASSERT_TRUE(run_until([&] { return ws.state().gate.locked.lock()->phase != SwitchPhase::Idle; }));
  ASSERT_EQ(server_->xdotool({"keyup", "alt"}), 0);
  ASSERT_TRUE(run_until([&] { return active_is(b); }));
  EXPECT_TRUE(run_until([&] { return ws.flows_running() == 0 && ctx_->window_ids().empty(); }));
  EXPECT_EQ(host->window(), nullptr);
}
// The catalogue's change event while the panel is up: the rows are built again with the
// selection where it was; after the close nothing listens.
class WspAppsModule final : public data::AppModule {
 public:
  std::shared_ptr<system_apps::SystemAppsState> apps;
  std::string debug() const override { return "WspAppsModule"; }
  std::shared_ptr<system_apps::SystemAppsState> system_apps_state() const override { return apps; }
};

TEST_F(WindowSwitchPanelEndToEnd, ACatalogueChangeRefreshesTheShownRowsKeepingTheSelection) {
  orbdb::test_support::TempDir dir = orbdb::test_support::TempDir::in_memory();
  orbdb::DBRef db = orbdb::test_support::create_db(dir.file("app.db"));
  auto apps = std::make_shared<system_apps::SystemAppsState>(
      orblib::block_on(system_apps::open_system_apps(db)).value());
  data::reset_module_registry_for_tests();
  auto module = std::make_shared<WspAppsModule>();
  module->apps = apps;
  ASSERT_TRUE(
      data::set_app_state(data::AppState::create({{data::ModuleKind::SystemApps, module}})));

  auto host = std::make_shared<AppPanelHost>(
      ctx_, AppPanelHost::Hooks{.native = native_factory(), .place = {}});
  std::vector<WindowInfo> windows(3);
  for (size_t i = 0; i < windows.size(); ++i) windows[i].id = 500 + i;
  std::optional<std::optional<ShownPanel>> shown;
  std::thread t([&] { shown = orblib::block_on(host->show(windows, 0)); });
  ASSERT_TRUE(run_until([&] { return shown.has_value(); }));
  t.join();
  ASSERT_TRUE(shown->has_value());
  host->select_next();
  apps->changed()->send_in_pool({});
  EXPECT_TRUE(run_until([&] { return host->refreshes() == 1; }));
  EXPECT_EQ(host->selected_row(), 1u);
  EXPECT_EQ(host->rows(), 3u);

  host->close();
  apps->changed()->send_in_pool({});
  run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(host->refreshes(), 1u);
  EXPECT_TRUE(run_until([&] { return ctx_->window_ids().empty(); }));
  data::reset_module_registry_for_tests();
}
#endif

INSTANTIATE_TEST_SUITE_P(Languages, WindowSwitchPanelX11,
                         testing::Values(WspLanguage{"en_US", "Window Switcher"},
                                         WspLanguage{"zh_CN", "窗口切换器"}));

}  // namespace
}  // namespace tarnoli::gui::window_switch
