// orb-list-demo --rows N [--vary-heights] [--slow-source MS] [--screenshot OUT.png] [--x11 MS]:
// a lazy list of N text rows in its scroll box.
//
// Headless (EGL surfaceless, llvmpipe): twenty wheel notches (one line each, 16 ms apart)
// go through the view's dispatch at the pointer, the animation is ticked until it settles,
// then End is pressed. Prints every load and row build, the offset after the wheel and
// whether End reached the end of what is built; --screenshot writes the final frame.
//
// With --x11 MS: a window on $DISPLAY for MS milliseconds, driven from outside (xdotool).
// Prints every load and build and, each time the scrolling settles, the offset, the top
// row and whether the offset is at the end; --screenshot then saves the screen there.
#include <fmt/format.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/gpu/device.h"
#include "orbgui/gpu/objects.h"
#include "orbgui/gpu/readback.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/platform/key_code.h"
#include "orbgui/platform/x11/x11_shell.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/timer/timer_service.h"
#include "orbgui/ui/ui_context/ui_gpu.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_input/app_window_create.h"
#include "orbgui/ui/ui_input/window_queue.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "orbgui/ui/ui_widgets/min_height_lazy_list.h"
#include "orbgui/window/x11_native_window.h"
#include "orblib/task/task.h"

namespace orbgui {
namespace {

int usage() {
  fmt::print(stderr,
             "usage: orb-list-demo --rows N [--vary-heights] [--slow-source MS] "
             "[--screenshot OUT.png] [--x11 MS]\n");
  return 2;
}

// Row i: its number as text on a coloured bar, 24 high or (varied) 16 to 72.
class DemoRows final : public LazyListSource<uint32_t> {
 public:
  DemoRows(uint32_t rows, bool vary, int slow_ms) : rows_(rows), vary_(vary), slow_ms_(slow_ms) {}
  float height(uint32_t i) const { return vary_ ? static_cast<float>(16 + (i * 37) % 57) : 24.0f; }
  UiWidgetBox build_row(const uint32_t& i) override {
    const float h = height(i);
    StyledBoxRawProps p;
    p.style.bg = UiColor::val(Color::rgba(static_cast<uint8_t>(40 + (i * 53) % 200),
                                          static_cast<uint8_t>(80 + (i * 29) % 160), 200, 255));
    // A text row on a bar of its own height: the row widgets a result list shows.
    p.child = make_widget<SizedBoxRaw>(
        SizedBoxRawProps{{360, h}, new_text_boxed(UiStr::string(fmt::format("Row {}", i)))});
    return make_widget<StyledBoxRaw>(std::move(p));
  }
  std::expected<std::vector<uint32_t>, std::string> load(size_t start, size_t count) override {
    if (slow_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms_));
    fmt::print("load {} rows from {}\n", count, start);
    std::fflush(stdout);
    std::vector<uint32_t> out;
    for (size_t i = start; i < std::min<size_t>(rows_, start + count); ++i) {
      out.push_back(static_cast<uint32_t>(i));
    }
    return out;
  }

 private:
  uint32_t rows_;
  bool vary_;
  int slow_ms_;
};

using DemoList = MinHeightLazyList<uint32_t>;

// The first built row with some of it on screen (rows are built in order from row 0).
size_t top_row(DemoList& list) {
  const float top = list.scroll().ui_node()->visible_rect().top;
  ChildList& rows = list.column().props.children;
  for (size_t i = 0; i < rows.len(); ++i) {
    if (rows.node_at(i).visible_rect().bottom > top) return i;
  }
  return 0;
}

void list_say(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

// The root window's pixels (24-bit TrueColor, as Xvfb and most servers give) into a PNG.
bool save_screen(xcb_connection_t* c, const std::string& path) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (!screen) return false;
  const uint16_t w = screen->width_in_pixels, h = screen->height_in_pixels;
  xcb_get_image_reply_t* r = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, w, h, ~0u), nullptr);
  if (!r) return false;
  const uint8_t* px = xcb_get_image_data(r);
  const size_t len = static_cast<size_t>(xcb_get_image_data_length(r));
  bool ok = false;
  if (r->depth >= 24 && len >= size_t{w} * h * 4) {
    std::vector<uint8_t> rgba(size_t{w} * h * 4);
    for (size_t i = 0; i < size_t{w} * h; ++i) {
      rgba[i * 4] = px[i * 4 + 2];
      rgba[i * 4 + 1] = px[i * 4 + 1];
      rgba[i * 4 + 2] = px[i * 4];
      rgba[i * 4 + 3] = 255;
    }
    ok = gpu::write_png(path, w, h, rgba).has_value();
  }
  std::free(r);
  return ok;
}

int run_window(const char* display, std::shared_ptr<DemoRows> source, const std::string& shot,
               int ms) {
  auto shell = x11::Shell::connect(display);
  if (!shell) {
    fmt::print(stderr, "orb-list-demo: {}\n", shell.error().message);
    return 1;
  }
  const MainLoop::SourceId loop_source = (*shell)->attach(process_event_loop()->main_loop);
  auto instance = gpu::GpuInstance::for_xcb((*shell)->connection(), 0);
  if (!instance) {
    fmt::print(stderr, "orb-list-demo: {}\n", instance.error().message());
    return 1;
  }
  AppCtxRef ctx = test_support::make_test_ctx();
  ctx->lock().lock()->gpu_instance = *instance;

  MinHeightLazyListProps<uint32_t> props;
  props.data = source;  // loads run on the task pool, a slow source does not stall frames
  auto owned = std::make_unique<DemoList>(std::move(props));
  DemoList* list = owned.get();
  list->reload();

  WindowAttributes attrs;
  attrs.title = "orb-list-demo";
  attrs.inner_size = PhysicalSize{400, 600};
  x11::Shell& sh = **shell;
  NativeWindowFactory native =
      [&sh](const WindowAttributes& a) -> std::expected<MadeNativeWindow, std::string> {
    auto n = create_shell_window(sh, a);
    if (!n) return std::unexpected(n.error().message);
    const WindowId id = (*n)->id();
    return MadeNativeWindow{std::move(*n), id};
  };
  auto out = std::make_shared<std::optional<orblib::Result<std::shared_ptr<AppWindow>>>>();
  (void)orblib::task::spawn(
      [](AppCtxRef c, WindowAttributes a, ViewParts p, decltype(out) o) -> orblib::Future<void> {
        auto making = AppWindow::create(std::move(c), std::move(a), std::move(p));
        *o = co_await making;
      }(ctx, attrs, ViewParts{UiWidgetBox(std::move(owned)), native}, out));
  test_support::run_until(
      ctx, [&] { return out->has_value(); }, std::chrono::seconds(20));
  if (!out->has_value() || !out->value()) {
    fmt::print(stderr, "orb-list-demo: no window: {}\n",
               out->has_value() ? out->value().error().message() : "timed out");
    return 1;
  }
  std::shared_ptr<AppWindow> window = *out->value();

  size_t built = 0;
  float told = -1;
  int settles = 0;
  float last_end = 0, end_before_build = 0;
  bool focused = false;
  std::optional<std::chrono::steady_clock::time_point> shot_due;
  test_support::run_until(
      ctx,
      [&] {
        const size_t n = list->column().props.children.len();
        VScrollBox& box = list->scroll();
        if (n != built) {
          list_say(fmt::format("built {} rows (now {})", n - built, n));
          built = n;
          end_before_build = last_end;
        }
        // The list has the keyboard, as a launcher's result list does, without a click first.
        if (n > 0 && !focused) {
          box.ui_node()->request_focus();
          focused = true;
        }
        const bool moving = box.ui_node()->own_ev_flags() & WidgetEventFlags::TICK;
        const float at = box.st.scroll_pos.raw;
        if (!moving && n > 0 && at != told) {
          told = at;
          // Reaching the end of the built rows builds more at once, so the end it reached may
          // be the one before the latest build.
          const float end = box.overflow();
          const bool at_end = at >= end || (end_before_build > 0 && at == end_before_build);
          list_say(fmt::format("settled {}: offset {:.0f} of {:.0f}, top row {}, at end: {}",
                               settles++, at, end, top_row(*list), at_end ? "yes" : "no"));
          shot_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
        }
        // A moment after settling, so that the settled frame is the one on screen.
        if (moving) shot_due.reset();
        if (shot_due && std::chrono::steady_clock::now() >= *shot_due) {
          shot_due.reset();
          if (!shot.empty()) {
            list_say(save_screen(sh.connection(), shot)
                         ? fmt::format("screenshot {} {}", settles - 1, shot)
                         : "screenshot failed");
          }
        }
        last_end = box.overflow();
        return false;
      },
      std::chrono::milliseconds(ms));
  const WindowId id = window->id();
  window.reset();
  close_window(ctx, id);
  test_support::run_until(
      ctx, [] { return false; }, std::chrono::milliseconds(50));
  process_event_loop()->main_loop.remove_source(loop_source);
  return 0;
}

}  // namespace
}  // namespace orbgui

int main(int argc, char** argv) {
  using namespace orbgui;
  uint32_t rows = 1000;
  bool vary = false;
  int slow_ms = 0;
  std::string out;
  int x11_ms = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) {
      rows = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--vary-heights") {
      vary = true;
    } else if (a == "--slow-source" && i + 1 < argc) {
      slow_ms = std::atoi(argv[++i]);
    } else if (a == "--screenshot" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--x11" && i + 1 < argc) {
      x11_ms = std::atoi(argv[++i]);
      if (x11_ms <= 0 || x11_ms > 600000) return usage();
    } else {
      return usage();
    }
  }
  if (slow_ms < 0 || slow_ms > 60000) return usage();
  constexpr uint32_t kW = 400, kH = 600;
  create_event_loop();  // node marks post to its proxy
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("LP_NUM_THREADS", "2", 0);
  if (x11_ms > 0) {
    const char* display = std::getenv("DISPLAY");
    if (!display) {
      fmt::print(stderr, "orb-list-demo: --x11 needs DISPLAY\n");
      return 1;
    }
    timer_thread_entry();
    return run_window(display, std::make_shared<DemoRows>(rows, vary, slow_ms), out, x11_ms);
  }
  auto instance = gpu::GpuInstance::headless();
  if (!instance) {
    fmt::print(stderr, "orb-list-demo: {}\n", instance.error().message());
    return 1;
  }
  auto adapter = (*instance)->request_adapter(nullptr);
  if (!adapter) {
    fmt::print(stderr, "orb-list-demo: {}\n", adapter.error().message());
    return 1;
  }
  auto device = (*adapter)->request_device(gpu::DeviceDescriptor{"device_for_window"});
  if (!device) {
    fmt::print(stderr, "orb-list-demo: {}\n", device.error().message());
    return 1;
  }
  auto [dev, queue] = *device;
  auto ctx =
      UiContext::create_with_gpu({dev, queue, gpu::TextureFormat::Rgba8Unorm, kW, kH, 1 / 1.1f, 4});
  if (!ctx) {
    fmt::print(stderr, "orb-list-demo: {}\n", ctx.error().message());
    return 1;
  }

  auto source = std::make_shared<DemoRows>(rows, vary, slow_ms);
  MinHeightLazyListProps<uint32_t> props;
  props.data = source;
  // Loads run at once on this thread: the demo is a script, its frames follow each other.
  props.runner = [](std::function<void()> job) { job(); };
  auto owned = std::make_unique<DemoList>(std::move(props));
  DemoList* list = owned.get();
  UiView view(std::move(*ctx), UiWidgetBox(std::move(owned)));
  size_t built = 0;
  // What the window runtime does per frame: the status pass (row builds happen there), then
  // the passes.
  auto frame = [&] {
    StatusManager::update(0, true, view.root, view.ctx);
    view.run_frame_passes(false);
    const size_t n = list->column().props.children.len();
    if (n != built) {
      fmt::print("built {} rows (now {})\n", n - built, n);
      built = n;
    }
  };
  list->reload();
  frame();
  frame();

  uint64_t now = 1'000'000;
  view.cursor_x = 200;
  view.cursor_y = 300;
  auto settle = [&] {
    for (int i = 0; i < 400 && (list->scroll().ui_node()->own_ev_flags() & WidgetEventFlags::TICK);
         ++i) {
      now += 16'000;
      broadcast_tick(view.root, now, view.ctx);
      frame();
    }
  };
  for (int i = 0; i < 20; ++i) {
    now += 16'000;
    // One wheel-down notch, as the window queue turns button 5 into a scroll event.
    dispatch_at_point(
        view, box_event_item({UiEventKind::SCROLL, ui_ev::Scroll{0, -WindowInput::kLinePixels}},
                             nullptr, now));
    broadcast_tick(view.root, now, view.ctx);
    frame();
  }
  settle();
  fmt::print("offset after the wheel: {}\n", list->scroll().st.scroll_pos.raw);

  ui_ev::Key end;
  end.physical_key = {true, key_code_from_name("End").value_or(0), 0};
  UiWidgetAncestors none;
  list->scroll().handle_event(box_event_item(UiEvent::key(end), nullptr, now), none, view.ctx);
  frame();
  const bool at_end = list->scroll().st.scroll_pos.raw == list->scroll().overflow();
  settle();
  fmt::print("end reached: {} (offset {}, {} rows built of {} loaded)\n", at_end ? "yes" : "no",
             list->scroll().st.scroll_pos.raw, built, list->st.items.size());

  if (out.empty()) return 0;
  gpu::OffscreenSurface surface;
  gpu::SurfaceConfiguration sc;
  sc.format = gpu::TextureFormat::Rgba8Unorm;
  sc.width = kW;
  sc.height = kH;
  sc.usage =
      gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopyDst | gpu::TextureUsage::CopySrc;
  surface.configure(dev, sc);
  view.run_frame_passes(false);
  {
    auto g = view.ctx.lock();
    if (!UiView::render_to_gpu(*g, surface)) {
      fmt::print(stderr, "orb-list-demo: the frame was not drawn\n");
      return 1;
    }
  }
  const std::vector<uint8_t> image = gpu::read_texture_rgba(dev, *surface.texture());
  if (auto w = gpu::write_png(out, kW, kH, image); !w) {
    fmt::print(stderr, "orb-list-demo: {}\n", w.error().message());
    return 1;
  }
  return 0;
}
