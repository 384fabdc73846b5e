/*
 * Draws small scenes into offscreen 16 × 16 targets, reads the pixels back and compares them with
 * images computed on the CPU. A test fills buffers or textures, lists its draws, runs them through
 * `main_pass` (multisample and stencil) or `plain_pass` (one sample, no stencil), then builds the
 * expected image with `filled` and `paint` from blend, blur or gradient formulas. The contexts are
 * cached and shared between tests, so a test has to write the buffer contents and texels it
 * depends on before drawing. The last two tests check construction and bitmap sizes instead of
 * blending.
 */
#include "orbgui/ui/ui_context/ui_gpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "orbgui/gpu/encoder.h"
#include "orbgui/gpu/readback.h"
#include "orbgui/test_support/font_fixture.h"
#include "orbgui/test_support/gpu_fixture.h"

// A named namespace: the GPU names it takes in stay out of the test files built beside it.
namespace orbgui::ui_gpu_test {
namespace {

using namespace gpu;
using test_support::compare_rgba;
using test_support::headless_gpu;

// A power of two, so 1/16, the texel step handed to the blur shader, is exact in a float. A full
// RGBA row is 64 bytes.
constexpr uint32_t kW = 16;
constexpr uint32_t kH = 16;

using Px = std::array<uint8_t, 4>;

// Puts red in the lowest byte, so {0, 255, 0, 64} becomes 0x4000FF00. Alpha is widened to unsigned
// before its shift: as a promoted int, a value of 128 or more shifted by 24 would reach the sign
// bit.
uint32_t pack(Px c) {
  return c[0] | (c[1] << 8) | (c[2] << 16) | (static_cast<uint32_t>(c[3]) << 24);
}

// One context per sample count for the whole run: 16 × 16 pixels at scale 1, so logical
// units are pixels.
UiContextGpu& ctx(uint32_t samples) {
  // The map lives until the process ends and holds pointers, so a returned reference stays valid
  // while further sample counts are added. Tests share the targets and buffers in it, including
  // whatever an earlier test left there.
  static std::map<uint32_t, std::unique_ptr<UiContextGpu>> made;
  auto& slot = made[samples];
  if (!slot) {
    const auto& g = headless_gpu();
    // Zoom 1.1 times 0.5 is below 1, so the scale is 1.
    auto r =
        UiContextGpu::create({g.device, g.queue, TextureFormat::Rgba8Unorm, kW, kH, 0.5f, samples});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    slot = std::move(*r);
  }
  return *slot;
}

template <class V>
std::shared_ptr<Buffer> vertices(const std::vector<V>& v) {
  // The records go up as they lie in memory, so V has to be one of the packed vertex structs whose
  // layout the pipeline reads. The returned handle is what keeps the buffer alive, and `Draw`
  // holds it until the pass has been recorded.
  return headless_gpu().device->create_buffer_init(
      {"test vertices", v.size() * sizeof(V), BufferUsage::Vertex},
      {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(V)});
}

// One draw call. The defaults suit a quad drawn as a strip outside any clip: four vertices,
// stencil reference 0. The pipeline and bind group are borrowed and must outlive the pass; only
// the vertex buffer is owned. `dynamic_offsets` matters to the gradient group, which picks its
// uniform slot by offset.
struct Draw {
  const RenderPipeline* pipeline;
  const BindGroup* group1 = nullptr;
  std::shared_ptr<Buffer> vb;
  uint32_t count = 4;
  uint32_t stencil_reference = 0;
  std::vector<uint32_t> dynamic_offsets = {};
};

// The main pass as frames run it: the multisample texture resolved into the render
// texture (or the render texture itself with one sample), with the stencil texture.
void main_pass(UiContextGpu& g, Px clear, const std::vector<Draw>& draws) {
  const UiRenderTargets& t = g.targets;
  CommandEncoder enc = g.device->create_command_encoder("test main pass");
  RenderPassDescriptor pd;
  // Both branches leave the finished pixels in the render texture, so the tests read the same
  // texture whatever the sample count. With several samples it is the resolve target; with one it
  // is drawn to directly and there is nothing to resolve.
  const bool msaa = g.sample_count > 1;
  pd.color_attachment = {msaa ? t.msaa_view.get() : t.render_view.get(),
                         msaa ? t.render_view.get() : nullptr,
                         LoadOp::Clear,
                         {clear[0] / 255.0, clear[1] / 255.0, clear[2] / 255.0, clear[3] / 255.0}};
  // Attached even when no draw clips, because the main pass pipelines are used together with a
  // stencil. Draws with reference 0 rely on the stencil being 0 where they land.
  pd.depth_stencil_attachment = RenderPassDepthStencilAttachment{t.stencil_view.get()};
  auto pass = enc.begin_render_pass(pd);
  // Draws run in list order, and that order matters: later ones blend over earlier ones, and the
  // clip draws change the stencil level that later ones are tested against.
  for (const Draw& d : draws) {
    pass->set_pipeline(*d.pipeline);
    pass->set_stencil_reference(d.stencil_reference);
    pass->set_bind_group(0, *g.ui_meta_bind_group);
    // Triangle and clip pipelines use only the meta group, so their draws leave `group1` null.
    if (d.group1) pass->set_bind_group(1, *d.group1, d.dynamic_offsets);
    pass->set_vertex_buffer(0, *d.vb);
    pass->draw(d.count);
  }
}

// A single-sample pass into `view`, no stencil.
void plain_pass(UiContextGpu& g, const TextureView& view, Px clear, const Draw& d,
                const BindGroup* group0) {
  // The pipeline has to be a one-sample one without stencil, since the pass offers neither. `view`
  // must not be a texture that the draw's bind group samples: the x blur, for example, reads the
  // render texture and writes the blur texture.
  CommandEncoder enc = g.device->create_command_encoder("test pass");
  RenderPassDescriptor pd;
  pd.color_attachment = {&view,
                         nullptr,
                         LoadOp::Clear,
                         {clear[0] / 255.0, clear[1] / 255.0, clear[2] / 255.0, clear[3] / 255.0}};
  auto pass = enc.begin_render_pass(pd);
  pass->set_pipeline(*d.pipeline);
  if (group0) pass->set_bind_group(0, *group0);
  if (d.group1) pass->set_bind_group(1, *d.group1, d.dynamic_offsets);
  pass->set_vertex_buffer(0, *d.vb);
  pass->draw(d.count);
}

std::vector<uint8_t> read(UiContextGpu& g, const Texture& t) {
  return read_texture_rgba(g.device, t);
}

// Repeats the four channels over a tightly packed image, the layout that `queue->write_texture` is
// given here with `kW * 4` bytes per row.
std::vector<uint8_t> filled(Px c, uint32_t w = kW, uint32_t h = kH) {
  std::vector<uint8_t> v(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < v.size(); ++i) v[i] = c[i % 4];
  return v;
}

// Sets the pixels of [x0, x1) × [y0, y1) of `img` to fn(x, y).
template <class F>
void paint(std::vector<uint8_t>& img, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, F fn,
           uint32_t w = kW) {
  // The rectangle has to lie inside the image; nothing is checked. Pixel (7, 2) of a 16 wide image
  // starts at byte (2 * 16 + 7) * 4 = 156. A later call overwrites an earlier one, so overlapping
  // areas are painted in drawing order.
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = x0; x < x1; ++x) {
      Px c = fn(x, y);
      std::copy(c.begin(), c.end(), img.begin() + (y * w + x) * 4);
    }
  }
}

// Clamps, then rounds to the nearest step, as storing into an 8-bit normalised texture does. The
// clamp comes first because blur sums can pass 1, and casting a value above 255 would wrap.
uint8_t to8(float v) {
  return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

// Straight-alpha "over" as the alpha blend state computes it.
Px alpha_over(Px s, Px d) {
  // Colour is weighted by the source alpha, but alpha itself is added with weight one. {255, 0, 0,
  // 128} over {51, 102, 153, 255}: red is 128 + 51 * 127 / 255 = 153.4, giving {153, 51, 76, 255}.
  // Over transparent black the result is the source with its colour multiplied by alpha.
  const float a = s[3] / 255.0f;
  Px o;
  for (int i = 0; i < 3; ++i) o[i] = to8(s[i] / 255.0f * a + d[i] / 255.0f * (1 - a));
  o[3] = to8(a + d[3] / 255.0f * (1 - a));
  return o;
}

// The source colour already contains its alpha, so it is added whole and only the destination is
// weighted. {50, 25, 0, 100} over {51, 102, 153, 255} adds 31, 62, 93 and 155, giving {81, 87, 93,
// 255}.
Px premultiplied_over(Px s, Px d) {
  const float a = s[3] / 255.0f;
  Px o;
  for (int i = 0; i < 4; ++i) o[i] = to8(s[i] / 255.0f + d[i] / 255.0f * (1 - a));
  return o;
}

// A quad as a strip of UiVertex, the pixels [x0, x1) × [y0, y1).
std::vector<UiVertex> quad(float x0, float y0, float x1, float y1, Px c) {
  // Strip order: top left, bottom left, top right, bottom right, with y growing downwards. The
  // tests that need a triangle list reuse these corners as 0, 1, 2 and 2, 1, 3.
  const uint32_t p = pack(c);
  return {{p, x0, y0}, {p, x0, y1}, {p, x1, y0}, {p, x1, y1}};
}
// The texture coordinates span the whole texture whatever the quad's size. `color` is the tint for
// masks and is replaced by the opacity's bits in the opacity test; `aux` selects the glyph layer.
std::vector<UiTexVertex> tex_quad(float x0, float y0, float x1, float y1, uint32_t color,
                                  uint32_t aux = 0) {
  return {{color, 0, 0, x0, y0, aux},
          {color, 0, 1, x0, y1, aux},
          {color, 1, 0, x1, y0, aux},
          {color, 1, 1, x1, y1, aux}};
}

// Opaque, with the channels at 0.2, 0.4 and 0.6, so swapped channels change the expected image and
// any blend over it keeps alpha at 255.
const Px kBackground = {51, 102, 153, 255};

// Runs each test once per sample count against the cached context for that count.
class UiPipelines : public testing::TestWithParam<uint32_t> {
 protected:
  UiContextGpu& g() { return ctx(GetParam()); }
  // The comparison name carries the sample count, as in "solid_4x" and "solid_1x", so the two runs
  // of one test stay apart.
  std::string name(const char* what) { return fmt::format("{}_{}x", what, GetParam()); }
  // A GL error need not change a pixel, so the device's error count is checked after each test as
  // well as the image.
  void TearDown() override { EXPECT_EQ(headless_gpu().device->gl_error_count(), 0u); }
};

INSTANTIATE_TEST_SUITE_P(SampleCounts, UiPipelines, testing::Values(4u, 1u),
                         [](const auto& info) { return fmt::format("samples{}", info.param); });

TEST_P(UiPipelines, TargetsFollowTheSampleCount) {
  const UiRenderTargets& t = g().targets;
  EXPECT_EQ(g().sample_count, GetParam());
  // A single-sample context draws straight into the render texture, so it has no multisample
  // texture. The stencil must have the pass's sample count because it is attached beside the
  // colour target.
  EXPECT_EQ(t.msaa_texture != nullptr, GetParam() == 4);
  EXPECT_EQ(t.stencil_texture->sample_count(), GetParam());
  EXPECT_EQ(t.render_texture->label(), "ctx render texture");
  EXPECT_EQ(t.render_texture->width(), kW);
  for (const auto& [label, p] : g().pipelines()) {
    // Pipelines that draw into plain textures or onto the surface stay at one sample in a
    // multisampled context. They are recognised by label here, so renaming one moves it into the
    // group expected to follow the context's count.
    const bool single = label.find("no_msaa") != std::string_view::npos ||
                        label.find("frame_copy") != std::string_view::npos;
    EXPECT_EQ(p->sample_count(), single ? 1u : GetParam()) << label;
  }
  EXPECT_EQ(g().pipelines().size(), 20u);
}

TEST_P(UiPipelines, SolidListAndStripBlendOverTheBackgroundAtTheTopLeft) {
  const Px red = {255, 0, 0, 128};
  const Px green = {0, 255, 0, 64};
  // The strip covers the top-left 6 × 4 pixels; the list two triangles of the rect right of it.
  auto list_quad = quad(8, 0, 12, 4, green);
  // The strip's two triangles written out. The second starts 2, 1 so that both wind the same way
  // and share the diagonal between corners 1 and 2; a pixel on that diagonal must be blended once,
  // or the translucent green would show a seam.
  std::vector<UiVertex> list = {list_quad[0], list_quad[1], list_quad[2],
                                list_quad[2], list_quad[1], list_quad[3]};
  main_pass(g(), kBackground,
            {{g().triangle_strip_pipeline.get(), nullptr, vertices(quad(0, 0, 6, 4, red))},
             {g().triangle_list_pipeline.get(), nullptr, vertices(list), 6}});
  // Both shapes touch row 0 and end at row 4, so an image read back upside down does not match.
  // Columns 6 and 7 stay background, which fixes the edge between the shapes.
  auto expected = filled(kBackground);
  paint(expected, 0, 0, 6, 4, [&](auto, auto) { return alpha_over(red, kBackground); });
  paint(expected, 8, 0, 12, 4, [&](auto, auto) { return alpha_over(green, kBackground); });
  auto err = compare_rgba(name("solid"), kW, kH, read(g(), *g().targets.render_texture), expected);
  EXPECT_TRUE(err.empty()) << err;
}

TEST_P(UiPipelines, BitmapAsItIsPremultipliedAndReplace) {
  const Px texel = {200, 100, 50, 128};
  // One texel, so filtering and texture coordinates cannot alter the colour and only the blend
  // state differs between the cases.
  auto bmp = upload_rgba_bitmap(g(), 1, std::vector<uint8_t>(texel.begin(), texel.end()));
  struct Case {
    const char* why;
    const RenderPipeline* pipeline;
    Px expected;
  };
  // The same texel through three blends. Straight alpha gives {126, 101, 101, 255}; premultiplied
  // adds the colour unscaled and gives {225, 151, 126, 255}; replace stores {200, 100, 50, 128},
  // alpha included. Each case clears the target first, so none sees the previous result.
  for (const Case& c : {
           Case{"alpha blend", g().bitmap_pipeline.get(), alpha_over(texel, kBackground)},
           Case{"premultiplied", g().bitmap_pipeline_pm.get(),
                premultiplied_over(texel, kBackground)},
           Case{"replace", g().bitmap_pipeline_replace.get(), texel},
       }) {
    main_pass(g(), kBackground,
              {{c.pipeline, bmp.bind_group.get(), vertices(tex_quad(2, 2, 10, 10, 0))}});
    auto expected = filled(kBackground);
    paint(expected, 2, 2, 10, 10, [&](auto, auto) { return c.expected; });
    auto err = compare_rgba(name(c.why), kW, kH, read(g(), *g().targets.render_texture), expected);
    EXPECT_TRUE(err.empty()) << c.why << ": " << err;
  }
}

TEST_P(UiPipelines, AlphaBitmapTintsTheMaskAndMaskZeroGivesAlphaZero) {
  const Px tint = {0, 255, 0, 255};
  auto half = create_alpha_bitmap_texture(g(), 1, std::vector<uint8_t>{128});
  auto none = create_alpha_bitmap_texture(g(), 1, std::vector<uint8_t>{0});
  // Cleared to transparent so that the written alpha is visible: over an opaque background the
  // blend would return 255 for any source alpha.
  const Px clear = {0, 0, 0, 0};
  main_pass(g(), clear,
            {{g().alpha_bitmap_pipeline.get(), half.bind_group.get(),
              vertices(tex_quad(0, 0, 8, 8, pack(tint)))},
             {g().alpha_bitmap_pipeline.get(), none.bind_group.get(),
              vertices(tex_quad(8, 8, 16, 16, pack(tint)))}});
  auto expected = filled(clear);
  // The mask scales the tint's alpha, 255 * 128 / 255 = 128, and blending onto nothing then stores
  // {0, 128, 0, 128}. The second quad has no paint of its own, since a mask of 0 must leave the
  // cleared pixels alone.
  paint(expected, 0, 0, 8, 8, [&](auto, auto) { return alpha_over({0, 255, 0, 128}, clear); });
  auto err =
      compare_rgba(name("alpha_bitmap"), kW, kH, read(g(), *g().targets.render_texture), expected);
  EXPECT_TRUE(err.empty()) << err;
}

TEST_P(UiPipelines, OpacityHalvesAPremultipliedLayer) {
  const Px layer = {100, 50, 0, 200};  // premultiplied
  const auto& t = g().targets;
  g().queue->write_texture({t.opacity_texture.get(), 0, {}}, filled(layer), {0, kW * 4, kH},
                           {kW, kH, 1});
  std::vector<UiTexVertex> v;
  // The opacity travels as float bits in the slot that otherwise holds the packed colour, so the 0
  // passed to `tex_quad` is dropped and only positions and texture coordinates are kept.
  for (const auto& q : tex_quad(4, 4, 12, 12, 0)) {
    v.push_back(UiTexVertex::with_opacity(0.5f, q.tx, q.ty, q.x, q.y));
  }
  main_pass(g(), kBackground,
            {{g().opacity_pipeline.get(), t.opacity_bindgroup.get(), vertices(v)}});
  auto expected = filled(kBackground);
  // Opacity 0.5 scales all four channels, {100, 50, 0, 200} to {50, 25, 0, 100}. Scaling alpha
  // alone would leave colour brighter than a premultiplied texel may be. Over the background this
  // gives {81, 87, 93, 255}.
  paint(expected, 4, 4, 12, 12, [&](auto, auto) {
    return premultiplied_over({50, 25, 0, 100}, kBackground);
  });
  auto err = compare_rgba(name("opacity"), kW, kH, read(g(), *t.render_texture), expected);
  EXPECT_TRUE(err.empty()) << err;
}

TEST_P(UiPipelines, GlyphArraysPickTheLayerByAux) {
  auto& gg = g();
  TextureDescriptor desc;
  desc.label = "glyph atlas";
  // Four layers of one texel: the third size is the layer count of a 2D array, not a depth.
  desc.size = {1, 1, 4};
  desc.dimension = TextureDimension::D2Array;
  desc.usage = TextureUsage::TextureBinding | TextureUsage::CopyDst;
  auto atlas = gg.device->create_texture(desc);
  // Layer i holds (30 i + 10, 20, 90 - 20 i, 40 i + 100), premultiplied as colour glyphs are;
  // the mask reads red.
  std::vector<uint8_t> layers;
  // Layer 0 becomes {10, 20, 90, 100} and layer 3 becomes {100, 20, 30, 220}. Colours stay at or
  // below their alpha, as premultiplied texels must, and red differs from alpha, so a mask taken
  // from the wrong channel is caught.
  for (uint32_t i = 0; i < 4; ++i) {
    for (uint8_t b : Px{uint8_t(30 * i + 10), 20, uint8_t(90 - 20 * i), uint8_t(40 * i + 100)})
      layers.push_back(b);
  }
  // One write covers all layers: a row is 4 bytes and a layer one row, so layer i starts at byte 4
  // * i.
  gg.queue->write_texture({atlas.get(), 0, {}}, layers, {0, 4, 1}, {1, 1, 4});
  auto view = atlas->create_view();
  auto sampler = gg.device->create_sampler({"glyph sampler"});
  // Binding 0 is the texture view and binding 1 the sampler, the order the glyph layout expects.
  BindGroupDescriptor bd{"glyph group", gg.glyph_array_texture_bind_group_layout.get(), {}};
  bd.entries.push_back({0, {nullptr, 0, 0, view.get(), nullptr}});
  bd.entries.push_back({1, {nullptr, 0, 0, nullptr, sampler.get()}});
  auto group = gg.device->create_bind_group(bd);
  const Px tint = {255, 255, 255, 255};
  main_pass(
      gg, kBackground,
      {{gg.glyph_alpha_array_pipeline.get(), group.get(),
        vertices(tex_quad(0, 0, 8, 8, pack(tint), 0))},
       {gg.glyph_alpha_array_pipeline.get(), group.get(),
        vertices(tex_quad(8, 0, 16, 8, pack(tint), 3))},
       {gg.glyph_rgba_array_pipeline.get(), group.get(), vertices(tex_quad(0, 8, 8, 16, 0, 0))},
       {gg.glyph_rgba_array_pipeline.get(), group.get(), vertices(tex_quad(8, 8, 16, 16, 0, 3))}});
  auto layer = [&](uint32_t i) {
    return Px{layers[i * 4], layers[i * 4 + 1], layers[i * 4 + 2], layers[i * 4 + 3]};
  };
  // The upper quads tint white by the mask, the lower ones show the texel itself. For layer 0 the
  // mask of 10 gives {59, 108, 157, 255}, for layer 3 the mask of 100 gives {131, 162, 193, 255};
  // a layer index that is ignored would make left and right equal.
  auto expected = filled(kBackground);
  paint(expected, 0, 0, 8, 8, [&](auto, auto) {
    return alpha_over({255, 255, 255, layer(0)[0]}, kBackground);
  });
  paint(expected, 8, 0, 16, 8, [&](auto, auto) {
    return alpha_over({255, 255, 255, layer(3)[0]}, kBackground);
  });
  paint(expected, 0, 8, 8, 16,
        [&](auto, auto) { return premultiplied_over(layer(0), kBackground); });
  paint(expected, 8, 8, 16, 16,
        [&](auto, auto) { return premultiplied_over(layer(3), kBackground); });
  auto err = compare_rgba(name("glyph"), kW, kH, read(gg, *gg.targets.render_texture), expected);
  EXPECT_TRUE(err.empty()) << err;
}

// ---- blur ----

std::vector<UiBlurVertex> blur_quad(uint32_t index) {
  // The quad fills the target, so its corners are the same in the x pass's and the y pass's frame
  // and one set of vertices serves both passes.
  return {{index, {0, 0}, {0, 0}},
          {index, {0, kH}, {0, kH}},
          {index, {kW, 0}, {kW, 0}},
          {index, {kW, kH}, {kW, kH}}};
}

// The blur a CPU computes: taps at whole texels, clamped to the edge, scaled by rectify.
std::vector<uint8_t> cpu_blur(const std::vector<uint8_t>& src, bool along_x,
                              const std::vector<float>& w, float rectify) {
  // Rounds to 8 bits at the end of each direction, as the blur texture between the passes does, so
  // calling it twice models the two passes rather than one exact 2D blur.
  std::vector<uint8_t> out(src.size());
  // Coordinates are signed because taps run past the edge before clamping: at x = 0 the tap two
  // texels to the left reads column 0 again.
  auto at = [&](int x, int y, int ch) {
    x = std::clamp(x, 0, int(kW) - 1);
    y = std::clamp(y, 0, int(kH) - 1);
    return src[(y * kW + x) * 4 + ch] / 255.0f;
  };
  for (int y = 0; y < int(kH); ++y) {
    for (int x = 0; x < int(kW); ++x) {
      for (int ch = 0; ch < 4; ++ch) {
        // `w` holds the centre weight and one side only. The centre counts once and each other
        // weight is used for a pair of opposite taps, so a set is normalised when w[0] + 2 * (the
        // rest) is 1.
        float c = at(x, y, ch) * w[0];
        for (int i = 1; i < int(w.size()); ++i) {
          const int dx = along_x ? i : 0;
          const int dy = along_x ? 0 : i;
          c += (at(x - dx, y - dy, ch) + at(x + dx, y + dy, ch)) * w[i];
        }
        out[(y * kW + x) * 4 + ch] = to8(c * rectify);
      }
    }
  }
  return out;
}

TEST_P(UiPipelines, BlurXAndYMatchACpuConvolution) {
  auto& gg = g();
  const auto& t = gg.targets;
  // A source with edges in both directions: a bright cross on a dark field.
  auto src = filled({10, 20, 30, 255});
  paint(src, 7, 0, 9, kH, [](auto, auto) { return Px{250, 200, 100, 255}; });
  paint(src, 0, 5, kW, 6, [](auto, auto) { return Px{0, 255, 255, 128}; });
  struct Case {
    const char* why;
    std::vector<float> weights;
  };
  for (const Case& c :
       {Case{"one tap", {1.0f}}, Case{"five taps", {0.3f, 0.2f, 0.1f, 0.04f, 0.01f}}}) {
    float sum = c.weights[0];
    for (size_t i = 1; i < c.weights.size(); ++i) sum += 2 * c.weights[i];
    // The five weights sum to 0.3 + 2 * 0.35 = 1, so their factor is 1 apart from float rounding.
    // The single tap uses 0.5 so that the factor is visible: 200 becomes 100 after x and 50 after
    // y.
    const float rectify = c.weights.size() == 1 ? 0.5f : 1.0f / sum;
    // Two metas: index 1 is used, so the index is read, and the weights start at 2.
    std::vector<float> gauss = {9.0f, 9.0f};
    gauss.insert(gauss.end(), c.weights.begin(), c.weights.end());
    // Entry 0 is a decoy with weight 9 and factor 7, which would drive nonzero channels to 255 if
    // the vertex's index were ignored. Entry 1 starts at weight 2, just past the two decoy
    // weights.
    BlurMeta metas[2] = {{{1.0f / kW, 1.0f / kH}, 0, 1, 7.0f, 0},
                         {{1.0f / kW, 1.0f / kH}, 2, uint32_t(c.weights.size()), rectify, 0}};
    gg.queue->write_buffer(*gg.buf_blur_gauss_list, 0,
                           {reinterpret_cast<const uint8_t*>(gauss.data()), gauss.size() * 4});
    gg.queue->write_buffer(*gg.buf_blur_meta_list, 0,
                           {reinterpret_cast<const uint8_t*>(metas), sizeof metas});
    // Written again for each case, because the y pass of the previous case ended in this same
    // texture.
    gg.queue->write_texture({t.render_texture.get(), 0, {}}, src, {0, kW * 4, kH}, {kW, kH, 1});
    // x: the render texture into the blur texture, single sample.
    plain_pass(gg, *t.blur_view, {0, 0, 0, 0},
               {t.blur_x_no_msaa_pipeline.get(), t.blur_x_bindgroup.get(), vertices(blur_quad(1))},
               gg.ui_meta_bind_group.get());
    const auto want_x = cpu_blur(src, true, c.weights, rectify);
    auto err = compare_rgba(name(c.why) + "_blur_x", kW, kH, read(gg, *t.blur_texture), want_x);
    EXPECT_TRUE(err.empty()) << err;
    // y: the blur texture into the main pass (replace, clip test at level 0).
    main_pass(gg, kBackground,
              {{t.blur_y_pipeline.get(), t.blur_y_bindgroup.get(), vertices(blur_quad(1))}});
    // Continues from the CPU's x result, not from the blur texture read back, so rounding
    // differences of the first pass can carry into this comparison.
    const auto want_y = cpu_blur(want_x, false, c.weights, rectify);
    err = compare_rgba(name(c.why) + "_blur_y", kW, kH, read(gg, *t.render_texture), want_y, 2);
    EXPECT_TRUE(err.empty()) << err;
  }
}

TEST_P(UiPipelines, SingleSampleTrianglesAndTheShadowBlurs) {
  auto& gg = g();
  const auto& t = gg.targets;
  const Px clear = {0, 0, 0, 0};
  const Px c = {200, 40, 90, 160};
  // The single-sample triangles draw into a texture without stencil (the shadow shapes).
  auto q = quad(2, 2, 9, 7, c);
  std::vector<UiVertex> list = {q[0], q[1], q[2], q[2], q[1], q[3]};
  // Both primitives must give the same image: the quad blended onto nothing, {125, 25, 56, 160}.
  // The pass clears the shadow texture each time, so the second image owes nothing to the first.
  for (const auto& [p, v, n] :
       {std::tuple{gg.triangle_strip_no_msaa_pipeline.get(), vertices(q), 4u},
        std::tuple{gg.triangle_list_no_msaa_pipeline.get(), vertices(list), 6u}}) {
    plain_pass(gg, *t.shadow_view, clear, {p, nullptr, v, n}, gg.ui_meta_bind_group.get());
    auto expected = filled(clear);
    paint(expected, 2, 2, 9, 7, [&](auto, auto) { return alpha_over(c, clear); });
    auto err =
        compare_rgba(name(p->label().c_str()), kW, kH, read(gg, *t.shadow_texture), expected);
    EXPECT_TRUE(err.empty()) << err;
  }
  // One tap, rectify 1: the multisampled x blur copies the shadow texture into the frame
  // (replace), and the shadow y blur lays the blur texture over it premultiplied.
  const float one = 1.0f;
  const BlurMeta meta{{1.0f / kW, 1.0f / kH}, 0, 1, 1.0f, 0};
  gg.queue->write_buffer(*gg.buf_blur_gauss_list, 0, {reinterpret_cast<const uint8_t*>(&one), 4});
  gg.queue->write_buffer(*gg.buf_blur_meta_list, 0,
                         {reinterpret_cast<const uint8_t*>(&meta), sizeof meta});
  // Read back after the loop, so it holds the list pipeline's quad. The next pass must reproduce
  // it exactly, transparent surroundings included, which shows that the background is replaced and
  // not blended with.
  const auto shadow = read(gg, *t.shadow_texture);
  main_pass(gg, kBackground,
            {{t.blur_x_pipeline.get(), t.blur_shadow_x_bindgroup.get(), vertices(blur_quad(0))}});
  auto err = compare_rgba(name("blur_x_msaa"), kW, kH, read(gg, *t.render_texture), shadow);
  EXPECT_TRUE(err.empty()) << err;
  const Px layer = {60, 30, 0, 120};  // premultiplied
  // Filled directly instead of by an x pass, which tests the y pass's blend alone. The layer over
  // the background gives {87, 84, 81, 255}.
  gg.queue->write_texture({t.blur_texture.get(), 0, {}}, filled(layer), {0, kW * 4, kH},
                          {kW, kH, 1});
  main_pass(gg, kBackground,
            {{t.blur_shadow_y_pipeline.get(), t.blur_y_bindgroup.get(), vertices(blur_quad(0))}});
  err = compare_rgba(name("blur_shadow_y"), kW, kH, read(gg, *t.render_texture),
                     filled(premultiplied_over(layer, kBackground)));
  EXPECT_TRUE(err.empty()) << err;
}

// ---- gradients ----

struct CpuGradient {
  GradientUniforms u;
  std::vector<GradientStop> stops;

  float t(float qx, float qy, bool floor_mod = false) const {
    switch (u.gradient_type) {
      case 0: {
        const float dx = u.linear_end[0] - u.linear_start[0];
        const float dy = u.linear_end[1] - u.linear_start[1];
        // `t` is the projection of the point onto the line from start to end, divided by the
        // squared length. For (0, 0) to (16, 16), the point (4.5, 11.5) gives (72 + 184) / 512 =
        // 0.5. Without the length test, equal ends would divide by zero; 0 selects the first stop.
        const float dd = dx * dx + dy * dy;
        if (dd < 0.000001f) return 0;
        return std::clamp(((qx - u.linear_start[0]) * dx + (qy - u.linear_start[1]) * dy) / dd,
                          0.0f, 1.0f);
      }
      case 1:
        // A radius near 0 would divide by zero, so every point takes the first stop. Points beyond
        // the radius clamp to 1 and take the last.
        if (u.radius < 0.000001f) return 0;
        return std::clamp(std::hypot(qx - u.radial_center[0], qy - u.radial_center[1]) / u.radius,
                          0.0f, 1.0f);
      default: {
        const double pi = 3.141592653589793;
        const double tau = 6.283185307179586;
        const double a =
            std::atan2(qy - u.conic_center[1], qx - u.conic_center[0]) - u.angle * pi / 180.0;
        // With a dividend in [0, tau) the result lies in [0.25, 0.75). Subtracting the angle can
        // make it negative; a truncated remainder keeps that sign and gives a result below 0.25,
        // where a floored one would add a full turn and land half a unit higher. The image tests
        // use the truncated form.
        const double x = a + pi;
        const double rem =
            floor_mod ? x - tau * std::floor(x / tau) : x - tau * std::trunc(x / tau);
        return static_cast<float>(((rem - pi) / tau + 1) / 2);
      }
    }
  }

  Px sample(float t) const {
    auto color = [&](const GradientStop& s) { return std::array<float, 4>{s.r, s.g, s.b, s.a}; };
    // Starting from the last stop covers every position at or past it. There has to be at least
    // one stop, and positions must ascend.
    std::array<float, 4> c = color(stops.back());
    if (stops.size() < 2) {
      c = color(stops[0]);
    } else {
      t = std::clamp(t, 0.0f, 1.0f);
      // Taking the first stop up to and including its position also keeps the division below from
      // seeing a zero width. Two stops at 0.5 never reach the loop: up to 0.5 the first wins,
      // beyond it the last. Among inner stops, the segment before a duplicate pair matches first.
      if (t <= stops[0].pos) {
        c = color(stops[0]);
      } else if (t < stops.back().pos) {
        for (size_t i = 0; i + 1 < stops.size(); ++i) {
          const auto& a = stops[i];
          const auto& b = stops[i + 1];
          if (a.pos <= t && t <= b.pos) {
            // With stops at 0.2 (yellow) and 0.5 (green), a position of 0.35 gives f = 0.5 and the
            // colour (0.5, 1, 0). Colours are mixed with straight alpha; blending comes
            // afterwards.
            const float f = (t - a.pos) / (b.pos - a.pos);
            for (int k = 0; k < 4; ++k) c[k] = color(a)[k] + (color(b)[k] - color(a)[k]) * f;
            break;
          }
        }
      }
    }
    return {to8(c[0]), to8(c[1]), to8(c[2]), to8(c[3])};
  }
};

std::vector<UiGradientVertex> gradient_quad(uint32_t stop_offset) {
  // Every corner carries the same stop index, so it stays constant across the quad.
  return {{0, 0, stop_offset, 0},
          {0, kH, stop_offset, 0},
          {kW, 0, stop_offset, 0},
          {kW, kH, stop_offset, 0}};
}

GradientUniforms linear(float x0, float y0, float x1, float y1) {
  // Zeroed first, so the padding and the fields of the other gradient types hold defined bytes
  // when the struct is copied out. `stop_count` stays 0 here and has to be set before upload; the
  // same goes for `radial` and `conic`.
  GradientUniforms u{};
  u.gradient_type = 0;
  u.linear_start[0] = x0;
  u.linear_start[1] = y0;
  u.linear_end[0] = x1;
  u.linear_end[1] = y1;
  return u;
}
GradientUniforms radial(float cx, float cy, float r) {
  GradientUniforms u{};
  u.gradient_type = 1;
  u.radial_center[0] = cx;
  u.radial_center[1] = cy;
  u.radius = r;
  return u;
}
GradientUniforms conic(float cx, float cy, float angle) {
  GradientUniforms u{};
  u.gradient_type = 2;
  u.conic_center[0] = cx;
  u.conic_center[1] = cy;
  u.angle = angle;
  return u;
}

TEST_P(UiPipelines, GradientsMatchTheirCpuFormulas) {
  auto& gg = g();
  const auto& t = gg.targets;
  const std::vector<GradientStop> two = {{0, 1, 0, 0, 1}, {1, 0, 0, 1, 1}};
  const std::vector<GradientStop> three = {
      {0.2f, 1, 1, 0, 1}, {0.5f, 0, 1, 0, 1}, {0.9f, 0, 0, 1, 1}};
  struct Case {
    const char* why;
    GradientUniforms u;
    std::vector<GradientStop> stops;
  };
  // Beside the ordinary shapes, the table holds the edge cases: a line without length, a zero
  // radius, an angle that makes the conic dividend negative, a single stop, and two stops at one
  // position, which must give a hard edge.
  for (const Case& c : std::vector<Case>{
           {"linear_diagonal", linear(0, 0, 16, 16), three},
           {"linear_start_is_end", linear(5, 5, 5, 5), two},
           {"radial", radial(8, 8, 8), three},
           {"radial_radius_0", radial(8, 8, 0), two},
           {"conic_angle_0", conic(8, 8, 0), two},
           {"conic_negative_dividend", conic(8, 8, 90), two},
           {"one_stop", linear(0, 0, 16, 0), {{0.3f, 0.2f, 0.4f, 0.6f, 0.8f}}},
           {"two_stops_at_one_position",
            linear(0, 0, 16, 0),
            {{0.5f, 1, 0, 0, 1}, {0.5f, 0, 0, 1, 1}}},
       }) {
    CpuGradient cpu{c.u, c.stops};
    cpu.u.stop_count = static_cast<uint32_t>(c.stops.size());
    // The uniforms in slot 1 (offset 256), the stops after one unused stop.
    std::vector<uint8_t> slots(2 * kGradientSlotSize, 0);
    std::memcpy(slots.data() + kGradientSlotSize, &cpu.u, sizeof cpu.u);
    gg.queue->write_buffer(*t.gradient_uniform_list, 0, slots);
    // The decoy's channels of 9 would saturate to white if the offset were ignored.
    // `gradient_quad(1)` skips it, and the stop count does not include it.
    std::vector<GradientStop> stops = {{0.0f, 9, 9, 9, 9}};
    stops.insert(stops.end(), c.stops.begin(), c.stops.end());
    gg.queue->write_buffer(*t.gradient_stops, 0,
                           {reinterpret_cast<const uint8_t*>(stops.data()), stops.size() * 20});
    main_pass(gg, kBackground,
              {{t.gradient_pipeline.get(),
                t.gradient_bind_group.get(),
                vertices(gradient_quad(1)),
                4,
                0,
                {kGradientSlotSize}}});
    auto expected = filled(kBackground);
    paint(expected, 0, 0, kW, kH, [&](uint32_t x, uint32_t y) {
      // Fragments are shaded at pixel centres, hence the half: pixel (0, 0) is evaluated at (0.5,
      // 0.5). Blending uses the colour already rounded to 8 bits.
      return alpha_over(cpu.sample(cpu.t(x + 0.5f, y + 0.5f)), kBackground);
    });
    auto err = compare_rgba(name(c.why), kW, kH, read(gg, *t.render_texture), expected);
    EXPECT_TRUE(err.empty()) << c.why << ": " << err;
  }
}

TEST(UiGradientCpu, ConicReferenceValues) {
  // Needs no stops, because only `t` is called; `sample` would require at least one.
  CpuGradient g{conic(0, 0, 0), {}};
  EXPECT_NEAR(g.t(1, 0), 0.5f, 1e-6);
  EXPECT_NEAR(g.t(-1, 0.001f), 0.75f, 1e-3);   // y down: just below -x
  EXPECT_NEAR(g.t(-1, -0.001f), 0.25f, 1e-3);  // just above
  // At 90 degrees the dividend goes negative beside -x, where a floored remainder differs.
  CpuGradient n{conic(0, 0, 90), {}};
  // The angle is close to -pi, less a quarter turn is -3 pi / 2, so the dividend is -pi / 2.
  // Truncated, that gives (-0.75 + 1) / 2 = 0.125; floored, it becomes 3 pi / 2 and gives (0.25 +
  // 1) / 2 = 0.625.
  EXPECT_NEAR(n.t(-1, -0.001f), 0.125f, 1e-3);
  EXPECT_NEAR(n.t(-1, -0.001f, /*floor_mod=*/true), 0.625f, 1e-3);
}

// ---- frame copy and clips ----

float linear_from_gamma(float c) {
  // The sRGB decoding curve. Bytes 0 to 10 fall on the linear part near black, the rest on the
  // power part; 128 decodes to 0.216, which is stored as 55.
  return c < 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

TEST_P(UiPipelines, FrameCopyPlainAndSrgb) {
  auto& gg = g();
  const auto& t = gg.targets;
  auto src = filled({0, 0, 0, 255});
  // Red follows x, green follows y and blue falls with x, so a flipped or transposed copy does not
  // match.
  paint(src, 0, 0, kW, kH, [](uint32_t x, uint32_t y) {
    return Px{uint8_t(x * 16), uint8_t(y * 16), uint8_t(255 - x * 8), 255};
  });
  gg.queue->write_texture({t.render_texture.get(), 0, {}}, src, {0, kW * 4, kH}, {kW, kH, 1});
  // The copy needs a target of its own because the render texture is being sampled. `CopySrc` is
  // there for the readback.
  auto target = gg.device->create_texture({"surface stand-in",
                                           {kW, kH, 1},
                                           1,
                                           1,
                                           TextureDimension::D2,
                                           TextureFormat::Rgba8Unorm,
                                           TextureUsage::RenderAttachment | TextureUsage::CopySrc});
  auto view = target->create_view();
  auto sampler = gg.device->create_sampler({"frame copy sampler"});
  BindGroupDescriptor bd{"frame copy group", gg.frame_cp_bind_group_layout.get(), {}};
  bd.entries.push_back({0, {nullptr, 0, 0, t.render_view.get(), nullptr}});
  bd.entries.push_back({1, {nullptr, 0, 0, nullptr, sampler.get()}});
  auto group = gg.device->create_bind_group(bd);
  for (bool srgb : {false, true}) {
    CommandEncoder enc = gg.device->create_command_encoder();
    RenderPassDescriptor pd;
    pd.color_attachment = {view.get(), nullptr, LoadOp::Clear, {0, 0, 0, 0}};
    {
      auto pass = enc.begin_render_pass(pd);
      pass->set_pipeline(srgb ? *gg.frame_copy_srgb_pipeline : *gg.frame_copy_pipeline);
      pass->set_bind_group(0, *group);
      // The context's own full-view strip, already in clip space, so no meta group is bound.
      pass->set_vertex_buffer(0, *gg.buffer_ui_view_vertexs);
      pass->draw(4);
    }
    auto expected = src;
    if (srgb) {
      for (size_t i = 0; i < expected.size(); ++i) {
        // Alpha is not gamma encoded and passes through. In column 8, red is 128 in the plain copy
        // and 55 in the decoded one.
        if (i % 4 != 3) expected[i] = to8(linear_from_gamma(src[i] / 255.0f));
      }
    }
    auto err = compare_rgba(name(srgb ? "frame_copy_srgb" : "frame_copy"), kW, kH,
                            read(gg, *target), expected);
    EXPECT_TRUE(err.empty()) << err;
  }
}

TEST_P(UiPipelines, StencilClipLevelsEnterAndExit) {
  auto& gg = g();
  const Px a = {255, 0, 0, 255};
  const Px b = {0, 0, 255, 255};
  // Level 0 -> 1 over the left 12 columns, 1 -> 2 over the top 8 rows of those; paint at level
  // 2 (only the overlap), exit the inner clip (2 -> 1), paint at level 1 over the bottom half.
  const Px none = {0, 0, 0, 0};
  // Traced: the first enter raises columns 0 to 11 to level 1. The second spans all 16 columns at
  // reference 1, yet only raises those already at 1, so columns 12 to 15 stay at 0. The exit is
  // given the level it returns to, 1, not the level it leaves. Swapping draws changes which pixels
  // pass.
  main_pass(gg, kBackground,
            {{gg.clip_enter_pipeline.get(), nullptr, vertices(quad(0, 0, 12, 16, none)), 4, 0},
             {gg.clip_enter_pipeline.get(), nullptr, vertices(quad(0, 0, 16, 8, none)), 4, 1},
             {gg.triangle_strip_pipeline.get(), nullptr, vertices(quad(0, 0, 16, 16, a)), 4, 2},
             {gg.clip_exit_pipeline.get(), nullptr, vertices(quad(0, 0, 16, 8, none)), 4, 1},
             {gg.triangle_strip_pipeline.get(), nullptr, vertices(quad(0, 12, 16, 16, b)), 4, 1},
             // Nothing is at level 2 any more.
             {gg.triangle_strip_pipeline.get(), nullptr, vertices(quad(0, 8, 16, 12, a)), 4, 2}});
  auto expected = filled(kBackground);
  // The painted quads span all 16 columns, but only the first 12 may show them. The clip quads
  // themselves must leave no colour.
  paint(expected, 0, 0, 12, 8, [&](auto, auto) { return a; });
  paint(expected, 0, 12, 12, 16, [&](auto, auto) { return b; });
  auto err = compare_rgba(name("clip"), kW, kH, read(gg, *gg.targets.render_texture), expected);
  EXPECT_TRUE(err.empty()) << err;
}

// ---- construction details and bitmaps ----

TEST(UiContextGpu, ZeroSizedWindowGetsOneByOneTargetsAndBuffersTheirSizes) {
  const auto& g = headless_gpu();
  // A context of its own, since the cached ones are 16 × 16. A texture needs at least one texel
  // per side, so both zeros have to be raised to 1.
  auto r = UiContextGpu::create({g.device, g.queue, TextureFormat::Rgba8Unorm, 0, 0, 1.0f, 4});
  ASSERT_TRUE(r.has_value());
  const auto& c = **r;
  EXPECT_EQ(c.targets.render_texture->width(), 1u);
  EXPECT_EQ(c.targets.stencil_texture->height(), 1u);
  struct Case {
    const Buffer* b;
    uint64_t size;
  };
  // Must change together with `UiBufferSize`. In records: 4 view vertices, 128 bitmap and 128 blur
  // vertices, 32 weights, 32 blur metas, 1024 gradient vertices, 32 uniform slots and 256 stops.
  for (const Case& k :
       {Case{c.buffer_ui_meta.get(), 16}, Case{c.buffer_ui_view_vertexs.get(), 64},
        Case{c.buffer_vertexs.get(), 12288}, Case{c.bitmap_vertexs.get(), 3072},
        Case{c.blur_vertexs.get(), 2560}, Case{c.buf_blur_gauss_list.get(), 128},
        Case{c.buf_blur_meta_list.get(), 768}, Case{c.targets.gradient_vertexs.get(), 16384},
        Case{c.targets.gradient_uniform_list.get(), 8192},
        Case{c.targets.gradient_stops.get(), 5120}}) {
    EXPECT_EQ(k.b->size(), k.size) << k.b->label();
  }
  // The view quad in strip order.
  auto bytes = g.device->create_buffer({"q", 64, BufferUsage::MapRead | BufferUsage::CopyDst});
  auto enc = g.device->create_command_encoder();
  enc.copy_buffer_to_buffer(*c.buffer_ui_view_vertexs, 0, *bytes, 0, 64);
  auto data = bytes->read_mapped();
  FrameCopyVertex v[4];
  std::memcpy(v, data.data(), 64);
  // Clip space has y up while texture rows run down: corner 0 is the top left at (-1, 1), corner 1
  // the bottom left with texture y 1, and corner 3 the bottom right with texture x 1.
  EXPECT_EQ(v[0].pos[0], -1.0f);
  EXPECT_EQ(v[0].pos[1], 1.0f);
  EXPECT_EQ(v[1].tex[1], 1.0f);
  EXPECT_EQ(v[3].tex[0], 1.0f);
}

TEST(UiContextGpu, BadBitmapsGiveOneByOneOrWholeRowsAndOneWarn) {
  auto& c = ctx(1);
  struct Case {
    const char* why;
    bool rgba;
    uint32_t width;
    size_t bytes;
    uint32_t w, h;
    bool warns;
  };
  // One past the device's limit, with data for exactly one row, so the width is the only thing
  // wrong in that case.
  const uint32_t too_wide = c.device->limits().max_texture_dimension_2d + 1;
  // Rows are counted by whole division. 7 mask bytes at width 3 give 2 rows and drop 1 byte; 20
  // RGBA bytes at width 2 give 2 rows of 8 bytes and drop 4; 3 bytes at width 4 give no row at
  // all. Empty input falls back without a warning, dropped bytes do warn.
  for (const Case& k : {
           Case{"alpha width 0", false, 0, 0, 1, 1, false},
           Case{"alpha whole rows", false, 3, 6, 3, 2, false},
           Case{"alpha partial row dropped", false, 3, 7, 3, 2, true},
           Case{"alpha short of a row", false, 4, 3, 1, 1, true},
           Case{"rgba height 0", true, 2, 0, 1, 1, false},
           Case{"rgba whole rows", true, 2, 16, 2, 2, false},
           Case{"rgba partial row", true, 2, 20, 2, 2, true},
           Case{"rgba too wide", true, too_wide, size_t(too_wide) * 4, 1, 1, true},
       }) {
    std::vector<uint8_t> bytes(k.bytes, 77);
    UiBitmapTexture t;
    // Creation has to happen inside the capture, since that is when the warning is printed.
    std::string out = test_support::captured_stdout([&] {
      t = k.rgba ? upload_rgba_bitmap(c, k.width, bytes)
                 : create_alpha_bitmap_texture(c, k.width, bytes);
    });
    EXPECT_EQ(t.texture->width(), k.w) << k.why;
    EXPECT_EQ(t.texture->height(), k.h) << k.why;
    EXPECT_EQ(out.find("WARN") != std::string::npos, k.warns) << k.why << ": " << out;
    EXPECT_EQ(t.texture->label(), k.rgba ? "rgba bitmap texture" : "alpha bitmap texture");
    const auto px = read_texture_rgba(c.device, *t.texture);
    // Tells real data (77) from the fallback texel (0). A 1 × 1 result counts as the fallback
    // unless bytes were given and nothing was warned about, which would be a genuine one-texel
    // bitmap.
    EXPECT_EQ(px[0], (k.w == 1 && k.h == 1 && !(k.bytes > 0 && !k.warns)) ? 0 : 77) << k.why;
  }
  // These tests do not use the fixture, so the GL error check from its `TearDown` is made here.
  EXPECT_EQ(headless_gpu().device->gl_error_count(), 0u);
}

}  // namespace
}  // namespace orbgui::ui_gpu_test
