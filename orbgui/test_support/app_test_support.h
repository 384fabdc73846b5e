// Test support for the app core: the test main that creates the process event loop on the
// main thread, one loop iteration or the collection of posted events, and stand-ins for the
// types later layers provide (view roots, native windows, views, widgets, the application).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/app_event.h"
#include "orbgui/app/app_window.h"
#include "orbgui/app/ui_app.h"

namespace orbgui::test_support {

// The body of a test main: creates the process event loop and starts the timer thread on
// the main thread, then runs the tests. ORB_TEST_LOG_LEVEL=info starts the logger at Info.
int run_tests(int argc, char** argv);

// One iteration of the process loop for the context, taking only what is ready now:
// posted events are handled.
void run_one_iteration(const AppCtxRef& ctx);
// Iterations (each waiting at most 1 ms) until `done` holds; false after `bound`.
bool run_until(const AppCtxRef& ctx, const std::function<bool()>& done,
               std::chrono::milliseconds bound = std::chrono::seconds(30));
// The posted events, taken from the channel without handling them.
std::vector<AppEvent> collect_posted_events();
std::vector<AppEventKind> kinds_of(const std::vector<AppEvent>& events);
size_t count_kind(const std::vector<AppEvent>& events, AppEventKind kind);

// A node standing for a view's root: only its identity is used.
UiNodePtr stand_in_node();

// A boxed widget standing in for a real one; `on_drop` runs when it is dropped.
Boxed<UiWidget> stand_in_widget(std::function<void()> on_drop);

// A native window with settable state that counts what it is asked to do and records the
// thread that drops it.
class StandInNativeWindow final : public NativeWindow {
 public:
  std::atomic<bool> key{false};
  std::atomic<bool> visible{true};
  std::atomic<bool> minimized{false};
  std::atomic<int> ordered_front{0};
  std::atomic<int> focused{0};
  std::function<void()> on_drop;

  ~StandInNativeWindow() override {
    if (on_drop) on_drop();
  }
  bool is_key() const override { return key; }
  bool is_visible() const override { return visible; }
  bool is_minimized() const override { return minimized; }
  void order_front() override { ++ordered_front; }
  void focus() override { ++focused; }
};

class StandInView final : public WindowView {
 public:
  explicit StandInView(UiNodePtr root) : root_(std::move(root)) {}
  UiNodePtr root_node() const override { return root_; }
  bool wants_ticks() const override { return ticks; }
  std::atomic<bool> ticks{false};

 private:
  UiNodePtr root_;
};

struct StandInWindow {
  std::shared_ptr<AppWindow> window;
  std::shared_ptr<StandInNativeWindow> native;
  std::shared_ptr<StandInView> view;  // null without a root
};
StandInWindow stand_in_window(WindowId id, bool panel = false, UiNodePtr root = nullptr);

// An application whose callbacks are set per test; unset ones keep the defaults.
class ScriptedApp final : public UiApp {
 public:
  std::function<void(const AppCtxRef&)> on_launch;
  std::function<void(const AppCtxRef&, bool)> on_resumed_fn;
  std::function<void(const AppCtxRef&)> on_suspended_fn;
  std::function<bool(const AppCtxRef&, WindowId)> can_close;
  std::function<bool(const AppCtxRef&)> quit_on_last;
  std::function<void(const AppCtxRef&)> on_exit_fn;
  std::function<void(const AppCtxRef&)> on_memory_warning_fn;

  std::string debug_text() const override { return "ScriptedApp"; }
  void launch(const AppCtxRef& ctx) override;
  void on_resumed(const AppCtxRef& ctx, bool has_windows) override;
  void on_suspended(const AppCtxRef& ctx) override;
  bool can_close_window(const AppCtxRef& ctx, WindowId id) override;
  bool quit_on_last_window_closed(const AppCtxRef& ctx) override;
  void on_exit(const AppCtxRef& ctx) override;
  void on_memory_warning(ActiveEventLoop& loop, const AppCtxRef& ctx) override;
};

// Tests on the process event loop: what earlier tests left posted is dropped before and
// after each test.
class AppLoopTest : public testing::Test {
 protected:
  void SetUp() override { collect_posted_events(); }
  void TearDown() override { collect_posted_events(); }
};

// A data directory of its own ($XDG_DATA_HOME) while it lives.
class ScopedDataHome {
 public:
  ScopedDataHome();
  ~ScopedDataHome();
  ScopedDataHome(const ScopedDataHome&) = delete;
  ScopedDataHome& operator=(const ScopedDataHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> saved_;
};

// A context around the application (a ScriptedApp by default), locale "en-US".
AppCtxRef make_test_ctx(std::unique_ptr<UiApp> app = nullptr);

}  // namespace orbgui::test_support
