/*
 * Checks the path a localized text takes: language tags and JSON sources, the packed blob, the
 * decoder, the merged store and the text finally displayed. The tag, packer and decoder tests need
 * no context. The store tests run on the event-loop fixture, whose helper makes a fresh context
 * and registers the launcher's and then the framework's resource, so no case inherits another's
 * templates. The display tests at the end capture standard output, because a missing context or a
 * wrong number of values shows up there as a log line.
 */
#include <gtest/gtest.h>

#include <random>

#include "orbgui/app/app_ctx.h"
#include "orbgui/localization/framework_resource.h"
#include "orbgui/localization/lang_tag.h"
#include "orbgui/localization/tr_resource.h"
#include "orbgui/localization/tr_templates.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/ui/ui_context/ui_context_data.h"
#include "orbgui/ui/ui_str/ui_str.h"
#include "orblib/test_support/child_process.h"
#include "tools/i18n-pack/i18n_pack.h"

namespace orbgui {
namespace i18n {
extern const unsigned char kLauncherTestTr[];
extern const size_t kLauncherTestTrSize;
}  // namespace i18n

namespace {

std::span<const uint8_t> launcher_test_resource() {
  // The span only borrows the bytes. That holds because the array has static storage and so
  // outlives every store built from it.
  return {i18n::kLauncherTestTr, i18n::kLauncherTestTrSize};
}

// Parsing also puts the letter case in canonical form: EN-us becomes en-US and zh-hans-cn becomes
// zh-Hans-CN. Refused inputs include empty subtags (en--US), an extension letter with nothing
// after it (en-US-u), subtags over eight characters and the underscore of POSIX locale names.
TEST(LangTag, ParseTable) {
  struct Case {
    const char* in;
    const char* canonical;  // null: not well-formed
  };
  const Case cases[] = {
      {"en", "en"},
      {"EN-us", "en-US"},
      {"zh-hans-cn", "zh-Hans-CN"},
      {"zh-Hant-TW", "zh-Hant-TW"},
      {"es-419", "es-419"},
      {"sr-Latn-RS", "sr-Latn-RS"},
      {"zh-yue-HK", "zh-yue-HK"},
      {"de-CH-1901", "de-CH-1901"},
      {"sl-rozaj-biske", "sl-rozaj-biske"},
      {"en-US-u-ca-gregory", "en-US-u-ca-gregory"},
      {"en-x-private", "en-x-private"},
      {"x-whatever", "x-whatever"},
      {"i-klingon", "i-klingon"},
      {"EN-gb-OED", "en-GB-oed"},
      {"SGN-be-fr", "sgn-BE-FR"},
      {"", nullptr},
      {"e", nullptr},
      {"en_US", nullptr},
      {"en-", nullptr},
      {"-en", nullptr},
      {"en--US", nullptr},
      {"en-US-u", nullptr},
      {"en-a-b", nullptr},
      {"x", nullptr},
      {"abcdefghi", nullptr},
      {"en-US-toolongsubtag", nullptr},
      {"12-US", nullptr},
      {"en-US.UTF-8", nullptr},
      {"not a tag", nullptr},
  };
  for (const Case& c : cases) {
    auto t = LangTag::parse(c.in);
    // An ASSERT, since a tag that parsed unexpectedly would otherwise reach the comparison below
    // with a null canonical text.
    ASSERT_EQ(t.has_value(), c.canonical != nullptr) << c.in;
    if (t) {
      EXPECT_EQ(t->to_string(), c.canonical) << c.in;
    }
  }
}

// A range matches when its subtags are found in order in the tag, which may hold others in
// between: zh-CN matches zh-Hans-CN, and de-1901 matches de-CH-1901. The relation has a direction,
// so en-US does not match the shorter en. Whole subtags are compared without regard to case, so en
// does not match enm.
TEST(LangTag, RangeMatching) {
  struct Case {
    const char* range;
    const char* tag;
    bool matches;
  };
  const Case cases[] = {
      {"en", "en-GB", true},         {"zh-Hans", "zh-Hans-CN", true},
      {"en-US", "en", false},        {"fr", "fr-CA", true},
      {"zh", "zh-Hant-TW", true},    {"zh-Hans", "zh-Hant-TW", false},
      {"zh-CN", "zh-Hans-CN", true}, {"de-1901", "de-CH-1901", true},
      {"de-1996", "de-1901", false}, {"ZH-hans", "zh-HANS-cn", true},
      {"en", "enm", false},
  };
  for (const Case& c : cases) {
    auto r = LangTag::parse(c.range);
    auto t = LangTag::parse(c.tag);
    ASSERT_TRUE(r && t) << c.range << " " << c.tag;
    EXPECT_EQ(r->matches(*t), c.matches) << c.range << " ~ " << c.tag;
  }
}

// Packs two languages and checks the decoded layout number by number. The sources list key 3 first
// and ja lacks keys 2 and 3, so the test also shows that keys are sorted and that a language other
// than en-US may have gaps.
TEST(I18nPack, RoundTripThroughTheDecoder) {
  std::vector<i18n_pack::LangSource> langs = {
      {"en-US", R"({"3":"a{}b","1":"plain","2":null,"4":"{}{}"})"},
      {"ja", R"({"1":"\u3072","4":"{}\u3068{}"})"},
  };
  auto blob = i18n_pack::pack(langs, {0, 9});
  ASSERT_TRUE(blob) << blob.error().message();
  auto res = decode_tr_resource(*blob);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->entries.size(), 2u);
  EXPECT_EQ(res->entries[0].tag, "en-US");
  EXPECT_EQ(res->entries[1].tag, "ja");
  const LcTplLangData& en = res->entries[0].data;
  EXPECT_EQ(en.keys, (std::vector<uint32_t>{1, 2, 3, 4})) << "keys ascend";
  // The counts follow the keys 1 to 4: "plain" is one piece, null is none, "a{}b" is two, and
  // "{}{}" is three empty pieces around two placeholders.
  EXPECT_EQ(en.piece_counts, (std::vector<uint32_t>{1, 0, 2, 3}));
  // Lengths are in bytes and run on across the templates: 5 for "plain", nothing for null, 1 and 1
  // for "a" and "b", then three zeros. They add up to 7, which is where the text of ja starts in
  // the shared pool.
  EXPECT_EQ(en.piece_lens, (std::vector<uint32_t>{5, 1, 1, 0, 0, 0}));
  EXPECT_EQ(res->pool.substr(en.pool_offset, 7), "plainab");
  EXPECT_EQ(res->entries[1].data.pool_offset, 7u);
  EXPECT_EQ(res->pool.substr(7), "\xe3\x81\xb2\xe3\x81\xa8");
}

// Each case breaks one rule of the packer, with keys limited to the range {0, 9}. Translations
// must agree with en-US on the number of pieces and may not bring keys that en-US lacks, so a
// value list that fits the English text fits every language.
TEST(I18nPack, Refusals) {
  struct Case {
    const char* why;
    std::vector<i18n_pack::LangSource> langs;
  };
  const Case cases[] = {
      {"placeholder count differs", {{"en-US", R"({"1":"a{}"})"}, {"de", R"({"1":"b"})"}}},
      {"null against one piece", {{"en-US", R"({"1":"a"})"}, {"de", R"({"1":null})"}}},
      {"key above the range", {{"en-US", R"({"10":"a"})"}}},
      {"key not decimal", {{"en-US", R"({"01":"a"})"}}},
      {"invalid UTF-8", {{"en-US", "{\"1\":\"\xc3\"}"}}},
      {"key missing from en-US", {{"en-US", R"({"1":"a"})"}, {"de", R"({"2":"b"})"}}},
      {"no en-US", {{"de", R"({"1":"b"})"}}},
      {"number value", {{"en-US", R"({"1":2})"}}},
      {"malformed", {{"en-US", R"({"1":"a")"}}},
  };
  for (const Case& c : cases) EXPECT_FALSE(i18n_pack::pack(c.langs, {0, 9}).has_value()) << c.why;
}

// The blob is the outer form that decode_tr_resource takes, and the content is the inner form that
// decode_tr_content takes. Damaging the content directly lets the changed bytes reach the inner
// decoder's own checks.
TEST(TrResource, DamagedBlobsAreRefusedNotTrusted) {
  auto blob = *i18n_pack::pack({{"en-US", R"({"1":"a{}b","2":"cc"})"}}, {0, 9});
  auto content = *i18n_pack::pack_content({{"en-US", R"({"1":"a{}b","2":"cc"})"}}, {0, 9});
  EXPECT_FALSE(decode_tr_resource(std::span(blob).first(3)).has_value());
  // Tries every proper prefix, from no bytes to one byte short, so a cut at any field boundary has
  // to be noticed.
  for (size_t n = 0; n < content.size(); ++n) {
    EXPECT_FALSE(decode_tr_content(std::span(content).first(n)).has_value()) << n;
  }
  auto wrong_size = blob;
  wrong_size[0] ^= 1;
  EXPECT_FALSE(decode_tr_resource(wrong_size).has_value());
  // The fixed seed repeats the same 2000 changes on each run, so a failure can be reproduced. A
  // change may leave the content valid, or even write the old byte back, which is why the loop
  // expects no particular result.
  std::mt19937 rng(146);
  for (int i = 0; i < 2000; ++i) {
    auto m = content;
    m[rng() % m.size()] = static_cast<uint8_t>(rng());
    (void)decode_tr_content(m);  // must not crash or over-allocate
  }
}

class TrStoreTest : public test_support::AppLoopTest {
 protected:
  // Start-up's order: the locale, then the launcher's resource, then the framework's.
  std::shared_ptr<const TrTemplates> store_for(const std::string& locale) {
    // Replacing the context on each call drops the resources of the previous locale. The locale
    // has to be stored before set_locale, which derives the chain from it.
    ctx_ = test_support::make_test_ctx();
    ctx_->lock().lock()->locale = locale;
    TrTemplates::set_locale(*ctx_);
    TrTemplates::add_resource(*ctx_, launcher_test_resource());
    TrTemplates::add_resource(*ctx_, framework_tr_resource());
    return TrTemplates::current(*ctx_);
  }
  static std::string tr(const TrTemplates& t, uint32_t key, std::vector<LcArg> args = {}) {
    return t.translate(LcText{key, std::move(args)});
  }
  AppCtxRef ctx_;
};

// Texts are looked up key by key along the chain, so one store can mix languages. The chain keeps
// the requested locale as written, even when it is no valid tag or no resource has it, and en-US
// appears once when it is itself the locale.
TEST_F(TrStoreTest, ChainsAndRecordSelection) {
  struct Case {
    const char* locale;
    std::vector<std::string> chain;
    std::vector<std::pair<uint32_t, const char*>> texts;
  };
  const Case cases[] = {
      {"en-US", {"en-US"}, {{8, "Cancel"}, {71, "Invalid number"}, {78, "Launcher"}}},
      // ja holds key 8 but not 2 or 71: those come from en-US.
      {"ja",
       {"ja", "en-US"},
       {{8, "キャンセル"}, {2, "Untitled"}, {71, "Invalid number"}, {78, "Launcher"}}},
      // The range fr matches fr-CA; the launcher has no French.
      {"fr-CA", {"fr-CA", "en-US"}, {{8, "Annuler"}, {71, "Invalid number"}, {78, "Launcher"}}},
      // The framework's zh-Hant; the launcher's zh-CN through the fallback table.
      {"zh-Hant-TW", {"zh-Hant-TW", "en-US"}, {{48, "刪除"}, {2, "Untitled"}, {78, "启动器"}}},
      {"zh-Hans-CN",
       {"zh-Hans-CN", "en-US"},
       {{71, "无效的数字"}, {35, "加载中..."}, {78, "启动器"}}},
      {"zh-CN", {"zh-CN", "en-US"}, {{35, "加载中..."}, {78, "启动器"}}},
      // No entry's tag is a range matching en-GB.
      {"en-GB", {"en-GB", "en-US"}, {{8, "Cancel"}, {78, "Launcher"}}},
      // Not a well-formed tag: contributes nothing.
      {"no such tag!", {"no such tag!", "en-US"}, {{8, "Cancel"}, {78, "Launcher"}}},
  };
  for (const Case& c : cases) {
    auto t = store_for(c.locale);
    EXPECT_EQ(t->chain(), c.chain) << c.locale;
    for (auto [key, text] : c.texts) {
      EXPECT_EQ(tr(*t, key), text) << c.locale << " key " << key;
    }
  }
}

// Key 23 has two placeholders, so one value gives the error text and two give the sentence. Key 53
// translates to an empty text and takes no values: empty output is correct there, and a single
// value is already one too many.
TEST_F(TrStoreTest, TranslateErrorsAndZeroPieceTemplates) {
  auto t = store_for("en-US");
  EXPECT_EQ(
      tr(*t, 23, {LcArg::str("x")}),
      "Localization translate error (key 23): Unmatched replace count: required: 2, provides: 1");
  EXPECT_EQ(tr(*t, 23, {LcArg::str("x"), LcArg::string("y")}), "Error: x, reason: y");
  EXPECT_EQ(tr(*t, 999), "Localization translate error (key 999): key not found.");
  EXPECT_EQ(tr(*t, 53), "");
  EXPECT_EQ(
      tr(*t, 53, {LcArg::str("x")}),
      "Localization translate error (key 53): Unmatched replace count: required: 0, provides: 1");
}

TEST_F(TrStoreTest, RegisteringTwiceChangesNothing) {
  auto once = store_for("ja");
  TrTemplates::add_resource(*ctx_, framework_tr_resource());
  auto twice = TrTemplates::current(*ctx_);
  // Compares the pointers, not the contents. Holding the first store in a local keeps it alive, so
  // the rebuilt one cannot reuse its address.
  EXPECT_NE(once, twice) << "a rebuild ran";
  EXPECT_EQ(twice->size(), once->size());
  // Keys missing from both stores are compared too, through their equal error texts.
  for (uint32_t k = 0; k < 150; ++k) EXPECT_EQ(tr(*twice, k), tr(*once, k)) << k;
}

// Interleaves two rebuilds by hand: the older takes its inputs while the chain starts with ja, the
// newer after the chain has become en-US alone. The newer is published first, so the older must be
// turned away although it finishes last. Key 8 tells them apart, as "Cancel" or its Japanese text.
TEST_F(TrStoreTest, AnOlderRebuildFinishingLastDoesNotWin) {
  auto ctx = test_support::make_test_ctx();
  ctx->lock().lock()->locale = "ja";
  TrTemplates::set_locale(*ctx);
  // Pushed directly, because add_resource would run a complete rebuild of its own.
  ctx->lock().lock()->resources.push_back(framework_tr_resource());
  auto older = TrTemplates::begin_rebuild(*ctx);
  ctx->lock().lock()->locales = {"en-US"};
  auto newer = TrTemplates::begin_rebuild(*ctx);
  EXPECT_TRUE(TrTemplates::publish(*ctx, newer.generation, TrTemplates::build_store(newer)));
  EXPECT_FALSE(TrTemplates::publish(*ctx, older.generation, TrTemplates::build_store(older)));
  EXPECT_EQ(tr(*TrTemplates::current(*ctx), 8), "Cancel");
  bool announced = false;
  for (const AppEvent& ev : test_support::collect_posted_events()) {
    announced |= ev.kind() == AppEventKind::TranslationsChanged;
  }
  EXPECT_TRUE(announced);
}

// Without an entered context there is no store to ask, so the output stays empty and the log line
// carries the key and the values. Once a context is entered, the same key is translated by that
// context's store.
TEST(LcTextDisplay, WithAndWithoutContext) {
  std::string out, logged;
  {
    orblib::test_support::StdoutCapture capture;
    display_lc_text(LcText{8, {LcArg::str("v")}}, out);
    logged = capture.take();
  }
  EXPECT_EQ(out, "");
  EXPECT_NE(logged.find("[orbgui::localization::lc_text_tr_key] Call Display on LcText when ctx "
                        "not found: LcText { key: 8, replaces: [Str(\"v\")] }"),
            std::string::npos)
      << logged;
  UiContextCore core;
  core.tr_templates = TrTemplates::builder().add(8, {"Cancel"}).build();
  EnteredUiContext entered(core);
  display_lc_text(LcText{8, {}}, out);
  EXPECT_EQ(out, "Cancel");
}

// With no context the fallback text serves as the template. Values fill its placeholders from left
// to right; a placeholder without a value is dropped with one warning, and surplus values give a
// warning of another kind. For "A{}B{}" with only "v" that makes "AvB" and one warning.
TEST(ErrUiStrDisplay, FallbackWithoutContext) {
  struct Case {
    const char* fallback;
    std::vector<const char*> values;
    const char* out;
    int lacks;
    bool remains;
  };
  const Case cases[] = {
      {"A{}B{}", {"v"}, "AvB", 1, false},
      {"A{}B{}", {"v", "w"}, "AvBw", 0, false},
      {"A{}", {"v", "w"}, "Av", 0, true},
      {"{}{}{}", {}, "", 3, false},
  };
  for (const Case& c : cases) {
    std::vector<LcArg> args;
    for (const char* v : c.values) args.push_back(LcArg::str(v));
    ErrUiStr e{c.fallback, UiStr::lc(LcText{7, std::move(args)})};
    std::string out, logged;
    {
      orblib::test_support::StdoutCapture capture;
      e.display(out);
      logged = capture.take();
    }
    EXPECT_EQ(out, c.out) << c.fallback;
    int lacks = 0;
    // Counts the occurrences by searching again from one character past each hit, since three
    // empty placeholders must log three times.
    for (size_t at = 0;
         (at = logged.find("Lc text that lack of replaces in ErrUiStr", at)) != std::string::npos;
         ++at) {
      ++lacks;
    }
    EXPECT_EQ(lacks, c.lacks) << c.fallback << logged;
    EXPECT_EQ(logged.find("[orbgui::error] Lc text that replaces remains in ErrUiStr") !=
                  std::string::npos,
              c.remains)
        << c.fallback;
  }
  std::string out;
  ErrUiStr plain{"F{}", UiStr::str("plain")};
  plain.display(out);
  EXPECT_EQ(out, "plain");
  // Without a fallback there is nothing to fill in, so the text left by the previous display stays
  // as it was.
  ErrUiStr none{std::nullopt, UiStr::lc(LcText{7, {}})};
  none.display(out);
  EXPECT_EQ(out, "plain");
}

}  // namespace
}  // namespace orbgui
