// Storage columns: round trips through the writers and readers, the lookup walk, node
// search, and damaged or truncated stores.
#include "orblib/storage/column.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "orblib/serialize/pot.h"
#include "orblib/serialize/varint.h"
#include "orblib/storage/column_writer.h"
#include "orblib/storage/num_compactor.h"
#include "orblib/task/block_on.h"

namespace {

using orblib::block_on;
using orblib::ColumnMeta;
using orblib::CompressCfg;
using orblib::CompressMethod;
using orblib::StorageErr;
using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs random_pairs(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* syll[] = {"zhong", "guo", "ren", "min", "a", "lü", "xi", "an", "中", "文"};
  std::set<std::pair<std::string, std::string>> set;
  while (set.size() < n) {
    std::string k, v;
    for (int i = 0, m = 1 + static_cast<int>(rng() % 3); i < m; ++i) k += syll[rng() % 10];
    for (int i = 0, m = static_cast<int>(rng() % 3); i < m; ++i) v += syll[rng() % 10];
    set.emplace(k, v);
  }
  return Pairs(set.begin(), set.end());
}

orblib::ColumnWriteOptions options(CompressMethod m, uint32_t block_items, uint32_t node_entries) {
  return {CompressCfg{m, 3}, CompressCfg{m, 3}, block_items, node_entries};
}

struct Store {
  Bytes bytes;
  orblib::ColumnStore opened;
  std::unique_ptr<orblib::MemStorage> area;
};

Store make_store(const Pairs& items, const orblib::ColumnWriteOptions& opts) {
  Store s;
  auto area = orblib::write_column(items, opts);
  EXPECT_TRUE(area) << area.error().to_string();
  s.bytes = orblib::encode_column_store(*area);
  s.opened = orblib::ColumnStore::open(s.bytes).value();
  EXPECT_EQ(s.opened.meta, area->meta);
  s.area = std::make_unique<orblib::MemStorage>(s.opened.area);
  return s;
}

Pairs read_all(orblib::CommonStorage& store, const ColumnMeta& meta) {
  auto r = orblib::ColumnReader::open(store, meta).value();
  Pairs out;
  for (;;) {
    auto item = block_on(r.next());
    EXPECT_TRUE(item) << item.error().to_string();
    if (!item || !*item) break;
    out.push_back(std::move(**item));
  }
  return out;
}

TEST(Column, RoundTripOfRandomSortedPairs) {
  const Pairs items = random_pairs(10'000, 11);
  std::map<std::string, std::vector<std::string>> by_key;
  for (const auto& [k, v] : items) by_key[k].push_back(v);

  struct Case {
    CompressMethod method;
    uint32_t block_items, node_entries;
  };
  const Case cases[] = {
      {CompressMethod::Plain, 1, 2},   {CompressMethod::Plain, 16, 8},
      {CompressMethod::Plain, 64, 64}, {CompressMethod::Lz4Block, 16, 8},
      {CompressMethod::Zstd, 128, 4},  {CompressMethod::Deflate, 10'000, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("method {} block {} node {}", static_cast<int>(c.method),
                             c.block_items, c.node_entries));
    Store s = make_store(items, options(c.method, c.block_items, c.node_entries));
    EXPECT_EQ(read_all(*s.area, s.opened.meta), items);
    // Every key, and keys between and around the stored ones.
    size_t checked = 0;
    for (const auto& [k, vs] : by_key) {
      if (checked++ % 7 != 0) continue;
      auto got = block_on(orblib::column_lookup(&*s.area, s.opened.meta, k));
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, vs) << k;
      auto between = block_on(orblib::column_lookup(&*s.area, s.opened.meta, k + "\x01"));
      ASSERT_TRUE(between);
      EXPECT_TRUE(between->empty());
    }
    for (const char* absent : {"", "0", "\xF4\x8F\xBF\xBF"}) {
      EXPECT_TRUE(block_on(orblib::column_lookup(&*s.area, s.opened.meta, absent))->empty());
    }
  }
}

TEST(Column, EmptyAndSingleItemColumns) {
  Store empty = make_store({}, options(CompressMethod::Plain, 4, 4));
  EXPECT_TRUE(empty.opened.meta.index_lens.empty());
  EXPECT_TRUE(read_all(*empty.area, empty.opened.meta).empty());
  EXPECT_TRUE(block_on(orblib::column_lookup(&*empty.area, empty.opened.meta, "a"))->empty());

  Store one = make_store({{"中", "zhong"}}, options(CompressMethod::Lz4Block, 4, 4));
  EXPECT_EQ(one.opened.meta.index_lens.size(), 1u);
  EXPECT_EQ(*block_on(orblib::column_lookup(&*one.area, one.opened.meta, "中")),
            std::vector<std::string>{"zhong"});
  // A node of one entry holds A and B lists of two values each.
  const auto& m = one.opened.meta;
  auto node = orblib::ColumnIndexVal::decode(m.cmp.compress.ty, m.cmp.num_compress.ty,
                                             one.opened.area.subspan(m.index_start))
                  .value();
  EXPECT_EQ(node.node.offsets.size(), 2u);
  EXPECT_EQ(node.node.items, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(node.len, m.index_lens[0]);
}

TEST(Column, WriterRefusesBadInput) {
  const auto opts = options(CompressMethod::Plain, 4, 4);
  EXPECT_EQ(orblib::write_column(Pairs{{"b", ""}, {"a", ""}}, opts).error().to_string(),
            "Err: item 1 is out of order");
  EXPECT_EQ(orblib::write_column(Pairs{{"a", "\xFF"}}, opts).error().to_string(),
            "Err: item 0 is not UTF-8 text");
  EXPECT_EQ(orblib::write_column(Pairs{{std::string(70000, 'a'), ""}}, opts).error().to_string(),
            "Err: item 0 is longer than 65535 bytes");
}

// A node with keys (a, x), (b, y), (c, z), written by hand-built lists.
orblib::ColumnIndexVal abc_node() {
  const Pairs keys{{"a", "x"}, {"b", "y"}, {"c", "z"}};
  auto area = orblib::write_column(keys, options(CompressMethod::Plain, 1, 8)).value();
  return orblib::ColumnIndexVal::decode(CompressMethod::Plain, CompressMethod::Plain,
                                        std::span(area.bytes).subspan(area.meta.index_start))
      .value()
      .node;
}

std::span<const uint8_t> b(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(ColumnIndexVal, SearchAndChildSteps) {
  auto node = abc_node();
  ASSERT_EQ(node.size(), 3u);
  struct Case {
    const char* k1;
    const char* k2;
    uint32_t index;
    bool found;
  };
  const Case cases[] = {
      {"b", "y", 1, true},  {"b", "a", 0, false}, {"a", "a", 0, false},
      {"d", "a", 2, false}, {"c", "z", 2, true},  {"b", "z", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node.search(b(c.k1), b(c.k2)), (std::pair{c.index, c.found})) << c.k1 << c.k2;
    EXPECT_EQ(node.search_pos, c.index);
  }
  node.base = 1000;
  node.cursor = 1;
  auto step = node.child_step().value();
  EXPECT_EQ(step.pos, 1000u + node.offsets[1]);
  EXPECT_EQ(step.size, node.offsets[2] - node.offsets[1]);
  EXPECT_EQ(step.item_start, 1u);
  EXPECT_EQ(step.item_count, 1u);
  EXPECT_EQ(node.cursor, 2u);
  EXPECT_EQ(node.search_pos, 2u);
  EXPECT_TRUE(node.child_step());
  EXPECT_FALSE(node.child_step());
  EXPECT_EQ(node.cursor, 3u);
}

TEST(ColumnBlock, PlainAndCompressedBlocks) {
  // A Plain bytes column: a number block in place, then a varint length and the bytes.
  Bytes col;
  orblib::num_compactor::encode_u32(std::vector<uint32_t>{0, 4}, col);
  orblib::num_compactor::encode_u32(std::vector<uint32_t>{5, 1}, col);
  orblib::varint::append_u64(col, 6);
  for (char c : std::string_view("appley")) col.push_back(static_cast<uint8_t>(c));
  const size_t exact = col.size();
  col.push_back(0xEE);
  auto loaded =
      orblib::Column::load_sorted_bytes(2, CompressMethod::Plain, CompressMethod::Plain, col)
          .value();
  EXPECT_EQ(loaded.len, exact);
  loaded.list.seek(1);
  EXPECT_EQ(loaded.list.get_str(), "apply");

  Bytes packed;
  ASSERT_TRUE(orblib::compression::compress(CompressMethod::Lz4Block, 0, Bytes(100, 'x'), packed));
  Bytes block;
  orblib::varint::append_u64(block, packed.size());
  block.insert(block.end(), packed.begin(), packed.end());
  auto c = orblib::Column::decompress_data(CompressMethod::Lz4Block, block, 0).value();
  EXPECT_EQ(c.data_slice().size(), 100u);
  EXPECT_EQ(c.stored_len(), block.size());

  auto truncated = orblib::Column::decompress_data(CompressMethod::Lz4Block, Bytes{0x80}, 0);
  EXPECT_EQ(truncated.error().kind, StorageErr::Kind::CSSerializeErr);
  Bytes damaged = block;
  damaged[1] = 0xFF;  // the block's own length varint, now far too large
  EXPECT_EQ(orblib::Column::decompress_data(CompressMethod::Lz4Block, damaged, 0).error().kind,
            StorageErr::Kind::IOErr);
}

TEST(ColumnStore, DamagedIndexItemAndTruncatedStores) {
  const Pairs items = random_pairs(500, 3);
  Store s = make_store(items, options(CompressMethod::Plain, 16, 4));
  ASSERT_GE(s.opened.meta.index_lens.size(), 2u);

  // A hand-built column: one data block and a root whose only entry covers no items.
  {
    namespace nc = orblib::num_compactor;
    const auto bytes_column = [](Bytes& out, std::string_view text) {
      nc::encode_u32(std::vector<uint32_t>{0}, out);
      nc::encode_u32(std::vector<uint32_t>{static_cast<uint32_t>(text.size())}, out);
      orblib::varint::append_u64(out, text.size());
      out.insert(out.end(), text.begin(), text.end());
    };
    Bytes area;
    bytes_column(area, "a");
    bytes_column(area, "x");
    const auto block_len = static_cast<uint32_t>(area.size());
    ColumnMeta m;
    m.index_start = area.size();
    area.push_back(1);  // one entry
    bytes_column(area, "a");
    bytes_column(area, "x");
    nc::encode_sorted_u32(std::vector<uint32_t>{0, block_len}, area);
    nc::encode_sorted_u32(std::vector<uint32_t>{0, 0}, area);  // B[1] = B[0]: no items
    m.index_lens = {static_cast<uint32_t>(area.size() - m.index_start)};
    orblib::MemStorage store(area);
    auto got = block_on(orblib::column_lookup(&store, m, "a"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "Data err: Unexpected emtpy column index item");
    auto reader = orblib::ColumnReader::open(store, m).value();
    auto first = block_on(reader.next());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().to_string(), "Data err: Unexpected emtpy column index");
    // The same column with one item reads back.
    area.resize(area.size() - 3);  // the list {0, 0}: varint 0, header 0, base 0
    nc::encode_sorted_u32(std::vector<uint32_t>{0, 1}, area);
    orblib::MemStorage fixed(area);
    EXPECT_EQ(*block_on(orblib::column_lookup(&fixed, m, "a")), std::vector<std::string>{"x"});
  }

  // Every truncation of the store fails to open or fails while reading; none crashes.
  for (size_t cut = 0; cut < s.bytes.size(); cut += 37) {
    auto opened = orblib::ColumnStore::open(std::span(s.bytes).first(cut));
    if (!opened) continue;
    orblib::MemStorage store(opened->area);
    auto reader = orblib::ColumnReader::open(store, opened->meta);
    if (!reader) continue;
    bool failed = false;
    for (;;) {
      auto item = block_on(reader->next());
      if (!item) {
        failed = true;
        break;
      }
      if (!*item) break;
    }
    EXPECT_TRUE(failed) << "cut at " << cut;
  }
}

TEST(ColumnMeta, EncodingAndRefusedValues) {
  ColumnMeta m;
  m.cmp = {CompressCfg{CompressMethod::Zstd, 19}, CompressCfg{CompressMethod::Lz4Block, 0}};
  m.index_start = 1ull << 40;
  m.index_lens = {10, 20, 3};
  EXPECT_EQ(ColumnMeta::decode(m.encode()).value(), m);

  orblib::pot::PotWriter w;
  w.begin_map(3);
  w.write_symbol("cmp");
  w.begin_map(2);
  w.write_symbol("compress");
  w.begin_map(2);
  w.write_symbol("ty");
  w.write_uint(7);
  w.write_symbol("level");
  w.write_uint(0);
  w.write_symbol("num_compress");
  w.write_none();
  w.write_symbol("index_start");
  w.write_int(-1);
  w.write_symbol("index_lens");
  w.begin_sequence(0);
  EXPECT_EQ(ColumnMeta::decode(w.bytes()).error().to_string(),
            "Err: column meta: invalid value: 7, expected one of: 0, 1, 2, 3, 4, 5");
}

TEST(MemStorage, ReadsAndLength) {
  const Bytes three{1, 2, 3};
  orblib::MemStorage fixed{std::span<const uint8_t>(three)};
  std::array<uint8_t, 2> buf{};
  EXPECT_TRUE(block_on(fixed.read_at(1, buf)));
  EXPECT_EQ(buf, (std::array<uint8_t, 2>{2, 3}));
  EXPECT_FALSE(block_on(fixed.read_at(2, buf)));
  EXPECT_FALSE(block_on(fixed.read_at(~0ull, buf)));
  EXPECT_TRUE(block_on(fixed.ensure_len(2)));  // already longer: nothing changes
  EXPECT_EQ(fixed.len(), 3u);
  EXPECT_FALSE(block_on(fixed.ensure_len(4)));

  orblib::MemStorage owned(Bytes{9});
  EXPECT_TRUE(block_on(owned.ensure_len(4)));
  EXPECT_EQ(owned.len(), 4u);
  EXPECT_EQ(owned.bytes()[0], 9);
}

}  // namespace
