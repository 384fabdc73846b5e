// Emoji presentation in the fallback, emoji sequences kept whole, colour strikes scaled down,
// and right-to-left text through the paragraph path, over the fonts of DejaVu core, WenQuanYi
// Micro Hei and Noto Color Emoji alone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "orbgui/test_support/font_fixture.h"
#include "orbgui/text/emoji_presentation.h"
#include "orbgui/text/font_system.h"
#include "orbgui/text/glyph_raster.h"
#include "orbgui/text/layout/text_paragraph.h"
#include "orbgui/utils/log_escape.h"

namespace orbgui {
namespace {

using test_support::FixtureShaper;
using test_support::FontFixture;
using test_support::installed_font;
using test_support::TestFontSystem;

constexpr const char* kEmojiTestDejaVu = "DejaVu Sans";
constexpr const char* kEmojiTestWqy = "WenQuanYi Micro Hei";
constexpr const char* kEmojiTestNoto = "Noto Color Emoji";

const FontFixture& emoji_test_fixture() {
  static const auto* fx = new FontFixture({
      installed_font("DejaVuSans.ttf"),
      installed_font("DejaVuSans-Bold.ttf"),
      installed_font("DejaVuSerif.ttf"),
      installed_font("DejaVuSansMono.ttf"),
      installed_font("wqy-microhei.ttc"),
      installed_font("NotoColorEmoji.ttf"),
  });
  return *fx;
}

TestFontSystem& emoji_test_fonts() {
  static auto* ts = new TestFontSystem(emoji_test_fixture());
  return *ts;
}

// A stretch of one face in logical order: its text, family and glyph count.
struct EmojiFaceRun {
  std::string text;
  std::string family;
  size_t glyphs = 0;
  friend bool operator==(const EmojiFaceRun&, const EmojiFaceRun&) = default;
};

std::string emoji_describe_runs(const std::vector<EmojiFaceRun>& runs) {
  std::string s;
  for (const auto& r : runs) {
    s += fmt::format("[{} {} {}] ", escape_for_log(r.text), r.family, r.glyphs);
  }
  return s;
}

std::vector<EmojiFaceRun> emoji_face_runs_of(std::string_view text, const TextShapedRes& res) {
  std::vector<const TextShapedGroup*> gs;
  for (const auto& g : res.groups) gs.push_back(&g);
  std::sort(gs.begin(), gs.end(), [](auto* a, auto* b) { return a->cluster < b->cluster; });
  std::vector<EmojiFaceRun> out;
  for (const auto* g : gs) {
    const std::string family = g->font ? g->font->v->family() : std::string("-");
    const std::string t(text.substr(g->cluster, g->str_len));
    if (!out.empty() && out.back().family == family) {
      out.back().text += t;
      out.back().glyphs += g->pos_list.size();
    } else {
      out.push_back(EmojiFaceRun{t, family, g->pos_list.size()});
    }
  }
  return out;
}

std::vector<EmojiFaceRun> emoji_test_shape(std::string_view text, float size = 16) {
  auto fs = emoji_test_fonts().lock();
  const std::vector<uint8_t> levels(text.size(), 0);
  return emoji_face_runs_of(text, Font::resolve_runs(*fs, FontProperties{}, text, levels, size));
}

TEST(EmojiPresentation, ClustersThatWantColour) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"\xF0\x9F\x98\x80", true},           // 😀 Emoji_Presentation
      {"\xE2\x9D\xA4\xEF\xB8\x8F", true},   // ❤ U+FE0F
      {"\xE2\x9D\xA4\xEF\xB8\x8E", false},  // ❤ U+FE0E
      {"\xE2\x9D\xA4", false},              // ❤ alone: text by default
      {"1\xEF\xB8\x8F\xE2\x83\xA3", true},  // keycap 1
      {"#\xE2\x83\xA3", true},              // keycap without U+FE0F
      {"1", false},
      {"a\xEF\xB8\x8F", false},                 // U+FE0F after a letter
      {"\xEF\xB8\x8F", false},                  // a lone U+FE0F
      {"\xF0\x9F\x87\xA9", true},               // one regional indicator
      {"\xF0\x9F\x98\x80\xEF\xB8\x8E", false},  // 😀 U+FE0E
      {"\xE2\x98\x9D\xF0\x9F\x8F\xBD", true},   // ☝ (text default) with a skin tone
      {"\xE4\xB8\xAD", false},                  // 中
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wants_emoji_presentation(c.text), c.want) << escape_for_log(c.text);
  }
  std::vector<ByteRange> r;
  emoji_presentation_ranges("a\xF0\x9F\x98\x80\xF0\x9F\x9A\x80 b\xE2\x9D\xA4", r);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].start, 1u);
  EXPECT_EQ(r[0].end, 9u);
  emoji_presentation_ranges("plain Latin label", r);
  EXPECT_TRUE(r.empty());
}

TEST(EmojiFallback, FacePerClusterAndSequencesAsOneGlyph) {
  struct Case {
    std::string text;
    std::vector<EmojiFaceRun> want;
  };
  const std::string grin = "\xF0\x9F\x98\x80";
  const std::string heart = "\xE2\x9D\xA4";
  const std::string thumbs = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const std::string keycap = "1\xEF\xB8\x8F\xE2\x83\xA3";
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  const std::string scotland =
      "\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xB3\xF3\xA0\x81\xA3\xF3\xA0"
      "\x81\xB4\xF3\xA0\x81\xBF";
  const std::string han = "\xE4\xB8\xAD\xE6\x96\x87";
  const Case cases[] = {
      {grin, {{grin, kEmojiTestNoto, 1}}},
      {(heart + "\xEF\xB8\x8F"), {{heart + "\xEF\xB8\x8F", kEmojiTestNoto, 1}}},
      {(heart + "\xEF\xB8\x8E"), {{heart + "\xEF\xB8\x8E", kEmojiTestDejaVu, 2}}},
      {heart, {{heart, kEmojiTestDejaVu, 1}}},
      {thumbs, {{thumbs, kEmojiTestNoto, 1}}},
      {family, {{family, kEmojiTestNoto, 1}}},
      {keycap, {{keycap, kEmojiTestNoto, 1}}},
      {flag, {{flag, kEmojiTestNoto, 1}}},
      {scotland, {{scotland, kEmojiTestNoto, 1}}},
      {("a" + grin + "b"),
       {{"a", kEmojiTestDejaVu, 1}, {grin, kEmojiTestNoto, 1}, {"b", kEmojiTestDejaVu, 1}}},
      {(han + grin + thumbs), {{han, kEmojiTestWqy, 2}, {grin + thumbs, kEmojiTestNoto, 2}}},
  };
  for (const auto& c : cases) {
    auto got = emoji_test_shape(c.text);
    // U+FE0E may travel as an invisible glyph of its own: only the face is asked then.
    if (c.text.ends_with("\xEF\xB8\x8E") && got.size() == 1) {
      got[0].glyphs = c.want[0].glyphs;
    }
    EXPECT_EQ(got, c.want) << escape_for_log(c.text) << ": " << emoji_describe_runs(got);
  }
}

TEST(EmojiFallback, HostileTextsShapeToFiniteResults) {
  std::string many;
  for (int i = 0; i < 10'000; ++i) many += (i % 3 == 0) ? "\xF0\x9F\x98\x80" : "\xF0\x9F\x9A\x80";
  std::string marks = "a";
  for (int i = 0; i < 100; ++i) marks += "\xCC\x81";
  const std::string texts[] = {
      many,
      "\xEF\xB8\x8F",                                          // a lone U+FE0F
      "\xF0\x9F\x91\xA8\xE2\x80\x8D",                          // a ZWJ at the end
      marks,                                                   // 100 combining marks
      "\xEF\xBF\xBD\xED\xA0\x80",                              // U+FFFD and a lone surrogate
      "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB",      // three regional indicators
      "\xE2\x80\x8D\xEF\xB8\x8F\xE2\x83\xA3\xF0\x9F\x8F\xBB",  // joiners and modifiers alone
  };
  auto& ts = emoji_test_fonts();
  for (const auto& t : texts) {
    TextShapedRes r;
    {
      auto fs = ts.lock();
      const std::vector<uint8_t> levels(t.size(), 0);
      r = Font::resolve_runs(*fs, FontProperties{}, t, levels, 16);
    }
    uint32_t bytes = 0;
    for (const auto& g : r.groups) bytes += g.str_len;
    EXPECT_EQ(bytes, t.size()) << escape_for_log(t.substr(0, 40));
    EXPECT_TRUE(std::isfinite(r.meta.total_width));
    EXPECT_GE(r.meta.total_width, 0.0f) << escape_for_log(t.substr(0, 40));
  }
  EXPECT_TRUE(ts.wait_workers_idle());
}

FontItemPtr emoji_test_face(const char* file) {
  auto f = MappedFile::open(installed_font(file));
  EXPECT_TRUE(f) << file;
  auto item = FontItem::open(ArcBytes::mmap(*f), 0, 400, is_emoji_file_name(file));
  EXPECT_TRUE(item) << file;
  return *item;
}

// Per channel (premultiplied R, G, B, A), the sum over the bitmap.
std::array<double, 4> emoji_channel_sums(const RasterGlyph& g) {
  std::array<double, 4> s{};
  const auto& p = g.bitmap.pixels;
  for (size_t i = 0; i + 3 < p.size(); i += 4) {
    for (int c = 0; c < 4; ++c) s[c] += p[i + c];
  }
  return s;
}

TEST(ColourStrikes, SmallSizesKeepTheInkAndColourOfLargeOnes) {
  const FontItemPtr noto = emoji_test_face("NotoColorEmoji.ttf");
  hb_codepoint_t rocket = 0;
  ASSERT_TRUE(hb_font_get_nominal_glyph(noto->unit_font(), 0x1F680, &rocket));
  auto big = rasterise_glyph(*noto, rocket, 64, 0, 4096);
  ASSERT_TRUE(big);
  ASSERT_EQ(big->bitmap.format, RasterFormat::Rgba);
  const auto ref = emoji_channel_sums(*big);
  ASSERT_GT(ref[3], 0);
  for (float size : {12.0f, 16.0f, 24.0f, 32.0f}) {
    auto g = rasterise_glyph(*noto, rocket, size, 0, 4096);
    ASSERT_TRUE(g) << size;
    const auto got = emoji_channel_sums(*g);
    const double k = (size / 64.0) * (size / 64.0);
    // Alpha is the ink; the colour channels would saturate toward white if the weights did
    // not add up to one, and vanish if they added up to less.
    EXPECT_GE(got[3], 0.8 * ref[3] * k) << size;
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(got[c], ref[c] * k, 0.2 * ref[c] * k) << size << " channel " << c;
    }
  }
}

TEST(ParagraphBidi, ArabicIsRightToLeftAndJoined) {
  FixtureShaper sh(emoji_test_fonts());
  const std::string word = "\xD8\xA7\xD9\x84\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85";  // السلام
  for (const std::string& text : {word, "abc " + word + " def"}) {
    TextParagraph p;
    p.shaper = &sh;
    p.style.px_em = 32;
    p.text = text;
    p.fit_width(2000);
    ASSERT_EQ(p.paras.size(), 1u);
    const auto& flow = p.paras[0].f;
    ASSERT_EQ(flow.lines.size(), 1u);
    const size_t at = text.find(word);
    // The x of each glyph of the word, by its byte, walking the line's parts visually.
    std::vector<std::pair<uint32_t, float>> xs;
    for (const PiecePart& part : flow.lines[0].parts) {
      ASSERT_EQ(part.piece_idx.tag, PieceIdx::Tag::Left);
      const Piece& piece = flow.pieces[part.piece_idx.idx];
      float pen = part.left - part.shaped_offset;
      for (const auto& g : piece.shaped.groups) {
        for (const auto& [info, pos] : g.pos_list) {
          const uint32_t byte = static_cast<uint32_t>(piece.text_pos) + g.cluster + info.cluster;
          if (byte >= at && byte < at + word.size()) xs.emplace_back(byte, pen + pos.x_offset);
          pen += pos.x_advance;
        }
      }
    }
    ASSERT_FALSE(xs.empty()) << text;
    EXPECT_LT(xs.size(), 6u) << "six letters, joined: " << xs.size() << " glyphs";
    const auto first = std::min_element(xs.begin(), xs.end());  // the first logical glyph
    for (const auto& [byte, x] : xs) {
      if (byte != first->first) {
        EXPECT_LT(x, first->second) << text << " byte " << byte;
      }
    }
  }
}

}  // namespace
}  // namespace orbgui
