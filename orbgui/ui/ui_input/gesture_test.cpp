// Gestures as widgets see them: the shell's presses, releases and motion go through the
// window queue and the recognizer, which posts its gestures back into the queue.
#include "orbgui/ui/ui_input/gesture.h"

#include <gtest/gtest.h>

#include <cmath>

#include "orbgui/test_support/input_test_support.h"
#include "orblib/test_support/child_process.h"

namespace orbgui {
namespace {

using test_support::InputWindow;
using test_support::Pad;
using Logs = std::vector<std::string>;

class GestureTest : public test_support::AppLoopTest {};

// One step of a pointer script: a move to (x, y), a press or a release, or a wait.
struct GestureStep {
  // Move reads x and y and Wait reads us; the button steps use neither and act at the position of
  // the last move.
  enum Kind { Move, Down, Up, RightDown, RightUp, Wait } kind;
  double x = 0, y = 0;
  uint64_t us = 0;
};
GestureStep mv(double x, double y) {
  return {GestureStep::Move, x, y, 0};
}
GestureStep down() {
  return {GestureStep::Down};
}
GestureStep up() {
  return {GestureStep::Up};
}
// Takes milliseconds but stores microseconds, the unit of the test clock: 80 becomes 80'000.
GestureStep wait_ms(uint64_t ms) {
  return {GestureStep::Wait, 0, 0, ms * 1000};
}

// The queue is pumped after each step, not once at the end, so the gestures of one step are
// delivered, and answered by the widgets, before the next step is played.
void play(InputWindow& w, const std::vector<GestureStep>& steps) {
  for (const GestureStep& s : steps) {
    switch (s.kind) {
      case GestureStep::Move:
        w.move(s.x, s.y);
        break;
      case GestureStep::Down:
        w.button(true);
        break;
      case GestureStep::Up:
        w.button(false);
        break;
      case GestureStep::RightDown:
        w.button(true, MouseButtonKind::Right);
        break;
      case GestureStep::RightUp:
        w.button(false, MouseButtonKind::Right);
        break;
      case GestureStep::Wait:
        w.host.advance(s.us);
        break;
    }
    w.host.pump(w.ctx);
  }
}

// The cases sit on both sides of the default limits. A move of 8 px is still a click and one of 9
// px a drag; a pause of 100 ms continues a series and one of 600 ms ends it; a hold of 300 ms is
// just enough for the long press.
TEST_F(GestureTest, PointerScriptsBecomeTheirGestures) {
  const std::string b = "a:gesture button down", u = "a:gesture button up";
  // In the drag case the move to 60 follows the drag start at once and is held back. The move to
  // 62 comes 6 ms later and sends both samples in the single drag-move, so nothing is left to
  // flush at the release.
  struct Case {
    const char* name;
    std::vector<GestureStep> steps;
    Logs want;
  } cases[] = {
      {"click",
       {mv(50, 50), down(), wait_ms(80), up()},
       {b, u, "a:gesture click 0", "a:gesture tap"}},
      {"double and triple click",
       {mv(50, 50), down(), wait_ms(50), up(), wait_ms(100), down(), wait_ms(50), up(),
        wait_ms(100), down(), wait_ms(50), up()},
       {b, u, "a:gesture click 0", "a:gesture tap", b, u, "a:gesture click 1",
        "a:gesture double-tap", b, u, "a:gesture click 2"}},
      {"a second click after the multi-tap time starts over",
       {mv(50, 50), down(), wait_ms(50), up(), wait_ms(600), down(), wait_ms(50), up()},
       {b, u, "a:gesture click 0", "a:gesture tap", b, u, "a:gesture click 0", "a:gesture tap"}},
      {"a second click 9 px away starts over",
       {mv(50, 50), down(), wait_ms(50), up(), mv(59, 50), down(), wait_ms(50), up()},
       {b, u, "a:gesture click 0", "a:gesture tap", b, u, "a:gesture click 0", "a:gesture tap"}},
      {"long press: the timer fires while held, the release ends it without a click",
       {mv(50, 50), down(), wait_ms(300), up()},
       {b, "a:gesture long-press", u, "a:gesture long-press-end"}},
      {"a move within the slop keeps the click",
       {mv(50, 50), down(), mv(58, 50), up()},
       {b, u, "a:gesture click 0", "a:gesture tap"}},
      {"beyond the slop it is a drag, moves 6 ms apart, no click at the end",
       {mv(50, 50), down(), wait_ms(10), mv(59, 50), mv(60, 50), wait_ms(6), mv(62, 50), up()},
       {b, "a:gesture drag-start", "a:gesture drag-move", u, "a:gesture drag-end"}},
      {"a drag cancels the long press",
       {mv(50, 50), down(), mv(70, 50), wait_ms(400), up()},
       {b, "a:gesture drag-start", u, "a:gesture drag-end"}},
      {"another button while the left one is down: no click",
       {mv(50, 50), down(), {GestureStep::RightDown}, {GestureStep::RightUp}, up()},
       {b, "a:gesture button down", "a:gesture button up", u}},
  };
  for (const Case& c : cases) {
    // A new window for each case, so no tap count, anchor or held button carries over from the
    // case before.
    InputWindow w;
    w.pad("a", {20, 20, 120, 120}, WidgetEventFlags::GESTURE);
    w.frame();
    play(w, c.steps);
    EXPECT_EQ(w.log, c.want) << c.name;
  }
}

// Without a press record the recognizer writes the log line and skips the button, click and drag
// gestures, so both the output and the empty widget log are checked.
TEST_F(GestureTest, ReleaseWithoutPressIsLoggedAndDeliversNothing) {
  InputWindow w;
  w.pad("a", {20, 20, 120, 120}, WidgetEventFlags::GESTURE);
  w.frame();
  std::string out;
  {
    // The inner block destroys the capture before the expectations run, so their own output does
    // not go into it.
    orblib::test_support::StdoutCapture cap;
    play(w, {mv(50, 50), up()});
    out = cap.take();
  }
  EXPECT_NE(out.find("Unexpected mouse release ev that has not press ev inserted"),
            std::string::npos)
      << out;
  EXPECT_TRUE(w.log.empty());
}

TEST_F(GestureTest, ADragTheNodeTookFollowsThePointerOffIt) {
  InputWindow w;
  Pad& a = w.pad("a", {20, 20, 120, 120}, WidgetEventFlags::GESTURE);
  w.pad("b", {200, 20, 300, 120}, WidgetEventFlags::GESTURE);
  // Pad a answers 4 to the drag start and 0 to the rest. The wait of 10 ms is longer than the 6 ms
  // drag interval, so the move over b is posted as a drag-move at once.
  a.answer = [](const UiEvent& e) -> uint8_t {
    return std::get<GestureEvent>(e.payload).kind == GestureEvent::DragStart ? 4 : 0;
  };
  w.frame();
  play(w, {mv(50, 50), down(), mv(70, 50), wait_ms(10), mv(250, 50), up()});
  EXPECT_EQ(w.log, (Logs{"a:gesture button down", "a:gesture drag-start", "a:gesture drag-move",
                         "a:gesture button up", "a:gesture drag-end"}))
      << "the moves over b, the release and the end go to the node that took the drag";
}

TEST_F(GestureTest, AnswerThreeTakesTheGestureOver) {
  InputWindow w;
  Pad& a = w.pad("a", {20, 20, 120, 120}, WidgetEventFlags::GESTURE);
  // The answer 3 is given to the press alone. The take-over replaces the recognizer's flags, which
  // drops the tap candidate: the move by 30 px then starts no drag and the release posts nothing.
  a.answer = [](const UiEvent& e) -> uint8_t {
    const auto& g = std::get<GestureEvent>(e.payload);
    return g.kind == GestureEvent::Button && g.state == 0 ? 3 : 0;
  };
  w.frame();
  play(w, {mv(50, 50), down(), mv(80, 50), up()});
  EXPECT_EQ(w.log, (Logs{"a:gesture button down"})) << "no drag, no release, no click";
  a.answer = nullptr;
  w.log.clear();
  // The new press clears the take-over, so the full set arrives again: button down, button up,
  // click and tap.
  play(w, {down(), wait_ms(50), up()});
  EXPECT_EQ(w.log.size(), 4u) << "the next press starts afresh";
}

// The recognizer does not check the view's bounds and posts gestures for the second press too. An
// empty log therefore shows that they were not delivered to the pad that took the first press.
TEST_F(GestureTest, APressThatHitsNothingDoesNotReuseAnOlderCapture) {
  InputWindow w;
  w.pad("a", {20, 20, 120, 120}, WidgetEventFlags::GESTURE);
  w.frame();
  play(w, {mv(50, 50), down(), wait_ms(50), up()});
  w.log.clear();
  // Outside the view (the pointer is grabbed while a button is down): nothing is hit.
  play(w, {wait_ms(600), mv(450, 350), down(), wait_ms(50), up()});
  EXPECT_TRUE(w.log.empty()) << ::testing::PrintToString(w.log);
}

TEST_F(GestureTest, TouchScrollsItsMoverAndTapsLikeAClick) {
  InputWindow w;
  Pad& list =
      w.pad("list", {0, 0, 200, 300}, WidgetEventFlags::GESTURE | WidgetEventFlags::POINTER);
  list.n().set_flags(0x08);  // moves vertically
  w.frame();
  // Each step moves the clock on by 8 ms, more than the 5 ms within which VelocityTracker would
  // replace a sample instead of adding one.
  auto touch = [&](TouchPhase phase, double x, double y) {
    w.send(WindowEventKind::Touch, TouchEvent{1, phase, {x, y}, 5});
    w.host.pump(w.ctx);
    w.host.advance(8'000);
  };
  touch(TouchPhase::Started, 50, 50);
  touch(TouchPhase::Moved, 50, 70);    // past the 16 slop: the list scrolls from now on
  touch(TouchPhase::Moved, 50, 70.5);  // within a pixel: nothing
  touch(TouchPhase::Moved, 50, 80);
  touch(TouchPhase::Ended, 50, 80);
  ASSERT_EQ(w.log.size(), 2u) << ::testing::PrintToString(w.log);
  // The move to 70 picks the list without scrolling it, and the one to 70.5 is not stored as the
  // last position. The move to 80 is thus measured from 70 and gives 10, not 9.5.
  EXPECT_EQ(w.log[0], "list:scroll 0,10");
  EXPECT_EQ(w.log[1], "list:kind 5") << "the fling end";
  w.log.clear();
  // This finger lifts without having moved, so its touch is still undecided and is replayed as a
  // left press and release.
  touch(TouchPhase::Started, 60, 60);
  touch(TouchPhase::Ended, 60, 60);
  EXPECT_EQ(w.log, (Logs{"list:gesture button down", "list:gesture button up",
                         "list:gesture click 0", "list:gesture tap"}));
}

TEST(PointerGesture, SlopIsStrictlyMoreThanTheDistanceAndNaNLeavesIt) {
  EXPECT_FALSE(pointer_gesture::beyond(8, 0, 8));
  EXPECT_FALSE(pointer_gesture::beyond(-5.6f, 5.6f, 8));  // 7.92
  EXPECT_TRUE(pointer_gesture::beyond(5.7f, 5.7f, 8));    // 8.06
  EXPECT_TRUE(pointer_gesture::beyond(NAN, 0, 8));
}

// The last sample ends up at 152 ms, so the one at 0 is too old and the one at 60 ms is 92 ms
// back. Along y that is 601 - 500 = 101 units, about 1098 per second; x moved by just 10.
TEST(VelocityTracker, FlingSpeedAlongTheAxisThatMovedMoreWithinTheLast100Ms) {
  VelocityTracker v;
  v.add({0, 0, 0});
  v.add({0, 500, 60'000});
  v.add({10, 600, 150'000});
  v.add({10, 601, 152'000});  // within 5 ms of the previous one: replaces it
  EXPECT_EQ(v.size(), 3u);
  // From the first sample within 100 ms of the last (the one at 60 ms), along y.
  EXPECT_FLOAT_EQ(v.fling_speed(), 101 / 0.092f);
  EXPECT_EQ(v.size(), 0u);
  EXPECT_EQ(v.fling_speed(), 0) << "empty";
}

}  // namespace
}  // namespace orbgui
