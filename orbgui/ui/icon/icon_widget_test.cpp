// The icon widget: its state through the two caches, and icons drawn on the headless GPU
// (llvmpipe) and read back.
#include "orbgui/ui/icon/icon_widget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orbgui/gpu/readback.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/test_support/gpu_fixture.h"
#include "orbgui/ui/icon/icon_pictograms.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_context/ui_gpu.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orblib/utils/image/still_image.h"

namespace orbgui {
namespace {

// A box from 4 to 20 of a 24 box, and the top half of the box.
constexpr std::string_view kIconWgSquare =
    R"(<svg width="24" height="24" viewBox="0 0 24 24"><path d="M4 4H20V20H4Z"/></svg>)";
constexpr std::string_view kIconWgTopHalf =
    R"(<svg width="24" height="24" viewBox="0 0 24 24"><path d="M0 0H24V12H0Z"/></svg>)";

IconProps icon_wg_props(std::string_view svg, float size, uint32_t rgba = 0xFFFF0000) {
  IconProps p;
  p.icon = IconBytes::of_static(svg);
  p.size = size;
  p.color = UiColor::val(Color::from_u32(rgba));
  return p;
}

// A context without a GPU at `scale`: the raster half of the update alone.
UiContext icon_wg_cpu_context(float scale) {
  auto ctx = UiContext::create(UiTheme::for_mode(false));
  ctx.lock()->set_view_size(64, 64, scale / ViewScale::kDefaultZoom);
  return ctx;
}

const IconRaster* icon_wg_raster(const Icon& icon) {
  return icon.st.pixels ? &**icon.st.pixels : nullptr;
}

// The update's edge cases without a GPU: the pixel edge, whether a raster is held, and
// for a shared text the same raster record.
TEST(IconWidget, UpdateGivesTheEdgeOrTheFailedLoad) {
  const std::string box_shifted =
      R"(<svg width="24" height="24" viewBox="10 10 24 48"><path d="M4 4H20V20H4Z"/></svg>)";
  const std::string g_only =
      R"(<svg width="24" height="24" viewBox="0 0 24 24"><g><path d="M4 4H20V20H4Z"/></g></svg>)";
  const std::string px_width =
      R"(<svg width="24px" height="24" viewBox="0 0 24 24"><path d="M4 4H20V20H4Z"/></svg>)";
  struct Case {
    std::string svg;
    float size;
    float scale;
    uint32_t edge;  // 0: no raster
  };
  const Case cases[] = {
      {std::string(kIconWgSquare), 16, 2, 32},
      {std::string(kIconWgSquare), 0.2f, 1, 8},
      {std::string(kIconWgSquare), 7.4f, 1, 7},
      {box_shifted, 16, 2, 32},
      {g_only, 16, 1, 0},
      {px_width, 16, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.svg + " at " + std::to_string(c.size));
    UiContext ctx = icon_wg_cpu_context(c.scale);
    Icon icon(icon_wg_props(c.svg, c.size));
    icon.update(*ctx.lock());
    EXPECT_EQ(icon.st.last_size, c.size);
    if (c.edge == 0) {
      EXPECT_FALSE(icon.st.pixels);
      continue;
    }
    ASSERT_TRUE(icon.st.pixels);
    EXPECT_EQ(icon.st.size, c.edge);
    EXPECT_EQ(icon_wg_raster(icon)->edge, c.edge);
    EXPECT_EQ(icon_wg_raster(icon)->mask.size(), size_t{c.edge} * c.edge);
  }

  // The view box's origin and height change nothing: the masks are equal.
  UiContext ctx = icon_wg_cpu_context(2);
  Icon a(icon_wg_props(kIconWgSquare, 16));
  Icon b(icon_wg_props(box_shifted, 16));
  a.update(*ctx.lock());
  b.update(*ctx.lock());
  ASSERT_TRUE(a.st.pixels && b.st.pixels);
  EXPECT_NE(a.st.pixels->identity(), b.st.pixels->identity());
  EXPECT_EQ(icon_wg_raster(a)->mask, icon_wg_raster(b)->mask);

  // A size rounding to no pixel draws the raster of 8 in a square of its own side.
  Icon tiny(icon_wg_props(kIconWgSquare, 0.2f));
  tiny.props.no_px_align = true;
  UiContext one = icon_wg_cpu_context(1);
  tiny.update(*one.lock());
  (void)tiny.place({3, 3, 3.2f, 3.2f}, *one.lock());
  const auto c = tiny.corners(1);
  EXPECT_FLOAT_EQ(c[3].x - c[0].x, 0.2f);
  EXPECT_FLOAT_EQ(c[3].y - c[0].y, 0.2f);
}

// One raster per (text, edge) while any widget shows it: a second widget shares it, a
// scale change moves to a new edge, and the last widget to go takes the entry with it.
TEST(IconWidget, RasterEntriesAreSharedAndLeaveWithTheirLastWidget) {
  IconRasterCache& cache = icon_raster_cache();
  const size_t before = cache.len();
  UiContext ctx = icon_wg_cpu_context(1);
  auto first = std::make_unique<Icon>(icon_wg_props(kIconWgTopHalf, 16));
  auto second = std::make_unique<Icon>(icon_wg_props(kIconWgTopHalf, 16));
  first->update(*ctx.lock());
  second->update(*ctx.lock());
  ASSERT_TRUE(first->st.pixels && second->st.pixels);
  EXPECT_EQ(first->st.pixels->identity(), second->st.pixels->identity());
  EXPECT_EQ(cache.len(), before + 1);

  // The steady state keeps its handle; a scale change (view size bit) rasterises anew.
  const void* at_one = first->st.pixels->identity();
  first->update(*ctx.lock());
  EXPECT_EQ(first->st.pixels->identity(), at_one);
  ctx.lock()->set_view_size(64, 64, 2 / ViewScale::kDefaultZoom);
  first->update(*ctx.lock());
  EXPECT_EQ(first->st.size, 32u);
  EXPECT_NE(first->st.pixels->identity(), at_one);
  EXPECT_EQ(cache.len(), before + 2);

  first.reset();
  EXPECT_EQ(cache.len(), before + 1);
  second.reset();
  EXPECT_EQ(cache.len(), before);
}

TEST(IconWidget, SlotsHintsLayoutAndPaintBounds) {
  UiContext ctx = icon_wg_cpu_context(1);
  Icon fixed(icon_wg_props(kIconWgSquare, 12));
  std::vector<SizeHint> hints;
  fixed.size_hints(ctx.lock()->meta, [&](const SizeHint& h) { hints.push_back(h); });
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0].kind, SizeHint::FixedWidth);
  EXPECT_EQ(hints[1].kind, SizeHint::FixedHeight);
  EXPECT_EQ(hints[1].value, 12);
  EXPECT_EQ(fixed.widget_name(), kWidgetNameHidden);

  // Size 0: no hints, the theme's font size.
  Icon themed(icon_wg_props(kIconWgSquare, 0));
  hints.clear();
  themed.size_hints(ctx.lock()->meta, [&](const SizeHint& h) { hints.push_back(h); });
  EXPECT_TRUE(hints.empty());
  const float fs = ctx.lock()->meta.theme().text.font_size;
  const UnitLayoutRes r = themed.layout({{5, 6}, INFINITY, INFINITY}, ctx.lock()->meta);
  EXPECT_EQ(r, (UnitLayoutRes{{5, 6}, {fs, fs}}));

  // Turned: the paint bounds are the square on the rectangle's diagonal.
  fixed.props.rotate = 30;
  const UiWidgetRect placed = fixed.place({10, 10, 22, 22}, *ctx.lock());
  EXPECT_EQ(placed.reactive, (Rect{10, 10, 22, 22}));
  const float d = std::hypot(12.0f, 12.0f);
  EXPECT_NEAR(placed.visible.left, 16 - d / 2, 1e-4);
  EXPECT_NEAR(placed.visible.bottom, 16 + d / 2, 1e-4);
}

// ---- On the GPU ------------------------------------------------------------------------

// Lays the icons out at their positions and draws them over white.
class IconWgScene final : public UiWidgetBase<IconWgScene> {
 public:
  struct Entry {
    Icon* icon;
    Offset pos;
  };
  explicit IconWgScene(std::vector<Entry> e) : entries(std::move(e)) {}
  void update_impl(UiContextData& ctx) override {
    for (Entry& e : entries) e.icon->update(ctx);
  }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
    return {info.pos, {info.width, info.height}};
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    register_node_rect(rect, ctx);
    for (Entry& e : entries) {
      const UnitLayoutRes r = e.icon->layout({e.pos, INFINITY, INFINITY}, ctx.meta);
      e.icon->prepare_render(e.icon->place(r.rect(), ctx), ctx);
    }
  }
  void render_impl(UiContextData& ctx) override {
    const ViewScale& v = ctx.meta.view_scale;
    Renderer::fill_rect(ctx, {0, 0, v.width, v.height}, 0xFFFFFFFF);
    for (Entry& e : entries) e.icon->render(ctx);
  }
  void debug_fmt(std::string& out) const { out += "IconWgScene"; }
  WidgetNode node;
  std::vector<Entry> entries;
};

// A window of `w` × `h` device pixels at `scale` over `gpu`'s device.
struct IconWgWindow {
  IconWgWindow(const test_support::HeadlessGpu& gpu, uint32_t w, uint32_t h, float scale,
               std::vector<IconWgScene::Entry> entries)
      : device(gpu.device), width(w), height(h) {
    auto ctx = UiContext::create_with_gpu(
        {gpu.device, gpu.queue, gpu::TextureFormat::Rgba8Unorm, w, h, scale / 1.1f, 1});
    EXPECT_TRUE(ctx.has_value());
    if (!ctx) return;
    view = std::make_unique<UiView>(std::move(*ctx), make_widget<IconWgScene>(std::move(entries)));
    gpu::SurfaceConfiguration sc;
    sc.format = gpu::TextureFormat::Rgba8Unorm;
    sc.width = w;
    sc.height = h;
    sc.usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopyDst |
               gpu::TextureUsage::CopySrc;
    surface.configure(gpu.device, sc);
  }
  std::vector<uint8_t> frame() {
    if (!view) return {};
    view->run_frame_passes(false);
    {
      auto lock = view->ctx.lock();
      EXPECT_TRUE(UiView::render_to_gpu(*lock, surface));
    }
    return gpu::read_texture_rgba(device, *surface.texture());
  }
  std::shared_ptr<gpu::Device> device;
  uint32_t width;
  uint32_t height;
  std::unique_ptr<UiView> view;
  gpu::OffscreenSurface surface;
};

std::string golden_of_icon(const std::string& name, uint32_t w, uint32_t h,
                           const std::vector<uint8_t>& actual) {
  return test_support::compare_golden_png(
      std::string(ORB_SOURCE_ROOT) + "/orbgui/ui/icon/testdata/" + name + ".png", name, w, h,
      actual);
}

const uint8_t* icon_wg_px(const std::vector<uint8_t>& img, uint32_t w, uint32_t x, uint32_t y) {
  return img.data() + (size_t{y} * w + x) * 4;
}

// How many pixels of a device-pixel rectangle are the tint (blue) and how many white.
std::pair<int, int> icon_wg_count(const std::vector<uint8_t>& img, uint32_t w, uint32_t x0,
                                  uint32_t y0, uint32_t x1, uint32_t y1) {
  int tint = 0;
  int white = 0;
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = x0; x < x1; ++x) {
      const uint8_t* p = icon_wg_px(img, w, x, y);
      tint += p[0] < 8 && p[1] < 8 && p[2] > 247;
      white += p[0] > 247 && p[1] > 247 && p[2] > 247;
    }
  }
  return {tint, white};
}

class IconWidgetGl : public test_support::AppLoopTest {};

// The square icon at 16 on a 2× display in two views of one device: one 32 × 32 raster and
// one texture, drawn snapped; beside it a broken icon's red square of its size.
TEST_F(IconWidgetGl, SharedRasterAcrossTwoViewsAndTheRedSquare) {
  const auto& g = test_support::headless_gpu();
  const size_t rasters = icon_raster_cache().len();
  Icon a(icon_wg_props(kIconWgSquare, 16));
  Icon b(icon_wg_props(kIconWgSquare, 16));
  Icon broken(icon_wg_props("<svg width=\"24\" height=\"24\" viewBox=\"0 0 24 24\"/>", 8));
  constexpr uint32_t w = 64, h = 40;
  IconWgWindow one(g, w, h, 2, {{&a, {2.3f, 2}}, {&broken, {22, 6}}});
  IconWgWindow two(g, w, h, 2, {{&b, {2.3f, 2}}});
  const auto img = one.frame();
  const auto img2 = two.frame();
  ASSERT_EQ(img.size(), size_t{w} * h * 4);
  ASSERT_TRUE(a.st.pixels && b.st.pixels && a.st.texture && b.st.texture);
  EXPECT_EQ(a.st.size, 32u);
  EXPECT_EQ(a.st.pixels->identity(), b.st.pixels->identity());
  EXPECT_EQ(a.st.texture->identity(), b.st.texture->identity());
  EXPECT_EQ(icon_raster_cache().len(), rasters + 1);
  EXPECT_FALSE(broken.st.pixels);
  EXPECT_FALSE(broken.st.texture);

  // x 2.3 snaps to 2.5 (5 px): the square covers 4/24 .. 20/24 of 32 px from (5, 4).
  EXPECT_EQ(icon_wg_count(img, w, 11, 10, 26, 25).first, 15 * 15);
  EXPECT_EQ(icon_wg_count(img, w, 0, 0, 10, 40).second, 10 * 40);
  EXPECT_EQ(icon_wg_count(img, w, 27, 0, 44, 9).second, 17 * 9);
  // The red square: 16 × 16 device pixels at (44, 12).
  int red = 0;
  for (uint32_t y = 12; y < 28; ++y) {
    for (uint32_t x = 44; x < 60; ++x) {
      const uint8_t* p = icon_wg_px(img, w, x, y);
      red += p[0] == 255 && p[1] == 0 && p[2] == 0;
    }
  }
  EXPECT_EQ(red, 16 * 16);
  EXPECT_EQ(icon_wg_px(img, w, 43, 12)[1], 255);
  EXPECT_EQ(icon_wg_px(img, w, 60, 27)[1], 255);
  // The second view draws the same pixels where its icon is.
  ASSERT_EQ(img2.size(), img.size());
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < 40; ++x) {
      ASSERT_EQ(icon_wg_px(img2, w, x, y)[2], icon_wg_px(img, w, x, y)[2]) << x << "," << y;
    }
  }
  const std::string err = golden_of_icon("icon_square_2x", w, h, img);
  EXPECT_TRUE(err.empty()) << err;
  EXPECT_EQ(g.device->gl_error_count(), 0u);
}

// The top half turned by 90 degrees clockwise about the rectangle's centre lies on the
// right half; unturned it lies on the top.
TEST_F(IconWidgetGl, RotateTurnsAboutTheRectCentre) {
  const auto& g = test_support::headless_gpu();
  Icon plain(icon_wg_props(kIconWgTopHalf, 16));
  Icon turned(icon_wg_props(kIconWgTopHalf, 16));
  turned.props.rotate = 90;
  constexpr uint32_t w = 48, h = 24;
  IconWgWindow win(g, w, h, 1, {{&plain, {4, 4}}, {&turned, {28, 4}}});
  const auto img = win.frame();
  ASSERT_EQ(img.size(), size_t{w} * h * 4);
  // Unturned: top half (rows 4..12) tinted, bottom half white.
  EXPECT_EQ(icon_wg_count(img, w, 4, 4, 20, 12).first, 16 * 8);
  EXPECT_EQ(icon_wg_count(img, w, 4, 12, 20, 20).second, 16 * 8);
  // Turned: right half (columns 36..44) tinted, left half white.
  EXPECT_EQ(icon_wg_count(img, w, 36, 4, 44, 20).first, 8 * 16);
  EXPECT_EQ(icon_wg_count(img, w, 28, 4, 36, 20).second, 8 * 16);
  const std::string err = golden_of_icon("icon_rotate_90", w, h, img);
  EXPECT_TRUE(err.empty()) << err;
}

// Two windows on devices of their own: closing one takes its texture out of the cache
// (the handle it leaves is marked removed), the other keeps its own; the raster stays
// until the last widget goes, and then both caches are as before.
TEST_F(IconWidgetGl, ClosingAWindowPurgesOnlyItsTextures) {
  const auto ga = test_support::new_headless_device();
  const auto gb = test_support::new_headless_device();
  const size_t rasters = icon_raster_cache().len();
  const size_t textures = icon_texture_cache().len();
  auto a = std::make_unique<Icon>(icon_wg_props(kIconWgSquare, 12));
  auto b = std::make_unique<Icon>(icon_wg_props(kIconWgSquare, 12));
  auto win_a = std::make_unique<IconWgWindow>(ga, 16, 16, 1,
                                              std::vector<IconWgScene::Entry>{{a.get(), {2, 2}}});
  IconWgWindow win_b(gb, 16, 16, 1, {{b.get(), {2, 2}}});
  const auto img_a = win_a->frame();
  const auto img_b = win_b.frame();
  ASSERT_TRUE(a->st.texture && b->st.texture);
  EXPECT_EQ(a->st.pixels->identity(), b->st.pixels->identity());
  EXPECT_NE(a->st.texture->identity(), b->st.texture->identity());
  EXPECT_EQ(icon_texture_cache().len(), textures + 2);
  EXPECT_EQ(img_a, img_b);

  win_a.reset();  // the context goes; the widget still holds its handles
  for (int i = 0; i < 200000 && icon_texture_cache().len() != textures + 1; ++i) {
    std::this_thread::yield();
  }
  EXPECT_EQ(icon_texture_cache().len(), textures + 1);
  EXPECT_TRUE(a->st.texture->removed());
  EXPECT_FALSE(b->st.texture->removed());
  EXPECT_EQ(icon_wg_count(win_b.frame(), 16, 4, 4, 12, 12).first, 8 * 8);

  a.reset();
  EXPECT_EQ(icon_raster_cache().len(), rasters + 1);
  EXPECT_EQ(icon_texture_cache().len(), textures + 1);
  win_b.view.reset();
  b.reset();
  // The purge of the second context may still hold its texture record for a moment.
  for (int i = 0; i < 200000 &&
                  (icon_texture_cache().len() != textures || icon_raster_cache().len() != rasters);
       ++i) {
    std::this_thread::yield();
  }
  EXPECT_EQ(icon_texture_cache().len(), textures);
  EXPECT_EQ(icon_raster_cache().len(), rasters);
}

}  // namespace
}  // namespace orbgui
