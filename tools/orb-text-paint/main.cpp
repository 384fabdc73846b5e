// orb-text-paint --width W [--height H] [--ellipsis] [--align start|center|end]
//                [--select A:B] [--px N] TEXT OUT.png
// Lays TEXT out at W logical pixels with the process font system, cuts it with "..." when
// --ellipsis is given and it does not fit W × H, selects bytes [A, B), paints it (black on
// white, the selection in the light theme's colour) through a view on the headless GPU and
// writes the frame; prints the ellipsis result and the selection rectangles. With
// --ellipsis the height defaults to one line.
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "orbgui/gpu/device.h"
#include "orbgui/gpu/readback.h"
#include "orbgui/text/layout/text_ellipsis.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_text/text_paint.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orblib/common/debug_text.h"

using namespace orbgui;

namespace {

// Blank border in pixels on all four sides of the text. It counts twice in each image dimension,
// so a width of 200 gives an image 216 pixels wide.
constexpr float kMargin = 8;

// Root widget that hands the whole painting to a closure, so the tool can draw through a real view
// without a widget tree of its own.
class PaintRoot final : public UiWidgetBase<PaintRoot> {
 public:
  explicit PaintRoot(std::function<void(UiContextData&)> draw) : draw(std::move(draw)) {}
  // Takes all the space offered. The closure ignores this rectangle and paints in image
  // coordinates.
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
    return {info.pos, {info.width, info.height}};
  }
  void render_impl(UiContextData& ctx) override { draw(ctx); }
  void debug_fmt(std::string& out) const { out += "PaintRoot"; }
  WidgetNode node;
  std::function<void(UiContextData&)> draw;
};

int usage() {
  fmt::print(stderr,
             "usage: orb-text-paint --width W [--height H] [--ellipsis] "
             "[--align start|center|end] [--select A:B] [--px N] TEXT OUT.png\n");
  return 2;
}

// Accepts a string only when strtof consumes all of it: "" fails the first test, "12px" the
// second, and "inf" and "nan", which strtof does parse, the third. `out` is written even on
// failure, so callers must not use it then.
bool parse_float(const char* s, float& out) {
  char* end = nullptr;
  out = std::strtof(s, &end);
  return end != s && *end == '\0' && std::isfinite(out);
}

// Exit status 1 marks a failure at run time; usage() returns 2 for a bad command line.
int fail(const std::string& what) {
  fmt::print(stderr, "orb-text-paint: {}\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The -1 stands for a missing --width and fails the range check after the loop, which makes the
  // option mandatory.
  float width = -1, px = 16;
  // Optional so that an explicit 0, meaning no limit, differs from a height not given, which
  // depends on --ellipsis.
  std::optional<float> height;
  bool ellipsis = false;
  TextAlign align = TextAlign::Start;
  std::optional<std::pair<uint32_t, uint32_t>> select;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--width" && has_value) {
      if (!parse_float(argv[++i], width)) return usage();
    } else if (a == "--height" && has_value) {
      float h = 0;
      if (!parse_float(argv[++i], h)) return usage();
      height = h;
    } else if (a == "--px" && has_value) {
      if (!parse_float(argv[++i], px)) return usage();
    } else if (a == "--ellipsis") {
      ellipsis = true;
    } else if (a == "--align" && has_value) {
      const std::string v = argv[++i];
      if (v == "start") {
        align = TextAlign::Start;
      } else if (v == "center") {
        align = TextAlign::Center;
      } else if (v == "end") {
        align = TextAlign::End;
      } else {
        return usage();
      }
    } else if (a == "--select" && has_value) {
      unsigned long lo = 0, hi = 0;
      // Both numbers are read as unsigned long and checked before the casts below, so that no
      // offset is silently cut to 32 bits.
      if (std::sscanf(argv[++i], "%lu:%lu", &lo, &hi) != 2 || lo > UINT32_MAX || hi > UINT32_MAX) {
        return usage();
      }
      select = std::pair{static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)};
    } else {
      args.push_back(a);
    }
  }
  // The height has an upper bound only, because zero and negative values are valid and mean no
  // limit.
  if (args.size() != 2 || !(width > 0 && width <= 8192) || !(px > 0 && px <= 512) ||
      (height && !(*height <= 8192))) {
    return usage();
  }
  // A label cut with "..." is one line high unless told otherwise; 0 or less is no limit.
  const float h_limit = height ? *height : (ellipsis ? px * 1.5f : 0.0f);

  TextEllipsis e;
  e.para.text = args[0];
  e.para.style.px_em = px;
  e.para.style.align = align;
  e.para.selectable = true;
  e.overflow = ellipsis;
  LayResSizeCacheWrappable cache;
  // Fills `e` in place. The printed info, the cut line, the selection and the paragraph height
  // below are all read from this result, so the fields above must be set first.
  TextEllipsis::layout(e, cache, {width, h_limit}, 1, true);
  fmt::print("{}\n", orblib::to_debug(e.info));
  // The truncation fields are printed only when the text was really cut. Both offsets are
  // positions in the text, so their difference is the number of bytes kept on that line.
  if (e.applies()) {
    fmt::print(
        "cut line: kept {} bytes, width {:.2f}, left {:.2f}, ellipsis at {:.2f} ({:.2f} wide)\n",
        e.trunc.kept_end - e.trunc.line.cluster, e.trunc.width, e.trunc.left, e.trunc.ellipsis_x,
        e.width);
  }
  TextSelectState sel;
  // A is stored as the fixed end and select_to extends the selection to B. The resulting
  // rectangles serve both the printout and the painting.
  if (select) {
    sel.select_start = select->first;
    text_raw::select_to(e, sel, select->second, 1);
  }
  for (const SelRect& r : sel.selections) {
    fmt::print("selection: x {:.2f}..{:.2f}, line top {:.2f}\n", r.left, r.right, r.top);
  }

  // Without a limit the laid-out paragraph decides the height. For example --width 200 --ellipsis
  // at 16 px has a limit of 24, so the image is 216 × 40.
  const float text_h = h_limit > 0 ? h_limit : e.para.height;
  const auto img_w = static_cast<uint32_t>(std::ceil(width + 2 * kMargin));
  const auto img_h = static_cast<uint32_t>(std::ceil(std::min(text_h, 8192.0f) + 2 * kMargin));
  const TextRect rect{kMargin, kMargin, kMargin + width, kMargin + text_h};

  auto instance = gpu::GpuInstance::headless();
  if (!instance) return fail(instance.error().message());
  auto adapter = (*instance)->request_adapter(nullptr);
  if (!adapter) return fail(adapter.error().message());
  auto device = (*adapter)->request_device(gpu::DeviceDescriptor{"device_for_window"});
  if (!device) return fail(device.error().message());
  auto [dev, queue] = *device;
  // The view scale is the backing scale × 1.1: ask for 1 / 1.1 to paint at scale 1.
  auto ctx = UiContext::create_with_gpu(
      {dev, queue, gpu::TextureFormat::Rgba8Unorm, img_w, img_h, 1.0f / 1.1f, 1});
  if (!ctx) return fail(ctx.error().message());
  const uint32_t sel_color = UiTheme::for_mode(false).text_selection.to_u32();
  // The closure captures locals of main by reference. They are declared before the view and so
  // outlive it.
  UiView view(std::move(*ctx), make_widget<PaintRoot>([&](UiContextData& c) {
                // Fills the whole image, margins included, before the text goes on top.
                Renderer::fill_rect(c, {0, 0, float(img_w), float(img_h)}, 0xFFFFFFFF);
                paint_text_raw(c, e, rect, sel.selections, {0xFF000000, sel_color, nullptr});
              }));
  gpu::OffscreenSurface surface;
  gpu::SurfaceConfiguration sc;
  sc.format = gpu::TextureFormat::Rgba8Unorm;
  sc.width = img_w;
  sc.height = img_h;
  // CopySrc is needed because the finished texture is copied back to memory below.
  sc.usage =
      gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopyDst | gpu::TextureUsage::CopySrc;
  surface.configure(dev, sc);
  view.run_frame_passes(false);
  {
    // The inner scope releases the context lock before the texture is read back.
    auto lock = view.ctx.lock();
    if (!UiView::render_to_gpu(*lock, surface)) return fail("the frame did not render");
  }
  const auto image = gpu::read_texture_rgba(dev, *surface.texture());
  if (auto w = gpu::write_png(args[1], img_w, img_h, image); !w) return fail(w.error().message());
  return 0;
}
