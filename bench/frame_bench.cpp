// A panel-like frame on llvmpipe: 1000 × 700 at 4x multisampling, 60 rounded cells with
// borders and cached shadows, 3,000 glyph-sized quads (10 × 18) from an R8 array atlas in
// 100 runs. Each frame is render_root + render_to_gpu + glFinish; p50 and p95 over 300
// frames, and the first frame's extra time (the shadow mask's one-time render).
//
//   LIBGL_ALWAYS_SOFTWARE=1 LP_NUM_THREADS=8 build/release/bench/frame_bench
#include <GLES3/gl32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orbgui/gpu/device.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_geometry/rounded_rect.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"

namespace {

using namespace orbgui;

constexpr uint32_t kW = 1000;
constexpr uint32_t kH = 700;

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
    const float x = 20 + float(i % 6) * 160, y = 20 + float(i / 6) * 66;
    const Rect r{x, y, x + 140, y + 56};
    std::vector<Offset> f;
    rounded_rect_fill_at_origin(r.translated({-x, -y}), f, 1, 10);
    Renderers::draw_box(s, r, f, ctx);
    BoxVertexsCache c;
    tessellate_rounded_rect_stroke(r.translated({-x, -y}), c, 10, 1, 1);
    Renderers::draw_fill(s, c.vertexs, r.pos(), ctx);
  }
  // 100 runs of 30 glyphs, one operation 5 each.
  auto& tv = ctx.render.tex_vertexs;
  ctx.render.textures.push_back(atlas);
  const auto tex = static_cast<uint32_t>(ctx.render.textures.size() - 1);
  for (int run = 0; run < 100; ++run) {
    const uint64_t first = tv.size();
    const float y = 30 + float(run % 10) * 66 + float(run / 10 % 2) * 20;
    const float x0 = 30 + float(run / 10) * 95;
    for (int g = 0; g < 30; ++g) {
      const float x = x0 + float(g % 9) * 10, yy = y + float(g / 9) * 4;
      const uint32_t layer = uint32_t(g % 4);
      const UiTexVertex q[4] = {{0xFF202020, 0, 0, x, yy, layer},
                                {0xFF202020, 0, 1, x, yy + 18, layer},
                                {0xFF202020, 1, 0, x + 10, yy, layer},
                                {0xFF202020, 1, 1, x + 10, yy + 18, layer}};
      if (tv.size() > first) {
        const UiTexVertex last = tv.back();
        tv.push_back(last);
        tv.push_back(q[0]);
      }
      tv.insert(tv.end(), q, q + 4);
    }
    RenderOps::push_plain(Renderers::current(ctx), ctx.render,
                          RenderOp::range(RenderOpKind::GlyphAlpha, first, tv.size(), tex));
  }
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main() {
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("LP_NUM_THREADS", "8", 0);
  auto instance = *gpu::GpuInstance::headless();
  auto adapter = *instance->request_adapter(nullptr);
  auto [device, queue] = *adapter->request_device({"frame_bench"});
  auto ctx = *UiContext::create_with_gpu(
      {device, queue, gpu::TextureFormat::Rgba8Unorm, kW, kH, 1 / 1.1f, 4});
  auto panel = make_widget<Panel>();
  {
    gpu::TextureDescriptor d;
    d.label = "glyph atlas";
    d.size = {64, 64, 4};
    d.format = gpu::TextureFormat::R8Unorm;
    d.dimension = gpu::TextureDimension::D2Array;
    d.usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst;
    auto tex = device->create_texture(d);
    std::vector<uint8_t> texels(64 * 64 * 4);
    for (size_t i = 0; i < texels.size(); ++i) texels[i] = uint8_t(i * 37);
    queue->write_texture({tex.get(), 0, {}}, texels, {0, 64, 64}, {64, 64, 4});
    auto view = tex->create_view();
    auto sampler = device->create_sampler({"glyph sampler"});
    gpu::BindGroupDescriptor bd{
        "glyph group", ctx.lock()->gpu->glyph_array_texture_bind_group_layout.get(), {}};
    bd.entries.push_back({0, {nullptr, 0, 0, view.get(), nullptr}});
    bd.entries.push_back({1, {nullptr, 0, 0, nullptr, sampler.get()}});
    panel.as_any_mut().downcast<Panel>()->atlas = {device->create_bind_group(bd), tex};
  }
  gpu::OffscreenSurface surface;
  gpu::SurfaceConfiguration sc;
  sc.width = kW;
  sc.height = kH;
  surface.configure(device, sc);
  auto frame = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    auto g = ctx.lock();
    UiView::render_root(panel, *g, false);
    UiView::render_to_gpu(*g, surface);
    {
      gpu::DeviceScope scope(*device);
      glFinish();
    }
    device->poll(gpu::PollMode::Poll);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  const double first = frame();
  std::vector<double> ms;
  const char* n = std::getenv("ORB_FRAMES");  // 300 unless set
  const int frames = n ? std::max(1, std::atoi(n)) : 300;
  for (int i = 0; i < frames; ++i) ms.push_back(frame());
  const double p50 = pct(ms, 0.5), p95 = pct(ms, 0.95);
  std::printf(
      "LP_NUM_THREADS=%s frame p50 %.2f ms p95 %.2f ms; first frame %.2f ms (mask stall ~%.2f "
      "ms)\n",
      std::getenv("LP_NUM_THREADS"), p50, p95, first, first - p50);
  return 0;
}
