#include "orbgui/text/shape_segments.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "orbgui/test_support/font_fixture.h"
#include "orbgui/text/font_system.h"
#include "orbgui/text/glyph_bounds.h"

namespace orbgui {
namespace {

using test_support::shared_font_fixture;
using test_support::TestFontSystem;

// Levels: '>' marks the bytes of the one right-to-left stretch of the text.
TextShapedRes shape_segs(TestFontSystem& ts, std::string_view text, float size = 16.0f,
                         std::vector<uint8_t> levels = {}) {
  auto fs = ts.lock();
  if (levels.empty()) levels.assign(text.size(), 0);
  return Font::resolve_runs(*fs, FontProperties{}, text, levels, size);
}

std::string family(const TextShapedGroup& g) {
  return g.font ? g.font->v->family() : "-";
}

TEST(ShapeGroups, DirectionWhiteSpaceInvisibleAndCombiningGroups) {
  TestFontSystem ts(shared_font_fixture());
  {
    SCOPED_TRACE("a left-to-right run is one group, neither rtl nor bidi");
    const auto r = shape_segs(ts, "Hello");
    EXPECT_FALSE(r.rtl || r.bidi);
    ASSERT_EQ(r.groups.size(), 1u);
    EXPECT_EQ(family(r.groups[0]), "DejaVu Sans");
    EXPECT_FALSE(r.groups[0].reversed);
    // Ink bounds: ascenders above the baseline, nothing far below it.
    EXPECT_LT(r.groups[0].meta.y_min, -10.0f);
    EXPECT_LT(r.groups[0].meta.y_max, 4.0f);
  }
  {
    SCOPED_TRACE("an Arabic word inside a Latin run is shaped apart, right to left");
    const std::string text = "ab \u0633\u0644\u0627\u0645 cd";
    std::vector<uint8_t> levels(text.size(), 0);
    for (size_t i = 3; i < 11; ++i) levels[i] = 1;
    const auto r = shape_segs(ts, text, 16, levels);
    EXPECT_FALSE(r.rtl);
    EXPECT_TRUE(r.bidi);
    const TextShapedGroup* arabic = nullptr;
    for (const auto& g : r.groups) {
      if (g.reversed) arabic = &g;
    }
    ASSERT_NE(arabic, nullptr);
    EXPECT_EQ(family(*arabic), "DejaVu Sans");
    EXPECT_EQ(arabic->cluster, 3u);
    EXPECT_EQ(arabic->str_len, 8u);
    ASSERT_GE(arabic->pos_list.size(), 2u);
    for (size_t i = 1; i < arabic->pos_list.size(); ++i) {
      EXPECT_LE(arabic->pos_list[i].first.cluster, arabic->pos_list[i - 1].first.cluster);
    }
    // Visual order: "ab " first, " cd" last.
    EXPECT_EQ(r.groups.front().cluster, 0u);
    EXPECT_EQ(r.groups.back().cluster + r.groups.back().str_len, text.size());
  }
  {
    SCOPED_TRACE("x + combining acute is one cluster of two glyphs: its own group");
    const auto r = shape_segs(ts, "ax\u0301b");
    const TextShapedGroup* multi = nullptr;
    for (const auto& g : r.groups) {
      if (g.multi_c_symbol) multi = &g;
    }
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->cluster, 1u);
    EXPECT_EQ(multi->str_len, 3u);
    EXPECT_EQ(multi->pos_list.size(), 2u);
    EXPECT_EQ(r.groups.size(), 3u);
  }
  {
    SCOPED_TRACE("bad bytes are clusters of their own, inside the run");
    const std::string text =
        "a\xff\xfe"
        "b";
    const auto r = shape_segs(ts, text);
    uint32_t covered = 0;
    for (const auto& g : r.groups) {
      covered += g.str_len;
      for (const auto& [info, pos] : g.pos_list) {
        EXPECT_LE(g.cluster + info.cluster + info.str_len, text.size());
        EXPECT_GE(info.str_len, 1u);
      }
    }
    EXPECT_EQ(covered, text.size());
  }
}

TEST(ShapeGroups, WhiteSpaceAndInvisibleCharactersOfTheTable) {
  struct Case {
    uint32_t c;
    std::optional<float> advance;  // × size; none: not white space
    bool invisible;
  };
  const Case cases[] = {
      {0x09, 2.0f, false},           {0x20, 0.5f, false},          {0x2002, 0.5f, false},
      {0x2003, 1.0f / 6, false},     {0x3000, 0.5f, false},        {'a', std::nullopt, false},
      {0x0D, std::nullopt, true},    {0x200B, std::nullopt, true}, {0x2064, std::nullopt, true},
      {0x2065, std::nullopt, false}, {0xFEFF, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c);
    EXPECT_EQ(NativeFont::white_space_advance(c.c), c.advance);
    EXPECT_EQ(NativeFont::is_invisible_format(c.c), c.invisible);
  }
}

TEST(ShapeGroups, ATabWithoutAGlyphAdvancesTwiceTheSize) {
  TestFontSystem ts(shared_font_fixture());
  const auto r = shape_segs(ts, "a\tb", 20.0f);
  const TextShapedGroup* tab = nullptr;
  for (const auto& g : r.groups) {
    if (g.cluster == 1) tab = &g;
  }
  ASSERT_NE(tab, nullptr);
  ASSERT_EQ(tab->pos_list.size(), 1u);
  if (tab->font) GTEST_SKIP() << "the face has a glyph for the tab";
  EXPECT_EQ(tab->pos_list[0].first.codepoint, kGlyphNotFound);
  EXPECT_FLOAT_EQ(tab->pos_list[0].second.x_advance, 40.0f);
  EXPECT_FLOAT_EQ(tab->meta.y_max, 1.0f);
}

TEST(ShapeGroups, AMebibyteRunIsShapedInOnePass) {
  TestFontSystem ts(shared_font_fixture());
  std::string text;
  while (text.size() < (1u << 20)) text += "Lorem ipsum dolor sit amet. ";
  text.resize(1u << 20);
  const uint64_t before = NativeFont::shape_pass_count();
  const auto r = shape_segs(ts, text);
  EXPECT_EQ(NativeFont::shape_pass_count() - before, 1u);
  // Every byte in exactly one group, every glyph's cluster inside the run.
  uint64_t bytes = 0, outside = 0;
  for (const auto& g : r.groups) {
    bytes += g.str_len;
    for (const auto& [info, pos] : g.pos_list) outside += g.cluster + info.cluster >= text.size();
  }
  EXPECT_EQ(bytes, text.size());
  EXPECT_EQ(outside, 0u);
}

TEST(GlyphBounds, KeptExtentsEqualHarfbuzzsForEveryGlyph) {
  TestFontSystem ts(shared_font_fixture());
  for (const char* family : {"DejaVu Sans", "Noto Color Emoji"}) {
    FontItemPtr face;
    {
      auto fs = ts.lock();
      auto got = NativeFont::resolve_primary(*fs, FontProperties{FontFamily::named(family)});
      ASSERT_TRUE(got) << family;
      face = *got;
    }
    const unsigned n = hb_face_get_glyph_count(face->face());
    int mismatches = 0;
    for (int pass = 0; pass < 2; ++pass) {  // asked, then kept
      for (uint32_t g = 0; g < n + 2; ++g) {
        hb_glyph_extents_t want{}, got{};
        const bool has = g < n && hb_font_get_glyph_extents(face->unit_font(), g, &want);
        const bool kept = face->unit_extents(g, got);
        if (has != kept ||
            (has && (want.x_bearing != got.x_bearing || want.y_bearing != got.y_bearing ||
                     want.width != got.width || want.height != got.height))) {
          ++mismatches;
        }
      }
    }
    EXPECT_EQ(mismatches, 0) << family;
  }
}

TEST(GlyphBounds, ExtentsHaveAMarginAndEmojiOutlinesMoveDownAnEighth) {
  const std::string path = test_support::installed_font("DejaVuSans.ttf");
  auto file = MappedFile::open(path);
  ASSERT_TRUE(file);
  auto bytes = ArcBytes::mmap(*file);
  auto plain = FontItem::open(bytes, 0, 400, false);
  auto emoji = FontItem::open(bytes, 0, 400, true);
  ASSERT_TRUE(plain && emoji);
  const uint32_t h = hb_face_get_glyph_count((*plain)->face()) > 0 ? 0 : 0;
  (void)h;
  hb_codepoint_t gid = 0;
  ASSERT_TRUE(hb_font_get_nominal_glyph((*plain)->unit_font(), 'H', &gid));
  const auto ext = NativeFont::glyph_bounds_coretext(**plain, gid, 32);
  const auto out = NativeFont::glyph_bounds_outline(**plain, gid, 32);
  const auto out_e = NativeFont::glyph_bounds_outline(**emoji, gid, 32);
  ASSERT_TRUE(ext && out && out_e);
  // The outline box rounded outward sits inside the extents' one-pixel margin.
  EXPECT_LE(ext->x0, out->x0);
  EXPECT_GE(ext->x1, out->x1);
  EXPECT_NEAR(ext->y0 + 1, out->y0, 1.0f);
  EXPECT_EQ(out->flag, 0);
  EXPECT_EQ(out_e->flag, 1);
  EXPECT_FLOAT_EQ(out_e->y0, out->y0 + 4);
  EXPECT_FLOAT_EQ(out_e->y1, out->y1 + 4);
  // Past the glyph count, sizes that are no size: no bounds.
  const uint32_t n = hb_face_get_glyph_count((*plain)->face());
  EXPECT_FALSE(NativeFont::glyph_bounds(**plain, n, 16));
  for (float bad : {0.0f, -3.0f, std::nanf(""), 1e6f}) {
    EXPECT_FALSE(NativeFont::glyph_bounds(**plain, gid, bad)) << bad;
  }
}

}  // namespace
}  // namespace orbgui
