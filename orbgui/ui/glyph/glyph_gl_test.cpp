// The glyph atlases on the real GL device (Mesa llvmpipe, EGL surfaceless): the texels that
// uploads, growth and compaction leave in the arrays are read back.
#include <gtest/gtest.h>

#include <map>

#include "orbgui/gpu/readback.h"
#include "orbgui/test_support/font_fixture.h"
#include "orbgui/test_support/gpu_fixture.h"
#include "orbgui/text/font_system.h"
#include "orbgui/ui/glyph/glyph_cache.h"

namespace orbgui {
namespace {

using test_support::headless_gpu;

// Keeps each batch's pipeline, which tells the atlas it drew from, and drops the binding: nothing
// is rendered here, since the test reads the atlas arrays themselves.
class NullGlyphSink : public GlyphBatchSink {
 public:
  void push_glyphs(GlyphPipeline p, const std::shared_ptr<void>&,
                   std::span<const UiTexVertex> v) override {
    ops.emplace_back(p, v.size());
  }
  std::vector<std::pair<GlyphPipeline, size_t>> ops;
};

// The slot's texels of one read-back layer, as the atlas format's bytes.
std::vector<uint8_t> slot_texels(const std::vector<uint8_t>& rgba, uint32_t page,
                                 const AtlasSlot& s, bool is_rgba) {
  std::vector<uint8_t> out;
  for (uint32_t y = s.y; y < s.y + s.height; ++y) {
    for (uint32_t x = s.x; x < s.x + s.width; ++x) {
      // The read-back holds four bytes per texel whatever the atlas format, so with a page of 512
      // the texel x = 3, y = 2 starts at byte (2 * 512 + 3) * 4 = 4108.
      const uint8_t* p = rgba.data() + (size_t{y} * page + x) * 4;
      if (is_rgba) {
        out.insert(out.end(), p, p + 4);
      } else {
        // Coverage is one byte per texel, taken from the first channel, so the result compares
        // directly with a raster's packed rows.
        out.push_back(p[0]);
      }
    }
  }
  return out;
}

TEST(GlyphAtlasGl, UploadsAndGrowthKeepTheRastersOfALine) {
  const auto& g = headless_gpu();
  auto made =
      UiContextGpu::create({g.device, g.queue, gpu::TextureFormat::Rgba8Unorm, 64, 64, 1.0f, 1});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  UiContextGpu& ui = **made;
  auto gl = std::make_unique<GlGlyphGpu>(ui);
  // The cache takes ownership of the GPU object, so this pointer, needed later for array(), is
  // valid only while the cache lives.
  GlGlyphGpu* glp = gl.get();
  GlyphCache cache(std::move(gl));

  test_support::TestFontSystem ts(test_support::shared_font_fixture());
  const std::string text = "Hello \u6f22\u5b57 \U0001F600";
  auto shape = [&](std::string_view t, FontProperties props) {
    auto fs = ts.lock();
    std::vector<uint8_t> levels(t.size(), 0);
    return Font::resolve_runs(*fs, props, t, levels, 16.0f);
  };
  const TextShapedRes res = shape(text, FontProperties{});
  // The colour face itself, for its RGBA glyphs.
  const TextShapedRes colour =
      shape("\U0001F600\U0001F680", FontProperties{FontFamily::named("Noto Color Emoji")});
  // A glyph key holds only its face's address; this leads back to the face so that check can
  // rasterise the glyph again. Groups without a font have no face to add.
  std::map<const void*, const FontItem*> faces;
  for (const auto* r : {&res, &colour}) {
    for (const auto& grp : r->groups) {
      if (grp.font) faces[grp.font->v.get()] = grp.font->v.get();
    }
  }
  ASSERT_GE(faces.size(), 3u);  // Latin, Han and emoji faces

  NullGlyphSink sink;
  GlyphDraw d;
  d.sink = &sink;
  cache.begin_frame(1);
  cache.prepare(d, 0xFFFFFFFF, res, 0, 1000, 0, 20);
  cache.prepare(d, 0xFFFFFFFF, colour, 0, 1000, 0, 40);
  bool saw_alpha = false, saw_rgba = false;
  for (const auto& [p, n] : sink.ops) {
    saw_alpha |= p == GlyphPipeline::AlphaArray;
    saw_rgba |= p == GlyphPipeline::RgbaArray;
  }
  // Without a batch from each array, the texel comparison below could pass having covered one
  // format only.
  EXPECT_TRUE(saw_alpha && saw_rgba);

  auto check = [&](const char* when) {
    // Each layer is read back once and shared by its glyphs. The map is local, so every call reads
    // the current arrays rather than texels from before the growth.
    std::map<std::pair<uint8_t, uint16_t>, std::vector<uint8_t>> layers;
    int checked = 0;
    for (const auto& [key, e] : cache.entries()) {
      if (e.location != GlyphLocation::Atlas) continue;
      const auto& tex = glp->array(e.format);
      auto& layer = layers[{e.format, e.slot.layer}];
      if (layer.empty()) layer = gpu::read_texture_rgba(g.device, *tex, e.slot.layer);
      const uint32_t page = cache.atlas(e.format).packer().page_size();
      // Key sizes count quarter pixels: 64 means 16 px. The bin becomes a fraction of a pixel, so
      // bin 1 of 4 steps is 0.25.
      const float size = static_cast<float>(key.size) / 4;
      const float shift =
          static_cast<float>(key.subpixel) / static_cast<float>(subpixel_steps(size));
      auto cpu = rasterise_glyph(*faces.at(key.font), key.glyph, size, shift, 4096);
      ASSERT_TRUE(cpu) << when;
      EXPECT_EQ(slot_texels(layer, page, e.slot, e.format == 1), cpu->bitmap.pixels)
          << when << ": glyph " << key.glyph;
      ++checked;
    }
    // Glyphs outside the atlas are skipped above, so this keeps the check from passing with little
    // or nothing compared.
    EXPECT_GE(checked, 8) << when;
  };
  check("after upload");
  // Doubling the arrays copies their layers into the new ones.
  for (uint8_t f : {0, 1}) {
    GlyphAtlas& a = cache.atlas(f);
    const uint32_t n = a.packer().layer_count();
    a.packer().set_layer_count(n * 2);
    // Passing n as the old count carries the existing layers over: from 2 to 4, layers 0 and 1 are
    // copied. The entries keep their slots, so the second check looks in the same places.
    a.create_gpu(cache.gpu(), n * 2, n);
  }
  check("after growth");
}

}  // namespace
}  // namespace orbgui
