// The controls on llvmpipe (600 × 400, 4x multisampling).
//
// Hover: 50 hovered buttons (a cached nine-slice shadow each). One hover tick rewrites the
// colours of their background and shadow vertices in place (and uploads them); a full frame
// of the same scene runs the passes (update, layout, place, prepare, render) and the render
// to the GPU. Medians over 200 runs of each, same process.
//
// Select: a select of 20 options opened and closed by taps, animated at 60 frames a second
// on a stepped UI clock; each frame is a status pass, the ticks, the passes and the render
// to the GPU with glFinish, the passes and the render only where the window would run them. p50 and
// p95 over 20 open/close cycles, and how often the options were rendered into the popup's snapshot
// (the rest reuse it).
//
// Measuring: a frame of a select of 10,000 options right after a theme change.
//
//   LP_NUM_THREADS=4 build/release/bench/controls_bench
#include <GLES3/gl32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orbgui/app/event_loop.h"
#include "orbgui/gpu/device.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_widgets/button.h"
#include "orbgui/ui/ui_widgets/select.h"

namespace {

using namespace orbgui;
using Ms = std::chrono::duration<double, std::milli>;

constexpr uint32_t kW = 600;
constexpr uint32_t kH = 400;
uint64_t g_bench_now = 1'000'000;
uint64_t bench_clock() {
  return g_bench_now;
}

class BenchLeaf final : public UiWidgetBase<BenchLeaf> {
 public:
  explicit BenchLeaf(Size s) : size(s) {}
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
    return {info.pos, size};
  }
  void debug_fmt(std::string& out) const { out += "BenchLeaf"; }
  WidgetNode node;
  Size size;
};

// Children at fixed places on a page.
class BenchPage final : public UiWidgetBase<BenchPage> {
 public:
  UiWidgetChildren& children() override { return kids; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    lays.clear();
    for (size_t i = 0; i < kids.items.size(); ++i) {
      lays.push_back(kids.items[i].layout({at[i], INFINITY, INFINITY}, meta).rect());
    }
    return {info.pos, {info.width, info.height}};
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    rects.clear();
    for (size_t i = 0; i < kids.items.size(); ++i)
      rects.push_back(kids.items[i].place(lays[i], ctx));
    page = rect;
    return UiWidgetRect::both(rect);
  }
  void prepare_render_impl(const UiWidgetRect& r, UiContextData& ctx) override {
    register_node_rect(r, ctx);
    for (size_t i = 0; i < kids.items.size(); ++i) kids.items[i].prepare_render(rects[i], ctx);
  }
  void render_impl(UiContextData& ctx) override {
    Renderer::fill_rect(ctx, page, 0xFFFFFFFF);
    for (UiWidgetBox& k : kids.items) k.render(ctx);
  }
  void debug_fmt(std::string& out) const { out += "BenchPage"; }
  WidgetNode node;
  ChildList kids;
  std::vector<Offset> at;
  std::vector<Rect> lays;
  std::vector<UiWidgetRect> rects;
  Rect page;
};

struct Gpu {
  std::shared_ptr<gpu::Device> device;
  std::shared_ptr<gpu::Queue> queue;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Bench {
  explicit Bench(const Gpu& g) : gpu(g) {
    auto ctx = *UiContext::create_with_gpu(
        {g.device, g.queue, gpu::TextureFormat::Rgba8Unorm, kW, kH, 1 / 1.1f, 4});
    view = std::make_unique<UiView>(ctx, make_widget<BenchPage>());
    gpu::SurfaceConfiguration sc;
    sc.width = kW;
    sc.height = kH;
    surface.configure(g.device, sc);
  }
  BenchPage& page() { return *view->root.as_any_mut().downcast<BenchPage>(); }
  void status() { StatusManager::update(0, true, view->root, view->ctx); }
  void present() {
    auto g = view->ctx.lock();
    UiView::render_to_gpu(*g, surface);
    gpu::DeviceScope scope(*gpu.device);
    glFinish();
  }
  // A full frame: the passes over a marked tree and the render to the GPU.
  double full_frame() {
    const auto t0 = std::chrono::steady_clock::now();
    status();
    view->run_frame_passes(false);
    present();
    gpu.device->poll(gpu::PollMode::Poll);
    return Ms(std::chrono::steady_clock::now() - t0).count();
  }
  Gpu gpu;
  std::unique_ptr<UiView> view;
  gpu::OffscreenSurface surface;
};

void hover_bench(const Gpu& g) {
  Bench b(g);
  std::vector<Button*> buttons;
  for (int i = 0; i < 50; ++i) {
    ButtonOpts<ButtonOnClickFull> o;
    o.child = make_widget<BenchLeaf>(Size{80, 24});
    UiWidgetBox w = make_widget<Button>(Button::primary(std::move(o)));
    buttons.push_back(w.as_any_mut().downcast<Button>());
    b.page().kids.items.push_back(std::move(w));
    b.page().at.push_back({10 + float(i % 5) * 115, 10 + float(i / 5) * 38});
  }
  b.view->root.widget_mut().ui_node()->mark(true);
  b.full_frame();
  UiWidgetAncestors none;
  for (Button* btn : buttons) {
    btn->handle_event(box_event_item(UiEvent::hover(false), nullptr, g_bench_now), none,
                      b.view->ctx);
    btn->st.shadow_anime.duration_us = uint64_t{1} << 40;  // never ends during the runs
  }
  b.full_frame();  // draws the shadows the ticks then recolour
  std::vector<double> full, tick_only, tick_present;
  for (int r = 0; r < 200; ++r) {
    g_bench_now += 1000;
    auto t0 = std::chrono::steady_clock::now();
    for (Button* btn : buttons) btn->on_tick(g_bench_now, none, b.view->ctx);
    const double t = Ms(std::chrono::steady_clock::now() - t0).count();
    b.present();
    tick_only.push_back(t);
    tick_present.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
  }
  const uint32_t renders = buttons[0]->st.renders;
  for (int r = 0; r < 200; ++r) {
    b.view->root.widget_mut().ui_node()->mark(false);
    full.push_back(b.full_frame());
  }
  const double f = median(full), t = median(tick_only), tp = median(tick_present);
  std::printf("hover, 50 buttons (%s shadows):\n",
              buttons[0]->st.shadow_buf.kind == ButtonShadowBuf::Kind::NineSlice ? "nine-slice"
                                                                                 : "blurred");
  std::printf("  full frame (passes + render to GPU)  median %.3f ms\n", f);
  std::printf("  hover tick (in-place rewrite)        median %.3f ms  (%.3f x)\n", t, t / f);
  std::printf("  hover tick + render to GPU           median %.3f ms  (%.3f x)\n", tp, tp / f);
  std::printf("  render passes during the 200 ticks: %u\n", renders - 2);
}

void select_bench(const Gpu& g) {
  Bench b(g);
  using S = Select<int, int, UiWidgetBox>;
  S::ListProps lp;
  for (int i = 0; i < 20; ++i) lp.items.push_back(60 + i);
  lp.inflator = WidgetInflatorFns<int, int, UiWidgetBox>{
      [](const int& w, size_t) { return w; }, [](const int&) { return false; },
      [](int& w, size_t) {
        return make_widget<BenchLeaf>(Size{float(w), 14});
      }};
  auto w = std::make_unique<S>(std::move(lp), 60, false, S::OnSelect{});
  S& s = *w;
  b.page().kids.items.push_back(UiWidgetBox(std::move(w)));
  b.page().at.push_back({200, 40});
  b.view->root.widget_mut().ui_node()->mark(true);
  b.full_frame();
  b.full_frame();
  std::vector<double> frames;
  uint32_t anim_frames = 0, pass_frames = 0, render_frames = 0;
  UiWidgetAncestors none;
  auto run_anim = [&] {
    b.status();
    while (s.st.trans) {
      const auto t0 = std::chrono::steady_clock::now();
      g_bench_now += 16'667;
      s.on_tick(g_bench_now, none, b.view->ctx);
      b.status();
      // As the window runs them: passes only for a tree with layout pending, a render for
      // one with a render pending, else a repaint of the moved layer quad.
      const uint16_t st = b.view->root.widget_mut().ui_node()->status();
      if (st & (UiNodeStatus::NEED_LAYOUT | UiNodeStatus::CHANGED)) {
        b.view->run_frame_passes(false);
        ++pass_frames;
      } else if (st & UiNodeStatus::NEED_RENDER) {
        auto g = b.view->ctx.lock();
        UiView::render_root(b.view->root, *g, false);
        ++render_frames;
      }
      b.present();
      frames.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
      ++anim_frames;
      if (anim_frames > 100'000) break;
    }
    b.full_frame();
  };
  const uint32_t renders_before = s.popup_renders;
  for (int cycle = 0; cycle < 20; ++cycle) {
    s.handle_event(box_event_item(UiEvent::gesture(GestureEvent::at(GestureEvent::Tap, 0, 210, 50)),
                                  nullptr, g_bench_now),
                   none, b.view->ctx);
    run_anim();
    // What a tap on the mask asks for (its callback needs the select among its ancestors).
    s.st.pending_transition = true;
    s.node.ptr->mark_need_update();
    run_anim();
  }
  std::printf("select, 20 options, 20 open/close cycles (%u animated frames):\n", anim_frames);
  std::printf("  frame p50 %.3f ms, p95 %.3f ms\n", pct(frames, 0.5), pct(frames, 0.95));
  std::printf("  frames with passes %u, with a render only %u, repaints %u\n", pass_frames,
              render_frames, anim_frames - pass_frames - render_frames);
  std::printf("  options rendered into the snapshot %u times (%.1f %% of the frames)\n",
              s.popup_renders - renders_before,
              100.0 * (s.popup_renders - renders_before) / std::max<uint32_t>(anim_frames, 1));
}

// Measuring: one update pass of a select of 10,000 options after a context change (every
// option built, updated, laid out and dropped).
void measure_bench(const Gpu& g) {
  Bench b(g);
  using S = Select<int, int, UiWidgetBox>;
  S::ListProps lp;
  for (int i = 0; i < 10'000; ++i) lp.items.push_back(40 + i % 50);
  lp.inflator = WidgetInflatorFns<int, int, UiWidgetBox>{
      [](const int& w, size_t) { return w; }, [](const int&) { return false; },
      [](int& w, size_t) {
        return make_widget<BenchLeaf>(Size{float(w), 14});
      }};
  auto w = std::make_unique<S>(std::move(lp), 45, false, S::OnSelect{});
  S& s = *w;
  b.page().kids.items.push_back(UiWidgetBox(std::move(w)));
  b.page().at.push_back({20, 20});
  b.view->root.widget_mut().ui_node()->mark(true);
  b.full_frame();
  std::vector<double> runs;
  for (int r = 0; r < 10; ++r) {
    b.view->ctx.lock()->set_theme(UiTheme::for_mode(r % 2 == 0));
    b.view->root.widget_mut().ui_node()->mark(false);
    const uint32_t before = s.measures;
    runs.push_back(b.full_frame());
    if (s.measures != before + 1) std::printf("  (a frame without its measurement)\n");
  }
  std::printf("select of 10,000 options: a frame after a theme change (measuring) median %.3f ms\n",
              median(runs));
}

}  // namespace

int main() {
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("LP_NUM_THREADS", "4", 0);
  create_event_loop();
  set_button_clock(&bench_clock);
  auto instance = *gpu::GpuInstance::headless();
  auto adapter = *instance->request_adapter(nullptr);
  auto [device, queue] = *adapter->request_device({"controls_bench"});
  std::printf("LP_NUM_THREADS=%s, %u x %u, 4x\n", std::getenv("LP_NUM_THREADS"), kW, kH);
  const Gpu g{device, queue};
  hover_bench(g);
  select_bench(g);
  measure_bench(g);
  return 0;
}
