// A panel-like frame on llvmpipe: 1000 × 700 at 4x multisampling, 60 rounded cells with
// borders and cached shadows, 3,000 glyph-sized quads (10 × 18) from an R8 array atlas in
// 100 runs. Each frame is render_root + render_to_gpu + glFinish; p50 and p95 over 300
// frames, and the first frame's extra time (the shadow mask's one-time render).
//
// In the same run, the floor: a bare EGL/GLES program of its own context drawing the same
// quads (the background; per cell its shadow's extent sampling an R8 array atlas and the
// cell as a plain quad; the 3,000 glyphs from the atlas) with premultiplied blending in one
// instanced draw into a 4x target, resolved and copied to a surface-sized texture, the
// instances uploaded every frame as ours are.
//
// Then idle: the bench's own driver (a status pass, then a frame, on each StatusUpdate)
// runs the process loop with the timer thread; after one marked frame the scene stays
// unmarked for 2 s: frames rendered, app events handled and the CPU share of one core.
//
//   LP_NUM_THREADS=8 build/release/bench/frame_bench     # ORB_FRAMES=60 for fewer frames
#include <GLES3/gl32.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bare_gles_peer.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/app/event_loop_handlers.h"
#include "orbgui/gpu/device.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/timer/timer_service.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_geometry/rounded_rect.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_node/ui_node.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"

namespace {

using namespace orbgui;
using Ms = std::chrono::duration<double, std::milli>;

constexpr uint32_t kW = 1000;
constexpr uint32_t kH = 700;

// Where the scene puts its pieces; both programs draw from these.
Rect cell_rect(int i) {
  const float x = 20 + float(i % 6) * 160, y = 20 + float(i / 6) * 66;
  return {x, y, x + 140, y + 56};
}
struct GlyphQuad {
  float x, y;
  uint32_t layer;
};
template <class F>
void for_each_glyph(F&& f) {
  for (int run = 0; run < 100; ++run) {
    const float y = 30 + float(run % 10) * 66 + float(run / 10 % 2) * 20;
    const float x0 = 30 + float(run / 10) * 95;
    for (int g = 0; g < 30; ++g) {
      f(run, GlyphQuad{x0 + float(g % 9) * 10, y + float(g / 9) * 4, uint32_t(g % 4)});
    }
  }
}

class Panel final : public UiWidgetBase<Panel> {
 public:
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
    return {info.pos, {info.width, info.height}};
  }
  void render_impl(UiContextData& ctx) override;
  void debug_fmt(std::string& out) const { out += "Panel"; }
  WidgetNode node;
  RenderTexture atlas;
};

void Panel::render_impl(UiContextData& ctx) {
  Renderer::fill_rect(ctx, {0, 0, float(kW), float(kH)}, 0xFFF0F0F0);
  BoxStyle s;
  s.bg = UiColor::val(Color::rgba(250, 250, 252, 255));
  s.radius = BorderRadius::all(10);
  s.border = {1, UiColor::val(Color::rgba(200, 200, 210, 255))};
  s.shadow.shadow = {Color::rgba(0, 0, 0, 60), {0, 2}, 8};
  for (int i = 0; i < 60; ++i) {
    const Rect r = cell_rect(i);
    std::vector<Offset> f;
    rounded_rect_fill_at_origin(r.translated({-r.left, -r.top}), f, 1, 10);
    Renderers::draw_box(s, r, f, ctx);
    BoxVertexsCache c;
    tessellate_rounded_rect_stroke(r.translated({-r.left, -r.top}), c, 10, 1, 1);
    Renderers::draw_fill(s, c.vertexs, r.pos(), ctx);
  }
  // 100 runs of 30 glyphs, one operation 5 each.
  auto& tv = ctx.render.tex_vertexs;
  ctx.render.textures.push_back(atlas);
  const auto tex = static_cast<uint32_t>(ctx.render.textures.size() - 1);
  uint64_t first = tv.size();
  int current = 0;
  auto close_run = [&] {
    RenderOps::push_plain(Renderers::current(ctx), ctx.render,
                          RenderOp::range(RenderOpKind::GlyphAlpha, first, tv.size(), tex));
  };
  for_each_glyph([&](int run, GlyphQuad g) {
    if (run != current) {
      close_run();
      current = run;
      first = tv.size();
    }
    const UiTexVertex q[4] = {{0xFF202020, 0, 0, g.x, g.y, g.layer},
                              {0xFF202020, 0, 1, g.x, g.y + 18, g.layer},
                              {0xFF202020, 1, 0, g.x + 10, g.y, g.layer},
                              {0xFF202020, 1, 1, g.x + 10, g.y + 18, g.layer}};
    if (tv.size() > first) {
      const UiTexVertex last = tv.back();
      tv.push_back(last);
      tv.push_back(q[0]);
    }
    tv.insert(tv.end(), q, q + 4);
  });
  close_run();
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

std::vector<uint8_t> atlas_texels() {
  std::vector<uint8_t> texels(64 * 64 * 4);
  for (size_t i = 0; i < texels.size(); ++i) texels[i] = uint8_t(i * 37);
  return texels;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// ---- the bare EGL/GLES floor ---------------------------------------------------------

using bare_peer::PeerInstance;

// The same quads as the panel: the background; per cell its shadow's extent (offset 2 down,
// grown by the blur of 8) sampling the atlas, then the cell; the glyphs.
std::vector<PeerInstance> peer_instances() {
  std::vector<PeerInstance> inst;
  inst.push_back({{0, 0, float(kW), float(kH)}, {240, 240, 240, 255}, {0, 0}});
  for (int i = 0; i < 60; ++i) {
    const Rect r = cell_rect(i);
    inst.push_back({{r.left - 8, r.top - 6, r.right + 8, r.bottom + 10}, {0, 0, 0, 60}, {0, 1}});
    inst.push_back({{r.left, r.top, r.right, r.bottom}, {250, 250, 252, 255}, {0, 0}});
  }
  for_each_glyph([&](int, GlyphQuad g) {
    inst.push_back({{g.x, g.y, g.x + 10, g.y + 18}, {32, 32, 32, 255}, {float(g.layer), 1}});
  });
  return inst;
}

// ---- idle: the bench's own redraw driver ---------------------------------------------

// Stands in for the redraw driver: every posted event is counted; a RequestStatusUpdate is
// scheduled as the process handler schedules it, and each StatusUpdate runs a status pass
// and then a frame.
class Driver final : public ShellEventSink {
 public:
  Driver(UiView& view, gpu::Surface& surface, gpu::Device& device)
      : view_(view), surface_(surface), device_(device) {}
  void on_shell_event(const ShellEvent& ev) override {
    if (ev.kind != ShellEventKind::UserWakeUp) return;
    process_event_loop()->channel->drain([&](AppEvent e) {
      ++events;
      if (auto* r = e.get_if<app_ev::RequestStatusUpdate>()) {
        TimerService& ts = timer_service();
        const uint64_t due = status_update_due(ts.clock_now(), ts.last_status_update());
        ts.schedule_root_event(RootPurpose::StatusUpdate, r->root, due,
                               app_ev::StatusUpdate{r->root});
      } else if (e.get_if<app_ev::StatusUpdate>()) {
        timer_service().stamp_last_status_update();
        frame();
      }
    });
  }
  void frame() {
    StatusManager::update(0, true, view_.root, view_.ctx);
    view_.run_frame_passes(false);
    {
      auto g = view_.ctx.lock();
      UiView::render_to_gpu(*g, surface_);
      UiView::clear_root_status(UiNodeStatus::NEED_RENDER, view_.root, 0);
    }
    device_.poll(gpu::PollMode::Wait);
    ++frames;
  }
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> events{0};

 private:
  UiView& view_;
  gpu::Surface& surface_;
  gpu::Device& device_;
};

// Runs the process loop for `ms`, ended by a main-queue job (not an app event) from a thread
// of the bench's own: a timed callback would keep the timer thread polling every 4 ms.
void run_loop_for(Driver& driver, uint64_t ms) {
  MainLoop& loop = process_event_loop()->main_loop;
  std::thread stop([&loop, ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    loop.post_job([&loop] { loop.request_exit(); });
  });
  loop.run(driver);
  stop.join();
}

}  // namespace

int main() {
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("LP_NUM_THREADS", "8", 0);
  create_event_loop();
  auto instance = *gpu::GpuInstance::headless();
  auto adapter = *instance->request_adapter(nullptr);
  auto [device, queue] = *adapter->request_device({"frame_bench"});
  auto ctx = *UiContext::create_with_gpu(
      {device, queue, gpu::TextureFormat::Rgba8Unorm, kW, kH, 1 / 1.1f, 4});
  UiView view(ctx, make_widget<Panel>());
  Panel& panel = *view.root.as_any_mut().downcast<Panel>();
  {
    gpu::TextureDescriptor d;
    d.label = "glyph atlas";
    d.size = {64, 64, 4};
    d.format = gpu::TextureFormat::R8Unorm;
    d.dimension = gpu::TextureDimension::D2Array;
    d.usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst;
    auto tex = device->create_texture(d);
    queue->write_texture({tex.get(), 0, {}}, atlas_texels(), {0, 64, 64}, {64, 64, 4});
    auto tview = tex->create_view();
    auto sampler = device->create_sampler({"glyph sampler"});
    gpu::BindGroupDescriptor bd{
        "glyph group", ctx.lock()->gpu->glyph_array_texture_bind_group_layout.get(), {}};
    bd.entries.push_back({0, {nullptr, 0, 0, tview.get(), nullptr}});
    bd.entries.push_back({1, {nullptr, 0, 0, nullptr, sampler.get()}});
    panel.atlas = {device->create_bind_group(bd), tex};
  }
  gpu::OffscreenSurface surface;
  gpu::SurfaceConfiguration sc;
  sc.width = kW;
  sc.height = kH;
  surface.configure(device, sc);
  auto frame = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    auto g = ctx.lock();
    UiView::render_root(view.root, *g, false);
    UiView::render_to_gpu(*g, surface);
    {
      gpu::DeviceScope scope(*device);
      glFinish();
    }
    device->poll(gpu::PollMode::Poll);
    return Ms(std::chrono::steady_clock::now() - t0).count();
  };
  const double first = frame();
  {
    // What llvmpipe sets up and bins each frame, against the floor's 3,121 instanced quads.
    auto g = ctx.lock();
    size_t ops = 0;
    g->render.for_each_layer([&](RenderLayer& l) {
      for (auto& b : l.bufs) ops += b.ops.size();
    });
    std::printf("ours: %zu colour and %zu textured vertices, %zu operations a frame\n",
                g->render.vertexs.size(), g->render.tex_vertexs.size(), ops);
  }
  bare_peer::BarePeer peer(kW, kH, atlas_texels(), 4);
  const std::vector<PeerInstance> peer_quads = peer_instances();
  peer.frame(peer_quads);
  // The two alternate frame by frame, so that both see the same load of the machine.
  std::vector<double> ms, peer_ms;
  const char* n = std::getenv("ORB_FRAMES");  // 300 unless set
  const int frames = n ? std::max(1, std::atoi(n)) : 300;
  // Process CPU time and the calling thread's (llvmpipe's setup and binning run there).
  double cpu_ours = 0, cpu_peer = 0, main_ours = 0, main_peer = 0;
  for (int i = 0; i < frames; ++i) {
    const double c0 = cpu_seconds(), t0 = thread_seconds();
    ms.push_back(frame());
    const double c1 = cpu_seconds(), t1 = thread_seconds();
    peer_ms.push_back(peer.frame(peer_quads));
    cpu_ours += c1 - c0;
    main_ours += t1 - t0;
    cpu_peer += cpu_seconds() - c1;
    main_peer += thread_seconds() - t1;
  }
  const double p50 = pct(ms, 0.5), p95 = pct(ms, 0.95);
  const double peer50 = pct(peer_ms, 0.5), peer95 = pct(peer_ms, 0.95);
  std::printf("LP_NUM_THREADS=%s, %d frames of %u x %u, 4x\n", std::getenv("LP_NUM_THREADS"),
              frames, kW, kH);
  std::printf(
      "  ours  p50 %6.2f ms  p95 %6.2f ms, CPU %6.2f ms a frame (main thread %.2f); first "
      "frame %.2f ms (mask stall ~%.2f ms)\n",
      p50, p95, 1000 * cpu_ours / frames, 1000 * main_ours / frames, first, first - p50);
  std::printf("  bare  p50 %6.2f ms  p95 %6.2f ms, CPU %6.2f ms a frame (main thread %.2f)\n",
              peer50, peer95, 1000 * cpu_peer / frames, 1000 * main_peer / frames);
  std::printf("  ratio p50 %6.2fx    p95 %6.2fx (target p95 <= 1.3x)\n", p50 / peer50,
              p95 / peer95);

  // Idle: one marked frame through the driver, a moment to settle, then 2 s unmarked.
  timer_thread_entry();
  Driver driver(view, surface, *device);
  // The new tree's own marks go first (they make no request); then one mark of our own.
  StatusManager::update(0, true, view.root, view.ctx);
  panel.node.ptr->mark(false);
  run_loop_for(driver, 300);
  const uint64_t marked_frames = driver.frames.load(), marked_events = driver.events.load();
  driver.frames = 0;
  driver.events = 0;
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  run_loop_for(driver, 2000);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  std::printf(
      "  idle: marked frame %llu frame(s), %llu app event(s); then %.2f s unmarked: "
      "%llu frames, %llu app events, CPU %.3f%% of one core (target 0, 0, <= 1%%)\n",
      static_cast<unsigned long long>(marked_frames),
      static_cast<unsigned long long>(marked_events), wall,
      static_cast<unsigned long long>(driver.frames.load()),
      static_cast<unsigned long long>(driver.events.load()), 100 * cpu / wall);
  return 0;
}
