#include "orbgui/text/font_system.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unicode/uscript.h>

#include <filesystem>
#include <fstream>

#include "orbgui/test_support/font_fixture.h"
#include "orbgui/text/hb_shape.h"
#include "orblib/test_support/child_process.h"

namespace orbgui {
namespace {

namespace fs = std::filesystem;
using test_support::FontFixture;
using test_support::shared_font_fixture;
using test_support::TestFontSystem;

std::string family_of(const TextShapedGroup& g) {
  return g.font ? g.font->v->family() : std::string("-");
}

// "family:cluster+len" per group.
std::vector<std::string> groups_of(const TextShapedRes& r) {
  std::vector<std::string> out;
  for (const auto& g : r.groups) {
    out.push_back(family_of(g) + ":" + std::to_string(g.cluster) + "+" + std::to_string(g.str_len));
  }
  return out;
}

TextShapedRes shape(TestFontSystem& ts, std::string_view text, FontProperties props = {},
                    float size = 16.0f) {
  auto fs = ts.lock();
  std::vector<uint8_t> levels(text.size(), 0);
  return Font::resolve_runs(*fs, props, text, levels, size);
}

TEST(FontTraits, WeightWidthAndLanguageTables) {
  EXPECT_DOUBLE_EQ(weight_trait(400), 0.0);
  EXPECT_DOUBLE_EQ(weight_trait(350), -0.2);
  EXPECT_NEAR(weight_trait(950), 0.8444444, 1e-6);
  EXPECT_DOUBLE_EQ(weight_trait(1200), 1.0);
  EXPECT_DOUBLE_EQ(weight_trait(50), -1.0);
  EXPECT_DOUBLE_EQ(weight_trait(650), 0.35);
  EXPECT_DOUBLE_EQ(width_trait(0), -1.0);
  EXPECT_DOUBLE_EQ(width_trait(4), 0.0);
  EXPECT_DOUBLE_EQ(width_trait(8), 1.0);
  struct Case {
    uint8_t script;
    const char* lang;
    const char* tag;
    const char* fc;
  };
  const Case cases[] = {
      {USCRIPT_HAN, "zh-HK", "zh-HK", "zh-hk"},
      {USCRIPT_HAN, "zh-TW", "zh-TW", "zh-tw"},
      {USCRIPT_HAN, "ja-JP", "ja", "ja"},
      {USCRIPT_HAN, "ko", "ko", "ko"},
      {USCRIPT_HAN, "fr-FR", "zh-Hans", "zh-cn"},
      {USCRIPT_HAN, "zh-Hant-TW", "zh-Hans", "zh-cn"},
      {USCRIPT_LATIN, "ja", "en", "en"},
      {USCRIPT_HANGUL, "ko", "en", "en"},
      {USCRIPT_ARABIC, "en", "ar", "ar"},
      {USCRIPT_BOPOMOFO, "en", "zh-Hant", "zh-tw"},
      {254, "en", "en", "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(language_tag_for_script(c.script, c.lang), c.tag) << int(c.script) << c.lang;
    EXPECT_EQ(fc_language(language_tag_for_script(c.script, c.lang)), c.fc);
  }
}

TEST(HbFontSize, ScaleAndPpemSaturate) {
  EXPECT_EQ(HbFont::scale_for(15.5f), 1984);
  EXPECT_EQ(HbFont::ppem_for(15.5f), 15u);
  EXPECT_EQ(HbFont::scale_for(-0.00390625f), -1);  // -0.5 rounds away from zero
  EXPECT_EQ(HbFont::scale_for(std::nanf("")), 0);
  EXPECT_EQ(HbFont::ppem_for(std::nanf("")), 0u);
  EXPECT_EQ(HbFont::ppem_for(-3.0f), 0u);
  EXPECT_EQ(HbFont::scale_for(1e30f), INT32_MAX);
  EXPECT_EQ(HbFont::scale_for(-1e30f), INT32_MIN);
  EXPECT_EQ(HbFont::ppem_for(1e30f), UINT32_MAX);
}

TEST(FontStartup, ChangedFontsStartOneRebuildAndUnchangedOnesNone) {
  FontFixture fx(std::vector<std::string>{test_support::installed_font("DejaVuSans.ttf")});
  const fs::path cache = fx.root() / "font-cache.bin";
  {
    TestFontSystem first(fx, &FallbackFamilyTable::linux_default(), cache);
    EXPECT_EQ(first.rebuilds(), 0);  // a table built now has fresh fingerprints
    TestFontSystem again(fx, &FallbackFamilyTable::linux_default(), cache);
    EXPECT_EQ(again.rebuilds(), 0);
    EXPECT_EQ(again.lock()->locale, "en-US");
    EXPECT_EQ(again.lock()->screen_width, 1024u);
  }
  // A new font in the directory: the directory's time differs.
  fs::copy_file(test_support::installed_font("DejaVuSans-Bold.ttf"),
                fx.fonts_dir() / "DejaVuSans-Bold.ttf");
  struct timespec times[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, fx.fonts_dir().c_str(), times, 0), 0);
  TestFontSystem changed(fx, &FallbackFamilyTable::linux_default(), cache);
  EXPECT_EQ(changed.rebuilds(), 1);
  // The running table is the old one; the next load reads the rebuilt file.
  {
    auto fs = changed.lock();
    EXPECT_EQ(fs->font_db->use_cache().table().faces.size(), 1u);
  }
  FontDbEnv env;
  env.cache_path = [cache] { return std::optional(cache); };
  env.evict_when_idle = false;
  EXPECT_EQ(FontDatabase::create(env)->use_cache().table().faces.size(), 2u);
  // A file whose status cannot be read counts as changed.
  EXPECT_TRUE(fingerprints_changed({{"/nonexistent/font.ttf", 0, 0}}, {}));
  EXPECT_FALSE(fingerprints_changed({}, {}));
}

TEST(FontMatch, ResolvesFamiliesAndRegistersEachFontOnce) {
  TestFontSystem ts(shared_font_fixture());
  auto fs = ts.lock();
  FontQuery q;
  q.language = "en-US";
  auto a = NativeFont::coretext_fallback_for_lang(*fs, "WenQuanYi Micro Hei Mono", q);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(*a & kSourceIdBit);
  auto src = NativeFont::source_of_id(*fs, *a);
  ASSERT_TRUE(src.has_value());
  EXPECT_THAT(src->first.path, testing::EndsWith("wqy-microhei.ttc"));
  EXPECT_EQ(src->second, 1u);  // the collection's face by its PostScript name
  const uint64_t sorts = fs->matcher->sort_count();
  EXPECT_EQ(NativeFont::coretext_fallback_for_lang(*fs, "WenQuanYi Micro Hei Mono", q), a);
  EXPECT_EQ(fs->matcher->sort_count(), sorts);  // memoised
  EXPECT_EQ(fs->sources.size(), 1u);
  // Bold of a family with a bold face; a family that is not installed finds nothing.
  q.weight = 700;
  auto bold = NativeFont::coretext_fallback_for_lang(*fs, "DejaVu Sans", q);
  ASSERT_TRUE(bold.has_value());
  EXPECT_THAT(NativeFont::source_of_id(*fs, *bold)->first.path,
              testing::EndsWith("DejaVuSans-Bold.ttf"));
  EXPECT_EQ(NativeFont::coretext_fallback_for_lang(*fs, "No Such Family", q), std::nullopt);
  // Without a family the language decides: Han text under en-US asks for zh-cn.
  q.weight = 400;
  q.script = USCRIPT_HAN;
  auto han = NativeFont::coretext_fallback_for_lang(*fs, std::nullopt, q);
  ASSERT_TRUE(han.has_value());
  EXPECT_THAT(NativeFont::source_of_id(*fs, *han)->first.path,
              testing::EndsWith("wqy-microhei.ttc"));
}

TEST(FontResolve, NamedFamiliesFallBackToSansAndEmptyTextHasNoGroups) {
  TestFontSystem ts(shared_font_fixture());
  const auto sans = shape(ts, "Hello");
  const auto missing = shape(ts, "Hello", {FontFamily::named("No Such Family")});
  EXPECT_EQ(groups_of(missing), groups_of(sans));
  EXPECT_EQ(groups_of(sans), std::vector<std::string>{"DejaVu Sans:0+5"});
  EXPECT_FLOAT_EQ(missing.meta.total_width, sans.meta.total_width);
  const auto inter = shape(ts, "Hello", {FontFamily::named("Inter")});
  EXPECT_EQ(groups_of(inter), std::vector<std::string>{"Inter:0+5"});
  const auto serif_bold =
      shape(ts, "Hi", {FontFamily::serif(), FontStyle::Normal, FontWeight::Bold});
  ASSERT_EQ(serif_bold.groups.size(), 1u);
  EXPECT_EQ(serif_bold.groups[0].font->v->family(), "DejaVu Serif");
  EXPECT_EQ(serif_bold.groups[0].font->v->target_weight(), 700);

  const auto empty = shape(ts, "", {}, 20.0f);
  EXPECT_TRUE(empty.groups.empty());
  EXPECT_EQ(empty.meta.total_width, 0);
  EXPECT_EQ(empty.meta.em, 20.0f);
  EXPECT_LT(empty.meta.y_min, empty.meta.y_max);
  EXPECT_FALSE(empty.rtl || empty.bidi || empty.meta.colored);
  // A face is opened once however many requests name it.
  auto fs = ts.lock();
  EXPECT_EQ(fs->items_by_face.size(), 3u);
}

TEST(FontResolve, NoUsableFaceGivesOnePlaceholderGroup) {
  FontFixture empty_set(std::vector<std::string>{});
  TestFontSystem ts(empty_set);
  TextShapedRes r;
  const std::string out =
      test_support::captured_stdout([&] { r = shape(ts, std::string("a\xFF") + "b", {}, 10.0f); });
  EXPECT_THAT(out, testing::HasSubstr("ERROR [orbgui::text::font_system] Failed to load font for "
                                      "style: Query style for font failed"));
  ASSERT_EQ(r.groups.size(), 1u);
  const auto& g = r.groups[0];
  EXPECT_FALSE(g.font.has_value());
  EXPECT_EQ(g.cluster, 0u);
  EXPECT_EQ(g.str_len, 3u);
  ASSERT_EQ(g.pos_list.size(), 3u);  // the bad byte is a character of its own
  EXPECT_EQ(g.pos_list[1].first, (FontShapedInfo{1, 0xFFFD, 1}));
  EXPECT_EQ(g.pos_list[2].first, (FontShapedInfo{1, 'b', 2}));
  EXPECT_FLOAT_EQ(g.pos_list[0].second.x_advance, 6.6f);
  EXPECT_FLOAT_EQ(r.meta.total_width, 3 * 6.6f);
  EXPECT_FLOAT_EQ(g.meta.y_min, 10.0f / 8 - 10.0f);
  EXPECT_FLOAT_EQ(g.meta.y_max, 10.0f / 8);
}

TEST(FontResolve, ACacheNamingAFifoOrARemovedFileGivesTheLoadErrorAndAPlaceholder) {
  FontFixture empty_set(std::vector<std::string>{});
  const fs::path fifo = empty_set.root() / "ghost.ttf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& path : {fifo, empty_set.root() / "removed.ttf"}) {
    FontCacheFile t;
    t.faces.push_back({path.string(), 0, {"Ghost"}, 400, 0, 5});
    t.default_families.sans_serif = "Ghost";
    const fs::path cache = empty_set.root() / "font-cache.bin";
    font_cache::save_to(cache, t);
    TestFontSystem ts(empty_set, &FallbackFamilyTable::linux_default(), cache);
    TextShapedRes r;
    const std::string out = test_support::captured_stdout([&] { r = shape(ts, "xy"); });
    EXPECT_THAT(out,
                testing::HasSubstr("Failed to load font for style: Failed to load font file (" +
                                   path.string() + "): "));
    ASSERT_EQ(r.groups.size(), 1u);
    EXPECT_FALSE(r.groups[0].font.has_value());
    EXPECT_EQ(r.groups[0].pos_list.size(), 2u);
  }
}

TextShapedGroup wide_group(std::vector<std::pair<uint32_t, float>> clusters, uint32_t base = 0) {
  TextShapedGroup g;
  g.cluster = base;
  uint32_t len = 0;
  for (size_t i = 0; i < clusters.size(); ++i) {
    const uint32_t next = i + 1 < clusters.size() ? clusters[i + 1].first : clusters[i].first + 1;
    g.pos_list.push_back({FontShapedInfo{next - clusters[i].first, 'x', clusters[i].first},
                          FontShapedPos{clusters[i].second, 0, 0, 0}});
    g.meta.total_width += clusters[i].second;
    len = next;
  }
  g.str_len = len;
  return g;
}

TEST(FontSplit, WideGroupsAreCutAtLineBreaks) {
  // "aaaa bbbb cccc": breaks before b (5) and c (10); 100 px per letter.
  const std::string text = "aaaa bbbb cccc";
  std::vector<std::pair<uint32_t, float>> glyphs;
  for (uint32_t i = 0; i < text.size(); ++i) glyphs.push_back({i, 100.0f});
  TextShapedRes r;
  r.groups.push_back(wide_group(glyphs));
  Font::split_wide_groups(r, text, 600);
  ASSERT_EQ(r.groups.size(), 3u);
  EXPECT_EQ(r.groups[0].cluster, 0u);
  EXPECT_EQ(r.groups[0].str_len, 5u);
  EXPECT_EQ(r.groups[1].cluster, 5u);
  EXPECT_EQ(r.groups[1].pos_list[0].first.cluster, 0u);  // rebased
  EXPECT_EQ(r.groups[2].cluster, 10u);
  EXPECT_FLOAT_EQ(r.meta.total_width, 1400.0f);
  EXPECT_FLOAT_EQ(r.groups[0].meta.total_width, 500.0f);

  struct Case {
    const char* what;
    std::string text;
    bool multi;
    uint32_t screen;
    size_t groups;
  };
  const Case cases[] = {
      {"narrower than the limit", "aa bb", false, 1024, 1},
      {"no break opportunity", "aaaaaaaaaaaa", false, 300, 1},
      {"multi-glyph cluster", "aaaa bbbb", true, 300, 1},
      {"a screen below 256 counts as 256", "aa bb cc", false, 10, 3},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<uint32_t, float>> gl;
    for (uint32_t i = 0; i < c.text.size(); ++i) gl.push_back({i, 100.0f});
    TextShapedRes res;
    res.groups.push_back(wide_group(gl));
    res.groups[0].multi_c_symbol = c.multi;
    Font::split_wide_groups(res, c.text, c.screen);
    EXPECT_EQ(res.groups.size(), c.groups) << c.what;
  }
}

#ifndef NDEBUG
TEST(FontLocks, TakingTheFontSystemUnderTheDatabaseEndsTheProgram) {
  auto child = orblib::test_support::run_in_child([] {
    FontDatabase::Lock db;
    FontSystem::Lock fsl;
    auto g1 = db.lock();
    auto g2 = fsl.lock();  // out of order
  });
  EXPECT_NE(child.exit_code, 0);
  auto ok = orblib::test_support::run_in_child([] {
    FontSystem::Lock fsl;
    FontDatabase::Lock db;
    FontDataCache bytes;
    auto g1 = fsl.lock();
    auto g2 = db.lock();
    auto g3 = bytes.lock();
  });
  EXPECT_EQ(ok.exit_code, 0);
}
#endif

}  // namespace
}  // namespace orbgui
