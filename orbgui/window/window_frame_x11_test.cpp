// Saved frames applied to and read back from real windows under Xvfb with openbox.
#include <gtest/gtest.h>

#include "orbgui/app/window_frame.h"
#include "orbgui/test_support/x_server.h"
#include "orbgui/window/x11_native_window.h"

namespace orbgui {
namespace {

using test_support::pump_until;

class WindowFrameX11Test : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = test_support::XServer::start(true).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "Xvfb with openbox did not start";
    shell_ = std::move(*x11::Shell::connect(server_->display().c_str()));
  }
  std::shared_ptr<X11NativeWindow> open() {
    auto w = *create_shell_window(*shell_, {.title = "f", .inner_size = PhysicalSize{300, 200}});
    // Managed once openbox has framed it.
    EXPECT_TRUE(pump_until(
        *shell_, [&] { return w->is_visible() && w->x11_window()->frame_extents().top > 0; }));
    return w;
  }
  static test_support::XServer* server_;
  std::unique_ptr<x11::Shell> shell_;
};

test_support::XServer* WindowFrameX11Test::server_ = nullptr;

TEST_F(WindowFrameX11Test, ApplyThenQueryGivesTheSavedFrame) {
  auto w = open();
  const auto display = w->current_display();
  ASSERT_TRUE(display.has_value());
  apply_window_frame(*w, FrameRequest{{400, 300}, {100, 80}, 402, false});
  ASSERT_TRUE(pump_until(*shell_,
                         [&] {
                           return w->inner_size() == PhysicalSize{400, 300} &&
                                  w->outer_position() == PhysicalPosition{100, 80};
                         }))
      << w->inner_size().width << "x" << w->inner_size().height << " at " << w->outer_position().x
      << "," << w->outer_position().y;
  const FrameQuery q = query_window_frame(*w);
  const x11::FrameExtents e = w->x11_window()->frame_extents();
  EXPECT_EQ(q.code, FrameQuery::kOk);
  EXPECT_FALSE(q.maximized);
  EXPECT_EQ(q.outer, (WindRect{{100, 80}, {400 + e.left + e.right, 300 + e.top + e.bottom}}));
  EXPECT_EQ(q.inner, (WindRect{{100 + int32_t(e.left), 80 + int32_t(e.top)}, {400, 300}}));

  // The record written from the query restores the same frame on a new window.
  const WindowRectStatus saved = record_to_save(q, std::nullopt);
  auto again = parse_window_rect_status(to_json(saved));
  ASSERT_TRUE(again.has_value());
  auto w2 = open();
  apply_window_frame(*w2, frame_request_of(*again, std::nullopt));
  ASSERT_TRUE(pump_until(*shell_, [&] {
    return w2->inner_size() == PhysicalSize{400, 300} &&
           w2->outer_position() == PhysicalPosition{100, 80};
  }));
}

TEST_F(WindowFrameX11Test, LeftOfTheScreenComesBackToTheOrigin) {
  auto w = open();
  apply_window_frame(*w, FrameRequest{{300, 200}, {-500, -400}, 302, false});
  ASSERT_TRUE(pump_until(*shell_,
                         [&] {
                           return w->outer_position() == PhysicalPosition{0, 0};
                         }))
      << w->outer_position().x << "," << w->outer_position().y;
}

TEST_F(WindowFrameX11Test, MaximizedSaveKeepsTheNormalFrameAndUnmaximizeRestoresIt) {
  auto w = open();
  apply_window_frame(*w, FrameRequest{{320, 240}, {50, 60}, 322, false});
  ASSERT_TRUE(pump_until(*shell_, [&] { return w->outer_position() == PhysicalPosition{50, 60}; }));
  const WindowRectStatus normal = record_to_save(query_window_frame(*w), std::nullopt);

  const WindowRectStatus stored_max{true, normal.inner, normal.outter};
  apply_window_frame(*w, frame_request_of(stored_max, std::nullopt));
  ASSERT_TRUE(pump_until(*shell_, [&] { return w->is_maximized(); }));
  const FrameQuery maxed = query_window_frame(*w);
  EXPECT_TRUE(maxed.maximized);
  const WindowRectStatus kept = record_to_save(maxed, normal);
  EXPECT_TRUE(kept.maximized);
  EXPECT_EQ(kept.inner, normal.inner);
  EXPECT_EQ(kept.outter, normal.outter);
  EXPECT_EQ(record_to_save(maxed, std::nullopt), (WindowRectStatus{true, {}, {}}))
      << "no earlier record: all zeros";

  // Leaving the maximized state re-applies the record as not maximized.
  w->set_maximized(false);
  ASSERT_TRUE(pump_until(*shell_, [&] { return !w->is_maximized(); }));
  apply_window_frame(*w, frame_request_of(kept, false));
  ASSERT_TRUE(pump_until(*shell_, [&] {
    return w->inner_size() == PhysicalSize{320, 240} &&
           w->outer_position() == PhysicalPosition{50, 60};
  }));
  EXPECT_FALSE(w->is_maximized());
}

}  // namespace
}  // namespace orbgui
