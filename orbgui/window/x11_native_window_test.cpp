#include "orbgui/window/x11_native_window.h"

#include <gtest/gtest.h>

#include "orbgui/test_support/x_server.h"

namespace orbgui {
namespace {

TEST(X11NativeWindowTest, TheAppCoresViewOfAShellWindow) {
  auto server = test_support::XServer::start();
  ASSERT_NE(server, nullptr);
  auto shell = std::move(*x11::Shell::connect(server->display().c_str()));
  auto native = create_shell_window(
      *shell,
      {.title = "w", .inner_size = PhysicalSize{120, 90}, .position = PhysicalPosition{3, 4}});
  ASSERT_TRUE(native.has_value());
  std::shared_ptr<NativeWindow> w = *native;  // through the interface only
  ASSERT_TRUE(test_support::pump_until(*shell, [&] { return w->is_key(); }));
  EXPECT_TRUE(w->is_visible());
  EXPECT_FALSE(w->is_minimized());
  EXPECT_FALSE(w->is_maximized());
  EXPECT_EQ(w->inner_size(), (PhysicalSize{120, 90}));
  EXPECT_EQ(w->inner_position(), (PhysicalPosition{3, 4}));
  EXPECT_EQ(w->scale_factor(), 1.0);
  const NativeWindowHandle h = w->native_handle();
  EXPECT_EQ(h.connection, shell->connection());
  EXPECT_EQ(h.window, (*native)->id());
  EXPECT_EQ(h.depth, 24);
  w->request_inner_size(PhysicalSize{150, 100});
  w->set_outer_position(30, 40);
  ASSERT_TRUE(test_support::pump_until(*shell, [&] {
    return w->inner_size() == PhysicalSize{150, 100} &&
           w->inner_position() == PhysicalPosition{30, 40};
  }));
}

}  // namespace
}  // namespace orbgui
