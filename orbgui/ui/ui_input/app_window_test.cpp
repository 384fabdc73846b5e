// A real window on a private Xvfb: created through AppWindow::create with its GPU surface,
// driven by xdotool through the shell, the process loop and the input layer. The loop runs
// while xdotool does, so presses and releases are read as they happen.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/gpu/device.h"
#include "orbgui/platform/x11/x11_shell.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/test_support/gpu_fixture.h"
#include "orbgui/test_support/input_test_support.h"
#include "orbgui/test_support/x_server.h"
#include "orbgui/ui/main_window/main_window.h"
#include "orbgui/ui/ui_input/app_window_create.h"
#include "orbgui/ui/ui_input/window_queue.h"
#include "orbgui/ui/ui_view/view_root.h"
#include "orbgui/window/x11_native_window.h"
#include "orblib/task/task.h"

namespace orbgui {
namespace {

using test_support::Pad;
using test_support::XServer;
using Logs = std::vector<std::string>;

// Presents and surface configurations of the default host, counted.
class CountingHost final : public ViewFrameHost {
 public:
  bool render(UiContextData& ctx, gpu::Surface& surface) override {
    const bool ok = ViewFrameHost::render(ctx, surface);
    if (ok) ++presents;
    return ok;
  }
  void configure_surface(ViewWindowRecord& w, uint32_t width, uint32_t height) override {
    ++configures;
    ViewFrameHost::configure_surface(w, width, height);
  }
  void schedule_redraw(const UiNodePtr& root) override {
    ++redraws;
    ViewFrameHost::schedule_redraw(root);
  }
  int presents = 0;
  int configures = 0;
  int redraws = 0;
};

class AppWindowTest : public test_support::AppLoopTest {
 protected:
  void SetUp() override {
    AppLoopTest::SetUp();
    server_ = XServer::start();
    if (!server_) GTEST_SKIP() << "Xvfb did not start";
    test_support::install_gpu_env();
    auto shell = x11::Shell::connect(server_->display().c_str());
    ASSERT_TRUE(shell.has_value()) << shell.error().message;
    shell_ = std::move(*shell);
    source_ = shell_->attach(process_event_loop()->main_loop);
    auto instance = gpu::GpuInstance::for_xcb(shell_->connection(), 0);
    ASSERT_TRUE(instance.has_value()) << instance.error().message();
    ctx_ = test_support::make_test_ctx();
    ctx_->lock().lock()->gpu_instance = *instance;
  }
  void TearDown() override {
    if (ctx_) {
      for (WindowId id : ctx_->window_ids()) close_window(ctx_, id);
      run_until([] { return false; }, std::chrono::milliseconds(20));
    }
    if (shell_) process_event_loop()->main_loop.remove_source(source_);
    ctx_ = AppCtxRef();
    shell_.reset();
    server_.reset();
    AppLoopTest::TearDown();
  }

  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return test_support::run_until(ctx_, done, bound);
  }
  // Runs xdotool on a thread while the loop goes on here; true when it ran and `done` held.
  bool drive(std::vector<std::string> args, const std::function<bool()>& done) {
    std::atomic<bool> ran{false};
    int code = -1;
    std::thread t([&] {
      code = server_->xdotool(args);
      ran = true;
    });
    const bool ok = run_until([&] { return ran && done(); });
    t.join();
    return ok && code == 0;
  }

  NativeWindowFactory native_factory() {
    return [this](const WindowAttributes& a) -> std::expected<MadeNativeWindow, std::string> {
      auto n = create_shell_window(*shell_, a);
      if (!n) return std::unexpected(n.error().message);
      const WindowId id = (*n)->id();
      return MadeNativeWindow{std::move(*n), id};
    };
  }

  std::shared_ptr<AppWindow> create(Pad*& pad) {
    auto content = make_widget<Pad>("a", Rect{0, 0, 1000, 1000}, &log_,
                                    WidgetEventFlags::GESTURE | WidgetEventFlags::POINTER |
                                        WidgetEventFlags::VIEW | WidgetEventFlags::WINDOW);
    pad = content.as_any_mut().downcast<Pad>();
    WindowAttributes attrs;
    attrs.title = "input";
    attrs.inner_size = PhysicalSize{220, 165};
    attrs.position = PhysicalPosition{0, 0};
    attrs.no_dock_icon = true;
    ViewParts parts{std::move(content), native_factory()};
    auto out = std::make_shared<std::optional<orblib::Result<std::shared_ptr<AppWindow>>>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    (void)orblib::task::spawn([](AppCtxRef c, WindowAttributes a, ViewParts p, decltype(out) o,
                                 decltype(done) d) -> orblib::Future<void> {
      auto making = AppWindow::create(std::move(c), std::move(a), std::move(p));
      *o = co_await making;
      d->store(true, std::memory_order_release);
    }(ctx_, attrs, std::move(parts), out, done));
    EXPECT_TRUE(run_until([&] { return done->load(std::memory_order_acquire); }));
    if (!done->load() || !out->has_value()) return nullptr;
    EXPECT_TRUE(out->value().has_value()) << out->value().error().message();
    return out->value().value_or(nullptr);
  }

  size_t count(const std::string& entry) const {
    return static_cast<size_t>(std::count(log_.begin(), log_.end(), entry));
  }

  std::unique_ptr<XServer> server_;
  std::unique_ptr<x11::Shell> shell_;
  MainLoop::SourceId source_ = 0;
  AppCtxRef ctx_;
  Logs log_;
};

TEST_F(AppWindowTest, ACreatedWindowDrawsAndItsWidgetGetsTheShellsInput) {
#if defined(__SANITIZE_ADDRESS__)
  // Mesa's software driver keeps records of a presented window surface past its end.
  __lsan::ScopedDisabler mesa_keeps_surface_records;
#endif
  CountingHost host;
  ScopedFrameHost scoped(host);
  Pad* pad = nullptr;
  std::shared_ptr<AppWindow> w = create(pad);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ctx_->get_window(w->id()), w);
  std::shared_ptr<UiView> view = ui_view_of(*w);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(w->runtime().inner_size.width, 220u);
  // The first frame, and the first sizing 30 ms after creation.
  ASSERT_TRUE(run_until([&] { return host.presents > 0 && count("a:view-resized") == 1; }))
      << host.presents << " " << ::testing::PrintToString(log_) << " "
      << view->ctx.lock()->frame_counter << " redraws " << host.redraws << " status "
      << view->root_node()->status();
  // Pixels are view units from here on.
  send_app_event(app_ev::SetUiScale{w->view_root(), 1024});
  ASSERT_TRUE(run_until([&] { return view->ctx.lock()->meta.view_scale.scale == 1.0f; }));
  const std::string win = std::to_string(w->id());

  struct Script {
    const char* name;
    std::vector<std::string> args;
    Logs want;
  } scripts[] = {
      {"click",
       {"mousemove", "--window", win, "50", "50", "click", "1"},
       {"a:gesture button down", "a:gesture button up", "a:gesture click 0", "a:gesture tap"}},
      {"double click",
       {"sleep", "0.6", "click", "--repeat", "2", "--delay", "80", "1"},
       {"a:gesture button down", "a:gesture button up", "a:gesture click 0", "a:gesture tap",
        "a:gesture button down", "a:gesture button up", "a:gesture click 1",
        "a:gesture double-tap"}},
      {"hold 400 ms",
       {"sleep", "0.6", "mousedown", "1", "sleep", "0.4", "mouseup", "1"},
       {"a:gesture button down", "a:gesture long-press", "a:gesture button up",
        "a:gesture long-press-end"}},
  };
  for (const Script& s : scripts) {
    log_.clear();
    EXPECT_TRUE(drive(s.args, [&] { return log_.size() >= s.want.size(); })) << s.name;
    run_until([] { return false; }, std::chrono::milliseconds(30));
    Logs got;
    for (const auto& e : log_) {
      if (e.rfind("a:gesture", 0) == 0) got.push_back(e);
    }
    EXPECT_EQ(got, s.want) << s.name;
  }

  // A drag of 20 px: a start, moves, the release, the flushed move, the end, and no click.
  log_.clear();
  std::vector<std::string> drag{"sleep", "0.6", "mousedown", "1"};
  for (int x = 52; x <= 70; x += 2) {
    drag.insert(drag.end(),
                {"mousemove", "--window", win, std::to_string(x), "50", "sleep", "0.003"});
  }
  drag.insert(drag.end(), {"mouseup", "1"});
  EXPECT_TRUE(drive(drag, [&] { return count("a:gesture drag-end") == 1; }));
  Logs got;
  for (const auto& e : log_) {
    if (e.rfind("a:gesture", 0) == 0) got.push_back(e);
  }
  ASSERT_GE(got.size(), 5u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "a:gesture button down");
  EXPECT_EQ(got[1], "a:gesture drag-start");
  EXPECT_EQ(got.back(), "a:gesture drag-end");
  EXPECT_EQ(count("a:gesture click 0"), 0u);
  const auto up = std::find(got.begin(), got.end(), "a:gesture button up");
  ASSERT_NE(up, got.end());
  EXPECT_GE(std::count(got.begin() + 2, up, "a:gesture drag-move"), 1) << "moves while held";

  // One wheel click down: one scroll of 32 view px, however the server reports it.
  log_.clear();
  pad->got.clear();
  EXPECT_TRUE(drive({"click", "5"}, [&] {
    return std::any_of(pad->got.begin(), pad->got.end(),
                       [](const UiEvent& e) { return e.kind == UiEventKind::SCROLL; });
  }));
  run_until([] { return false; }, std::chrono::milliseconds(50));
  std::vector<float> scrolls;
  for (const UiEvent& e : pad->got) {
    if (e.kind == UiEventKind::SCROLL) scrolls.push_back(std::get<ui_ev::Scroll>(e.payload).dy);
  }
  EXPECT_EQ(scrolls, (std::vector<float>{-32})) << "down is negative";

  // Ten resizes 5 ms apart: one sizing 30 ms after the last, one surface configuration.
  log_.clear();
  const int configures = host.configures;
  const uint32_t gen = w->size_generation.load();
  std::vector<std::string> sizes;
  for (int i = 1; i <= 10; ++i) {
    sizes.insert(sizes.end(), {"windowsize", win, std::to_string(220 + 10 * i),
                               std::to_string(165 + 5 * i), "sleep", "0.005"});
  }
  EXPECT_TRUE(drive(sizes, [&] { return count("a:view-resized") == 1; }));
  run_until([] { return false; }, std::chrono::milliseconds(80));
  EXPECT_EQ(count("a:view-resized"), 1u);
  EXPECT_EQ(host.configures, configures + 1);
  // The shell may fold resizes that arrive together, so only a floor holds here.
  EXPECT_GE(w->size_generation.load(), gen + 2) << "the resizes counted, and the sizing";
  EXPECT_EQ(view->ctx.lock()->meta.view_scale.width_px, 320u);

  // An expose presents the last frame again, without frame passes.
  const int presents = host.presents;
  const uint32_t passes = view->ctx.lock()->frame_counter;
  WindowAttributes over;
  over.inner_size = PhysicalSize{100, 100};
  over.position = PhysicalPosition{0, 0};
  over.decorations = false;
  auto cover = shell_->create_window(over);
  ASSERT_TRUE(cover.has_value());
  ASSERT_TRUE(run_until([&] { return (*cover)->is_visible(); }));
  (*cover)->destroy();
  EXPECT_TRUE(run_until([&] { return host.presents > presents; }));
  EXPECT_EQ(view->ctx.lock()->frame_counter, passes);
}

TEST_F(AppWindowTest, TheMainWindowComesFromTheWindowFactoryAroundItsContent) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan::ScopedDisabler mesa_keeps_surface_records;
#endif
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "orb_appwin_XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);

  UiNodePtr content_node;
  int locks = 0;
  MainWindowHooks hooks;
  hooks.create = app_window_factory(
      ctx_,
      [&](FrameKeyLock lock) {
        locks += lock ? 1 : 0;
        auto w = make_widget<Pad>("home", Rect{0, 0, 100, 100}, &log_, 0);
        content_node = w.ui_node();
        return w;
      },
      native_factory());
  (void)orblib::task::spawn(create_app_window(ctx_, hooks));
  std::shared_ptr<AppWindow> w;
  EXPECT_TRUE(run_until([&] {
    const auto ids = ctx_->window_ids();
    w = ids.empty() ? nullptr : ctx_->get_window(ids[0]);
    return w && w->runtime().title != nullptr;
  }));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(locks, 1);
  std::shared_ptr<UiView> view = ui_view_of(*w);
  ASSERT_NE(view, nullptr);
  {
    std::lock_guard lk(view->lock);
    ASSERT_EQ(view_root_of(*view)->layers().size(), 1u);
    EXPECT_EQ(view_root_of(*view)->layers()[0].widget.ui_node(), content_node);
  }
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orbgui
