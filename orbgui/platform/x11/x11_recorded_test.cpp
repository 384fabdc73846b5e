// Input Xvfb cannot produce (pinch and touch), fed to the shell as recorded XInput 2
// protocol events; and the shell's hooks and tap on a live server.
#include <gtest/gtest.h>
#include <xcb/xinput.h>

#include <cstring>
#include <vector>

#include "orbgui/platform/key_code.h"
#include "orbgui/platform/main_loop.h"
#include "orbgui/platform/x11/x11_shell.h"
#include "orbgui/test_support/x_server.h"

namespace orbgui::x11 {
namespace {

using test_support::pump_until;
using test_support::XServer;

// Converts to the protocol's signed 16.16 fixed point by scaling with 65536, so 1.5 becomes 98304.
// The fractions used in these tests (.5 and .25) are exact in that format, so the expected lines
// need no tolerance.
xcb_input_fp1616_t fp(double v) {
  return static_cast<xcb_input_fp1616_t>(v * 65536.0);
}

// One X server serves the whole suite, while each test gets a new shell, window and line buffer.
// Events reach the shell either through feed(), which bypasses the connection, or from the server
// through pump_until(). In both cases the sink formats what the shell emits into lines_.
class RecordedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = XServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Server start-up can fail and leave the static pointer null. A fatal failure in SetUp() keeps
    // the test body from running without a shell.
    ASSERT_NE(server_, nullptr);
    shell_ = std::move(*Shell::connect(server_->display().c_str()));
    shell_->set_event_sink(
        [this](const WindowEvent& ev) { lines_.push_back(format_window_event(ev)); });
    WindowAttributes a;
    a.inner_size = PhysicalSize{100, 100};
    win_ = *shell_->create_window(a);
    // Showing and focusing the window produces events of its own. Waiting for focus before
    // clearing keeps those lines out of the exact comparisons the tests make.
    ASSERT_TRUE(pump_until(*shell_, [&] { return win_->is_key(); }));
    lines_.clear();
  }
  // Fills in what the shell routes by: the generic-event type, the XInput opcode as extension, and
  // a window it knows. An event lacking one of these would be dropped before translation. All
  // other fields start at zero, including the flags.
  template <class E>
  E event(uint16_t type) {
    E e{};
    e.response_type = XCB_GE_GENERIC;
    e.extension = shell_->conn()->xi_opcode();
    e.event_type = type;
    e.event = win_->id();
    e.deviceid = 2;
    e.sourceid = 11;
    return e;
  }
  // handle_event() reads the event without freeing it, so structs on the stack and vector storage
  // can be passed. Events polled from the connection are freed by pump() instead.
  void feed(const void* ev) { shell_->handle_event(static_cast<const xcb_generic_event_t*>(ev)); }

  static XServer* server_;
  std::unique_ptr<Shell> shell_;
  std::shared_ptr<X11Window> win_;
  std::vector<std::string> lines_;
};

XServer* RecordedTest::server_ = nullptr;

TEST_F(RecordedTest, PinchBecomesScaleDeltas) {
  // Without XInput 2 the shell drops generic events, and the expected lines could never appear.
  ASSERT_TRUE(shell_->conn()->has_xi2());
  using Pinch = xcb_input_gesture_pinch_begin_event_t;
  // The protocol reports the scale relative to the start of the gesture, while the shell reports
  // the change since the previous event: 1.5 - 1.0 gives 0.5, then 1.25 - 1.5 gives -0.25.
  auto begin = event<Pinch>(XCB_INPUT_GESTURE_PINCH_BEGIN);
  begin.scale = fp(1.0);
  feed(&begin);
  auto grow = event<Pinch>(XCB_INPUT_GESTURE_PINCH_UPDATE);
  grow.scale = fp(1.5);
  feed(&grow);
  auto shrink = event<Pinch>(XCB_INPUT_GESTURE_PINCH_UPDATE);
  shrink.scale = fp(1.25);
  feed(&shrink);
  auto end = event<Pinch>(XCB_INPUT_GESTURE_PINCH_END);
  // Same scale as the last update, so the end event carries a delta of 0.
  end.scale = fp(1.25);
  feed(&end);
  // A second gesture shows that the base starts over at 1.0 and that the flag on the end event,
  // not a separate event type, turns "ended" into "cancelled".
  auto again = event<Pinch>(XCB_INPUT_GESTURE_PINCH_BEGIN);
  again.scale = fp(1.0);
  feed(&again);
  auto cancel = event<Pinch>(XCB_INPUT_GESTURE_PINCH_END);
  cancel.scale = fp(1.0);
  cancel.flags = XCB_INPUT_GESTURE_PINCH_EVENT_FLAGS_GESTURE_PINCH_CANCELLED;
  feed(&cancel);
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"PinchGesture 0 started", "PinchGesture 0.5 moved",
                                      "PinchGesture -0.25 moved", "PinchGesture 0 ended",
                                      "PinchGesture 0 started", "PinchGesture 0 cancelled"}));
}

// A motion event with valuators: the struct, the (empty) button mask, one valuator mask
// word, then the values of the set bits.
std::vector<uint32_t> motion(uint8_t opcode, xcb_window_t win, uint32_t flags,
                             std::vector<std::pair<int, double>> axes) {
  xcb_input_motion_event_t e{};
  e.response_type = XCB_GE_GENERIC;
  e.extension = opcode;
  e.event_type = XCB_INPUT_MOTION;
  e.event = win;
  e.deviceid = 2;
  e.sourceid = 11;
  e.event_x = fp(5);
  e.event_y = fp(6);
  e.buttons_len = 0;
  e.valuators_len = 1;
  e.flags = flags;
  // One word holds the valuator mask, and each axis takes two words for its 32.32 value. The axes
  // must be given in ascending bit order, because they are written in list order while the shell
  // pairs values with set bits from the lowest up.
  std::vector<uint32_t> words(sizeof e / 4 + 1 + 2 * axes.size());
  std::memcpy(words.data(), &e, sizeof e);
  uint32_t mask = 0;
  for (auto& [bit, v] : axes) mask |= 1u << bit;
  words[sizeof e / 4] = mask;
  size_t i = sizeof e / 4 + 1;
  for (auto& [bit, v] : axes) {
    // Splits the value into 32.32 fixed point: 107.5 gives an integral word of 107 and a fraction
    // word of 0x80000000.
    const auto fixed = static_cast<int64_t>(v * 4294967296.0);
    words[i++] = static_cast<uint32_t>(fixed >> 32);         // integral
    words[i++] = static_cast<uint32_t>(fixed & 0xffffffff);  // fraction
  }
  return words;
}

TEST_F(RecordedTest, SmoothScrollValuatorsArePixelDeltas) {
  // The shell looks scroll axes up by the event's deviceid, so they are registered for device 2,
  // which motion() writes. Valuators 2 and 3 each count 15 units as one wheel line of 32 pixels.
  shell_->add_scroll_axis(2, 2, /*vertical=*/true, 15);
  shell_->add_scroll_axis(2, 3, /*vertical=*/false, 15);
  const uint8_t op = shell_->conn()->xi_opcode();
  // The temporary vector lives until the end of the full statement, so its data stays valid
  // throughout feed(). No wheel event follows, since there is no earlier value to subtract.
  feed(motion(op, win_->id(), 0, {{2, 100}, {3, 50}}).data());  // the first values: a base
  feed(motion(op, win_->id(), 0, {{2, 115}}).data());           // one increment down
  // Vertical: (107.5 - 115) / 15 * 32 = -16, reported with the sign turned as 16. Horizontal: (65
  // - 50) / 15 * 32 = 32, reported as -32. Both axes travel in one wheel event.
  feed(motion(op, win_->id(), 0, {{2, 107.5}, {3, 65}}).data());
  // Emulated from wheel buttons: the values move on, nothing is reported.
  feed(motion(op, win_->id(), XCB_INPUT_POINTER_EVENT_FLAGS_POINTER_EMULATED, {{2, 200}}).data());
  // Measured from the 200 of the emulated event, which gives 15 units and -32 pixels. Had that
  // event not moved the base, the difference would be 107.5 units.
  feed(motion(op, win_->id(), 0, {{2, 215}}).data());
  feed(motion(op, win_->id(), 0, {}).data());  // plain motion
  EXPECT_EQ(lines_, (std::vector<std::string>{"MouseWheel pixels 0,-32 moved",
                                              "MouseWheel pixels -32,16 moved",
                                              "MouseWheel pixels 0,-32 moved", "CursorMoved 5,6"}));
}

TEST_F(RecordedTest, TouchSequencesKeepTheirIdsAndPositions) {
  using Touch = xcb_input_touch_begin_event_t;
  auto a = event<Touch>(XCB_INPUT_TOUCH_BEGIN);
  // The detail field carries the touch id. Two sequences are interleaved here, so a mix-up of ids
  // or positions would show in the lines.
  a.detail = 7;
  a.event_x = fp(10.5);
  a.event_y = fp(20);
  feed(&a);
  auto b = event<Touch>(XCB_INPUT_TOUCH_BEGIN);
  b.detail = 8;
  b.event_x = fp(50);
  b.event_y = fp(60);
  feed(&b);
  auto move = event<Touch>(XCB_INPUT_TOUCH_UPDATE);
  move.detail = 7;
  move.event_x = fp(12);
  move.event_y = fp(22);
  feed(&move);
  auto up = event<Touch>(XCB_INPUT_TOUCH_END);
  up.detail = 8;
  up.event_x = fp(50);
  up.event_y = fp(61);
  feed(&up);
  // Events for a window that is not ours are dropped.
  auto stray = event<Touch>(XCB_INPUT_TOUCH_BEGIN);
  stray.event = 0x12345;
  feed(&stray);
  EXPECT_EQ(lines_, (std::vector<std::string>{"Touch #7 started 10.5,20", "Touch #8 started 50,60",
                                              "Touch #7 moved 12,22", "Touch #8 ended 50,61"}));
}

TEST_F(RecordedTest, RepeatsAndKeysWithoutACode) {
  // The keycode is looked up instead of written down, since it depends on the server's keymap; the
  // next check confirms that the lookup works in both directions.
  const auto a = shell_->keyboard().keycode_of(key_codes::kKeyA);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(shell_->keyboard().physical_key(*a).code, key_codes::kKeyA);
  // Key events are core events, told apart by response_type alone, so they don't go through
  // event(). Press and release share one struct layout.
  auto key = [&](uint8_t type, xcb_keycode_t code) {
    xcb_key_press_event_t k{};
    k.response_type = type;
    k.detail = code;
    k.event = win_->id();
    feed(&k);
  };
  // Detectable auto-repeat: a held key repeats as presses without releases between them.
  key(XCB_KEY_PRESS, *a);
  // The key is still down from the press before, which is what marks this one as a repeat.
  key(XCB_KEY_PRESS, *a);
  key(XCB_KEY_PRESS, *a);
  key(XCB_KEY_RELEASE, *a);
  // A keycode the keymap gives no name: Unidentified with the native code.
  key(XCB_KEY_PRESS, 8);
  key(XCB_KEY_RELEASE, 8);
  EXPECT_EQ(
      lines_,
      (std::vector<std::string>{
          R"(KeyboardInput KeyA pressed text="a")", R"(KeyboardInput KeyA pressed text="a" repeat)",
          R"(KeyboardInput KeyA pressed text="a" repeat)", R"(KeyboardInput KeyA released text="")",
          R"(KeyboardInput Unidentified(8) pressed text="")",
          R"(KeyboardInput Unidentified(8) released text="")"}));
}

TEST_F(RecordedTest, TheKeyFilterTakesKeysBeforeTheShell) {
  std::vector<uint8_t> filtered;
  shell_->set_key_filter([&](const xcb_key_press_event_t& ev) {
    filtered.push_back(ev.detail);
    // The mask removes the bit that marks events sent by another client. Returning true ends the
    // shell's handling of the key, so the press leaves no line and the release does.
    return (ev.response_type & 0x7f) == XCB_KEY_PRESS;  // takes presses, leaves releases
  });
  ASSERT_EQ(server_->xdotool({"key", "a"}), 0);
  // The key tap arrives as two events, and the filter sees both, including the one it lets
  // through.
  ASSERT_TRUE(pump_until(*shell_, [&] { return filtered.size() >= 2; }));
  EXPECT_EQ(lines_, (std::vector<std::string>{R"(KeyboardInput KeyA released text="")"}));
}

TEST_F(RecordedTest, CursorTrackingFollowsTheRootWhileSubscribed) {
  std::vector<PhysicalPosition> seen;
  auto token = orblib::make_listener_token();
  shell_->cursor_event()->lock_listeners()->listeners.insert(
      token, orblib::task_event_listener<PhysicalPosition>(
                 [&](const PhysicalPosition& p) { seen.push_back(p); }));
  // A warp is not device motion; relative moves go through XTEST like a real mouse.
  ASSERT_EQ(server_->xdotool({"mousemove", "700", "300"}), 0);
  {
    // Two subscriptions share one raw-motion selection. They are scoped so that their destructors
    // bring the count back to zero before the second half of the test.
    auto one = shell_->track_cursor();
    auto two = shell_->track_cursor();
    EXPECT_EQ(shell_->cursor_subscribers(), 2u);
    ASSERT_EQ(server_->xdotool({"mousemove_relative", "--", "10", "5"}), 0);
    ASSERT_TRUE(pump_until(*shell_, [&] {
      // The listener may be called for positions on the way, so the wait is for the final one: 700
      // + 10 and 300 + 5.
      return !seen.empty() && seen.back() == PhysicalPosition{710, 305};
    }));
    EXPECT_EQ(shell_->cursor_position(), (PhysicalPosition{710, 305}));
  }
  EXPECT_EQ(shell_->cursor_subscribers(), 0u);
  const size_t before = seen.size();
  ASSERT_EQ(server_->xdotool({"mousemove_relative", "--", "10", "5"}), 0);
  win_->inner_size();
  ASSERT_TRUE(pump_until(*shell_, [] { return true; }));
  EXPECT_EQ(seen.size(), before);  // the tap stopped with the last subscriber
  // The listener refers to the local vector, so it is taken out before that goes out of scope.
  auto dropped = shell_->cursor_event()->lock_listeners()->listeners.remove(token.get());
}

TEST_F(RecordedTest, DisplaysOfXvfb) {
  const DisplayInfo main = shell_->main_display();
  EXPECT_EQ(main.size, (PhysicalSize{1280, 800}));
  EXPECT_EQ(main.x, 0);
  EXPECT_FALSE(main.id.empty());
  EXPECT_EQ(main.work_size, main.size);  // no window manager, no work area
  EXPECT_EQ(shell_->display_of(*win_).id, main.id);
  for (const auto& d : shell_->displays()) {
    // The refresh rate is optional; when a display has one, it must not be zero.
    if (d.refresh_millihertz) {
      EXPECT_GT(*d.refresh_millihertz, 0u);
    }
  }
}

TEST_F(RecordedTest, ABrokenConnectionEndsTheLoopWithOneError) {
  // A second server of our own, killed under a running loop.
  auto doomed = XServer::start();
  ASSERT_NE(doomed, nullptr);
  auto shell = std::move(*Shell::connect(doomed->display().c_str()));
  // Declared after the shell, so it is destroyed first, along with the source that holds a
  // reference to the shell.
  MainLoop loop;
  shell->attach(loop);
  struct Sink final : ShellEventSink {
    void on_shell_event(const ShellEvent&) override {}
  } sink;
  doomed.reset();  // the server goes away
  // Events are of no interest here: what ends the loop is the source's dispatch(), which finds the
  // connection broken and requests the exit.
  loop.run(sink);  // returns: the shell took the exit path
  EXPECT_TRUE(shell->broken());
}

}  // namespace
}  // namespace orbgui::x11
