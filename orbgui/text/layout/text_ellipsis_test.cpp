#include "orbgui/text/layout/text_ellipsis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbgui/text/layout/text_paint_plan.h"
#include "orblib/common/debug_text.h"
#include "orblib/utils/grapheme.h"

namespace orbgui {
namespace {

// FakeShaper widths: 10 px a cluster, 20 px a wide one; "..." is 30 px.
struct EllFlow {
  FakeShaper sh;
  TextLayoutFlow flow;
  explicit EllFlow(std::string text, bool fi = false) {
    sh.ligature_fi = fi;
    flow.text = std::move(text);
    auto pass = TextLayoutFlow::begin_layout(flow, sh, FontProperties{}, 10, 0);
    TextLayoutFlow::layout(pass);
  }
};

struct EllLabel {
  FakeShaper sh;
  TextEllipsis e;
  LayResSizeCacheWrappable cache;
  explicit EllLabel(std::string text, TextAlign align = TextAlign::Start) {
    e.para.shaper = &sh;
    e.para.style.px_em = 10;  // line height 15, paragraph spacing 2.5
    e.para.style.align = align;
    e.para.text = std::move(text);
    e.overflow = true;
  }
  void lay(float w, float h, bool selectable = false) {
    e.para.selectable = selectable;
    TextEllipsis::layout(e, cache, {w, h}, 1, selectable);
  }
  std::string kept() const { return e.para.text.substr(0, e.info.kept_end); }
};

bool ell_is_grapheme_start(std::string_view text, uint32_t pos) {
  if (pos == 0 || pos == text.size()) return true;
  auto sp = orblib::grapheme::thread_splitter();
  return sp && (*sp)->prev_boundary(text, (*sp)->next_boundary(text, pos)) == pos;
}

TEST(TextEllipsis, CutsAtGraphemeStartsSoTheSymbolFits) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one wide cluster
  const std::string texts[] = {
      "abcdefghijklmnop",
      "ab" + family + "cdef" + family + "ghij",
      "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301",
  };
  for (const std::string& text : texts) {
    EllFlow f(text);
    const float full = f.flow.lines[0].total_width;
    for (float a = 30; a < full + 40; a += 5) {
      TruncatedEllipsisLine t;
      TruncatedEllipsisLine::build(f.flow, 0, TextAlign::Start, t, a, 30);
      ASSERT_TRUE(t.truncated);
      SCOPED_TRACE(orblib::to_debug(text) + " at " + std::to_string(a));
      EXPECT_TRUE(ell_is_grapheme_start(text, t.kept_end)) << t.kept_end;
      if (full + 30 <= a) {
        EXPECT_EQ(t.kept_end, text.size());
        EXPECT_EQ(t.width, full);
      } else {
        EXPECT_LE(t.width + 30, a);
        // Not cut shorter than needed: one more grapheme would not fit.
        EXPECT_GT(t.width + 30 + 20, a);
      }
      EXPECT_EQ(t.ellipsis_x, t.width);
      EXPECT_EQ(t.line.str_len, t.kept_end);
    }
  }
}

TEST(TextEllipsis, LigatureSymbolIsOneItem) {
  EllFlow f("afifi", true);  // a, fi, fi: 10 px each
  TruncatedEllipsisLine t;
  TruncatedEllipsisLine::build(f.flow, 0, TextAlign::Start, t, 55, 30);
  EXPECT_EQ(t.width, 20);
  EXPECT_EQ(t.kept_end, 3u);  // after the first "fi", never between its f and i
  TruncatedEllipsisLine::build(f.flow, 0, TextAlign::Start, t, 45, 30);
  EXPECT_EQ(t.width, 10);
  EXPECT_EQ(t.kept_end, 1u);
}

TEST(TextEllipsis, AlignmentAndRightToLeft) {
  struct Case {
    std::string text;
    TextAlign align;
    float avail;
    float left;
    float ellipsis_x;
    uint32_t kept_end;
  };
  const std::string heb = "\u05d0\u05d1\u05d2\u05d3\u05d4\u05d5\u05d6\u05d7";  // 8 × 2 bytes
  const Case cases[] = {
      {"abcdefgh", TextAlign::Start, 65, 0, 30, 3},
      {"abcdefgh", TextAlign::Center, 65, 2.5f, 32.5f, 3},
      {"abcdefgh", TextAlign::End, 65, 5, 35, 3},
      // Right to left: the kept text at the alignment offset, the symbol to its left.
      {heb, TextAlign::Start, 65, 35, 5, 6},
      {heb, TextAlign::End, 65, 30, 0, 6},
      // Nothing kept: the symbol at 0.
      {heb, TextAlign::Start, 25, 25, 0, 0},
      {"abcdefgh", TextAlign::Start, 25, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(orblib::to_debug(c.text) + " " + orblib::to_debug(c.align) + " " +
                 std::to_string(c.avail));
    EllFlow f(c.text);
    TruncatedEllipsisLine t;
    TruncatedEllipsisLine::build(f.flow, 0, c.align, t, c.avail, 30);
    ASSERT_TRUE(t.truncated);
    EXPECT_EQ(t.left, c.left);
    EXPECT_EQ(t.ellipsis_x, c.ellipsis_x);
    EXPECT_EQ(t.kept_end, c.kept_end);
    if (!t.line.parts.empty()) {
      EXPECT_EQ(t.line.parts.front().left, c.left);
    }
  }
  // Whatever the alignment and direction, text and symbol stay inside the width.
  for (const std::string& text : {std::string("abcdefgh"), heb}) {
    EllFlow f(text);
    for (const TextAlign align :
         {TextAlign::Start, TextAlign::End, TextAlign::Center, TextAlign::Left, TextAlign::Right}) {
      for (float a = 30; a < 80; a += 7) {
        TruncatedEllipsisLine t;
        TruncatedEllipsisLine::build(f.flow, 0, align, t, a, 30);
        if (t.width == 0) continue;
        SCOPED_TRACE(orblib::to_debug(text) + " " + orblib::to_debug(align) + " " +
                     std::to_string(a));
        EXPECT_GE(std::min(t.left, t.ellipsis_x), 0);
        EXPECT_LE(std::max(t.left + t.width, t.ellipsis_x + 30), a);
        EXPECT_EQ(t.rtl ? t.ellipsis_x + 30 : t.left + t.width, t.rtl ? t.left : t.ellipsis_x);
      }
    }
  }
  TruncatedEllipsisLine t;
  EllFlow f("abc");
  TruncatedEllipsisLine::build(f.flow, 1, TextAlign::Start, t, 10, 30);
  EXPECT_FALSE(t.truncated);
}

TEST(TextEllipsis, MixedLineKeepsMapOfRemovedParts) {
  // "ab" then Hebrew then "cd": three parts; a narrow width removes the last parts whole.
  EllFlow f("ab \u05d0\u05d1\u05d2 cd");
  ASSERT_EQ(f.flow.lines.size(), 1u);
  const size_t n_parts = f.flow.lines[0].parts.size();
  ASSERT_GE(n_parts, 3u);
  TruncatedEllipsisLine t;
  TruncatedEllipsisLine::build(f.flow, 0, TextAlign::Start, t, 60, 30);
  ASSERT_TRUE(t.truncated);
  ASSERT_EQ(t.kept_map.size(), n_parts);
  EXPECT_EQ(t.kept_map[0], 0u);
  EXPECT_EQ(t.kept_map.back(), TruncatedEllipsisLine::kRemoved);
  EXPECT_EQ(t.line.part_ordered.size(), t.line.parts.size());
  EXPECT_LE(t.width + 30, 60);
  float x = t.left;
  for (const PiecePart& p : t.line.parts) {
    EXPECT_EQ(p.left, x);
    x += p.width;
  }
}

TEST(TextEllipsis, LastFittingLineGetsTheSymbol) {
  struct Case {
    std::string text;
    float w;
    float h;
    bool ellipsis;
    size_t para;
    size_t line;
    std::string kept;
  };
  const Case cases[] = {
      // One line high: the second paragraph follows, so the short first line is cut.
      {"aaa\nbbb\nccc", 100, 15, true, 0, 0, "aaa"},
      {"aaa\nbbb\nccc", 100, 33, true, 1, 0, "aaa\nbbb"},
      // Half a pixel of tolerance: the third line ends at 35 + 15.
      {"aaa\nbbb\nccc", 100, 49.4f, true, 1, 0, "aaa\nbbb"},
      {"aaa\nbbb\nccc", 100, 49.5f, false, 0, 0, ""},
      // No vertical limit.
      {"aaa\nbbb\nccc", 100, 0, false, 0, 0, ""},
      {"aaa\nbbb\nccc", 100, -4, false, 0, 0, ""},
      // Trailing white space does not count as following text.
      {"aaa   ", 100, 15, false, 0, 0, ""},
      // Wrapped lines: line 0 is cut so the symbol fits.
      {"abcdefghijkl", 65, 15, true, 0, 0, "abc"},
      {"abcdefghijkl", 65, 0, false, 0, 0, ""},
      {"abcdefghijklmnop", 65, 30, true, 0, 1, "abcdefghi"},
      // Nothing fits the height: the first line still carries the symbol.
      {"aaa\nbbb", 100, 5, true, 0, 0, "aaa"},
      {"", 100, 15, false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(orblib::to_debug(c.text) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    EllLabel l(c.text);
    l.lay(c.w, c.h);
    EXPECT_EQ(l.e.info.ellipsis, c.ellipsis);
    EXPECT_EQ(l.e.applies(), c.ellipsis);
    if (!c.ellipsis) {
      EXPECT_EQ(l.e.info.kept_end, 0u);
      continue;
    }
    EXPECT_EQ(l.e.info.para_idx, c.para);
    EXPECT_EQ(l.e.info.line_idx, c.line);
    EXPECT_EQ(l.kept(), c.kept);
    EXPECT_EQ(l.e.info.line_bottom - l.e.info.line_top, 15);
    EXPECT_LE(l.e.trunc.ellipsis_x + l.e.width, c.w);
  }
}

TEST(TextEllipsis, SmallSizeChangesReuseTheResult) {
  EllLabel l("abcdefghijkl");
  l.lay(65, 15);
  ASSERT_TRUE(l.e.info.ellipsis);
  const uint64_t symbol_shapes = l.sh.calls;
  l.e.info.kept_end = 999;  // a marker the next computation would overwrite
  l.lay(65.1f, 15.05f);
  EXPECT_EQ(l.e.info.kept_end, 999u);
  l.lay(65.2f, 15);
  EXPECT_EQ(l.e.info.kept_end, 3u);
  EXPECT_TRUE(l.e.measured);
  EXPECT_EQ(l.e.width, 30);
  EXPECT_GE(l.sh.calls, symbol_shapes);
  // Resetting recomputes at the same size.
  l.e.info.kept_end = 999;
  l.e.reset();
  l.lay(65.2f, 15);
  EXPECT_EQ(l.e.info.kept_end, 3u);
}

TEST(TextEllipsis, BadSizesAndSymbols) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (auto [w, h] : {std::pair{nan, nan}, {inf, inf}, {-5.0f, 15.0f}, {0.0f, 0.0f}}) {
    EllLabel l("abc def ghi");
    l.lay(w, h, true);
    EXPECT_FALSE(l.e.info.ellipsis) << w << " " << h;
  }
  // A symbol wider than the rectangle: nothing kept, no loop, the symbol still placed.
  EllLabel wide("abcdef");
  wide.e.symbol = "..........";
  wide.lay(50, 15, true);
  ASSERT_TRUE(wide.e.info.ellipsis);
  EXPECT_EQ(wide.e.info.kept_end, 0u);
  EXPECT_EQ(wide.e.trunc.width, 0);
  EXPECT_EQ(wide.e.c_xs.size(), 1u);
  // An empty symbol cuts exactly at the width.
  EllLabel none("abcdefgh");
  none.e.symbol = "";
  none.lay(45, 15);
  EXPECT_EQ(none.kept(), "abcd");
  // A megabyte on one line.
  EllLabel big(std::string(1 << 20, 'x'));
  big.e.para.max_line = 1;  // a one-line label: only a prefix is shaped
  big.lay(200, 15, true);
  ASSERT_TRUE(big.e.info.ellipsis);
  EXPECT_EQ(big.e.info.kept_end, 17u);
  EXPECT_EQ(big.e.c_xs.size(), 18u);
}

TEST(TextEllipsis, CutLineHitDataCoversOnlyTheKeptBytes) {
  struct Case {
    std::string text;
    TextAlign align;
    float left;
    uint32_t kept;
  };
  const Case cases[] = {
      {"abcdefghij", TextAlign::Start, 0, 3},
      {"abcdefghij", TextAlign::Center, 2.5f, 3},
      {"\u05d0\u05d1\u05d2\u05d3\u05d4\u05d5\u05d6\u05d7", TextAlign::Start, 35, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(orblib::to_debug(c.text));
    EllLabel l(c.text, c.align);
    l.lay(65, 15, true);
    ASSERT_TRUE(l.e.info.ellipsis);
    EXPECT_EQ(l.e.info.kept_end, c.kept);
    ASSERT_EQ(l.e.c_xs.size(), c.kept + 1);
    for (float v : l.e.c_xs) {
      EXPECT_GE(v, c.left);
      EXPECT_LE(v, c.left + 30);
    }
    for (const HitItem& it : l.e.hit.items) {
      EXPECT_LE(it.pos, c.kept);
    }
    // Pointer queries on the cut line never reach the hidden part, wherever x is; the
    // kept text of an aligned line answers at its own position, not clamped to [0, w].
    const auto trunc = l.e.truncated_hit();
    ASSERT_TRUE(trunc);
    for (float x : {-100.0f, 0.0f, 10.0f, 40.0f, 64.0f, 1e9f}) {
      const auto w = l.e.para.word_at_point(x, 5, &*trunc);
      ASSERT_TRUE(w) << x;
      EXPECT_EQ(w->first, 0u);
      EXPECT_EQ(w->second, c.kept);
    }
    // Selecting all: only the shown part of the cut line, whatever lies below it.
    TextSelectState sel;
    text_raw::select_to(l.e, sel, 100, 1);
    EXPECT_EQ(sel.selections, (std::vector<SelRect>{{c.left, 0, c.left + 30}}));
    // At or below the band the last shown byte; on it never past it.
    for (auto [x, y] : {std::pair{5.0f, 15.0f}, {5.0f, 1e9f}, {1e9f, 5.0f}, {-1e9f, 5.0f}}) {
      const auto at = text_raw::hit_test(l.e, x, y, {0, 0}, 1);
      EXPECT_LE(at.pos, c.kept) << x << "," << y;
      if (y >= 15) {
        EXPECT_EQ(at.pos, c.kept);
      }
    }
    EXPECT_EQ(text_raw::caret_pos(l.e, 100, 1), (CaretPos{c.left + (c.left == 35 ? 0 : 30), 0}));
  }
}

TEST(TextEllipsis, SelectionRoutines) {
  EllLabel l("abc def\nxy");
  l.e.overflow = false;
  l.lay(1000, 0, true);
  TextSelectState fwd;
  fwd.select_start = 2;
  text_raw::select_to(l.e, fwd, 10, 2);
  TextSelectState back;
  back.select_start = 10;
  text_raw::select_to(l.e, back, 2, 2);
  EXPECT_EQ(fwd.selections, back.selections);
  // One rectangle per line across the paragraph break, in logical pixels.
  EXPECT_EQ(fwd.selections, (std::vector<SelRect>{{10, 0, 35}, {0, 8.75f, 10}}));
  EXPECT_TRUE(text_raw::clear_selection(fwd));
  EXPECT_FALSE(text_raw::clear_selection(fwd));
  EXPECT_TRUE(fwd.selections.empty());

  // Hit test and caret in logical pixels from the text origin.
  const auto at = text_raw::hit_test(l.e, 5 + 7, 3 + 1, {5, 3}, 2);
  EXPECT_EQ(at.pos, 1u);
  EXPECT_EQ(text_raw::caret_pos(l.e, 9, 2), (CaretPos{5, 8.75f}));

  // Select all on an empty text: no rectangle.
  EllLabel empty("");
  empty.lay(100, 15, true);
  TextSelectState all;
  text_raw::select_to(empty.e, all, static_cast<uint32_t>(empty.e.para.text.size()), 1);
  EXPECT_TRUE(all.moving.has_value());
  EXPECT_TRUE(all.selections.empty());
}

// ---- painting plans ----------------------------------------------------------------------

struct EllSliceView {
  uint32_t pos;
  float trim;
  float width;
  float x;
  float baseline;
  bool symbol;
  friend bool operator==(const EllSliceView&, const EllSliceView&) = default;
  void debug_fmt(std::string& out) const {
    out += "{" + std::to_string(pos) + " trim " + std::to_string(trim) + " w " +
           std::to_string(width) + " x " + std::to_string(x) + " base " + std::to_string(baseline) +
           (symbol ? " sym" : "") + "}";
  }
};

std::vector<EllSliceView> ell_slices(const std::vector<TextPaintSlice>& v) {
  std::vector<EllSliceView> out;
  for (const TextPaintSlice& s : v) {
    out.push_back({s.text_pos, s.trim, s.width, s.x, s.baseline, s.symbol});
  }
  return out;
}

const TextRect kEllBig{-1e6f, -1e6f, 1e6f, 1e6f};

TEST(TextPaintPlan, LinesSitOnTheBaselineAndOnlyVisibleOnesAreWalked) {
  EXPECT_EQ(text_baseline_offset(1.5f, 10), 11.25f);
  EXPECT_EQ(text_baseline_offset(1.0f, 16), 14.0f);
  EllLabel l("abc\ndef");
  l.e.overflow = false;
  l.lay(100, 0);
  std::vector<TextPaintSlice> out;
  plan_paint_lines(l.e.para, {5, 7, 105, 100}, kEllBig, 0, 0, 1, out);
  EXPECT_EQ(orblib::to_debug(ell_slices(out)),
            orblib::to_debug(std::vector<EllSliceView>{{0, 0, 30, 5, 18.25f, false},
                                                       {4, 0, 30, 5, 35.75f, false}}));
  // At scale 2 the same device layout lands at half the logical positions.
  out.clear();
  plan_paint_lines(l.e.para, {5, 7, 105, 100}, kEllBig, 0, 0, 2, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].baseline, 7 + 17.5f / 2 + 11.25f / 2);
  EXPECT_EQ(out[1].width, 30);  // physical

  // A 2,000-line text clipped to 40 lines plans 40 slices; a clip left of the text none.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "ab\n";
  EllLabel m(many);
  m.e.overflow = false;
  m.lay(100, 0);
  out.clear();
  const float top = 100 * 17.5f;
  plan_paint_lines(m.e.para, {0, 0, 100, 1e6f}, {0, top, 100, top + 40 * 17.5f - 1}, 0, 0, 1, out);
  ASSERT_EQ(out.size(), 40u);
  EXPECT_EQ(out.front().text_pos, 300u);
  out.clear();
  plan_paint_lines(m.e.para, {0, 0, 100, 1e6f}, {-50, 0, -1, 1e6f}, 0, 0, 1, out);
  EXPECT_TRUE(out.empty());
  // Clipped on the left: the slice starts at the clip with the run trimmed.
  out.clear();
  plan_paint_lines(l.e.para, {0, 0, 100, 15}, {12, 0, 25, 15}, 0, 0, 1, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].trim, 12);
  EXPECT_EQ(out[0].width, 13);
  EXPECT_EQ(out[0].x, 12);
}

TEST(TextPaintPlan, CutLineAndSymbol) {
  struct Case {
    std::string text;
    std::vector<EllSliceView> want;
  };
  const Case cases[] = {
      {"abcdefghijkl", {{0, 0, 30, 2, 13.25f, false}, {0, 0, 30, 32, 13.25f, true}}},
      // Right to left: the kept logical start is the run's right end, the symbol left of it.
      {"\u05d0\u05d1\u05d2\u05d3\u05d4\u05d5\u05d6\u05d7",
       {{0, 50, 30, 37, 13.25f, false}, {0, 0, 30, 7, 13.25f, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(orblib::to_debug(c.text));
    EllLabel l(c.text);
    l.lay(65, 15);
    ASSERT_TRUE(l.e.applies());
    TextPaintPlan plan;
    plan_text_raw(l.e, {2, 2, 67, 17}, kEllBig, 1, {}, plan);
    EXPECT_EQ(orblib::to_debug(ell_slices(plan.slices)), orblib::to_debug(c.want));
  }
  // Outside the clip or empty: nothing.
  EllLabel l("abcdefghijkl");
  l.lay(65, 15);
  TextPaintPlan plan;
  plan_text_raw(l.e, {2, 2, 67, 17}, {100, 100, 200, 200}, 1, {}, plan);
  EXPECT_TRUE(plan.slices.empty());
  EllLabel empty("");
  empty.lay(65, 15);
  const SelRect all{0, 0, 50};
  plan_text_raw(empty.e, {0, 0, 65, 15}, kEllBig, 1, std::span(&all, 1), plan);
  EXPECT_TRUE(plan.slices.empty());
  EXPECT_TRUE(plan.selection.empty());
}

TEST(TextPaintPlan, SelectionBandIsOneFontSizeHighAndSnapped) {
  EllLabel l("abc def\nxy");
  l.e.para.style.px_em = 20;  // 10 logical at scale 2: half leading 2.5
  l.e.overflow = false;
  TextEllipsis::layout(l.e, l.cache, {200, 0}, 2, true);
  std::vector<TextRect> out;
  const SelRect segs[] = {{10, 0, 35}, {0, 17.5f, 10}, {0, 500, 10}, {0, -40, 10}};
  plan_paint_selection(l.e.para, {0.3f, 0.3f, 30, 100}, segs, 0, 0, 2, out);
  EXPECT_EQ(out, (std::vector<TextRect>{{10.3f, 3, 30, 13}, {0.3f, 20.5f, 10.3f, 30.5f}}));
  out.clear();
  // Scrolled so that the band starts above the rectangle: cut at its top.
  const SelRect scrolled{0, 12.5f, 10};
  plan_paint_selection(l.e.para, {0, 0, 100, 100}, std::span(&scrolled, 1), 0, 17.5f, 2, out);
  EXPECT_EQ(out, (std::vector<TextRect>{{0, 0, 10, 10}}));
}

TEST(TextPaintPlan, MarkerPiecesTakeTheirColourAndWeight) {
  FakeShaper sh;
  TextParagraph p;
  p.shaper = &sh;
  p.style.px_em = 10;
  p.text = "abc def ghi";
  TextParaStylerColorsMarkerRaw marker;
  marker.bolder = true;
  marker.pieces = {{4, 7, 0}};
  marker.color = uint32_t{0xFF0000FF};
  p.styler = marker;
  p.fit_width(1000);
  std::vector<TextPaintSlice> out;
  plan_paint_lines(p, {0, 0, 1000, 100}, kEllBig, 0, 0, 1, out);
  auto& m = std::get<TextParaStylerColorsMarkerRaw>(p.styler);
  m.reset_cursor();
  std::vector<std::pair<uint32_t, FontWeight>> got;
  for (const TextPaintSlice& s : out) {
    const auto st = m.style_at(s.text_pos, 0xFF000000, FontWeight::Normal);
    got.emplace_back(st.color, st.weight);
  }
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, FontWeight>>{{0xFF000000, FontWeight::Normal},
                                                               {0xFF0000FF, FontWeight::Medium},
                                                               {0xFF000000, FontWeight::Normal}}));
  // The marked run was shaped one weight heavier.
  ASSERT_EQ(p.paras[0].f.pieces.size(), 3u);
  EXPECT_EQ(p.paras[0].f.pieces[1].font.weight, FontWeight::Medium);
  EXPECT_EQ(p.paras[0].f.pieces[0].font.weight, FontWeight::Normal);
}

}  // namespace
}  // namespace orbgui
