// orb-ui-demo images: a grid of image widgets drawn on the headless GPU. The first row fits
// a 200 × 100 picture into 64 × 64 boxes in each mode (Contain, Cover, Fill, None,
// ScaleDown); the second shows one picture per format (PNG, JPEG, GIF, WebP, BMP, TGA, PPM
// and an animated GIF's first frame), all decoded through the widget's own lazy path.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "orbgui/app/event_loop.h"
#include "orbgui/gpu/device.h"
#include "orbgui/gpu/readback.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/ui/image/image_widget.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orblib/utils/image/test_support/image_fixtures.h"

namespace orbgui {
namespace {

// The sizes give a step of 76 from one cell to the next. Eight columns and two rows with a gap on
// every side make a page of 8 * 76 + 12 = 620 by 2 * 76 + 12 = 164.
constexpr float kCell = 64;
constexpr float kGap = 12;
constexpr int kCols = 8;

// Places its children row by row in fixed cells, whatever size they ask for. Layout computes
// rects_, and place, prepare_render and render index it by child, so a layout pass must follow the
// last add() before any of them runs. page_ is likewise set in prepare_render for render to fill.
class ImagesDemoGrid final : public UiWidgetBase<ImagesDemoGrid> {
 public:
  UiWidgetChildren& children() override { return kids_; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    // Layout runs again on every round of passes; without the clear, old cells would pile up and
    // rects_ would no longer match the children by index.
    rects_.clear();
    for (size_t i = 0; i < kids_.items.size(); ++i) {
      // Child 9, for example, falls in column 1 of row 1, so its corner is at x = 12 + 76 = 88 and
      // y = 88.
      const float x = kGap + static_cast<float>(i % kCols) * (kCell + kGap);
      const float y = kGap + static_cast<float>(i / kCols) * (kCell + kGap);
      (void)kids_.items[i].layout({{x, y}, kCell, kCell}, meta);
      rects_.push_back(Rect::from_xywh(x, y, kCell, kCell));
    }
    // The grid claims the whole size it is offered, not just the extent of its cells, so the white
    // fill covers the page.
    return {info.pos, {info.width, info.height}};
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    for (size_t i = 0; i < kids_.items.size(); ++i) (void)kids_.items[i].place(rects_[i], ctx);
    return UiWidgetRect::both(rect);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    register_node_rect(rect, ctx);
    page_ = rect.visible;
    for (size_t i = 0; i < kids_.items.size(); ++i) {
      kids_.items[i].prepare_render(UiWidgetRect::both(rects_[i]), ctx);
    }
  }
  void render_impl(UiContextData& ctx) override {
    Renderer::fill_rect(ctx, page_, 0xFFFFFFFF);
    // Each cell clips its picture, so Cover and None show their crops.
    for (size_t i = 0; i < kids_.items.size(); ++i) {
      Renderer::fill_rect(ctx, rects_[i], 0xFFE0E0E0);
      // push_clip hands back the state that pop_clip needs, so the two must stay paired around
      // each child; otherwise one cell's clip would carry over to the next.
      auto [prev, n] = RenderOps::push_clip(Renderers::current(ctx), ctx.render, rects_[i]);
      kids_.items[i].render(ctx);
      RenderOps::pop_clip(Renderers::current(ctx), ctx.render, prev, n);
    }
  }
  void add(ImageWidget w) { kids_.items.push_back(make_widget<ImageWidget>(std::move(w))); }
  // The result of the downcast is dereferenced unchecked. That holds because add() puts in nothing
  // but ImageWidget; i must be below len().
  ImageWidget& at(size_t i) {
    return *kids_.items[i].widget_mut().as_any_mut().downcast<ImageWidget>();
  }
  size_t len() const { return kids_.items.size(); }
  void debug_fmt(std::string& out) const { out += "ImagesDemoGrid"; }
  WidgetNode node;

 private:
  ChildList kids_;
  std::vector<Rect> rects_;
  Rect page_;
};

std::shared_ptr<const ImageSource> demo_image_bytes(std::vector<uint8_t> b) {
  return std::make_shared<const ImageSource>(
      ImageSource::shared_bytes(std::make_shared<const std::vector<uint8_t>>(std::move(b))));
}

}  // namespace

int run_images(const std::string& out) {
  namespace fx = orblib::image_utils::test;
  constexpr uint32_t kW = static_cast<uint32_t>(kCols * (kCell + kGap) + kGap);
  constexpr uint32_t kH = static_cast<uint32_t>(2 * (kCell + kGap) + kGap);
  create_event_loop();  // decodes mark their nodes from the runtime's threads
  auto instance = gpu::GpuInstance::headless();
  if (!instance) {
    fmt::print(stderr, "orb-ui-demo: {}\n", instance.error().message());
    return 1;
  }
  auto adapter = (*instance)->request_adapter(nullptr);
  if (!adapter) {
    fmt::print(stderr, "orb-ui-demo: {}\n", adapter.error().message());
    return 1;
  }
  auto device = (*adapter)->request_device(gpu::DeviceDescriptor{"device_for_window"});
  if (!device) {
    fmt::print(stderr, "orb-ui-demo: {}\n", device.error().message());
    return 1;
  }
  auto [dev, queue] = *device;
  // The factor 1 / 1.1 cancels the default zoom, so one layout unit is one pixel and the grid
  // fills the texture exactly.
  auto ctx =
      UiContext::create_with_gpu({dev, queue, gpu::TextureFormat::Rgba8Unorm, kW, kH, 1 / 1.1f, 4});
  if (!ctx) {
    fmt::print(stderr, "orb-ui-demo: {}\n", ctx.error().message());
    return 1;
  }
  auto grid_owned = std::make_unique<ImagesDemoGrid>();
  // Ownership moves into the view below; this pointer stays usable for as long as the view keeps
  // its root.
  ImagesDemoGrid* grid = grid_owned.get();
  const auto wide = demo_image_bytes(fx::encode_png(200, 100, fx::pattern_rgba(200, 100, true)));
  const ObjectFit fits[] = {ObjectFit::Contain, ObjectFit::Cover, ObjectFit::Fill, ObjectFit::None,
                            ObjectFit::ScaleDown};
  for (ObjectFit f : fits) {
    ImageWidgetProps p;
    p.src = wide;
    p.object_fit = f;
    grid->add(ImageWidget::new_cached(std::move(p)));
  }
  // At 50 × 25 this picture already fits its cell, while the 200 × 100 one does not, so ScaleDown
  // is shown in both situations.
  const auto small = demo_image_bytes(fx::encode_png(50, 25, fx::pattern_rgba(50, 25, true)));
  ImageWidgetProps sd;
  sd.src = small;
  sd.object_fit = ObjectFit::ScaleDown;
  grid->add(ImageWidget::new_cached(std::move(sd)));
  grid->add(ImageWidget::new_cached({}));  // no source: nothing drawn
  // The two empty cells bring the first row to 5 + 1 + 2 = 8, which makes the formats start on the
  // second row.
  grid->add(ImageWidget::new_cached({}));
  const auto px = fx::pattern_rgba(48, 48, true);
  // The order matters: index 5 must remain the TGA, since the file written below and the choice of
  // source both rely on it.
  const std::vector<uint8_t> formats[] = {
      fx::encode_png(48, 48, px),      fx::encode_jpeg(48, 48, px),
      fx::solid_frames_gif(48, 48, 1), fx::encode_webp_lossless(48, 48, px),
      fx::encode_bmp(48, 48, px),      fx::encode_tga(48, 48, px),
      fx::encode_ppm(48, 48, px),      fx::solid_frames_gif(48, 48, 4, 50),
  };
  // TGA has no signature: it goes by its file name.
  const auto tga = std::filesystem::temp_directory_path() / "orb-ui-demo-images.tga";
  {
    // The enclosing block closes the stream, so the bytes are flushed before a widget opens the
    // path.
    std::ofstream f(tga, std::ios::binary);
    f.write(reinterpret_cast<const char*>(formats[5].data()),
            static_cast<std::streamsize>(formats[5].size()));
  }
  for (size_t i = 0; i < std::size(formats); ++i) {
    ImageWidgetProps p;
    p.src = i == 5 ? std::make_shared<const ImageSource>(ImageSource::path(tga))
                   : demo_image_bytes(formats[i]);
    grid->add(ImageWidget::new_cached(std::move(p)));
  }
  UiView view(std::move(*ctx), UiWidgetBox(std::move(grid_owned)));
  gpu::OffscreenSurface surface;
  gpu::SurfaceConfiguration sc;
  sc.format = gpu::TextureFormat::Rgba8Unorm;
  sc.width = kW;
  sc.height = kH;
  // CopySrc is what allows the drawn texture to be read back for the PNG.
  sc.usage =
      gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopyDst | gpu::TextureUsage::CopySrc;
  surface.configure(dev, sc);
  // Probes, then decodes, then (for the animation) its first frame: each a round of passes.
  auto ready = [&] {
    for (size_t i = 0; i < grid->len(); ++i) {
      ImageWidget& w = grid->at(i);
      // Cells with no source or with an error count as finished, so one bad picture does not hold
      // up the wait.
      if (!w.props.src || w.st.err) continue;
      if (!w.st.img || !w.st.img->still.pixels || w.st.img->still.pixels->empty()) return false;
    }
    return true;
  };
  // Waits at most 400 * 5 ms = 2 s, plus the time of the passes. Running out is not fatal here:
  // the frame is still drawn, and a cell that has no image by then is counted as failed below.
  for (int i = 0; i < 400 && !ready(); ++i) {
    StatusManager::update(0, true, view.root, view.ctx);
    view.run_frame_passes(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loop stops as soon as ready() holds, without another round, so this one lets the pictures
  // that came last go through layout before the draw.
  StatusManager::update(0, true, view.root, view.ctx);
  view.run_frame_passes(false);
  {
    auto g = view.ctx.lock();
    if (!UiView::render_to_gpu(*g, surface)) {
      fmt::print(stderr, "orb-ui-demo: the frame was not drawn\n");
      return 1;
    }
  }
  const std::vector<uint8_t> image = gpu::read_texture_rgba(dev, *surface.texture());
  if (auto w = gpu::write_png(out, kW, kH, image); !w) {
    fmt::print(stderr, "orb-ui-demo: {}\n", w.error().message());
    return 1;
  }
  int failed = 0;
  for (size_t i = 0; i < grid->len(); ++i) {
    ImageWidget& w = grid->at(i);
    if (!w.props.src) continue;
    const auto r = w.draw_rect(view.ctx.data_unlocked().meta);
    fmt::print("cell {}: {}{}\n", i,
               r ? fmt::format("{:.0f}x{:.0f}", r->width(), r->height()) : std::string("none"),
               w.st.err ? " (error)" : "");
    // The condition adds 0 or 1, so a cell with both an error and no image counts once.
    failed += w.st.err || !w.st.img;
  }
  fmt::print("{}x{}, {} cells, {} failed\n", kW, kH, grid->len(), failed);
  // A failed cell makes the exit code 1 even though the PNG has been written, which leaves the
  // picture available to look at.
  return failed == 0 ? 0 : 1;
}

}  // namespace orbgui
