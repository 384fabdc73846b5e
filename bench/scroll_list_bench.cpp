// A 10,000-row lazy list on llvmpipe, 500 × 700: scripted wheel notches every 16 ms (one
// line each, 120 of them), then one fling of 3,000 px/s ticked to its end. Each frame is
// the status pass, the frame passes, render_to_gpu and glFinish; p50 and p95 of the frame
// time, the rows built per build, and the RSS growth per 1,000 built rows.
//
// The rows are text rows ("Result row N", `TextRaw`) on coloured bars of 16 to 72 px.
//
// In the same run, frame by frame, the floor: frame_bench's bare EGL/GLES program drawing
// the same quads (the background, each row's bar where it is on screen, a glyph-sized quad
// per letter of its label sampling an R8 array atlas): p50 and p95 of both.
//
//   LP_NUM_THREADS=4 build/release/bench/scroll_list_bench
#include <GLES3/gl32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bare_gles_peer.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/gpu/device.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_input/window_queue.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "orbgui/ui/ui_widgets/min_height_lazy_list.h"

namespace {

using namespace orbgui;
using Ms = std::chrono::duration<double, std::milli>;

constexpr uint32_t kW = 500;
constexpr uint32_t kH = 700;
constexpr uint32_t kRows = 10'000;

long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

std::string label(uint32_t i) {
  return "Result row " + std::to_string(i);
}

Color row_color(uint32_t i) {
  return Color::rgba(static_cast<uint8_t>(40 + (i * 53) % 200),
                     static_cast<uint8_t>(80 + (i * 29) % 160), 200, 255);
}

class BenchRows final : public LazyListSource<uint32_t> {
 public:
  UiWidgetBox build_row(const uint32_t& i) override {
    StyledBoxRawProps p;
    p.style.bg = UiColor::val(row_color(i));
    p.style.radius = BorderRadius::all(4);
    p.child = make_widget<SizedBoxRaw>(SizedBoxRawProps{
        {460, static_cast<float>(16 + (i * 37) % 57)}, new_text_boxed(UiStr::string(label(i)))});
    return make_widget<StyledBoxRaw>(std::move(p));
  }
  std::expected<std::vector<uint32_t>, std::string> load(size_t start, size_t count) override {
    std::vector<uint32_t> out;
    for (size_t i = start; i < std::min<size_t>(kRows, start + count); ++i) {
      out.push_back(static_cast<uint32_t>(i));
    }
    return out;
  }
};

// What the list shows this frame as the floor's quads, in device pixels: the background,
// then per row on screen its bar and a 7 × 14 quad per letter of its label.
void peer_quads(MinHeightLazyList<uint32_t>& list, float scale,
                std::vector<bare_peer::PeerInstance>& out) {
  out.clear();
  out.push_back({{0, 0, float(kW), float(kH)}, {255, 255, 255, 255}, {0, 0}});
  const Rect view = list.scroll().ui_node()->visible_rect();
  ChildList& rows = list.column().props.children;
  for (size_t i = 0; i < rows.len(); ++i) {
    const Rect r = rows.node_at(i).visible_rect();
    if (r.bottom <= view.top || r.top >= view.bottom) continue;
    const float top = std::max(r.top, view.top) * scale;
    const float bottom = std::min(r.bottom, view.bottom) * scale;
    const Color c = row_color(static_cast<uint32_t>(i));
    out.push_back({{r.left * scale, top, r.right * scale, bottom}, {c.r, c.g, c.b, c.a}, {0, 0}});
    const std::string text = label(static_cast<uint32_t>(i));
    for (size_t k = 0; k < text.size(); ++k) {
      if (text[k] == ' ') continue;
      const float x = (r.left + 2 + 7 * float(k)) * scale, y = (r.top + 2) * scale;
      if (y < top || y + 14 * scale > bottom) continue;
      out.push_back({{x, y, x + 7 * scale, y + 14 * scale}, {32, 32, 32, 255}, {float(k % 4), 1}});
    }
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("LP_NUM_THREADS", "4", 0);
  create_event_loop();
  auto instance = *gpu::GpuInstance::headless();
  auto adapter = *instance->request_adapter(nullptr);
  auto [device, queue] = *adapter->request_device({"scroll_list_bench"});
  auto ctx = *UiContext::create_with_gpu(
      {device, queue, gpu::TextureFormat::Rgba8Unorm, kW, kH, 1 / 1.1f, 4});
  MinHeightLazyListProps<uint32_t> props;
  props.data = std::make_shared<BenchRows>();
  props.runner = [](std::function<void()> job) { job(); };
  auto owned = std::make_unique<MinHeightLazyList<uint32_t>>(std::move(props));
  auto* list = owned.get();
  UiView view(ctx, UiWidgetBox(std::move(owned)));
  gpu::OffscreenSurface surface;
  gpu::SurfaceConfiguration sc;
  sc.width = kW;
  sc.height = kH;
  surface.configure(device, sc);

  std::vector<uint8_t> atlas(64 * 64 * 4);
  for (size_t i = 0; i < atlas.size(); ++i) atlas[i] = static_cast<uint8_t>(i * 37);
  bare_peer::BarePeer peer(kW, kH, atlas, 4);
  std::vector<bare_peer::PeerInstance> quads;
  std::vector<double> peer_times;
  size_t quad_sum = 0;
  const float scale = ctx.lock()->meta.view_scale.scale;

  std::vector<size_t> builds;
  size_t built = 0;
  std::vector<double> times, cpu_times;
  auto frame = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    StatusManager::update(0, true, view.root, view.ctx);
    view.run_frame_passes(false);
    cpu_times.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    {
      auto g = ctx.lock();
      UiView::render_to_gpu(*g, surface);
      gpu::DeviceScope scope(*device);
      glFinish();
    }
    device->poll(gpu::PollMode::Poll);
    times.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    const size_t n = list->column().props.children.len();
    if (n > built) builds.push_back(n - built);
    built = n;
    // The two alternate frame by frame, so that both see the same load of the machine.
    peer_quads(*list, scale, quads);
    quad_sum += quads.size();
    peer_times.push_back(peer.frame(quads));
  };
  list->reload();
  frame();
  frame();
  times.clear();
  cpu_times.clear();
  peer_times.clear();
  quad_sum = 0;
  // Counted from here: the GPU's first-frame allocations are not the list's.
  const long rss0 = rss_kb();
  const size_t built0 = built;

  uint64_t now = 1'000'000;
  view.cursor_x = kW / 2.0f;
  view.cursor_y = kH / 2.0f;
  for (int i = 0; i < 120; ++i) {
    now += 16'000;
    dispatch_at_point(
        view, box_event_item({UiEventKind::SCROLL, ui_ev::Scroll{0, -WindowInput::kLinePixels}},
                             nullptr, now));
    broadcast_tick(view.root, now, view.ctx);
    frame();
  }
  dispatch_at_point(view, box_event_item({UiEventKind::SCROLL_END, -3000.0f}, nullptr, now));
  for (int i = 0; i < 600 && (list->scroll().ui_node()->own_ev_flags() & WidgetEventFlags::TICK);
       ++i) {
    now += 16'000;
    broadcast_tick(view.root, now, view.ctx);
    frame();
  }
  const long rss1 = rss_kb();
  size_t max_build = 0, sum = 0;
  for (size_t b : builds) {
    max_build = std::max(max_build, b);
    sum += b;
  }
  std::printf("ours  frames %zu  p50 %.2f ms  p95 %.2f ms  max %.2f ms\n", times.size(),
              percentile(times, 0.5), percentile(times, 0.95), percentile(times, 1.0));
  std::printf(
      "bare  p50 %.2f ms  p95 %.2f ms  (%.0f quads a frame, scale %.2f)  ratio p50 %.2fx  p95 "
      "%.2fx\n",
      percentile(peer_times, 0.5), percentile(peer_times, 0.95),
      peer_times.empty() ? 0.0 : double(quad_sum) / double(peer_times.size()), scale,
      percentile(times, 0.5) / percentile(peer_times, 0.5),
      percentile(times, 0.95) / percentile(peer_times, 0.95));
  std::printf("offset %.0f px  rows built %zu in %zu builds (mean %.1f, max %zu)  loaded %zu\n",
              list->scroll().st.scroll_pos.raw, built, builds.size(),
              builds.empty() ? 0.0 : static_cast<double>(sum) / static_cast<double>(builds.size()),
              max_build, list->st.items.size());
  std::printf("status + passes: p50 %.2f ms  p95 %.2f ms\n", percentile(cpu_times, 0.5),
              percentile(cpu_times, 0.95));
  const size_t grown = built - built0;
  std::printf("rss growth %.1f KiB per 1,000 built rows (%zu rows)\n",
              grown ? static_cast<double>(rss1 - rss0) * 1000.0 / static_cast<double>(grown) : 0.0,
              grown);
  return 0;
}
