/*
 * Checks glyph keys, rasterising and the placeholder box against hand-worked values, a separate
 * FreeType render and properties of the pixels. The raster tests open installed fonts through a
 * shared helper, look up a glyph by character and rasterise it under a 4096 texel limit. They
 * depend on those font files being present.
 */
#include "orbgui/text/glyph_raster.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <gtest/gtest.h>

#include <cmath>

#include "orbgui/test_support/font_fixture.h"

namespace orbgui {
namespace {

FontItemPtr open_face(std::string_view file, uint16_t weight = 400) {
  auto f = MappedFile::open(test_support::installed_font(file));
  EXPECT_TRUE(f) << file;
  auto item = FontItem::open(ArcBytes::mmap(*f), 0, weight, is_emoji_file_name(file));
  EXPECT_TRUE(item) << file;
  return *item;
}

// A character the face lacks fails the expectation and gives glyph 0.
uint32_t glyph_of(const FontItem& f, uint32_t c) {
  hb_codepoint_t g = 0;
  EXPECT_TRUE(hb_font_get_nominal_glyph(f.unit_font(), c, &g)) << c;
  return g;
}

TEST(GlyphKeys, QuarterPixelSizesAndSubpixelBins) {
  struct SizeCase {
    float size;
    int16_t key;
  };
  // The key is the size times four, rounded: 10.12 gives 40.48 and so 40. A size of 10000 would be
  // 40000 and is held at the 16-bit limit.
  for (const auto& c :
       {SizeCase{10.1f, 40}, SizeCase{10.2f, 41}, SizeCase{10.12f, 40}, SizeCase{-5, -20},
        SizeCase{10000, 32767}, SizeCase{-1e9f, -32768}, SizeCase{std::nanf(""), 0}}) {
    EXPECT_EQ(glyph_size_key(c.size), c.key) << c.size;
  }
  struct BinCase {
    float size, x;
    uint8_t bin;
    float shift;
  };
  // At 15 px there are 3 steps, so a fraction of 0.7 gives floor(2.1) = 2 and a shift of 2/3. The
  // 32 px case pins the cutoff: two steps would put 0.9 in bin 1, but bins stop below 32.
  for (const auto& c :
       {BinCase{12, 10.6f, 2, 0.5f}, BinCase{12, 10.0f, 0, 0}, BinCase{15, 3.7f, 2, 2.0f / 3},
        BinCase{20, 3.7f, 1, 0.5f}, BinCase{40, 10.6f, 0, 0}, BinCase{32, 0.9f, 0, 0},
        BinCase{12, std::nanf(""), 0, 0}}) {
    const SubpixelBin b = subpixel_bin(c.size, c.x);
    EXPECT_EQ(b.bin, c.bin) << c.size << " " << c.x;
    EXPECT_FLOAT_EQ(b.shift, c.shift) << c.size << " " << c.x;
  }
}

TEST(GlyphRaster, ThePlaceholderBoxOutlinesItsRectangle) {
  const RasterGlyph g = placeholder_glyph(12, 0);
  ASSERT_EQ(g.bitmap.width, 8u);
  ASSERT_EQ(g.bitmap.height(), 12u);
  EXPECT_EQ(g.top, 10);  // 0.875 × 12
  for (uint32_t r = 0; r < 12; ++r) {
    for (uint32_t c = 0; c < 8; ++c) {
      // The width is ceil(0.66 * 12) = 8, so the right side lies in the last column while column
      // 0, row 0 and row 11 stay blank.
      const bool edge =
          ((r == 1 || r == 10) && c >= 1 && c <= 7) || ((c == 1 || c == 7) && r >= 1 && r <= 10);
      EXPECT_EQ(g.bitmap.pixels[r * 8 + c], edge ? 255 : 0) << r << "," << c;
    }
  }
}

TEST(GlyphRaster, AnAlphaGlyphIsFreeTypesRenderOfItsOutlineAtTheOrigin) {
  const FontItemPtr face = open_face("DejaVuSans.ttf");
  const uint32_t gid = glyph_of(*face, 'g');
  auto g = rasterise_glyph(*face, gid, 24, 0, 4096);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->bitmap.format, RasterFormat::Alpha8);
  // FreeType's own render of the same glyph, placed at the entry's offsets.
  FT_Library lib;
  ASSERT_EQ(FT_Init_FreeType(&lib), 0);
  FT_Face ft;
  const auto bytes = face->data().bytes();
  // FreeType reads the font from this memory without copying it, so the bytes must stay valid
  // until the face is closed.
  ASSERT_EQ(FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &ft), 0);
  FT_Set_Char_Size(ft, 0, 24 * 64, 72, 72);
  // Hinting is off here as in the rasteriser; hinted outlines would differ in their pixels. The
  // shift of 0 puts the origin on a whole pixel, which makes an exact comparison possible.
  ASSERT_EQ(FT_Load_Glyph(ft, gid, FT_LOAD_NO_HINTING), 0);
  ASSERT_EQ(FT_Render_Glyph(ft->glyph, FT_RENDER_MODE_NORMAL), 0);
  const FT_Bitmap& bm = ft->glyph->bitmap;
  const uint32_t w = g->bitmap.width;
  const uint32_t h = g->bitmap.height();
  std::vector<uint8_t> expect(size_t{w} * h, 0);
  // Both offsets are measured from the glyph's origin, so combining them gives the place of
  // FreeType's tight bitmap inside ours.
  const int ox = g->left + ft->glyph->bitmap_left;
  const int oy = g->top - ft->glyph->bitmap_top;
  for (unsigned r = 0; r < bm.rows; ++r) {
    for (unsigned c = 0; c < bm.width; ++c) {
      const int x = ox + static_cast<int>(c);
      const int y = oy + static_cast<int>(r);
      // Each pixel of the reference has to land inside the bitmap, which shows that the bounds cut
      // nothing off.
      ASSERT_TRUE(x >= 0 && y >= 0 && x < static_cast<int>(w) && y < static_cast<int>(h));
      expect[static_cast<size_t>(y) * w + x] = bm.buffer[r * static_cast<unsigned>(bm.pitch) + c];
    }
  }
  EXPECT_EQ(g->bitmap.pixels, expect);
  FT_Done_Face(ft);
  FT_Done_FreeType(lib);
}

TEST(GlyphRaster, EmojiAreRgbaPremultipliedAndPlacedAnEighthLower) {
  const FontItemPtr face = open_face("NotoColorEmoji.ttf");
  const uint32_t gid = glyph_of(*face, 0x1F600);
  auto g = rasterise_glyph(*face, gid, 32, 0, 4096);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->bitmap.format, RasterFormat::Rgba);
  const auto b = NativeFont::glyph_bounds(*face, gid, 32);
  ASSERT_TRUE(b);
  // The 4 is an eighth of the 32 px size, the adjustment made for colour glyphs that are not built
  // from COLR layers.
  EXPECT_EQ(g->top, static_cast<int16_t>(-std::round(b->y0) - 4));
  uint64_t alpha = 0;
  const auto& px = g->bitmap.pixels;
  for (size_t i = 0; i < px.size(); i += 4) {
    // Premultiplied colour can never exceed its alpha.
    ASSERT_LE(std::max({px[i], px[i + 1], px[i + 2]}), px[i + 3]) << i / 4;
    alpha += px[i + 3];
  }
  // A face of about 32 × 32 px of ink, most of it opaque.
  EXPECT_GT(alpha, 255u * 400);
}

TEST(GlyphRaster, VariableFacesDrawAtTheirTargetWeight) {
  const FontItemPtr regular = open_face("Inter-roman.var.ttf", 400);
  const FontItemPtr bold = open_face("Inter-roman.var.ttf", 700);
  // Sums coverage as a measure of stroke thickness. A glyph that fails to draw gives 0, which the
  // first expectation below catches.
  auto ink = [](const FontItem& f) {
    hb_codepoint_t gid = 0;
    hb_font_get_nominal_glyph(f.unit_font(), 'H', &gid);
    auto g = rasterise_glyph(f, gid, 32, 0, 4096);
    uint64_t sum = 0;
    if (g) {
      for (uint8_t v : g->bitmap.pixels) sum += v;
    }
    return sum;
  };
  const uint64_t a = ink(*regular);
  const uint64_t b = ink(*bold);
  EXPECT_GT(a, 0u);
  // Asks for at least a fifth more ink, so a weight that was ignored, giving equal sums, fails.
  EXPECT_GT(b, a + a / 5);
}

TEST(GlyphRaster, BadGlyphsAndSizesGiveNoBitmap) {
  const FontItemPtr face = open_face("DejaVuSans.ttf");
  const uint32_t n = hb_face_get_glyph_count(face->face());
  // An index past the glyph count must be refused, not drawn as some other glyph.
  EXPECT_FALSE(rasterise_glyph(*face, n + 5, 16, 0, 4096));
  // 10,000 px: above the texture limit, drawn as nothing and never allocated.
  EXPECT_FALSE(rasterise_glyph(*face, glyph_of(*face, 'W'), 10000, 0, 4096));
  for (float bad : {0.0f, -4.0f, std::nanf("")}) {
    EXPECT_FALSE(rasterise_glyph(*face, glyph_of(*face, 'W'), bad, 0, 4096)) << bad;
  }
  // The placeholder of an absurd size stays bounded.
  EXPECT_LE(placeholder_glyph(1e9f, 0).bitmap.pixels.size(), 4096u * 4096u);
  // NaN is treated as size 0, which leaves no rows or columns.
  EXPECT_EQ(placeholder_glyph(std::nanf(""), 0).bitmap.pixels.size(), 0u);
}

}  // namespace
}  // namespace orbgui
