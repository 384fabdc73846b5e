// Pronunciation providers: what each appends, the chain's order and its resumption of a
// pending lookup, the letter scan, and the choice of a search's provider.
#include "search_common/search_and_methods/pronunciation_provider.h"

#include <gtest/gtest.h>

#include "orblib/common/debug_text.h"
#include "orblib/task/block_on.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/test_waker.h"

namespace {

using search_common::ColumnProvider;
using search_common::PronunciationProvider;
using Strings = std::vector<std::string>;

orblib::Result<void> lookup(PronunciationProvider& p, std::string segment, Strings& out) {
  return orblib::block_on(p.lookup(std::move(segment), &out));
}

std::unique_ptr<PronunciationProvider> column() {
  return std::make_unique<ColumnProvider>(ColumnProvider::open_embedded().value());
}

TEST(ColumnProvider, LooksUpOneCharacterInStoredOrder) {
  auto p = column();
  struct Case {
    const char* segment;
    Strings want;
  } cases[] = {
      {"行", {"hang", "heng", "xing"}},
      {"中", {"zhong"}},
      {"发", {"bo", "fa"}},
      {"绿", {"lu", "lü"}},
      {"中国", {}},  // a segment is one character
      {"a", {}},
      {"", {}},
      {"\xE4\xB8", {}},
  };
  for (const auto& c : cases) {
    Strings out = {"kept"};
    ASSERT_TRUE(lookup(*p, c.segment, out));
    Strings want = {"kept"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(out, want) << c.segment;
  }
}

TEST(ColumnProvider, EveryProviderSharesTheOneDecodedTableAndNeverSuspends) {
  const auto a = ColumnProvider::open_embedded().value();
  auto b = ColumnProvider::open_embedded().value();
  EXPECT_EQ(&a.table(), &b.table());
  Strings out;
  orblib::test_support::TestCx t;
  orblib::FutureDriver<orblib::Result<void>> d(b.lookup("重", &out));
  ASSERT_TRUE(d.drive(t.cx));  // done at the first poll
  EXPECT_TRUE(d.take_output());
  EXPECT_EQ(out, (Strings{"chong", "tong", "zhong"}));
}

TEST(ColumnProvider, ChainOfTwoGivesEveryCandidateTwiceInProviderOrder) {
  std::vector<std::unique_ptr<PronunciationProvider>> list;
  list.push_back(column());
  list.push_back(column());
  auto chain = search_common::choose_provider(std::move(list));
  Strings out;
  ASSERT_TRUE(lookup(*chain, "行", out));
  EXPECT_EQ(out, (Strings{"hang", "heng", "xing", "hang", "heng", "xing"}));
}

TEST(ColumnProvider, LetterScanSwitchesOnVariantFolding) {
  auto p = column();
  struct Case {
    const char* query;
    bool before, after;
  } cases[] = {
      {"中", false, false},      {"中", true, true},    {"zg", false, true},    {"Z", false, true},
      {"123 中!", false, false}, {"é中", false, false}, {"@[`{", false, false},
  };
  for (const auto& c : cases) {
    search_common::CharMap m;
    m.chinese_variants = c.before;
    p->prepare_char_map(c.query, m);
    EXPECT_EQ(m.chinese_variants, c.after) << c.query;
  }
}

// Appends its name after suspending once; counts how often a lookup was started.
class SuspendingProvider final : public PronunciationProvider {
 public:
  explicit SuspendingProvider(std::string name, bool fail = false)
      : name_(std::move(name)), fail_(fail) {}
  void debug_fmt(std::string& out) const override { out += name_; }
  orblib::Future<orblib::Result<void>> lookup(std::string segment, Strings* out) override {
    ++starts;
    auto y = orblib::task::yield_now();
    co_await y;
    if (fail_) co_return orblib::make_error("{} failed on {}", name_, segment);
    out->push_back(name_);
    co_return orblib::Result<void>{};
  }
  void prepare_char_map(std::string_view, search_common::CharMap& m) override {
    m.kana_fold = true;
  }
  int starts = 0;

 private:
  std::string name_;
  bool fail_;
};

TEST(PronunciationProviderMulti, ResumesThePendingInnerLookup) {
  auto* a = new SuspendingProvider("a");
  auto* b = new SuspendingProvider("b");
  std::vector<std::unique_ptr<PronunciationProvider>> list;
  list.emplace_back(a);
  list.emplace_back(b);
  search_common::PronunciationProviderMulti multi(std::move(list));
  Strings out;
  orblib::test_support::TestCx t;
  orblib::FutureDriver<orblib::Result<void>> d(multi.lookup("x", &out));
  EXPECT_FALSE(d.drive(t.cx));  // a suspended
  EXPECT_EQ(a->starts, 1);
  EXPECT_EQ(b->starts, 0);
  EXPECT_FALSE(d.drive(t.cx));  // a done, b suspended
  EXPECT_EQ(out, Strings{"a"});
  EXPECT_TRUE(d.drive(t.cx));
  EXPECT_TRUE(d.take_output());
  EXPECT_EQ(out, (Strings{"a", "b"}));
  EXPECT_EQ(a->starts, 1);
  EXPECT_EQ(b->starts, 1);

  // The inner providers are not asked to prepare the map.
  search_common::CharMap m;
  multi.prepare_char_map("x", m);
  EXPECT_FALSE(m.kana_fold);
}

TEST(PronunciationProviderMulti, FirstErrorEndsTheWalk) {
  auto* bad = new SuspendingProvider("bad", true);
  auto* after = new SuspendingProvider("after");
  std::vector<std::unique_ptr<PronunciationProvider>> list;
  list.push_back(column());
  list.emplace_back(bad);
  list.emplace_back(after);
  auto multi = search_common::choose_provider(std::move(list));
  Strings out;
  const auto r = lookup(*multi, "中", out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad failed on 中");
  EXPECT_EQ(out, Strings{"zhong"});
  EXPECT_EQ(after->starts, 0);
}

TEST(PronunciationNoProvider, WarnsOnEveryLookupAndFindsNothing) {
  search_common::PronunciationNoProvider p;
  Strings out;
  orblib::test_support::StdoutCapture capture;
  for (const char* s : {"中", "a", "中"}) ASSERT_TRUE(lookup(p, s, out));
  const std::string log = capture.take();
  EXPECT_TRUE(out.empty());
  const std::string line =
      " [search_common::search_and_methods::pronunciation_mapped_search] Should avoid using "
      "PronunciationNoProvider\n";
  size_t n = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  EXPECT_EQ(n, 3u) << log;
  EXPECT_NE(log.find("WARN "), std::string::npos) << log;
}

TEST(ChooseProvider, NoneOneOrAChain) {
  const auto text = [](std::vector<std::unique_ptr<PronunciationProvider>> list) {
    std::string out;
    search_common::choose_provider(std::move(list))->debug_fmt(out);
    return out;
  };
  EXPECT_EQ(text({}), "PronunciationNoProvider");
  std::vector<std::unique_ptr<PronunciationProvider>> one;
  one.push_back(column());
  EXPECT_EQ(text(std::move(one)), "ColumnProvider");
  std::vector<std::unique_ptr<PronunciationProvider>> two;
  two.push_back(column());
  two.push_back(std::make_unique<search_common::PronunciationNoProvider>());
  EXPECT_EQ(text(std::move(two)),
            "PronunciationProviderMulti([ColumnProvider, PronunciationNoProvider])");
}

}  // namespace
