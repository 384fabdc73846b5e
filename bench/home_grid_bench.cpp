// The home grid on llvmpipe, 500 × 700 inside a scroll box: a `ModuleMainPannelList`
// receives 1,000 tiles in one patch (app icon with every third badged, and a title label),
// is laid out and drawn, then scrolled by 120 wheel notches. Beside it, in the same run, the
// floor: the same number of plain 96 × 96 sized boxes in rows of the landed flex container.
// Each frame is the status pass, the frame passes, render_to_gpu and glFinish; p50 and p95
// of the frame time, and the frame that applied the patch.
//
//   LP_NUM_THREADS=4 build/rel/bench/home_grid_bench
#include <GLES3/gl32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orbgui/app/event_loop.h"
#include "orbgui/gpu/device.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/test_support/font_fixture.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_input/window_queue.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "orbgui/ui/ui_widgets/scroll_box.h"
#include "tarnoli/gui/widgets/home_grid_items.h"
#include "tarnoli/gui/widgets/module_main_panel_list.h"

namespace {

using namespace orbgui;
using namespace tarnoli::gui::widgets;
using Ms = std::chrono::duration<double, std::milli>;

constexpr uint32_t kW = 500;
constexpr uint32_t kH = 700;
constexpr size_t kTiles = 1000;

// Fixed answers in place of a real window: 484 units of width, no layout editing, and column
// changes ignored.
struct BenchHost final : HomeGridHost {
  float available_width() override { return kW - 16.0f; }
  bool layout_editing() override { return false; }
  void set_columns(uint32_t) override {}
};

// Takes its own copy to sort, so the caller's times keep their order. The index is p × n rounded
// down and capped: for 120 frames, 0.5 reads index 60, 0.95 reads 114, and 1.0 would read 120 but
// is held to 119, the maximum.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Tiles 0, 3, 6 and so on carry the badge, 334 of the 1000, and the index in the title makes each
// label's text different.
UiWidgetBox bench_tile(size_t i) {
  FlexContainerRawProps<ChildList> p;
  p.flex = {FlexMainSize::Min, FlexMainAlign::Start, FlexCrossAlign::Center};
  p.ch_margin = 4;
  p.children.items.push_back(build_app_icon(nullptr, i % 3 == 0));
  p.children.items.push_back(build_title_label(UiStr::string("App " + std::to_string(i))));
  return FlexColumn::new_boxed(std::move(p));
}

UiWidgetBox floor_grid() {
  FlexContainerRawProps<ChildList> col;
  col.ch_margin = kGridGap;
  // The same width BenchHost reports, so the floor's rows are sized from the same figure as the
  // real grid's. The count must not be zero, or the loop below would not advance.
  const uint32_t columns = grid_column_count(kW - 16.0f);
  for (size_t i = 0; i < kTiles; i += columns) {
    FlexContainerRawProps<ChildList> row;
    row.ch_margin = kGridGap;
    // The bound cuts the last row short: with 3 columns, the row starting at 999 would hold a
    // single box.
    for (size_t j = i; j < std::min(kTiles, i + columns); ++j) {
      row.children.items.push_back(
          make_widget<SizedBoxRaw>(SizedBoxRawProps{{kGridCell, kGridCell}, {}}));
    }
    col.children.items.push_back(FlexRow::new_boxed(std::move(row)));
  }
  return FlexColumn::new_boxed(std::move(col));
}

// times holds the scroll frames only; first is the frame drawn right after the before_first
// callback, kept apart so that it does not skew the percentiles.
struct Run {
  std::vector<double> times;
  double first = 0;
};

Run run_scene(const std::shared_ptr<gpu::Device>& device, const std::shared_ptr<gpu::Queue>& queue,
              UiWidgetBox content, const std::function<void()>& before_first) {
  auto ctx = *UiContext::create_with_gpu(
      {device, queue, gpu::TextureFormat::Rgba8Unorm, kW, kH, 1 / 1.1f, 4});
  ScrollBoxProps sp;
  sp.child = std::move(content);
  UiView view(ctx, make_widget<VScrollBox>(std::move(sp)));
  gpu::OffscreenSurface surface;
  gpu::SurfaceConfiguration sc;
  sc.width = kW;
  sc.height = kH;
  surface.configure(device, sc);
  Run run;
  // Times one whole frame. Status comes before the frame passes and those before drawing, and
  // glFinish stands inside the span so that the rasterising itself is counted, not just its
  // submission.
  auto frame = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    StatusManager::update(0, true, view.root, view.ctx);
    view.run_frame_passes(false);
    {
      auto g = ctx.lock();
      UiView::render_to_gpu(*g, surface);
      gpu::DeviceScope scope(*device);
      glFinish();
    }
    device->poll(gpu::PollMode::Poll);
    return Ms(std::chrono::steady_clock::now() - t0).count();
  };
  // An untimed frame before the callback, so context start-up and the first layout do not land in
  // run.first. For the floor the callback is empty, so its first is a second frame of unchanged
  // content.
  frame();
  before_first();
  run.first = frame();
  // One more frame whose time is dropped, so that work left over from the patch does not fall into
  // the first scroll frame.
  frame();
  uint64_t now = 1'000'000;
  // The cursor is put at 250, 350, the middle of the surface, so that the wheel events have a
  // point inside the scroll box to be dispatched to.
  view.cursor_x = kW / 2.0f;
  view.cursor_y = kH / 2.0f;
  for (int i = 0; i < 120; ++i) {
    // Simulated time moves by a fixed step, from 1,000,000 to 2,920,000 over 120 notches, so
    // scrolling does not depend on how fast frames are drawn.
    now += 16'000;
    dispatch_at_point(
        view, box_event_item({UiEventKind::SCROLL, ui_ev::Scroll{0, -WindowInput::kLinePixels}},
                             nullptr, now));
    // The tick carries the same time as the wheel event and comes after it, ahead of the frame
    // that shows the result. Dispatch and tick are outside the measured span.
    broadcast_tick(view.root, now, view.ctx);
    run.times.push_back(frame());
  }
  return run;
}

}  // namespace

int main() {
  // Set before the headless instance starts the driver; the 0 leaves a value given on the command
  // line in force.
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("LP_NUM_THREADS", "4", 0);
  // Run before any text is laid out, so that the fixture fonts are the ones found.
  test_support::install_font_fixture_env();
  create_event_loop();
  auto instance = *gpu::GpuInstance::headless();
  auto adapter = *instance->request_adapter(nullptr);
  auto [device, queue] = *adapter->request_device({"home_grid_bench"});

  auto list_owned = std::make_unique<ModuleMainPannelList>(std::make_shared<BenchHost>());
  // Taken while list_owned still owns the list, as the next call moves it into the scene; the
  // callback then reaches the list through this queue.
  auto queue_ref = list_owned->queue();
  ModuleMainPannelList* list = list_owned.get();
  const Run grid = run_scene(device, queue, UiWidgetBox(std::move(list_owned)), [&] {
    ModuleListPatch patch;
    for (size_t i = 0; i < kTiles; ++i) {
      std::string key = std::to_string(i);
      // The set gets a copy of the key first, because the next line moves the string into the
      // entry.
      patch.keys.insert(key);
      patch.new_entries.push_back({std::move(key), bench_tile(i)});
    }
    // Runs between the first and second frame, so all 1000 tiles arrive in one patch and the next
    // frame, run.first, bears its whole cost.
    queue_ref->push(std::move(patch));
  });
  const Run floor = run_scene(device, queue, floor_grid(), [] {});
  std::printf("home grid: %zu tiles in %u columns, patch frame %.2f ms\n", list->keys().size(),
              list->columns(), grid.first);
  std::printf("home grid: frames %zu  p50 %.2f ms  p95 %.2f ms  max %.2f ms\n", grid.times.size(),
              percentile(grid.times, 0.5), percentile(grid.times, 0.95),
              percentile(grid.times, 1.0));
  std::printf("floor (sized boxes): first frame %.2f ms  p50 %.2f ms  p95 %.2f ms  max %.2f ms\n",
              floor.first, percentile(floor.times, 0.5), percentile(floor.times, 0.95),
              percentile(floor.times, 1.0));
  return 0;
}
