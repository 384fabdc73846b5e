// Image rows on llvmpipe, 500 × 700: a 10,000-row lazy list whose rows each hold a 48 px
// image widget over 1,000 distinct PNG icons, scrolled by one wheel notch per 16 ms frame,
// beside the same list with plain coloured boxes in the same run. Each frame is the status
// pass, the frame passes, render_to_gpu and glFinish. Prints p50/p95 of both, the decodes
// started per visibility class, the decodes run, peak RSS and the decoded-cache bytes. Then
// the viewer over a 4096 × 4096 picture in a 1000 × 750 window: wheel pans and zooms about
// the pointer, one per frame, and the same frame figures.
//
//   LP_NUM_THREADS=4 build/release/bench/image_list_bench
#include <GLES3/gl32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orbgui/app/event_loop.h"
#include "orbgui/gpu/device.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/ui/image/image_viewer.h"
#include "orbgui/ui/image/image_widget.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_input/window_queue.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "orbgui/ui/ui_widgets/min_height_lazy_list.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "orblib/utils/image/test_support/image_fixtures.h"

namespace {

using namespace orbgui;
using Ms = std::chrono::duration<double, std::milli>;

constexpr uint32_t kW = 500;
constexpr uint32_t kH = 700;
constexpr uint32_t kRows = 10'000;
constexpr uint32_t kIcons = 1'000;

long status_kb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  }
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::vector<std::shared_ptr<const ImageSource>>& icons() {
  static auto* v = [] {
    auto* out = new std::vector<std::shared_ptr<const ImageSource>>();
    for (uint32_t i = 0; i < kIcons; ++i) {
      std::vector<uint8_t> px(48 * 48 * 4);
      for (size_t p = 0; p < px.size(); p += 4) {
        px[p] = static_cast<uint8_t>(i * 7);
        px[p + 1] = static_cast<uint8_t>(p * 13 / 4 + i);
        px[p + 2] = static_cast<uint8_t>(i * 3);
        px[p + 3] = 255;
      }
      out->push_back(std::make_shared<const ImageSource>(
          ImageSource::shared_bytes(std::make_shared<const std::vector<uint8_t>>(
              orblib::image_utils::test::encode_png(48, 48, px)))));
    }
    return out;
  }();
  return *v;
}

class BenchImageRows final : public LazyListSource<uint32_t> {
 public:
  explicit BenchImageRows(bool images) : images_(images) {}
  UiWidgetBox build_row(const uint32_t& i) override {
    StyledBoxRawProps p;
    p.style.bg = UiColor::val(Color::rgba(static_cast<uint8_t>(40 + (i * 53) % 200),
                                          static_cast<uint8_t>(80 + (i * 29) % 160), 200, 255));
    UiWidgetBox inner;
    if (images_) {
      ImageWidgetProps ip;
      ip.src = icons()[i % kIcons];
      inner = make_widget<ImageWidget>(ImageWidget::new_cached(std::move(ip)));
    }
    p.child = make_widget<SizedBoxRaw>(SizedBoxRawProps{{460, 48}, std::move(inner)});
    return make_widget<StyledBoxRaw>(std::move(p));
  }
  std::expected<std::vector<uint32_t>, std::string> load(size_t start, size_t count) override {
    std::vector<uint32_t> out;
    for (size_t i = start; i < std::min<size_t>(kRows, start + count); ++i) {
      out.push_back(static_cast<uint32_t>(i));
    }
    return out;
  }

 private:
  bool images_;
};

struct FrameRig {
  FrameRig(std::shared_ptr<gpu::Device> d, std::shared_ptr<gpu::Queue> q, uint32_t w, uint32_t h,
           UiWidgetBox root)
      : device(std::move(d)),
        view(*UiContext::create_with_gpu(
                 {device, std::move(q), gpu::TextureFormat::Rgba8Unorm, w, h, 1 / 1.1f, 4}),
             std::move(root)) {
    gpu::SurfaceConfiguration sc;
    sc.width = w;
    sc.height = h;
    surface.configure(device, sc);
  }
  double frame() {
    const auto t0 = std::chrono::steady_clock::now();
    StatusManager::update(0, true, view.root, view.ctx);
    view.run_frame_passes(false);
    {
      auto g = view.ctx.lock();
      UiView::render_to_gpu(*g, surface);
      gpu::DeviceScope scope(*device);
      glFinish();
    }
    device->poll(gpu::PollMode::Poll);
    return Ms(std::chrono::steady_clock::now() - t0).count();
  }
  std::shared_ptr<gpu::Device> device;
  UiView view;
  gpu::OffscreenSurface surface;
};

size_t peak_cache_bytes = 0;

// One list, scrolled `frames` notches; the frame times.
std::vector<double> scroll_list(const std::shared_ptr<gpu::Device>& device,
                                const std::shared_ptr<gpu::Queue>& queue, bool images, int frames) {
  MinHeightLazyListProps<uint32_t> props;
  props.data = std::make_shared<BenchImageRows>(images);
  props.runner = [](std::function<void()> job) { job(); };
  auto owned = std::make_unique<MinHeightLazyList<uint32_t>>(std::move(props));
  auto* list = owned.get();
  FrameRig rig(device, queue, kW, kH, UiWidgetBox(std::move(owned)));
  list->reload();
  rig.frame();
  rig.frame();
  std::vector<double> times;
  uint64_t now = 1'000'000;
  rig.view.cursor_x = kW / 2.0f;
  rig.view.cursor_y = kH / 2.0f;
  for (int i = 0; i < frames; ++i) {
    now += 16'000;
    dispatch_at_point(
        rig.view, box_event_item({UiEventKind::SCROLL, ui_ev::Scroll{0, -WindowInput::kLinePixels}},
                                 nullptr, now));
    broadcast_tick(rig.view.root, now, rig.view.ctx);
    times.push_back(rig.frame());
    if (i % 20 == 0) peak_cache_bytes = std::max(peak_cache_bytes, decoded_image_cache_bytes());
  }
  std::printf("  scrolled to %.0f px\n", list->scroll().st.scroll_pos.raw);
  return times;
}

void print_times(const char* name, const std::vector<double>& t) {
  std::printf("%-14s frames %zu  p50 %.2f ms  p95 %.2f ms  max %.2f ms\n", name, t.size(),
              percentile(t, 0.5), percentile(t, 0.95), percentile(t, 1.0));
}

}  // namespace

int main() {
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("LP_NUM_THREADS", "4", 0);
  create_event_loop();
  auto instance = *gpu::GpuInstance::headless();
  auto adapter = *instance->request_adapter(nullptr);
  // The device's real limits, as a window's: the viewer's picture needs 4096 texels.
  gpu::DeviceDescriptor desc{"image_list_bench"};
  desc.required_limits.max_texture_dimension_2d = adapter->limits().max_texture_dimension_2d;
  auto [device, queue] = *adapter->request_device(desc);
  (void)icons();

  constexpr int kFrames = 600;
  const auto boxes = scroll_list(device, queue, false, kFrames);
  auto& c = image_decode_counters();
  const uint64_t still0 = c.still.load();
  const auto imgs = scroll_list(device, queue, true, kFrames);
  print_times("plain boxes", boxes);
  print_times("image rows", imgs);
  std::printf("decodes started: visible %llu  near %llu; decodes run %llu\n",
              static_cast<unsigned long long>(c.started_visible.load()),
              static_cast<unsigned long long>(c.started_near.load()),
              static_cast<unsigned long long>(c.still.load() - still0));
  std::printf("decoded cache: at most %zu bytes while scrolling, %zu after; peak RSS %ld KiB\n",
              peak_cache_bytes, decoded_image_cache_bytes(), status_kb("VmHWM:"));

  // The viewer over a 4096 × 4096 picture.
  std::vector<uint8_t> px(size_t{4096} * 4096 * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = static_cast<uint8_t>(i >> 6);
    px[i + 1] = static_cast<uint8_t>(i >> 16);
    px[i + 2] = 90;
    px[i + 3] = 255;
  }
  const auto big = std::make_shared<const std::vector<uint8_t>>(
      orblib::image_utils::test::encode_png(4096, 4096, px));
  px = {};
  std::mutex mu;
  std::vector<std::function<void(ImageViewer&)>> posted;
  set_image_viewer_post([&](UiNodePtr, std::function<void(ImageViewer&)> fn) {
    std::lock_guard lock(mu);
    posted.push_back(std::move(fn));
  });
  ImageViewerProps vp;
  vp.src = ImageViewerSrc::bytes(big);
  auto owned = std::make_unique<ImageViewer>(std::move(vp));
  ImageViewer* viewer = owned.get();
  FrameRig rig(device, queue, 1000, 750, make_widget<OptionWidget>(UiWidgetBox(std::move(owned))));
  const auto d0 = std::chrono::steady_clock::now();
  while (!viewer->st.img) {
    rig.frame();
    std::vector<std::function<void(ImageViewer&)>> fns;
    {
      std::lock_guard lock(mu);
      fns.swap(posted);
    }
    for (auto& f : fns) f(*viewer);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  rig.frame();
  rig.frame();
  std::printf("viewer: decoded 4096 x 4096 in %.0f ms; fit zoom %.3f\n",
              Ms(std::chrono::steady_clock::now() - d0).count(), viewer->st.zoom);
  // From one picture pixel per view unit: pannable both ways.
  viewer->zoom_to(1, {0, 0});
  viewer->st.user_adjusted = true;
  std::vector<double> vt;
  uint64_t now = 1'000'000;
  rig.view.cursor_x = 500;
  rig.view.cursor_y = 375;
  UiWidgetAncestors none;
  for (int i = 0; i < 300; ++i) {
    now += 16'000;
    if (i % 3 == 0) {
      viewer->zoom_to(viewer->st.zoom * (i < 150 ? 1.03f : 1 / 1.03f), {500, 375});
      viewer->st.user_adjusted = true;
    } else {
      viewer->handle_event(
          box_event_item({UiEventKind::SCROLL, ui_ev::Scroll{-7, -11}}, nullptr, now), none,
          rig.view.ctx);
    }
    viewer->node.ptr->mark(false);
    vt.push_back(rig.frame());
  }
  print_times("viewer pan/zoom", vt);
  std::printf("viewer ends at zoom %.3f pan %.0f %.0f\n", viewer->st.zoom, viewer->st.pan.x,
              viewer->st.pan.y);
  set_image_viewer_post(nullptr);

  // An animated GIF (100 ms frames): frames taken while drawn for 1 s, then 1 s hidden (no
  // frames drawn), with the process CPU time of the hidden second.
  {
    ImageWidgetProps ip;
    ip.src = std::make_shared<const ImageSource>(
        ImageSource::shared_bytes(std::make_shared<const std::vector<uint8_t>>(
            orblib::image_utils::test::solid_frames_gif(64, 64, 20, 10))));
    FrameRig anim(device, queue, 200, 200,
                  make_widget<OptionWidget>(make_widget<ImageWidget>(ImageWidget::new_cached(ip))));
    auto* w = anim.view.root.widget_mut()
                  .children()
                  .get_mut(0)
                  .widget_mut()
                  .as_any_mut()
                  .downcast<ImageWidget>();
    auto frames_of = [&] { return w->st.img && w->st.img->anim ? w->st.img->anim->next_frame : 0; };
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1)) {
      anim.frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    const uint64_t shown = frames_of();
    auto cpu = [] {
      timespec ts{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    };
    const double c0 = cpu();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double hidden_cpu = cpu() - c0;
    // The pending result, if any, is taken without drawing.
    StatusManager::update(0, true, anim.view.root, anim.view.ctx);
    std::printf("animation: %llu frames in 1 s drawn; hidden 1 s: %llu frames, %.1f ms CPU\n",
                static_cast<unsigned long long>(shown - 1),
                static_cast<unsigned long long>(frames_of() - shown), hidden_cpu);
  }
  return 0;
}
