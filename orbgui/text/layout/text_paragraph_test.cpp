/*
 * Tests paragraph layout and the size caches against a fake shaper with fixed advances, so the
 * expected positions can be worked out by hand. The paragraph cases build a `Para`, run `measure`
 * or `fit_width`, and compare line texts, offsets and flags. The shaper's counters `calls` and
 * `shaped_bytes` show which work was skipped. The cache cases store sizes and ask for them at
 * other widths, and one of them runs a real relayout in between.
 */
#include "orbgui/text/layout/text_paragraph.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "orbgui/text/layout/lay_res_size_cache.h"
#include "orblib/common/debug_text.h"

namespace orbgui {
namespace {

// 10 px a character at 10 px per em: line height 15, paragraph spacing 2.5.
struct Para {
  // Declared before `p`, so it is built first and destroyed last, as `p` holds a plain pointer to
  // it. Do not copy or move a `Para`: the new paragraph would still point at the old shaper.
  FakeShaper sh;
  TextParagraph p;
  explicit Para(std::string text, uint32_t max_line = TextParagraph::kUnlimited) {
    p.shaper = &sh;
    p.style.px_em = 10;
    p.text = std::move(text);
    p.max_line = max_line;
  }
  // Line clusters are byte offsets in the whole text, not in the paragraph, so they cut `p.text`
  // directly. A line keeps its trailing space but not the separator.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& sp : p.paras) {
      for (const auto& l : sp.lines) out.push_back(p.text.substr(l.cluster, l.str_len));
    }
    return out;
  }
};

TEST(TextParagraph, SplittingAtSeparators) {
  struct Case {
    std::string text;
    std::vector<uint32_t> clusters;
  };
  // Clusters are byte offsets, and U+2028 and U+2029 take three bytes each: 2 + 3 = 5, then 5 + 1
  // + 3 = 9, then 9 + 1 = 10. Empty text still has one paragraph, and a trailing line feed opens
  // an empty last one.
  const Case cases[] = {
      {"", {0}},
      {"a\n", {0, 2}},
      {"ab\u2028c\u2029\nd", {0, 5, 9, 10}},
  };
  for (const auto& c : cases) {
    Para t(c.text);
    t.p.measure();
    std::vector<uint32_t> got;
    for (const auto& sp : t.p.paras) got.push_back(sp.cluster);
    EXPECT_EQ(got, c.clusters) << orblib::to_debug(c.text);
  }
  auto sep = next_line_separator("ab\u2029", 0);
  ASSERT_TRUE(sep);
  EXPECT_EQ(sep->first, 2u);
  EXPECT_EQ(sep->second, U'\u2029');
}

TEST(TextParagraph, StacksLinesAndParagraphs) {
  Para t("abc def\nxy");
  t.p.fit_width(45);
  // "abc def" is 70 wide and does not fit 45, so it breaks after the space.
  EXPECT_EQ(t.lines(), (std::vector<std::string>{"abc ", "def", "xy"}));
  EXPECT_EQ(t.p.max_width_px, 70.0f);
  ASSERT_EQ(t.p.paras.size(), 2u);
  // Two lines of 15 plus the spacing 2.5 put the second paragraph at 32.5; its one line brings the
  // height to 47.5, with no spacing after the last paragraph.
  EXPECT_EQ(t.p.paras[1].top, 32.5f);
  EXPECT_EQ(t.p.paras[1].lines[0].top, 32.5f);
  EXPECT_EQ(t.p.height, 47.5f);
  EXPECT_TRUE(t.p.layouted);
}

TEST(TextParagraph, LineLimitOverTenLinesMeasuresThreeParagraphs) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "line\n";
  Para t(text, 2);
  t.p.fit_width(100);
  EXPECT_EQ(t.p.paras.size(), 3u);
  EXPECT_TRUE(t.p.layout_max_line_enough);
  EXPECT_TRUE(t.p.paras[2].lines.empty());
  // The two lines shown end at 4 + 1 + 4 = 9, before the separator that follows the second. The
  // third paragraph is measured but gets no lines.
  EXPECT_EQ(t.p.layouted_to, 9u);
  EXPECT_EQ(t.lines(), (std::vector<std::string>{"line", "line"}));
}

TEST(TextParagraph, TooFewLinesFromThePrefixMeasureTheWholeText) {
  Para t(std::string(2000, 'a'), 3);
  t.p.measure();
  EXPECT_EQ(t.p.measured_to, 384u);
  EXPECT_EQ(t.sh.shaped_bytes, 384u) << "only the prefix is shaped at first";
  // Marks the measure pass stale, so that `fit_width` has to start again from the prefix.
  t.p.measured = false;
  t.p.measured_to = 0;
  // The 384 bytes of the prefix are 3840 px wide and fill one line of 10000, fewer than the limit
  // of three. The rest is then measured, and 2000 characters at 1000 a line give two lines.
  t.p.fit_width(10000);
  EXPECT_FALSE(t.p.measured_not_enough);
  EXPECT_EQ(t.p.measured_to, 2000u);
  EXPECT_EQ(t.lines().size(), 2u);
  EXPECT_EQ(t.p.layouted_to, 2000u);
}

TEST(TextParagraph, HugeLineLimitedTextShapesOnlyItsPrefix) {
  // At 100 px a line holds ten characters, so three lines need only 30 of the ten million and the
  // prefix is enough.
  Para t(std::string(10 << 20, 'a'), 3);
  t.p.fit_width(100);
  EXPECT_EQ(t.lines().size(), 3u);
  EXPECT_TRUE(t.p.layout_max_line_enough);
  EXPECT_LE(t.sh.shaped_bytes, 2 * 384u);
}

TEST(TextParagraph, ManyLineFeedsStayLinear) {
  // ORB_TEXT_HUGE=1: the full 100,000 line feeds.
  const char* v = std::getenv("ORB_TEXT_HUGE");
  const size_t n = v && *v == '1' ? 100000 : 6250;
  Para t(std::string(n, '\n'));
  t.p.fit_width(100);
  // Each line feed ends one paragraph and the last one opens another, hence n + 1. All of them are
  // empty, so the shaper is not called.
  EXPECT_EQ(t.p.paras.size(), n + 1);
  EXPECT_EQ(t.sh.calls, 0u);
}

TEST(TextParagraph, SecondFitAtTheSameWidthDoesNothing) {
  Para t("abc def");
  t.p.fit_width(45);
  const uint64_t calls = t.sh.calls;
  const auto id = t.p.paras[0].f.lines[0].id.id();
  t.p.fit_width(45);
  EXPECT_EQ(t.sh.calls, calls);
  // An unchanged line id shows that the line was kept, not rebuilt with equal content.
  EXPECT_EQ(t.p.paras[0].f.lines[0].id.id(), id);
}

TEST(TextParagraph, CentredWideningMovesLinesByHalf) {
  Para t("abc\nabcdef");
  t.p.style.align = TextAlign::Center;
  t.p.fit_width(100);
  const float before = t.p.paras[0].f.lines[0].parts[0].left;
  EXPECT_EQ(before, 35.0f);
  t.p.fit_width(140);
  // The first line is 30 wide: (100 - 30) / 2 = 35, and 40 more width moves it by 20 to 55. The
  // second is 60 wide and lands at (140 - 60) / 2 = 40.
  EXPECT_EQ(t.p.paras[0].f.lines[0].parts[0].left, before + 20.0f);
  EXPECT_EQ(t.p.paras[1].f.lines[0].parts[0].left, 40.0f);
  EXPECT_EQ(t.p.width, 140.0f);
}

TEST(TextParagraph, WidthZeroGivesNoLines) {
  Para t("abc\ndef");
  t.p.fit_width(0);
  EXPECT_TRUE(t.lines().empty());
  // Without any lines the height still counts one line height for each paragraph and the spacing
  // between them.
  EXPECT_EQ(t.p.height, 15.0f * 2 + 2.5f);
}

TEST(TextParagraph, DirtyRelayoutKeepsUnchangedParagraphsShaped) {
  Para t("abc\ndef");
  t.p.fit_width(100);
  const uint64_t calls = t.sh.calls;
  t.p.text = "abc\ndefg";
  t.p.set_dirty_and_relayout(false);
  EXPECT_TRUE(t.p.layouted);
  EXPECT_EQ(t.lines(), (std::vector<std::string>{"abc", "defg"}));
  EXPECT_EQ(t.sh.calls, calls + 1) << "only the edited paragraph is shaped again";
  t.p.set_dirty_and_relayout(true);
  // Dropping the paragraphs loses the kept shaping of "abc" as well, so both are shaped again: one
  // call from the edit and two from here.
  EXPECT_EQ(t.sh.calls, calls + 3);
}

TEST(TextParagraph, InvalidTextIsMadeValid) {
  Para t(std::string("a\xff\nb", 4));
  t.p.fit_width(100);
  // The invalid byte becomes the three bytes of U+FFFD, so the text grows from 4 to 6 bytes. Byte
  // positions refer to the repaired text.
  EXPECT_EQ(t.p.text, "a\uFFFD\nb");
  EXPECT_EQ(t.lines().size(), 2u);
}

TEST(TextParagraph, ColourMarkers) {
  Para t("ab cd\nef");
  TextParaStylerColorsMarkerRaw m;
  m.bolder = true;
  // The two pieces touch at byte 4. They give the same weight but still split the run there.
  m.pieces = {{1, 4, 0}, {4, 7, 0}};
  m.color = std::vector<uint32_t>{0xff0000ff};
  t.p.styler = m;
  t.p.fit_width(100);
  // Pieces of paragraph 0: "a" normal, "b c" bolder, "d" bolder; the piece that runs into
  // paragraph 1 is not marked there.
  const auto& pieces = t.p.paras[0].f.pieces;
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].font.weight, FontWeight::Normal);
  EXPECT_EQ(pieces[1].font.weight, FontWeight::Medium);
  EXPECT_EQ(pieces[2].font.weight, FontWeight::Medium);
  for (const auto& piece : t.p.paras[1].f.pieces) EXPECT_EQ(piece.font.weight, FontWeight::Normal);
  EXPECT_EQ(t.lines(), (std::vector<std::string>{"ab cd", "ef"}));

  TextParaStylerColorsMarkerRaw s;
  s.bolder = true;
  // Index 5 is past the one-entry palette, byte 2 lies in a gap between pieces, and the entry
  // starting at the u32 maximum hides the piece after it. The positions below are asked in rising
  // order because `style_at` moves a cursor forward.
  s.pieces = {{0, 2, 5}, {3, 4, 0}, {UINT32_MAX, 0, 0}, {6, 9, 0}};
  s.color = std::vector<uint32_t>{7};
  EXPECT_EQ(s.style_at(0, 1, FontWeight::Black).color, TextParaStylerColorsMarkerRaw::kPastPalette);
  EXPECT_EQ(s.style_at(0, 1, FontWeight::Black).weight, FontWeight::Black) << "step 8 stays";
  EXPECT_EQ(s.style_at(2, 1, FontWeight::Normal).color, 1u);
  EXPECT_EQ(s.style_at(3, 1, FontWeight::Normal).color, 7u);
  EXPECT_EQ(s.style_at(6, 1, FontWeight::Normal).color, 1u) << "a u32 maximum start ends the list";
}

// ---- the size cache ------------------------------------------------------------------

TEST(LayResSizeCache, Rules) {
  LayResSizeCacheWrappable c;
  EXPECT_FALSE(LayoutFlow::width_matches(c.last_lay_width, 100)) << "nothing cached";
  EXPECT_FALSE(LayoutFlow::measure_clamped(c, 50).hit);

  // A layout at 300 that did not wrap and measured 180.
  LayResSizeCacheWrappable::store(c, false, 300, 180, 20);
  EXPECT_EQ(c.last_no_wrap, 180.0f);
  for (float w : {180.0f, 250.0f, 1e9f}) {
    auto r = LayoutFlow::measure_clamped(c, w);
    EXPECT_TRUE(r.hit) << w;
    EXPECT_EQ(r.size, (std::pair<float, float>{180, 20}));
  }
  // Below the natural width of 180 the text would have to wrap, so the unwrapped size cannot
  // answer.
  EXPECT_FALSE(LayoutFlow::measure_clamped(c, 179).hit);

  // A layout at 50 whose content measured 80.
  LayResSizeCacheWrappable::store(c, true, 50, 80, 60);
  EXPECT_EQ(c.last_overflowed, 80.0f);
  // The content stayed 80 wide at an offered 50, so widths from 20 to 80 are answered with that
  // same layout.
  EXPECT_TRUE(LayoutFlow::measure_clamped(c, 20).hit);
  EXPECT_EQ(LayoutFlow::measure_clamped(c, 80).size.second, 60.0f);

  LayResSizeCacheWrappable d;
  LayResSizeCacheWrappable::store(d, true, 100, 100.15f, 30);
  EXPECT_LT(d.last_overflowed, 0) << "within 0.2 is no overflow";
  LayResSizeCacheWrappable::store(d, false, 0, 40, 90);
  EXPECT_LT(d.last_no_wrap, 0) << "width 0 records no no-wrap width";
  // The layout at width 0 can still be reused for width 0 itself, though it says nothing about
  // wider offers.
  EXPECT_EQ(LayoutFlow::measure_clamped(d, 0).size.second, 90.0f);
  EXPECT_TRUE(LayoutFlow::width_matches(100.5f, 100.2f));
}

TEST(LayResSizeCache, NearbyWidthsShareAnEntryAndRelayoutStores) {
  FakeShaper sh;
  TextParagraph p;
  p.shaper = &sh;
  p.style.px_em = 10;
  p.text = "abcdefghij abcdefghij abcdefghij abcdefghij";
  LayResSizeCacheWrappable c;
  auto miss = LayoutFlow::measure_clamped(c, 100.2f);
  ASSERT_FALSE(miss.hit);
  // Widths are rounded up to the next half pixel, so 100.2 and the later 100.4 both become 100.5
  // and share one entry.
  EXPECT_EQ(miss.width, 100.5f);
  const auto size = text_raw::relayout_at_width(p, c, 1, false, miss.width);
  EXPECT_EQ(size.first, 100.5f) << "wrapped: the offered width";
  // Each word is 100 wide and fills a line, so four words give 4 * 15 = 60.
  EXPECT_EQ(size.second, 60.0f);
  const uint64_t calls = sh.calls;
  auto hit = LayoutFlow::measure_clamped(c, 100.4f);
  EXPECT_TRUE(hit.hit);
  EXPECT_EQ(hit.size, size);
  EXPECT_EQ(sh.calls, calls);

  // Unwrapped at scale 2: the natural width in logical pixels.
  p.text = "abc";
  p.set_dirty_and_relayout(true);
  const auto one = text_raw::relayout_at_width(p, c, 2, true, 300);
  // Three characters are 30 device pixels, which is 15 logical pixels at scale 2.
  EXPECT_EQ(one.first, 15.0f);
  EXPECT_TRUE(LayoutFlow::width_matches(c.last_lay_width, 300));
}

TEST(LayResCache, HalfPixelKeys) {
  // 100.2 is 200.4 half pixels, rounded up to 201. Negative widths get key 0, and infinity and NaN
  // share the largest key.
  EXPECT_EQ(orblib::half_px_key(100.2f), 201u);
  EXPECT_EQ(orblib::half_px_key(-3), 0u);
  EXPECT_EQ(orblib::half_px_key(INFINITY), UINT64_MAX);
  EXPECT_EQ(orblib::half_px_key(NAN), UINT64_MAX);
  EXPECT_EQ(orblib::up_half_px(1e30f), INFINITY);
  EXPECT_EQ(orblib::down_half_px(100.4f), 100.0f);
  orblib::LayResCache c;
  for (int i = 0; i < 20; ++i) c.store(float(i), {float(i), 1});
  EXPECT_EQ(c.len(), 20u) << "a full cache grows";
  for (int i = 0; i < 200; ++i) c.end_cycle();
  EXPECT_LE(c.cache.capacity(), 16u) << "idle cycles shrink it";
}

}  // namespace
}  // namespace orbgui
