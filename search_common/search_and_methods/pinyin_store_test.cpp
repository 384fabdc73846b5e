// The pinyin store: the committed store against the app-name fixture and the variant table,
// what the writer refuses, and damaged stores, which must fail to open and never crash.
#include "search_common/search_and_methods/pinyin_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "orblib/serialize/varint.h"
#include "orblib/storage/num_compactor.h"
#include "search_common/data/embedded.h"
#include "search_common/normalize/chinese_variants.h"
#include "search_common/normalize/utf8_chars.h"
#include "search_common/search_and_methods/pronunciation_provider.h"

namespace {

using search_common::PinyinTable;
using Items = std::vector<std::pair<std::string, std::string>>;
using Bytes = std::vector<uint8_t>;

const PinyinTable& table() {
  return *search_common::embedded_pinyin_table().value();
}

bool has(const PinyinTable& t, char32_t c, std::string_view syllable) {
  const auto s = t.syllables(c);
  return std::find(s.begin(), s.end(), syllable) != s.end();
}

TEST(PinyinStore, EveryAppNameOfTheFixtureFindsItsReadingsThroughItsRepresentative) {
  std::ifstream in(SEARCH_COMMON_SOURCE_DIR "/testdata/cjk_app_names.tsv");
  ASSERT_TRUE(in) << "missing fixture";
  const auto& variants = search_common::variant_index();
  size_t names = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string name = line.substr(0, tab);
    std::istringstream words(line.substr(tab + 1));
    std::vector<std::string> want{std::istream_iterator<std::string>(words), {}};
    size_t pos = 0, k = 0;
    while (pos < name.size()) {
      const char32_t c = search_common::utf8::next_char(name, pos);
      if (c < 0x3400) continue;  // Latin letters and digits
      ASSERT_LT(k, want.size()) << name;
      EXPECT_TRUE(has(table(), variants.representative(c), want[k])) << name << ": " << want[k];
      ++k;
    }
    EXPECT_EQ(k, want.size()) << name;
    ++names;
  }
  EXPECT_GE(names, 40u);
}

TEST(PinyinStore, PolyphonesAndRepresentatives) {
  const auto& t = table();
  struct Case {
    char32_t c;
    std::vector<std::string_view> want;
  } cases[] = {
      {U'行', {"hang", "xing"}},
      {U'重', {"chong", "zhong"}},
      {U'长', {"chang", "zhang"}},
      {U'乐', {"le", "yue"}},
      {U'发', {"fa"}},
      {U'绿', {"lü"}},
      {U'略', {"lüe"}},
      {U'女', {"nü"}},
  };
  for (const auto& c : cases) {
    for (const auto s : c.want) EXPECT_TRUE(has(t, c.c, s)) << static_cast<uint32_t>(c.c) << s;
  }
  // 行 in stored (alphabetical) order.
  EXPECT_EQ(t.syllables(U'行'), (std::vector<std::string_view>{"hang", "heng", "xing"}));
  // 發 folds to 发, whose entry holds the whole group's readings.
  EXPECT_EQ(search_common::variant_index().representative(U'發'), U'发');
  // Every character's readings are in its representative's entry, and every syllable has
  // the store's form.
  for (const char32_t c : t.keys()) {
    const char32_t rep = search_common::variant_index().representative(c);
    for (const auto s : t.syllables(c)) {
      EXPECT_TRUE(search_common::is_pinyin_syllable(s)) << s;
      if (rep != c) {
        EXPECT_TRUE(has(t, rep, s)) << static_cast<uint32_t>(c) << " " << s;
      }
    }
  }
  EXPECT_GT(t.keys().size(), 40000u);
  EXPECT_GT(t.item_count(), t.keys().size());
}

TEST(PinyinStore, WriterRefusesWhatTheReaderWouldRefuse) {
  struct Case {
    Items items;
    const char* error;
  } cases[] = {
      {{{"中", "Zhong"}}, "item 0 has \"Zhong\", not a syllable"},
      {{{"中", "lv"}, {"中", "zhong"}}, nullptr},
      {{{"中", "lüan"}}, "item 0 has \"lüan\", not a syllable"},
      {{{"中国", "zhong"}}, "item 0 has the key \"中国\", not one character"},
      {{{"中", "zhong"}, {"中", "zhong"}}, "item 1 is out of order"},
      {{{"国", "guo"}, {"中", "zhong"}}, "item 1 is out of order"},
      {{{"中", ""}}, "item 0 has \"\", not a syllable"},
  };
  for (const auto& c : cases) {
    const auto r = search_common::encode_pinyin_store(c.items);
    if (c.error) {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(PinyinTable::decode(*r)->item_count(), c.items.size());
    }
  }
  for (const char* s : {"a", "zhuang", "lü", "nü", "lüe", "nüe"}) {
    EXPECT_TRUE(search_common::is_pinyin_syllable(s)) << s;
  }
  for (const char* s : {"", "A", "zh0ng", "ü", "lüa", "jü", "zhuangz", "l\xC3"}) {
    EXPECT_FALSE(search_common::is_pinyin_syllable(s)) << s;
  }
}

// Decodes a damaged copy: it must fail, or read back exactly the original table (a byte no
// reader looks at, such as a compression level).
void expect_fails_or_same(const Bytes& damaged, const PinyinTable& original, const char* what,
                          size_t at, size_t& failures) {
  auto t = PinyinTable::decode(damaged);
  if (!t) {
    EXPECT_TRUE(t.error().message().starts_with("Damaged pinyin store: ")) << t.error().message();
    EXPECT_FALSE(search_common::ColumnProvider::open(damaged)) << what << " " << at;
    ++failures;
    return;
  }
  ASSERT_EQ(t->keys(), original.keys()) << what << " " << at;
  for (const char32_t c : original.keys()) {
    ASSERT_EQ(t->syllables(c), original.syllables(c)) << what << " " << at;
  }
}

Items small_items() {
  Items items;
  const char* syllables[] = {"a", "ba", "lü", "zhong", "guo", "xing", "hang"};
  for (char32_t c = 0x4E00; c < 0x4E00 + 150; ++c) {
    std::string key;
    search_common::utf8::append(key, c);
    std::vector<std::string> s;
    for (size_t k = 0; k <= c % 3; ++k) s.emplace_back(syllables[(c + k * 3) % 7]);
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    for (auto& x : s) items.emplace_back(key, x);
  }
  return items;
}

TEST(PinyinStore, EveryCutAndEveryFlippedByteOfASmallStoreFailsToOpen) {
  const Items items = small_items();
  const Bytes store = search_common::encode_pinyin_store(items).value();
  const PinyinTable original = PinyinTable::decode(store).value();
  ASSERT_EQ(original.item_count(), items.size());
  ASSERT_GT(store.size(), 600u);
  size_t failures = 0;
  for (size_t cut = 0; cut < store.size(); ++cut) {
    const Bytes damaged(store.begin(), store.begin() + static_cast<ptrdiff_t>(cut));
    failures = 0;
    expect_fails_or_same(damaged, original, "cut", cut, failures);
    ASSERT_EQ(failures, 1u) << "a store cut at " << cut << " opened";
  }
  size_t opened = 0;
  for (size_t at = 0; at < store.size(); ++at) {
    for (const uint8_t flip : {0x01, 0x80, 0xFF}) {
      Bytes damaged = store;
      damaged[at] ^= flip;
      failures = 0;
      expect_fails_or_same(damaged, original, "flip", at, failures);
      opened += failures == 0;
    }
  }
  // Only bytes that no reader interprets survive a flip (the compression levels).
  EXPECT_LT(opened, 16u);
}

TEST(PinyinStore, CutsAndFlipsOfTheEmbeddedStoreNeverCrash) {
  const auto bytes = search_common::data::pinyin_store();
  const Bytes store(bytes.begin(), bytes.end());
  const PinyinTable& original = table();
  // A decode of the whole store is slow in a Debug build: a few cuts and flips spread over
  // it (the small store above takes every position).
  size_t failures = 0;
  for (size_t k = 0; k < 7; ++k) {
    const size_t cut = store.size() * k / 7 + k;
    expect_fails_or_same(Bytes(store.begin(), store.begin() + static_cast<ptrdiff_t>(cut)),
                         original, "cut", cut, failures);
  }
  EXPECT_EQ(failures, 7u);
  for (size_t k = 0; k < 11; ++k) {
    const size_t at = store.size() * k / 11 + 5;
    Bytes damaged = store;
    damaged[at] ^= 0x5A;
    expect_fails_or_same(damaged, original, "flip", at, failures);
  }
}

TEST(PinyinStore, AnIndexEntryWithoutItemsFailsAtOpen) {
  // One data block and a root whose only entry covers no items.
  namespace nc = orblib::num_compactor;
  const auto bytes_column = [](Bytes& out, std::string_view text) {
    nc::encode_u32(std::vector<uint32_t>{0}, out);
    nc::encode_u32(std::vector<uint32_t>{static_cast<uint32_t>(text.size())}, out);
    orblib::varint::append_u64(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
  };
  orblib::ColumnArea area;
  Bytes& b = area.bytes;
  bytes_column(b, "中");
  bytes_column(b, "zhong");
  const auto block_len = static_cast<uint32_t>(b.size());
  area.meta.index_start = b.size();
  b.push_back(1);
  bytes_column(b, "中");
  bytes_column(b, "zhong");
  nc::encode_sorted_u32(std::vector<uint32_t>{0, block_len}, b);
  nc::encode_sorted_u32(std::vector<uint32_t>{0, 0}, b);
  area.meta.index_lens = {static_cast<uint32_t>(b.size() - area.meta.index_start)};
  const Bytes store = orblib::encode_column_store(area);
  const auto opened = search_common::ColumnProvider::open(store);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "Damaged pinyin store: Data err: Unexpected emtpy column index");
  // The same column with its one item opens.
  b.resize(b.size() - 3);
  nc::encode_sorted_u32(std::vector<uint32_t>{0, 1}, b);
  area.meta.index_lens = {static_cast<uint32_t>(b.size() - area.meta.index_start)};
  const auto fixed = search_common::ColumnProvider::open(orblib::encode_column_store(area));
  ASSERT_TRUE(fixed) << fixed.error().message();
  EXPECT_EQ(fixed->table().syllables(U'中'), std::vector<std::string_view>{"zhong"});
}

}  // namespace
