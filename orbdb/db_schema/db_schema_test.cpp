/*
 * Checks the schema at three levels: the arithmetic of keys and widths, the behaviour seen through
 * write contexts, and the bytes left in a schema's box. The fixture keeps a database in memory; a
 * test makes items, ends or commits its context, and then reads the box with stored() or opens the
 * same bytes again with reload(). Damaged lists are made by writing around DBSchema, so that its
 * load checks are what fails. The last test hands a database file from a child process to this
 * one, so nothing cached in memory can hide a storage error.
 */
#include "orbdb/db_schema/db_schema.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "orbdb/db_collections/db_btree_map/btree_map/btree_map_editor.h"
#include "orbdb/db_collections/db_btree_map/db_const_size_btree_map.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_iter.h"
#include "orbdb/db_collections/types/collection_rw_lock.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/test_support/box_ctx.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"
#include "orbdb/test_support/temp_dir.h"
#include "orblib/task/block_on.h"
#include "orblib/task/combinators.h"
#include "orblib/test_support/child_process.h"

namespace orbdb {
namespace {

using orblib::block_on;
using test_support::kOwnBoxes;
using test_support::WriteBoxCtx;
using Bytes = std::vector<uint8_t>;
using Items = std::vector<std::pair<DBPathSeg, SchemaItem>>;
using Mem = std::shared_ptr<std::vector<uint8_t>>;

// The byte vector outlives the handles: each unit() is a new MemStorage over the same bytes_, so a
// later load sees what an earlier handle wrote.
class SchemaTest : public ::testing::Test {
 protected:
  // The collection locks are kept outside the database handle, so without this reset their state
  // would carry over into the next test.
  void TearDown() override { collection_rw_lock::reset_for_tests(); }

  DBRef create() { return test_support::create_on(unit()).value(); }
  // The database again from its bytes, as a new process would open it after a flush.
  DBRef reload(DBRef& db) {
    // The order matters: the bytes must be synced and the contexts finished before the handle
    // goes, and the lock state is cleared before a new handle uses the same boxes.
    EXPECT_TRUE(block_on(db->sync_locked()));
    test_support::wait_contexts_done(db);
    db.reset();
    collection_rw_lock::reset_for_tests();
    return test_support::load_on(unit()).value();
  }
  std::unique_ptr<StorageUnit> unit() { return std::make_unique<test_support::MemStorage>(bytes_); }

  Mem bytes_ = std::make_shared<std::vector<uint8_t>>();
};

DBSchema root_of(const DBRef& db) {
  return DBSchema::root(*db).value();
}

// value() throws on an error, so this helper and sub() fit only calls that must succeed; tests of
// refusals call the schema directly.
SchemaItemBox item(DBContextWriteView& v, const DBSchema& s, DBPathSeg seg) {
  return block_on(s.get_or_create_item(v, std::move(seg))).value();
}

DBSchema sub(DBContextWriteView& v, const DBSchema& s, DBPathSeg seg) {
  return block_on(s.open_schema(v, std::move(seg))).value();
}

// The item list of a schema box as stored: (widths, element size, entries).
struct Stored {
  SchemaMata widths;
  uint32_t elem_size = 0;
  std::vector<ClusterPair> entries;
};

// Decodes the box by hand instead of through the schema, so that a layout change shows up here.
// The header is little-endian: element size at 0, entry count at 4 (8 bytes), meta size at 12,
// data offset at 16, the two widths at 20 and 21, entries from 22.
Stored stored(const DBRef& db, BoxId box) {
  const Bytes raw = test_support::read_box(db, box).value();
  EXPECT_GE(raw.size(), 22u);
  auto u32 = [&](size_t at) {
    return uint32_t{raw[at]} | uint32_t{raw[at + 1]} << 8 | uint32_t{raw[at + 2]} << 16 |
           uint32_t{raw[at + 3]} << 24;
  };
  Stored s{{raw[20], raw[21]}, u32(0), {}};
  EXPECT_EQ(u32(12), 2u) << "meta size";
  EXPECT_EQ(u32(16), 22u) << "data offset";
  const size_t es = size_t{s.widths.w0} + s.widths.w1;
  EXPECT_EQ(s.elem_size, es);
  uint64_t count = 0;
  // Runs from byte 11 down to byte 4, since the lowest byte of the count is stored first.
  for (int i = 7; i >= 0; --i) count = count << 8 | raw[4 + static_cast<size_t>(i)];
  Bytes data(raw.begin() + 22, raw.end());
  // Sizing to count x es also cuts off whatever the box holds behind the last entry, so the loop
  // below sees whole entries only.
  data.resize(static_cast<size_t>(count) * es);  // a single element is stored short
  for (size_t at = 0; at < data.size(); at += es) {
    s.entries.push_back(
        DBCompactIntClusterList::decode_pair(std::span(data).subspan(at, es), s.widths).value());
  }
  return s;
}

std::string err_text(const DBResult<SchemaItemBox>& r) {
  return r ? "ok" : r.error().to_string();
}

TEST(SchemaKeyTest, KeysAndTheirLimit) {
  struct Case {
    uint32_t id;
    uint8_t kind;
    bool named;
    uint32_t key;
  };
  // Id 5 gives 5 x 4 = 20, plus 2 when named, plus 1 for a schema: 20, 22, 23. The largest id
  // fills the key exactly: 0x3FFFFFFF x 4 + 3 = 0xFFFFFFFF.
  for (const Case& c :
       {Case{0, 0, false, 0}, Case{5, 0, false, 20}, Case{5, 0, true, 22}, Case{5, 1, true, 23},
        Case{0x3FFFFFFF, 0, false, 0xFFFFFFFC}, Case{0x3FFFFFFF, 1, true, 0xFFFFFFFF}}) {
    EXPECT_EQ(DBSchema::item_key(c.id, 77, c.kind, c.named).value(), (ClusterPair{c.key, 77}))
        << c.id;
  }
  // 0x40000000 x 4 is 2^32, one past a 32-bit key; unchecked it would wrap to 0 and name item 0.
  for (const uint32_t id : {0x40000000u, 0xFFFFFFFFu}) {
    auto r = DBSchema::item_key(id, 0, 1, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DBErr::Kind::ErrMsg);
    EXPECT_EQ(r.error().text(), "DB schema item id overflow");
  }
}

TEST(SchemaKeyTest, WidthsGrowToTheByteCountOfWhatDoesNotFit) {
  struct Case {
    SchemaMata from;
    ClusterPair entry;
    SchemaMata to;
  };
  // Each width grows on its own: 255 still fits one byte, 256 needs two, 0x10000 three and
  // 0x1000000 four. A key of 5 leaves a width of 3 alone, as widths never shrink. From (0, 0), the
  // entry (1, 0) takes both to 1, although a zero by itself fits width 0.
  for (const Case& c : {Case{{1, 1}, {255, 255}, {1, 1}}, Case{{1, 1}, {256, 7}, {2, 1}},
                        Case{{1, 1}, {7, 256}, {1, 2}}, Case{{2, 1}, {0x10000, 0x1000000}, {3, 4}},
                        Case{{3, 1}, {5, 300}, {3, 2}}, Case{{0, 0}, {0, 0}, {0, 0}},
                        Case{{0, 0}, {1, 0}, {1, 1}}, Case{{4, 4}, {~0u, ~0u}, {4, 4}}}) {
    EXPECT_EQ(DBSchema::widths_for(c.from, c.entry), c.to)
        << c.entry.first << " " << c.entry.second;
  }
}

TEST_F(SchemaTest, ANewSchemaHasWidthsOneOneAndTwoByteEntries) {
  DBRef db = create();
  const BoxId root_box = root_of(db).box_id();
  EXPECT_EQ(root_box, db->root().schema_box);
  const Stored fresh = stored(db, root_box);
  EXPECT_EQ(fresh.widths, (SchemaMata{1, 1}));
  EXPECT_EQ(fresh.elem_size, 2u);
  EXPECT_TRUE(fresh.entries.empty());
  BoxId a, b;
  {
    WriteBoxCtx w(db);
    a = item(w.ctx(), root_of(db), DBPathSeg(1u)).id;
    b = item(w.ctx(), root_of(db), DBPathSeg(2u)).id;
  }
  const Stored s = stored(db, root_box);
  EXPECT_EQ(s.widths, (SchemaMata{1, 1}));
  // Numeric collection items have both low bits clear, so the keys are just 1 x 4 and 2 x 4.
  EXPECT_EQ(s.entries, (std::vector<ClusterPair>{{4, a}, {8, b}}));
  // A 22-byte header and two entries of two bytes: 26 bytes, with no spare room behind them.
  EXPECT_EQ(test_support::read_box(db, root_box)->size(), 22u + 2 * 2);
}

// The first key of 256 (item 64) makes every entry three bytes; the first box id of 256 makes
// them four. Every stored entry is re-encoded, in order, and reads back after a reload.
TEST_F(SchemaTest, WideKeysAndValuesReencodeEveryEntry) {
  DBRef db = create();
  const BoxId root_box = root_of(db).box_id();
  std::vector<ClusterPair> want;
  auto add = [&](WriteBoxCtx& w, uint32_t id) {
    // Remembers the entry the box should hold, in creation order; id x 4 is the whole key, since
    // these items are neither named nor schemas.
    want.push_back({id * 4, item(w.ctx(), root_of(db), DBPathSeg(id)).id});
  };
  {
    WriteBoxCtx w(db);
    add(w, 1);
    // Item 63 has key 252, the last numeric collection key that fits one byte.
    add(w, 63);
  }
  EXPECT_EQ(stored(db, root_box).widths, (SchemaMata{1, 1}));
  {
    WriteBoxCtx w(db);
    add(w, 64);
  }
  Stored s = stored(db, root_box);
  EXPECT_EQ(s.widths, (SchemaMata{2, 1}));
  EXPECT_EQ(s.entries, want);
  const Bytes raw = test_support::read_box(db, root_box).value();
  // Entries are stored high byte first, unlike the header: key 4 becomes 0, 4 and key 256 becomes
  // 1, 0. The first two entries were written with one-byte keys, so their leading zeros show that
  // they were encoded again.
  EXPECT_EQ(
      Bytes(raw.begin() + 22, raw.end()),
      (Bytes{0, 4, static_cast<uint8_t>(want[0].second), 0, 252,
             static_cast<uint8_t>(want[1].second), 1, 0, static_cast<uint8_t>(want[2].second)}));
  {
    WriteBoxCtx w(db);
    // Uses up box ids until one reaches 255, so the box made for the next item has an id of at
    // least 256.
    while (w.create_box(0)->id() < 255) {
    }
    // Key 8 is small, so only the box id forces growth here; the key width must stay at 2 rather
    // than follow the latest entry.
    add(w, 2);
    EXPECT_GE(want.back().second, 256u);
  }
  s = stored(db, root_box);
  EXPECT_EQ(s.widths, (SchemaMata{2, 2}));
  EXPECT_EQ(s.entries, want);
  db = reload(db);
  WriteBoxCtx w(db);
  const Items items = block_on(root_of(db).items(w.ctx())).value();
  ASSERT_EQ(items.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(items[i].first, DBPathSeg(want[i].first / 4));
    EXPECT_EQ(items[i].second, (SchemaItem{want[i].second, kSchemaItemCollection}));
  }
}

// A name's item id is its row in the name list; the Id segment of that number is another item.
TEST_F(SchemaTest, ANameAndTheIdOfItsRowAreTwoItems) {
  DBRef db = create();
  WriteBoxCtx w(db);
  const DBSchema root = root_of(db);
  // The first name takes row 0, so "apps" and the segment 0 below share item id 0 on purpose.
  const DBSchema apps = sub(w.ctx(), root, DBPathSeg("apps"));
  const DBSchema zero = sub(w.ctx(), root, DBPathSeg(0u));
  EXPECT_FALSE(apps == zero);
  EXPECT_NE(apps.box_id(), zero.box_id());
  const SchemaItemBox x = item(w.ctx(), root, DBPathSeg("x"));
  const SchemaItemBox one = item(w.ctx(), root, DBPathSeg(1u));
  EXPECT_NE(x.id, one.id);
  EXPECT_EQ(block_on(root.items(w.ctx())).value(),
            (Items{{DBPathSeg("apps"), {apps.box_id(), kSchemaItemSchema}},
                   {DBPathSeg(0u), {zero.box_id(), kSchemaItemSchema}},
                   {DBPathSeg("x"), {x.id, kSchemaItemCollection}},
                   {DBPathSeg(1u), {one.id, kSchemaItemCollection}}}));
  ASSERT_TRUE(w.commit());
  // Rows 0 and 1 of the name list: key = row x 4 + 2 + kind.
  const Stored s = stored(db, root.box_id());
  // The keys are 3, 1, 6 and 4. Ids 0 and 1 each occur twice, and only the named bit keeps the
  // pairs apart.
  EXPECT_EQ(s.entries, (std::vector<ClusterPair>{{0 * 4 + 2 + 1, apps.box_id()},
                                                 {0 * 4 + 1, zero.box_id()},
                                                 {1 * 4 + 2, x.id},
                                                 {1 * 4, one.id}}));
}

TEST_F(SchemaTest, AnItemOfTheOtherKindIsPathTypeNotMatch) {
  DBRef db = create();
  WriteBoxCtx w(db);
  const DBSchema root = root_of(db);
  const DBSchema s = sub(w.ctx(), root, DBPathSeg("sub"));
  (void)item(w.ctx(), root, DBPathSeg("list"));
  (void)item(w.ctx(), s, DBPathSeg(9u));
  auto as_schema = block_on(root.open_schema(w.ctx(), DBPathSeg("list")));
  ASSERT_FALSE(as_schema);
  EXPECT_EQ(as_schema.error(), DBErr::path_type_not_match(DBPath({DBPathSeg("list")})));
  auto as_item = block_on(root.get_or_create_item(w.ctx(), DBPathSeg("sub")));
  ASSERT_FALSE(as_item);
  EXPECT_EQ(as_item.error(), DBErr::path_type_not_match(DBPath({DBPathSeg("sub")})));
  auto nested = block_on(s.open_schema(w.ctx(), DBPathSeg(9u)));
  ASSERT_FALSE(nested);
  // The error carries the path from the root, not just the segment that was asked for in the
  // sub-schema.
  EXPECT_EQ(nested.error(), DBErr::path_type_not_match(DBPath({DBPathSeg("sub"), DBPathSeg(9u)})));
  // Nothing was made by the refusals.
  EXPECT_EQ(block_on(root.items(w.ctx()))->size(), 2u);
  EXPECT_EQ(block_on(s.items(w.ctx()))->size(), 1u);
}

TEST_F(SchemaTest, ASubSchemaIsOpenedOnceAndCached) {
  DBRef db = create();
  std::optional<DBSchema> first;
  {
    WriteBoxCtx w(db);
    first = sub(w.ctx(), root_of(db), DBPathSeg("sub"));
    (void)item(w.ctx(), *first, DBPathSeg("in"));
  }
  {
    // This context is never committed, which is what lets the overwritten bytes below vanish with
    // it.
    auto ctx = block_on(db->new_write_ctx());
    auto v = block_on(ctx.lock());
    EXPECT_TRUE(sub(v, root_of(db), DBPathSeg("sub")) == *first) << "another context, same one";
    // The cached schema is not read again: a box that no longer holds a schema goes unseen.
    auto box = block_on(v.get_box(first->box_id())).value();
    // Offset 12 is the meta size, 2 in a sound schema box, so reading the list from the box again
    // would meet 0x09090909 there.
    ASSERT_TRUE(block_on(v.write_box(box, 12, Bytes{9, 9, 9, 9})));
    EXPECT_TRUE(sub(v, root_of(db), DBPathSeg("sub")) == *first);
  }
  // The context is dropped: the box's bytes come back. A new handle reads the schema once.
  db = reload(db);
  WriteBoxCtx w(db);
  // `first` belongs to the handle that was closed, so sameness is checked between two opens on the
  // new one.
  const DBSchema a = sub(w.ctx(), root_of(db), DBPathSeg("sub"));
  EXPECT_TRUE(sub(w.ctx(), root_of(db), DBPathSeg("sub")) == a);
  EXPECT_EQ(block_on(a.items(w.ctx()))->size(), 1u);
}

TEST_F(SchemaTest, AnIdPastTheKeyRangeIsRefusedBeforeAnyChange) {
  DBRef db = create();
  {
    WriteBoxCtx w(db);
    const DBSchema root = root_of(db);
    auto big = block_on(root.get_or_create_item(w.ctx(), DBPathSeg(0x40000000u)));
    EXPECT_EQ(err_text(big), "err msg: DB schema item id overflow");
    auto big_schema = block_on(root.open_schema(w.ctx(), DBPathSeg(0xFFFFFFFFu)));
    EXPECT_EQ(big_schema.error().text(), "DB schema item id overflow");
    // The largest id still works after the two refusals, in the same context.
    const SchemaItemBox top = item(w.ctx(), root, DBPathSeg(0x3FFFFFFFu));
    ASSERT_TRUE(w.commit()) << "refusals do not poison the context";
    EXPECT_EQ(stored(db, root.box_id()).entries, (std::vector<ClusterPair>{{0xFFFFFFFC, top.id}}));
    // Key 0xFFFFFFFC needs all four bytes at once, so the key width jumps from 1 to 4 while the
    // small box id keeps its single byte.
    EXPECT_EQ(stored(db, root.box_id()).widths, (SchemaMata{4, 1}));
  }
  // The one extra box belongs to the accepted item; the refused ids left none behind.
  EXPECT_EQ(test_support::list_used(db), kOwnBoxes + 1);
}

TEST_F(SchemaTest, ANameThatIsNotUtf8IsRefusedBeforeAnyChange) {
  DBRef db = create();
  {
    WriteBoxCtx w(db);
    // The byte 0xFF never occurs in UTF-8, so the name must be refused before it gets a row or a
    // box.
    auto r = block_on(root_of(db).get_or_create_item(w.ctx(), DBPathSeg(std::string("a\xff"))));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DBErr::Kind::FromUtf8Error);
    ASSERT_TRUE(w.commit());
  }
  // The commit went through, yet no box was added.
  EXPECT_EQ(test_support::list_used(db), kOwnBoxes);
}

TEST_F(SchemaTest, ItemsLastPastTheCommitAndTheReload) {
  DBRef db = create();
  Items root_items, deep_items;
  {
    WriteBoxCtx w(db);
    const DBSchema root = root_of(db);
    const DBSchema a = sub(w.ctx(), root, DBPathSeg("a"));
    const DBSchema b = sub(w.ctx(), a, DBPathSeg(3u));
    (void)item(w.ctx(), root, DBPathSeg("top"));
    (void)block_on(root.get_or_create_item(
                       w.ctx(), DBPath({DBPathSeg("a"), DBPathSeg(3u), DBPathSeg("deep")})))
        .value();
    // A sub-schema's path starts at the root, even though it was opened with its last segment
    // alone.
    EXPECT_EQ(b.path(), DBPath({DBPathSeg("a"), DBPathSeg(3u)}));
    // Snapshots for the comparison after the reload; they hold box ids too, so an item that came
    // back in another box would fail.
    root_items = block_on(root.items(w.ctx())).value();
    deep_items = block_on(b.items(w.ctx())).value();
  }
  db = reload(db);
  WriteBoxCtx w(db);
  const DBSchema root = root_of(db);
  EXPECT_EQ(block_on(root.items(w.ctx())).value(), root_items);
  const DBSchema b = sub(w.ctx(), sub(w.ctx(), root, DBPathSeg("a")), DBPathSeg(3u));
  EXPECT_EQ(block_on(b.items(w.ctx())).value(), deep_items);
  // A collection item's box has no collection yet; a sub-schema's holds its item list.
  for (const auto& [seg, it] : root_items) {
    const DBBoxDataType want =
        it.kind == kSchemaItemSchema ? DBBoxDataType::ClusterList : DBBoxDataType::SchemaNone;
    auto box = block_on(w.ctx().get_box(it.box_id)).value();
    EXPECT_EQ(block_on(db_box::data_type(box, w.ctx())), want) << seg.to_string();
  }
  // Found again, nothing made.
  EXPECT_EQ(item(w.ctx(), root, DBPathSeg("top")).id, root_items[1].second.box_id);
  ASSERT_TRUE(w.commit());
  // Four new boxes: the schemas "a" and 3, and the items "top" and "deep". The second lookup of
  // "top" added none.
  EXPECT_EQ(test_support::list_used(db), kOwnBoxes + 4);
}

// A context that made items holds the schema until it ends; once it is dropped, the next
// context reads the schema again from its box and the items are gone.
TEST_F(SchemaTest, ADroppedContextsItemsAreGone) {
  DBRef db = create();
  const DBSchema root = root_of(db);
  {
    // Declared outside the inner scope so that the context stays open after its view has gone. The
    // conflict below then comes from the open context, not from a lock still held.
    auto maker = block_on(db->new_write_ctx());
    {
      auto v = block_on(maker.lock());
      (void)item(v, root, DBPathSeg("a"));
      (void)sub(v, root, DBPathSeg(4u));
    }
    auto other = block_on(db->new_write_ctx());
    auto v = block_on(other.lock());
    auto seen = block_on(root.items(v));
    ASSERT_FALSE(seen);
    EXPECT_EQ(seen.error(), DBErr::res_occupied("Conflict write on box data"));
  }
  // Both contexts ended uncommitted with the scope; the next one may start only when their ending
  // is complete.
  test_support::wait_contexts_done(db);
  {
    WriteBoxCtx w(db);
    // Segment 4 was a sub-schema in the dropped context and is asked for as a collection next. Had
    // the old entry survived anywhere, that call would be PathTypeNotMatch.
    EXPECT_TRUE(block_on(root.items(w.ctx()))->empty());
    (void)item(w.ctx(), root, DBPathSeg(4u));
  }
  db = reload(db);
  WriteBoxCtx w(db);
  const Items items = block_on(root_of(db).items(w.ctx())).value();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].first, DBPathSeg(4u));
  EXPECT_EQ(items[0].second.kind, kSchemaItemCollection);
}

// Two tasks asking for one new segment at once get one item: the second finds the first's,
// and no box is made for nothing.
TEST_F(SchemaTest, TwoCreatorsOfOneSegmentMakeOneItem) {
  DBRef db = create();
  {
    WriteBoxCtx w(db);
    const DBSchema root = root_of(db);
    using R = DBResult<SchemaItemBox>;
    // The coroutine refers to the lambda's captures, so `race` must stay alive until its future is
    // done; block_on below finishes it within this scope.
    auto race = [&]() -> orblib::Future<std::tuple<R, R>> {
      // Both calls share one context, so the conflict check between contexts plays no part; the
      // schema's own lock has to order them.
      auto all = orblib::join(root.get_or_create_item(w.ctx(), DBPathSeg("x")),
                              root.get_or_create_item(w.ctx(), DBPathSeg("x")));
      auto r = co_await all;
      co_return r;
    };
    auto [a, b] = block_on(race());
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->id, b->id);
    EXPECT_EQ(block_on(root.items(w.ctx()))->size(), 1u);
  }
  // Equal ids alone would not reveal a box made by the loser and then abandoned; the count of used
  // boxes does.
  EXPECT_EQ(test_support::list_used(db), kOwnBoxes + 1);
}

TEST_F(SchemaTest, PathsWalkExistingSubSchemas) {
  DBRef db = create();
  WriteBoxCtx w(db);
  const DBSchema root = root_of(db);
  const DBSchema s = sub(w.ctx(), root, DBPathSeg("sub"));
  (void)item(w.ctx(), root, DBPathSeg("list"));
  struct Case {
    DBPath path;
    DBErr want;
  };
  // Each error names the path only up to the segment where the walk stopped: sub/y/x fails as
  // sub/y, and the final "x" is not looked at.
  const Case cases[] = {
      {DBPath(), DBErr(DBErr::Kind::UnexpectedEmptyPath)},
      {DBPath({DBPathSeg("missing"), DBPathSeg("x")}),
       DBErr::path_not_found(DBPath({DBPathSeg("missing")}))},
      {DBPath({DBPathSeg("list"), DBPathSeg("x")}),
       DBErr::path_type_not_match(DBPath({DBPathSeg("list")}))},
      {DBPath({DBPathSeg("sub"), DBPathSeg("y"), DBPathSeg("x")}),
       DBErr::path_not_found(DBPath({DBPathSeg("sub"), DBPathSeg("y")}))},
  };
  for (const Case& c : cases) {
    auto r = block_on(root.get_or_create_item(w.ctx(), c.path));
    ASSERT_FALSE(r) << c.path.to_string();
    EXPECT_EQ(r.error(), c.want) << c.path.to_string();
  }
  const SchemaItemBox x =
      block_on(root.get_or_create_item(w.ctx(), DBPath({DBPathSeg("sub"), DBPathSeg("x")})))
          .value();
  // Asking the sub-schema directly finds the item made through the path, so both routes edit one
  // list.
  EXPECT_EQ(item(w.ctx(), s, DBPathSeg("x")).id, x.id);
  EXPECT_EQ(block_on(root.items(w.ctx()))->size(), 2u) << "walking makes no sub-schema";
}

TEST_F(SchemaTest, ABytesListIsMadeAtItsPathAndLoadedThere) {
  DBRef db = create();
  BytesListCfg cfg;
  cfg.piece_size = 1024;
  cfg.compress_method = 0;
  const DBPath path({DBPathSeg("bookmarks")});
  // Longer than nothing but well below the piece size of 1024, so the value is a single short row.
  const Bytes value = test_support::pattern(3, 40);
  {
    WriteBoxCtx w(db);
    // The path names no item yet, so this open makes both the item and the list in its box.
    const BytesListCore list = block_on(BytesListLoose::open(w.ctx(), path, cfg)).value();
    auto ed = block_on(BytesListCoreEditor::open(list, w.ctx())).value();
    EXPECT_EQ(block_on(ed.push(w.ctx(), value)).value(), 0u);
    ASSERT_TRUE(block_on(ed.save(w.ctx())));
  }
  {
    WriteBoxCtx w(db);
    const BytesListCore again = block_on(BytesListLoose::open(w.ctx(), path, cfg)).value();
    const SchemaItemBox it = item(w.ctx(), root_of(db), DBPathSeg("bookmarks"));
    // Compares the box objects, not just their ids: the list and the schema item must share one
    // box within a context.
    EXPECT_EQ(again.box(), it.box);
    EXPECT_EQ(block_on(db_box::data_type(it.box, w.ctx())), DBBoxDataType::BytesList);
    // Through a sub-schema too.
    const DBSchema s = sub(w.ctx(), root_of(db), DBPathSeg("app"));
    // The path is relative to the schema passed in, so this list is at app/7.
    ASSERT_TRUE(block_on(BytesListLoose::open(w.ctx(), s, DBPath({DBPathSeg(7u)}), cfg)));
  }
  db = reload(db);
  WriteBoxCtx w(db);
  // The stored settings win over the ones given.
  const BytesListCore list = block_on(BytesListLoose::open(w.ctx(), path, BytesListCfg{})).value();
  auto ed = block_on(BytesListCoreEditor::open(list, w.ctx())).value();
  // The default settings passed above must not replace the 1024 saved with the list.
  EXPECT_EQ(ed.settings().piece_size, 1024u);
  auto got = block_on(ed.get(w.ctx(), 0)).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(Bytes(got->begin(), got->end()), value);
  // "app" was made as a sub-schema before the reload, so this also shows that its kind was stored.
  auto wrong = block_on(BytesListLoose::open(w.ctx(), DBPath({DBPathSeg("app")}), cfg));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), DBErr::Kind::PathTypeNotMatch);
}

// A handle opened as storage alone has no schema.
TEST_F(SchemaTest, TheStorageAloneHasNoSchema) {
  { DBRef db = create(); }
  // The bytes hold a complete database; only the way it is opened keeps the schema out of reach.
  DBRef db = test_support::open_storage_on(unit()).value();
  EXPECT_EQ(DBSchema::root(*db).error().kind(), DBErr::Kind::NotReady);
  WriteBoxCtx w(db);
  EXPECT_EQ(block_on(BytesListLoose::open(w.ctx(), DBPath({DBPathSeg("x")}), {})).error().kind(),
            DBErr::Kind::NotReady);
}

// Damaged item lists and name lists: the load or the first use of the schema is an error.
TEST_F(SchemaTest, DamagedItemListsAreErrors) {
  struct Case {
    const char* name;
    // Damages a committed database through a write context.
    std::function<void(DBContextWriteView&, const DBRef&)> damage;
    DBErr::Kind kind;
    std::string text;  // empty: any
    bool at_load = false;
  };
  // Appends entries straight to the root's stored list, past the duplicate and name checks of
  // DBSchema.
  auto push_entries = [](DBContextWriteView& v, const DBRef& db, std::vector<ClusterPair> pairs) {
    auto box = block_on(v.get_box(db->root().schema_box)).value();
    auto list = block_on(DBCompactIntClusterList::open(v, box)).value();
    auto g = block_on(list.lock(v)).value();
    // Entries are pushed with the widths already stored, which stay (1, 1) in these cases, so the
    // keys and box ids used below must fit one byte.
    const SchemaMata w = g.meta();
    ASSERT_TRUE(block_on(DBCompactIntClusterList::push(g, v, pairs, w)));
    ASSERT_TRUE(block_on(DBCompactIntClusterList::List::save(g, v)));
  };
  // Overwrites raw bytes of the root schema's box at an offset, leaving the rest of the header as
  // it was.
  auto write_root = [](DBContextWriteView& v, const DBRef& db, uint64_t at, Bytes b) {
    auto box = block_on(v.get_box(db->root().schema_box)).value();
    ASSERT_TRUE(block_on(v.write_box(box, at, b)));
  };
  // Offset 20 is the key width and offset 0 the low byte of the element size, which must be the
  // widths' sum: 1 + 1 = 2, not 7. The last two cases damage box types, which the load itself
  // checks, hence their at_load.
  const std::vector<Case> cases = {
      {"a key width of 5", [&](auto& v, auto& db) { write_root(v, db, 20, {5}); },
       DBErr::Kind::DBDataErr, "compact int width above 4: 5, 1"},
      {"an element size other than the widths' sum",
       [&](auto& v, auto& db) { write_root(v, db, 0, {7}); }, DBErr::Kind::DBDataErr,
       "wrong compact int element size: 2, size in info: 7"},
      {"one segment twice",
       [&](auto& v, auto& db) {
         // The box ids differ so that the check for one box stored twice does not answer first.
         push_entries(v, db, {{4, 9}, {4, 10}});
       },
       DBErr::Kind::DBDataErr, "schema item segment stored twice"},
      {"one name twice",
       [&](auto& v, auto& db) {
         (void)item(v, root_of(db), DBPathSeg("n"));
         // "n" is the first name and takes row 0, so its key is 0 x 4 + 2 = 2, the key pushed
         // again here.
         push_entries(v, db, {{2, 10}});
       },
       DBErr::Kind::DBDataErr, "schema item segment stored twice"},
      {"a named key past the name list",
       [&](auto& v, auto& db) {
         // The key is 242, which still fits one byte, and the name list has no row 60.
         push_entries(v, db, {{60 * 4 + 2, 9}});
       },
       DBErr::Kind::DBDataErr, "schema name not found"},
      {"a name that is not UTF-8",
       [&](auto& v, auto& db) {
         auto ed = block_on(BytesListCoreEditor::open(db->own_collections()->names, v)).value();
         // 0xC0 0x80 is an overlong form of the zero character, which UTF-8 forbids. It goes
         // straight into the name list, because the schema would refuse such a name.
         const uint64_t row = block_on(ed.push(v, Bytes{'a', 0xC0, 0x80})).value();
         ASSERT_TRUE(block_on(ed.save(v)));
         push_entries(v, db, {{static_cast<uint32_t>(row * 4 + 2), 9}});
       },
       DBErr::Kind::FromUtf8Error, ""},
      {"a schema box of another type",
       [&](auto& v, auto& db) {
         auto box = block_on(v.get_box(db->root().schema_box)).value();
         ASSERT_TRUE(block_on(v.set_box_type(box, DBBoxDataType::Binary)));
       },
       DBErr::Kind::WrongBoxType, "", true},
      {"a name list box of another type",
       [&](auto& v, auto& db) {
         auto box = block_on(v.get_box(db->root().schema_names_box)).value();
         ASSERT_TRUE(block_on(v.set_box_type(box, DBBoxDataType::ClusterList)));
       },
       DBErr::Kind::WrongBoxType, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new vector for each case, so damage from one does not reach the next.
    bytes_ = std::make_shared<std::vector<uint8_t>>();
    DBRef db = create();
    {
      WriteBoxCtx w(db);
      c.damage(w.ctx(), db);
      ASSERT_TRUE(w.commit());
    }
    // The same steps as reload(), written out because the load may fail here and reload() would
    // throw on that.
    ASSERT_TRUE(block_on(db->sync_locked()));
    test_support::wait_contexts_done(db);
    db.reset();
    collection_rw_lock::reset_for_tests();
    auto loaded = test_support::load_on(unit());
    // A placeholder; both branches below replace it before it is compared.
    DBErr got = DBErr::Kind::Err;
    if (!loaded) {
      EXPECT_TRUE(c.at_load) << loaded.error().to_string();
      got = loaded.error();
    } else {
      EXPECT_FALSE(c.at_load);
      WriteBoxCtx w(*loaded);
      // Items are read on first use, so damage inside the list or the names appears here rather
      // than at load.
      auto items = block_on(root_of(*loaded).items(w.ctx()));
      ASSERT_FALSE(items);
      got = items.error();
    }
    EXPECT_EQ(got.kind(), c.kind) << got.to_string();
    if (!c.text.empty()) {
      EXPECT_EQ(got.text(), c.text);
    }
  }
}

// ---- two processes ---------------------------------------------------------------------

constexpr const char* kChildDbEnv = "ORB_SCHEMA_TEST_DB";
constexpr uint32_t kManyFrom = 100;
// 360 - 100 = 260 items, one box each, so their box ids must run past 256 whatever the first one
// is.
constexpr uint32_t kManyTo = 360;  // past box id 256

// Lengths vary with the row: 5 bytes for row 0, 2915 for row 30, and 12 for row 31, where 31 x 97
// = 3007 wraps to 7. Both processes compute the same values, so none need to be passed along.
Bytes list_value(uint64_t i) {
  return test_support::pattern(static_cast<uint8_t>(i), static_cast<size_t>(5 + i * 97 % 3000));
}

// Run by the next test in a process of its own: creates the database at $ORB_SCHEMA_TEST_DB.
TEST(SchemaChild, DISABLED_WritesTheAppSchema) {
  const char* path = std::getenv(kChildDbEnv);
  // Without the variable there is no database path to use, so starting this test by hand stops
  // here.
  ASSERT_NE(path, nullptr);
  DBRef db = block_on(ORBDBWith::create({}, path)).value();
  auto ctx = block_on(db->new_write_ctx());
  {
    auto v = block_on(ctx.lock());
    const DBSchema app = sub(v, root_of(db), DBPathSeg("tarnoli"));
    const BytesListCore list =
        block_on(BytesListLoose::open(v, app, DBPath({DBPathSeg("tasks")}), {})).value();
    auto ed = block_on(BytesListCoreEditor::open(list, v)).value();
    for (uint64_t i = 0; i < 40; ++i) ASSERT_EQ(block_on(ed.push(v, list_value(i))).value(), i);
    ASSERT_TRUE(block_on(ed.save(v)));
    // The item has to exist first: its box is new and still without a collection, and the map is
    // then created in it.
    const SchemaItemBox map_box = item(v, app, DBPathSeg(70u));
    auto map = block_on(DBConstSizeBTreeMap<PairShape>::create_default(v, map_box.box)).value();
    auto med = block_on(BTreeMapEditor<PairShape>::open_locked(v, map)).value();
    // Keys are 0, 3, ... 1497 with values 1 to 500, so a lost, doubled or reordered pair breaks
    // the pattern checked by the reader.
    for (uint64_t k = 0; k < 500; ++k) ASSERT_TRUE(block_on(med.insert_pair(v, k * 3, k + 1)));
    ASSERT_TRUE(block_on(med.finish(v)));
    (void)item(v, app, DBPathSeg("icons"));
    for (uint32_t id = kManyFrom; id < kManyTo; ++id) (void)item(v, app, DBPathSeg(id));
    ASSERT_TRUE(block_on(v.apply_and_sync()));
  }
  // The view's scope has closed by now, so the context is committed with its lock released.
  ASSERT_TRUE(block_on(ctx.commit()));
}

TEST(SchemaProcessTest, AnotherProcessReadsTheItemsAndTheData) {
  test_support::TempDir dir;
  const std::string path = dir.file("db");
  // The child replaces itself with a fresh run of this binary, so it starts without the parent's
  // caches or locks, and only the file links the two.
  auto child = orblib::test_support::run_in_child([&] {
    ::setenv(kChildDbEnv, path.c_str(), 1);
    // execv takes non-const char pointers, hence named strings whose data() stays valid until the
    // call.
    std::string filter = "--gtest_filter=SchemaChild.DISABLED_WritesTheAppSchema";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), disabled.data(), nullptr};
    ::execv(self, argv);
    // Reached only when execv fails. _Exit leaves without running the exit handlers copied from
    // the parent, and 127 makes the exit code check below fail.
    std::_Exit(127);
  });
  ASSERT_EQ(child.exit_code, 0) << child.out;
  DBRef db = test_support::load_db(path);
  WriteBoxCtx w(db);
  const Items top = block_on(root_of(db).items(w.ctx())).value();
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].first, DBPathSeg("tarnoli"));
  EXPECT_EQ(top[0].second.kind, kSchemaItemSchema);
  const DBSchema app = sub(w.ctx(), root_of(db), DBPathSeg("tarnoli"));
  const Items items = block_on(app.items(w.ctx())).value();
  // "tasks", 70 and "icons", then the 260 numbered items: 263.
  ASSERT_EQ(items.size(), 3u + (kManyTo - kManyFrom));
  EXPECT_EQ(items[0].first, DBPathSeg("tasks"));
  EXPECT_EQ(items[1].first, DBPathSeg(70u));
  EXPECT_EQ(items[2].first, DBPathSeg("icons"));
  BoxId last_box = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].second.kind, kSchemaItemCollection);
    if (i >= 3) {
      // Item 3 of the list is segment 100, item 4 is 101, and so on, which pins creation order and
      // not just membership.
      EXPECT_EQ(items[i].first, DBPathSeg(kManyFrom + static_cast<uint32_t>(i - 3)));
    }
    // Starting from 0 also requires the first box id to be nonzero.
    EXPECT_GT(items[i].second.box_id, last_box) << "boxes in creation order";
    last_box = items[i].second.box_id;
  }
  EXPECT_GT(last_box, 256u);
  // The data.
  const BytesListCore list =
      block_on(BytesListLoose::open(w.ctx(), app, DBPath({DBPathSeg("tasks")}), {})).value();
  auto it = block_on(list.val_iter(w.ctx())).value();
  uint64_t rows = 0;
  while (auto n = block_on(it.next(w.ctx())).value()) {
    // Each row is compared with the value computed from its own index, so rows that changed places
    // would be noticed.
    EXPECT_EQ(Bytes(n->second.begin(), n->second.end()), list_value(n->first));
    ++rows;
  }
  EXPECT_EQ(rows, 40u);
  // Loads the map already in the box, where the child had to create it.
  auto map = block_on(DBConstSizeBTreeMap<PairShape>::load(w.ctx(),
                                                           item(w.ctx(), app, DBPathSeg(70u)).box))
                 .value();
  auto med = block_on(BTreeMapEditor<PairShape>::open_locked(w.ctx(), map)).value();
  uint64_t pairs = 0;
  // seek_first and next both report whether the cursor stands on a pair, so an empty map would
  // skip the body and fail at the count below.
  for (bool more = block_on(med.seek_first(w.ctx())).value(); more;
       more = block_on(med.next(w.ctx())).value()) {
    auto cur = med.current().value();
    ASSERT_TRUE(cur);
    EXPECT_EQ(cur->first, pairs * 3);
    EXPECT_EQ(cur->second, pairs + 1);
    ++pairs;
  }
  EXPECT_EQ(pairs, 500u);
  ASSERT_TRUE(w.commit());
  // The largest key is 359 x 4 = 1436 and the last box id is above 256, so each needs two bytes
  // and neither needs three.
  EXPECT_EQ(stored(db, app.box_id()).widths, (SchemaMata{2, 2}));
}

}  // namespace
}  // namespace orbdb
