/*
 * Checks the in-memory block of a bytes list and the byte layout it is stored in, without opening
 * a list or a box. Contents are laid out by rev, cat and content_of so that a reader going
 * backwards from the end meets the numbers in order, and are then given to the slot decoder, the
 * piece cutter, the chain reader and the content parser. Damaged input must come back as an error
 * of a given kind. The later tests follow the arithmetic of holes, free room and settings limits.
 * Where a test runs a table, the why text of a case names it in a failure.
 */
#include "orbdb/db_collections/db_bytes_list/bytes_list_blk.h"

#include <gtest/gtest.h>

#include <map>

#include "orbdb/db_collections/db_bytes_list/bytes_list_types.h"
#include "orblib/serialize/varint.h"

namespace orbdb {
namespace {

using Bytes = std::vector<uint8_t>;
namespace img = bytes_list_image;
namespace bl = bytes_list;

// The reverse varint of v, as it sits in an image.
Bytes rev(uint64_t v) {
  // Ten bytes hold the longest varint of a uint64_t at seven bits a byte. The writer fills the
  // array from its end, so the n bytes written are the last n.
  std::array<uint8_t, 10> b{};
  const size_t n = orblib::varint::write_u64_backward(v, b).value();
  return Bytes(b.end() - static_cast<ptrdiff_t>(n), b.end());
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A content as the pieces give it: payload, free area (zeros, then `free_nums` written
// backwards and F), then the row list; F counts the whole free area.
Bytes content_of(const Bytes& payload, uint64_t F, std::vector<uint64_t> free_nums,
                 std::vector<uint64_t> rows) {
  // The numbers go in last to first, so a reader that starts at the end meets F and then free_nums
  // in the order given. With F 12 and {77, 2, 3, 4, 20, 10} the seven numbers take one byte each,
  // and five zeros in front fill the area to 12.
  Bytes free_area;
  for (auto it = free_nums.rbegin(); it != free_nums.rend(); ++it) {
    free_area = cat({free_area, rev(*it)});
  }
  free_area = cat({free_area, rev(F)});
  // An area already longer than F is left so, which is how the damaged case with seven number
  // bytes under an F of 4 is made.
  if (free_area.size() < F) free_area.insert(free_area.begin(), F - free_area.size(), 0);
  Bytes row_list;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) row_list = cat({row_list, rev(*it)});
  // The count follows the rows, so it ends the content and is the first number read back.
  row_list = cat({row_list, rev(rows.size())});
  return cat({payload, free_area, row_list});
}

TEST(BytesListBlkTest, SlotTagsTellInlineValuesFromRows) {
  // The same 16 bytes serve each case, so the tag alone decides how they are read: 0x4F is 0x40 +
  // 15, and 0x50 would mean a length of 16, one more than an inline value may have.
  Bytes elem(16, 0);
  for (size_t i = 0; i < 15; ++i) elem[i] = static_cast<uint8_t>(i + 1);
  struct Case {
    const char* why;
    uint8_t tag;
    int inline_len;  // -1: a block row, -2: refused
  };
  const Case cases[] = {
      {"15 bytes, tag 0x4F", 0x4F, 15},
      {"empty, tag 0x40", 0x40, 0},
      {"a block row, tag 0", 0x00, -1},
      {"16 inline bytes do not exist", 0x50, -2},
      {"63 inline bytes would read past the slot", 0x7F, -2},
  };
  for (const auto& c : cases) {
    auto s = bl::decode_slot(elem, c.tag);
    if (c.inline_len == -2) {
      ASSERT_FALSE(s) << c.why;
      EXPECT_EQ(s.error().kind(), DBErr::Kind::DBDataErr) << c.why;
      continue;
    }
    ASSERT_TRUE(s) << c.why;
    if (c.inline_len == -1) {
      EXPECT_EQ(std::get<BytesListRow>(*s), BytesListRow::from_bytes(elem).value()) << c.why;
    } else {
      EXPECT_EQ(std::get<bl::InlineValue>(*s).bytes().size(), size_t(c.inline_len)) << c.why;
    }
  }
  const Bytes five = {1, 2, 3, 4, 5};
  const auto e = bl::inline_elem(five);
  // The value is padded with zeros to the 16 bytes of a slot; its length is kept in the tag and
  // not here.
  EXPECT_EQ(Bytes(e.begin(), e.end()), cat({five, Bytes(11, 0)}));
  const BytesListRow row{0x0102030405060708, 0x11223344, 0x55};
  EXPECT_EQ(BytesListRow::from_bytes(row.to_bytes()).value(), row);
  EXPECT_EQ(row.to_bytes()[0], 0x08) << "little-endian";
  EXPECT_EQ(BytesListRow::from_bytes(Bytes(15, 0)).error().kind(), DBErr::Kind::CSSerializeErr);
  const Bytes data(10, 7);
  // 4 + 6 = 10 ends exactly where the data ends and is allowed, while 5 + 6 = 11 is one byte past
  // it.
  EXPECT_EQ((BytesListRow{0, 4, 6}.slice_of(data).value().size()), 6u);
  EXPECT_EQ((BytesListRow{0, 5, 6}.slice_of(data).error().text()), bl::kRowPastData);
}

TEST(BytesListBlkTest, PiecesEndWithLinksToTheNextPieceMarkingTheFirst) {
  constexpr uint32_t W = 32;
  Bytes image(2 * W);
  // No two bytes of the image are equal, so a byte dropped, repeated or shifted between pieces
  // shows up in the comparisons.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(0xA0 + i);
  Bytes piece;
  // One piece: link 0 + the first-piece mark.
  const Bytes one(image.begin(), image.begin() + W);
  const std::vector<uint64_t> single{7};
  // 31 content bytes and a one-byte link fill the piece; the value returned is the offset of the
  // first byte the piece did not carry.
  EXPECT_EQ(img::cut_piece(one, 0, single, 0, W, piece), W - 1);
  EXPECT_EQ(piece.back(), 0x01);
  // Slots 5 and 9: the first names 9 with 2 x (9 + 1) + 1 = 21, the last ends with 0.
  const std::vector<uint64_t> ids{5, 9};
  std::map<uint64_t, Bytes> slots;
  const Bytes two(image.begin(), image.begin() + 2 * W - 1);
  size_t o = img::cut_piece(two, 0, ids, 0, W, slots[5]);
  EXPECT_EQ(slots[5].back(), 21);
  EXPECT_EQ(o, W - 1) << "the link's byte is carried by the next piece";
  o = img::cut_piece(two, o, ids, 1, W, slots[9]);
  EXPECT_EQ(slots[9].back(), 0x00);
  // The second piece starts at 31 and carries 31 bytes more, so the offset ends at 62 of the 63
  // bytes.
  EXPECT_EQ(o, two.size() - 1);
  // Read back: the content is the image without its terminator.
  img::PieceChain chain(5, 10);
  Bytes content;
  while (chain.next()) ASSERT_TRUE(chain.take(slots.at(*chain.next()), content));
  EXPECT_EQ(chain.ids(), ids);
  EXPECT_EQ(content, Bytes(two.begin(), two.end() - 1));
  // A link of two bytes: slot 100 is linked with 2 x 101 + 1 = 203.
  const std::vector<uint64_t> far{0, 100};
  // 203 does not fit in the seven bits of one byte, so the link takes two bytes and the piece
  // carries only 30 bytes of content.
  o = img::cut_piece(two, 0, far, 0, W, piece);
  EXPECT_EQ(o, W - 2);
  EXPECT_EQ(Bytes(piece.end() - 2, piece.end()), rev(203));
}

TEST(BytesListBlkTest, PieceChainsThatLoopLeaveTheListOrAreMarkedWronglyAreRefused) {
  constexpr uint32_t W = 32;
  // A piece is a filler body with the link written over its last bytes, where the chain reader
  // looks for it.
  auto piece = [&](uint64_t link) {
    Bytes p(W, 0x55);
    const Bytes l = rev(link);
    std::copy(l.begin(), l.end(), p.end() - static_cast<ptrdiff_t>(l.size()));
    return p;
  };
  // The + 1 keeps 0 free to mean that no piece follows, and the lowest bit marks the first piece:
  // slot 4 is written as 11 in a first piece and as 10 in a later one.
  auto first_to = [](uint64_t s) { return 2 * (s + 1) + 1; };
  auto later_to = [](uint64_t s) { return 2 * (s + 1); };
  std::map<uint64_t, Bytes> long_chain;
  // Each link here names a slot that is in use and below the limit of 40, so the way back to slot
  // 3 can only be noticed from the slots already visited or from the length of the chain.
  for (uint64_t s = 0; s < 30; ++s) {
    long_chain[s] = piece(s == 0 ? first_to(1) : s == 29 ? later_to(3) : later_to(s + 1));
  }
  struct Case {
    const char* why;
    uint64_t first, count;
    std::map<uint64_t, Bytes> slots;  // a slot missing here reads as free
    bool ok;
  };
  const Case cases[] = {
      {"three pieces",
       3,
       10,
       {{3, piece(first_to(0))}, {0, piece(later_to(2))}, {2, piece(0)}},
       true},
      {"back to itself", 3, 10, {{3, piece(first_to(3))}}, false},
      {"back to the first", 3, 10, {{3, piece(first_to(4))}, {4, piece(later_to(3))}}, false},
      {"past the slots", 3, 10, {{3, piece(first_to(10))}}, false},
      {"to a free slot", 3, 10, {{3, piece(first_to(4))}}, false},
      {"a first slot past the list", 12, 10, {{12, piece(1)}}, false},
      {"a first piece without its mark", 3, 10, {{3, piece(0)}}, false},
      {"a later piece with the mark", 3, 10, {{3, piece(first_to(4))}, {4, piece(1)}}, false},
      {"30 pieces, the last back to slot 3", 0, 40, long_chain, false},
  };
  for (const auto& c : cases) {
    img::PieceChain chain(c.first, c.count);
    Bytes content;
    DBResult<void> r;
    // The loop ends at the first refusal or when the chain names no further slot. A slot absent
    // from the map is passed as an empty piece, the way load_blk passes a free one.
    while (r && chain.next()) {
      const auto it = c.slots.find(*chain.next());
      r = chain.take(it == c.slots.end() ? Bytes{} : it->second, content);
    }
    EXPECT_EQ(r.has_value(), c.ok) << c.why;
    if (!r) {
      EXPECT_EQ(r.error().kind(), DBErr::Kind::DBDataErr) << c.why;
    }
    // Refused or not, a chain must not list more pieces than there are slots, which bounds the
    // work a loop can cause.
    EXPECT_LE(chain.ids().size(), c.count) << c.why;
  }
}

TEST(BytesListBlkTest, ContentGivesRowsFreeInformationAndPayload) {
  const img::Settings plain{32, orblib::CompressMethod::Plain, 0};
  const Bytes payload(40, 9);
  // fmap_free 77, two holes (3, 4) and (20, 10), in a free area of 12 bytes.
  Bytes content = content_of(payload, 12, {77, 2, 3, 4, 20, 10}, {2, 300});
  BytesListBlk blk;
  ASSERT_TRUE(img::parse_content(content, plain, true, blk));
  EXPECT_EQ(blk.data, payload);
  EXPECT_EQ(blk.blk_idxs, (std::set<uint64_t>{2, 300}));
  EXPECT_EQ(blk.free_len, 12u);
  EXPECT_EQ(blk.fmap_free, 77u);
  EXPECT_EQ(blk.free_segs, (std::vector<std::pair<uint64_t, uint64_t>>{{3, 4}, {20, 10}}));
  // Without free information asked for, only F is read.
  BytesListBlk bare;
  // The content is built again because parsing takes it by non-const reference and may turn its
  // buffer into the data of a plain block.
  content = content_of(payload, 12, {77, 2, 3, 4, 20, 10}, {2, 300});
  ASSERT_TRUE(img::parse_content(content, plain, false, bare));
  EXPECT_TRUE(bare.free_segs.empty());
  EXPECT_EQ(bare.fmap_free, 0u);
  // A free area of 1 or 2 bytes holds F alone, whatever its other byte looks like.
  for (const uint64_t F : {1, 2}) {
    // Free information needs three numbers, F, fmap_free and the hole count, so an area under
    // three bytes cannot carry it. The 0x01 in front of an F of 2 would give fmap_free 1 if it
    // were read.
    Bytes c = cat({payload, F == 2 ? Bytes{0x01} : Bytes{}, rev(F), rev(0), rev(1)});
    BytesListBlk b;
    ASSERT_TRUE(img::parse_content(c, plain, true, b)) << F;
    EXPECT_TRUE(b.free_segs.empty()) << F;
    EXPECT_EQ(b.fmap_free, 0u) << F;
    EXPECT_EQ(b.data, payload) << F;
  }
  // A compressed payload is expanded.
  const Bytes raw(500, 'x');
  Bytes packed;
  ASSERT_TRUE(orblib::compression::compress(orblib::CompressMethod::Lz4Block, 0, raw, packed));
  // With no numbers given, the area of three bytes is two zeros and F, which reads as fmap_free 0
  // and no holes.
  Bytes c = content_of(packed, 3, {}, {0});
  BytesListBlk z;
  ASSERT_TRUE(img::parse_content(c, {32, orblib::CompressMethod::Lz4Block, 0}, true, z));
  EXPECT_EQ(z.data, raw);
}

TEST(BytesListBlkTest, DamagedContentIsAnErrorNeverAReadPastIt) {
  const img::Settings plain{32, orblib::CompressMethod::Plain, 0};
  const img::Settings lz4{32, orblib::CompressMethod::Lz4Block, 0};
  const Bytes payload(40, 9);
  struct Case {
    const char* why;
    Bytes content;
    img::Settings s;
    DBErr::Kind kind;
    std::string_view text;  // empty: any
  };
  // F counts its own byte, so it cannot be 0, and 200 rows cannot fit in a content of 43 bytes.
  // The hole (30, 11) ends at 41, one past the 40 bytes of data. The hole at 5 with length 2^64 -
  // 1 would wrap round to an end of 4, which a plain comparison with the data size would accept.
  const Case cases[] = {
      {"a row index twice", content_of(payload, 3, {}, {7, 7}), plain, DBErr::Kind::DBDataErr,
       "BytesList blk idxs duplicate: 7"},
      {"more rows than bytes", cat({payload, rev(1), rev(200)}), plain, DBErr::Kind::DBDataErr, ""},
      {"F of 0", cat({payload, rev(0), rev(0), rev(1)}), plain, DBErr::Kind::DBDataErr,
       bl::kWrongFreeLen},
      {"F larger than the content", cat({rev(500), rev(0)}), plain, DBErr::Kind::DBDataErr,
       bl::kWrongFreeLen},
      {"free information past F", content_of(payload, 4, {0, 2, 1, 1, 2, 2}, {0}), plain,
       DBErr::Kind::DBDataErr, bl::kWrongFreeLen},
      {"a hole count the bytes cannot hold", content_of(payload, 20, {0, uint64_t{1} << 40}, {0}),
       plain, DBErr::Kind::DBDataErr, bl::kWrongFreeLen},
      {"a hole past the data", content_of(payload, 8, {0, 1, 30, 11}, {0}), plain,
       DBErr::Kind::DBDataErr, bl::kHolePastData},
      {"a hole whose end overflows", content_of(payload, 30, {0, 1, 5, ~0ull}, {0}), plain,
       DBErr::Kind::DBDataErr, bl::kHolePastData},
      {"empty", Bytes{}, plain, DBErr::Kind::CompactIntErr, ""},
      {"a number that never ends", Bytes(12, 0x80), plain, DBErr::Kind::CompactIntErr, ""},
      {"a payload the codec refuses", content_of(payload, 3, {}, {0}), lz4, DBErr::Kind::IOErr, ""},
  };
  for (const auto& c : cases) {
    Bytes content = c.content;
    BytesListBlk blk;
    auto r = img::parse_content(content, c.s, true, blk);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().kind(), c.kind) << c.why << ": " << r.error().to_string();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.why;
    }
  }
}

TEST(BytesListBlkTest, PutFillsTheFirstHoleThatHoldsTheValue) {
  BytesListBlk b;
  b.data.assign(40, 0);
  b.free_segs = {{0, 4}, {20, 10}, {30, 10}};
  const Bytes ten(10, 1);
  // The hole of 4 is too short for ten bytes, so the search goes on to (20, 10). That one is used
  // up, and (30, 10) moves into its place.
  EXPECT_EQ(b.put(ten), 20u);
  EXPECT_EQ(b.free_segs, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 4}, {30, 10}}))
      << "an exact hole is replaced by the last";
  EXPECT_EQ(Bytes(b.data.begin() + 20, b.data.begin() + 30), ten);
  EXPECT_TRUE(b.dirty);
  // (0, 4) is again too short; (30, 10) gives its first six bytes and stays as (36, 4).
  EXPECT_EQ(b.put(Bytes(6, 2)), 30u);
  EXPECT_EQ(b.free_segs, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 4}, {36, 4}}))
      << "a longer hole shrinks from its front";
  EXPECT_EQ(b.put(Bytes(5, 3)), 40u) << "no hole holds 5: appended";
  EXPECT_EQ(b.data.size(), 45u);
  // A hole that no longer lies in the data (damaged rows) is never written into.
  b.free_segs = {{100, 50}};
  // The hole is long enough for 20 bytes but starts at 100 in data of 45, so the value is appended
  // at 45.
  EXPECT_EQ(b.put(Bytes(20, 4)), 45u);
  EXPECT_EQ(b.data.size(), 65u);
}

TEST(BytesListBlkTest, TakingARowMakesAHoleCutsTheTailOrEmptiesTheBlock) {
  struct Case {
    const char* why;
    std::set<uint64_t> rows;
    uint64_t idx, pos, len;
    bool taken;
    size_t data_len;
    size_t holes;
  };
  const Case cases[] = {
      {"inside: a hole", {1, 2, 3}, 2, 10, 20, true, 100, 1},
      {"at the end: cut back", {1, 2, 3}, 3, 70, 30, true, 70, 0},
      {"the last row: emptied", {2}, 2, 10, 20, true, 0, 0},
      {"not in the block", {1, 3}, 2, 10, 20, false, 100, 0},
  };
  for (const auto& c : cases) {
    BytesListBlk b;
    b.data.assign(100, 0);
    b.blk_idxs = c.rows;
    // Starting from 5 shows the gain: a taken row gives back its bytes and the one byte its index
    // used in the row list, 5 + 20 + 1 = 26 in the first case.
    b.free = 5;
    EXPECT_EQ(b.take_row(c.idx, c.pos, c.len).value(), c.taken) << c.why;
    EXPECT_EQ(b.data.size(), c.data_len) << c.why;
    EXPECT_EQ(b.free_segs.size(), c.holes) << c.why;
    EXPECT_EQ(b.free, c.taken ? int64_t(5 + c.len + 1) : 5) << c.why;
  }
  BytesListBlk b;
  b.data.assign(100, 0);
  b.blk_idxs = {1, 2};
  auto r = b.take_row(1, 90, 20);
  ASSERT_FALSE(r) << "a row past the data";
  EXPECT_EQ(r.error().kind(), DBErr::Kind::InvalidParam);
  EXPECT_EQ(r.error().text(), bl::kHolePastData);
  // Each hole lies in the data, but together they claim 110 of its 100 bytes, which only
  // overlapping holes can do.
  b.free_segs = {{0, 60}, {40, 50}};
  EXPECT_EQ(b.set_free_pos(1, 1).error().text(), bl::kHoleSumPastData);
  b.free_segs = {{0, 10}};
  // The 100 stored free bytes count as 100 x 2000 / 1600 = 125 uncompressed ones, and the hole's
  // 10 bytes are added unscaled.
  b.free_len = 100;
  ASSERT_TRUE(b.set_free_pos(1600, 2000));
  EXPECT_EQ(b.free, 10 + 125);
}

TEST(BytesListBlkTest, SettingsThatWouldDivideByZeroOrNeverEndAreRefused) {
  struct Cfg {
    const char* why;
    BytesListCfg cfg;
    std::string_view err;  // empty: accepted
  };
  auto cfg = [](uint32_t piece, uint16_t extra, float free = 0.1f, uint8_t method = 4) {
    return BytesListCfg{piece, free, extra, method, 0};
  };
  // With 3 extra pieces, 2^30 x 4 is 2^32, which a uint32_t cannot hold, while 2^30 x 3 still
  // fits. NaN compares false with everything, so a check of the form free < 0 alone would accept
  // it.
  const Cfg cfgs[] = {
      {"the defaults", BytesListCfg{}, ""},
      {"2^30 with 3 extra pieces", cfg(1u << 30, 3), bl::kCfgOverflow},
      {"2^30 with 2", cfg(1u << 30, 2), ""},
      {"65535 extra pieces wrap to none", cfg(1u << 30, 65535), ""},
      {"pieces of 31 bytes", cfg(31, 3), "BytesList cfg piece size below 32"},
      {"pieces of 1 byte", cfg(1, 3), "BytesList cfg piece size below 32"},
      {"a negative free ratio", cfg(2048, 3, -0.5f), "BytesList cfg free ratio below 0"},
      {"a NaN free ratio", cfg(2048, 3, std::nanf("")), "BytesList cfg free ratio below 0"},
      {"method 6", cfg(2048, 3, 0.1f, 6), "BytesList cfg compress method unknown"},
  };
  for (const auto& c : cfgs) {
    auto r = bl::check_cfg(c.cfg);
    EXPECT_EQ(r.has_value(), c.err.empty()) << c.why;
    if (!r) {
      EXPECT_EQ(r.error().kind(), DBErr::Kind::InvalidOpt) << c.why;
      EXPECT_EQ(r.error().text(), c.err) << c.why;
    }
  }
  struct Stored {
    const char* why;
    uint32_t piece;
    float ratio, free;
    bool ok;
  };
  // These values stand for a stored record, so refusing them is DBDataErr and not InvalidOpt. A
  // ratio must be above 0 and at most 16, and both ends of that range are tried.
  const Stored stored[] = {
      {"as created", 2048, 1.0f, 0.1f, true},
      {"ratio 16", 2048, 16.0f, 0.0f, true},
      {"ratio 0", 2048, 0.0f, 0.1f, false},
      {"ratio above 16", 2048, 16.5f, 0.1f, false},
      {"ratio NaN", 2048, std::nanf(""), 0.1f, false},
      {"ratio negative", 2048, -1.0f, 0.1f, false},
      {"free ratio infinite", 2048, 1.0f, INFINITY, false},
      {"pieces of 1 byte", 1, 1.0f, 0.1f, false},
      {"pieces of 0 bytes", 0, 1.0f, 0.1f, false},
  };
  for (const auto& c : stored) {
    BLInfo<> s;
    s.piece_size = c.piece;
    s.cmp_ratio = c.ratio;
    s.free_ratio = c.free;
    auto r = bl::check_settings(s);
    EXPECT_EQ(r.has_value(), c.ok) << c.why;
    if (!r) {
      EXPECT_EQ(r.error().kind(), DBErr::Kind::DBDataErr) << c.why;
    }
  }
}

}  // namespace
}  // namespace orbdb
