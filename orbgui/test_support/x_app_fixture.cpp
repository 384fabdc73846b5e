/*
 * Brings up a private X server, connects the shell to it and attaches that shell to the process
 * loop, then puts a GPU instance made from the same connection into the context. Windows are
 * created and xdotool is run while this thread keeps turning the loop through run_until. Teardown
 * takes the parts down from the windows back to the server.
 */
#include "orbgui/test_support/x_app_fixture.h"

#include <atomic>
#include <thread>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/gpu/device.h"
#include "orbgui/platform/x11/x11_shell.h"
#include "orbgui/test_support/gpu_fixture.h"
#include "orbgui/window/x11_native_window.h"
#include "orblib/task/task.h"

namespace orbgui::test_support {

void XAppTest::start(bool window_manager, AppCtxRef ctx, const std::string& screen,
                     const std::string& openbox_config) {
  server_ = XServer::start(window_manager, openbox_config, screen);
  // The skip and the assertions below return early with some members unset, and gtest still calls
  // TearDown, which is why that checks `ctx_` and `shell_`.
  if (!server_) GTEST_SKIP() << "Xvfb did not start";
  install_gpu_env();
  auto shell = x11::Shell::connect(server_->display().c_str());
  ASSERT_TRUE(shell.has_value()) << shell.error().message;
  shell_ = std::move(*shell);
  source_ = shell_->attach(process_event_loop()->main_loop);
  auto instance = gpu::GpuInstance::for_xcb(shell_->connection(), 0);
  ASSERT_TRUE(instance.has_value()) << instance.error().message();
  ctx_ = ctx ? std::move(ctx) : make_test_ctx();
  ctx_->lock().lock()->gpu_instance = *instance;
}

void XAppTest::TearDown() {
  if (ctx_) {
    for (WindowId id : ctx_->window_ids()) close_window(ctx_, id);
    // Gives the loop time to process the closing before its source is removed.
    run_for(std::chrono::milliseconds(20));
  }
  if (shell_) process_event_loop()->main_loop.remove_source(source_);
  ctx_ = AppCtxRef();
  shell_.reset();
  server_.reset();
  AppLoopTest::TearDown();
}

bool XAppTest::run_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  return test_support::run_until(ctx_, done, bound);
}

void XAppTest::run_for(std::chrono::milliseconds d) {
  // The condition never holds, so the loop runs for the full bound.
  test_support::run_until(
      ctx_, [] { return false; }, d);
}

bool XAppTest::drive(std::vector<std::string> args, const std::function<bool()>& done) {
  std::atomic<bool> ran{false};
  int code = -1;
  std::thread t([&] {
    code = server_->xdotool(args);
    ran = true;
  });
  // `done` is not asked until xdotool has returned. The join below then comes before `code` is
  // read, and keeps the captured locals alive for the thread even after a timeout.
  const bool ok = run_until([&] { return ran && done(); });
  t.join();
  return ok && code == 0;
}

NativeWindowFactory XAppTest::native_factory() {
  // The lambda keeps `this`, so the factory must not be used after the fixture is gone.
  return [this](const WindowAttributes& a) -> std::expected<MadeNativeWindow, std::string> {
    auto n = create_shell_window(*shell_, a);
    if (!n) return std::unexpected(n.error().message);
    const WindowId id = (*n)->id();
    return MadeNativeWindow{std::move(*n), id};
  };
}

std::shared_ptr<AppWindow> XAppTest::create(WindowAttributes attrs, UiWidgetBox content) {
  ViewParts parts{std::move(content), native_factory()};
  // Result and flag are shared with the coroutine, which may still be running when the wait below
  // times out and this function returns. For the same reason the lambda captures nothing: its
  // parameters live in the coroutine frame, while the lambda object itself is gone after this
  // statement.
  auto out = std::make_shared<std::optional<orblib::Result<std::shared_ptr<AppWindow>>>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  (void)orblib::task::spawn([](AppCtxRef c, WindowAttributes a, ViewParts p, decltype(out) o,
                               decltype(done) d) -> orblib::Future<void> {
    auto making = AppWindow::create(std::move(c), std::move(a), std::move(p));
    *o = co_await making;
    // The release store follows the write of the result, so the acquire load that sees true also
    // sees the result.
    d->store(true, std::memory_order_release);
  }(ctx_, std::move(attrs), std::move(parts), out, done));
  EXPECT_TRUE(run_until([&] { return done->load(std::memory_order_acquire); }));
  if (!done->load() || !out->has_value()) return nullptr;
  EXPECT_TRUE(out->value().has_value()) << out->value().error().message();
  return out->value().value_or(nullptr);
}

}  // namespace orbgui::test_support
