/*
 * The tests build collection boxes by hand, with child ids poked into their records as raw bytes,
 * then run remove_collection on them and check which boxes go and which damage stops the walk.
 * make creates one box with its record, make_bidi builds on it, and exists looks a box up through
 * a write context of its own. The tests that check existence first close the context that did the
 * removal and call wait_contexts_done.
 */
#include "orbdb/db_collections/db_remove/remove_collection.h"

#include <gtest/gtest.h>

#include <functional>

#include "orbdb/db_collections/db_collection_common/db_collection_common.h"
#include "orbdb/db_collections/types/collection_rw_lock.h"
#include "orbdb/test_support/box_ctx.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"
#include "orblib/task/task.h"

namespace orbdb {
namespace {

using orblib::block_on;

class RemoveCollectionTest : public ::testing::Test {
 protected:
  // The registry is process-wide and its entries hold box records, so without this reset one
  // test's boxes would stay registered during the next.
  void TearDown() override { collection_rw_lock::reset_for_tests(); }
  DBRef db = test_support::create_on(std::make_unique<test_support::MemStorage>(
                                         std::make_shared<std::vector<uint8_t>>()))
                 .value();
};

// A box of the kind's type (none: type None) whose bytes at the given positions hold u32s.
uint32_t make(DBContextWriteView& v, std::optional<uint8_t> kind, uint64_t len,
              std::vector<std::pair<uint64_t, uint32_t>> ids = {}) {
  auto box = block_on(v.create_box(len)).value();
  // Without a kind, init_box_type is skipped; make_bidi needs this to set its type itself, and the
  // damage cases need it to get an untyped box.
  if (kind) {
    EXPECT_TRUE(block_on(db_collection_common::init_box_type(v, box, CollectionKind{*kind})));
  }
  for (auto [at, id] : ids) {
    // Ids are stored little-endian: 9999 is 0x270F, so the bytes are 0F 27 00 00.
    const std::array<uint8_t, 4> b{static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                                   static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 24)};
    EXPECT_TRUE(block_on(v.write_box(box, at, b)));
  }
  return static_cast<uint32_t>(box->id());
}

constexpr uint8_t kFixed = 2, kBytes = 3, kHash = 5, kStack = 7, kLoose = 8, kFlex = 9;

// A bidirectional map's box: the list meta, then its 36-byte record naming the second map.
uint32_t make_bidi(DBContextWriteView& v, uint32_t other) {
  // The meta takes bytes 0 to 19 and the record bytes 20 to 55, so the u32 at 52 is the record's
  // last four bytes.
  const uint32_t id = make(v, std::nullopt, 56, {{52, other}});
  EXPECT_TRUE(
      block_on(v.set_box_type(block_on(v.get_box(id)).value(), DBBoxDataType::BTreeBidiMap)));
  return id;
}

bool exists(DBRef& db, uint32_t id) {
  test_support::WriteBoxCtx w(db);
  return block_on(w.ctx().get_box(id)).has_value();
}

TEST_F(RemoveCollectionTest, EachKindTakesTheBoxesItNames) {
  std::vector<uint32_t> gone, kept;
  {
    // The inner braces end this context before the wait and before exists opens further write
    // contexts.
    test_support::WriteBoxCtx w(db);
    auto& v = w.ctx();
    const uint32_t lone = make(v, kStack, 16);
    const uint32_t child = make(v, kFixed, 64);
    const uint32_t hash = make(v, kHash, 52, {{24, child}});
    const uint32_t a = make(v, kFixed, 64), b = make(v, kFixed, 64);
    const uint32_t flex = make(v, kFlex, 28, {{20, a}, {24, b}});
    // A bytes list: its free-slot index, row index (a loose list with its own index) and
    // free-information map.
    const uint32_t idx = make(v, kFixed, 64), row_idx = make(v, kFixed, 64);
    const uint32_t rows = make(v, kLoose, 17, {{8, row_idx}});
    const uint32_t fmap = make(v, kFixed, 64);
    // The ids at 21 and 25 are adjacent u32s, so a wrong offset for one would overwrite part of
    // the other.
    const uint32_t bl = make(v, kBytes, 47, {{8, idx}, {21, rows}, {25, fmap}});
    const uint32_t second = make(v, kFixed, 64);
    const uint32_t bidi = make_bidi(v, second);
    // A loose list that never had free slots names box 0, which stays.
    const uint32_t lazy = make(v, kLoose, 17);
    // Only the roots are passed in. Boxes such as child, a, row_idx and second can go only if the
    // walk follows the ids in the records.
    for (uint32_t id : {lone, hash, flex, bl, bidi, lazy}) {
      auto r = block_on(db_schema::remove_collection(v, id));
      ASSERT_TRUE(r) << id << ": " << r.error().to_string();
    }
    gone = {lone, child, hash, a, b, flex, idx, row_idx, rows, fmap, bl, second, bidi, lazy};
    kept = {0};
  }
  test_support::wait_contexts_done(db);
  for (uint32_t id : gone) EXPECT_FALSE(exists(db, id)) << id;
  for (uint32_t id : kept) EXPECT_TRUE(exists(db, id)) << id;
}

TEST_F(RemoveCollectionTest, LongChainsWorkAndBadRecordsStopTheWalk) {
  test_support::WriteBoxCtx w(db);
  auto& v = w.ctx();
  // Twenty nested bytes lists: each leaves its free-information map waiting.
  uint32_t inner = make(v, kFixed, 64);
  // Each round puts the previous box in the row index place at 21, so the nesting grows through
  // that field. One starting box plus three per round gives 61 boxes to remove.
  for (int i = 0; i < 20; ++i) {
    inner = make(v, kBytes, 47, {{8, make(v, kFixed, 64)}, {21, inner}, {25, make(v, kFixed, 64)}});
  }
  ASSERT_TRUE(block_on(db_schema::remove_collection(v, inner)));

  // build is a function so that each damaged box is made just before its own removal; why names
  // the case in failure messages.
  struct Case {
    const char* why;
    std::function<uint32_t()> build;
  };
  const Case cases[] = {
      {"a None box mid-walk",
       [&] {
         return make(v, kLoose, 17, {{8, make(v, std::nullopt, 16)}});
       }},
      {"a record naming its own box",
       [&] {
         // A box's id is known only once it is created, so the self-reference is written
         // afterwards. Just the low byte is filled in, which relies on the id being below 256.
         const uint32_t self = make(v, kLoose, 17);
         const std::array<uint8_t, 4> b{static_cast<uint8_t>(self), 0, 0, 0};
         EXPECT_TRUE(block_on(v.write_box(block_on(v.get_box(self)).value(), 8, b)));
         return self;
       }},
      {"the schema-name list as a child",
       [&] {
         // This id comes from the database root: the box exists and has a type, but belongs to the
         // database itself, so the walk must refuse it.
         return make(v, kHash, 52, {{24, v.db().root().schema_names_box}});
       }},
      {"a hash map record whose bool byte is 2",
       [&] {
         // The child is a real typed box, which leaves the byte at 23, just before the child's id,
         // as the only damage.
         const uint32_t h = make(v, kHash, 52, {{24, make(v, kFixed, 8)}});
         const std::array<uint8_t, 1> two{2};
         EXPECT_TRUE(block_on(v.write_box(block_on(v.get_box(h)).value(), 23, two)));
         return h;
       }},
      {"a bidirectional map record whose second bool byte is 2",
       [&] {
         const uint32_t m = make_bidi(v, make(v, kFixed, 8));
         const std::array<uint8_t, 1> two{2};
         // The record starts at 20, so its byte 30 is box position 50, before the second map's id
         // at 52.
         EXPECT_TRUE(block_on(v.write_box(block_on(v.get_box(m)).value(), 20 + 30, two)));
         return m;
       }},
  };
  for (const auto& c : cases) {
    auto r = block_on(db_schema::remove_collection(v, c.build()));
    ASSERT_FALSE(r) << c.why;
    // Either error kind passes, since the damage may be noticed while decoding a record or when
    // checking what it names.
    EXPECT_TRUE(r.error().kind() == DBErr::Kind::DBDataErr ||
                r.error().kind() == DBErr::Kind::CSSerializeErr)
        << c.why << ": " << r.error().to_string();
  }
}

// The order of marking shows where a missing child stops the walk: what comes after it
// stays.
TEST_F(RemoveCollectionTest, ChildrenGoBeforeTheirParentInRecordOrder) {
  uint32_t hash, flex, second;
  {
    test_support::WriteBoxCtx w(db);
    auto& v = w.ctx();
    // No box has id 9999, so the walk fails at the child. If the parent were marked first, hash
    // would be gone in the later check.
    hash = make(v, kHash, 52, {{24, 9999}});
    second = make(v, kFixed, 64);
    // The id at 20 is real and the one at 24 is missing. Because second survives, the walk must
    // have tried 24 first and stopped there.
    flex = make(v, kFlex, 28, {{20, second}, {24, 9998}});
    EXPECT_FALSE(block_on(db_schema::remove_collection(v, hash)));
    EXPECT_FALSE(block_on(db_schema::remove_collection(v, flex)));
  }
  test_support::wait_contexts_done(db);
  EXPECT_TRUE(exists(db, hash)) << "the child first";
  EXPECT_TRUE(exists(db, second)) << "[24, 28) before [20, 24)";
  EXPECT_TRUE(exists(db, flex));
}

}  // namespace
}  // namespace orbdb
