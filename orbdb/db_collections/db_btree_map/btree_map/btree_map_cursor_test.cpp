// Cursor steps, pair entries and the merge phase of the B-tree map editor.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <set>
#include <utility>

#include "orbdb/db_collections/db_btree_map/btree_map/btree_map_editor.h"
#include "orbdb/db_collections/db_btree_map/db_const_size_btree_map.h"
#include "orbdb/test_support/box_ctx.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"
#include "orblib/task/task.h"

namespace orbdb {
namespace {

using orblib::block_on;
using PairMap = DBConstSizeBTreeMap<PairShape>;
using PEd = BTreeMapEditor<PairShape>;
using PE = BTreeEntry<PairShape>;
using SEd = BTreeMapEditor<SetShape>;
using Pair = std::pair<uint64_t, uint64_t>;

using test_support::mem_db;

class BTreeCursorTest : public ::testing::Test {
 protected:
  // Opened maps are registered and load looks there first, so the registry is emptied to keep one
  // test's maps out of the next.
  void TearDown() override { collection_rw_lock::reset_for_tests(); }
};

// Unwrapping throws on an error, so an empty result here means only that the cursor stands off
// either end of the entries.
std::optional<Pair> cur(const PEd& ed) {
  return ed.current().value();
}

// Nodes and height of the stored tree, each node reached once.
template <class Ed, class C>
std::pair<uint64_t, uint64_t> tree_shape(Ed& ed, C& ctx) {
  // At height 0 there is no tree, so the root id must not be followed.
  if (ed.data_info.height == 0) return {0, 0};
  std::vector<uint64_t> todo{ed.data_info.root};
  std::set<uint64_t> seen;
  while (!todo.empty()) {
    const uint64_t id = todo.back();
    todo.pop_back();
    // A second visit means two parents link to the same node, which a tree must not have.
    EXPECT_TRUE(seen.insert(id).second) << "node " << id << " reached twice";
    auto n = block_on(ed.read_node(ctx, id)).value();
    if (!n.leaf) {
      // Only inner nodes hold child links; the entries of a leaf end the walk.
      for (auto& e : n.entries) todo.push_back(e.link.trunk_value());
    }
  }
  // Callers compare the first number with the store's element count: if they are equal, each
  // stored node is reachable from the root.
  return {seen.size(), ed.data_info.height};
}

TEST_F(BTreeCursorTest, LowerBoundAndStepsOverPairsWithRepeatedKeys) {
  auto db = mem_db();
  test_support::WriteBoxCtx w(db);
  auto& v = w.ctx();
  auto map = block_on(PairMap::create(v, w.create_box(0), 256, true)).value();
  auto ed = block_on(PEd::open_locked(v, map)).value();
  // Inserted out of order on purpose; the sorted order is (5, 7), (10, 3), (10, 9), (40, 2).
  for (auto [k, x] : {Pair{10, 9}, Pair{40, 2}, Pair{5, 7}, Pair{10, 3}}) {
    EXPECT_TRUE(block_on(ed.insert_pair(v, k, x)).value());
  }
  EXPECT_TRUE(ed.data_info.dup_keys) << "(10, 3) went next to (10, 9)";
  // Key and value together identify an entry, so only an exact repeat is refused and the length
  // stays 4.
  EXPECT_FALSE(block_on(ed.insert_pair(v, 10, 3)).value()) << "present";
  EXPECT_EQ(ed.data_info.len, 4u);
  struct Case {
    uint64_t key;
    std::optional<Pair> lands;
  };
  // A key alone seeks to its smallest pair: 10 lands on (10, 3), not on (10, 9) which was inserted
  // first. The absent key 11 moves on to 40, and 41 has nothing after it.
  const Case cases[] = {{10, Pair{10, 3}}, {11, Pair{40, 2}}, {41, std::nullopt},
                        {0, Pair{5, 7}},   {5, Pair{5, 7}},   {40, Pair{40, 2}}};
  for (const auto& c : cases) {
    ASSERT_TRUE(block_on(ed.seek_ge_key(v, c.key)));
    EXPECT_EQ(cur(ed), c.lands) << "key " << c.key;
  }
  // Both ends: past the end and before the first entry yield nothing and step back in.
  ASSERT_TRUE(block_on(ed.seek_ge_key(v, 40)));
  EXPECT_FALSE(block_on(ed.next(v)).value());
  EXPECT_EQ(cur(ed), std::nullopt);
  EXPECT_FALSE(block_on(ed.remove_current(v)).value()) << "nothing past the end";
  EXPECT_TRUE(block_on(ed.prev(v)).value());
  EXPECT_EQ(cur(ed), (Pair{40, 2}));
  ASSERT_TRUE(block_on(ed.seek_ge_key(v, 0)));
  EXPECT_FALSE(block_on(ed.prev(v)).value());
  EXPECT_EQ(cur(ed), std::nullopt);
  // A repeated step back must not move further out, or the single next below would not reach the
  // first entry.
  EXPECT_FALSE(block_on(ed.prev(v)).value()) << "stays before the first entry";
  EXPECT_TRUE(block_on(ed.next(v)).value());
  EXPECT_EQ(cur(ed), (Pair{5, 7}));
  // Removing at the cursor moves it onto the next entry.
  ASSERT_TRUE(block_on(ed.seek_ge_key(v, 10)));
  // Both pairs with key 10 go in one call, which leaves 4 - 2 = 2 entries.
  EXPECT_EQ(block_on(ed.remove_at_cursor(v, 2, true)).value(), 2u);
  EXPECT_EQ(cur(ed), (Pair{40, 2}));
  EXPECT_EQ(ed.data_info.len, 2u);
  ASSERT_TRUE(block_on(ed.finish(v)));
}

TEST_F(BTreeCursorTest, StepsCrossLeavesBothWaysAndAFlushKeepsTheCursor) {
  auto db = mem_db();
  test_support::WriteBoxCtx w(db);
  auto& v = w.ctx();
  auto map = block_on(PairMap::create(v, w.create_box(0), 256, false)).value();
  auto ed = block_on(PEd::open_locked(v, map)).value();
  std::set<Pair> model;
  // 7919 shares no factor with 1000, so the keys run through all of 0 to 999 three times in
  // scattered order, starting 0, 919, 838. The value i keeps the 3000 pairs distinct.
  for (uint64_t i = 0; i < 3000; ++i) {
    const Pair p{(i * 7919) % 1000, i};
    model.insert(p);
    ASSERT_TRUE(block_on(ed.insert_pair(v, p.first, p.second)).value());
  }
  ASSERT_TRUE(block_on(ed.flush(v)));
  // With three levels or more, some steps between leaves must climb past the leaf's parent.
  ASSERT_GE(ed.data_info.height, 3);
  ASSERT_TRUE(block_on(ed.seek_ge_key(v, 0)));
  for (const Pair& p : model) {
    ASSERT_EQ(cur(ed), p);
    (void)block_on(ed.next_then_flush(v)).value();
  }
  EXPECT_EQ(cur(ed), std::nullopt);
  ASSERT_TRUE(block_on(ed.seek_last(v)));
  for (auto it = model.rbegin(); it != model.rend(); ++it) {
    ASSERT_EQ(cur(ed), *it);
    (void)block_on(ed.prev(v)).value();
  }
  EXPECT_EQ(cur(ed), std::nullopt);
  // A flush due at the before-first position keeps it there: a backward walk ends.
  ed.flush_threshold_ = 0;
  // With the threshold at 0 a flush is due at once; the empty node cache below proves that it ran.
  ASSERT_TRUE(block_on(ed.flush_keeping_cursor(v)));
  EXPECT_TRUE(ed.node_cache.empty());
  EXPECT_EQ(cur(ed), std::nullopt);
  // Had the flush put the cursor back on an entry, this step would return true and a backward loop
  // would start over.
  EXPECT_FALSE(block_on(ed.prev_then_flush(v)).value());
  EXPECT_TRUE(block_on(ed.next(v)).value());
  EXPECT_EQ(cur(ed), *model.begin());
  // On an entry, and past the end (which comes back on the last entry).
  ASSERT_TRUE(block_on(ed.seek_ge(v, PE{500, PE::Link::none(), 1500})));
  // The pair sought exists, as i = 1500 gives 1500 * 7919 % 1000 = 500. It is the middle one of
  // three with key 500, so the flush has to restore the value as well as the key.
  const auto at = cur(ed);
  ASSERT_TRUE(block_on(ed.flush_keeping_cursor(v)));
  EXPECT_EQ(cur(ed), at);
  // The largest key is 999, so this seek ends past the last entry.
  ASSERT_TRUE(block_on(ed.seek_ge_key(v, 5000)));
  ASSERT_TRUE(block_on(ed.flush_keeping_cursor(v)));
  EXPECT_EQ(cur(ed), *model.rbegin());
}

// A pair map against std::set through automatic flushes (merges among them), a commit
// and a reopen.
TEST_F(BTreeCursorTest, ModelOfPairsSurvivesFlushesAndAReopen) {
  // The test holds the storage bytes through a shared pointer, so they outlive the first database
  // and can be loaded again.
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  auto db = mem_db(bytes);
  BoxId id;
  std::set<Pair> model;
  // A fixed seed repeats the same operations on each run, so a failing step number can be
  // reproduced.
  std::mt19937_64 rng(17);
  {
    auto c = block_on(db->new_write_ctx());
    {
      // The inner block ends the editor and the locked view before the context commits.
      auto v = block_on(c.lock());
      auto box = block_on(v.create_box(0)).value();
      id = box->id();
      auto map = block_on(PairMap::create(v, box, 256, true)).value();
      auto ed = block_on(PEd::open_locked(v, map)).value();
      for (int i = 0; i < 100000; ++i) {
        // Out of ten values, six insert, three remove one pair and one removes a range, so the map
        // grows while still seeing many deletions.
        const uint64_t op = rng() % 10;
        const uint64_t k = rng() % 3000;
        if (op < 6) {
          const uint64_t x = rng() % 50;
          // There are 3000 * 50 = 150000 possible pairs, so repeats do come up, and the map must
          // refuse the same ones as the set.
          ASSERT_EQ(block_on(ed.insert_pair(v, k, x)).value(), model.insert({k, x}).second) << i;
        } else if (op < 9) {
          // remove_current at the lower bound of the key.
          ASSERT_TRUE(block_on(ed.seek_ge_key(v, k)));
          auto it = model.lower_bound({k, 0});
          ASSERT_EQ(cur(ed), it == model.end() ? std::nullopt : std::optional(*it)) << i;
          ASSERT_EQ(block_on(ed.remove_current(v)).value(), it != model.end()) << i;
          if (it != model.end()) model.erase(it);
        } else {
          const uint64_t b = k + rng() % 200;
          auto lo = model.lower_bound({k, 0});
          // The largest possible value makes the model's range take in all pairs with key b, so
          // both end keys are included.
          auto hi = model.upper_bound({b, UINT64_MAX});
          // Counted before the erase, which invalidates the iterators.
          const auto want = static_cast<uint64_t>(std::distance(lo, hi));
          model.erase(lo, hi);
          PE s{k, PE::Link::none(), {}};
          PE e{b, PE::Link::none(), {}};
          ASSERT_EQ(block_on(ed.remove_range(v, s, e)).value(), want) << i;
        }
        // Runs after steps 19999, 39999 and so on, five times in all, on top of the flushes the
        // editor does by itself.
        if (i % 20000 == 19999) {
          ASSERT_TRUE(block_on(ed.flush(v)));
        }
      }
      ASSERT_EQ(ed.data_info.len, model.size());
      ASSERT_TRUE(block_on(ed.finish(v)));
      EXPECT_EQ(tree_shape(ed, v).first, ed.node_store.info().elem_count) << "no holes";
    }
    ASSERT_TRUE(block_on(c.commit()));
  }
  ASSERT_TRUE(block_on(db->sync_locked()));
  test_support::wait_contexts_done(db);
  db.reset();
  // Without registered maps, load has to rebuild this one from the stored bytes.
  collection_rw_lock::reset_for_tests();
  db = test_support::load_on(std::make_unique<test_support::MemStorage>(bytes)).value();
  auto c = block_on(db->new_write_ctx());
  auto v = block_on(c.lock());
  auto box = block_on(v.get_box(id)).value();
  auto map = block_on(PairMap::load(v, box)).value();
  auto ed = block_on(PEd::open_locked(v, map)).value();
  EXPECT_EQ(ed.data_info.len, model.size());
  ASSERT_TRUE(block_on(ed.seek_ge_key(v, 0)));
  for (const Pair& p : model) {
    ASSERT_EQ(cur(ed), p);
    (void)block_on(ed.next_then_flush(v)).value();
  }
  EXPECT_EQ(cur(ed), std::nullopt);
}

// Deletions shrink the tree: nodes left under half a chunk take their neighbours' entries
// and a root with a single entry goes.
TEST_F(BTreeCursorTest, RemovingMostOfAMapLowersItsNodeCountAndHeight) {
  for (bool compact : {false, true}) {
    auto db = mem_db();
    test_support::WriteBoxCtx w(db);
    auto& v = w.ctx();
    auto map = block_on(PairMap::create(v, w.create_box(0), 256, compact)).value();
    auto ed = block_on(PEd::open_locked(v, map)).value();
    std::set<Pair> model;
    std::mt19937_64 rng(90);
    for (uint64_t i = 0; i < 5000; ++i) {
      // 1000003 is prime and i stays far below it, so the 5000 keys are distinct and each
      // insertion adds an entry.
      const Pair p{(i * 2654435761u) % 1000003, rng() % 1000};
      model.insert(p);
      (void)block_on(ed.insert_pair(v, p.first, p.second)).value();
    }
    ASSERT_TRUE(block_on(ed.finish(v)));
    const auto [nodes0, height0] = tree_shape(ed, v);
    // Remove 90%: all but every tenth entry, so that every leaf is left under half.
    ASSERT_TRUE(block_on(ed.seek_ge_key(v, 0)));
    auto it = model.begin();
    for (uint64_t i = 0; it != model.end(); ++i) {
      ASSERT_EQ(cur(ed), *it);
      // Entries 0, 10, 20 and so on stay, which leaves 500 of 5000 spread evenly over the leaves.
      if (i % 10 != 0) {
        // Removal already puts the cursor on the following entry, so stepping here as well would
        // skip one.
        ASSERT_TRUE(block_on(ed.remove_at_cursor(v, 1, true)).value());
        it = model.erase(it);
      } else {
        (void)block_on(ed.next_then_flush(v)).value();
        ++it;
      }
    }
    ASSERT_TRUE(block_on(ed.finish(v)));
    ASSERT_TRUE(block_on(ed.finish(v))) << "a second flush lowers what the first left";
    const auto [nodes1, height1] = tree_shape(ed, v);
    EXPECT_EQ(nodes1, ed.node_store.info().elem_count) << "compact " << compact;
    // A tenth of the entries may take up to a quarter of the nodes, because merged nodes need not
    // be full.
    EXPECT_LT(nodes1 * 4, nodes0) << "compact " << compact;
    EXPECT_LT(height1, height0) << "compact " << compact;
    ASSERT_TRUE(block_on(ed.seek_ge_key(v, 0)));
    for (const Pair& p : model) {
      ASSERT_EQ(cur(ed), p);
      (void)block_on(ed.next(v)).value();
    }
    // Down to one entry: the tree keeps its leaf level.
    const uint64_t last = model.rbegin()->first;
    const auto kept =
        static_cast<uint64_t>(std::distance(model.lower_bound({last, 0}), model.end()));
    PE zero{0, PE::Link::none(), {}};
    // The end bound covers all pairs of its key, so it stops one key short of the last to spare
    // that entry.
    PE before_last{last - 1, PE::Link::none(), {}};
    ASSERT_TRUE(block_on(ed.remove_range(v, zero, before_last)));
    ASSERT_TRUE(block_on(ed.finish(v)));
    EXPECT_EQ(ed.data_info.len, kept);
    // Height 1 is a root that is itself a leaf, which matches the single stored node.
    EXPECT_EQ(ed.data_info.height, 1);
    EXPECT_EQ(ed.node_store.info().elem_count, 1u);
  }
}

TEST_F(BTreeCursorTest, FitCountStaysWithinTheRoomLeft) {
  DBBtreeDataInfo d;
  d.chunk_size = 256;
  d.value_size = 8;
  std::vector<PE> cands;
  for (uint64_t i = 0; i < 40; ++i) cands.push_back(PE::leaf(i, i));
  for (bool compact : {false, true}) {
    d.compact = compact;
    // Built from the candidates themselves, so adding them later needs no wider encoding and the
    // capacity stays as computed.
    const auto info = BTreeNodeInfo<PairShape>::from_entries(cands, d, true);
    const uint64_t cap = info.capacity(256).first;
    // Covers an empty node, a half-full one, one with room for a single entry and a full one,
    // where nothing may be taken.
    for (uint64_t present : {uint64_t{0}, cap / 2, cap - 1, cap}) {
      const auto [out, k] = PEd::fit_count(info, present, cands, 256);
      EXPECT_LE(present + k, out.capacity(256).first) << compact << " " << present;
      EXPECT_EQ(k, std::min<uint64_t>(cands.size(), cap - present)) << compact << " " << present;
    }
  }
}

}  // namespace
}  // namespace orbdb

namespace orbdb {
namespace {

// Walks a damaged pair map both ways, inserts, removes at the cursor and flushes in a
// context that is dropped; each step may fail with a DBErr, none may crash or hang.
DBResult<uint64_t> walk_damaged_pairs(const DBRef& db, BoxId id) {
  // Drops the map registered by an earlier call, so that the bytes changed since then are read
  // again.
  collection_rw_lock::reset_for_tests();
  auto c = block_on(db->new_write_ctx());
  auto v = block_on(c.lock());
  auto box = ORB_TRY(block_on(v.get_box(id)));
  auto map = ORB_TRY(block_on(PairMap::load(v, box)));
  auto ed = ORB_TRY(block_on(PEd::open_locked(v, map)));
  ORB_TRY(block_on(ed.seek_ge_key(v, 0)));
  uint64_t seen = 0;
  // The map holds at most 3000 pairs, so an intact walk ends by itself; the limit stops one that
  // damaged links send in circles.
  for (uint64_t i = 0; i < 5000 && ORB_TRY(ed.current()); ++i) {
    ++seen;
    ORB_TRY(block_on(ed.next_then_flush(v)));
  }
  ORB_TRY(block_on(ed.flush_then_seek_last(v)));
  for (uint64_t i = 0; i < 100 && ORB_TRY(block_on(ed.prev_then_flush(v))); ++i) {
  }
  // Keys reach 199 * 499 = 99301, well beyond the stored keys below 5000, so insertions land both
  // among the old entries and after them.
  for (uint64_t k = 0; k < 200; ++k) ORB_TRY(block_on(ed.insert_pair(v, k * 499, k)));
  for (uint64_t k = 0; k < 100; ++k) {
    ORB_TRY(block_on(ed.seek_ge_key(v, k * 997)));
    ORB_TRY(block_on(ed.remove_current(v)));
  }
  // Writes the changes into the context only; it is never committed, so the stored box stays as it
  // was for the next round.
  ORB_TRY(block_on(ed.finish(v)));
  return seen;
}

TEST_F(BTreeCursorTest, DamagedPairMapBytesGiveAResultOrAnError) {
  auto db = mem_db();
  BoxId id;
  {
    test_support::WriteBoxCtx w(db);
    auto box = w.create_box(0);
    id = box->id();
    auto map = block_on(PairMap::create(w.ctx(), box, 256, true)).value();
    auto ed = block_on(PEd::open_locked(w.ctx(), map)).value();
    std::mt19937_64 rng(3);
    for (int i = 0; i < 3000; ++i) (void)block_on(ed.insert_pair(w.ctx(), rng() % 5000, rng() % 9));
    ASSERT_TRUE(block_on(ed.finish(w.ctx())));
  }
  test_support::wait_contexts_done(db);
  const auto orig = test_support::read_box(db, id).value();
  ASSERT_TRUE(walk_damaged_pairs(db, id)) << "the undamaged map walks";
  test_support::wait_contexts_done(db);
  std::mt19937_64 rng(16);
  int refused = 0;
  for (int n = 0; n < 200; ++n) {
    // The first 52 bytes are each damaged once, in order; the other 148 rounds pick random
    // positions after them.
    const uint64_t pos = n < 52 ? static_cast<uint64_t>(n) : 52 + rng() % (orig.size() - 52);
    // The mask is between 1 and 255, never 0, so the byte is sure to change.
    const auto bad = static_cast<uint8_t>(orig[pos] ^ (1 + rng() % 255));
    ASSERT_TRUE(test_support::run_tx(db, {test_support::write_op(id, pos, {bad})},
                                     test_support::TxEnd::Commit));
    refused += walk_damaged_pairs(db, id).has_value() ? 0 : 1;
    test_support::wait_contexts_done(db);
    // Puts the old byte back, so each round tests one damaged byte and damage does not pile up.
    ASSERT_TRUE(test_support::run_tx(db, {test_support::write_op(id, pos, {orig[pos]})},
                                     test_support::TxEnd::Commit));
  }
  // Some damage has to be reported as an error, or the loop would not have exercised the checks on
  // stored data.
  EXPECT_GT(refused, 0);
  // Clears the registry while db still exists, since TearDown runs only after the locals of this
  // body are destroyed.
  collection_rw_lock::reset_for_tests();
}

}  // namespace
}  // namespace orbdb
