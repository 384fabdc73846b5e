// The window queue: retries of items whose node left the tree, wheel scaling, bad values,
// file drags.
#include "orbgui/ui/ui_input/window_queue.h"

#include <gtest/gtest.h>

#include <cmath>

#include "orbgui/test_support/input_test_support.h"
#include "orbgui/ui/ui_input/shell_input.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/count_of.h"

namespace orbgui {
namespace {

using test_support::InputWindow;
using test_support::Pad;
using Logs = std::vector<std::string>;

constexpr uint16_t kGesturePointer = WidgetEventFlags::GESTURE | WidgetEventFlags::POINTER;

class WindowQueueTest : public test_support::AppLoopTest {};

using orblib::test_support::count_of;

// Takes the page's first pad out of the tree; its region stays registered until a frame.
void drop_first_pad(InputWindow& w) {
  w.page().kids.items.erase(w.page().kids.items.begin());
  // The structural mark makes the next status pass renumber the pads that stay: after the erase
  // the second pad goes from index 1 to 0.
  w.page().n().mark(true);
  w.link();
}

// The press hits a region whose pad has left the tree, so it has to wait until a frame has
// registered the pad that took its place. Later input must not overtake it, and the whole wait
// costs one queued cycle.
TEST_F(WindowQueueTest, AClickDuringARebuildArrivesAfterTheFrameInOrderWithTheMotionBehindIt) {
  InputWindow w;
  w.pad("old", {20, 20, 120, 120}, kGesturePointer);
  w.pad("next", {120, 20, 220, 120}, kGesturePointer);
  w.frame();
  // One pixel left of the border at x = 120, so the press lands on the first pad's registered
  // region.
  w.move(119, 50);
  w.host.pump(w.ctx);
  w.log.clear();
  // The page is rebuilt: a new pad in the old one's place, drawn only at the next frame.
  drop_first_pad(w);
  // The new pad takes index 0 and the same rectangle, but until the next frame the registered
  // region still belongs to the erased pad.
  w.page().kids.items.insert(
      w.page().kids.items.begin(),
      make_widget<Pad>("new", Rect{20, 20, 120, 120}, &w.log, kGesturePointer));
  w.page().n().mark(true);
  w.link();
  w.button(true);
  w.host.pump(w.ctx);
  w.button(false);
  // A 1 kHz mouse while the frame is pending: 100 moves across the pads' border, none
  // beyond the tap slop.
  for (int i = 0; i < 100; ++i) {
    w.host.now += 1000;
    // Even i gives x = 118, over the new pad; odd i gives 122, over the pad called next.
    w.move(i % 2 ? 122 : 118, 50);
  }
  w.host.pump(w.ctx);
  EXPECT_TRUE(w.log.empty()) << "everything waits behind the press: "
                             << ::testing::PrintToString(w.log);
  EXPECT_EQ(w.host.next_cycle.size(), 1u) << "one retry asked for, not one per move";
  // The frame has to come before the cycle: it registers the new pad's region, so the retry finds
  // a node that is in the tree.
  w.frame();
  std::string out;
  {
    orblib::test_support::StdoutCapture cap;
    w.host.cycle(w.ctx);
    out = cap.take();
  }
  EXPECT_EQ(out.find("try count exceed"), std::string::npos) << out;
  ASSERT_EQ(w.log.size(), 104u) << ::testing::PrintToString(w.log);
  EXPECT_EQ(w.log.front(), "new:gesture button down");
  // The press is entry 0, so entry i holds move i - 1: entry 1 is the move to 118 over new, entry
  // 2 the move to 122 over next.
  for (size_t i = 1; i <= 100; ++i) ASSERT_EQ(w.log[i], i % 2 ? "new:move" : "next:move") << i;
  EXPECT_EQ(Logs(w.log.end() - 3, w.log.end()),
            (Logs{"new:gesture button up", "new:gesture click 0", "new:gesture tap"}));
}

TEST_F(WindowQueueTest, AnItemWhoseNodeNeverReturnsIsDroppedAfter32RetriesAndTheRestRuns) {
  InputWindow w;
  w.pad("gone", {20, 20, 120, 120}, kGesturePointer);
  w.pad("b", {200, 20, 300, 120}, kGesturePointer);
  w.frame();
  // The first pad is dropped after the frame, so its region can still be hit although its node is
  // gone.
  drop_first_pad(w);  // and no frame follows
  w.move(50, 50);
  w.move(250, 50);
  w.host.pump(w.ctx);
  // The pump made the first try and these 31 cycles retry it, so the item still waits. The next
  // cycle is retry 32, which drops it and lets the move over b through.
  for (int i = 0; i < 31; ++i) w.host.cycle(w.ctx);
  EXPECT_TRUE(w.log.empty());
  ASSERT_EQ(w.host.next_cycle.size(), 1u);
  std::string out;
  {
    orblib::test_support::StdoutCapture cap;
    w.host.cycle(w.ctx);
    out = cap.take();
  }
  EXPECT_EQ(count_of(out, "Window event try count exceed limit: "), 1u) << out;
  EXPECT_NE(out.find("CursorMoved"), std::string::npos) << "the item is in the line: " << out;
  EXPECT_EQ(w.log, (Logs{"b:move"})) << out;
  EXPECT_TRUE(w.host.next_cycle.empty());
}

// A factor of 2 / 1.1 gives scale 2, so one line is 32 / 2 = 16 and 16 pixels are 8. The amount
// 1e9 is capped at 65536, while NaN and infinity yield no scroll event.
TEST_F(WindowQueueTest, WheelLinesAre32PixelsDividedByTheScaleAndBadAmountsAreDropped) {
  struct Case {
    float factor;  // the system factor: scale = 1.1 × factor
    bool pixels;
    double dy;
    std::optional<float> want;
  } cases[] = {
      {1 / 1.1f, false, 1, 32},
      {2 / 1.1f, false, 1, 16},
      {2 / 1.1f, true, 16, 8},
      {1 / 1.1f, false, -0.5, -16},
      {1 / 1.1f, false, 1e9, 65536},
      {1 / 1.1f, true, NAN, std::nullopt},
      {1 / 1.1f, false, INFINITY, std::nullopt},
  };
  for (const Case& c : cases) {
    InputWindow w;
    Pad& a = w.pad("a", {0, 0, 400, 300}, kGesturePointer);
    w.view->ctx.lock()->set_view_size(400, 300, c.factor);
    w.frame();
    // The cursor is sent in window pixels before scaling, so 50 is multiplied by the scale to land
    // on the pad in its own coordinates.
    w.move(50 * c.factor * 1.1, 50 * c.factor * 1.1);
    w.send(WindowEventKind::MouseWheel, WheelEvent{1, c.pixels, 0, c.dy, TouchPhase::Moved});
    w.host.pump(w.ctx);
    std::optional<float> got;
    for (const UiEvent& e : a.got) {
      if (e.kind == UiEventKind::SCROLL) got = std::get<ui_ev::Scroll>(e.payload).dy;
    }
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.dy;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-3) << c.dy << (c.pixels ? " px" : " lines");
    }
  }
}

TEST_F(WindowQueueTest, NonFiniteCursorPositionsChangeNothing) {
  InputWindow w;
  w.pad("a", {20, 20, 120, 120}, kGesturePointer | WidgetEventFlags::HOVER);
  w.frame();
  w.move(50, 50);
  w.host.pump(w.ctx);
  const size_t seen = w.log.size();
  // One move has a bad x and the other a bad y, so each coordinate's check is exercised by itself.
  w.move(NAN, 50);
  w.move(50, INFINITY);
  w.host.pump(w.ctx);
  EXPECT_EQ(w.log.size(), seen);
  EXPECT_EQ(w.view->cursor_x, 50);
  EXPECT_EQ(w.view->cursor_y, 50);
}

TEST_F(WindowQueueTest, AFileDragFollowsTheCursorAndEndsWithTheDropOrTheCancel) {
  InputWindow w;
  w.pad("a", {20, 20, 120, 120}, WidgetEventFlags::FILE_DROP);
  w.pad("b", {200, 20, 300, 120}, WidgetEventFlags::FILE_DROP);
  w.frame();
  w.native->position = {1000, 500};
  // Cursor reports during a drag are in screen coordinates, so the window needs a known origin to
  // subtract.
  w.window->runtime().inner_position = {1000, 500};
  w.send(WindowEventKind::HoveredFile, FileEvent{"/tmp/x.png", {50, 50}});
  w.host.pump(w.ctx);
  EXPECT_EQ(w.host.trackings, 1);
  ASSERT_TRUE(w.host.tracked);
  w.host.tracked({1250, 550});  // screen coordinates: (250, 50) in the window, over b
  w.host.pump(w.ctx);
  w.send(WindowEventKind::DroppedFile, FileEvent{"/tmp/x.png", {250, 50}});
  w.host.pump(w.ctx);
  ASSERT_GE(w.log.size(), 2u);
  EXPECT_EQ(w.log.front(), "a:file-hover /tmp/x.png");
  EXPECT_EQ(w.log.back(), "b:file-drop /tmp/x.png");
  EXPECT_FALSE(w.host.tracking_alive) << "the drop ends the drag and its cursor following";

  w.log.clear();
  w.send(WindowEventKind::HoveredFile, FileEvent{"/tmp/y", {50, 50}});
  w.send(WindowEventKind::HoveredFileCancelled);
  w.host.pump(w.ctx);
  EXPECT_EQ(w.log.back(), "a:file-cancel");
  EXPECT_FALSE(w.host.tracking_alive);
  w.host.tracked({1050, 550});  // a late cursor report after the end queues nothing
  EXPECT_TRUE(w.host.posted.empty());
}

TEST_F(WindowQueueTest, EventsForAWindowOutsideTheMapAreDropped) {
  InputWindow w;
  w.pad("a", {20, 20, 120, 120}, kGesturePointer);
  w.frame();
  for (WindowEventKind k : {WindowEventKind::CursorMoved, WindowEventKind::MouseInput}) {
    WindowEventPayload p = CursorEvent{1, {50, 50}};
    // The payload has to be of the type the kind calls for, so the button case replaces the cursor
    // event.
    if (k == WindowEventKind::MouseInput) p = ButtonEvent{1, ElementState::Pressed, {}};
    dispatch_window_event(w.ctx, WindowEvent{InputWindow::kId + 1, k, p}, w.host);
  }
  w.host.pump(w.ctx);
  EXPECT_TRUE(w.log.empty());
  EXPECT_TRUE(w.host.unhandled.empty());
}

}  // namespace
}  // namespace orbgui
