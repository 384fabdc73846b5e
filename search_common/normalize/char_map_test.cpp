// Query and target folding: each folding step, the flags a query hands its targets, the
// merge, the no-copy path, and text that is not UTF-8.
#include "search_common/normalize/char_map.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <string>

#include "orblib/common/debug_text.h"
#include "search_common/normalize/utf8_chars.h"

namespace {

using search_common::CharMap;
using search_common::normalize_query;
using search_common::normalize_target;

CharMap options(bool lowercase, bool marks, bool variants, bool kana, bool compat) {
  CharMap m;
  m.lowercase = lowercase;
  m.iteration_marks = marks;
  m.chinese_variants = variants;
  m.kana_fold = kana;
  m.han_compat = compat;
  return m;
}

// A query folded with every option, and a target folded with the map it gives.
std::string fold_both(std::string_view text) {
  const auto q = normalize_query(CharMap::all_options(), text);
  std::string buf;
  EXPECT_EQ(normalize_target(q.char_map, text, buf), q.text) << text;
  return q.text;
}

TEST(NormalizeQuery, FoldsEachScriptOnlyAsFarAsItsStepSays) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // No NFKC outside the radical and compatibility ranges: half-width katakana stays,
      // full-width Latin is only lower-cased.
      {"ｶﾀｶﾅ", "ｶﾀｶﾅ"},
      {"ＡＢＣ", "ａｂｃ"},
      {"⼀⼈", "一人"},  // Kangxi radicals U+2F00, U+2F08
      {"\uF900", "岂"},  // a compatibility ideograph: 豈, then its representative
      {"カタカナ", "かたかな"},
      {"ヷヸヹヺー", "ヷヸヹヺー"},  // no hiragana forms
      {"ヽヾ", "ゝゞ"},              // marks fold like kana, and a leading one stays
      {"いすゞ", "いすず"},
      {"ぱゝ", "ぱゝ"},  // ぱ is semi-voiced: no pair
      {"ゝあ", "ゝあ"},
      {"すゞゞ", "すずゞ"},  // the state holds the mark, which repeats nothing
      {"がゞ", "がが"},
      {"カヾ", "かが"},  // folded to hiragana first, then expanded
      {"時々", "时时"},  // 時 to its representative 时, which 々 repeats
      {"ab々", "ab々"},
      {"Straße İ ΣΑΣ", "straße i̇ σασ"},  // full mapping per character: no final sigma
      {"發展", "发展"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_both(c.in), c.out) << c.in;
}

TEST(NormalizeQuery, FlagsSayWhatTargetsNeed) {
  const CharMap all = CharMap::all_options();
  struct Case {
    const char* query;
    bool marks, kana, compat;
  } cases[] = {
      {"ああ", false, false, false},  // あ has no voiced pair
      {"ここ", true, false, false},     {"ささ", true, false, false},
      {"がか", true, false, false},  // same unvoiced base
      {"こコ", false, true, false},  // hiragana and katakana keys never meet
      {"人人", true, false, true},      {"時々", true, false, true},
      {"いすゞ", true, false, false},   {"カタカナ", false, true, false},
      {"ヽ", false, true, false},       {"ｶﾀｶﾅ", false, false, false},
      {"firefox", false, false, false}, {"⼀", false, false, true},
      {"𠀀", false, false, true},
  };
  for (const auto& c : cases) {
    const CharMap m = normalize_query(all, c.query).char_map;
    EXPECT_EQ(m.iteration_marks, c.marks) << c.query;
    EXPECT_EQ(m.kana_fold, c.kana) << c.query;
    EXPECT_EQ(m.han_compat, c.compat) << c.query;
    EXPECT_TRUE(m.lowercase);
    EXPECT_FALSE(m.chinese_variants) << "variants travel in the map";
  }
  // An option that is off sets nothing, and lower-casing is only copied.
  const CharMap none = normalize_query(CharMap{}, "ここカタカナ⼀").char_map;
  EXPECT_EQ(none, CharMap{});
  EXPECT_EQ(normalize_query(CharMap{}, "ABC").text, "ABC");
}

TEST(NormalizeQuery, VariantQueryRecordsItsGroupAndFoldsTargets) {
  const auto q = normalize_query(CharMap::all_options(), "發");
  EXPECT_EQ(q.text, "发");
  const std::unordered_map<char32_t, char32_t> want = {
      {U'発', U'发'}, {U'發', U'发'}, {U'髪', U'发'}, {U'髮', U'发'}};
  EXPECT_EQ(q.char_map.map, want);
  std::string buf;
  // The map alone folds targets: 見 is in a group too, but not the query's.
  EXPECT_EQ(normalize_target(q.char_map, "發展 髮型 発見", buf), "发展 发型 发見");
  EXPECT_EQ(orblib::to_debug(q.char_map),
            "CharMap { map: {'発': '发', '發': '发', '髪': '发', '髮': '发'}, lowercase: true, "
            "iteration_marks: false, chinese_variants: false, kana_fold: false, han_compat: "
            "true }");
  // With chinese_variants on, targets fold through the table itself, to the smallest code
  // point of each group (見 U+898B before 见 U+89C1).
  CharMap cfg;
  cfg.chinese_variants = true;
  EXPECT_EQ(normalize_target(cfg, "發展 见 ABC", buf), "发展 見 ABC");
  // A map entry wins over the table.
  cfg.map[U'發'] = U'X';
  EXPECT_EQ(normalize_target(cfg, "發髮", buf), "X发");
}

TEST(CharMap, MergeOrsFlagsAndTakesTheOthersEntries) {
  CharMap a = options(false, true, false, false, false);
  a.map = {{U'a', U'b'}, {U'c', U'd'}};
  CharMap b = options(true, false, true, false, true);
  b.map = {{U'a', U'x'}, {U'e', U'f'}};
  a.merge(b);
  EXPECT_EQ(a.map,
            (std::unordered_map<char32_t, char32_t>{{U'a', U'x'}, {U'c', U'd'}, {U'e', U'f'}}));
  EXPECT_TRUE(a.lowercase && a.iteration_marks && a.chinese_variants && a.han_compat);
  EXPECT_FALSE(a.kana_fold);

  CharMap c;
  c.merge(b);
  EXPECT_EQ(c, b);
  const auto before = c.map;
  c.merge(options(false, false, false, true, false));  // an empty map changes only flags
  EXPECT_EQ(c.map, before);
  EXPECT_TRUE(c.kana_fold);
}

TEST(NormalizeTarget, ReturnsTheInputWhenNothingFoldsAndReusesItsBuffer) {
  const std::string text = "Firefox 發";
  std::string buf = "stale";
  const std::string_view same = normalize_target(CharMap{}, text, buf);
  EXPECT_EQ(same.data(), text.data());
  EXPECT_EQ(buf, "stale");

  CharMap lower;
  lower.lowercase = true;
  const std::string_view folded = normalize_target(lower, text, buf);
  EXPECT_EQ(folded, "firefox 發");
  EXPECT_EQ(folded.data(), buf.data());
  EXPECT_EQ(normalize_target(lower, "AB", buf), "ab");  // cleared, not appended to

  // Iteration state starts afresh with every target.
  CharMap marks;
  marks.iteration_marks = true;
  EXPECT_EQ(normalize_target(marks, "す", buf), "す");
  EXPECT_EQ(normalize_target(marks, "ゞ", buf), "ゞ");
}

TEST(NormalizeTarget, BadBytesAreReplacementCharactersAndNulIsOrdinary) {
  CharMap lower;
  lower.lowercase = true;
  std::string buf;
  EXPECT_EQ(normalize_target(lower, std::string_view("A\0B\xFF\xC3Z\xE4\xB8", 8), buf),
            std::string_view("a\0b\uFFFD\uFFFDz\uFFFD\uFFFD", 16));

  // A 1 MiB target folds whole, with one offset per byte.
  std::string big;
  while (big.size() < (1u << 20)) big += "Ab發ゞ";
  std::vector<uint32_t> offsets;
  search_common::normalize_target_with_offsets(CharMap::all_options(), big, buf, offsets);
  EXPECT_EQ(buf.size(), big.size());
  ASSERT_EQ(offsets.size(), buf.size() + 1);
  EXPECT_EQ(offsets.back(), big.size());
  EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
}

TEST(NormalizeTarget, OffsetsPointAtTheCharacterEachByteCameFrom) {
  CharMap lower;
  lower.lowercase = true;
  std::string folded;
  std::vector<uint32_t> offsets;
  // İ (2 bytes) folds to i + U+0307 (3 bytes).
  search_common::normalize_target_with_offsets(lower, "xİ\xFFy", folded, offsets);
  EXPECT_EQ(folded, "xi\u0307\uFFFDy");
  EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 1, 1, 1, 3, 3, 3, 4, 5}));
  // Unfolded text is still rebuilt, so the table always matches what it describes.
  search_common::normalize_target_with_offsets(CharMap{}, "a\xFF", folded, offsets);
  EXPECT_EQ(folded, "a\uFFFD");
  EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 1, 1, 1, 2}));
}

// The lower-case step skips ICU for caseless blocks and characters that do not change:
// every code point must still give exactly what ICU's full mapping gives.
TEST(AppendLowercase, AgreesWithIcuForEveryCodePoint) {
  std::string ours;
  std::string theirs;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    ours.clear();
    search_common::append_lowercase(ours, c);
    UChar src[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t len = u_strToLower(dst, 8, src, n, "", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    theirs.clear();
    for (int32_t i = 0; i < len;) {
      UChar32 d;
      U16_NEXT(dst, i, len, d);
      search_common::utf8::append(theirs, static_cast<char32_t>(d));
    }
    ASSERT_EQ(ours, theirs) << "U+" << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(ExpandKanaIterationMark, KeepsTheMarkAsThePreviousCharacter) {
  search_common::IterationState st;
  EXPECT_EQ(search_common::expand_kana_iteration_mark(st, U'ゝ'), U'ゝ');  // nothing before
  EXPECT_EQ(search_common::expand_kana_iteration_mark(st, U'か'), U'か');
  EXPECT_EQ(search_common::expand_kana_iteration_mark(st, U'ゝ'), U'か');
  EXPECT_EQ(st.prev, U'ゝ');
  EXPECT_EQ(search_common::expand_kana_iteration_mark(st, U'ゞ'), U'ゞ');
  st = {};
  EXPECT_EQ(search_common::expand_kana_iteration_mark(st, U'ハ'), U'ハ');
  EXPECT_EQ(search_common::expand_kana_iteration_mark(st, U'ヾ'), U'バ');
  EXPECT_EQ(search_common::expand_kana_iteration_mark(st, U'ゝ'), U'ゝ');  // not hiragana
  st = {};
  EXPECT_EQ(search_common::expand_kana_iteration_mark(st, U'\0'), U'\0');
  EXPECT_EQ(search_common::expand_kana_iteration_mark(st, U'々'), U'々');  // NUL is no Han
}

}  // namespace
