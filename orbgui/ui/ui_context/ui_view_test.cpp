/*
 * Draws whole frames without a window and checks the pixels that come out. Each test wraps a
 * drawing callback in a widget, makes it the root of a view with an offscreen surface, runs the
 * passes, replays the operations and reads the surface back. The result is held against
 * hand-computed colours, a stored PNG or an image composited on the CPU. Other tests drive the
 * replay through surface statuses, the limit on frames in flight, extreme style values and a
 * shadow mask bigger than the view. The passes take the context lock themselves, so a test must
 * release its own before drawing a frame.
 */
#include "orbgui/ui/ui_context/ui_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "orbgui/gpu/readback.h"
#include "orbgui/test_support/font_fixture.h"
#include "orbgui/test_support/gpu_fixture.h"
#include "orbgui/text/font_system.h"
#include "orbgui/ui/glyph/glyph_cache.h"
#include "orbgui/ui/ui_context/layer_cache.h"
#include "orbgui/ui/ui_context/shadow_cache.h"
#include "orbgui/ui/ui_geometry/rounded_rect.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orblib/utils/image/still_image.h"

namespace orbgui {
namespace {

using test_support::headless_gpu;

// The renderers' shapes at the origin: the fill strip and the border ring.
std::vector<Offset> fill_shape(Size size, float radius, float scale) {
  std::vector<Offset> out;
  rounded_rect_fill_at_origin(Rect::from_size(size), out, scale, radius);
  return out;
}
std::vector<Offset> view_ring_shape(Size size, float radius, float width, float scale) {
  BoxVertexsCache c;
  tessellate_rounded_rect_stroke(Rect::from_size(size), c, radius, width, scale);
  return c.vertexs;
}

// A root whose render runs a callback.
class SceneWidget final : public UiWidgetBase<SceneWidget> {
 public:
  explicit SceneWidget(std::function<void(UiContextData&)> draw) : draw(std::move(draw)) {}
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
    // Takes all the space offered, so the scene's root covers the view.
    return {info.pos, {info.width, info.height}};
  }
  // Runs inside the widget passes, where the context is already locked, so a callback must work on
  // the `ctx` it is given and not lock the view's context again.
  void render_impl(UiContextData& ctx) override { draw(ctx); }
  void debug_fmt(std::string& out) const { out += "SceneWidget"; }
  WidgetNode node;
  std::function<void(UiContextData&)> draw;
};

// A view together with the surface it presents to. `w` and `h` are physical pixels, not logical
// units: a 400 × 300 view at scale 2 has 800 and 600 here. Readback indexing depends on that.
struct Frame {
  Frame(UiContext c, UiWidgetBox root, uint32_t w, uint32_t h)
      : view(std::move(c), std::move(root)), w(w), h(h) {}
  UiView view;
  gpu::OffscreenSurface surface;
  uint32_t w, h;
};

// A view of `w` × `h` logical units at `scale` with an offscreen surface of `format`.
std::unique_ptr<Frame> make_frame(uint32_t w, uint32_t h, float scale,
                                  std::function<void(UiContextData&)> draw,
                                  gpu::TextureFormat format = gpu::TextureFormat::Rgba8Unorm,
                                  uint32_t samples = 4) {
  const auto& g = headless_gpu();
  const uint32_t pw = static_cast<uint32_t>(w * scale), ph = static_cast<uint32_t>(h * scale);
  // The context always renders in plain Rgba8Unorm; `format` applies to the surface alone, which
  // lets a test choose how the finished frame is copied. The pixel size uses the undivided
  // `scale`, and the tests look pixels up at logical position times `scale`, so the divided factor
  // passed here has to come out as that same effective scale.
  auto ctx = UiContext::create_with_gpu(
      {g.device, g.queue, gpu::TextureFormat::Rgba8Unorm, pw, ph, scale / 1.1f, samples});
  EXPECT_TRUE(ctx.has_value());
  auto f = std::unique_ptr<Frame>(
      new Frame(std::move(*ctx), make_widget<SceneWidget>(std::move(draw)), pw, ph));
  gpu::SurfaceConfiguration sc;
  sc.format = format;
  sc.width = pw;
  sc.height = ph;
  // CopyDst admits the copy of the finished frame onto the surface, and CopySrc lets `pixels` read
  // it back afterwards.
  sc.usage =
      gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopyDst | gpu::TextureUsage::CopySrc;
  f->surface.configure(g.device, sc);
  return f;
}

bool draw_frame(Frame& f) {
  // The passes lock the context for themselves, so the guard for the replay is taken only after
  // they return. It is dropped on leaving this function, which leaves the caller free to lock
  // again.
  f.view.run_frame_passes(false);
  auto g = f.view.ctx.lock();
  return UiView::render_to_gpu(*g, f.surface);
}

std::vector<uint8_t> pixels(Frame& f) {
  return gpu::read_texture_rgba(headless_gpu().device, *f.surface.texture());
}

std::array<uint8_t, 4> at(const std::vector<uint8_t>& img, uint32_t w, uint32_t x, uint32_t y) {
  // Rows are tightly packed with four bytes a pixel: in a 400 wide image, pixel (90, 70) starts at
  // byte (70 * 400 + 90) * 4 = 112360. `w` must be the image's width in pixels, and nothing checks
  // the range.
  const size_t i = (size_t{y} * w + x) * 4;
  return {img[i], img[i + 1], img[i + 2], img[i + 3]};
}

uint32_t rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return Color::rgba(r, g, b, a).to_u32();
}

// ---- the scene -----------------------------------------------------------------------

constexpr uint32_t kBg = 0xFFE0E0E0;  // opaque light grey: (224, 224, 224)

BoxStyle box_style(float radius, Shadow shadow) {
  BoxStyle s;
  s.bg = UiColor::val(Color::rgba(60, 120, 200, 255));
  s.radius = BorderRadius::all(radius);
  s.border = {2, UiColor::val(Color::rgba(20, 40, 80, 255))};
  s.shadow.shadow = shadow;
  return s;
}

void draw_styled(UiContextData& ctx, const BoxStyle& s, const Rect& r) {
  const float scale = ctx.meta.view_scale.scale;
  // Both outlines are built at the origin from the size alone, and the position is passed
  // separately when drawing. Only the top left radius is read, which is enough because `box_style`
  // gives all corners the same one.
  const auto fill = fill_shape(r.size(), s.radius.tl, scale);
  Renderers::draw_box(s, r, fill, ctx);
  const auto ring = view_ring_shape(r.size(), s.radius.tl, s.border.width, scale);
  Renderers::draw_fill(s, ring, r.pos(), ctx);
}

// What the scene needs beyond one call of its callback. `mask` has to be filled before the first
// frame, since `draw_scene` only reads it.
struct SceneState {
  LayerProps outer, inner;
  UiBitmapTexture mask;
};

// Paints in order, so later shapes cover earlier ones. The positions are tied to the probes in the
// test and to the stored images: moving a shape means changing both.
void draw_scene(UiContextData& ctx, SceneState& st) {
  const ViewScale& v = ctx.meta.view_scale;
  Renderer::fill_rect(ctx, {0, 0, v.width, v.height}, kBg);
  // Cached, blurred-shape and solid shadows under rounded boxes with borders.
  draw_styled(ctx, box_style(8, {Color::rgba(0, 0, 0, 160), {0, 4}, 10}), {30, 30, 150, 110});
  // Narrower than 2 (radius + blur + 1 px): a blurred shape, not the cache.
  draw_styled(ctx, box_style(8, {Color::rgba(0, 0, 0, 160), {0, 4}, 8}), {200, 30, 230, 110});
  // A blur of 0 selects the solid shadow. The box before it is 30 wide, below 2 * (8 + 8 + 1) = 34
  // at scale 1 and 2 * (8 + 8 + 0.5) = 33 at scale 2, so it takes the blurred-shape path at both
  // scales.
  draw_styled(ctx, box_style(4, {Color::rgba(0, 0, 0, 255), {5, 5}, 0}), {320, 30, 380, 90});
  // Nested scissor clips.
  RenderBuf& b = Renderers::current(ctx);
  // Each push returns a pair that its pop needs back, and the pops run in reverse order. The red
  // fill asks for the whole view but should show only where both clips overlap, x 60 to 120 and y
  // 150 to 200. The green one comes after the inner pop, so only the outer clip cuts it, to x 20
  // to 120.
  auto [p0, n0] = RenderOps::push_clip(b, ctx.render, {20, 150, 120, 250});
  auto [p1, n1] = RenderOps::push_clip(b, ctx.render, {60, 130, 200, 200});
  Renderer::fill_rect(ctx, {0, 0, 400, 300}, rgba(200, 40, 40, 255));
  RenderOps::pop_clip(b, ctx.render, p1, n1);
  Renderer::fill_rect(ctx, {0, 230, 400, 240}, rgba(40, 160, 40, 255));
  RenderOps::pop_clip(b, ctx.render, p0, n0);
  // A stencil clip shaped like a circle.
  std::vector<UiVertex> circle;
  for (const Offset& o : fill_shape({60, 60}, 30, v.scale)) {
    // Moves the outline from the origin so that the circle has its centre at (170, 240) and a
    // radius of 30. The yellow fill below reaches 10 units past it on each side, so it is the
    // stencil that shapes the visible edge.
    circle.push_back({0xFFFFFFFF, o.x + 140, o.y + 210});
  }
  Renderers::push_stencil_clip(ctx, circle);
  Renderer::fill_rect(ctx, {130, 200, 210, 280}, rgba(240, 200, 0, 255));
  Renderers::pop_stencil_clip(ctx);
  // A linear gradient.
  {
    // Value-initialised so that fields not set here are zero. The slot it is copied into is zeroed
    // too, so the bytes after the struct are defined.
    GradientUniforms u{};
    u.gradient_type = 0;
    u.stop_count = 2;
    u.linear_start[0] = 220;
    u.linear_start[1] = 0;
    u.linear_end[0] = 300;
    u.linear_end[1] = 0;
    std::array<uint8_t, kGradientSlotSize> slot{};
    std::memcpy(slot.data(), &u, sizeof u);
    ctx.render.gradient_uniforms.push_back(slot);
    // Taken before the stops are pushed: the vertices carry the index of their gradient's first
    // stop, which is not 0 if the frame already holds other gradients.
    const auto stop0 = static_cast<uint32_t>(ctx.render.gradient_stops.size());
    ctx.render.gradient_stops.push_back({0, 1, 0, 0, 1});
    ctx.render.gradient_stops.push_back({1, 0, 0, 1, 1});
    auto& gv = ctx.render.gradient_vertexs;
    const auto first = gv.size();
    // Strip order: top left, bottom left, top right, bottom right. The left and right edges match
    // the gradient's start and end at x 220 and 300, so the quad shows the full run of colours.
    gv.push_back({220, 140, stop0, 0});
    gv.push_back({220, 180, stop0, 0});
    gv.push_back({300, 140, stop0, 0});
    gv.push_back({300, 180, stop0, 0});
    // The range covers just the four vertices added above, and the last argument is the index of
    // the uniform slot just pushed, hence size - 1.
    RenderOp op = RenderOp::range(RenderOpKind::Gradient, first, gv.size(),
                                  static_cast<uint32_t>(ctx.render.gradient_uniforms.size() - 1));
    RenderOps::push_plain(Renderers::current(ctx), ctx.render, op);
  }
  // An alpha bitmap, tinted and plain white on a dark box.
  Renderer::fill_rect(ctx, {320, 140, 380, 180}, rgba(30, 30, 30, 255));
  render_op_with_defaults(st.mask, 16, 16, {330, 150}, ctx);
  Renderers::push_alpha_quad(ctx, {st.mask.bind_group, st.mask.texture}, {350, 150, 366, 166},
                             rgba(0, 200, 255, 255));
  // Two nested composited layers at opacity 0.5.
  const Rect lr{230, 210, 330, 280};
  // Both layers get their rectangles before either is rendered. The inner one lies wholly inside
  // the outer, leaving a margin where the outer layer can be probed alone.
  LayerCache::update_rect(*st.outer.cache, st.outer, true, lr, ctx);
  LayerCache::update_rect(*st.inner.cache, st.inner, true, {250, 220, 310, 270}, ctx);
  st.outer.opacity = st.inner.opacity = 0.5f;
  AnimatedLayer::render(st.outer, true, ctx, [&] {
    Renderer::fill_rect(ctx, lr, rgba(0, 0, 255, 255));
    // Rendering the inner layer from within the outer's callback is what nests them: red is
    // blended over the blue first, and that result is then blended over the background.
    AnimatedLayer::render(st.inner, true, ctx, [&] {
      Renderer::fill_rect(ctx, {250, 220, 310, 270}, rgba(255, 0, 0, 255));
    });
  });
}

std::string golden_path(const std::string& name) {
  return std::string(ORB_SOURCE_ROOT) + "/orbgui/ui/ui_context/testdata/" + name + ".png";
}

// Per-channel tolerance `tol`, at most `bad_per_mille` ‰ of the pixels outside it; on failure
// the actual and a diff image are written and named.
std::string compare_images(const std::string& name, uint32_t w, uint32_t h,
                           const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected,
                           int tol = 2, size_t bad_per_mille = 1) {
  // Stays empty as long as the images match; an empty return value means success.
  std::string why;
  size_t bad = 0;
  std::vector<uint8_t> diff(actual.size(), 0);
  // An empty `expected` always ends here, which `compare_golden` uses to get the actual image
  // written when there is no usable golden. The diff image then stays all zero.
  if (expected.size() != actual.size() || actual.size() != size_t{w} * h * 4) {
    why = "expected image of another size";
  } else {
    for (size_t i = 0; i < actual.size(); i += 4) {
      int worst = 0;
      for (int c = 0; c < 4; ++c)
        worst = std::max(worst, std::abs(actual[i + c] - expected[i + c]));
      diff[i + 3] = 255;
      // The pixel's worst channel decides. Pixels outside the tolerance turn solid red in the
      // diff, the others a dim grey from a quarter of their green channel, so the scene stays
      // recognisable around the errors.
      if (worst > tol) {
        ++bad;
        diff[i] = 255;
      } else {
        diff[i] = diff[i + 1] = diff[i + 2] = static_cast<uint8_t>(actual[i + 1] / 4);
      }
    }
    // Multiplied out to stay in integers. For 400 × 300 pixels at 1 ‰ the limit is 120: 120 bad
    // pixels still pass, 121 fail. With 0 ‰ a single one fails.
    if (bad * 1000 > size_t{w} * h * bad_per_mille) why = std::to_string(bad) + " pixels differ";
  }
  if (why.empty()) return why;
  const std::string dir = testing::TempDir();
  const std::string a = dir + name + "_actual.png", d = dir + name + "_diff.png";
  (void)gpu::write_png(a, w, h, actual);
  (void)gpu::write_png(d, w, h, diff);
  return why + "; actual " + a + ", diff " + d;
}

std::string compare_golden(const std::string& name, uint32_t w, uint32_t h,
                           const std::vector<uint8_t>& actual) {
  const std::string path = golden_path(name);
  // With the variable starting with 1, the golden in the source tree is overwritten and nothing is
  // compared, so the check passes whenever the write succeeds. Look at the new image before
  // keeping it.
  if (const char* up = std::getenv("ORB_UPDATE_GOLDENS"); up && *up == '1') {
    auto r = gpu::write_png(path, w, h, actual);
    return r ? std::string() : "cannot write " + path;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto img = orblib::image_utils::decode_still_image(bytes, orblib::image_utils::ImageFormat::Png);
  // The height needs no check of its own: with equal width and an equal byte count it must match
  // as well.
  if (!img || img->width != w || img->pixels.size() != actual.size()) {
    return "golden " + path +
           " missing or of another size: " + compare_images(name, w, h, actual, {});
  }
  return compare_images(name, w, h, actual, img->pixels);
}

class FrameScene : public testing::TestWithParam<float> {};
INSTANTIATE_TEST_SUITE_P(Scales, FrameScene, testing::Values(1.0f, 2.0f));

TEST_P(FrameScene, MatchesTheGoldenAndItsFormulas) {
  const float s = GetParam();
  auto st = std::make_shared<SceneState>();
  // The callback holds its own reference to the state, so the layers and the mask live as long as
  // the view that draws them.
  auto f = make_frame(400, 300, s, [st](UiContextData& ctx) { draw_scene(ctx, *st); });
  {
    auto g = f->view.ctx.lock();
    std::vector<uint8_t> m(16 * 16);
    // A checkerboard of 4 × 4 cells: index 4 is row cell 0 and column cell 1, sum 1, so 255; index
    // 68 is cell (1, 1), sum 2, so 0. The enclosing block ends the lock before `draw_frame` needs
    // it.
    for (size_t i = 0; i < m.size(); ++i) m[i] = ((i / 16 / 4 + i % 16 / 4) % 2) ? 255 : 0;
    st->mask = create_alpha_bitmap_texture(*g->gpu, 16, m);
  }
  ASSERT_TRUE(draw_frame(*f));
  const auto img = pixels(*f);
  const uint32_t w = f->w;
  // Takes logical units and scales them, so the same probes serve both scales.
  auto px = [&](float x, float y) {
    return at(img, w, static_cast<uint32_t>(x * s), static_cast<uint32_t>(y * s));
  };
  // The box interior is exactly its colour.
  EXPECT_EQ(px(90, 70), (std::array<uint8_t, 4>{60, 120, 200, 255}));
  // The shadow is darker next to the box and back to the background two blur radii away.
  EXPECT_LT(px(90, 116)[0], 200);
  // The blurred shape's shadow likewise.
  EXPECT_LT(px(215, 116)[0], 200);
  // The box ends at y 110 and its shadow is shifted down by 4, giving 114; two blur radii of 8 and
  // one unit more lead to y 131, where only the background may remain. The wider box below does
  // the same with blur 10, reaching y 135.
  EXPECT_EQ(px(215, 114 + 16 + 1)[0], 224);
  EXPECT_EQ(px(90, 114 + 20 + 1)[0], 224);
  EXPECT_EQ(px(90, 30 - 20 - 1)[0], 224);
  // Nested layers: blue at 0.5 with red at 0.5 over it, all at 0.5 over the background.
  const auto nested = px(280, 245);
  const float inner_r = 0.5f, inner_b = 0.5f;  // red at 0.5 over opaque blue
  // In numbers: the layer's red is 0.5 * 255 = 127.5, and halved over the background it is 63.75 +
  // 112 = 175.75. Blue comes out the same. Where only the outer layer lies, blue is 127.5 + 112 =
  // 239.5 and red 112.
  EXPECT_NEAR(nested[0], 0.5f * inner_r * 255 + 0.5f * 224, 2);
  EXPECT_NEAR(nested[2], 0.5f * inner_b * 255 + 0.5f * 224, 2);
  const auto outer_only = px(240, 215);
  EXPECT_NEAR(outer_only[2], 0.5f * 255 + 0.5f * 224, 2);
  EXPECT_NEAR(outer_only[0], 0.5f * 224, 2);
  // Clips: inside both, inside the outer only, outside.
  EXPECT_EQ(px(80, 170)[0], 200);
  EXPECT_EQ(px(30, 235)[1], 160);
  EXPECT_EQ(px(130, 235)[1], 224);
  // Stencil: the circle's centre, and its bounding box's corner outside it.
  EXPECT_EQ(px(170, 240)[0], 240);
  // This point is 28 units from the centre on both axes, about 39.6 away and so outside the radius
  // of 30, yet inside the yellow rectangle. Without the stencil it would be yellow.
  EXPECT_EQ(px(142, 212)[0], 224);

  const std::string name = s == 1 ? "frame_scene_1x" : "frame_scene_2x";
  const std::string err = compare_golden(name, w, f->h, img);
  EXPECT_TRUE(err.empty()) << err;
  EXPECT_EQ(headless_gpu().device->gl_error_count(), 0u);
}

// ---- text ------------------------------------------------------------------------------

class QuadRecorder : public GlyphBatchSink {
 public:
  void push_glyphs(GlyphPipeline p, const std::shared_ptr<void>& binding,
                   std::span<const UiTexVertex> v) override {
    // The vertices are copied because the span is only borrowed for the call. The binding is kept
    // as a bare address, used solely to recognise the texture later.
    ops.push_back({p, binding.get(), {v.begin(), v.end()}});
  }
  struct Op {
    GlyphPipeline pipeline;
    const void* binding;
    std::vector<UiTexVertex> vertices;
  };
  std::vector<Op> ops;
};

// A line through the glyph cache and the frame render equals its CPU rasters composited
// (source over) at the quads' positions: white on opaque black.
TEST(FrameText, GlyphQuadsShowTheirRasters) {
  test_support::TestFontSystem ts(test_support::shared_font_fixture());
  // U+FE0E asks for the text presentation: the primary face draws this emoji in outline.
  const std::string text = "Hello \u6f22\u5b57 \U0001F600\uFE0E";
  auto shape = [&](std::string_view t, FontProperties props, float size = 16.0f) {
    auto fs = ts.lock();
    std::vector<uint8_t> levels(t.size(), 0);
    return Font::resolve_runs(*fs, props, t, levels, size);
  };
  const TextShapedRes res = shape(text, FontProperties{});
  // The colour face's own line adds RGBA quads.
  const TextShapedRes colour =
      shape("\U0001F600", FontProperties{FontFamily::named("Noto Color Emoji")});
  // Wider than the RGBA page: a texture of its own.
  const TextShapedRes big =
      shape("\U0001F600", FontProperties{FontFamily::named("Noto Color Emoji")}, 300.0f);
  // Maps the font address found in a glyph key back to the face, so that the glyph can be
  // rasterised again. Groups without a font are skipped.
  std::map<const void*, const FontItem*> faces;
  for (const auto* r : {&res, &colour, &big}) {
    for (const auto& grp : r->groups) {
      if (grp.font) faces[grp.font->v.get()] = grp.font->v.get();
    }
  }
  ASSERT_GE(faces.size(), 3u);  // Latin, Han and colour emoji faces

  QuadRecorder quads;
  auto f = make_frame(
      420, 480, 1,
      [&](UiContextData& ctx) {
        Renderer::fill_rect(ctx, {0, 0, 420, 480}, 0xFF000000);
        draw_glyphs(ctx, 0xFFFFFFFF, res, 0, 1000, 4.3f, 22);
        draw_glyphs(ctx, 0xFFFFFFFF, colour, 0, 1000, 10, 46);
        draw_glyphs(ctx, 0xFFFFFFFF, big, 0, 1000, 20, 330);
        // The same frame again, into the recorder: the quads the frame drew.
        GlyphDraw d;
        // The recorder replaces only the destination of the quads. Scale, clip, text and positions
        // must stay equal to the `draw_glyphs` calls above, or the expected image would be built
        // for other places than the frame drew.
        d.scale = ctx.meta.view_scale.scale;
        d.clip = Renderers::current_clip(ctx);
        d.sink = &quads;
        ctx.glyph_cache->prepare(d, 0xFFFFFFFF, res, 0, 1000, 4.3f, 22);
        ctx.glyph_cache->prepare(d, 0xFFFFFFFF, colour, 0, 1000, 10, 46);
        ctx.glyph_cache->prepare(d, 0xFFFFFFFF, big, 0, 1000, 20, 330);
      },
      gpu::TextureFormat::Rgba8Unorm, 1);
  ASSERT_TRUE(draw_frame(*f));
  const auto img = pixels(*f);
  const uint32_t w = f->w, h = f->h;

  std::vector<float> expected(size_t{w} * h * 4, 0.0f);
  // Opaque black to begin with. The blending below touches only the three colour channels, so
  // alpha stays 1.
  for (size_t i = 3; i < expected.size(); i += 4) expected[i] = 1;
  GlyphCache* cache = nullptr;
  {
    auto g = f->view.ctx.lock();
    cache = g->glyph_cache.get();
  }
  int alpha_quads = 0, rgba_quads = 0, own_quads = 0;
  for (const auto& op : quads.ops) {
    ASSERT_NE(op.pipeline, GlyphPipeline::AlphaBitmap);
    const bool own = op.pipeline == GlyphPipeline::RgbaBitmap;
    own_quads += own;
    const uint8_t format = op.pipeline == GlyphPipeline::AlphaArray ? 0 : 1;
    // Only atlas quads depend on the page size. For a glyph with its own texture the match goes by
    // the binding, and the texel position serves just the failure message.
    const auto page = static_cast<float>(cache->atlas(format).packer().page_size());
    // Strips of 4 vertices a quad (tl, bl, tr, br), joined by two repeated vertices.
    for (size_t q = 0; q + 4 <= op.vertices.size(); q += 6) {
      const UiTexVertex& tl = op.vertices[q];
      const UiTexVertex& br = op.vertices[q + 3];
      // Turns normalised texture coordinates back into texels; rounding removes the float error.
      // On a page of 1024 texels, 0.125 is column 128.
      const auto sx = static_cast<uint32_t>(std::lround(tl.tx * page));
      const auto sy = static_cast<uint32_t>(std::lround(tl.ty * page));
      const GlyphKey* key = nullptr;
      // A quad does not say which glyph it shows, so the cache is searched for the entry in the
      // same page layer and slot, or for the one owning the bound texture.
      for (const auto& [k, e] : cache->entries()) {
        const bool in_atlas = !own && e.location == GlyphLocation::Atlas && e.format == format &&
                              e.slot.layer == tl.aux && e.slot.x == sx && e.slot.y == sy;
        const bool own_texture =
            own && e.location == GlyphLocation::Texture && e.texture.get() == op.binding;
        if (in_atlas || own_texture) key = &k;
      }
      ASSERT_NE(key, nullptr) << "a quad with no glyph at " << sx << "," << sy;
      // The key stores the size in quarters, so 64 stands for 16. The subpixel step becomes a
      // fraction of a pixel by dividing by the number of steps used at that size.
      const float size = static_cast<float>(key->size) / 4;
      const float shift =
          static_cast<float>(key->subpixel) / static_cast<float>(subpixel_steps(size));
      auto cpu = rasterise_glyph(*faces.at(key->font), key->glyph, size, shift, 4096);
      ASSERT_TRUE(cpu);
      const uint32_t bw = cpu->bitmap.width, bh = cpu->bitmap.height();
      // The quad must be exactly as large as the bitmap: one texel per pixel, without which the
      // direct copy below could not predict the frame.
      ASSERT_EQ(static_cast<uint32_t>(std::lround(br.x - tl.x)), bw);
      ASSERT_EQ(static_cast<uint32_t>(std::lround(br.y - tl.y)), bh);
      const bool is_rgba = cpu->bitmap.format == RasterFormat::Rgba;
      EXPECT_EQ(is_rgba, format == 1);
      (is_rgba ? rgba_quads : alpha_quads)++;
      const auto x0 = static_cast<int>(std::lround(tl.x)), y0 = static_cast<int>(std::lround(tl.y));
      for (uint32_t y = 0; y < bh; ++y) {
        for (uint32_t x = 0; x < bw; ++x) {
          const int px = x0 + static_cast<int>(x), py = y0 + static_cast<int>(y);
          if (px < 0 || py < 0 || px >= static_cast<int>(w) || py >= static_cast<int>(h)) continue;
          float* dst = &expected[(size_t(py) * w + size_t(px)) * 4];
          const size_t i = size_t{y} * bw + x;
          float src[4];
          if (is_rgba) {
            for (int c = 0; c < 4; ++c) src[c] = cpu->bitmap.pixels[i * 4 + c] / 255.0f;
          } else {
            // White text at partial coverage: in premultiplied form colour and alpha both equal
            // the coverage.
            src[0] = src[1] = src[2] = src[3] = cpu->bitmap.pixels[i] / 255.0f;
          }
          // Source over with premultiplied colour. Coverage 0.5 over black gives 0.5; a second
          // glyph of 0.5 on the same pixel gives 0.5 + 0.5 * 0.5 = 0.75.
          for (int c = 0; c < 3; ++c) dst[c] = src[c] + dst[c] * (1 - src[3]);
        }
      }
    }
  }
  EXPECT_GE(alpha_quads, 8);  // "Hello", the two Han characters and the outline emoji
  EXPECT_EQ(rgba_quads, 2);   // the colour emoji, in the atlas and in a texture of its own
  EXPECT_EQ(own_quads, 1);
  // One batch per texture and line: the alpha line, the colour line, the large emoji.
  EXPECT_EQ(quads.ops.size(), 3u);
  std::vector<uint8_t> want(expected.size());
  for (size_t i = 0; i < want.size(); ++i) {
    want[i] = static_cast<uint8_t>(std::lround(std::clamp(expected[i], 0.0f, 1.0f) * 255));
  }
  const std::string err = compare_images("frame_text", w, h, img, want, 2, 0);
  EXPECT_TRUE(err.empty()) << err;
  EXPECT_EQ(headless_gpu().device->gl_error_count(), 0u);
}

// ---- the frame's failure paths -------------------------------------------------------

TEST(RenderToGpu, StatusesFlagsAndTheQueueLimit) {
  auto f = make_frame(40, 30, 1, [](UiContextData& ctx) {
    Renderer::fill_rect(ctx, {0, 0, 10, 10}, 0xFF0000FF);
  });
  ASSERT_TRUE(draw_frame(*f));
  EXPECT_EQ(f->surface.present_count(), 1u);
  auto g = f->view.ctx.lock();
  // A repaint after a resize, before the passes ran, draws nothing.
  g->render_flags.view_resized = 1;
  EXPECT_FALSE(UiView::render_to_gpu(*g, f->surface));
  g->render_flags.view_resized = 0;

  struct Case {
    gpu::SurfaceStatus status;
    bool outdated;
    const char* log;
  } cases[] = {{gpu::SurfaceStatus::Suboptimal, true, ""},
               {gpu::SurfaceStatus::Outdated, true, ""},
               {gpu::SurfaceStatus::Lost, false, "Surface lost"},
               {gpu::SurfaceStatus::Timeout, false, ""}};
  for (const Case& c : cases) {
    // Cleared for each status, so that a flag set by the case before cannot pass for this one's
    // result.
    g->render_flags.surface_outdated = 0;
    f->surface.set_acquire_status(c.status);
    bool ok = true;
    const std::string out =
        test_support::captured_stdout([&] { ok = UiView::render_to_gpu(*g, f->surface); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(g->render_flags.surface_outdated, c.outdated ? 1 : 0) << int(c.status);
    if (*c.log) {
      EXPECT_NE(out.find(c.log), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    }
  }
  f->surface.set_acquire_status(gpu::SurfaceStatus::Good);
  // Three frames unfinished: the next one waits.
  g->in_flight->store(3);
  const std::string out =
      test_support::captured_stdout([&] { EXPECT_FALSE(UiView::render_to_gpu(*g, f->surface)); });
  EXPECT_NE(out.find("Delay render queue full: 3"), std::string::npos) << out;
  g->in_flight->store(0);
  // Still the one frame from the start: neither the bad statuses nor the full queue presented
  // anything.
  EXPECT_EQ(f->surface.present_count(), 1u);
  // The work-done callback brings the counter back down.
  EXPECT_TRUE(UiView::render_to_gpu(*g, f->surface));
  headless_gpu().device->poll(gpu::PollMode::Wait);
  EXPECT_EQ(g->in_flight->load(), 0u);
}

TEST(RenderToGpu, FrameCopyByTheSurfaceFormat) {
  // The fill has to be a middle grey. Black and white are the same before and after sRGB encoding,
  // so they could not tell the two copy paths apart.
  for (auto fmt : {gpu::TextureFormat::Rgba8Unorm, gpu::TextureFormat::Rgba8UnormSrgb}) {
    auto f = make_frame(
        8, 8, 1,
        [](UiContextData& ctx) {
          Renderer::fill_rect(ctx, {0, 0, 8, 8}, 0xFF808080);
        },
        fmt, 1);
    ASSERT_TRUE(draw_frame(*f));
    const auto img = pixels(*f);
    // Both show 128: the plain copy as it is, the sRGB path by decoding what the sRGB
    // surface encodes again (the plain pipeline there would show about 188).
    EXPECT_NEAR(img[0], 128, 1) << int(fmt);
    EXPECT_EQ(img[3], 255);
  }
}

TEST(ShadowMask, LargerThanTheViewRendersInItsOwnTextures) {
  // L = ceil(radius + 2 blur + 1 px) = 140 pixels, above both sides of the view.
  const float radius = 39, blur = 50;
  std::optional<ShadowCacheEntry> entry;
  // The callback is empty and no frame is drawn: the test needs only the context, on which it
  // renders the mask directly while holding the lock.
  auto f = make_frame(120, 90, 1, [](UiContextData&) {});
  auto g = f->view.ctx.lock();
  const ShadowKey key = ShadowKey::make(radius, blur, 1);
  ASSERT_EQ(ShadowCacheV4::mask_side(key, 1), 140u);
  entry = ShadowCacheV4::render(*g, key);
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->side, 140u);
  const auto px = gpu::read_texture_rgba(headless_gpu().device, *entry->mask.texture);
  auto a = [&](uint32_t x, uint32_t y) { return px[(size_t{y} * 140 + x) * 4]; };
  // Transparent at the outer corner, opaque deep inside, rising along the diagonal.
  EXPECT_LT(a(0, 0), 10);
  EXPECT_GT(a(139, 139), 245);
  EXPECT_LT(a(40, 40), a(80, 80));
  EXPECT_EQ(headless_gpu().device->gl_error_count(), 0u);
}

TEST(RenderToGpu, BadStyleValuesDrawWithoutErrors) {
  auto f = make_frame(60, 40, 1, [](UiContextData& ctx) {
    // Each value stands in turn for the radius, shadow offset and blur together, for the blur
    // alone beside a sound radius, for two sides of the rectangle, and for the clip's sides.
    for (float bad : {NAN, INFINITY, 1e30f, 1e6f}) {
      BoxStyle s = box_style(bad, {Color::rgba(0, 0, 0, 128), {bad, 2}, bad});
      draw_styled(ctx, s, {5, 5, 50, 30});
      draw_styled(ctx, box_style(4, {Color::rgba(0, 0, 0, 128), {0, 0}, bad}), {5, 5, 50, 30});
      draw_styled(ctx, box_style(4, {Color::rgba(0, 0, 0, 128), {0, 0}, 3}), {bad, 5, 50, bad});
      RenderOps::push_clip(Renderers::current(ctx), ctx.render, {bad, -bad, bad, 5});
    }
  });
  // Whatever is logged is captured and ignored. The test asks that the frame is still presented
  // and that the device counts no error; how it looks is left open.
  test_support::captured_stdout([&] { EXPECT_TRUE(draw_frame(*f)); });
  EXPECT_EQ(headless_gpu().device->gl_error_count(), 0u);
}

}  // namespace
}  // namespace orbgui
