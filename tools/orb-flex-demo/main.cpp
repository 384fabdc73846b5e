// orb-flex-demo --screenshot OUT.png [--size WxH] [--dump] [--x11]: draws a fixed scene of
// the flex containers and boxes on the headless GPU (EGL surfaceless, llvmpipe) and writes
// it as a PNG: a column of a 1:3 weighted row, a SpaceAround and a SpaceBetween row, a card
// with a shadow, a Hidden box whose radius clips its child, and a size transition stopped
// half-way. --dump prints every widget's placed rect, one line each, indented by depth.
// --x11 then also shows the scene in a window on $DISPLAY for a moment and reports the
// frames it drew.
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/gpu/device.h"
#include "orbgui/gpu/objects.h"
#include "orbgui/gpu/readback.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/platform/x11/x11_shell.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/timer/timer_service.h"
#include "orbgui/ui/ui_context/ui_gpu.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_input/app_window_create.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orbgui/ui/ui_widgets/small_widgets.h"
#include "orbgui/window/x11_native_window.h"
#include "orblib/task/task.h"

namespace orbgui {
namespace {

int usage() {
  fmt::print(stderr, "usage: orb-flex-demo --screenshot OUT.png [--size WxH] [--dump]\n");
  return 2;
}

UiWidgetBox sized(float w, float h) {
  return make_widget<SizedBoxRaw>(SizedBoxRawProps{{w, h}, {}});
}

UiWidgetBox coloured(Color c, UiWidgetBox child, float radius = 6) {
  StyledBoxRawProps p;
  p.style.bg = UiColor::val(c);
  p.style.radius = BorderRadius::all(radius);
  p.child = std::move(child);
  return make_widget<StyledBoxRaw>(std::move(p));
}

UiWidgetBox weighted(float flex, Color c) {
  return make_widget<Expand>(ExpandProps{Axes::H, Axes::Both, flex, coloured(c, sized(0, 40))});
}

UiWidgetBox aligned_row(FlexMainAlign align) {
  FlexRow::Props p;
  p.flex = {FlexMainSize::Max, align, FlexCrossAlign::Center};
  for (uint8_t i = 0; i < 3; ++i) {
    p.children.items.push_back(
        coloured(Color::rgba(static_cast<uint8_t>(200 - 50 * i), 120, 60, 255), sized(40, 30)));
  }
  return make_widget<FlexRow>(std::move(p));
}

struct Scene {
  UiWidgetBox root;
  SizeTransitionBox* transition = nullptr;
  SizedBoxRaw* transition_child = nullptr;
};

Scene build_scene() {
  Scene s;
  FlexColumn::Props col;
  col.ch_margin = 12;
  col.flex = {FlexMainSize::NoSpace, FlexMainAlign::Start, FlexCrossAlign::Stretch};
  auto& items = col.children.items;

  FlexRow::Props weights;
  weights.ch_margin = 8;
  weights.children.items.push_back(weighted(1, Color::rgba(66, 133, 244, 255)));
  weights.children.items.push_back(weighted(3, Color::rgba(52, 168, 83, 255)));
  items.push_back(make_widget<FlexRow>(std::move(weights)));
  items.push_back(aligned_row(FlexMainAlign::SpaceAround));
  items.push_back(aligned_row(FlexMainAlign::SpaceBetween));

  CardProps card = default_box_props();
  card.color = UiColor::val(Color::rgba(255, 255, 255, 255));
  card.radius = BorderRadius::all(10);
  card.shadow = {BoxShadowTy::Shadow, {Color::rgba(0, 0, 0, 160), {2, 3}, 8}};
  card.padding = {12, 12, 12, 12};
  card.child = coloured(Color::rgba(250, 200, 60, 255), sized(160, 40));
  FlexRow::Props card_row;
  card_row.flex.main_align = FlexMainAlign::Center;
  card_row.children.items.push_back(make_widget<Card>(std::move(card)));
  items.push_back(make_widget<FlexRow>(std::move(card_row)));

  StyledBoxRawProps hidden;
  hidden.style.bg = UiColor::val(Color::rgba(40, 40, 40, 255));
  hidden.style.radius = BorderRadius::all(24);
  hidden.style.overflow = BoxOverflow::Hidden;
  hidden.child = coloured(Color::rgba(220, 60, 90, 255), sized(240, 60), 0);
  FlexRow::Props hidden_row;
  hidden_row.flex.main_align = FlexMainAlign::Center;
  hidden_row.children.items.push_back(make_widget<StyledBoxRaw>(std::move(hidden)));
  items.push_back(make_widget<FlexRow>(std::move(hidden_row)));

  auto child = std::make_unique<SizedBoxRaw>(SizedBoxRawProps{{200, 20}, {}});
  s.transition_child = child.get();
  auto transition = std::make_unique<SizeTransitionBox>(SizeTransitionBoxProps{
      true, coloured(Color::rgba(120, 80, 200, 255), UiWidgetBox(std::move(child)))});
  s.transition = transition.get();
  items.push_back(UiWidgetBox(std::move(transition)));

  StyledBoxRawProps page;
  page.padding = {16, 16, 16, 16};
  page.style.bg = UiColor::val(Color::rgba(236, 238, 242, 255));
  page.child = make_widget<FlexColumn>(std::move(col));
  s.root = make_widget<StyledBoxRaw>(std::move(page));
  return s;
}

// The widget's type: its diagnostic text up to the first separator.
std::string type_name(const UiWidget& w) {
  std::string text;
  w.fmt(text);
  const size_t end = text.find_first_of(" ({<");
  return text.substr(0, end);
}

void dump(UiWidget& w, int depth) {
  UiWidgetCore& core = w.widget_mut();
  const UiNodePtr& n = core.ui_node();
  const Rect r = n ? n->visible_rect() : Rect{};
  // Two decimals keep the file the same under any compiler's float rounding.
  fmt::print("{:{}}{} {:.2f} {:.2f} {:.2f} {:.2f}\n", "", depth * 2, type_name(w), r.left, r.top,
             r.right, r.bottom);
  core.for_each_child([depth](UiWidget& c) { dump(c, depth + 1); });
}

// The frame host of the window, counting the frames it presents.
class FlexDemoHost final : public ViewFrameHost {
 public:
  bool render(UiContextData& ctx, gpu::Surface& surface) override {
    const bool ok = ViewFrameHost::render(ctx, surface);
    if (ok) ++presents;
    return ok;
  }
  int presents = 0;
};

// The scene in a window of the X11 shell on `display`, shown for `ms`; the frames drawn.
int show_in_x11(const char* display, uint32_t width, uint32_t height, int ms) {
  auto shell = x11::Shell::connect(display);
  if (!shell) {
    fmt::print(stderr, "orb-flex-demo: {}\n", shell.error().message);
    return 1;
  }
  const MainLoop::SourceId source = (*shell)->attach(process_event_loop()->main_loop);
  auto instance = gpu::GpuInstance::for_xcb((*shell)->connection(), 0);
  if (!instance) {
    fmt::print(stderr, "orb-flex-demo: {}\n", instance.error().message());
    return 1;
  }
  FlexDemoHost host;
  ScopedFrameHost scoped(host);
  AppCtxRef ctx = test_support::make_test_ctx();
  ctx->lock().lock()->gpu_instance = *instance;
  WindowAttributes attrs;
  attrs.title = "orb-flex-demo";
  attrs.inner_size = PhysicalSize{width, height};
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
      }(ctx, attrs, ViewParts{build_scene().root, native}, out));
  test_support::run_until(
      ctx, [&] { return out->has_value(); }, std::chrono::seconds(20));
  if (!out->has_value() || !out->value()) {
    fmt::print(stderr, "orb-flex-demo: no window: {}\n",
               out->has_value() ? out->value().error().message() : "timed out");
    return 1;
  }
  std::shared_ptr<AppWindow> window = *out->value();
  test_support::run_until(
      ctx, [&] { return host.presents > 0; }, std::chrono::milliseconds(ms));
  fmt::print("x11: window {}x{}, {} frames\n", width, height, host.presents);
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
  std::string out;
  uint32_t width = 480, height = 520;
  bool want_dump = false;
  bool want_x11 = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--screenshot" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--size" && i + 1 < argc) {
      unsigned w = 0, h = 0;
      if (std::sscanf(argv[++i], "%ux%u", &w, &h) != 2 || w == 0 || h == 0 || w > 8192 ||
          h > 8192) {
        return usage();
      }
      width = w;
      height = h;
    } else if (a == "--dump") {
      want_dump = true;
    } else if (a == "--x11") {
      want_x11 = true;
    } else {
      return usage();
    }
  }
  if (out.empty()) return usage();
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("LP_NUM_THREADS", "2", 0);

  auto instance = gpu::GpuInstance::headless();
  if (!instance) {
    fmt::print(stderr, "orb-flex-demo: {}\n", instance.error().message());
    return 1;
  }
  auto adapter = (*instance)->request_adapter(nullptr);
  if (!adapter) {
    fmt::print(stderr, "orb-flex-demo: {}\n", adapter.error().message());
    return 1;
  }
  auto device = (*adapter)->request_device(gpu::DeviceDescriptor{"device_for_window"});
  if (!device) {
    fmt::print(stderr, "orb-flex-demo: {}\n", device.error().message());
    return 1;
  }
  auto [dev, queue] = *device;
  // Scale 1: the window factor cancels the default zoom.
  auto ctx = UiContext::create_with_gpu(
      {dev, queue, gpu::TextureFormat::Rgba8Unorm, width, height, 1 / 1.1f, 4});
  if (!ctx) {
    fmt::print(stderr, "orb-flex-demo: {}\n", ctx.error().message());
    return 1;
  }
  {
    auto g = ctx->lock();
    g->meta.fallback_width = static_cast<float>(width);
    g->meta.fallback_height = static_cast<float>(height);
  }
  Scene scene = build_scene();
  SizeTransitionBox* transition = scene.transition;
  SizedBoxRaw* grow = scene.transition_child;
  UiView view(std::move(*ctx), std::move(scene.root));

  // Shown once at 20 high, then asked for 60: the transition starts and is ticked to half
  // its duration, where the eased height is exactly between.
  view.run_frame_passes(false);
  grow->size.height = 60;
  transition->node.ptr->mark(false);
  view.run_frame_passes(false);
  if (transition->st.anim) {
    UiWidgetAncestors none;
    const auto& ctl = transition->st.anim->ctl;
    transition->on_tick(ctl.last_us + ctl.duration_us / 2, none, view.ctx);
  }
  view.run_frame_passes(false);

  gpu::OffscreenSurface surface;
  gpu::SurfaceConfiguration sc;
  sc.format = gpu::TextureFormat::Rgba8Unorm;
  sc.width = width;
  sc.height = height;
  sc.usage =
      gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopyDst | gpu::TextureUsage::CopySrc;
  surface.configure(dev, sc);
  view.run_frame_passes(false);
  {
    auto g = view.ctx.lock();
    if (!UiView::render_to_gpu(*g, surface)) {
      fmt::print(stderr, "orb-flex-demo: the frame was not drawn\n");
      return 1;
    }
  }
  const std::vector<uint8_t> image = gpu::read_texture_rgba(dev, *surface.texture());
  if (auto w = gpu::write_png(out, width, height, image); !w) {
    fmt::print(stderr, "orb-flex-demo: {}\n", w.error().message());
    return 1;
  }
  if (want_dump) dump(view.root, 0);
  if (!want_x11) return 0;
  const char* display = std::getenv("DISPLAY");
  if (!display) {
    fmt::print(stderr, "orb-flex-demo: --x11 needs DISPLAY\n");
    return 1;
  }
  create_event_loop();
  timer_thread_entry();  // frames are paced by the timer thread
  return show_in_x11(display, width, height, 5000);
}
