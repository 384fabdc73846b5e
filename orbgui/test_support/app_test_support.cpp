#include "orbgui/test_support/app_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "orbgui/app/event_loop.h"
#include "orbgui/app/shell_dispatch.h"
#include "orbgui/test_support/font_fixture.h"
#include "orbgui/test_support/gpu_fixture.h"
#include "orbgui/timer/timer_service.h"
#include "orbgui/ui/ui_node/ui_node.h"
#include "orblib/macros/logger.h"

namespace orbgui::test_support {

namespace {

// Unrelated to UiWidget by type; it exists for its destructor, which reports the drop.
struct StandInWidget {
  std::function<void()> on_drop;
  ~StandInWidget() {
    if (on_drop) on_drop();
  }
};

// Aborts when the loop has not been created, since no helper here can work without it.
EventLoop& loop() {
  EventLoop* el = process_event_loop();
  if (el == nullptr) std::abort();
  return *el;
}

}  // namespace

int run_tests(int argc, char** argv) {
  // A test that checks an Info line runs itself again with this set: the logger's level is
  // fixed by its first statement.
  if (const char* level = std::getenv("ORB_TEST_LOG_LEVEL");
      level != nullptr && std::string_view(level) == "info") {
    orblib::logger::set_level(orblib::logger::Level::Info);
  }
  testing::InitGoogleTest(&argc, argv);
  install_font_fixture_env();  // before any fontconfig call
  install_gpu_env();           // before any EGL call
  create_event_loop();
  timer_thread_entry();
  return RUN_ALL_TESTS();
}

void run_one_iteration(const AppCtxRef& ctx) {
  AppShellAdapter adapter(ctx, loop().main_loop);
  loop().main_loop.run_iteration(adapter, /*wait=*/false);
}

bool run_until(const AppCtxRef& ctx, const std::function<bool()>& done,
               std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  // The bound is checked between iterations, so a long iteration can overrun it. Testing `done`
  // again right after the iteration avoids a needless sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    run_one_iteration(ctx);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

std::vector<AppEvent> collect_posted_events() {
  // The wake is cleared before the events are taken. In the other order, an event posted between
  // the two steps would lose its wake and could sit in the channel unnoticed.
  loop().main_loop.app_wake().clear();
  return loop().channel->take_all();
}

std::vector<AppEventKind> kinds_of(const std::vector<AppEvent>& events) {
  std::vector<AppEventKind> out;
  for (const auto& e : events) out.push_back(e.kind());
  return out;
}

size_t count_kind(const std::vector<AppEvent>& events, AppEventKind kind) {
  size_t n = 0;
  for (const auto& e : events) n += e.kind() == kind ? 1 : 0;
  return n;
}

UiNodePtr stand_in_node() {
  return UiNode::new_node();
}

Boxed<UiWidget> stand_in_widget(std::function<void()> on_drop) {
  auto* w = new StandInWidget{std::move(on_drop)};
  // The pointer must not be used as a real UiWidget, because the object behind it is a
  // StandInWidget. The deleter casts it back so that the right destructor runs and calls on_drop.
  return Boxed<UiWidget>(reinterpret_cast<UiWidget*>(w),
                         [](UiWidget* p) { delete reinterpret_cast<StandInWidget*>(p); });
}

StandInWindow stand_in_window(WindowId id, bool panel, UiNodePtr root) {
  StandInWindow s;
  s.native = std::make_shared<StandInNativeWindow>();
  AppWindow::State state;
  state.native_window = s.native;
  // Without a root both the window's view and the returned one stay null. Otherwise they share one
  // object, as they do for the native window, so a test can change state that the window sees.
  if (root) {
    s.view = std::make_shared<StandInView>(std::move(root));
    state.view = s.view;
  }
  s.window = std::make_shared<AppWindow>(id, panel, /*no_dock_icon=*/false, std::move(state));
  return s;
}

void ScriptedApp::launch(const AppCtxRef& ctx) {
  if (on_launch) on_launch(ctx);
}
void ScriptedApp::on_resumed(const AppCtxRef& ctx, bool has_windows) {
  if (on_resumed_fn) on_resumed_fn(ctx, has_windows);
}
void ScriptedApp::on_suspended(const AppCtxRef& ctx) {
  if (on_suspended_fn) on_suspended_fn(ctx);
}
bool ScriptedApp::can_close_window(const AppCtxRef& ctx, WindowId id) {
  // An unset callback allows the close; in the same way quit_on_last_window_closed answers true
  // when unset.
  return can_close ? can_close(ctx, id) : true;
}
bool ScriptedApp::quit_on_last_window_closed(const AppCtxRef& ctx) {
  return quit_on_last ? quit_on_last(ctx) : true;
}
void ScriptedApp::on_exit(const AppCtxRef& ctx) {
  if (on_exit_fn) on_exit_fn(ctx);
}
void ScriptedApp::on_memory_warning(ActiveEventLoop&, const AppCtxRef& ctx) {
  if (on_memory_warning_fn) on_memory_warning_fn(ctx);
}

AppCtxRef make_test_ctx(std::unique_ptr<UiApp> app) {
  if (!app) app = std::make_unique<ScriptedApp>();
  return AppCtxRef::create(AppCtxInit{std::move(app), "en-US", nullptr, nullptr});
}

ScopedDataHome::ScopedDataHome() {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "orb_data_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `tmpl` holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
  // saved_ stays empty when the variable was not set, which lets the destructor tell unset from
  // set to an empty string.
  if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
  ::setenv("XDG_DATA_HOME", path_.c_str(), 1);
}

ScopedDataHome::~ScopedDataHome() {
  if (saved_) {
    ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  // The overload with an error code does not throw on a failed removal, which matters inside a
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace orbgui::test_support
