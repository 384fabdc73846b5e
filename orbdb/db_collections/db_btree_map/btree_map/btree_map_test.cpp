/*
 * Exercises a B-tree map from the outside: creation over a box, reloading, the bytes of its stored
 * data info and the editor's flush threshold. Tests that need a map open a write context on an
 * in-memory database and run the asynchronous calls to completion with block_on, so a step sees
 * what the one before it wrote. Loaded maps share registry state that lives outside the map
 * objects, which is why the fixture clears it after a test.
 */
#include "orbdb/db_collections/db_btree_map/btree_map/btree_map.h"

#include <gtest/gtest.h>

#include "orbdb/db_collections/db_btree_map/btree_map/btree_map_editor.h"
#include "orbdb/db_collections/db_btree_map/db_const_size_btree_map.h"
#include "orbdb/test_support/box_ctx.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"

namespace orbdb {
namespace {

using orblib::block_on;
using SetMap = DBConstSizeBTreeMap<SetShape>;
using PairMap = DBConstSizeBTreeMap<PairShape>;

using test_support::mem_db;

class BTreeMapTest : public ::testing::Test {
 protected:
  void TearDown() override { collection_rw_lock::reset_for_tests(); }
};

TEST_F(BTreeMapTest, AFreshMapIsAnEmptyNodeStoreBehindItsDataInfo) {
  auto db = mem_db();
  test_support::WriteBoxCtx w(db);
  auto box = w.create_box(0);
  auto map = block_on(SetMap::create_default(w.ctx(), box)).value();
  // 32 of these bytes are the data info; the other 20 belong to the node store itself, which holds
  // no node chunk yet.
  EXPECT_EQ(block_on(db_box::len(box, w.ctx())), 52u);
  auto g = block_on(map.store().lock(w.ctx())).value();
  EXPECT_EQ(g.info().elem_count, 0u);
  EXPECT_EQ(g.info().meta_size, 32u);
  const DBBtreeDataInfo& d = g.meta().data;
  EXPECT_EQ(d.chunk_size, 1024u);
  EXPECT_TRUE(d.compact);
  EXPECT_EQ(d.height, 0);
  EXPECT_EQ(d.len, 0u);
  EXPECT_EQ(d.value_size, 0u);
}

TEST_F(BTreeMapTest, DataInfoRecordsDecodeOrNameTheirType) {
  DBBtreeDataInfo d{1024, true, 7, 9, 8, 8, 2, false, 0};
  BTreeStoreMeta rec{d, {}};
  auto bytes = rec.to_bytes();
  // The fields are packed without padding: 4 + 1 + 8 + 8 + 4 + 4 + 1 + 1 + 1 = 32.
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(BTreeStoreMeta::from_bytes(bytes).value(), rec);
  auto bad = bytes;
  // Byte 4 comes right after the four chunk size bytes and holds compact, for which 2 is not a
  // valid bool.
  bad[4] = 2;
  EXPECT_EQ(BTreeStoreMeta::from_bytes(bad).error().to_string(),
            DBErr(orblib::CSSerializeErr::unexpected_byte("bool", 2)).to_string());
  EXPECT_EQ(
      BTreeStoreMeta::from_bytes(std::span(bytes).first(31)).error().to_string(),
      DBErr(orblib::CSSerializeErr::unexpected_data_end(
                "orbdb::db_collections::db_btree_map::btree_map::DBBtreeDataInfoWithMeta<()>"))
          .to_string());
  using Bidi = DBBtreeDataInfoWithMeta<BidiMapMeta<std::monostate>>;
  Bidi b{d, {77}};
  EXPECT_EQ(b.to_bytes().size(), 36u);
  EXPECT_EQ(Bidi::from_bytes(b.to_bytes()).value(), b);
  // The plain record is 32 bytes and this type needs 36, so decoding runs out of data inside the
  // added meta.
  EXPECT_EQ(Bidi::from_bytes(bytes).error().to_string(),
            DBErr(orblib::CSSerializeErr::unexpected_data_end(
                      "orbdb::db_collections::db_btree_map::btree_map::DBBtreeDataInfoWithMeta<"
                      "orbdb::db_collections::db_bidi_btree_map::bidi_map::BidiMapMeta<()>>"))
                .to_string());
}

TEST_F(BTreeMapTest, CreateAndLoadCheckSizesAndShareOneInner) {
  auto db = mem_db();
  test_support::WriteBoxCtx w(db);
  auto& v = w.ctx();
  // 255 is one below the smallest chunk size accepted, which the next creation uses.
  EXPECT_EQ(block_on(SetMap::create(v, w.create_box(0), 255, true)).error(),
            DBErr::invalid_param("BTree map chunk size to small"));
  auto set_box = w.create_box(0);
  ASSERT_TRUE(block_on(SetMap::create(v, set_box, 256, false)));
  auto a = block_on(SetMap::load(v, set_box)).value();
  auto b = block_on(SetMap::load(v, set_box)).value();
  EXPECT_EQ(a.inner(), b.inner()) << "one registry entry, one lock";
  // The registry still holds this box under the set type, so the load fails there before the
  // stored sizes matter.
  EXPECT_NE(block_on(PairMap::load(v, set_box)).error().to_string().find("Type key duplicated"),
            std::string::npos);
  // With the registry entry gone, the same load gets as far as comparing the stored value size, 0,
  // with the pair shape's 8.
  collection_rw_lock::reset_for_tests();
  EXPECT_EQ(block_on(PairMap::load(v, set_box)).error(),
            DBErr::invalid_param("bytes int btree map key/value length not match"));
}

TEST_F(BTreeMapTest, FlushThresholdsFollowTheEntrySize) {
  struct Case {
    uint32_t value_size, chunk;
    uint64_t want;
  };
  // For value size 0 the threshold is inverse to the chunk size: 640 * 1024 and 2560 * 256 are
  // both 655360.
  for (auto c : {Case{8, 4096, 106}, Case{0, 1024, 640}, Case{0, 256, 2560}}) {
    DBBtreeDataInfo d;
    d.chunk_size = c.chunk;
    d.value_size = c.value_size;
    EXPECT_EQ(BTreeMapEditor<SetShape>::flush_threshold(d), c.want) << c.chunk;
  }
}

}  // namespace
}  // namespace orbdb
