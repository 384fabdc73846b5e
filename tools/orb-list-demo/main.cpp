// orb-list-demo --rows N [--vary-heights] [--slow-source MS] [--screenshot OUT.png]: a lazy
// list of N text rows in its scroll box, on the headless GPU (EGL surfaceless,
// llvmpipe). Twenty wheel notches (one line each, 16 ms apart) go through the view's
// dispatch at the pointer, the animation is ticked until it settles, then End is pressed.
// Prints every load and row build, the offset after the wheel and whether End reached the
// end of what is built; --screenshot writes the final frame.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "orbgui/app/event_loop.h"
#include "orbgui/gpu/device.h"
#include "orbgui/gpu/objects.h"
#include "orbgui/gpu/readback.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/platform/key_code.h"
#include "orbgui/ui/ui_context/ui_gpu.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_input/window_queue.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "orbgui/ui/ui_widgets/min_height_lazy_list.h"

namespace orbgui {
namespace {

int usage() {
  fmt::print(stderr,
             "usage: orb-list-demo --rows N [--vary-heights] [--slow-source MS] "
             "[--screenshot OUT.png]\n");
  return 2;
}

// Row i: its number as text on a coloured bar, 24 high or (varied) 16 to 72.
class DemoRows final : public LazyListSource<uint32_t> {
 public:
  DemoRows(uint32_t rows, bool vary, int slow_ms) : rows_(rows), vary_(vary), slow_ms_(slow_ms) {}
  UiWidgetBox build_row(const uint32_t& i) override {
    const float h = vary_ ? static_cast<float>(16 + (i * 37) % 57) : 24.0f;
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

}  // namespace
}  // namespace orbgui

int main(int argc, char** argv) {
  using namespace orbgui;
  uint32_t rows = 1000;
  bool vary = false;
  int slow_ms = 0;
  std::string out;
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
    } else {
      return usage();
    }
  }
  constexpr uint32_t kW = 400, kH = 600;
  create_event_loop();  // node marks post to its proxy
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("LP_NUM_THREADS", "2", 0);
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
