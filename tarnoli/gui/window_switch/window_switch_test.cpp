// The switch flows over a recording panel and a fake platform, the modifier's key events, and
// the key listener with the real hotkey grab on a private X server driven through XTEST.
#include "tarnoli/gui/window_switch/window_switch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "orbgui/platform/key_code.h"
#include "orbgui/platform/x11/x11_hotkeys.h"
#include "orbgui/services/hotkey.h"
#include "orbgui/test_support/x_server.h"
#include "orbgui/ui/main_window/main_window.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/eventually.h"
#include "tarnoli/gui/hotkey.h"
#include "tarnoli/gui/window_switch_key/window_switch_key.h"

#ifdef HOSTWIN_FIXTURE
#include "native/windows/windows_test_support.h"
#endif

namespace tarnoli::gui::window_switch {
namespace {

using orblib::test_support::eventually;
using window_switch_key::KeyEventKind;
using window_switch_key::SwitchKeyEvent;
namespace wm = windows_management;

constexpr uint32_t kWsHotkeyId = 77;

// Scans return `windows`; the first scan can be held until released; activations recorded.
class WsFakePlatform final : public wm::WindowPlatform {
 public:
  orblib::Result<std::vector<WindowInfo>> scan_windows() override {
    std::unique_lock l(m_);
    ++scans_;
    if (hold_first_ && scans_ == 1) cv_.wait(l, [&] { return !hold_first_; });
    return windows;
  }
  std::optional<wm::WindowIcon> get_app_icon(uint64_t) override { return std::nullopt; }
  orblib::Result<void> activate_window(uint64_t key) override {
    std::lock_guard l(m_);
    activated_.push_back(key);
    return {};
  }
  void hold_first_scan() { hold_first_ = true; }
  void release_first_scan() {
    {
      std::lock_guard l(m_);
      hold_first_ = false;
    }
    cv_.notify_all();
  }
  int scans() {
    std::lock_guard l(m_);
    return scans_;
  }
  std::vector<uint64_t> activated() {
    std::lock_guard l(m_);
    return activated_;
  }

  std::vector<WindowInfo> windows;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_first_ = false;
  int scans_ = 0;
  std::vector<uint64_t> activated_;
};

class WsRecordingHost final : public SwitchPanelHost {
 public:
  orblib::Future<std::optional<ShownPanel>> show(std::vector<WindowInfo> windows,
                                                 std::optional<size_t> selected) override {
    std::string row = "show";
    for (const auto& w : windows) row += " " + w.title;
    row += selected ? fmt::format(" [{}]", *selected) : " [-]";
    log.add(row);
    if (fail) co_return std::nullopt;
    co_return ShownPanel{9};
  }
  void close() override { log.add("close"); }
  void select_next() override { log.add("next"); }
  void replace_rows(std::vector<WindowInfo>, std::optional<size_t>) override { log.add("rows"); }

  orblib::test_support::EventLog log;
  bool fail = false;
};

WindowInfo ws_window(uint64_t id, std::string title) {
  WindowInfo w;
  w.id = (uint64_t{1000} << 32) | id;
  w.pid = 1000;
  w.title = std::move(title);
  return w;
}

uint8_t ws_code(std::string_view name) {
  return *orbgui::key_code_from_name(name);
}

struct SwitchRig {
  std::shared_ptr<WsFakePlatform> platform = std::make_shared<WsFakePlatform>();
  wm::Switcher switcher;
  std::shared_ptr<wm::Watcher> watcher = std::make_shared<wm::Watcher>(platform, switcher);
  std::shared_ptr<WsRecordingHost> host = std::make_shared<WsRecordingHost>();
  std::atomic<int> summons{0};
  WindowSwitch ws{WindowSwitch::Hooks{
      .watcher = watcher,
      .host = host,
      .switch_hotkey_id = [] { return kWsHotkeyId; },
      .summon = [this] { summons.fetch_add(1); },
      .own_pid = 4242,
  }};

  explicit SwitchRig(std::vector<std::string> titles) {
    for (size_t i = 0; i < titles.size(); ++i)
      platform->windows.push_back(ws_window(i + 1, titles[i]));
    hotkey::set_window_switch_key_binding(
        hotkey::WindowSwitchKeyBinding{hotkey::SwitchModifier::Alt, ws_code("Tab")});
    orbgui::panel_auto_close().store(false);
  }
  ~SwitchRig() {
    platform->release_first_scan();
    EXPECT_TRUE(eventually([&] { return ws.flows_running() == 0; }));
    hotkey::set_window_switch_key_binding(std::nullopt);
  }

  void key(KeyEventKind kind, std::string_view name, uint64_t now = 5000) {
    window_switch_key::handle_event(ws, SwitchKeyEvent{kind, ws_code(name)}, now);
  }
  SwitchPhase phase() { return ws.state().gate.locked.lock()->phase; }
  uint64_t selected() { return ws.state().gate.locked.lock()->selected; }
  void press() { ws.trigger(kWsHotkeyId, orbgui::HotkeyState::Pressed); }
};

TEST(WindowSwitchFlows, PressesCycleThroughTheOthersAndReleaseActivatesTheSelection) {
  SwitchRig r({"F", "A", "B", "C", "D"});  // F in front; the first scan seeds that order
  r.key(KeyEventKind::Press, "AltLeft");
  r.press();
  ASSERT_TRUE(
      eventually([&] { return r.phase() == SwitchPhase::Shown && r.ws.state().panel_open; }));
  EXPECT_EQ(r.host->log.get(), std::vector<std::string>{"show A B C D [0]"});
  EXPECT_EQ(r.selected(), ws_window(2, "").id);
  // The panel's own window (pid 4242, number 9) is what a later scan will leave out.
  EXPECT_EQ(r.ws.state().panel_key.load(), (uint64_t{4242} << 32) | 9);

  const uint64_t expect[] = {3, 4, 5, 2};  // B, C, D, then A again
  for (uint64_t n : expect) {
    r.press();
    EXPECT_EQ(r.selected(), ws_window(n, "").id);
  }
  r.ws.trigger(kWsHotkeyId, orbgui::HotkeyState::Released);  // releases of the hotkey: nothing
  EXPECT_EQ(r.selected(), ws_window(2, "").id);

  r.key(KeyEventKind::Release, "AltLeft");
  EXPECT_EQ(r.phase(), SwitchPhase::Idle);
  ASSERT_TRUE(eventually([&] { return !r.platform->activated().empty(); }));
  EXPECT_EQ(r.platform->activated(), std::vector<uint64_t>{ws_window(2, "").id});
  EXPECT_EQ(r.host->log.get().back(), "close");
  EXPECT_TRUE(orbgui::panel_auto_close().load());
  ASSERT_TRUE(eventually([&] { return r.switcher.value(ws_window(2, "").id) > 4u; }));
}

TEST(WindowSwitchFlows, ReleaseBeforeTheScanEndsQuickSwitchesToTheMostRecent) {
  SwitchRig r({"F", "A", "B"});
  r.platform->hold_first_scan();
  r.key(KeyEventKind::Press, "AltLeft");
  r.press();
  ASSERT_TRUE(eventually([&] { return r.platform->scans() == 1; }));
  r.key(KeyEventKind::Release, "AltLeft");  // phase opening: the quick switch starts
  // The flow activates, then closes the panel: both are awaited before either is read.
  ASSERT_TRUE(eventually(
      [&] { return !r.platform->activated().empty() && r.host->log.get().size() >= 2; }));
  EXPECT_EQ(r.platform->activated(), std::vector<uint64_t>{ws_window(2, "").id});
  EXPECT_EQ(r.host->log.get(), (std::vector<std::string>{"show A B [0]", "close"}));
  r.platform->release_first_scan();  // the first press's scan ends after the release
  ASSERT_TRUE(eventually([&] { return r.platform->scans() == 2; }));
  EXPECT_EQ(r.phase(), SwitchPhase::Idle);
  EXPECT_EQ(r.host->log.get().size(), 2u);
}

TEST(WindowSwitchFlows, NothingToSwitchToAndAFailedPanelEndIdle) {
  {
    SwitchRig r({"F"});
    r.key(KeyEventKind::Press, "AltLeft");
    r.press();
    ASSERT_TRUE(
        eventually([&] { return r.platform->scans() == 1 && r.phase() == SwitchPhase::Idle; }));
    EXPECT_TRUE(r.host->log.get().empty());
  }
  {
    SwitchRig r({"F", "A"});
    r.host->fail = true;
    orblib::test_support::StdoutCapture capture;
    r.key(KeyEventKind::Press, "AltLeft");
    r.press();
    ASSERT_TRUE(eventually([&] {
      return capture.peek().find(
                 "WARN  [tarnoli::gui::window_switch] window switch: failed to "
                 "create panel window") != std::string::npos;
    })) << capture.peek();
    ASSERT_TRUE(eventually([&] { return r.phase() == SwitchPhase::Idle; }));
    EXPECT_FALSE(r.ws.state().panel_open);
    EXPECT_TRUE(r.ws.state().panel_windows.lock()->empty());
  }
}

TEST(WindowSwitchFlows, OtherHotkeysSummon) {
  SwitchRig r({"F", "A"});
  r.ws.trigger(kWsHotkeyId + 1, orbgui::HotkeyState::Released);
  r.ws.trigger(kWsHotkeyId + 1, orbgui::HotkeyState::Pressed);
  ASSERT_TRUE(eventually([&] { return r.summons.load() == 1; }));
  EXPECT_EQ(r.phase(), SwitchPhase::Idle);
  EXPECT_EQ(r.platform->scans(), 0);
}

TEST(WindowSwitchKeys, ModifierKindsAndSides) {
  using M = hotkey::SwitchModifier;
  const struct {
    M kind;
    const char* key;
    bool counts;
  } cases[] = {
      {M::Alt, "AltLeft", true},         {M::Alt, "AltRight", false},
      {M::Alt, "ControlLeft", false},    {M::Command, "MetaLeft", true},
      {M::Command, "MetaRight", true},   {M::Command, "AltLeft", false},
      {M::Control, "ControlLeft", true}, {M::Control, "ControlRight", true},
      {M::Shift, "ShiftLeft", true},     {M::Shift, "ShiftRight", true},
      {M::Shift, "KeyA", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_switch_key::is_switch_modifier(c.kind, ws_code(c.key)), c.counts)
        << static_cast<int>(c.kind) << " " << c.key;
  }
  EXPECT_FALSE(window_switch_key::is_switch_modifier(static_cast<M>(9), ws_code("AltRight")));
  EXPECT_TRUE(window_switch_key::is_switch_modifier(static_cast<M>(9), ws_code("AltLeft")));
}

TEST(WindowSwitchKeys, ReleasesEndOnlyTheConfiguredModifierAndOutsideASwitchOnlyReset) {
  SwitchRig r({"F", "A", "B"});
  // Without a binding, keys change nothing.
  hotkey::set_window_switch_key_binding(std::nullopt);
  r.key(KeyEventKind::Press, "AltLeft");
  EXPECT_FALSE(r.ws.state().modifier_down);
  r.key(KeyEventKind::Release, "AltLeft");
  EXPECT_EQ(r.ws.state().generation.load(), 0u);
  EXPECT_EQ(r.ws.state().gate.suppress_until_ms.load(), 0u);

  hotkey::set_window_switch_key_binding(
      hotkey::WindowSwitchKeyBinding{hotkey::SwitchModifier::Alt, ws_code("Tab")});
  // A release outside a switch: the flag, the generation and suppress-until only.
  r.key(KeyEventKind::Press, "AltLeft");
  EXPECT_TRUE(r.ws.state().modifier_down);
  r.key(KeyEventKind::Release, "AltLeft", 7000);
  EXPECT_FALSE(r.ws.state().modifier_down);
  EXPECT_EQ(r.ws.state().generation.load(), 1u);
  EXPECT_EQ(r.ws.state().gate.suppress_until_ms.load(), 9000u);
  EXPECT_TRUE(r.host->log.get().empty());
  EXPECT_FALSE(orbgui::panel_auto_close().load());

  // Right Alt does not end a switch of the Alt binding; left Alt does.
  r.key(KeyEventKind::Press, "AltLeft");
  r.press();
  ASSERT_TRUE(eventually([&] { return r.phase() == SwitchPhase::Shown; }));
  r.key(KeyEventKind::Release, "AltRight");
  r.key(KeyEventKind::Other, "AltLeft");
  EXPECT_EQ(r.phase(), SwitchPhase::Shown);
  EXPECT_TRUE(r.ws.state().modifier_down);
  r.key(KeyEventKind::Release, "AltLeft");
  ASSERT_TRUE(eventually([&] { return !r.platform->activated().empty(); }));
  EXPECT_EQ(r.platform->activated(), std::vector<uint64_t>{ws_window(2, "").id});
}

// ---- the listener against a real server -------------------------------------------------

struct WsStopFd {
  int fd = ::eventfd(0, EFD_CLOEXEC);
  ~WsStopFd() { ::close(fd); }
  void fire() const {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

// The listener on its own thread, stopped and joined when the test leaves (also on a failed
// assertion).
class WsListenerThread {
 public:
  WsListenerThread(WindowSwitch& ws, std::string display,
                   window_switch_key::NoteUserTime note = nullptr)
      : thread_([this, &ws, display, note] {
          window_switch_key::run_event_tap(ws, display.c_str(), stop_.fd, note);
        }) {}
  ~WsListenerThread() {
    stop_.fire();
    thread_.join();
  }

 private:
  WsStopFd stop_;
  std::thread thread_;
};

// Holds the modifier once the listener is known to see it (the first presses may come
// before its selection is in place).
bool ws_hold_alt_seen(const orbgui::test_support::XServer& server, WindowSwitch& ws,
                      const std::function<void()>& pump = {}) {
  return eventually([&] {
    if (pump) pump();
    if (server.xdotool({"keydown", "alt"}) != 0) return false;
    for (int i = 0; i < 50 && !ws.state().modifier_down; ++i) {
      if (pump) pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ws.state().modifier_down) return true;
    server.xdotool({"keyup", "alt"});
    return false;
  });
}

class WindowSwitchListenerX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = orbgui::test_support::XServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "Xvfb did not start"; }

  static orbgui::test_support::XServer* server_;
};
orbgui::test_support::XServer* WindowSwitchListenerX11::server_ = nullptr;

TEST_F(WindowSwitchListenerX11, HeldAltTabThroughTheRealGrabActivatesTheSecondMostRecent) {
  SwitchRig r({"F", "A", "B", "C"});
  orbgui::reset_hotkey_service_for_tests();
  auto g = orbgui::x11::HotkeyGrabber::open(server_->display().c_str());
  ASSERT_TRUE(g.has_value()) << g.error();
  orbgui::x11::HotkeyGrabber* grabber = g->get();
  ASSERT_TRUE(orbgui::init_hotkey_service(std::move(*g)).has_value());
  ASSERT_TRUE(orbgui::register_global_hotkey("window-switch", "Alt+Tab").wait().has_value());
  const uint32_t id = orbgui::HotkeyRegistry::get("window-switch").id;
  orbgui::set_hotkey_action_handler(
      [&](uint32_t got, orbgui::HotkeyState s) { r.ws.trigger(got == id ? kWsHotkeyId : got, s); });
  WsListenerThread listener(r.ws, server_->display());
  auto pump = [&] {
    pollfd p{grabber->fd(), POLLIN, 0};
    ::poll(&p, 1, 1);
    grabber->dispatch();
  };
  auto pump_until = [&](auto done) {
    return eventually([&] {
      pump();
      return done();
    });
  };
  ASSERT_TRUE(ws_hold_alt_seen(*server_, r.ws, pump));
  EXPECT_EQ(server_->xdotool({"key", "Tab"}), 0);
  ASSERT_TRUE(pump_until([&] { return r.phase() == SwitchPhase::Shown; }));
  EXPECT_EQ(r.selected(), ws_window(2, "").id);
  EXPECT_EQ(server_->xdotool({"key", "Tab"}), 0);
  ASSERT_TRUE(pump_until([&] { return r.selected() == ws_window(3, "").id; }));
  // Right Alt under the held left one ends nothing.
  EXPECT_EQ(server_->xdotool({"keydown", "Alt_R"}), 0);
  EXPECT_EQ(server_->xdotool({"keyup", "Alt_R"}), 0);
  EXPECT_EQ(server_->xdotool({"keyup", "alt"}), 0);
  ASSERT_TRUE(pump_until([&] { return !r.platform->activated().empty(); }));
  EXPECT_EQ(r.platform->activated(), std::vector<uint64_t>{ws_window(3, "").id});

  orbgui::set_hotkey_action_handler({});
  orbgui::reset_hotkey_service_for_tests();
}

TEST_F(WindowSwitchListenerX11, TypedTextLeavesNoTraceAndFailuresWarnOnce) {
  SwitchRig r({"F", "A"});
  orblib::test_support::StdoutCapture capture;
  auto listener = std::make_unique<WsListenerThread>(r.ws, server_->display());
  ASSERT_TRUE(ws_hold_alt_seen(*server_, r.ws));
  EXPECT_EQ(server_->xdotool({"keyup", "alt"}), 0);
  ASSERT_TRUE(eventually([&] { return !r.ws.state().modifier_down.load(); }));
  EXPECT_EQ(server_->xdotool({"type", "zebracorn"}), 0);
  // The release after the word proves the word's events went through the listener.
  EXPECT_EQ(server_->xdotool({"keydown", "alt"}), 0);
  ASSERT_TRUE(eventually([&] { return r.ws.state().modifier_down.load(); }));
  EXPECT_EQ(server_->xdotool({"keyup", "alt"}), 0);
  ASSERT_TRUE(eventually([&] { return !r.ws.state().modifier_down.load(); }));
  listener.reset();

  // A server that is not there: one warning with the failure's kind, then quiet retries.
  const std::string warn =
      "WARN  [tarnoli::gui::window_switch_key] window-switch key listener failed to listen: "
      "cannot connect to the X server";
  {
    WsListenerThread failing(r.ws, ":65000");
    ASSERT_TRUE(eventually([&] { return capture.peek().find(warn) != std::string::npos; }));
  }
  const std::string out = capture.take();
  EXPECT_EQ(out.find("zebracorn"), std::string::npos) << out;
  for (const char* part : {"zebra", "AC01", "keysym", "keycode"}) {
    EXPECT_EQ(out.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(out.find(warn), out.rfind(warn));
}

// ---- end to end: fixture windows, openbox, the native module ---------------------------

#ifdef HOSTWIN_FIXTURE
class WindowSwitchEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ =
        orbgui::test_support::XServer::start(true, HOSTWIN_TESTDATA "/openbox-rc.xml").release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static orbgui::test_support::XServer* server_;
};
orbgui::test_support::XServer* WindowSwitchEndToEnd::server_ = nullptr;

TEST_F(WindowSwitchEndToEnd, HeldAndQuickSwitchesRaiseTheirTargets) {
  ASSERT_NE(server_, nullptr) << "Xvfb or openbox did not start";
  ::setenv("DISPLAY", server_->display().c_str(), 1);  // the native module's connections
  hostwin::test::Fixture fx(server_->display());
  const uint32_t a = fx.create("title=41"), b = fx.create("title=42"), c = fx.create("title=43");
  ASSERT_TRUE(a && b && c);
  auto active = [&] {
    auto out = server_->output({"xprop", "-root", "_NET_ACTIVE_WINDOW"});
    return out ? *out : std::string();
  };
  auto names = [&](uint32_t w) {
    return active().find(fmt::format("# 0x{:x}\n", w)) != std::string::npos;
  };
  // C, then B to the front: the stacking, and the first scan's seeding, is B, C, A.
  for (uint32_t w : {c, b}) {
    ASSERT_EQ(server_->xdotool({"windowactivate", std::to_string(w)}), 0);
    ASSERT_TRUE(eventually([&] { return names(w); }));
  }

  wm::SeenWindows seen;
  auto platform = std::make_shared<wm::X11WindowPlatform>(wm::native_window_calls(), nullptr, seen);
  wm::Switcher switcher;
  auto watcher = std::make_shared<wm::Watcher>(platform, switcher);
  auto host = std::make_shared<WsRecordingHost>();
  hotkey::set_window_switch_key_binding(
      hotkey::WindowSwitchKeyBinding{hotkey::SwitchModifier::Alt, ws_code("Tab")});
  WindowSwitch ws{WindowSwitch::Hooks{
      .watcher = watcher,
      .host = host,
      .switch_hotkey_id = [] { return orbgui::HotkeyRegistry::get("window-switch").id; },
      .summon = {},
      .own_pid = static_cast<int32_t>(::getpid())}};
  {
    auto scan = platform->scan_windows();
    ASSERT_TRUE(scan) << scan.error().message();
    ASSERT_EQ(scan->size(), 3u);
  }

  orbgui::reset_hotkey_service_for_tests();
  auto g = orbgui::x11::HotkeyGrabber::open(server_->display().c_str());
  ASSERT_TRUE(g.has_value()) << g.error();
  orbgui::x11::HotkeyGrabber* grabber = g->get();
  ASSERT_TRUE(orbgui::init_hotkey_service(std::move(*g)).has_value());
  ASSERT_TRUE(orbgui::register_global_hotkey("window-switch", "Alt+Tab").wait().has_value());
  orbgui::set_hotkey_action_handler([&](uint32_t id, orbgui::HotkeyState s) { ws.trigger(id, s); });
  WsListenerThread listener(ws, server_->display(), &hostwin_note_user_time);
  auto pump = [&] {
    pollfd p{grabber->fd(), POLLIN, 0};
    ::poll(&p, 1, 1);
    grabber->dispatch();
  };
  auto pump_until = [&](auto done) {
    return eventually([&] {
      pump();
      return done();
    });
  };
  ASSERT_TRUE(ws_hold_alt_seen(*server_, ws, pump));
  // Held: the panel lists C, A (C selected); a second Tab selects A; the release raises A.
  EXPECT_EQ(server_->xdotool({"key", "Tab"}), 0);
  // The phase turns Shown before the host has logged its show: wait for both.
  ASSERT_TRUE(pump_until([&] {
    return ws.state().gate.locked.lock()->phase == SwitchPhase::Shown && !host->log.get().empty();
  }));
  EXPECT_EQ(host->log.get().front(), "show C A [0]");
  EXPECT_EQ(server_->xdotool({"key", "Tab"}), 0);
  ASSERT_TRUE(pump_until([&] { return host->log.get().size() == 2; }));  // "next"
  EXPECT_EQ(server_->xdotool({"keyup", "alt"}), 0);
  ASSERT_TRUE(pump_until([&] { return names(a); })) << active();
  ASSERT_TRUE(pump_until([&] { return ws.flows_running() == 0; }));

  // Quick: press and release at once raises the window just left, B.
  // The release follows as soon as the hotkey's press is handled (the grab's events reach
  // the handler only through this thread's pump).
  ASSERT_TRUE(ws_hold_alt_seen(*server_, ws, pump));
  EXPECT_EQ(server_->xdotool({"key", "Tab"}), 0);
  ASSERT_TRUE(
      pump_until([&] { return ws.state().gate.locked.lock()->phase != SwitchPhase::Idle; }));
  EXPECT_EQ(server_->xdotool({"keyup", "alt"}), 0);
  ASSERT_TRUE(pump_until([&] { return names(b); })) << active();
  ASSERT_TRUE(pump_until([&] { return ws.flows_running() == 0; }));

  orbgui::set_hotkey_action_handler({});
  orbgui::reset_hotkey_service_for_tests();
  hotkey::set_window_switch_key_binding(std::nullopt);
}
#endif

}  // namespace
}  // namespace tarnoli::gui::window_switch
