// Tests of real application windows on a private Xvfb: the X11 shell on the process loop,
// a GPU instance over its connection, a context that holds it, and window creation through
// AppWindow::create; the loop runs while xdotool does, so input is read as it happens.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orbgui/platform/main_loop.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/test_support/x_server.h"
#include "orbgui/ui/ui_input/app_window_create.h"

namespace orbgui {
namespace x11 {
class Shell;
}

namespace test_support {

class XAppTest : public AppLoopTest {
 protected:
  // From SetUp: Xvfb (with openbox, `openbox_config` as its rc.xml when given), the shell, the GPU
  // instance and `ctx` (the test context when null). Skips the test when Xvfb does not start.
  void start(bool window_manager, AppCtxRef ctx = AppCtxRef(),
             const std::string& screen = "1280x800x24", const std::string& openbox_config = {});
  void TearDown() override;

  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Lets the loop run for `d`.
  void run_for(std::chrono::milliseconds d);
  // Runs xdotool on a thread while the loop goes on here; true when it ran and `done` held.
  bool drive(std::vector<std::string> args, const std::function<bool()>& done);
  // Native windows of this test's shell.
  NativeWindowFactory native_factory();
  // AppWindow::create with this shell, awaited while the loop runs; null on failure.
  std::shared_ptr<AppWindow> create(WindowAttributes attrs, UiWidgetBox content);

  std::unique_ptr<XServer> server_;
  std::unique_ptr<x11::Shell> shell_;
  MainLoop::SourceId source_ = 0;
  AppCtxRef ctx_;
};

}  // namespace test_support
}  // namespace orbgui
