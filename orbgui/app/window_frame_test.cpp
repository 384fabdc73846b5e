#include "orbgui/app/window_frame.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orbgui/test_support/app_test_support.h"

namespace orbgui {
namespace {

// A window on a display of the test's choosing that records what it is asked.
class PlacedWindow final : public NativeWindow {
 public:
  std::optional<DisplayBounds> display;
  std::vector<std::string> calls;

  bool is_key() const override { return true; }
  bool is_visible() const override { return true; }
  bool is_minimized() const override { return false; }
  void order_front() override {}
  void focus() override {}
  bool is_maximized() const override { return false; }
  PhysicalPosition inner_position() const override { return {-20.5, 40.4}; }
  PhysicalSize inner_size() const override { return {800, 600}; }
  PhysicalPosition outer_position() const override { return {-21, 12}; }
  PhysicalSize outer_size() const override { return {802, 629}; }
  std::optional<DisplayBounds> current_display() const override { return display; }
  void request_inner_size(PhysicalSize s) override {
    calls.push_back(fmt::format("inner {}x{}", s.width, s.height));
  }
  void set_outer_position(int32_t x, int32_t y) override {
    calls.push_back(fmt::format("outer {},{}", x, y));
  }
  void set_maximized(bool on) override { calls.push_back(on ? "maximize" : "unmaximize"); }
};

TEST(WindowFrame, QueryAnswersTheFrameOrWhyNot) {
  auto ctx = test_support::make_test_ctx();
  EXPECT_EQ(query_window_frame(ctx, WindowId(5)).code, FrameQuery::kNoWindow);

  auto w = test_support::stand_in_window(WindowId(5));
  ctx->insert_window(w.window);
  auto placed = std::make_shared<PlacedWindow>();
  w.window->state().lock()->native_window = placed;
  const FrameQuery q = query_window_frame(ctx, WindowId(5));
  EXPECT_EQ(q.code, FrameQuery::kOk);
  EXPECT_FALSE(q.maximized);
  EXPECT_EQ(q.inner, (WindRect{{-21, 40}, {800, 600}})) << "rounded half away from zero";
  EXPECT_EQ(q.outer, (WindRect{{-21, 12}, {802, 629}}));

  w.window->state().lock()->native_window = nullptr;
  EXPECT_EQ(query_window_frame(ctx, WindowId(5)).code, FrameQuery::kNoNativeWindow);
  // Nothing to apply to: nothing happens.
  apply_window_frame(ctx, WindowId(5), FrameRequest{{800, 600}, {0, 0}, 800, false});
  apply_window_frame(ctx, WindowId(6), FrameRequest{{800, 600}, {0, 0}, 800, false});
  EXPECT_TRUE(placed->calls.empty());
}

// The display comes from the window: the record is placed within the one showing it.
TEST(WindowFrame, AppliedWithinTheWindowsDisplay) {
  const struct {
    const char* why;
    std::optional<DisplayBounds> display;
    FrameRequest r;
    std::vector<std::string> calls;
  } cases[] = {
      {"second monitor, past its right edge",
       DisplayBounds{1920, 0, 1920, 1080},
       {{800, 600}, {3420, 50}, 802, false},
       {"inner 800x600", "outer 2880,50"}},
      {"no display: as saved",
       std::nullopt,
       {{800, 600}, {-300, 5000}, 802, false},
       {"inner 800x600", "outer -300,5000"}},
      {"maximized", DisplayBounds{0, 0, 1920, 1080}, {{800, 600}, {0, 0}, 802, true}, {"maximize"}},
      {"no frame in the record",
       DisplayBounds{0, 0, 1920, 1080},
       {{800, 600}, {0, 0}, 0, false},
       {}},
  };
  for (const auto& c : cases) {
    PlacedWindow w;
    w.display = c.display;
    apply_window_frame(w, c.r);
    EXPECT_EQ(w.calls, c.calls) << c.why;
  }
}

}  // namespace
}  // namespace orbgui
