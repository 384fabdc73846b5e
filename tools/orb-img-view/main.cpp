// orb-img-view FILE [--ms MS] [--size WxH]: the image viewer in a window of the X11 shell on
// $DISPLAY, with its tool bar, for MS milliseconds (default ten minutes). Prints
// the tool bar's button centres once laid out, then "zoom Z pan X Y" on each change.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/gpu/device.h"
#include "orbgui/platform/x11/x11_shell.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/timer/timer_service.h"
#include "orbgui/ui/image/image_viewer.h"
#include "orbgui/ui/ui_input/app_window_create.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orbgui/window/x11_native_window.h"
#include "orblib/task/task.h"

namespace orbgui {
namespace {

int usage() {
  fmt::print(stderr, "usage: orb-img-view FILE [--ms MS] [--size WxH]\n");
  return 2;
}

int view_file(const char* display, const std::string& file, int ms, uint32_t w, uint32_t h) {
  auto shell = x11::Shell::connect(display);
  if (!shell) {
    fmt::print(stderr, "orb-img-view: {}\n", shell.error().message);
    return 1;
  }
  const MainLoop::SourceId source = (*shell)->attach(process_event_loop()->main_loop);
  auto instance = gpu::GpuInstance::for_xcb((*shell)->connection(), 0);
  if (!instance) {
    fmt::print(stderr, "orb-img-view: {}\n", instance.error().message());
    return 1;
  }
  AppCtxRef ctx = test_support::make_test_ctx();
  ctx->lock().lock()->gpu_instance = *instance;
  WindowAttributes attrs;
  attrs.title = "orb-img-view";
  attrs.inner_size = PhysicalSize{w, h};
  x11::Shell& sh = **shell;
  NativeWindowFactory native =
      [&sh](const WindowAttributes& a) -> std::expected<MadeNativeWindow, std::string> {
    auto n = create_shell_window(sh, a);
    if (!n) return std::unexpected(n.error().message);
    const WindowId id = (*n)->id();
    return MadeNativeWindow{std::move(*n), id};
  };
  ImageViewerProps props;
  props.src = ImageViewerSrc::path(file);
  props.show_tool_bar = true;
  auto owned = std::make_unique<ImageViewer>(std::move(props));
  ImageViewer* viewer = owned.get();
  UiWidgetBox scene = make_widget<OptionWidget>(UiWidgetBox(std::move(owned)));
  auto out = std::make_shared<std::optional<orblib::Result<std::shared_ptr<AppWindow>>>>();
  (void)orblib::task::spawn(
      [](AppCtxRef c, WindowAttributes a, ViewParts p, decltype(out) o) -> orblib::Future<void> {
        auto making = AppWindow::create(std::move(c), std::move(a), std::move(p));
        *o = co_await making;
      }(ctx, attrs, ViewParts{std::move(scene), native}, out));
  test_support::run_until(
      ctx, [&] { return out->has_value(); }, std::chrono::seconds(20));
  if (!out->has_value() || !out->value()) {
    fmt::print(stderr, "orb-img-view: no window: {}\n",
               out->has_value() ? out->value().error().message() : "timed out");
    return 1;
  }
  std::shared_ptr<AppWindow> window = *out->value();
  bool told = false;
  float zoom = -1;
  Offset pan{-1, -1};
  test_support::run_until(
      ctx,
      [&] {
        const float s = viewer->st.lp_ratio;
        if (!told && viewer->st.img && !viewer->st.zoom_need_init) {
          // Window pixels: view units times the scale.
          const auto& r = viewer->tool_rects();
          fmt::print("tools {:.0f} {:.0f} {:.0f} {:.0f} {:.0f} {:.0f}\n", r[0].center().x * s,
                     r[0].center().y * s, r[1].center().x * s, r[1].center().y * s,
                     r[2].center().x * s, r[2].center().y * s);
          std::fflush(stdout);
          told = true;
        }
        if (told &&
            (viewer->st.zoom != zoom || viewer->st.pan.x != pan.x || viewer->st.pan.y != pan.y)) {
          zoom = viewer->st.zoom;
          pan = viewer->st.pan;
          fmt::print("zoom {:.4f} pan {:.1f} {:.1f}\n", zoom, pan.x, pan.y);
          std::fflush(stdout);
        }
        return false;
      },
      std::chrono::milliseconds(ms));
  const WindowId id = window->id();
  window.reset();
  close_window(ctx, id);
  test_support::run_until(
      ctx, [] { return false; }, std::chrono::milliseconds(50));
  process_event_loop()->main_loop.remove_source(source);
  return 0;
}

}  // namespace
}  // namespace orbgui

int main(int argc, char** argv) {
  using namespace orbgui;
  if (argc < 2) return usage();
  const std::string file = argv[1];
  int ms = 600'000;
  uint32_t w = 640;
  uint32_t h = 480;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ms" && i + 1 < argc) {
      ms = std::atoi(argv[++i]);
      if (ms <= 0 || ms > 3'600'000) return usage();
    } else if (a == "--size" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%ux%u", &w, &h) != 2 || w < 64 || h < 64 || w > 8192 ||
          h > 8192) {
        return usage();
      }
    } else {
      return usage();
    }
  }
  const char* display = std::getenv("DISPLAY");
  if (!display) {
    fmt::print(stderr, "orb-img-view: needs DISPLAY\n");
    return 1;
  }
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  create_event_loop();
  timer_thread_entry();
  return view_file(display, file, ms, w, h);
}
