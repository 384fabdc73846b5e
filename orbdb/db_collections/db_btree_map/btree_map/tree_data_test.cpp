/*
 * Pins down the chunk format of B-tree nodes byte by byte and checks that decoding refuses damaged
 * chunks. The format tests derive an info from hand-picked entries, encode them, look at single
 * bytes and decode again. A randomised test does the round trip over the layouts, and the damage
 * tests alter one valid chunk at a time and look at the kind of error. Everything runs on plain
 * vectors, without a database or a node store.
 */
#include "orbdb/db_collections/db_btree_map/btree_map/tree_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace orbdb {
namespace {

using SetE = BTreeEntry<SetShape>;
using PairE = BTreeEntry<PairShape>;
using SetNode = BTreeNode<SetShape>;
using PairNode = BTreeNode<PairShape>;
using SetInfo = BTreeNodeInfo<SetShape>;
using PairInfo = BTreeNodeInfo<PairShape>;

// The root stays 0 and the key size at its default of 8. Height and len matter because they decide
// where a node's count comes from.
DBBtreeDataInfo data_info(uint32_t chunk, bool compact, uint32_t value_size, uint8_t height,
                          uint64_t len = 0) {
  DBBtreeDataInfo d;
  d.chunk_size = chunk;
  d.compact = compact;
  d.value_size = value_size;
  d.height = height;
  d.len = len;
  return d;
}

// Expects success, yet returns an empty vector on failure, so that the caller goes on without
// reading a missing result.
template <class S>
std::vector<uint8_t> encode_ok(const DBBtreeDataInfo& d, bool leaf,
                               const std::vector<BTreeEntry<S>>& entries) {
  const auto info = BTreeNodeInfo<S>::from_entries(entries, d, leaf);
  auto chunk = BTreeNode<S>::encode(d, info, entries);
  EXPECT_TRUE(chunk) << chunk.error().to_string();
  return chunk ? *chunk : std::vector<uint8_t>{};
}

TEST(BTreeNodeFormatTest, CompactSetLeafStoresKeyDeltasInTheirWidth) {
  const auto d = data_info(256, true, 0, 2);
  // The range 1255 - 1000 = 255 is the largest that still fits one byte per key.
  const std::vector<SetE> entries{SetE::leaf(1000), SetE::leaf(1001), SetE::leaf(1255)};
  const auto info = SetInfo::from_entries(entries, d, true);
  EXPECT_EQ(info.key_width, 1u);
  EXPECT_EQ(info.header_size(), 11u);
  EXPECT_EQ(info.stride(), 1u);
  EXPECT_EQ(info.capacity(256).first, 256u - 11);
  const auto chunk = encode_ok<SetShape>(d, true, entries);
  ASSERT_EQ(chunk.size(), 256u);
  EXPECT_EQ(chunk[0], 1);  // leaf, not full, no extras
  // The deltas 0, 1 and 255 from the base 1000, right after the 11 header bytes.
  EXPECT_EQ(std::vector<uint8_t>(chunk.begin() + 11, chunk.begin() + 14),
            (std::vector<uint8_t>{0x00, 0x01, 0xFF}));
  // 245 - 3 free slots, as an LEB128 from the last byte backwards.
  EXPECT_EQ(chunk[255], (242 & 0x7F) | 0x80);
  EXPECT_EQ(chunk[254], 242 >> 7);
  auto back = SetNode::decode(chunk, d);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->entries, entries);
  // The infos match although the largest key is not in the header: the decoder takes it from the
  // last entry.
  EXPECT_EQ(back->info, info);
}

// Five equal keys have a range of 0, so they live in the header's base alone, and the trailer is
// what tells how many there are. The capacity is 256 - 11 = 245, as if an entry took one byte.
TEST(BTreeNodeFormatTest, EqualKeysTakeNoBytesAndCountAsStrideOne) {
  const auto d = data_info(256, true, 0, 2);
  const std::vector<SetE> entries(5, SetE::leaf(77));
  const auto info = SetInfo::from_entries(entries, d, true);
  EXPECT_EQ(info.key_width, 0u);
  EXPECT_EQ(info.stride(), 0u);
  EXPECT_EQ(info.capacity(256).first, 245u);
  auto back = SetNode::decode(encode_ok<SetShape>(d, true, entries), d);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, entries);
}

TEST(BTreeNodeFormatTest, CountIsAFlagATrailerOrTheMapLength) {
  // Keys 0..n-1 in a compact set leaf: key width 1, stride 1, capacity 245.
  auto keys = [](size_t n) {
    std::vector<SetE> v;
    for (size_t i = 0; i < n; ++i) v.push_back(SetE::leaf(i));
    return v;
  };
  {
    // The length of 245 passed here is the decoder's source for the count, since neither flag nor
    // trailer is written at height 1.
    const auto d = data_info(256, true, 0, 1, 245);
    const auto chunk = encode_ok<SetShape>(d, true, keys(245));
    EXPECT_EQ(chunk[0], 1) << "height 1: no full bit";
    auto back = SetNode::decode(chunk, d);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->entries.size(), 245u);
    // The root-only chunk without its trailing zeros decodes the same once padded.
    const auto three = encode_ok<SetShape>(data_info(256, true, 0, 1, 3), true, keys(3));
    // Three one-byte deltas occupy bytes 11 to 13; zeros up to the end show that no trailer was
    // added.
    EXPECT_TRUE(std::all_of(three.begin() + 14, three.end(), [](uint8_t b) { return b == 0; }));
  }
  {
    const auto d = data_info(256, true, 0, 2);
    const auto full = encode_ok<SetShape>(d, true, keys(245));
    EXPECT_EQ(full[0], 1 | 2);
    // Entry 244 lies at 11 + 244 = 255, so the last byte is a key delta and no space is left for a
    // count.
    EXPECT_EQ(full[255], 244) << "the last key, no trailer";
    const auto one_less = encode_ok<SetShape>(d, true, keys(244));
    EXPECT_EQ(one_less[0], 1);
    // One free slot leaves one byte, and the trailer holds the number of free slots, 1, not the
    // number of entries.
    EXPECT_EQ(one_less[255], 0x01);
    ASSERT_TRUE(SetNode::decode(full, d));
    EXPECT_EQ(SetNode::decode(full, d)->entries.size(), 245u);
    EXPECT_EQ(SetNode::decode(one_less, d)->entries.size(), 244u);
  }
}

TEST(BTreeNodeFormatTest, SetTrunkWithExtrasCountsABitmapBitPerEntry) {
  const auto d = data_info(1024, true, 0, 2);
  std::vector<SetE> entries;
  for (uint64_t i = 0; i < 20; ++i) {
    entries.push_back(
        SetE::trunk(500 + i, 10 + i, i % 3 == 0 ? std::optional<uint64_t>(0) : std::nullopt));
  }
  const auto info = SetInfo::from_entries(entries, d, false);
  EXPECT_TRUE(info.has_extras);
  EXPECT_EQ(info.vwidth(), 1u);
  // 1 flags byte, 8 for the key base, 8 for the child base, 3 width bytes and 1 for the child
  // range. A set adds no bytes for the extra base.
  EXPECT_EQ(info.header_size(), 21u);
  EXPECT_EQ(info.stride(), 2u);
  // (1024 - 21) * 8 / (2 * 8 + 1) = 8024 / 17 = 472.
  EXPECT_EQ(info.capacity(1024).first, 472u);
  const auto chunk = encode_ok<SetShape>(d, false, entries);
  EXPECT_EQ(chunk[0], 4);
  EXPECT_EQ(chunk[21], 0b01001001) << "entries 0, 3, 6 carry extras";
  // The first group takes its bitmap byte and eight entries of two bytes, so the next bitmap is at
  // 21 + 17 = 38.
  EXPECT_EQ(chunk[21 + 8 * 2 + 1], 0b10010010) << "group 1: entries 9, 12, 15 -> bits 1, 4, 7";
  auto back = SetNode::decode(chunk, d);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, entries);
}

// The two present extras are both 900, so the base in the header holds the value and the bitmap
// alone separates them from the absent one. The 28 fixed header bytes grow just by the child
// range.
TEST(BTreeNodeFormatTest, EqualPairExtrasTakeNoBytes) {
  const auto d = data_info(512, true, 8, 2);
  const std::vector<PairE> entries{PairE::trunk(5, 1, 900), PairE::trunk(9, 2),
                                   PairE::trunk(12, 3, 900)};
  const auto info = PairInfo::from_entries(entries, d, false);
  EXPECT_EQ(info.extra_width, 0u);
  EXPECT_EQ(info.header_size(), 28u + 0 + info.vwidth());
  auto back = PairNode::decode(encode_ok<PairShape>(d, false, entries), d);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, entries);
  EXPECT_EQ(*back->entries[2].extra, 900u);
}

TEST(BTreeNodeFormatTest, SearchFindsTheLastEntryNotAfterTheTarget) {
  const std::vector<PairE> entries{PairE::leaf(10, 1), PairE::leaf(20, 5), PairE::leaf(20, 9),
                                   PairE::leaf(30, 0)};
  // The value goes into the extra field, which a leaf comparison matches against the leaf entry's
  // value. Without one, the target equals any entry of its key.
  auto target = [](uint64_t k, std::optional<uint64_t> v) { return PairE{k, {}, v}; };
  struct Case {
    uint64_t key;
    std::optional<uint64_t> value;
    size_t index;
    bool exact;
  };
  // (10, 4) falls after (10, 1) and before key 20, which gives index 0. (20, 7) falls between the
  // two entries of key 20, and 25 after both of them.
  for (const Case& c : {Case{30, {}, 3, true}, Case{25, {}, 2, false}, Case{10, 4, 0, false},
                        Case{20, 7, 1, false}, Case{20, 9, 2, true}, Case{15, {}, 0, false}}) {
    const auto [i, exact] = PairNode::search(entries, target(c.key, c.value));
    EXPECT_EQ(i, c.index) << c.key;
    EXPECT_EQ(exact, c.exact) << c.key;
  }
  // A trunk entry without extra equals every value of its key.
  EXPECT_TRUE(PairE::compare(target(20, 3), PairE::trunk(20, 7), false) == 0);
  // The trunk entry's 7 is its child and takes no part in the comparison; its extra 4 does, and 3
  // sorts before it.
  EXPECT_TRUE(PairE::compare(target(20, 3), PairE::trunk(20, 7, 4), false) < 0);
}

// With the flag set, the leaf's value 99 becomes the extra and replaces its own extra 3; without
// it, the 3 is kept. The link stays empty, to be filled with a child later. A trunk entry has no
// leaf value to carry, so asking for one is an error.
TEST(BTreeNodeFormatTest, SeparatorCarriesTheLeafValueOnlyWhenAsked) {
  auto s = PairE::separator(PairE::leaf(4, 99, 3), true);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->extra, 99u);
  EXPECT_EQ(s->link.tag(), PairE::Link::Tag::None);
  EXPECT_EQ(*PairE::separator(PairE::leaf(4, 99, 3), false)->extra, 3u);
  auto wrong = PairE::separator(PairE::trunk(4, 1), true);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "DB data err: call on wrong branch of TrunkOrLeaf");
}

// One random node: draw entries, sort them into the order that decode() demands, cut them to the
// capacity, then encode and decode.
template <class S>
void round_trip(std::mt19937_64& rng, bool compact, bool leaf, uint32_t chunk) {
  const auto d = data_info(chunk, compact, S::kValueSize, 3);
  const int spread = std::uniform_int_distribution<int>(0, 7)(rng);
  // Draws 8 * spread + 1 random bits, one more than a whole number of bytes, so that different
  // widths occur: spread 0 gives 1 bit, spread 1 gives 9. Spread 7 takes all 64 bits.
  auto draw = [&] { return spread == 7 ? rng() : rng() & ((uint64_t{1} << (8 * spread + 1)) - 1); };
  const bool extras = rng() % 2;
  std::vector<BTreeEntry<S>> entries(1 + rng() % 300);
  // Base and key offset are both below 2^60, so their sum cannot overflow.
  const uint64_t base = rng() % 3 == 0 ? 0 : rng() >> 4;
  for (auto& e : entries) {
    e.key = base + (draw() >> 4);
    // A set stores just the presence of an extra and decodes it as 0, so any other value would not
    // survive the round trip.
    if (extras && rng() % 2) e.extra = S::kPair ? draw() : 0;
    if (leaf) {
      if constexpr (S::kPair) {
        e.link = BTreeEntry<S>::Link::leaf(draw());
      } else {
        e.link = BTreeEntry<S>::Link::leaf({});
      }
    } else {
      e.link = BTreeEntry<S>::Link::trunk(draw());
    }
  }
  std::sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    if (a.key != b.key) return a.key < b.key;
    if (leaf)
      return BTreeEntry<S>::leaf_u64(a.link.leaf_value()) <
             BTreeEntry<S>::leaf_u64(b.link.leaf_value());
    return a.extra.value_or(0) < b.extra.value_or(0);
  });
  if (!leaf && S::kPair) {
    // Equal keys in a trunk are ordered by extra only where both have one.
    for (size_t i = 1; i < entries.size(); ++i) {
      if (entries[i].key == entries[i - 1].key) entries[i].extra = entries[i - 1].extra;
    }
  }
  const auto info = BTreeNodeInfo<S>::from_entries(entries, d, leaf);
  const uint64_t cap = info.capacity(chunk).first;
  // The info still describes the longer list. That is allowed, as its ranges include the entries
  // that remain, and it keeps the capacity that the cut was based on.
  if (entries.size() > cap) entries.resize(static_cast<size_t>(cap));
  const auto shrunk = BTreeNodeInfo<S>::from_entries(entries, d, leaf);
  auto bytes = BTreeNode<S>::encode(d, info, entries);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  auto back = BTreeNode<S>::decode(*bytes, d);
  ASSERT_TRUE(back) << back.error().to_string();
  // The whole infos are not compared: after a cut, the decoded largest key comes from the last
  // remaining entry and may be below the one in the info.
  EXPECT_EQ(back->entries, entries);
  if (compact) {
    EXPECT_EQ(back->info.key_width, info.key_width);
    EXPECT_LE(shrunk.stride(), info.stride());
  }
}

TEST(BTreeNodeFormatTest, RandomEntriesRoundTripInEveryLayout) {
  // The fixed seed gives the same generator output on every run, so a failure can be repeated.
  std::mt19937_64 rng(15);
  for (int i = 0; i < 400; ++i) {
    // Three bits of i pick compact, leaf and shape, so the eight layouts come round every 8 steps.
    // The chunk size depends on i modulo 5 and 3, which brings each layout together with each of
    // the three sizes.
    const bool compact = i % 2, leaf = (i / 2) % 2;
    const uint32_t chunk = i % 5 == 0 ? 4096 : (i % 3 == 0 ? 256 : 1024);
    if ((i / 4) % 2) {
      round_trip<PairShape>(rng, compact, leaf, chunk);
    } else {
      round_trip<SetShape>(rng, compact, leaf, chunk);
    }
  }
}

TEST(BTreeNodeFormatTest, EncodeRefusesMoreEntriesThanFit) {
  const auto d = data_info(256, false, 8, 2);
  std::vector<PairE> entries;
  for (uint64_t i = 0; i < 20; ++i) entries.push_back(PairE::leaf(i, i));
  const auto info = PairInfo::from_entries(entries, d, true);
  // Without compaction an entry takes 8 + 8 bytes and the header one: 255 / 16 = 15, so 20 entries
  // are too many.
  EXPECT_EQ(info.capacity(256).first, 15u);
  auto r = PairNode::encode(d, info, entries);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DBErr::Kind::InvalidParam);
}

// A valid chunk to damage: a compact pair trunk with extras, height 2.
std::vector<uint8_t> sample_pair(const DBBtreeDataInfo& d) {
  return encode_ok<PairShape>(
      d, false, {PairE::trunk(100, 4, 7), PairE::trunk(200, 5), PairE::trunk(300, 6, 9)});
}

TEST(BTreeNodeFormatTest, DamagedChunksAreDataErrors) {
  const auto d = data_info(256, true, 8, 2);
  const auto good = sample_pair(d);
  ASSERT_TRUE(PairNode::decode(good, d));
  // Header: flags, key_min 8, extra_min 8, value_min 8, widths at 25, 26, 27.
  struct Case {
    const char* why;
    size_t at;
    uint8_t value;
  };
  const Case cases[] = {
      {"unknown flag bit", 0, 0x04 | 0x10},
      {"key width above 8", 25, 9},
      {"extra width above 8", 26, 200},
      {"value width above 8", 27, 9},
      {"key base plus delta overflows", 1, 0xFF},
      {"trailer claims more free slots than fit", 255, 0x7F},
      {"trailer claims every slot free", 255, 0},
  };
  for (const Case& c : cases) {
    auto bad = good;
    bad[c.at] = c.value;
    // All eight bytes of the key base are set, since the top byte alone leaves room for the
    // deltas. The first key, with delta 0, still decodes; the second adds 100 and overflows.
    if (c.at == 1) std::fill(bad.begin() + 1, bad.begin() + 9, uint8_t{0xFF});
    if (c.at == 255 && c.value == 0) {
      // Exactly the capacity free.
      const auto info =
          PairInfo::from_entries(std::vector<PairE>{PairE::trunk(100, 4, 7), PairE::trunk(200, 5),
                                                    PairE::trunk(300, 6, 9)},
                                 d, false);
      // The header takes 30 bytes and an entry 3 bytes plus a bit: 226 * 8 / 25 = 72 slots. The
      // trailer then frees all 72, which leaves a count of 0. The value 0x7F in the case before
      // claims 127, more than exist.
      bad[255] = static_cast<uint8_t>(info.capacity(256).first);
    }
    auto r = PairNode::decode(bad, d);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().kind(), DBErr::Kind::DBDataErr) << c.why << ": " << r.error().to_string();
  }
  {
    auto bad = good;
    // Every one of these bytes has the continuation bit set. The error comes from the varint
    // reader, hence its own kind instead of a data error.
    std::fill(bad.begin() + 240, bad.end(), uint8_t{0x80});
    auto r = PairNode::decode(bad, d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DBErr::Kind::CompactIntErr) << "a trailer that never ends";
  }
  {
    // Widths that put the header past a small chunk.
    const auto small = data_info(40, true, 8, 2);
    std::vector<uint8_t> bad(40, 0);
    bad[0] = 4;
    // The fixed 28 bytes fit into 40, so the first header check passes. The widths add 8 + 8 bytes
    // of ranges, and the second check refuses 44.
    bad[25] = 8;
    bad[26] = 8;
    bad[27] = 8;
    EXPECT_EQ(PairNode::decode(bad, small).error().kind(), DBErr::Kind::DBDataErr);
    EXPECT_EQ(PairNode::decode(std::vector<uint8_t>(3, 0), small).error().kind(),
              DBErr::Kind::DBDataErr)
        << "a chunk shorter than the chunk size";
  }
  {
    // The set shape has no extra width; height 1 takes a count of 0 or past the capacity.
    const auto sd = data_info(256, true, 0, 2);
    auto chunk = encode_ok<SetShape>(sd, true, {SetE::leaf(1, {}, 0), SetE::leaf(3)});
    chunk[11] = 1;  // the extra width byte
    EXPECT_EQ(SetNode::decode(chunk, sd).error().kind(), DBErr::Kind::DBDataErr);
    const auto root =
        encode_ok<SetShape>(data_info(256, true, 0, 1, 2), true, {SetE::leaf(1), SetE::leaf(3)});
    // The capacity is 245, so 246 is the first length above it; 0 would mean a node without
    // entries.
    for (uint64_t len : {uint64_t{0}, uint64_t{246}}) {
      EXPECT_EQ(SetNode::decode(root, data_info(256, true, 0, 1, len)).error().kind(),
                DBErr::Kind::DBDataErr)
          << len;
    }
  }
  {
    // Entries out of order: the second key's delta below the first one's.
    const auto sd = data_info(256, true, 0, 2);
    auto chunk = encode_ok<SetShape>(sd, true, {SetE::leaf(10), SetE::leaf(20)});
    // The deltas are 0 and 10 from the base 10. Swapped, they decode to the keys 20 and 10.
    std::swap(chunk[11], chunk[12]);
    EXPECT_EQ(SetNode::decode(chunk, sd).error().kind(), DBErr::Kind::DBDataErr);
  }
}

}  // namespace
}  // namespace orbdb
