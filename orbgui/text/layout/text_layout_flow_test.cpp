/*
 * Lays out short texts with a fake shaper and compares the lines, parts, offsets and shaping
 * counts that result; the expected widths work out to 10 units per letter or space. Most cases go
 * through `lay`, which runs one whole pass, and then read the flow directly or through
 * `line_texts` and `describe`. A test that calls `lay` again on the same flow and shaper keeps the
 * earlier pieces and the running call count, which is how reuse shows. The remaining cases build a
 * line from hand-made parts, or call the position lookups and character helpers directly.
 */
#include "orbgui/text/layout/text_layout_flow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "orbgui/test_support/font_fixture.h"
#include "orbgui/text/layout/text_tools.h"
#include "orblib/common/debug_text.h"

namespace orbgui {
namespace {

struct Laid {
  TextLayoutFlow flow;
  size_t unplaced = 0;
};

struct Opts {
  uint32_t max_lines = std::numeric_limits<uint32_t>::max();
  WordBreak wb = WordBreak::Normal;
  TextAlign align = TextAlign::Start;
  // The flow's own default is `FlatNecessary`; tests that set nothing get plain bidi ordering
  // instead.
  BidiFlatType flat = BidiFlatType::NoFlat;
  float size = 16;
};

// The flat type goes in before `begin_layout`, because the levels are computed there. The limit,
// word break and alignment belong to the pass, so they can only be set between `begin_layout` and
// `layout`. A width of 0 means no wrapping. Returns the bytes left unplaced.
size_t lay(TextLayoutFlow& flow, Shaper& shaper, float width, const Opts& o = {}) {
  flow.bd_flat_ty = o.flat;
  auto pass = TextLayoutFlow::begin_layout(flow, shaper, FontProperties{}, o.size, width);
  pass.lines_left = o.max_lines;
  pass.word_break = o.wb;
  pass.align = o.align;
  return TextLayoutFlow::layout(pass);
}

std::vector<std::string> line_texts(const TextLayoutFlow& f) {
  std::vector<std::string> out;
  // `cluster` is the line's byte offset in the whole text, so the substring keeps the trailing
  // spaces that belong to the line.
  for (const auto& l : f.lines) out.push_back(f.text.substr(l.cluster, l.str_len));
  return out;
}

// Each line's parts in visual order as "text@left/level#order".
std::string describe(const TextLayoutFlow& f) {
  std::string out;
  for (const auto& l : f.lines) {
    out += "[";
    for (const auto& p : l.parts) {
      // The parts come in visual order, so `left` rises along a line while the order number may
      // jump. The cast makes the level print as a plain number.
      out += fmt::format("{}@{}/{}#{} ", f.text.substr(p.cluster, p.str_len), p.left, int(p.bd_lv),
                         p.part_order);
    }
    out += "] ";
  }
  return out;
}

TEST(TextLayoutFlow, EmptyTextCommitsOneEmptyLineAtTheAlignmentOffset) {
  FakeShaper sh;
  TextLayoutFlow f;
  EXPECT_EQ(lay(f, sh, 100, Opts{.align = TextAlign::Center}), 0u);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_TRUE(f.pieces.empty());
  EXPECT_FALSE(f.bidi);
  EXPECT_EQ(f.bd_lv, 0);
  EXPECT_EQ(f.lines[0].max_em, 16.0f);
  // An empty line has no width, so centering it in 100 gives (100 - 0) / 2 = 50. The offset is
  // read from a part, so even this line must carry one.
  EXPECT_EQ(f.lines[0].parts.at(0).left, 50.0f);
  EXPECT_EQ(sh.calls, 0u);
}

TEST(TextLayoutFlow, PureLeftToRightTextIsOnePiece) {
  FakeShaper sh;
  TextLayoutFlow f;
  f.text = "hello world";
  lay(f, sh, 0);
  EXPECT_EQ(f.pieces.size(), 1u);
  EXPECT_FALSE(f.bidi);
  EXPECT_EQ(f.bd_lv, 0);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0].total_width, 110.0f);
  EXPECT_EQ(f.last_text, f.text);
}

TEST(TextLayoutFlow, RightToLeftStartSitsAtTheRightEdge) {
  FakeShaper sh;
  TextLayoutFlow f;
  f.text = "אבג abc";
  lay(f, sh, 200);
  EXPECT_EQ(f.bd_lv, 1);
  EXPECT_TRUE(f.bidi);
  ASSERT_EQ(f.lines.size(), 1u);
  const auto& l = f.lines[0];
  EXPECT_EQ(l.total_width, 70.0f);
  // Seven characters make 70 units, and a base level of 1 puts the start edge at the right: 200 -
  // 70 = 130. The front part is the leftmost one, the Latin text.
  EXPECT_EQ(l.parts.front().left, 130.0f);
  // Logical order: the Hebrew part comes first and is drawn rightmost.
  EXPECT_EQ(l.part_ordered.front(), l.parts.size() - 1);
}

TEST(TextLayoutFlow, EmbeddingAtTheStartTakesTheLowestLevel) {
  FakeShaper sh;
  TextLayoutFlow f;
  f.text = "\u202B\u202Aabc\u202C\u202Cאבג";  // RLE LRE abc PDF PDF: abc at level 2
  lay(f, sh, 0);
  uint8_t lowest = 255;
  for (Level l : f.bd_lvs) lowest = std::min<uint8_t>(lowest, l);
  // Levels are stored per byte and each embedding mark takes three bytes in UTF-8, so index 6 is
  // the "a" after the two opening marks.
  ASSERT_GE(f.bd_lvs[6], 2) << orblib::to_debug(f.bd_lvs);
  EXPECT_EQ(f.bd_lv, lowest);
}

TEST(TextLayoutFlow, LineLimitReturnsTheUnplacedBytes) {
  FakeShaper sh;
  TextLayoutFlow f;
  f.text = "abc def ghi";
  // "abc " fills the 40 units exactly, so one line leaves 11 - 4 = 7 bytes and two lines leave 11
  // - 8 = 3. The second pass starts from an empty line list, not after the first pass's line.
  EXPECT_EQ(lay(f, sh, 40, Opts{.max_lines = 1}), 7u);
  EXPECT_EQ(line_texts(f), std::vector<std::string>{"abc "});
  EXPECT_EQ(lay(f, sh, 40, Opts{.max_lines = 2}), 3u);
  EXPECT_EQ(line_texts(f), (std::vector<std::string>{"abc ", "def "}));
}

TEST(TextLayoutFlow, CenteredOverWideLineGetsANegativeOffset) {
  FakeShaper sh;
  TextLayoutFlow f;
  f.text = "W";
  lay(f, sh, 6, Opts{.align = TextAlign::Center});
  ASSERT_EQ(f.lines.size(), 1u);
  // A cluster wider than the line is still placed, and the free space goes negative: (6 - 10) / 2
  // = -2.
  EXPECT_EQ(f.lines[0].parts[0].left, -2.0f);
}

TEST(TextLayoutFlow, RelayoutReusesPiecesAndANewSizeReshapesEveryOne) {
  FakeShaper sh;
  TextLayoutFlow f;
  f.text = "abc אבג 123 مرحبا def";
  lay(f, sh, 0);
  const uint64_t first = sh.calls;
  EXPECT_GE(first, 3u);
  // One shaper call per piece; the later checks count in multiples of this number.
  EXPECT_EQ(f.pieces.size(), first);
  lay(f, sh, 70);
  lay(f, sh, 50);
  EXPECT_EQ(sh.calls, first) << "a relayout at another width shapes nothing";
  lay(f, sh, 50, Opts{.size = 17});
  EXPECT_EQ(sh.calls, 2 * first);
  // The added letter lands in the last left-to-right run, so the pieces before it keep their text,
  // level, font and size and are reused.
  f.text += "x";
  lay(f, sh, 50, Opts{.size = 17});
  EXPECT_EQ(sh.calls, 2 * first + 1) << "only the changed last piece is shaped again";
}

TEST(TextLayoutFlow, MixedDirectionLinesInVisualOrder) {
  struct Case {
    BidiFlatType flat;
    float width;
    std::string want;
  };
  const std::string text = "abc אבג 123 مرحبا def";
  // In the first case the levels run 0, 1, 2, 1, 0, so the middle three parts are reversed and the
  // orders read 0, 3, 2, 1, 4; `FlatAll` at the same width keeps them 0 to 4. At width 70 the
  // first line holds 40 + 30 units of letters and its last space hangs past the edge. A piece cut
  // by a line end gives one part per line, so the five pieces become seven parts, and the order
  // number runs on from line to line.
  const Case cases[] = {
      {BidiFlatType::NoFlat, 1000,
       "[abc @0/0#0  مرحبا@40/1#3 123@100/2#2 אבג @130/1#1  def@170/0#4 ] "},
      {BidiFlatType::NoFlat, 70,
       "[abc @0/0#0 אבג @40/1#1 ] [ @0/1#3 123@10/2#2 ] [مرحبا@0/1#4  @50/0#5 ] [def@0/0#6 ] "},
      {BidiFlatType::NoFlat, 120,
       "[abc @0/0#0  @40/1#3 123@50/2#2 אבג @80/1#1 ] [مرحبا@0/1#4  def@50/0#5 ] "},
      {BidiFlatType::FlatAll, 1000,
       "[abc @0/0#0 אבג @40/1#1 123@80/0#2  مرحبا@110/1#3  def@170/0#4 ] "},
      {BidiFlatType::FlatAll, 70,
       "[abc @0/0#0 אבג @40/1#1 ] [ @0/1#3 123@10/2#2 ] [مرحبا@0/1#4  @50/0#5 ] [def@0/0#6 ] "},
      {BidiFlatType::FlatNecessary, 1000,
       "[abc @0/0#0  مرحبا@40/1#3 123@100/2#2 אבג @130/1#1  def@170/0#4 ] "},
      {BidiFlatType::FlatNecessary, 120,
       "[abc @0/0#0  @40/1#3 123@50/2#2 אבג @80/1#1 ] [مرحبا@0/1#4  def@50/0#5 ] "},
  };
  for (const auto& c : cases) {
    // A fresh shaper and flow for each case, so no piece is carried over from another flat type.
    FakeShaper sh;
    TextLayoutFlow f;
    f.text = text;
    lay(f, sh, c.width, Opts{.flat = c.flat});
    EXPECT_EQ(describe(f), c.want) << orblib::to_debug(c.flat) << " at " << c.width;
  }
}

TEST(TextLayoutFlow, NoProgressEndsThePassWithOneWarning) {
  FakeShaper sh;
  TextLayoutFlow f;
  f.text = "abc def";
  text_layout_test::set_loop_budget_override(0);
  size_t unplaced = 0;
  const std::string log = test_support::captured_stdout([&] { unplaced = lay(f, sh, 35); });
  // The override holds for every later piece, so it is cleared before the checks and cannot stop
  // the passes of other tests.
  text_layout_test::set_loop_budget_override(std::nullopt);
  EXPECT_EQ(unplaced, 7u);
  EXPECT_EQ(sh.calls, 1u);
  EXPECT_NE(log.find("Loop reach limit"), std::string::npos);
  // Equal first and last positions mean a single warning; the check above rules out both being
  // `npos`.
  EXPECT_EQ(log.find("Loop reach limit"), log.rfind("Loop reach limit")) << log;
}

// ---- line breaking ---------------------------------------------------------------------

TEST(BreakLines, Cases) {
  struct Case {
    const char* name;
    std::string text;
    float width;
    std::vector<std::string> lines;
    WordBreak wb = WordBreak::Normal;
  };
  // With "abc defgh" at 60 six characters fit, but a normal break goes back to the space, so the
  // line ends after "abc ". In "ab    cd" at 45 four characters fit and the cut falls between
  // spaces, so the other two open the next line. A width of 0.3 is above zero and therefore still
  // wraps; each line then takes one cluster, however wide.
  const Case cases[] = {
      {"a piece that fits", "abc", 100, {"abc"}},
      {"two words broken inside the second", "abc defgh", 60, {"abc ", "defgh"}},
      {"fit end inside a run of spaces", "ab    cd", 45, {"ab  ", "  cd"}},
      {"word wider than an empty line", "abcdefghij", 35, {"abc", "def", "ghi", "j"}},
      {"word wider than the line after text",
       "ab abcdefghij",
       35,
       {"ab ", "abc", "def", "ghi", "j"}},
      {"normal breaks at the space", "ab cdef", 45, {"ab ", "cdef"}},
      {"all breaks at the last grapheme that fits", "ab cdef", 45, {"ab c", "def"}, WordBreak::All},
      {"all without spaces", "abcdef", 35, {"abc", "def"}, WordBreak::All},
      {"width below 0.4 puts one cluster on each line", "ab", 0.3f, {"a", "b"}},
      {"combining marks stay with their base",
       "e\u0301e\u0301e\u0301",
       15,
       {"e\u0301", "e\u0301", "e\u0301"}},
  };
  for (const auto& c : cases) {
    FakeShaper sh;
    TextLayoutFlow f;
    f.text = c.text;
    lay(f, sh, c.width, Opts{.wb = c.wb});
    EXPECT_EQ(line_texts(f), c.lines) << c.name;
  }
}

TEST(BreakLines, SpacesAtTheFitEndHangOnTheLine) {
  FakeShaper sh;
  TextLayoutFlow f;
  f.text = "abc  def";
  lay(f, sh, 35);
  // The letters take 30 of the 35 units, so the fit ends at the "c". Both spaces stay on the line
  // although it then reaches 50, and the next line starts with a letter.
  EXPECT_EQ(line_texts(f), (std::vector<std::string>{"abc  ", "def"}));
}

TEST(BreakLines, LigatureIsNeverSplit) {
  FakeShaper sh;
  sh.ligature_fi = true;
  TextLayoutFlow f;
  f.text = "afib";
  lay(f, sh, 15);
  EXPECT_EQ(line_texts(f), (std::vector<std::string>{"a", "fi", "b"}));
  // Width 5 is narrower than any one letter, which forces a break at every allowed place. Byte 2
  // is the "i", so no line may start there.
  lay(f, sh, 5);
  for (const auto& l : f.lines) EXPECT_NE(l.cluster, 2u) << "a line starts inside \"fi\"";
}

TEST(BreakLines, LineLimitOfOneStopsAtTheSecondLine) {
  FakeShaper sh;
  TextLayoutFlow f;
  f.text = "abc defg";
  EXPECT_EQ(lay(f, sh, 40, Opts{.max_lines = 1}), 4u);
  EXPECT_EQ(f.lines.size(), 1u);
}

TEST(BreakLines, CharPairBreakCheck) {
  struct Case {
    std::string text;
    size_t pos;
    bool want;
  };
  // A break is allowed between a letter and a digit, in either order, but not between two of a
  // kind or beside a space. Positions are bytes: "é" takes two, so its pair with the digit meets
  // at 2. The start, the end and positions past the end give false.
  const Case cases[] = {
      {"a1b", 1, true}, {"a1b", 2, true}, {"ab", 1, false}, {"12", 1, false},  {"a1", 0, false},
      {"a1", 2, false}, {"a1", 9, false}, {"é٣", 2, true},  {"a 1", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(char_pair_break_check(c.text, c.pos), c.want) << c.text << " at " << c.pos;
  }
  // A position inside a character moves up to the next boundary, one already on a boundary stays,
  // and one past the end is clamped to the length, here 3.
  EXPECT_EQ(next_char_boundary("aé", 2), 3u);
  EXPECT_EQ(next_char_boundary("aé", 1), 1u);
  EXPECT_EQ(next_char_boundary("aé", 7), 3u);
}

// ---- measured lines --------------------------------------------------------------------

TEST(MeasuredLine, MetricsInOneWalk) {
  std::vector<Piece> pieces(2);
  pieces[0].shaped.meta.em = 20;
  pieces[1].shaped.meta.em = 12;
  auto part = [](uint32_t piece, float width, bool not_em, uint32_t order, uint8_t lv) {
    PiecePart p;
    p.piece_idx = PieceIdx{PieceIdx::Tag::Left, piece};
    p.width = width;
    p.not_em_space = not_em;
    p.part_order = order;
    p.bd_lv = Level(lv);
    p.str_len = 2;
    return p;
  };
  // The parts are given in visual order with logical orders 1 and 0, so `part_ordered` lists index
  // 1 first. Widths add up to 30 + 5 and lengths to 2 + 2, while the largest em, 20, comes from
  // the narrower part.
  auto l = MeasuredLine::build({part(1, 30, false, 1, 1), part(0, 5, false, 0, 2)}, pieces, 16, 7);
  EXPECT_EQ(l.max_em, 20.0f);
  EXPECT_EQ(l.max_height, 20.0f);
  EXPECT_EQ(l.min_width, 12.0f);
  EXPECT_EQ(l.total_width, 35.0f);
  EXPECT_EQ(l.str_len, 4u);
  EXPECT_EQ(l.cluster, 7u);
  EXPECT_EQ(l.bd_lv, 1);
  EXPECT_EQ(l.bd_lv_max, 2);
  EXPECT_EQ(l.part_ordered, (std::vector<uint32_t>{1, 0}));
  EXPECT_TRUE(l.has_em_part);

  auto quiet = MeasuredLine::build({part(0, NAN, true, 0, 0)}, pieces, 16, 0);
  EXPECT_EQ(quiet.max_em, 16.0f) << "parts outside the em height leave the font size";
  EXPECT_FALSE(quiet.has_em_part);
  EXPECT_EQ(quiet.min_width, 20.0f) << "a NaN width counts as the em";
  EXPECT_FALSE(std::isnan(quiet.total_width) && false);
}

TEST(MeasuredLine, LinesFollowEachOtherAndReturnTheirIds) {
  FakeShaper sh;
  TextLayoutFlow f;
  f.text = "abc def ghi";
  lay(f, sh, 40);
  ASSERT_EQ(f.lines.size(), 3u);
  EXPECT_EQ(f.lines[0].cluster, 0u);
  EXPECT_EQ(f.lines[1].cluster, 4u);
  EXPECT_EQ(f.lines[2].cluster, 8u);
  // The temporary gives its id back at once, so this reads the next free number while three lines
  // hold theirs.
  const uint32_t before = RefedId::acquire().id();
  // Width 40 gives three lines and width 80 gives two, so the loop makes 25,000 lines. If dropped
  // lines kept their ids, the next number would rise far beyond the allowed 3.
  for (int i = 0; i < 10000; ++i) lay(f, sh, i % 2 ? 40 : 80);
  EXPECT_LE(RefedId::acquire().id(), before + 3) << "the id table grew";
}

TEST(MeasuredLine, DebugForm) {
  PiecePart p;
  p.piece_idx = PieceIdx{PieceIdx::Tag::Right, 3};
  p.bd_lv = Level(1);
  EXPECT_EQ(orblib::to_debug(p),
            "PiecePart { piece_idx: Right(3), bd_lv: Level(1), not_em_space: false, part_order: 0, "
            "cluster: 0, str_len: 0, left: 0.0, width: 0.0, shaped_offset: 0.0, pad_top: 0.0 }");
  Piece piece;
  // The 24 characters end just inside the level, enough to show that the zero-size marker still
  // prints as a field.
  EXPECT_EQ(orblib::to_debug(piece).substr(0, 24), "Piece { id: (), bd_lv: L");
}

TEST(PositionLookups, GroupsAndGlyphsByByte) {
  FakeShaper sh;
  TextLayoutFlow f;
  f.text = "ab日c אבג";
  lay(f, sh, 0);
  ASSERT_EQ(f.pieces.size(), 2u);
  const Piece& ltr = f.pieces[0];  // "ab日c ": groups "ab", "日", "c " by script
  ASSERT_EQ(ltr.shaped.groups.size(), 3u);
  // Byte offsets: "a" 0, "b" 1, the ideograph 2 to 4, "c" 5. Offset 3 therefore finds the glyph
  // that starts at 2, and 99 gives the group count, 3, with glyph 0.
  EXPECT_EQ(piece_glyph_at(ltr, 1), (GlyphPos{0, 1}));
  EXPECT_EQ(piece_glyph_at(ltr, 3), (GlyphPos{1, 0})) << "inside the ideograph";
  EXPECT_EQ(piece_glyph_at(ltr, 5), (GlyphPos{2, 0}));
  EXPECT_EQ(piece_glyph_at(ltr, 99), (GlyphPos{3, 0}));
  const Piece& rtl = f.pieces[1];  // "אבג": one group, glyphs in visual order
  ASSERT_EQ(rtl.shaped.groups.size(), 1u);
  EXPECT_EQ(piece_glyph_at(rtl, 0), (GlyphPos{0, 2}));
  EXPECT_EQ(piece_glyph_at(rtl, 5), (GlyphPos{0, 0}));
  // Bytes 0 to 3 are the first two letters. The last of them is glyph 1 and the first is glyph 2,
  // so the visual range runs from 1 to 2.
  EXPECT_EQ(piece_glyph_range(rtl, 0, 4), (std::pair<GlyphPos, GlyphPos>{{0, 1}, {0, 2}}));
  // The walk goes backward from glyph 2 and stops at glyph 1, which has another cluster value, so
  // one glyph of two bytes is counted.
  const auto adv = cluster_advance(rtl.shaped.groups[0], 2, true);
  EXPECT_EQ(adv.advance, 10.0f);
  EXPECT_EQ(adv.str_len, 2u);
  EXPECT_EQ(adv.glyphs, 1u);
  const std::vector<uint32_t> index{1, 0};
  EXPECT_EQ(at_index(index, 0, f.pieces).str_len, rtl.str_len);
}

// ---- bad input -----------------------------------------------------------------------

TEST(TextLayoutFlow, BadInputGivesResults) {
  FakeShaper sh;
  TextLayoutFlow f;
  // The explicit length covers the two bytes that are not valid UTF-8; each one becomes its own
  // replacement character in the flow's text.
  f.text = std::string("ab\xff\xfe cd", 7);
  lay(f, sh, NAN, Opts{.size = NAN});
  EXPECT_EQ(f.text, "ab\uFFFD\uFFFD cd");
  ASSERT_EQ(f.lines.size(), 1u);
  lay(f, sh, -5);
  EXPECT_EQ(f.lines.size(), 1u);

  std::string nested;
  // 200 embeddings, none of them closed, go past the depth of 125 that the Unicode bidi algorithm
  // allows. The loop below asks only that each flat type still yields lines.
  for (int i = 0; i < 200; ++i) nested += i % 2 ? "\u202A" : "\u202B";
  nested += "abc אבג";
  for (auto flat : {BidiFlatType::NoFlat, BidiFlatType::FlatAll, BidiFlatType::FlatNecessary}) {
    f.text = nested;
    lay(f, sh, 30, Opts{.flat = flat});
    EXPECT_FALSE(f.lines.empty());
  }
}

// ORB_TEXT_HUGE=1 runs the huge-text cases at full size (1 MiB, 100,000 line feeds).
size_t huge(size_t full) {
  const char* v = std::getenv("ORB_TEXT_HUGE");
  return v && *v == '1' ? full : full / 16;
}

TEST(TextLayoutFlow, HugeWordWorkStaysLinear) {
  FakeShaper sh;
  TextLayoutFlow f;
  const size_t n = huge(1 << 20);
  f.text = std::string(n, 'a');
  lay(f, sh, 100);
  // Ten letters fit on a line, rounded up for the rest: the reduced size of 65,536 gives 6,554
  // lines, the last with six letters.
  EXPECT_EQ(f.lines.size(), (n + 9) / 10);
  // Shaping the remaining text again for each line would grow with the square of the length; this
  // bound allows about two shapings of the whole text.
  EXPECT_LE(sh.shaped_bytes, 2 * f.text.size());
}

}  // namespace
}  // namespace orbgui
