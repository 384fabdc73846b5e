/*
 * Drives loose lists, their free-slot index and the legacy stack index over in-memory storage,
 * checking slot numbers, stored bytes and error kinds. The usual path creates or opens a list in a
 * write context, locks it to get a guard, changes slots through the guard, saves, and leaves the
 * scope so that a later context can read the result. The stored record lags behind the guard until
 * save, so tests that reopen a list save first. Lock state is not tied to a database handle, so it
 * is reset before a list is opened again, after waiting for earlier contexts to finish. Several
 * tests write raw bytes at offsets worked out from the record layout.
 */
#include "orbdb/db_collections/db_loose_list/db_loose_list.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "orbdb/test_support/box_ctx.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"
#include "orblib/task/task.h"

namespace orbdb {
namespace {

using orblib::block_on;
using LooseList = DBLooseListCoreWithMeta<loose_list::MInfo<>>;
using BList = DBLooseListCoreWithMeta<loose_list::BLMInfo>;
using Bytes = std::vector<uint8_t>;

using test_support::mem_db;

// The lock state is reached without a database, so it would outlive the one a test builds.
// TearDown runs once per test; tests that reopen a list or loop over fresh databases must also
// reset it themselves.
class DBLooseListTest : public ::testing::Test {
 protected:
  void TearDown() override { collection_rw_lock::reset_for_tests(); }
};

// The length must equal the element size of 16 given to create and open. One status byte follows
// in the box, which makes a slot 17 bytes.
Bytes loose_elem(uint8_t v) {
  return Bytes(16, v);
}

TEST_F(DBLooseListTest, RecordsDecodeAndCheckTheirEnumCodes) {
  // 8 bytes of count, 4 of index box, 4 of element size and 1 of tail make 17; the empty extension
  // adds nothing. The defaults are zero, so zero bytes decode to a default record.
  const Bytes zero17(17, 0);
  auto m = loose_list::MInfo<>::from_bytes(zero17).value();
  EXPECT_EQ(m, loose_list::MInfo<>{});
  auto short16 = loose_list::MInfo<>::from_bytes(Bytes(16, 0));
  ASSERT_FALSE(short16);
  EXPECT_NE(short16.error().to_string().find("loose_list::MInfo<()>"), std::string::npos);

  Bytes good = [] {
    loose_list::BLMInfo r;
    const auto a = orblib::cs::to_bytes(r);
    return Bytes(a.begin(), a.end());
  }();
  // The 17-byte base record is followed by 30 bytes of settings: four u32 (16), a float (4), a u16
  // (2), two single bytes (2), a float (4) and two single bytes (2).
  ASSERT_EQ(good.size(), 47u);
  struct Case {
    const char* why;
    size_t len;
    std::vector<std::pair<size_t, uint8_t>> set;
    const char* err;  // nullptr: decodes
  };
  // Offsets count from the start of the record. The settings begin at 17, so the compression
  // method is at 17 + 22 = 39 and the list type at 17 + 28 = 45. Fields decode in order, so with
  // both codes bad the error names the compression method.
  const Case cases[] = {
      {"47 defaults", 47, {}, nullptr},
      {"48 bytes, the last ignored", 48, {{47, 0xFF}}, nullptr},
      {"46 bytes", 46, {}, "Unexpected end"},
      {"byte 39 = 6", 47, {{39, 6}}, "`CompressMethod` matches the value `6`"},
      {"byte 45 = 2", 47, {{45, 2}}, "`ByteListType` matches the value `2`"},
      {"both", 47, {{39, 6}, {45, 2}}, "`CompressMethod`"},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    // Resizing comes before the changes because offset 47 exists only once the 48-byte case has
    // grown.
    b.resize(c.len, 0);
    for (auto [at, v] : c.set) b[at] = v;
    auto r = loose_list::read_bytes(b);
    if (!c.err) {
      EXPECT_TRUE(r) << c.why;
      continue;
    }
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().kind(), DBErr::Kind::CSSerializeErr) << c.why;
    EXPECT_NE(r.error().to_string().find(c.err), std::string::npos)
        << c.why << ": " << r.error().to_string();
  }
}

TEST_F(DBLooseListTest, SlotsSitBehindTheRecordAndFreedNumbersComeBackSmallestFirst) {
  auto db = mem_db();
  test_support::WriteBoxCtx w(db);
  auto& v = w.ctx();
  auto box = w.create_box(0);
  auto list = block_on(LooseList::create(v, box, 16)).value();
  auto g = block_on(list.lock(v)).value();
  for (uint8_t i = 0; i < 10; ++i) ASSERT_EQ(block_on(g.push(v, loose_elem(i), i)).value(), i);
  // Slot i at box bytes 17 + 17 i, its status byte last.
  std::array<uint8_t, 17> raw{};
  // Slot 4 starts at 17 + 68 = 85. Its status byte 0x84 is the in-use bit 0x80 combined with the
  // tag 4, which leaves seven bits for a tag.
  ASSERT_TRUE(block_on(v.read_box(box, 17 + 17 * 4, raw)));
  EXPECT_EQ(raw[0], 4);
  EXPECT_EQ(raw[16], 0x84);
  // Asking about a slot at or past count is not an error; it reads as free with tag 0.
  EXPECT_EQ(block_on(g.status(v, 10)).value(), (std::pair<bool, uint8_t>{false, 0}));

  // Slots 7 and 3 lie below the last slot, so count stays at 10 and both numbers go into the
  // index. The boolean result tells whether the slot was in use, so a repeated remove reports
  // false and does not add the number again.
  EXPECT_TRUE(block_on(g.remove(v, 7)).value());
  EXPECT_TRUE(block_on(g.remove(v, 3)).value());
  EXPECT_FALSE(block_on(g.remove(v, 3)).value()) << "already free";
  EXPECT_EQ(block_on(g.get(v, 3)).value(), std::nullopt);
  EXPECT_FALSE(block_on(g.set(v, 3, loose_elem(1), 1)).value()) << "a free slot is not written";
  EXPECT_EQ(block_on(g.push(v, loose_elem(33), 5)).value(), 3u) << "3 before 7";
  EXPECT_EQ(g.count(), 10u);
  EXPECT_EQ(block_on(g.get(v, 3)).value(), (std::pair{loose_elem(33), uint8_t{5}}));
  // The last slot lowers count and stays out of the index.
  EXPECT_TRUE(block_on(g.remove(v, 9)).value());
  EXPECT_EQ(g.count(), 9u);
  // The index is served before the list grows: 7 is reused although count is 9. With the index
  // empty, the next push appends at 9.
  EXPECT_EQ(block_on(g.push(v, loose_elem(77), 0)).value(), 7u);
  EXPECT_EQ(block_on(g.push(v, loose_elem(99), 0)).value(), 9u);

  // Handed-out numbers: a freed one is not in use any more.
  const uint64_t a = block_on(g.alloc(v)).value();
  EXPECT_EQ(a, 10u);
  // The length is measured behind the 17-byte record. alloc has already grown the box to 11 slots,
  // before the slot's content is written.
  EXPECT_EQ(block_on(g.box().data_len(v)), 11u * 17);
  EXPECT_TRUE(block_on(g.set_bytes(v, a, loose_elem(10), 6)).value());
  // The first set_bytes after alloc fixes the tag. A second one replaces the content but leaves
  // the tag at 6, whatever tag it is given.
  EXPECT_TRUE(block_on(g.set_bytes(v, a, loose_elem(11), 1)).value());
  EXPECT_EQ(block_on(g.get(v, a)).value(), (std::pair{loose_elem(11), uint8_t{6}})) << "tag kept";
  const uint64_t b = block_on(g.alloc(v)).value();
  // A number from alloc may be given back without ever being written. After that it is no longer
  // handed out, so both a second remove and a late set_bytes report false.
  EXPECT_TRUE(block_on(g.remove(v, b)).value());
  EXPECT_FALSE(block_on(g.remove(v, b)).value()) << "removed once only";
  EXPECT_FALSE(block_on(g.set_bytes(v, b, loose_elem(1), 1)).value()) << "not handed out twice";
  EXPECT_TRUE(block_on(g.save(v)));
}

TEST_F(DBLooseListTest, SaveDropsTrailingFreeSlotsAndWritesTheRecordOnlyWhenChanged) {
  auto db = mem_db();
  test_support::WriteBoxCtx w(db);
  auto& v = w.ctx();
  auto box = w.create_box(0);
  auto list = block_on(LooseList::create(v, box, 16)).value();
  auto g = block_on(list.lock(v)).value();
  for (uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(block_on(g.push(v, loose_elem(i), 0)));
  ASSERT_TRUE(block_on(g.save(v)));
  // saved is the guard's copy of the record as last written, to compare with the current one.
  EXPECT_EQ(g.saved.count, 10u);
  // Free 5 and 6, then the last three: five slots go.
  for (uint64_t i : {5, 6, 9, 8, 7}) ASSERT_TRUE(block_on(g.remove(v, i)).value()) << i;
  // Slots 5 and 6 were freed below the end and went into the index, leaving count at 10. Removing
  // 9, 8 and 7 in that order frees the last slot each time, so count falls to 7 at once.
  EXPECT_EQ(g.count(), 7u);
  ASSERT_TRUE(block_on(g.save(v)));
  // save finds slots 6 and 5 free at the end, takes their numbers out of the index and shortens
  // the list to 5. A number left in the index could later be handed out a second time, once by
  // appending and once by reuse.
  EXPECT_EQ(g.count(), 5u);
  EXPECT_EQ(block_on(g.box().data_len(v)), 5u * 17);
  EXPECT_EQ(block_on(g.push(v, loose_elem(1), 0)).value(), 5u) << "nothing left in the index";
  EXPECT_EQ(block_on(g.push(v, loose_elem(1), 0)).value(), 6u);
  auto meta = block_on(g.box().read_meta(v)).value();
  EXPECT_EQ(meta.count, 5u) << "pushes are not saved yet";
  ASSERT_TRUE(block_on(g.save(v)));
  EXPECT_EQ(block_on(g.box().read_meta(v)).value().count, 7u);
}

// Against std::map across commits and a reopen: smallest-free-first reuse.
TEST_F(DBLooseListTest, ModelOfPushRemoveAndAllocSurvivesAReopen) {
  // The byte vector is the storage itself. Holding it here lets it outlive the database, so that
  // the next round can load a new database from the same bytes.
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  auto db = mem_db(bytes);
  BoxId id;
  std::map<uint64_t, Bytes> model;
  // Slots below count that are missing from the model are the free ones, so this pair describes
  // the expected list completely.
  uint64_t count = 0;
  // The fixed seed makes a failing sequence repeatable.
  std::mt19937_64 rng(4);
  // A gap below count is taken first; without one the answer is count itself, meaning an append.
  // With slots 0, 1 and 3 in use and count 4, it returns 2.
  auto smallest_free = [&] {
    for (uint64_t i = 0; i < count; ++i) {
      if (!model.contains(i)) return i;
    }
    return count;
  };
  for (int round = 0; round < 3; ++round) {
    {
      test_support::WriteBoxCtx w(db);
      auto& v = w.ctx();
      std::optional<LooseList> list;
      if (round == 0) {
        auto box = w.create_box(0);
        id = box->id();
        list = block_on(LooseList::create(v, box, 16)).value();
      } else {
        list = block_on(LooseList::open(v, block_on(v.get_box(id)).value(), 16)).value();
      }
      auto g = block_on(list->lock(v)).value();
      ASSERT_EQ(g.count(), count);
      for (int i = 0; i < 2000; ++i) {
        const uint64_t op = rng() % 3;
        // An empty model forces a push, which also keeps the remove branch from taking a remainder
        // by zero.
        if (op == 0 || model.empty()) {
          const Bytes e = loose_elem(static_cast<uint8_t>(rng()));
          const uint64_t want = smallest_free();
          ASSERT_EQ(block_on(g.push(v, e, 1)).value(), want);
          model[want] = e;
          // Reusing a gap leaves count alone; only an append raises it.
          count = std::max(count, want + 1);
        } else if (op == 1) {
          auto it = model.begin();
          std::advance(it, static_cast<long>(rng() % model.size()));
          ASSERT_TRUE(block_on(g.remove(v, it->first)).value());
          // Removing the last slot lowers count by one, even if the slot before it is free as
          // well. With count 10 and slot 8 free, removing 9 gives 9, and slot 8 goes only at the
          // save. This has to run before the erase, which invalidates the iterator.
          if (it->first + 1 == count) count = it->first;
          model.erase(it);
        } else {
          const uint64_t want = smallest_free();
          ASSERT_EQ(block_on(g.alloc(v)).value(), want);
          const Bytes e = loose_elem(static_cast<uint8_t>(rng()));
          ASSERT_TRUE(block_on(g.set_bytes(v, want, e, 2)).value());
          model[want] = e;
          count = std::max(count, want + 1);
        }
      }
      ASSERT_TRUE(block_on(g.save(v)));
      // Trailing free slots are gone after the save.
      while (count > 0 && !model.contains(count - 1)) --count;
      ASSERT_EQ(g.count(), count);
      for (uint64_t i = 0; i < count; ++i) {
        auto got = block_on(g.get(v, i)).value();
        ASSERT_EQ(got.has_value(), model.contains(i)) << i;
        if (got) {
          ASSERT_EQ(got->first, model[i]);
        }
      }
    }
    // The inner scope has ended, so the guard and the context are gone before the sync. The old
    // database is then released before a new one loads from the same bytes.
    ASSERT_TRUE(block_on(db->sync_locked()));
    test_support::wait_contexts_done(db);
    db.reset();
    collection_rw_lock::reset_for_tests();
    db = test_support::load_on(std::make_unique<test_support::MemStorage>(bytes)).value();
  }
}

TEST_F(DBLooseListTest, OpeningRefusesRecordsThatDisagreeWithTheBox) {
  struct Case {
    const char* why;
    uint64_t at;
    Bytes bytes;
  };
  // The element size sits at byte 12, behind the 8-byte count and the 4-byte index box. A count of
  // 50 needs 850 bytes of slots where three pushes left 51. A high byte of 0x80 makes count 2^63,
  // whose product with 17 does not fit in 64 bits, so the check has to cope with overflow.
  const Case cases[] = {
      {"element size 15", 12, {15, 0, 0, 0}},
      {"count past the box", 0, {50, 0, 0, 0, 0, 0, 0, 0}},
      {"count times slot overflows", 0, {0, 0, 0, 0, 0, 0, 0, 0x80}},
  };
  for (const auto& c : cases) {
    auto db = mem_db();
    BoxId id;
    {
      test_support::WriteBoxCtx w(db);
      auto box = w.create_box(0);
      id = box->id();
      auto list = block_on(LooseList::create(w.ctx(), box, 16)).value();
      auto g = block_on(list.lock(w.ctx())).value();
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(block_on(g.push(w.ctx(), loose_elem(1), 0)));
      ASSERT_TRUE(block_on(g.save(w.ctx())));
    }
    test_support::wait_contexts_done(db);
    collection_rw_lock::reset_for_tests();
    ASSERT_TRUE(test_support::run_tx(db, {test_support::write_op(id, c.at, c.bytes)},
                                     test_support::TxEnd::Commit));
    test_support::WriteBoxCtx w(db);
    auto r = block_on(LooseList::open(w.ctx(), block_on(w.ctx().get_box(id)).value(), 16));
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().kind(), DBErr::Kind::DBDataErr) << c.why << ": " << r.error().to_string();
    collection_rw_lock::reset_for_tests();
  }
}

}  // namespace
}  // namespace orbdb

namespace orbdb {
namespace {

// A varint stack box holding `data` (values in push order), through the write context.
BoxRef stack_box(DBContextWriteView& v, const Bytes& data, uint64_t values) {
  // The box is built by hand: its type first, then a record with the byte length and the number of
  // values, then the packed bytes. No push is involved, so a test can store bytes that no valid
  // value would produce.
  auto box = block_on(v.create_box(0)).value();
  EXPECT_TRUE(block_on(db_collection_common::init_box_type(v, box, CollectionKind{7})));
  DBVarintStack::Box b(box);
  EXPECT_TRUE(block_on(b.write_meta(v, db_varint_stack::MInfo{data.size(), values})));
  EXPECT_TRUE(block_on(b.write(v, 0, data)));
  return box;
}

TEST_F(DBLooseListTest, StackValuesComeBackNewestFirstFromTheirBackwardForm) {
  struct Case {
    const char* why;
    Bytes data;
    std::vector<uint64_t> pops;  // then none
    std::optional<orblib::CompactIntErr::Kind> err;
  };
  // Values are read from the end of the data towards its start, bit 7 meaning that more follows.
  // For 05 02 AC, the byte AC gives 44 and continues, then 02 adds 2 * 128 for 300, and 05 is the
  // next value. In the error cases bit 7 is set in every byte, so the read runs past the start
  // without finding an end.
  const Case cases[] = {
      {"one byte", {0x05}, {5}, {}},
      {"300 after 5", {0x05, 0x02, 0xAC}, {300, 5}, {}},
      {"ten bytes with bit 7",
       Bytes(10, 0x81),
       {},
       orblib::CompactIntErr::Kind::VarintReadUnexpectedEnd},
      {"three bytes with bit 7",
       Bytes(3, 0x81),
       {},
       orblib::CompactIntErr::Kind::VarintReadUnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto db = mem_db();
    test_support::WriteBoxCtx w(db);
    auto& v = w.ctx();
    // The value count is 2 in all cases, although the first one holds a single value. Its second
    // pop still returns none, so the end is recognised by the remaining bytes and not by this
    // count.
    auto st = block_on(DBVarintStack::open(v, stack_box(v, c.data, 2))).value();
    auto g = block_on(st.lock());
    for (uint64_t want : c.pops) EXPECT_EQ(block_on(g.pop(v)).value(), want) << c.why;
    auto last = block_on(g.pop(v));
    if (c.err) {
      ASSERT_FALSE(last) << c.why;
      EXPECT_EQ(last.error().kind(), DBErr::Kind::CompactIntErr) << c.why;
      // The length is moved only after a value has been decoded, so a failed pop leaves the stack
      // as it was.
      EXPECT_EQ(g.info().data_len, c.data.size()) << "nothing changes";
    } else {
      EXPECT_EQ(last.value(), std::nullopt) << c.why;
      ASSERT_TRUE(block_on(g.flush(v)));
      EXPECT_EQ(block_on(DBVarintStack::Box(st.box()).data_len(v)), 0u);
    }
    collection_rw_lock::reset_for_tests();
  }
  // The index of a loose list is a map or a stack; a bytes list's box is neither.
  auto db = mem_db();
  test_support::WriteBoxCtx w(db);
  auto box = w.create_box(0);
  ASSERT_TRUE(block_on(db_collection_common::init_box_type(w.ctx(), box, CollectionKind{3})));
  auto r = block_on(LooseIndex::open(w.ctx(), box));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DBErr::Kind::WrongBoxType);
}

TEST_F(DBLooseListTest, ALegacyStackIndexBecomesAMapAtTheFirstPush) {
  auto db = mem_db();
  BoxId id;
  uint32_t stack_id;
  {
    test_support::WriteBoxCtx w(db);
    auto& v = w.ctx();
    auto box = w.create_box(0);
    id = box->id();
    auto list = block_on(LooseList::create(v, box, 16)).value();
    auto g = block_on(list.lock(v)).value();
    for (uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(block_on(g.push(v, loose_elem(i), 0)));
    ASSERT_TRUE(block_on(g.save(v)));
    for (uint64_t i : {9, 4, 6}) {
      // Clearing the status byte directly frees the slot without the list noticing, so nothing
      // enters its own index. For slot 4 this is byte 17 + 68 + 16 = 101.
      const std::array<uint8_t, 1> zero{0};
      ASSERT_TRUE(block_on(v.write_box(box, 17 + 17 * i + 16, zero)));
    }
    // The newest value is 6, so a plain pop would give 6 first. The expected 4 therefore shows
    // that the numbers were moved into an ordered map.
    auto st = stack_box(v, {0x09, 0x04, 0x06}, 3);
    stack_id = static_cast<uint32_t>(st->id());
    auto meta = g.info();
    meta.index_box = stack_id;
    // The changed record goes straight to the box, past the guard, so that the next open finds the
    // stack as the list's index.
    ASSERT_TRUE(block_on(g.box().write_meta(v, meta)));
  }
  test_support::wait_contexts_done(db);
  collection_rw_lock::reset_for_tests();
  {
    test_support::WriteBoxCtx w(db);
    auto& v = w.ctx();
    auto list = block_on(LooseList::open(v, block_on(v.get_box(id)).value(), 16)).value();
    auto g = block_on(list.lock(v)).value();
    EXPECT_EQ(block_on(g.push(v, loose_elem(44), 1)).value(), 4u);
    EXPECT_NE(g.info().index_box, stack_id);
    auto ed = block_on(g.index_editor(v)).value();
    EXPECT_EQ(ed->data_info.len, 2u) << "6 and 9 stay free";
    EXPECT_EQ(block_on(g.push(v, loose_elem(66), 1)).value(), 6u);
    EXPECT_EQ(block_on(g.push(v, loose_elem(99), 1)).value(), 9u);
    // The converted index is used up after 4, 6 and 9, so this push appends behind the ten old
    // slots.
    EXPECT_EQ(block_on(g.push(v, loose_elem(10), 1)).value(), 10u);
    ASSERT_TRUE(block_on(g.save(v)));
  }
  test_support::wait_contexts_done(db);
  test_support::WriteBoxCtx w(db);
  EXPECT_FALSE(block_on(w.ctx().get_box(stack_id))) << "the stack's box is gone";
}

}  // namespace
}  // namespace orbdb

namespace orbdb {
namespace {

// Opens the list in a context that is dropped afterwards and uses every operation; each
// step may fail with a DBErr, none may crash or hang, and no slot is handed out twice.
DBResult<uint64_t> use_damaged_loose(const DBRef& db, BoxId id) {
  collection_rw_lock::reset_for_tests();
  test_support::WriteBoxCtx w(db);
  auto& v = w.ctx();
  auto box = ORB_TRY(block_on(v.get_box(id)));
  auto list = ORB_TRY(block_on(LooseList::open(v, box, 16)));
  auto g = ORB_TRY(block_on(list.lock(v)));
  uint64_t live = 0;
  // Two numbers past count are read as well, to cover the out-of-range path. The loop stays
  // bounded because open refuses a count that the box cannot hold.
  for (uint64_t i = 0; i < g.count() + 2; ++i) live += ORB_TRY(block_on(g.get(v, i))) ? 1 : 0;
  std::set<uint64_t> handed;
  for (int i = 0; i < 30; ++i) {
    const uint64_t s = ORB_TRY(block_on(g.push(v, loose_elem(9), 1)));
    // Nothing is removed during the pushes, so a repeated number can only come from a damaged
    // index or count.
    EXPECT_TRUE(handed.insert(s).second) << "slot " << s << " handed out twice";
  }
  // These are slots 0, 3 and so on up to 57. A false result for a free slot is accepted; only an
  // error ends the walk.
  for (uint64_t i = 0; i < 20; ++i) ORB_TRY(block_on(g.remove(v, i * 3)));
  ORB_TRY(block_on(g.save(v)));
  (void)w.commit();
  return live;
}

TEST_F(DBLooseListTest, DamagedListAndIndexBytesGiveAResultOrAnError) {
  auto db = mem_db();
  BoxId id, index_id;
  {
    test_support::WriteBoxCtx w(db);
    auto& v = w.ctx();
    auto box = w.create_box(0);
    id = box->id();
    auto list = block_on(LooseList::create(v, box, 16)).value();
    auto g = block_on(list.lock(v)).value();
    // The tag is kept below 128 because the top bit of the status byte marks a slot as in use.
    for (uint8_t i = 0; i < 200; ++i) ASSERT_TRUE(block_on(g.push(v, loose_elem(i), i % 128)));
    // Freeing 75 even slots, none of them the last, fills the index, so there are index bytes to
    // damage.
    for (uint64_t i = 0; i < 150; i += 2) ASSERT_TRUE(block_on(g.remove(v, i)).value());
    ASSERT_TRUE(block_on(g.save(v)));
    index_id = g.info().index_box;
  }
  test_support::wait_contexts_done(db);
  const auto list_bytes = test_support::read_box(db, id).value();
  const auto index_bytes = test_support::read_box(db, index_id).value();
  std::mt19937_64 rng(17);
  int refused = 0;
  for (int n = 0; n < 240; ++n) {
    // The record first, then a seeded sample of the slots and of the index.
    const bool in_index = n >= 120;
    const auto& orig = in_index ? index_bytes : list_bytes;
    const BoxId target = in_index ? index_id : id;
    // The first 17 rounds hit each byte of the record once; later ones pick a position at random
    // in the chosen box.
    const uint64_t pos = n < 17 ? static_cast<uint64_t>(n) : rng() % orig.size();
    // The mask is between 1 and 255 and never 0, so the byte is certain to change.
    const auto bad = static_cast<uint8_t>(orig[pos] ^ (1 + rng() % 255));
    ASSERT_TRUE(test_support::run_tx(db, {test_support::write_op(target, pos, {bad})},
                                     test_support::TxEnd::Commit));
    test_support::wait_contexts_done(db);
    refused += use_damaged_loose(db, id).has_value() ? 0 : 1;
    test_support::wait_contexts_done(db);
    // Put the original boxes back: the walk may have changed them.
    collection_rw_lock::reset_for_tests();
    // The lengths are restored before the contents, since pushes, removes and the save may have
    // grown or shortened either box. Each round thus starts from the same bytes with a single one
    // altered.
    ASSERT_TRUE(test_support::run_tx(
        db,
        {test_support::len_op(id, list_bytes.size()), test_support::write_op(id, 0, list_bytes),
         test_support::len_op(index_id, index_bytes.size()),
         test_support::write_op(index_id, 0, index_bytes)},
        test_support::TxEnd::Commit));
    test_support::wait_contexts_done(db);
  }
  // Both outcomes are allowed in a single round, but if no round failed, the damage would not be
  // reaching the checks.
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace orbdb

namespace orbdb {
namespace {

TEST_F(DBLooseListTest, ADataListCarriesTheBytesListSettingsAndItsPieceSize) {
  auto db = mem_db();
  BoxId id, fixed_id;
  {
    test_support::WriteBoxCtx w(db);
    auto& v = w.ctx();
    auto box = w.create_box(0);
    id = box->id();
    BLInfo<> bl;
    // The piece size must equal the slot size given to create, because open compares the two.
    bl.piece_size = 64;
    bl.own_box_id = static_cast<uint32_t>(id);
    auto list = block_on(BList::create(v, box, 64, bl)).value();
    auto g = block_on(list.lock(v)).value();
    const uint64_t a = block_on(g.alloc(v)).value();
    ASSERT_TRUE(block_on(g.set_bytes(v, a, Bytes(64, 7), 3)).value());
    ASSERT_TRUE(block_on(g.save(v)));
    auto fixed = w.create_box(0);
    fixed_id = fixed->id();
    ASSERT_TRUE(block_on(db_collection_common::init_box_type(v, fixed, CollectionKind{2})));
  }
  test_support::wait_contexts_done(db);
  collection_rw_lock::reset_for_tests();
  {
    test_support::WriteBoxCtx w(db);
    auto& v = w.ctx();
    // Passing 0 leaves the element size to the stored record: the 64-byte element below comes back
    // whole.
    auto list = block_on(BList::open(v, block_on(v.get_box(id)).value(), 0)).value();
    auto g = block_on(list.lock(v)).value();
    EXPECT_EQ(g.info().ext.piece_size, 64u);
    EXPECT_EQ(g.info().ext.own_box_id, id);
    EXPECT_EQ(block_on(g.get(v, 0)).value(), (std::pair{Bytes(64, 7), uint8_t{3}}));
    auto other = block_on(LooseList::open(v, block_on(v.get_box(fixed_id)).value(), 16));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), DBErr::Kind::WrongBoxType);
  }
  test_support::wait_contexts_done(db);
  collection_rw_lock::reset_for_tests();
  // A piece size other than the slot size.
  ASSERT_TRUE(test_support::run_tx(db, {test_support::write_op(id, 29, {65, 0, 0, 0})},
                                   test_support::TxEnd::Commit));
  test_support::WriteBoxCtx w(db);
  // The four bytes written at 29 are the piece size, behind the 17-byte base record and three box
  // ids of 4 bytes. It now says 65 while the element size is still 64, so open reports a data
  // error.
  auto r = block_on(BList::open(w.ctx(), block_on(w.ctx().get_box(id)).value(), 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DBErr::Kind::DBDataErr);
}

}  // namespace
}  // namespace orbdb
