// The window list and activation against real clients: Xvfb with openbox, and Xvfb alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "native/windows/hostwin_windows.h"
#include "native/windows/state.h"
#include "native/windows/windows_test_support.h"
#include "orbgui/test_support/x_server.h"

namespace hostwin::test {
namespace {

using orbgui::test_support::XServer;

// Runs window listing and activation against live X servers: one managed by openbox, one without a
// manager, and finally no display at all. The tests point DISPLAY at a private server, create
// windows through a fixture process, their own connection or xterm, and then check the returned
// JSON and the activation codes. Since the manager acts on its own time, tests under openbox wait
// on the root's properties or on the list itself before they assert.
std::string openbox_rc() {
  return std::string(HOSTWIN_TESTDATA) + "/openbox-rc.xml";
}

// Matches how xprop prints a window id: lower-case hex with 0x and no padding, so 4194305 becomes
// 0x400001. The longest result is ten characters plus the terminator.
std::string hex_id(uint32_t w) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", w);
  return buf;
}

class OpenboxWindows : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here, so after a skip x_ and fixture_ stay null; TearDown still runs
  // and resets null pointers harmlessly.
  void SetUp() override {
    server_ = XServer::start(true, openbox_rc());
    if (!server_) GTEST_SKIP() << "Xvfb or openbox not available";
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    x_ = std::make_unique<XClient>(server_->display());
    fixture_ = std::make_unique<Fixture>(server_->display());
  }
  // The clients go first, while the server they are connected to still runs.
  void TearDown() override {
    fixture_.reset();
    x_.reset();
    server_.reset();
  }
  // Mapping a window under a manager is a request, so ids turn up in the client list some time
  // later. Order is ignored; false means that at least one id was still absent after the time
  // limit.
  bool managed(std::initializer_list<uint32_t> ids) {
    return x_->wait_until([&] {
      const auto list = x_->root_cards("_NET_CLIENT_LIST");
      for (uint32_t w : ids) {
        if (std::find(list.begin(), list.end(), w) == list.end()) return false;
      }
      return true;
    });
  }
  std::unique_ptr<XServer> server_;
  std::unique_ptr<XClient> x_;
  std::unique_ptr<Fixture> fixture_;
};

// Four of the seven windows must stay out of the list: b2 is on desktop 1, m is minimised, s asks
// to skip the taskbar and k is a dock. They still count as alive. The other three come back as c,
// b, a because the newest is in front.
TEST_F(OpenboxWindows, ListsTheCurrentDesktopsSwitchableWindowsFrontToBack) {
  // The single byte 0xE9 is é in Latin-1 but not valid UTF-8 by itself, so the title check below
  // proves that it was converted.
  const uint32_t a = fixture_->create("name=" + hex("caf\xe9") + " class=Alpha");
  const uint32_t b = fixture_->create("title=" + hex("Bravo"));
  const uint32_t c = fixture_->create("title=" + hex("窗口标题"));
  const uint32_t b2 = fixture_->create("title=" + hex("Bravo two") + " desktop=1");
  const uint32_t m = fixture_->create("title=" + hex("Mini"));
  const uint32_t s = fixture_->create("title=" + hex("Skip") + " state=skip_taskbar");
  const uint32_t k = fixture_->create("title=" + hex("Dock") + " type=dock");
  ASSERT_TRUE(managed({a, b, c, b2, m, s, k}));
  ASSERT_EQ(server_->xdotool({"windowminimize", std::to_string(m)}), 0);

  Json list;
  // The result is not checked here: on a timeout the comparison below fails and prints the last
  // list read.
  x_->wait_until([&] {
    list = list_windows();
    return listed_ids(list) == std::vector<uint32_t>{c, b, a};
  });
  EXPECT_EQ(listed_ids(list), (std::vector<uint32_t>{c, b, a}));
  for (uint32_t w : {a, b, c, b2, m, s, k}) EXPECT_TRUE(alive(list, w)) << w;
  EXPECT_EQ((*listed(list, c))["title"].str(), "窗口标题");
  const Json& alpha = *listed(list, a);
  EXPECT_EQ(alpha["title"].str(), "café");
  EXPECT_EQ(alpha["appName"].str(), "Alpha");
  EXPECT_EQ(alpha["wmInstance"].str(), "fixture");
  EXPECT_EQ(alpha["pid"].u64(), static_cast<uint64_t>(fixture_->pid()));
  EXPECT_EQ(alpha["id"].u64(), key_of(fixture_->pid(), a));
  EXPECT_EQ(alpha["appBundlePath"].str(), "");
  EXPECT_NE(alpha["appExecPath"].str().find("x-window-fixture"), std::string::npos);

  // xterm sets no trustworthy pid of its own here: X-Resource names its process.
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t xterm =
      spawn_on(server_->display(), {"xterm", "-class", "HostwinTerm"}, -1, quiet, quiet);
  ::close(quiet);
  ASSERT_GT(xterm, 0);
  // A scope guard, not an owner of memory: the deleter stops the process, also when an ASSERT
  // below returns early.
  const std::unique_ptr<const pid_t, void (*)(const pid_t*)> reap(
      &xterm, [](const pid_t* pid) { stop_process(*pid); });
  uint32_t term = 0;
  x_->wait_until([&] {
    const Json now = list_windows();
    for (const Json& w : now["windows"].array()) {
      // The cast keeps the low 32 bits of the key, which are the window id, and drops the pid
      // above them.
      if (w["appName"].str() == "HostwinTerm") term = static_cast<uint32_t>(w["id"].u64());
    }
    return term != 0;
  });
  ASSERT_NE(term, 0u);
  // With the property gone, the pid can no longer come from the client's own claim. The sync makes
  // sure the server has deleted it before the module reads over another connection.
  x_->remove(term, "_NET_WM_PID");
  x_->sync();
  const Json after = list_windows();
  const Json* listed_term = listed(after, term);
  ASSERT_NE(listed_term, nullptr);
  EXPECT_EQ((*listed_term)["pid"].u64(), static_cast<uint64_t>(xterm));
}

// Expects 0 for an activated window, 1 when the process or the window no longer exists, and 3 for
// a window that was never mapped.
TEST_F(OpenboxWindows, ActivationCodes) {
  const uint32_t a = fixture_->create("title=" + hex("A"));
  const uint32_t b = fixture_->create("title=" + hex("B"));
  const uint32_t b2 = fixture_->create("title=" + hex("B2") + " desktop=1");
  // Left out of the managed() wait below, because an unmapped window never enters the client list.
  const uint32_t withdrawn = fixture_->create("title=" + hex("W") + " map=0");
  const uint32_t gone = fixture_->create("title=" + hex("G"));
  const xcb_window_t own = x_->create_window(true);
  x_->sync();
  ASSERT_TRUE(managed({a, b, b2, gone, own}));
  fixture_->command("destroy " + std::to_string(gone));
  // The manager moves the focus when a window goes; that must be over before the activation
  // whose result the checks below read.
  ASSERT_TRUE(x_->wait_until([&] {
    const std::vector<uint32_t> clients = x_->root_cards("_NET_CLIENT_LIST");
    return std::find(clients.begin(), clients.end(), gone) == clients.end();
  }));
  x_->sync();
  const pid_t fixture = fixture_->pid();

  EXPECT_EQ(hostwin_activate_window(key_of(fixture, a)), 0);
  EXPECT_TRUE(
      x_->wait_until([&] { return x_->root_cards("_NET_ACTIVE_WINDOW") == std::vector{a}; }));
  const auto xprop = server_->output({"xprop", "-root", "_NET_ACTIVE_WINDOW"});
  ASSERT_TRUE(xprop.has_value());
  EXPECT_NE(xprop->find(hex_id(a)), std::string::npos) << *xprop;

  EXPECT_EQ(hostwin_activate_window(key_of(::getpid(), own)), 0);
  EXPECT_TRUE(
      x_->wait_until([&] { return x_->root_cards("_NET_ACTIVE_WINDOW") == std::vector{own}; }));

  // Another desktop: switched to first, then activated.
  EXPECT_EQ(hostwin_activate_window(key_of(fixture, b2)), 0);
  // Both properties must hold in the same pass; the desktop alone may change before the window
  // becomes active.
  EXPECT_TRUE(x_->wait_until([&] {
    return x_->root_cards("_NET_CURRENT_DESKTOP") == std::vector<uint32_t>{1} &&
           x_->root_cards("_NET_ACTIVE_WINDOW") == std::vector{b2};
  }));

  const pid_t dead = dead_pid();
  // Window b is alive, but the key pairs it with a dead pid, and that alone must give 1.
  EXPECT_EQ(hostwin_activate_window(key_of(dead, b)), 1);
  // The pid must count as recently activated even though the call returned 1.
  EXPECT_TRUE(activated_recently(dead, 150));
  EXPECT_EQ(hostwin_activate_window(key_of(fixture, gone)), 1);
  EXPECT_EQ(hostwin_activate_window(key_of(fixture, withdrawn)), 3);
  // The refused calls must leave the focus where the last successful one put it.
  EXPECT_EQ(x_->root_cards("_NET_ACTIVE_WINDOW"), std::vector{b2});
}

// Without a manager the list comes from the root's children, where b, created later, is stacked
// above a. The unmapped window is alive but not listed.
TEST(BareServerWindows, ListsMappedChildrenAndFocusesWithoutAManager) {
  auto server = XServer::start(false);
  if (!server) GTEST_SKIP() << "Xvfb not available";
  ::setenv("DISPLAY", server->display().c_str(), 1);
  XClient x(server->display());
  Fixture fixture(server->display());
  const uint32_t a = fixture.create("title=" + hex("A"));
  const uint32_t b = fixture.create("title=" + hex("B"));
  const uint32_t hidden = fixture.create("title=" + hex("H") + " map=0");
  const Json list = list_windows();
  EXPECT_EQ(listed_ids(list), (std::vector<uint32_t>{b, a}));
  for (uint32_t w : {a, b, hidden}) EXPECT_TRUE(alive(list, w)) << w;

  EXPECT_EQ(hostwin_activate_window(key_of(fixture.pid(), a)), 0);
  // No manager means nobody maintains _NET_ACTIVE_WINDOW, so the test asks the server for its
  // input focus. xdotool prints it in decimal.
  const auto focus = server->output({"xdotool", "getwindowfocus"});
  ASSERT_TRUE(focus.has_value());
  EXPECT_EQ(std::stoul(*focus), a);
  EXPECT_EQ(hostwin_activate_window(key_of(fixture.pid(), hidden)), 3);
}

TEST(NoDisplayWindows, EmptyListAndCodeOne) {
  const char* before = std::getenv("DISPLAY");
  // Copied before unsetenv, since the pointer from getenv may not survive a change to the
  // environment.
  const std::string saved = before == nullptr ? "" : before;
  ::unsetenv("DISPLAY");
  const Json list = list_windows();
  EXPECT_TRUE(list["windows"].array().empty());
  EXPECT_TRUE(list["alive_ids"].array().empty());
  // array() also returns an empty vector for a missing key, so this check is what tells an empty
  // list from an absent one.
  EXPECT_FALSE(list["windows"].is_null());
  EXPECT_EQ(hostwin_activate_window(key_of(1234, 5678)), 1);
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace hostwin::test
