// The input method against a real Xvfb and a scripted XIM server of our own: keys injected
// through XTEST, the server pumped beside the shell.
#include "orbgui/platform/x11/x11_ime.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "orbgui/platform/key_code.h"
#include "orbgui/platform/x11/x11_shell.h"
#include "orbgui/test_support/fake_xim.h"
#include "orbgui/test_support/x_server.h"
#include "orbgui/window/x11_native_window.h"
#include "orblib/test_support/child_process.h"

// POSIX leaves it to the program to declare this; the last test walks it to build its child's
// environment.
extern char** environ;

namespace orbgui::x11 {
namespace {

using test_support::FakeXim;
using test_support::pump_until;
using test_support::XServer;
using Lines = std::vector<std::string>;

// XIMCaretDirection: XIMAbsolutePosition.
constexpr uint32_t kAbsolute = 10;

// A shell with one focused window; the Ime and key events it reports, as lines.
class ImeFixture {
 public:
  // A failed connect returns early and leaves shell_ null, which ok() reports. The sink captures
  // this, so the fixture has to stay at one address while the shell can deliver events. Each
  // recorded event adds one entry to lines_ and one to windows_.
  explicit ImeFixture(const XServer& server) : server_(server) {
    auto s = Shell::connect(server.display().c_str());
    if (!s) return;
    shell_ = std::move(*s);
    shell_->set_event_sink([this](const WindowEvent& ev) {
      if (ev.kind == WindowEventKind::Ime || ev.kind == WindowEventKind::KeyboardInput) {
        lines_.push_back(format_window_event(ev));
        windows_.push_back(ev.window);
      }
    });
    // The process id keeps test processes running side by side apart, the serial the fixtures
    // within one: the second fixture of process 812 is orbtest812_2. Server and client both take
    // the name from here, which is how they meet.
    static int serial = 0;
    name_ = fmt::format("orbtest{}_{}", ::getpid(), ++serial);
  }

  bool ok() const { return shell_ != nullptr; }

  // The name has to be one key_code_from_name knows, since its result is dereferenced at once. A
  // key without a keycode in the current layout gives 0, which is no real key because X keycodes
  // start at 8.
  uint8_t keycode(std::string_view key) const {
    return shell_->keyboard().keycode_of(*key_code_from_name(key)).value_or(0);
  }

  // KeyN starts a composition and Space commits it; other keys are handed back. The keycodes come
  // from the shell's keyboard, so the shell must be connected first. A second call reuses the
  // name, which lets a test bring a server back.
  std::unique_ptr<FakeXim> start_server(bool utf8 = true) const {
    return FakeXim::start(server_.display(), FakeXim::Options{.name = name_,
                                                              .utf8 = utf8,
                                                              .compose_key = keycode("KeyN"),
                                                              .commit_key = keycode("Space")});
  }
  // Passing the modifiers explicitly keeps the XMODIFIERS of whoever runs the tests out of the
  // result.
  void start_client() { shell_->start_input_method(("@im=" + name_).c_str()); }

  std::shared_ptr<X11Window> open(int32_t x = 10) {
    auto w = shell_->create_window(WindowAttributes{.inner_size = PhysicalSize{200, 100},
                                                    .position = PhysicalPosition{double(x), 20}});
    if (!w) return nullptr;
    auto win = *w;
    // Injected keys go to the window with the keyboard focus, so the window is handed out only
    // once it has it; a timeout gives null like a failed creation.
    if (!pump_until(*shell_, [&] { return win->is_key(); })) return nullptr;
    return win;
  }

  // Pumps the shell and the server until `done`.
  bool pump(FakeXim* im, const std::function<bool()>& done) {
    // With a null server nothing is pumped on its side, which is how tests play one that is absent
    // or silent.
    std::vector<int> fds;
    if (im != nullptr) fds.push_back(im->fd());
    return pump_until(
        *shell_,
        [&] {
          // The server runs before the condition is checked, so done() sees what it has just read.
          if (im != nullptr) im->pump();
          return done();
        },
        std::chrono::seconds(10), fds);
  }
  // Waits for at least n lines; the comparison that follows in the tests is what catches surplus
  // or wrong ones.
  bool pump_lines(FakeXim* im, size_t n) {
    return pump(im, [&] { return lines_.size() >= n; });
  }
  bool saw(std::string_view line) const { return std::ranges::find(lines_, line) != lines_.end(); }

  // XTEST on the shell's connection: the server delivers to the focused window.
  void key(std::string_view name, bool down) {
    xcb_test_fake_input(shell_->connection(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode(name),
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // xcb buffers requests, so without the flush the key could stay in this process while the test
    // waits for it.
    xcb_flush(shell_->connection());
  }
  // One tap is two key events, and both count in the server's keys().
  void tap(std::string_view name) {
    key(name, true);
    key(name, false);
  }

  const XServer& server_;
  std::unique_ptr<Shell> shell_;
  std::string name_;
  Lines lines_;
  std::vector<NativeWindowId> windows_;
};

class ImeTest : public ::testing::Test {
 protected:
  // The X server is shared by the tests of a suite, as starting one per test would be slow. The
  // raw static pointer owns it until TearDownTestSuite; a null one makes SetUp fail each test.
  static void SetUpTestSuite() { server_ = XServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "Xvfb did not start";
    f_ = std::make_unique<ImeFixture>(*server_);
    ASSERT_TRUE(f_->ok());
  }

  // A focused window whose context has the focus on the server.
  void compose_ready(FakeXim& im) {
    // The window exists before the client starts, so its context is created once the server has
    // answered.
    win_ = f_->open();
    ASSERT_NE(win_, nullptr);
    f_->start_client();
    ASSERT_TRUE(f_->pump(&im, [&] { return f_->saw("Ime enabled"); }))
        << fmt::format("{}", f_->lines_);
    native_ = std::make_unique<X11NativeWindow>(win_, *f_->shell_);
    native_->set_ime_allowed(true);
    // The permission takes a round trip to become focus on the server; keys tapped before that
    // would bypass it.
    ASSERT_TRUE(f_->pump(&im, [&] { return im.focused(); }));
    f_->lines_.clear();
  }

  static XServer* server_;
  // Members are destroyed in reverse order, so native_ and win_ go before the shell in here that
  // they were built from.
  std::unique_ptr<ImeFixture> f_;
  std::shared_ptr<X11Window> win_;
  std::unique_ptr<X11NativeWindow> native_;
};

XServer* ImeTest::server_ = nullptr;

// The parameter is the server's encoding: true for UTF-8, false for compound text. The expected
// lines are the same for both.
class ImeEncodingTest : public ImeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ImeEncodingTest, AScriptedKeyComposesAndOtherKeysComeBackInOrder) {
  auto im = f_->start_server(/*utf8=*/GetParam());
  ASSERT_NE(im, nullptr);
  compose_ready(*im);
  f_->tap("KeyN");
  f_->tap("Space");
  f_->tap("KeyA");
  f_->tap("KeyB");
  // Four taps are eight key events, and the eight lines are a different eight: KeyN gives one
  // preedit, Space two preedits and a commit, KeyA and KeyB a press and a release each. The
  // releases of KeyN and Space report nothing.
  ASSERT_TRUE(f_->pump_lines(im.get(), 8)) << fmt::format("{}", f_->lines_);
  EXPECT_EQ(
      f_->lines_,
      (Lines{R"(Ime preedit "ni" [2,2))", R"(Ime preedit "" [0,0))", R"(Ime preedit "")",
             R"(Ime commit "你")", R"(KeyboardInput KeyA pressed text="a")",
             R"(KeyboardInput KeyA released text="")", R"(KeyboardInput KeyB pressed text="b")",
             R"(KeyboardInput KeyB released text="")"}));
  // windows_ is not cleared by compose_ready, so this covers the enabling event as well.
  EXPECT_TRUE(std::ranges::all_of(f_->windows_, [&](NativeWindowId w) { return w == win_->id(); }));
  // Every key went through the server, releases too.
  EXPECT_EQ(im->keys().size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Utf8AndCompoundText, ImeEncodingTest, ::testing::Bool());

TEST_F(ImeTest, AReturnedKeyIsReadInTheStateItWasPressedIn) {
  auto im = f_->start_server();
  ASSERT_NE(im, nullptr);
  compose_ready(*im);
  // Shift is up again before the server hands "a" back.
  im->hold_returns(true);
  f_->key("ShiftLeft", true);
  f_->key("KeyA", true);
  f_->key("KeyA", false);
  f_->key("ShiftLeft", false);
  // Both conditions matter: the server holds all four keys, and the shell already sees no modifier
  // down. Only then does an empty lines_ show that nothing was translated early.
  ASSERT_TRUE(f_->pump(im.get(), [&] {
    return im->keys().size() == 4 && f_->shell_->keyboard().modifiers().state == 0;
  }));
  EXPECT_TRUE(f_->lines_.empty());
  im->release_held();
  ASSERT_TRUE(f_->pump_lines(im.get(), 4));
  // KeyA still reads as "A" although the live modifier state is 0, so the text has to come from
  // the state carried in the returned event.
  EXPECT_EQ(f_->lines_, (Lines{R"(KeyboardInput ShiftLeft pressed text="")",
                               R"(KeyboardInput KeyA pressed text="A")",
                               R"(KeyboardInput KeyA released text="")",
                               R"(KeyboardInput ShiftLeft released text="")"}));
}

TEST_F(ImeTest, TheNativeWindowSetsTheFocusTheSpotAndResets) {
  auto im = f_->start_server();
  ASSERT_NE(im, nullptr);
  compose_ready(*im);
  // The spot is the area's bottom-left; XIM's 16-bit points saturate.
  native_->set_ime_cursor_area(12, 30, 4, 16);
  ASSERT_TRUE(f_->pump(im.get(), [&] {
    // The y is 30 + 16 = 46; the width plays no part.
    return im->spot() == std::pair<int16_t, int16_t>{12, 46};
  }));
  native_->set_ime_cursor_area(40000, -40000, 0, 0);
  ASSERT_TRUE(f_->pump(im.get(),
                       [&] {
                         return im->spot() == std::pair<int16_t, int16_t>{32767, -32768};
                       }))
      << im->spot()->first << "," << im->spot()->second;
  // A reset reaches the server and ends the preedit here.
  f_->tap("KeyN");
  // The composition has to be visible here before the reset, or there would be nothing to end.
  ASSERT_TRUE(f_->pump_lines(im.get(), 1));
  // True says that the window has a context, not that the server has acted; its count is awaited
  // next.
  EXPECT_TRUE(native_->reset_ime());
  ASSERT_TRUE(f_->pump(im.get(), [&] { return im->resets() == 1; }));
  EXPECT_EQ(f_->lines_, (Lines{R"(Ime preedit "ni" [2,2))", R"(Ime preedit "" [0,0))"}));
  // Not allowed: the context loses the focus and keys go straight.
  f_->lines_.clear();
  native_->set_ime_allowed(false);
  ASSERT_TRUE(f_->pump(im.get(), [&] { return !im->focused(); }));
  // The count before the tap; finding it unchanged afterwards proves the keys never went to the
  // server.
  const size_t seen = im->keys().size();
  f_->tap("KeyN");
  ASSERT_TRUE(f_->pump_lines(im.get(), 2));
  EXPECT_EQ(f_->lines_, (Lines{R"(KeyboardInput KeyN pressed text="n")",
                               R"(KeyboardInput KeyN released text="")"}));
  EXPECT_EQ(im->keys().size(), seen);
}

TEST_F(ImeTest, AVanishedServerDisablesAndAServerStartedLaterIsPickedUp) {
  auto im = f_->start_server();
  ASSERT_NE(im, nullptr);
  compose_ready(*im);
  im->vanish();
  ASSERT_TRUE(f_->pump(nullptr, [&] { return f_->saw("Ime disabled"); }));
  EXPECT_FALSE(f_->shell_->input_method()->has_context(win_->id()));
  // The context went with the server, so there is nothing to reset.
  EXPECT_FALSE(native_->reset_ime());
  f_->tap("KeyN");
  ASSERT_TRUE(f_->pump_lines(nullptr, 3));
  EXPECT_EQ(f_->lines_, (Lines{"Ime disabled", R"(KeyboardInput KeyN pressed text="n")",
                               R"(KeyboardInput KeyN released text="")"}));
  // The same name again: a new context, which keeps the window's leave to compose.
  im.reset();
  auto again = f_->start_server();
  ASSERT_NE(again, nullptr);
  // The shell is not pumped between the server's start and this clear, so the new "Ime enabled"
  // cannot be lost.
  f_->lines_.clear();
  // set_ime_allowed is not called again: focus on the new context shows that the permission
  // outlived the old one.
  ASSERT_TRUE(f_->pump(again.get(), [&] { return again->focused(); }));
  EXPECT_EQ(f_->lines_, (Lines{"Ime enabled"}));
  f_->tap("KeyN");
  ASSERT_TRUE(f_->pump_lines(again.get(), 2));
  EXPECT_EQ(f_->lines_.back(), R"(Ime preedit "ni" [2,2))");
}

// About a second: the time a silent server is given.
TEST_F(ImeTest, AServerThatStopsAnsweringIsDroppedAndItsKeysGoOn) {
  auto im = f_->start_server();
  ASSERT_NE(im, nullptr);
  compose_ready(*im);
  // The server no longer reads: the spot waits for its answer, the key behind it here.
  native_->set_ime_cursor_area(1, 2, 3, 4);
  f_->tap("KeyA");
  // The condition is never true, so this runs the full 1000 + 100 ms, and its result is of no
  // interest. The server is left unpumped throughout.
  pump_until(
      *f_->shell_, [] { return false; },
      InputMethod::kAnswerLimit + std::chrono::milliseconds(100));
  // Time alone drops nothing, as the limit is checked when a key arrives; the next tap triggers
  // it.
  EXPECT_TRUE(f_->lines_.empty());
  f_->tap("KeyB");
  ASSERT_TRUE(f_->pump_lines(nullptr, 5));
  // The waiting KeyA is handed back ahead of the disabling event, and KeyB, which exposed the
  // silence, follows, so typing order is kept.
  EXPECT_EQ(f_->lines_, (Lines{R"(KeyboardInput KeyA pressed text="a")",
                               R"(KeyboardInput KeyA released text="")", "Ime disabled",
                               R"(KeyboardInput KeyB pressed text="b")",
                               R"(KeyboardInput KeyB released text="")"}));
  EXPECT_FALSE(f_->shell_->input_method()->connected());
}

TEST_F(ImeTest, BrokenTextAndCaretsFromTheServer) {
  auto im = f_->start_server();
  ASSERT_NE(im, nullptr);
  compose_ready(*im);
  std::string logged;
  {
    // Dropped text shows only in the log, so stdout is captured while the messages are handled and
    // taken before the scope ends.
    orblib::test_support::StdoutCapture capture;
    im->send_commit("\xff\xfe");                        // not UTF-8: dropped
    im->send_preedit("a\xc3", 1, 0, 0);                 // cut inside a character: dropped
    im->send_preedit("ab", 5, 0, 0);                    // caret past the end: no range
    im->send_caret(1, kAbsolute);                       // back inside
    im->send_preedit("你", 3, 9, 9);                    // a change past the end is clipped
    im->send_caret(7, kAbsolute);                       // past the end again
    im->send_preedit(std::string(4094, 'x'), 0, 0, 0);  // grows past the cap: dropped
    im->send_commit("ok");
    // The valid commit is sent last and serves as a marker: once it shows, the messages before it
    // have been dealt with.
    ASSERT_TRUE(f_->pump(im.get(), [&] { return f_->saw(R"(Ime commit "ok")"); }));
    logged = capture.take();
  }
  // Caret 5 in the two characters of "ab" gives no range, caret 1 gives [1,1). The change at 9 is
  // clipped to the end, making three characters in five bytes, so caret 3 becomes [5,5). Adding
  // 4094 characters to those three would make 4097, one over the cap, and leaves no line.
  EXPECT_EQ(f_->lines_, (Lines{R"(Ime preedit "ab")", R"(Ime preedit "ab" [1,1))",
                               R"(Ime preedit "ab你" [5,5))", R"(Ime preedit "ab你")",
                               R"(Ime preedit "")", R"(Ime commit "ok")"}));
  EXPECT_NE(logged.find("input method commit for window"), std::string::npos) << logged;
  EXPECT_NE(logged.find("not valid UTF-8"), std::string::npos) << logged;
  // One line for each of the three dropped texts: the commit, the cut character and the oversized
  // preedit.
  EXPECT_EQ(std::ranges::count(logged, '\n'), 3) << logged;
  EXPECT_NE(logged.find("longer than 4096 characters"), std::string::npos) << logged;
}

// Focus moved by a window manager: the context of the window that has it has the focus.
TEST(ImeFocusTest, TheContextFocusFollowsTheWindowManager) {
  // xdotool's windowactivate asks a window manager to move the focus, so this test needs one and
  // starts its own X server.
  auto server = XServer::start(/*window_manager=*/true);
  ASSERT_NE(server, nullptr);
  ImeFixture f(*server);
  ASSERT_TRUE(f.ok());
  auto im = f.start_server();
  ASSERT_NE(im, nullptr);
  auto a = f.open(10);
  // The windows are 200 wide, so 10 and 400 keep them from overlapping.
  auto b = f.open(400);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  f.start_client();
  ASSERT_TRUE(f.pump(im.get(), [&] { return im->contexts() == 2; }))
      << im->contexts() << fmt::format(" {}", f.lines_);
  f.shell_->input_method()->set_allowed(a->id(), true);
  f.shell_->input_method()->set_allowed(b->id(), true);
  // The second window was opened last and has the focus, so each of the three steps is a real
  // change, and the round ends on the first window.
  for (const auto& w : {a, b, a}) {
    ASSERT_EQ(server->xdotool({"windowactivate", "--sync", std::to_string(w->id())}), 0);
    ASSERT_TRUE(f.pump(im.get(), [&] { return im->focused_window() == w->id(); }));
  }
  f.lines_.clear();
  // windows_ is compared exactly below, so it is emptied together with lines_.
  f.windows_.clear();
  f.tap("KeyN");
  ASSERT_TRUE(f.pump_lines(im.get(), 1));
  EXPECT_EQ(f.lines_, (Lines{R"(Ime preedit "ni" [2,2))"}));
  EXPECT_EQ(f.windows_, (std::vector<NativeWindowId>{a->id()}));
  // A window that goes takes its context along, and the other one goes on composing.
  b->destroy();
  ASSERT_TRUE(f.pump(im.get(), [&] { return im->contexts() == 1; }));
  // The composition KeyN began is still open, so this commit shows that it survived the other
  // window's end.
  f.tap("Space");
  ASSERT_TRUE(f.pump(im.get(), [&] { return f.saw(R"(Ime commit "你")"); }));
}

// Run by the next test in a process of its own, whose logger starts at Info.
TEST(ImeChild, DISABLED_NoServerKeysGoStraight) {
  auto server = XServer::start();
  ASSERT_NE(server, nullptr);
  ImeFixture f(*server);
  ASSERT_TRUE(f.ok());
  auto w = f.open();
  ASSERT_NE(w, nullptr);
  f.start_client();
  // With composition allowed, it can only be the absent server that makes the keys go straight.
  f.shell_->input_method()->set_allowed(w->id(), true);
  f.tap("KeyA");
  ASSERT_TRUE(f.pump_lines(nullptr, 2));
  EXPECT_EQ(f.lines_, (Lines{R"(KeyboardInput KeyA pressed text="a")",
                             R"(KeyboardInput KeyA released text="")"}));
  EXPECT_FALSE(f.shell_->input_method()->connected());
}

TEST(ImeNoServerTest, KeysGoStraightWithOneInfoLine) {
  auto child = orblib::test_support::run_in_child([] {
    std::vector<std::string> env{"ORB_TEST_LOG_LEVEL=info"};
    for (char** e = environ; *e != nullptr; ++e) {
      // An inherited level is left out so that the variable occurs once, with the value set above.
      if (!std::string_view(*e).starts_with("ORB_TEST_LOG_LEVEL=")) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    // The pointers refer into the strings of env, so they are collected once it has stopped
    // growing; growth could move the strings.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=ImeChild.DISABLED_NoServerKeysGoStraight";
    std::string disabled = "--gtest_also_run_disabled_tests";
    // Runs this same test binary again; execve wants mutable strings, hence the array.
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), disabled.data(), nullptr};
    ::execve(self, argv, envp.data());
    // Reached only when execve fails. The nonzero code fails the check below, and _Exit skips the
    // exit handlers copied from the parent.
    std::_Exit(127);
  });
  EXPECT_EQ(child.exit_code, 0) << child.out;
  size_t lines = 0;
  for (size_t at = 0; (at = child.out.find("INFO  [orbgui::platform::x11::ime] no input method "
                                           "answers XMODIFIERS \"@im=",
                                           at)) != std::string::npos;
       ++at) {
    ++lines;
  }
  // Exactly one, although both a press and a release went by without a server.
  EXPECT_EQ(lines, 1u) << child.out;
}

}  // namespace
}  // namespace orbgui::x11
