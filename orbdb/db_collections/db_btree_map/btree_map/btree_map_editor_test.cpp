/*
 * Exercises a B-tree map editor on in-memory databases, from single steps such as splits, shifts
 * and renumbering up to a long random run compared with std::set. Several cases put hand-built
 * nodes straight into the editor's path, node cache and counters, so these must agree with one
 * another before the step under test runs. Edits gather in the editor and reach the node store
 * through a flush or finish; a context dropped without a commit leaves the stored map as it was,
 * which the damage cases rely on to reuse one map. The node store stays locked while an editor
 * lives, so scopes decide when the next one can open.
 */
#include "orbdb/db_collections/db_btree_map/btree_map/btree_map_editor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "orbdb/db_collections/db_btree_map/db_const_size_btree_map.h"
#include "orbdb/test_support/box_ctx.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"
#include "orblib/task/task.h"

namespace orbdb {
namespace {

using orblib::block_on;
using SetMap = DBConstSizeBTreeMap<SetShape>;
using Ed = BTreeMapEditor<SetShape>;
using Node = BTreeMemNode<SetShape>;
using E = BTreeEntry<SetShape>;

using test_support::mem_db;

class BTreeEditorTest : public ::testing::Test {
 protected:
  // The lock state is reached without naming a database, so it outlives each test's own. Clearing
  // it here keeps one test's entries out of the next.
  void TearDown() override { collection_rw_lock::reset_for_tests(); }
};

// A non-compact set map in 256-byte chunks: 31 leaf entries, 15 trunk entries per node.
DBBTreeMapRaw<SetShape> small_map(DBContextWriteView& v, BoxRef box) {
  return block_on(SetMap::create(v, box, 256, false)).value();
}

// Builds a leaf with the n consecutive keys from, from + 1 and so on, so a test can tell from any
// key where its entry started. The kNewNode flag is the one insert sets on a leaf it creates,
// which makes the node count as changed.
Node leaf_node(uint64_t id, uint64_t from, size_t n) {
  Node nd;
  nd.node_id = id;
  nd.leaf = true;
  nd.change_flags = Node::kNewNode;
  for (size_t i = 0; i < n; ++i) nd.entries.push_back(E::leaf(from + i));
  return nd;
}

// Every node reachable from the root, each once, each id below the store's count.
template <class C>
uint64_t count_nodes(Ed& ed, C& ctx) {
  // Height 0 means an empty map, whose root value names no node and must not be read.
  if (ed.data_info.height == 0) return 0;
  std::vector<uint64_t> todo{ed.data_info.root};
  std::set<uint64_t> seen;
  while (!todo.empty()) {
    const uint64_t id = todo.back();
    todo.pop_back();
    EXPECT_TRUE(seen.insert(id).second) << "node " << id << " reached twice";
    // Reading fails for an id at or past the store's element count. So when the number of distinct
    // ids found equals that count, the ids are exactly 0 to count - 1 and the store has no holes;
    // callers compare the two after finish.
    auto n = block_on(ed.read_node(ctx, id)).value();
    if (!n.leaf) {
      for (auto& e : n.entries) todo.push_back(e.link.trunk_value());
    }
  }
  return seen.size();
}

TEST_F(BTreeEditorTest, OpeningAFreshMapAndReadingPastTheStore) {
  auto db = mem_db();
  test_support::WriteBoxCtx w(db);
  auto& v = w.ctx();
  auto map = small_map(v, w.create_box(0));
  auto ed = block_on(Ed::open_locked(v, map)).value();
  EXPECT_EQ(ed.data_info.height, 0);
  EXPECT_EQ(ed.committed_count, 0u);
  EXPECT_EQ(ed.next_id, 0u);
  EXPECT_TRUE(ed.path.empty());
  EXPECT_FALSE(block_on(ed.seek_first(v)).value());
  // Popping from an empty map is a success without a key, not an error.
  EXPECT_EQ(block_on(ed.pop_last(v)).value(), std::nullopt);
  EXPECT_TRUE(block_on(ed.insert(v, 5)).value());
  EXPECT_EQ(ed.data_info.height, 1);
  EXPECT_EQ(ed.data_info.len, 1u);
  EXPECT_EQ(ed.path[0].change_flags & Node::kNewNode, Node::kNewNode);
  EXPECT_FALSE(block_on(ed.insert(v, 5)).value()) << "present once: nothing added";
  EXPECT_EQ(ed.data_info.len, 1u);
  ASSERT_TRUE(block_on(ed.finish(v)));
  // The count moves only now: the new leaf lived in the editor until finish wrote it. With one
  // stored node, id 0 is readable and id 1 is the first out of range.
  EXPECT_EQ(ed.committed_count, 1u);
  EXPECT_EQ(block_on(ed.read_node(v, 1)).error(),
            DBErr::invalid_param("fixed bytes list read out of range"));
  EXPECT_TRUE(block_on(ed.read_node(v, 0)));
}

TEST_F(BTreeEditorTest, SplitsKeepTheLargerHalfAndARootSplitGrowsTheTree) {
  struct Case {
    size_t n, left, right;
  };
  for (auto c : {Case{7, 4, 3}, Case{6, 3, 3}}) {
    auto db = mem_db();
    test_support::WriteBoxCtx w(db);
    auto& v = w.ctx();
    auto map = small_map(v, w.create_box(0));
    auto ed = block_on(Ed::open_locked(v, map)).value();
    // One real insert sets up a root leaf with id 0 on the path and height 1. Its entries are then
    // swapped for c.n known keys, and len has to follow because the swap bypasses insert.
    ASSERT_TRUE(block_on(ed.insert(v, 0)));
    ed.path[0] = leaf_node(0, 10, c.n);
    ed.data_info.len = c.n;
    auto out = ed.split_node(0).value();
    EXPECT_EQ(out.kind, ReliefKind::RootSplit);
    EXPECT_EQ(out.right, 1u) << "the right node first";
    EXPECT_EQ(ed.data_info.root, 2u) << "then the root";
    EXPECT_EQ(ed.data_info.height, 2);
    ASSERT_EQ(ed.path[0].entries.size(), 2u);
    // For n = 7 the keys are 10 to 16: the left node keeps 10 to 13 under id 0, and the right one
    // takes 14 to 16 under id 1, so the second root entry is (14, 1).
    EXPECT_EQ(ed.path[0].entries[0], E::trunk(10, 0));
    EXPECT_EQ(ed.path[0].entries[1], E::trunk(10 + c.left, 1));
    // The new root has been put in front of the path, which moves the left half to path[1]. The
    // right half is off the path and is found in the node cache.
    EXPECT_EQ(ed.path[1].entries.size(), c.left);
    EXPECT_EQ(ed.node_cache.at(1).entries.size(), c.right);
    ASSERT_TRUE(block_on(ed.finish(v)));
    EXPECT_EQ(count_nodes(ed, v), 1u) << "halves under half a chunk merge back at the flush";
    EXPECT_EQ(ed.data_info.height, 1);
  }
}

TEST_F(BTreeEditorTest, ALeftNeighbourAtThreeQuartersIsNotUsed) {
  // Leaf capacity 31: (3 * 31) >> 2 = 23.
  struct Case {
    size_t left;
    ReliefKind want;
    size_t left_after;
  };
  for (auto c : {Case{23, ReliefKind::Split, 23}, Case{22, ReliefKind::ShiftedLeft, 31}}) {
    auto db = mem_db();
    test_support::WriteBoxCtx w(db);
    auto& v = w.ctx();
    auto map = small_map(v, w.create_box(0));
    auto ed = block_on(Ed::open_locked(v, map)).value();
    // Thirty-two ascending keys are one more than a leaf holds, so the last insert splits the root
    // leaf. That leaves leaves 0 and 1 under a root, with the cursor in the right leaf and the
    // left one in the cache, ready to be replaced below.
    for (uint64_t k = 0; k < 32; ++k) ASSERT_TRUE(block_on(ed.insert(v, k)));
    ASSERT_EQ(ed.data_info.height, 2);
    // Root [0 -> 0, 1000 -> 1]; the left leaf cached, the right one overfull on the path.
    ed.node_cache.at(0) = leaf_node(0, 0, c.left);
    ed.path[0].entries[1].key = 1000;
    // The path must describe one descent: root position 1 leads to leaf 1, and position 31 there
    // is its last entry, key 1031.
    ed.path[0].pos = 1;
    ed.path[1] = leaf_node(1, 1000, 32);
    ed.path[1].pos = 31;
    // The replaced leaves no longer match the 32 inserted keys, so len is set to their real total,
    // 54 or 55.
    ed.data_info.len = c.left + 32;
    auto out = block_on(ed.relieve_overfull(v, 1)).value();
    EXPECT_EQ(out.kind, c.want);
    // With 22 entries on the left, 9 move over and fill it to 31, leaving 23 on the right that
    // start at key 1009. With 23 the left leaf has reached the limit, so it is untouched and the
    // right one splits.
    EXPECT_EQ(ed.node_mut(0)->entries.size(), c.left_after);
    if (c.want == ReliefKind::ShiftedLeft) {
      EXPECT_EQ(ed.path[0].entries[1].key, 1009u) << "the right node's new first key";
      EXPECT_EQ(ed.path.back().entry_at_pos().key, 1031u) << "the cursor keeps its entry";
    }
    ASSERT_TRUE(block_on(ed.finish(v)));
    // Shifts and splits move entries without adding or losing any, so len must come through the
    // flush unchanged.
    EXPECT_EQ(ed.data_info.len, c.left + 32);
  }
}

TEST_F(BTreeEditorTest, CompactionRenumbersTheHighestNodesIntoTheHoles) {
  auto db = mem_db();
  test_support::WriteBoxCtx w(db);
  auto& v = w.ctx();
  auto map = small_map(v, w.create_box(0));
  auto ed = block_on(Ed::open_locked(v, map)).value();
  // Root 6 over the leaves 0, 1, 2, 5; ids 3 and 4 free.
  Node root;
  root.node_id = 6;
  root.change_flags = Node::kNewNode;
  const uint64_t leaves[] = {0, 1, 2, 5};
  for (size_t i = 0; i < 4; ++i) {
    root.entries.push_back(E::trunk(i * 100, leaves[i]));
    ed.node_cache.emplace(leaves[i], leaf_node(leaves[i], i * 100, 3));
    // The parent map leads from a leaf to the trunk node whose entry names it. Renumbering a leaf
    // has to rewrite that entry, or the root would still point to the old id.
    ed.parent_map[leaves[i]] = 6;
  }
  ed.path.push_back(root);
  ed.data_info.root = 6;
  ed.data_info.height = 2;
  ed.data_info.len = 12;
  // The next id is one past the highest id in use, 6, and the free ids are the unused ones below
  // it. Both have to fit the nodes built above.
  ed.next_id = 7;
  ed.free_ids = {3, 4};
  EXPECT_TRUE(block_on(ed.compaction_phase(v)).value()) << "a parent entry changed";
  // Leaf 5 takes hole 3 and root 6 takes hole 4, so the holes are now 5 and 6 at the very end,
  // where the store can simply be cut.
  EXPECT_EQ(ed.free_ids, (std::set<uint64_t>{5, 6}));
  EXPECT_EQ(ed.data_info.root, 4u);
  EXPECT_EQ(ed.node_mut(4)->entries[3], E::trunk(300, 3));
  EXPECT_EQ(ed.node_mut(3)->change_flags & Node::kRenumbered, Node::kRenumbered);
  ASSERT_TRUE(block_on(ed.finish(v)));
  // Ids 0 to 4 remain: four leaves and the root.
  EXPECT_EQ(ed.node_store.info().elem_count, 5u);
  EXPECT_EQ(count_nodes(ed, v), 5u);
  EXPECT_FALSE(block_on(ed.compaction_phase(v)).value()) << "no holes: nothing to do";
}

TEST_F(BTreeEditorTest, InsertKeepsTheReachedEntryAndDropsTheCopiesAfterIt) {
  auto db = mem_db();
  test_support::WriteBoxCtx w(db);
  auto& v = w.ctx();
  auto map = small_map(v, w.create_box(0));
  auto ed = block_on(Ed::open_locked(v, map)).value();
  for (uint64_t k : {1, 5, 9}) ASSERT_TRUE(block_on(ed.insert(v, k)));
  // Copies of 5 that a damaged or older map may hold.
  auto& es = ed.path[0].entries;
  es.insert(es.begin() + 2, {E::leaf(5), E::leaf(5)});
  ed.data_info.len = 5;
  // The entries are now 1, 5, 5, 5, 9. They were changed behind the editor's back, so the length,
  // the duplicate flag and the cursor, placed on the first 5, are set by hand to match.
  ed.data_info.dup_keys = true;
  ed.path[0].pos = 1;
  // The key was already present, yet the result is true because the map changed: two copies went,
  // taking len from 5 to 3.
  EXPECT_TRUE(block_on(ed.insert(v, 5)).value()) << "the copies were removed";
  EXPECT_EQ(ed.data_info.len, 3u);
  EXPECT_TRUE(block_on(ed.contains(v, 5)).value()) << "the key itself stays";
  ASSERT_TRUE(block_on(ed.finish(v)));
  EXPECT_EQ(block_on(ed.pop_last(v)).value(), 9u);
  EXPECT_EQ(block_on(ed.pop_last(v)).value(), 5u);
  EXPECT_EQ(block_on(ed.pop_last(v)).value(), 1u);
  EXPECT_EQ(block_on(ed.pop_last(v)).value(), std::nullopt);
  EXPECT_EQ(ed.data_info.height, 0) << "popping the only entry empties the map";
}

TEST_F(BTreeEditorTest, RemovalsAcrossLeavesAndTheEmptyTree) {
  auto db = mem_db();
  test_support::WriteBoxCtx w(db);
  auto& v = w.ctx();
  auto map = small_map(v, w.create_box(0));
  auto ed = block_on(Ed::open_locked(v, map)).value();
  for (uint64_t k = 0; k < 2000; ++k) ASSERT_TRUE(block_on(ed.insert(v, k * 2)));
  ASSERT_TRUE(block_on(ed.flush(v)));
  // A root over leaves holds at most 15 * 31 = 465 entries, so 2000 keys need at least three
  // levels.
  EXPECT_GE(ed.data_info.height, 3);
  EXPECT_EQ(block_on(ed.remove(v, 3)).value(), 0u) << "absent";
  EXPECT_EQ(block_on(ed.remove(v, 4)).value(), 1u);
  // Range bounds are entries of which only the key is filled in; they carry no link and no value.
  E from{100, E::Link::none(), {}};
  E to{50, E::Link::none(), {}};
  EXPECT_EQ(block_on(ed.remove_range(v, from, to)).value(), 0u) << "start after end";
  E hi{1099, E::Link::none(), {}};
  // Keys 100, 102 and so on to 1098 make (1098 - 100) / 2 + 1 = 500, start included. Key 1000 is
  // therefore gone, while 1100 lies past the end and stays.
  EXPECT_EQ(block_on(ed.remove_range(v, from, hi)).value(), 500u) << "100..1098 even";
  EXPECT_FALSE(block_on(ed.contains(v, 1000)).value());
  EXPECT_TRUE(block_on(ed.contains(v, 1100)).value());
  EXPECT_EQ(block_on(ed.last(v)).value(), 3998u);
  auto f1 = block_on(ed.finish(v));
  ASSERT_TRUE(f1) << f1.error().to_string();
  EXPECT_EQ(count_nodes(ed, v), ed.node_store.info().elem_count);
  E zero{0, E::Link::none(), {}};
  // No end bound means up to the last key. Of 2000 keys, one went singly and 500 by range, so 1499
  // are left, and removing them takes the tree back to height 0.
  EXPECT_EQ(block_on(ed.remove_range(v, zero, std::nullopt)).value(), 1499u);
  EXPECT_EQ(ed.data_info.height, 0);
  EXPECT_EQ(ed.data_info.root, 0u);
  auto fin = block_on(ed.finish(v));
  ASSERT_TRUE(fin) << fin.error().to_string();
  // Emptying the tree must also empty the store and restart the ids at 0, so that no stale nodes
  // stay behind.
  EXPECT_EQ(ed.node_store.info().elem_count, 0u);
  EXPECT_EQ(ed.next_id, 0u);
}

// Drives a map against std::set through automatic flushes, a commit and a reopen.
TEST_F(BTreeEditorTest, ModelOfRandomAndAscendingKeysSurvivesAReopen) {
  // The storage bytes are shared with the test, so they outlive the database and can be loaded
  // again after it is dropped.
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  auto db = mem_db(bytes);
  BoxId id;
  std::set<uint64_t> model;
  DBBtreeDataInfo info;
  // A fixed seed gives the same keys on every run, so a failure can be repeated.
  std::mt19937_64 rng(16);
  {
    auto c = block_on(db->new_write_ctx());
    {
      auto v = block_on(c.lock());
      auto box = block_on(v.create_box(0)).value();
      id = box->id();
      auto map = block_on(SetMap::create_default(v, box)).value();
      auto ed = block_on(Ed::open_locked(v, map)).value();
      for (int i = 0; i < 200000; ++i) {
        // The first half draws random keys below 1000000, with repeats; the second appends
        // ascending keys from 2100000 to 2199999, so both scattered inserts and growth at the
        // right edge occur.
        const uint64_t k = i < 100000 ? rng() % 1000000 : 2000000 + i;
        EXPECT_EQ(block_on(ed.insert(v, k)).value(), model.insert(k).second) << k;
        if (i % 7 == 3) {
          const uint64_t r = rng() % 1000000;
          auto it = model.lower_bound(r);
          // The expected count is taken before the model is changed: 1 if r is present, else 0.
          const uint64_t want = it != model.end() && *it == r ? 1 : 0;
          if (want) model.erase(it);
          ASSERT_EQ(block_on(ed.remove(v, r)).value(), want);
        }
        if (i % 5000 == 4999) {
          const uint64_t a = rng() % 2200000;
          const uint64_t b = a + rng() % 3000;
          auto lo = model.lower_bound(a);
          // Both range ends are inclusive, hence lower_bound for a and upper_bound for b. The
          // distance has to be taken before the erase, which invalidates the iterators.
          auto hi = model.upper_bound(b);
          const auto want = static_cast<uint64_t>(std::distance(lo, hi));
          model.erase(lo, hi);
          E s{a, E::Link::none(), {}};
          E e{b, E::Link::none(), {}};
          ASSERT_EQ(block_on(ed.remove_range(v, s, e)).value(), want);
        }
      }
      ASSERT_EQ(ed.data_info.len, model.size());
      ASSERT_TRUE(block_on(ed.finish(v)));
      EXPECT_EQ(count_nodes(ed, v), ed.node_store.info().elem_count) << "no holes";
      info = ed.data_info;
    }
    ASSERT_TRUE(block_on(c.commit()));
  }
  // Sync and the wait for open contexts come before the database is dropped, so the reload starts
  // from finished bytes. The lock state is cleared as well, since the old database's entries would
  // otherwise carry over.
  ASSERT_TRUE(block_on(db->sync_locked()));
  test_support::wait_contexts_done(db);
  db.reset();
  collection_rw_lock::reset_for_tests();
  db = test_support::load_on(std::make_unique<test_support::MemStorage>(bytes)).value();
  auto c = block_on(db->new_write_ctx());
  auto v = block_on(c.lock());
  auto box = block_on(v.get_box(id)).value();
  auto set = block_on(SetMap::load(v, box)).value();
  auto ed = block_on(Ed::open_locked(v, set)).value();
  EXPECT_EQ(ed.data_info, info) << "an equal data info after reopen";
  ASSERT_TRUE(block_on(ed.seek_first(v)).value());
  EXPECT_EQ(ed.entry_at_cursor().key, *model.begin());
  EXPECT_EQ(block_on(ed.last(v)).value(), *model.rbegin());
  // Popping from the back yields the keys in descending order, so walking the model in reverse
  // checks each key and, with the final empty pop, that no extra ones exist.
  for (auto it = model.rbegin(); it != model.rend(); ++it) {
    ASSERT_EQ(block_on(ed.pop_last(v)).value(), *it);
  }
  EXPECT_EQ(block_on(ed.pop_last(v)).value(), std::nullopt);
  // The context is dropped: the pops are undone.
}

// Takes the database and map by value, so the coroutine frame holds them while the task runs. The
// flag is only pointed to and must outlive the task. It is set after open_locked returns, which
// makes it a sign that the lock was obtained.
orblib::Future<uint64_t> open_second(DBRef db, DBBTreeMapRaw<SetShape> map,
                                     std::atomic<bool>* opened) {
  auto lf = DBContext::lock(db);
  auto ctx = co_await lf;
  auto of = Ed::open_locked(ctx, map);
  auto ed = co_await of;
  opened->store(true);
  co_return ed.value().data_info.len;
}

TEST_F(BTreeEditorTest, ASecondEditorWaitsUntilTheFirstIsDropped) {
  auto db = mem_db();
  BoxId id;
  {
    test_support::WriteBoxCtx w(db);
    auto box = w.create_box(0);
    id = box->id();
    auto map = small_map(w.ctx(), box);
    auto ed = block_on(Ed::open_locked(w.ctx(), map)).value();
    ASSERT_TRUE(block_on(ed.insert(w.ctx(), 1)));
    ASSERT_TRUE(block_on(ed.finish(w.ctx())));
  }
  test_support::wait_contexts_done(db);
  ASSERT_TRUE(block_on(db->sync_locked()));
  auto ctx = block_on(DBContext::lock(db));
  auto gb = block_on(ctx.get_box(id));
  ASSERT_TRUE(gb) << gb.error().to_string();
  auto box = *gb;
  auto lm = block_on(DBBTreeMapRaw<SetShape>::load(ctx, box));
  ASSERT_TRUE(lm) << lm.error().to_string();
  auto map = *lm;
  std::atomic<bool> opened{false};
  std::optional<orblib::Task<uint64_t>> second;
  {
    auto fo = block_on(Ed::open_locked(ctx, map));
    ASSERT_TRUE(fo) << fo.error().to_string();
    auto first = std::move(*fo);
    second.emplace(orblib::task::spawn(open_second(db, map, &opened)));
    // The yields give the spawned task time to get as far as the lock before the flag is read. The
    // first editor goes out of scope right after, and that releases it.
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    EXPECT_FALSE(opened.load()) << "the node store is locked";
  }
  // Wraps the task in a future so that block_on can drive it. The task is passed by value and so
  // lives in the coroutine frame. A result of 1 is the length after the single insert above.
  auto wait = [](orblib::Task<uint64_t> t) -> orblib::Future<uint64_t> { co_return co_await t; };
  EXPECT_EQ(block_on(wait(std::move(*second))), 1u);
  EXPECT_TRUE(opened.load());
}

}  // namespace
}  // namespace orbdb

namespace orbdb {
namespace {

// A committed compact set map of a few thousand keys in 256-byte chunks.
BoxId committed_map(const DBRef& db, std::set<uint64_t>* keys) {
  test_support::WriteBoxCtx w(db);
  auto box = w.create_box(0);
  auto map = block_on(SetMap::create(w.ctx(), box, 256, true)).value();
  auto ed = block_on(Ed::open_locked(w.ctx(), map)).value();
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    const uint64_t k = rng() % 100000;
    keys->insert(k);
    (void)block_on(ed.insert(w.ctx(), k)).value();
  }
  EXPECT_TRUE(block_on(ed.finish(w.ctx())));
  return box->id();
}

// Opens the map in a context that is dropped afterwards; walks it, inserts and flushes.
// Every step may fail with a DBErr; none may crash or hang.
DBResult<uint64_t> walk_damaged(const DBRef& db, BoxId id) {
  collection_rw_lock::reset_for_tests();
  auto c = block_on(db->new_write_ctx());
  auto v = block_on(c.lock());
  auto box = ORB_TRY(block_on(v.get_box(id)));
  auto map = ORB_TRY(block_on(SetMap::load(v, box)));
  auto ed = ORB_TRY(block_on(Ed::open_locked(v, map)));
  ORB_TRY(block_on(ed.seek_first(v)));
  // These keys run from 0 to 199 * 499 = 99301, within the range of the stored keys, so the
  // inserts land all over the tree.
  for (uint64_t k = 0; k < 200; ++k) ORB_TRY(block_on(ed.insert(v, k * 499)));
  ORB_TRY(block_on(ed.flush(v)));
  uint64_t popped = 0;
  // A sound map has at most 3000 + 200 keys here, so the cap of 4000 is reached only when damage
  // makes the pops go on; it keeps the loop finite.
  for (uint64_t i = 0; i < 4000; ++i) {
    auto k = ORB_TRY(block_on(ed.pop_last(v)));
    if (!k) break;
    ++popped;
  }
  ORB_TRY(block_on(ed.finish(v)));
  return popped;
}

TEST_F(BTreeEditorTest, DamagedMapBytesGiveAResultOrAnError) {
  auto db = mem_db();
  std::set<uint64_t> keys;
  const BoxId id = committed_map(db, &keys);
  const auto orig = test_support::read_box(db, id).value();
  ASSERT_GT(orig.size(), 52u + 256 * 10);
  std::set<uint64_t> all = keys;
  // The walk inserts the same 200 keys before popping, so the expected count is the union of both
  // sets.
  for (uint64_t k = 0; k < 200; ++k) all.insert(k * 499);
  ASSERT_EQ(walk_damaged(db, id).value(), all.size()) << "the undamaged map walks whole";
  test_support::wait_contexts_done(db);
  std::mt19937_64 rng(16);
  int refused = 0;
  for (int n = 0; n < 300; ++n) {
    // The records first, then a seeded sample of the node bytes.
    const uint64_t pos = n < 52 ? static_cast<uint64_t>(n) : 52 + rng() % (orig.size() - 52);
    // The mask lies between 1 and 255 and is never 0, so the chosen byte always really changes.
    const auto bad = static_cast<uint8_t>(orig[pos] ^ (1 + rng() % 255));
    ASSERT_TRUE(test_support::run_tx(db, {test_support::write_op(id, pos, {bad})},
                                     test_support::TxEnd::Commit));
    // Damage may also go unnoticed and give a count, so both outcomes are accepted in each round;
    // only at the end must at least one have been refused.
    refused += walk_damaged(db, id).has_value() ? 0 : 1;
    test_support::wait_contexts_done(db);
    // Putting the byte back keeps each round to a single damaged byte.
    ASSERT_TRUE(test_support::run_tx(db, {test_support::write_op(id, pos, {orig[pos]})},
                                     test_support::TxEnd::Commit));
  }
  EXPECT_GT(refused, 0);
  collection_rw_lock::reset_for_tests();
}

TEST_F(BTreeEditorTest, StoredDataInfoThatBreaksTheEditorIsRefused) {
  struct Case {
    const char* why;
    uint64_t at;  // offset in the data info
    std::vector<uint8_t> bytes;
    DBErr::Kind kind = DBErr::Kind::DBDataErr;
  };
  // Numbers are stored with the low byte first: {0, 2, 0, 0} is 512 against the map's 256, and the
  // root value is 1 << 24, far past the few nodes stored.
  const Case cases[] = {
      {"chunk size 0 (a divisor)", 0, {0, 0, 0, 0}},
      {"chunk size other than the node size", 0, {0, 2, 0, 0}},
      {"key size 4 (the front end's check)", 21, {4, 0, 0, 0}, DBErr::Kind::InvalidParam},
      {"value size of the pair shape", 25, {8, 0, 0, 0}, DBErr::Kind::InvalidParam},
      {"height 65", 29, {65}},
      {"root past the node store", 5, {0, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto db = mem_db();
    std::set<uint64_t> keys;
    const BoxId id = committed_map(db, &keys);
    // The data info starts at byte 20 of the box, so the height at offset 29 is byte 49.
    ASSERT_TRUE(test_support::run_tx(db, {test_support::write_op(id, 20 + c.at, c.bytes)},
                                     test_support::TxEnd::Commit));
    auto r = walk_damaged(db, id);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().kind(), c.kind) << c.why << ": " << r.error().to_string();
    test_support::wait_contexts_done(db);
    collection_rw_lock::reset_for_tests();
  }
}

}  // namespace
}  // namespace orbdb

namespace orbdb {
namespace {

TEST_F(BTreeEditorTest, FlushWritesRunsOfConsecutiveIdsAndCutsAtTheSmallestFreeId) {
  struct Case {
    const char* why;
    uint64_t stored;              // node store elements before the flush
    std::vector<uint64_t> nodes;  // changed nodes in memory
    std::set<uint64_t> free;      // free ids
    uint64_t next;                // next node id
    uint64_t count_after;
  };
  const Case cases[] = {
      {"3,4,5 and 9 overwrite in two runs", 10, {3, 4, 5, 9}, {}, 10, 10},
      {"8..11: two overwritten, two appended", 10, {8, 9, 10, 11}, {}, 12, 12},
      {"free 6 and 7 cut the store to 6", 8, {1}, {6, 7}, 8, 6},
  };
  for (const auto& c : cases) {
    auto db = mem_db();
    test_support::WriteBoxCtx w(db);
    auto& v = w.ctx();
    auto map = small_map(v, w.create_box(0));
    auto ed = block_on(Ed::open_locked(v, map)).value();
    // Zero-filled chunks stand for the stored nodes, so that a chunk the flush wrote can be told
    // from one it left alone.
    const std::vector<std::vector<uint8_t>> zeros(c.stored, std::vector<uint8_t>(256, 0));
    ASSERT_TRUE(block_on(BTreeNodeStore::push(ed.node_store, v, zeros)));
    // The chunks were pushed without the editor's knowledge, so its count, next id and free ids
    // are set to match. The height must be above 0, because 0 would mean an empty map.
    ed.committed_count = c.stored;
    ed.next_id = c.next;
    ed.free_ids = c.free;
    ed.data_info.height = 2;
    for (uint64_t id : c.nodes) ed.node_cache.emplace(id, leaf_node(id, id * 10, 1));
    ASSERT_TRUE(block_on(ed.flush(v))) << c.why;
    // In the second case ids 8 and 9 lie within the 10 stored chunks and 10 and 11 extend them,
    // giving 12. In the third, the smallest free id, 6, becomes the new count and the next id.
    EXPECT_EQ(ed.node_store.info().elem_count, c.count_after) << c.why;
    EXPECT_EQ(ed.committed_count, c.count_after) << c.why;
    EXPECT_EQ(ed.next_id, c.count_after) << c.why;
    EXPECT_TRUE(ed.free_ids.empty() && ed.node_cache.empty() && ed.parent_map.empty());
    for (uint64_t id = 0; id < c.count_after; ++id) {
      auto chunk = block_on(BTreeNodeStore::read(ed.node_store, v, id, 1)).value();
      const bool written = std::find(c.nodes.begin(), c.nodes.end(), id) != c.nodes.end();
      // Checks both directions: each listed node was written at its own id, and no other chunk was
      // touched. Node 9, for example, must decode to first key 90.
      EXPECT_EQ(chunk != std::vector<uint8_t>(256, 0), written) << c.why << ": id " << id;
      if (written) {
        EXPECT_EQ(BTreeNode<SetShape>::decode(chunk, ed.data_info).value().entries[0].key, id * 10);
      }
    }
  }
}

}  // namespace
}  // namespace orbdb
