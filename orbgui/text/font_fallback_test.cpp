/*
 * Exercises fallback from both ends: shaping calls that run the synchronous search, and the worker
 * body called directly on the test's own thread. Most expectations compare a compact text form of
 * the shaped groups, then look at the state the font system keeps between calls: the registry per
 * script, the resolved and failed clusters, the pending set and the worker count. A fixture built
 * with the empty family table takes the fallback lists out of play, which leaves room for the
 * worker or the registry to decide. Shaping needs the font system's lock, and a started worker
 * needs it too, so a test drops it before waiting. The last test covers the log escaping that the
 * worker's warnings rely on.
 */
#include "orbgui/text/font_fallback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unicode/uscript.h>

#include <chrono>

#include "orbgui/test_support/font_fixture.h"
#include "orbgui/utils/log_escape.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/eventually.h"

namespace orbgui {
namespace {

using test_support::shared_font_fixture;
using test_support::TestFontSystem;

// Writes each group as family:start+length in bytes, with "-" where the group has no font. A
// placeholder for four bytes at offset 1 reads "-:1+4".
std::vector<std::string> fallback_groups_of(const TextShapedRes& r) {
  std::vector<std::string> out;
  for (const auto& g : r.groups) {
    out.push_back((g.font ? g.font->v->family() : std::string("-")) + ":" +
                  std::to_string(g.cluster) + "+" + std::to_string(g.str_len));
  }
  return out;
}

// The caller must already hold the font system's lock. All levels are 0 and the size is fixed at
// 16, which the placeholder width checked further down depends on.
TextShapedRes shape_locked(FontSystem& fs, std::string_view text, FontProperties props = {}) {
  std::vector<uint8_t> levels(text.size(), 0);
  return Font::resolve_runs(fs, props, text, levels, 16.0f);
}

// Holds the lock for this one call and frees it on return, so a worker queued by the call can then
// go on. Code that already has the lock uses shape_locked.
TextShapedRes shape_fallback(TestFontSystem& ts, std::string_view text, FontProperties props = {}) {
  auto fs = ts.lock();
  return shape_locked(*fs, text, std::move(props));
}

TEST(FallbackScript, ClassesOfClusterTexts) {
  struct Case {
    const char* text;
    uint8_t want;
  };
  const Case cases[] = {
      {"a\xF0\x9F\x9A\x80", kScriptEmoji},  // Latin first, emoji last: emoji
      {"\xE2\x8C\x9A", kScriptEmoji},       // U+231A, a range of one... of two
      {"\xE2\x8C\x99", USCRIPT_COMMON},     // U+2319, just below
      {"", kScriptEmpty},
      {"a", USCRIPT_LATIN},
      {"\xE6\xBC\xA2", USCRIPT_HAN},
      {"\xD8\xB9", USCRIPT_ARABIC},
      {"\xEE\x80\x80", USCRIPT_UNKNOWN},  // private use
      {"\xFF", USCRIPT_COMMON},           // a bad byte reads as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_emoji_or_script(c.text), c.want) << escape_for_log(c.text);
  }
  EXPECT_TRUE(scripts_compatible(kScriptEmoji, kScriptEmoji));
  EXPECT_FALSE(scripts_compatible(kScriptEmoji, USCRIPT_LATIN));
  EXPECT_TRUE(scripts_compatible(USCRIPT_HAN, USCRIPT_HAN));
  EXPECT_FALSE(scripts_compatible(USCRIPT_HAN, USCRIPT_LATIN));
  // Thin has index 0, so 0 + 1 = 1; Black italic has index 8, so 8 + 1 + 11 = 20. Both can be used
  // as shifts in a 32-bit mask.
  EXPECT_EQ(weight_style_bit({FontFamily::sans(), FontStyle::Normal, FontWeight::Thin}), 1u);
  EXPECT_EQ(weight_style_bit({FontFamily::sans(), FontStyle::Italic, FontWeight::Black}), 20u);
}

TEST(FallbackFamilies, CjkListsFollowTheLocaleAndSerifRequestsTakeSerifFirst) {
  const auto& t = FallbackFamilyTable::linux_default();
  // Keeps only the first five names, so the table must yield at least five or the copy would run
  // past the end.
  auto cjk = [&](const char* tag) {
    std::vector<std::string_view> out;
    cjk_families(t, han_family_for_lang(tag), false, out);
    return std::vector<std::string_view>(out.begin(), out.begin() + 5);
  };
  // The locale's own family moves to the front and the others keep the order SC, TC, HK, JP, KR.
  EXPECT_EQ(cjk("zh-TW"), (std::vector<std::string_view>{"Noto Sans CJK TC", "Noto Sans CJK SC",
                                                         "Noto Sans CJK HK", "Noto Sans CJK JP",
                                                         "Noto Sans CJK KR"}));
  EXPECT_EQ(cjk("ja-JP"), (std::vector<std::string_view>{"Noto Sans CJK JP", "Noto Sans CJK SC",
                                                         "Noto Sans CJK TC", "Noto Sans CJK HK",
                                                         "Noto Sans CJK KR"}));
  EXPECT_EQ(han_family_for_lang("zh-HK"), 2);
  EXPECT_EQ(han_family_for_lang("ko-KR"), 1);
  EXPECT_EQ(han_family_for_lang("zh-Hant-TW"), 4);
  EXPECT_EQ(han_family_for_lang(""), 4);

  TestFontSystem ts(shared_font_fixture());
  auto fs = ts.lock();
  // Set before the context is built, because the context takes hb_language from the font system at
  // that point.
  fs->set_locale("zh-TW");
  const ShapeCtx ctx{"x", 16, fs->hb_language};
  const FontProperties sans{};
  const FontProperties serif{FontFamily::serif()};
  // The search keeps references to its properties and context, so these are named locals that
  // outlive both searches; temporaries would dangle by the time family_list runs.
  FallbackSearch a(*fs, sans, ctx, nullptr, {});
  FallbackSearch b(*fs, serif, ctx, nullptr, {});
  const auto sans_list = a.family_list(USCRIPT_HAN);
  const auto serif_list = b.family_list(USCRIPT_HAN);
  EXPECT_EQ(sans_list[0], "Noto Sans CJK TC");
  EXPECT_EQ(serif_list[0], "Noto Serif CJK TC");
  // Hebrew: the script's families, then the common list.
  const auto hebrew = a.family_list(USCRIPT_HEBREW);
  // The list is not freed of duplicates: DejaVu Sans stands in it twice.
  EXPECT_THAT(
      std::vector<std::string_view>(hebrew.begin(), hebrew.begin() + 4),
      testing::ElementsAre("Noto Sans Hebrew", "DejaVu Sans", "DejaVu Sans", "DejaVu Sans Mono"));
}

constexpr std::string_view kHan = "\xE6\xBC\xA2";         // 漢
constexpr std::string_view kRocket = "\xF0\x9F\x9A\x80";  // 🚀, which DejaVu Sans lacks

TEST(FallbackSearch, TheRealListsResolveHanAndEmojiWithoutAWorker) {
  TestFontSystem ts(shared_font_fixture());
  const std::string text =
      std::string("a") + std::string(kHan) + std::string(kHan) + std::string(kRocket) + "b";
  // The clusters start at bytes 0, 1, 4, 7 and 11. The two Han clusters come back as one group,
  // 1+6, because a piece grows while its face accepts the next cluster.
  const auto r = shape_fallback(ts, text);
  EXPECT_EQ(fallback_groups_of(r),
            (std::vector<std::string>{"DejaVu Sans:0+1", "WenQuanYi Micro Hei:1+6",
                                      "Noto Color Emoji:7+4", "DejaVu Sans:11+1"}));
  EXPECT_TRUE(r.groups[2].meta.colored);
  EXPECT_EQ(ts.shared().workers_started(), 0u);
  // Taken only after shaping has released it. What the search found must now be registered under
  // its script class, ready for later calls.
  auto fs = ts.lock();
  EXPECT_TRUE(fs->fallback_registry.contains(USCRIPT_HAN));
  EXPECT_TRUE(fs->fallback_registry.contains(kScriptEmoji));
}

// 🌡 (U+1F321): text presentation by default, so that the colour faces are not asked first;
// only Noto Color Emoji has it.
constexpr std::string_view kThermometer = "\xF0\x9F\x8C\xA1";

TEST(FallbackSearch, WithoutListsTheWorkerFindsTheFaceAndTheNextCallUsesIt) {
  TestFontSystem ts(shared_font_fixture(), &FallbackFamilyTable::empty());
  const std::string text = std::string("a").append(kThermometer);
  {
    // Queued twice while the worker waits for the lock: one entry, one worker.
    auto fs = ts.lock();
    const auto first = shape_locked(*fs, text);
    (void)shape_locked(*fs, text);
    EXPECT_EQ(fallback_groups_of(first), (std::vector<std::string>{"DejaVu Sans:0+1", "-:1+4"}));
    // A placeholder is 0.66 em wide, here 0.66 * 16 = 10.56.
    EXPECT_FLOAT_EQ(first.groups[1].meta.total_width, 0.66f * 16);
    // The pending set has a lock of its own, so it can be read while the font system's lock still
    // holds the worker back.
    EXPECT_EQ(ts.shared().pending().lock()->pending.size(), 1u);
    EXPECT_EQ(ts.shared().workers_started(), 1u);
  }
  // The block above had to end first: with the font system's lock still held the worker could not
  // finish.
  ASSERT_TRUE(ts.wait_workers_idle());
  // The worker can be idle before its event has been delivered, hence the polling instead of a
  // plain comparison.
  EXPECT_TRUE(orblib::test_support::eventually([&] { return ts.fonts_changed() == 1; }));
  // Baseline taken after the worker is done. The next call must find the face in the registry, so
  // the count may not move.
  const uint64_t sorts = ts.lock()->matcher->sort_count();
  const auto next = shape_fallback(ts, text);
  EXPECT_EQ(fallback_groups_of(next),
            (std::vector<std::string>{"DejaVu Sans:0+1", "Noto Color Emoji:1+4"}));
  EXPECT_EQ(ts.lock()->matcher->sort_count(), sorts);
  EXPECT_EQ(ts.shared().workers_started(), 1u);
  EXPECT_EQ(ts.fonts_changed(), 1);
}

TEST(FallbackSearch, RegisteredFacesNeedTheResolvedBitForAnotherWeight) {
  TestFontSystem ts(shared_font_fixture(), &FallbackFamilyTable::empty());
  auto fs = ts.lock();
  // The two faces of the WenQuanYi collection, registered by hand under two weights.
  auto hei = NativeFont::coretext_fallback_for_lang(*fs, "WenQuanYi Micro Hei", FontQuery{});
  auto mono = NativeFont::coretext_fallback_for_lang(*fs, "WenQuanYi Micro Hei Mono", FontQuery{});
  ASSERT_TRUE(hei && mono);
  // Both faces are loaded at 400. The weights the search compares are the ones paired with the
  // faces in the registry below, which is how one face can stand for 900 or 500.
  auto load = [&](uint64_t id) {
    auto src = NativeFont::source_of_id(*fs, id);
    return *NativeFont::load_item(*fs, src->first, src->second, 400);
  };
  const FontItemPtr hei_face = load(*hei);
  const FontItemPtr mono_face = load(*mono);
  const FontProperties inter{FontFamily::named("Inter")};
  auto& reg = fs->fallback_registry[USCRIPT_HAN];
  // Shapes anew each time, so only the font system's state carries over. A search can register
  // faces itself, which is why every step below assigns the lists it relies on afresh.
  auto first_group = [&] { return fallback_groups_of(shape_locked(*fs, kHan, inter)); };
  // With the bit, the nearest weight of the requested style wins...
  fs->resolved_chars[std::string(kHan)] |= 1u << weight_style_bit(inter);
  // For a regular request 500 is nearer than 900, so the second entry wins and list order does not
  // matter.
  reg[FontStyle::Normal] = {{hei_face, 900}, {mono_face, 500}};
  EXPECT_EQ(first_group(), std::vector<std::string>{"WenQuanYi Micro Hei Mono:0+3"});
  // ...and the other style comes last, whatever its weight.
  reg[FontStyle::Normal] = {{hei_face, 900}};
  // By weight alone the italic 400 would be nearer than 900; the upright face still wins because
  // style is compared first.
  reg[FontStyle::Italic] = {{mono_face, 400}};
  EXPECT_EQ(first_group(), std::vector<std::string>{"WenQuanYi Micro Hei:0+3"});
  // Without the bit only the exact weight counts: the language's match decides here.
  fs->resolved_chars.clear();
  // Either entry would give the Mono face if it were accepted: one has the right style at the
  // wrong weight, the other the wrong style. Getting the other family shows that both were passed
  // over.
  reg[FontStyle::Normal] = {{mono_face, 500}};
  reg[FontStyle::Italic] = {{mono_face, 400}};
  EXPECT_EQ(first_group(), std::vector<std::string>{"WenQuanYi Micro Hei:0+3"});
}

TEST(FallbackWorker, TheNearestFaceWinsTiesGoToTheTableOrderAndFailuresAreRemembered) {
  TestFontSystem ts(shared_font_fixture(), &FallbackFamilyTable::empty());
  const FontProperties props{};
  {
    // Sets up by hand what queueing would leave behind: filled set, running flag raised. The block
    // then releases the lock, which the worker needs in order to drain the set.
    auto p = ts.shared().pending().lock();
    p->pending.insert({props, std::string(kHan)});
    p->pending.insert({props, "\xF3\xB0\x80\x80"});  // U+F0000: no face has it
    p->running = true;
  }
  // The body runs on this thread, so its effects are complete on return. Its warning goes to
  // stdout and is captured there.
  const std::string out = test_support::captured_stdout(
      [&] { font_fallback_for_char(ts.shared().shared_from_this()); });
  EXPECT_THAT(out, testing::HasSubstr("WARN  [orbgui::text::font_fallback] No available fallback "
                                      "found for char: \\u{F0000}\n"));
  // The worker lowers the flag itself once the set is drained.
  EXPECT_FALSE(ts.shared().pending().lock()->running);
  // Two entries but one event: only the Han cluster found a face, and a failure gives the windows
  // nothing new to shape.
  EXPECT_EQ(ts.fonts_changed(), 1);
  auto fs = ts.lock();
  const auto& reg = fs->fallback_registry[USCRIPT_HAN][FontStyle::Normal];
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].first->face_index(), 0u);  // both WenQuanYi faces are 400: the first wins
  EXPECT_EQ(reg[0].second, 400);
  EXPECT_TRUE(fs->failed_chars.contains("\xF3\xB0\x80\x80"));
  // A failed cluster is neither searched nor queued again.
  const auto r = shape_locked(*fs, "\xF3\xB0\x80\x80");
  EXPECT_EQ(fallback_groups_of(r), std::vector<std::string>{"-:0+4"});
  // Calling the body directly does not count as a start, so zero here means that shaping the
  // failed cluster launched nothing.
  EXPECT_EQ(ts.shared().workers_started(), 0u);
  EXPECT_TRUE(ts.shared().pending().lock()->pending.empty());
}

TEST(FallbackWorker, TheFailedSetIsEmptiedAboveItsLimit) {
  TestFontSystem ts(shared_font_fixture(), &FallbackFamilyTable::empty());
  {
    auto fs = ts.lock();
    // The bound is inclusive, so 1,048,577 distinct entries go in, one more than the limit.
    for (uint32_t i = 0; i <= 1'048'576; ++i) fs->failed_chars.insert(std::to_string(i));
  }
  {
    auto p = ts.shared().pending().lock();
    p->pending.insert({FontProperties{}, "\xF3\xB0\x80\x81"});
    p->running = true;
  }
  (void)test_support::captured_stdout(
      [&] { font_fallback_for_char(ts.shared().shared_from_this()); });
  auto fs = ts.lock();
  // The old entries go before the new failure is added; emptying afterwards would leave 0 and lose
  // it.
  EXPECT_EQ(fs->failed_chars.size(), 1u);
  EXPECT_TRUE(fs->failed_chars.contains("\xF3\xB0\x80\x81"));
}

TEST(FallbackSearch, BadBytesAreClustersOfTheirOwn) {
  TestFontSystem ts(shared_font_fixture(), &FallbackFamilyTable::empty());
  // Inter has no U+FFFD: the bad bytes go to the search, one cluster each.
  TextShapedRes r;
  (void)test_support::captured_stdout([&] {
    // The wait stays inside the capture so that the worker's warnings land there too.
    r = shape_fallback(ts, "x\xFF\xFEy", {FontFamily::named("Inter")});
    ts.wait_workers_idle();
  });
  uint32_t covered = 0;
  for (const auto& g : r.groups) covered += g.str_len;
  EXPECT_EQ(covered, 4u);
  std::vector<uint32_t> clusters;
  for (const auto& g : r.groups) {
    // Glyph clusters count from the start of their group, so the group's offset is added to get
    // positions in the text.
    for (const auto& [info, pos] : g.pos_list) clusters.push_back(g.cluster + info.cluster);
  }
  EXPECT_EQ(clusters, (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST(FallbackSearch, DistinctPrivateUseCharactersKeepFontconfigQueriesBounded) {
  TestFontSystem ts(shared_font_fixture());
  std::string text;
  // Each character takes four bytes, so the loop stops after 65536 / 4 = 16384 of them, U+F0000 to
  // U+F3FFF. The first encodes as F3 B0 80 80.
  for (uint32_t c = 0xF0000; text.size() < 65536; ++c) {
    text += static_cast<char>(0xF0 | (c >> 18));
    text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  const uint64_t before = ts.lock()->matcher->sort_count();
  TextShapedRes r;
  uint64_t sorts = 0;
  const std::string out = test_support::captured_stdout([&] {
    r = shape_fallback(ts, text);
    sorts = ts.lock()->matcher->sort_count() - before;
    ts.wait_workers_idle();
  });
  // One sort per family tried, not per character.
  EXPECT_LE(sorts, 2 + 2 * FallbackSearch(*ts.lock(), {}, ShapeCtx{}, nullptr, {})
                               .family_list(USCRIPT_UNKNOWN)
                               .size());
  EXPECT_EQ(ts.shared().workers_started(), 1u);
  size_t placeholders = 0;
  // Counts glyphs instead of groups, as neighbouring placeholders may share a group.
  for (const auto& g : r.groups) placeholders += g.font ? 0 : g.pos_list.size();
  EXPECT_EQ(placeholders, 16384u);
  EXPECT_EQ(ts.lock()->failed_chars.size(), 16384u);
  EXPECT_EQ(ts.fonts_changed(), 0);
  size_t lines = 0;
  // Restarts one past each hit, so every warning is counted once; there must be one per character.
  for (size_t p = out.find("No available fallback found for char"); p != std::string::npos;
       p = out.find("No available fallback found for char", p + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 16384u);
}

TEST(LogEscape, ControlAndInvisibleCharactersAreEscaped) {
  struct Case {
    std::string_view in, out;
  };
  // A backslash is doubled so that literal text cannot pass for an escape. Code points get at
  // least four hex digits, while bytes that are not valid UTF-8 appear as \xNN. The override case
  // is split into two literals because the "e" of "evil" would otherwise be read as part of the
  // hex escape.
  const Case cases[] = {
      {"plain text, 漢字 😀", "plain text, 漢字 😀"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\x1b[31mred", "\\u{001B}[31mred"},
      {"back\\slash", "back\\\\slash"},
      {"\xE2\x80\xAE"
       "evil",
       "\\u{202E}evil"},              // right-to-left override
      {"\xE2\x80\xA8", "\\u{2028}"},  // line separator
      {"\xEE\x80\x80", "\\u{E000}"},
      {"\xC2\x85", "\\u{0085}"},
      {"bad\xFF\xC0", "bad\\xFF\\xC0"},
      {"\x7F", "\\u{007F}"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_for_log(c.in), c.out);
}

}  // namespace
}  // namespace orbgui
