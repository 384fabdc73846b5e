// Crash safety of whole transactions: a seeded sequence of write contexts (creates, writes,
// length changes, removals, direct-access boxes), each ended by apply_and_sync and commit,
// runs on a unit that crashes at its k-th I/O, with what was not synced kept (a process
// crash), dropped or torn (a power loss). Reopening what the crash left must show exactly
// the state after the last apply_and_sync that returned, or after the one in progress when
// the cut fell past its commit point (the flag write of its second meta write, known from a
// run without a crash), for every k. For some of the cuts the recovery itself is cut at
// every point, and the open after that must still find the same state.
//
// The same cuts run over scripts of collection changes (a fixed bytes list and a cluster
// list: push, write, swap_remove, clear, set_widths, save), checked against a model of the
// elements, and over commits that grow and shrink two set-shape B-tree maps (inserts,
// removes, pop_last, a range removal that empties one), checked against a std::set per map;
// commits that change a pair-shape map (insert_pair, remove_current, remove_range, with
// merges and a root collapse), and a loose list (push, alloc with set_bytes, inner and last
// removes, a save that shrinks, and the conversion of a hand-built varint-stack index);
// bytes lists, and their compaction in the foreground and in the background (cut between
// the syncs that follow each block); a collection kind joins with a script of its own
// (CollectionScript).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "orbdb/db_collections/db_btree_map/btree_map/btree_map_editor.h"
#include "orbdb/db_collections/db_btree_map/btree_map/data_info.h"
#include "orbdb/db_collections/db_btree_map/db_const_size_btree_map.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_iter.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_rearrange.h"
#include "orbdb/db_collections/db_compact_int_cluster_list/db_compact_int_cluster_list.h"
#include "orbdb/db_collections/db_fixed_bytes_list/db_fixed_bytes_list.h"
#include "orbdb/db_collections/db_loose_list/db_loose_list.h"
#include "orbdb/db_collections/types/collection_rw_lock.h"
#include "orbdb/db_schema/db_schema.h"
#include "orbdb/db_storage/db_storage_safe_meta.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"
#include "orblib/task/block_on.h"

namespace orbdb {
namespace {

using namespace test_support;

struct BoxState {
  std::vector<uint8_t> bytes;
  DBBoxDataType type = DBBoxDataType::None;
  friend bool operator==(const BoxState&, const BoxState&) = default;
};
using State = std::map<BoxId, BoxState>;
using SharedBytes = std::shared_ptr<std::vector<uint8_t>>;

constexpr int kTransactions = 18;
constexpr uint64_t kSeed = 20261217;

// The transactions and the state after each, from a model of the id allocation (the first
// kOwnBoxes ids belong to the database; freed ids are reused last-in first-out at the apply).
struct Plan {
  std::vector<std::vector<TxOp>> txs;
  std::vector<State> states;  // states[t]: after t transactions
};

Plan make_plan() {
  std::mt19937_64 rng(kSeed);
  auto pick = [&](uint64_t n) { return rng() % n; };
  Plan plan;
  State s;
  std::vector<BoxId> free_ids;
  BoxId next = kOwnBoxes;
  plan.states.push_back(s);
  for (int t = 0; t < kTransactions; ++t) {
    std::vector<TxOp> ops;
    std::set<BoxId> touched;
    std::optional<BoxId> removed;
    const int n = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < n; ++i) {
      const uint64_t what = s.size() < 3 || t == 4 ? 0 : pick(7);
      if (what == 0) {  // create; transaction 4 makes many small boxes to grow the table
        const int count = t == 4 ? 40 : 1;
        for (int c = 0; c < count; ++c) {
          const size_t len = t == 4 ? 30 + pick(60) : pick(3500);
          BoxId id;
          if (!free_ids.empty()) {
            id = free_ids.back();
            free_ids.pop_back();
          } else {
            id = next++;
          }
          ops.push_back(create_op(pattern(static_cast<uint8_t>(rng()), len)));
          s[id] = {ops.back().bytes, DBBoxDataType::None};
          touched.insert(id);
        }
        continue;
      }
      auto it = s.begin();
      std::advance(it, static_cast<long>(pick(s.size())));
      const BoxId id = it->first;
      BoxState& box = it->second;
      if (what == 4 && !removed && !touched.contains(id)) {
        ops.push_back(remove_op(id));
        removed = id;
        continue;
      }
      if (removed == id || touched.contains(id)) continue;
      touched.insert(id);
      const bool direct = is_direct_access(static_cast<uint16_t>(box.type));
      if (what >= 5) {
        // Into direct access and back: the type changes through apply and flush; while the
        // box is direct, writes and length changes of the context never reach it.
        box.type = direct ? DBBoxDataType::Binary : DBBoxDataType::DirectAccess;
        ops.push_back(type_op(id, box.type));
        if (!box.bytes.empty()) {
          // Lands only when the box leaves direct access in this transaction.
          ops.push_back(write_op(id, 0, pattern(static_cast<uint8_t>(rng()), 1)));
          if (direct) box.bytes[0] = ops.back().bytes[0];
        }
        continue;
      }
      if (what == 1 && !box.bytes.empty()) {  // overwrite a range
        const size_t pos = pick(box.bytes.size());
        const size_t len = 1 + pick(std::min<size_t>(box.bytes.size() - pos, 900));
        auto data = pattern(static_cast<uint8_t>(rng()), len);
        if (!direct)
          std::copy(data.begin(), data.end(), box.bytes.begin() + static_cast<long>(pos));
        ops.push_back(write_op(id, pos, std::move(data)));
      } else if (what == 2) {  // grow, writing the new bytes
        const size_t old = box.bytes.size();
        const size_t len = old + 1 + pick(5000);
        auto data = pattern(static_cast<uint8_t>(rng()), len - old);
        ops.push_back(len_op(id, len));
        ops.push_back(write_op(id, old, data));
        if (!direct) box.bytes.insert(box.bytes.end(), data.begin(), data.end());
      } else {  // shrink
        const size_t len = box.bytes.empty() ? 0 : pick(box.bytes.size());
        ops.push_back(len_op(id, len));
        if (!direct) box.bytes.resize(len);
      }
    }
    if (removed) {
      s.erase(*removed);
      free_ids.push_back(*removed);
    }
    plan.txs.push_back(std::move(ops));
    plan.states.push_back(s);
  }
  return plan;
}

bool matches(const DBRef& db, const State& s) {
  if (list_used(db) != s.size() + kOwnBoxes) return false;
  for (const auto& [id, box] : s) {
    auto got = read_box(db, id);
    auto type = box_type(db, id);
    if (!got || *got != box.bytes || !type || *type != box.type) return false;
  }
  return true;
}

std::unique_ptr<StorageUnit> mem(const SharedBytes& b) {
  return std::make_unique<MemStorage>(b);
}

// Whether a loaded database shows state t of a script.
using Matches = std::function<bool(const DBRef&, int)>;
// Runs transaction t (of a script) as one write context ended by apply_and_sync and
// commit; false when it did not return.
using RunTx = std::function<bool(const DBRef&, int)>;

// The database the bytes hold, loaded; the script state it shows, or -1 (-2: its meta block
// still names backups, -3: it does not open).
int which_state(const SharedBytes& bytes, const Matches& matches_state,
                const std::vector<int>& candidates) {
  auto db = load_on(mem(bytes));
  if (!db) return -3;
  {
    // After any recovery the meta block names no backups.
    const MetaCopy v = lock_now(*db)->meta.valid();
    if (v.cache.len != 0 || v.bak.len != 0 || v.head.backup_pos != 0) return -2;
  }
  int seen = -1;
  for (int c : candidates) {
    if (matches_state(*db, c)) {
      seen = c;
      break;
    }
  }
  wait_contexts_done(*db);
  return seen;
}

// A new database: its create is not cut (it is made on an empty file, whose damage is no
// loss).
SharedBytes created() {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  EXPECT_TRUE(create_on(mem(bytes)));
  return bytes;
}

// Runs n transactions on `unit` (a new database); the transactions that returned. With a
// plan that logs writes, the operation index of each transaction's commit write (the meta
// block's flag, the last write at offset 16 before the transaction returned) goes to
// `commit_ops`.
int run_script(std::unique_ptr<StorageUnit> unit, int n, const RunTx& run, FaultPlan* faults,
               std::vector<uint64_t>* commit_ops) {
  auto db = load_on(std::move(unit));
  if (!db) return 0;
  int done = 0;
  for (int t = 0; t < n; ++t) {
    if (!run(*db, t)) break;
    ++done;
    if (commit_ops) {
      uint64_t last = 0;
      for (const auto& [op, pos] : faults->write_log) {
        if (pos == SafeMetaDup::kPos) last = op;
      }
      commit_ops->push_back(last);
    }
  }
  wait_contexts_done(*db);
  return done;
}

std::shared_ptr<FaultPlan> crash_plan(uint64_t k, CrashMode mode) {
  constexpr size_t kTorn[] = {0, 1, 20, 0, 7};  // all short of the flag byte, 43 bytes in
  auto p = std::make_shared<FaultPlan>();
  p->crash_at = k;
  p->crash_mode = mode;
  p->torn_bytes = kTorn[k % std::size(kTorn)];
  p->tear_seed = k * 31 + static_cast<uint64_t>(mode);
  return p;
}

// ORB_CRASH_STRIDE=N cuts at every Nth I/O only (the slow sanitizer runs).
uint64_t stride() {
  const char* v = std::getenv("ORB_CRASH_STRIDE");
  const uint64_t n = v ? std::strtoull(v, nullptr, 10) : 1;
  return n == 0 ? 1 : n;
}

// Cuts a script at every I/O (every stride()-th) in each crash mode and checks what a
// reopen shows; some cuts also have their recovery cut at every point. `after_dry` sees the
// bytes of the run without a crash.
void cut_everywhere(int n, const RunTx& run, const Matches& matches_state,
                    const std::function<void(const SharedBytes&)>& after_dry = {}) {
  const SharedBytes base = created();
  std::vector<uint64_t> commit_ops;
  {
    auto dry = std::make_shared<FaultPlan>();
    dry->log_writes = true;
    auto bytes = std::make_shared<std::vector<uint8_t>>(*base);
    ASSERT_EQ(
        run_script(std::make_unique<FaultUnit>(mem(bytes), dry), n, run, dry.get(), &commit_ops),
        n);
    EXPECT_EQ(which_state(bytes, matches_state, {n}), n);
    if (after_dry) after_dry(bytes);
  }
  int points = 0, recovery_points = 0, after_commit_point = 0;
  const uint64_t step = stride();
  for (uint64_t k = 0;; k += step) {
    for (const CrashMode mode : {CrashMode::Keep, CrashMode::Drop, CrashMode::Tear}) {
      auto bytes = std::make_shared<std::vector<uint8_t>>(*base);
      auto faults = crash_plan(k, mode);
      const int done = run_script(std::make_unique<FaultUnit>(mem(bytes), faults), n, run,
                                  faults.get(), nullptr);
      if (!faults->crashed) {
        ASSERT_EQ(done, n);
        EXPECT_GT(points * step, 300u);
        std::printf("transaction crash points: %d (%d past a commit point), recovery cuts: %d\n",
                    points, after_commit_point, recovery_points);
        return;
      }
      ++points;
      // The state the cut must show: the in-flight transaction's only once its flag write
      // was on the medium (issued, for a process crash; synced too, when unsynced writes may
      // be lost); with a torn sync of that write, either.
      std::vector<int> want{done};
      if (done < n) {
        const uint64_t w = commit_ops[static_cast<size_t>(done)];
        const bool landed = mode == CrashMode::Keep ? k > w : k > w + 1;
        const bool maybe = mode == CrashMode::Tear && k == w + 1;
        if (landed) want = {done + 1};
        if (maybe) want = {done, done + 1};
      }
      const SharedBytes crash = std::make_shared<std::vector<uint8_t>>(*bytes);
      const int seen = which_state(bytes, matches_state, want);
      ASSERT_GE(seen, 0) << "cut " << k << " mode " << static_cast<int>(mode) << " after " << done
                         << " commits";
      if (seen > done) ++after_commit_point;
      if (k % 17 != 5 || mode == CrashMode::Keep) continue;
      // Cut the recovery of this same crash at every point, then open once more.
      for (uint64_t j = 0;; ++j) {
        auto copy = std::make_shared<std::vector<uint8_t>>(*crash);
        auto rfaults = crash_plan(j, j % 2 == 0 ? CrashMode::Drop : CrashMode::Tear);
        (void)load_on(std::make_unique<FaultUnit>(mem(copy), rfaults));
        EXPECT_EQ(which_state(copy, matches_state, {seen}), seen) << "cut " << k << "/" << j;
        if (!rfaults->crashed) break;
        ++recovery_points;
      }
    }
  }
}

TEST(DBCrashTest, EveryCutShowsTheLastCompletedCommit) {
  const Plan plan = make_plan();
  cut_everywhere(
      kTransactions,
      [&](const DBRef& db, int t) {
        return run_tx(db, plan.txs[static_cast<size_t>(t)], TxEnd::ApplyAndSyncCommit).has_value();
      },
      [&](const DBRef& db, int c) { return matches(db, plan.states[static_cast<size_t>(c)]); },
      [](const SharedBytes& bytes) {
        // The plan outgrows the first head region, so the cuts cover chunks moved out of it.
        EXPECT_GT(lock_now(load_on(mem(bytes)).value())->storage.head_ptrs().head_size, 1024u);
      });
}

// ---- collections ----------------------------------------------------------------------

// One collection kind's script: its transactions and whether a database shows the model
// after t of them. Box ids are those the first run gave out (every run gives the same).
struct CollectionScript {
  int transactions = 0;
  RunTx run;
  Matches matches;
};

using Piece = std::vector<uint8_t>;
using FixedList = DBFixedBytesListWithMeta<DBBtreeDataInfo>;
using CL = DBCompactIntClusterList;

struct ListOp {
  enum Kind { Push, Write, SwapRemove, Clear, PushPairs, KeepFirstPair, SetWidths } kind = Push;
  uint64_t at = 0, n = 0;
  std::vector<Piece> pieces;
  std::vector<ClusterPair> pairs;
  SchemaMata widths;
};

struct ListModel {
  std::vector<Piece> elems;
  std::vector<ClusterPair> pairs;
  SchemaMata widths{1, 1};
  friend bool operator==(const ListModel&, const ListModel&) = default;
};

constexpr uint32_t kElem = 24;
constexpr int kListTransactions = 10;

uint8_t width_for(uint32_t v) {
  return v < 0x100 ? 1 : v < 0x10000 ? 2 : v < 0x1000000 ? 3 : 4;
}

SchemaMata widths_for(const std::vector<ClusterPair>& pairs) {
  SchemaMata w{1, 1};
  for (const auto& [a, b] : pairs) {
    w.w0 = std::max(w.w0, width_for(a));
    w.w1 = std::max(w.w1, width_for(b));
  }
  return w;
}

struct ListPlan {
  std::vector<std::vector<ListOp>> txs;  // txs[0] also creates both lists
  std::vector<ListModel> models;         // models[t]: after t transactions
};

ListPlan make_list_plan() {
  std::mt19937_64 rng(kSeed + 15);
  auto pick = [&](uint64_t n) { return rng() % n; };
  auto piece = [&] {
    // Trailing zeros, so that a single element is stored short.
    Piece p = pattern(static_cast<uint8_t>(rng()), kElem);
    std::fill(p.begin() + static_cast<long>(pick(kElem)), p.end(), uint8_t{0});
    return p;
  };
  ListPlan plan;
  ListModel m;
  plan.models.push_back(m);
  for (int t = 0; t < kListTransactions; ++t) {
    std::vector<ListOp> ops;
    const int count = t == 0 ? 1 : 1 + static_cast<int>(pick(3));
    for (int i = 0; i < count; ++i) {
      const uint64_t what = t == 0 ? 0 : pick(6);
      ListOp op;
      const uint64_t len = m.elems.size();
      if (what == 0 || (len == 0 && what <= 2)) {
        op.kind = ListOp::Push;
        for (uint64_t j = 0, k = m.elems.empty() ? 1 : 1 + pick(3); j < k; ++j) {
          op.pieces.push_back(piece());
        }
        m.elems.insert(m.elems.end(), op.pieces.begin(), op.pieces.end());
      } else if (what == 1) {
        op.kind = ListOp::Write;
        op.at = pick(len);
        for (uint64_t j = 0, k = 1 + pick(std::min<uint64_t>(2, len - op.at)); j < k; ++j) {
          op.pieces.push_back(piece());
          m.elems[static_cast<size_t>(op.at + j)] = op.pieces.back();
        }
      } else if (what == 2) {
        op.kind = ListOp::SwapRemove;
        op.at = pick(len);
        op.n = 1 + pick(len - op.at);
        const uint64_t e = std::min(op.n, len - op.n - op.at);
        for (uint64_t j = 0; j < e; ++j) {
          m.elems[static_cast<size_t>(op.at + j)] = m.elems[static_cast<size_t>(len - e + j)];
        }
        m.elems.resize(static_cast<size_t>(len - op.n));
      } else if (what == 3) {
        op.kind = len > 4 ? ListOp::Clear : ListOp::Push;
        if (op.kind == ListOp::Clear) {
          m.elems.clear();
        } else {
          op.pieces.push_back(piece());
          m.elems.push_back(op.pieces.back());
        }
      } else {
        // Pairs that may need wider fields: the widths grow first.
        op.kind = ListOp::PushPairs;
        const int shift = static_cast<int>(pick(4)) * 8;
        for (uint64_t j = 0, k = 1 + pick(3); j < k; ++j) {
          op.pairs.push_back({static_cast<uint32_t>(rng() >> (56 - shift)),
                              static_cast<uint32_t>(rng() >> (56 - shift / 2))});
        }
        auto all = m.pairs;
        all.insert(all.end(), op.pairs.begin(), op.pairs.end());
        op.widths = widths_for(all);
        if (op.widths != m.widths) {
          ops.push_back({ListOp::SetWidths, 0, 0, {}, {}, op.widths});
          m.widths = op.widths;
        }
        m.pairs = all;
        if (pick(4) == 0 && m.pairs.size() > 2) {
          // Narrowed back where the values allow it.
          ops.push_back(op);
          m.pairs.resize(1);
          ops.push_back({ListOp::KeepFirstPair, 0, 0, {}, {}, {}});
          ops.push_back({ListOp::SetWidths, 0, 0, {}, {}, widths_for(m.pairs)});
          m.widths = widths_for(m.pairs);
          continue;
        }
      }
      ops.push_back(op);
    }
    plan.txs.push_back(std::move(ops));
    plan.models.push_back(m);
  }
  return plan;
}

CollectionScript list_script() {
  auto plan = std::make_shared<ListPlan>(make_list_plan());
  auto ids = std::make_shared<std::vector<BoxId>>();
  CollectionScript s;
  s.transactions = kListTransactions;
  s.run = [plan, ids](const DBRef& db, int t) -> bool {
    auto ctx = orblib::block_on(db->new_write_ctx());
    {
      auto v = orblib::block_on(ctx.lock());
      if (t == 0) {
        ids->clear();
        auto fbox = orblib::block_on(v.create_box(0));
        auto cbox = orblib::block_on(v.create_box(0));
        if (!fbox || !cbox) return false;
        ids->push_back((*fbox)->id());
        ids->push_back((*cbox)->id());
        if (!orblib::block_on(FixedList::create(v, *fbox, kElem, DBBtreeDataInfo{}, {})) ||
            !orblib::block_on(CL::create(v, *cbox, {1, 1}))) {
          return false;
        }
      }
      auto fbox = orblib::block_on(v.get_box((*ids)[0]));
      auto cbox = orblib::block_on(v.get_box((*ids)[1]));
      if (!fbox || !cbox) return false;
      auto fl = orblib::block_on(FixedList::open(v, *fbox));
      auto cl = orblib::block_on(CL::open(v, *cbox));
      if (!fl || !cl) return false;
      auto fg = orblib::block_on(fl->lock(v));
      auto cg = orblib::block_on(cl->lock(v));
      if (!fg || !cg) return false;
      for (const ListOp& op : plan->txs[static_cast<size_t>(t)]) {
        DBResult<void> r;
        switch (op.kind) {
          case ListOp::Push:
            r = orblib::block_on(FixedList::push(*fg, v, op.pieces));
            break;
          case ListOp::Write:
            r = orblib::block_on(FixedList::write(*fg, v, op.at, op.pieces));
            break;
          case ListOp::SwapRemove:
            r = orblib::block_on(FixedList::swap_remove(*fg, v, op.at, op.n));
            break;
          case ListOp::Clear:
            r = orblib::block_on(FixedList::clear(*fg, v));
            break;
          case ListOp::PushPairs:
            r = orblib::block_on(CL::push(*cg, v, op.pairs, cg->meta()));
            break;
          case ListOp::KeepFirstPair: {
            auto all = orblib::block_on(CL::read_all(*cg, v, cg->meta()));
            if (!all) return false;
            all->resize(1);
            r = orblib::block_on(CL::List::clear(*cg, v));
            if (r) r = CL::List::set_elem_size(*cg, 0);
            if (r) r = orblib::block_on(CL::push(*cg, v, *all, cg->meta()));
            break;
          }
          case ListOp::SetWidths:
            r = orblib::block_on(CL::set_widths(*cg, v, op.widths, cg->meta()));
            cg->meta() = op.widths;
            cg->set_meta_changed();
            break;
        }
        if (!r) return false;
      }
      if (!orblib::block_on(FixedList::save(*fg, v)) || !orblib::block_on(CL::List::save(*cg, v))) {
        return false;
      }
      if (!orblib::block_on(v.apply_and_sync())) return false;
    }
    return orblib::block_on(ctx.commit()).has_value();
  };
  s.matches = [plan, ids](const DBRef& db, int t) -> bool {
    const ListModel& m = plan->models[static_cast<size_t>(t)];
    if (t == 0) return list_used(db) == kOwnBoxes;
    auto ctx = orblib::block_on(db->new_write_ctx());
    bool ok = false;
    {
      auto v = orblib::block_on(ctx.lock());
      auto fbox = orblib::block_on(v.get_box((*ids)[0]));
      auto cbox = orblib::block_on(v.get_box((*ids)[1]));
      if (!fbox || !cbox) return false;
      auto fl = orblib::block_on(FixedList::open(v, *fbox));
      auto cl = orblib::block_on(CL::open(v, *cbox));
      if (!fl || !cl) return false;
      auto fg = orblib::block_on(fl->lock(v));
      auto cg = orblib::block_on(cl->lock(v));
      if (!fg || !cg) return false;
      auto elems = orblib::block_on(FixedList::read(*fg, v, 0, fg->info().elem_count));
      auto pairs = orblib::block_on(CL::read_all(*cg, v, cg->meta()));
      std::vector<uint8_t> want;
      for (const Piece& p : m.elems) want.insert(want.end(), p.begin(), p.end());
      ok = elems && pairs && *elems == want && *pairs == m.pairs && cg->meta() == m.widths;
    }
    (void)orblib::block_on(ctx.commit());
    return ok && list_used(db) == kOwnBoxes + 2;
  };
  return s;
}

// ---- B-tree maps: two set-shape maps in 256-byte chunks, several levels deep ----------

struct MapOp {
  enum Kind { Insert, Remove, PopLast, RemoveAll } kind = Insert;
  size_t map = 0;
  std::vector<uint64_t> keys;  // Insert, Remove; PopLast: its count in keys[0]
};

struct MapPlan {
  std::vector<std::vector<MapOp>> txs;
  std::vector<std::array<std::set<uint64_t>, 2>> models;  // models[t]: after t transactions
};

constexpr int kMapTransactions = 4;

MapPlan make_map_plan() {
  std::mt19937_64 rng(kSeed + 16);
  MapPlan plan;
  std::array<std::set<uint64_t>, 2> m;
  plan.models.push_back(m);
  auto keys = [&](size_t n) {
    std::vector<uint64_t> k(n);
    for (auto& x : k) x = rng() % 1000;
    return k;
  };
  for (int t = 0; t < kMapTransactions; ++t) {
    std::vector<MapOp> ops;
    for (size_t map = 0; map < 2; ++map) {
      if (t == 2 && map == 1) {
        ops.push_back({MapOp::RemoveAll, map, {}});
        m[map].clear();
        continue;
      }
      MapOp ins{MapOp::Insert, map, keys(t == 0 ? 450 - map * 350 : 40)};
      for (uint64_t k : ins.keys) m[map].insert(k);
      ops.push_back(ins);
      if (t == 0) continue;
      MapOp rem{MapOp::Remove, map, keys(40)};
      for (uint64_t k : rem.keys) m[map].erase(k);
      ops.push_back(rem);
      const uint64_t pops = rng() % 20;
      for (uint64_t i = 0; i < pops && !m[map].empty(); ++i) m[map].erase(std::prev(m[map].end()));
      ops.push_back({MapOp::PopLast, map, {pops}});
    }
    plan.txs.push_back(std::move(ops));
    plan.models.push_back(m);
  }
  return plan;
}

using MapEd = BTreeMapEditor<SetShape>;
using SetMap = DBConstSizeBTreeMap<SetShape>;

bool apply_map_op(MapEd& ed, DBContextWriteView& v, const MapOp& op) {
  using E = BTreeEntry<SetShape>;
  switch (op.kind) {
    case MapOp::Insert:
      for (uint64_t k : op.keys) {
        if (!orblib::block_on(ed.insert(v, k))) return false;
      }
      return true;
    case MapOp::Remove:
      for (uint64_t k : op.keys) {
        if (!orblib::block_on(ed.remove(v, k))) return false;
      }
      return true;
    case MapOp::PopLast:
      for (uint64_t i = 0; i < op.keys[0]; ++i) {
        if (!orblib::block_on(ed.pop_last(v))) return false;
      }
      return true;
    case MapOp::RemoveAll:
      return orblib::block_on(ed.remove_range(v, E{0, E::Link::none(), {}}, std::nullopt))
          .has_value();
  }
  return false;
}

// The map holds exactly the model, read by seek_first and pop_last, and its node store
// holds exactly the nodes reachable from the root.
bool map_matches(MapEd& ed, DBContextWriteView& v, const std::set<uint64_t>& model) {
  uint64_t nodes = 0;
  if (ed.data_info.height > 0) {
    std::vector<uint64_t> todo{ed.data_info.root};
    while (!todo.empty()) {
      auto n = orblib::block_on(ed.read_node(v, todo.back()));
      todo.pop_back();
      if (!n) return false;
      ++nodes;
      if (!n->leaf) {
        for (const auto& e : n->entries) todo.push_back(e.link.trunk_value());
      }
    }
  }
  if (nodes != ed.node_store.info().elem_count || ed.data_info.len != model.size()) return false;
  auto first = orblib::block_on(ed.seek_first(v));
  if (!first || *first != !model.empty()) return false;
  if (*first && ed.entry_at_cursor().key != *model.begin()) return false;
  for (auto it = model.rbegin(); it != model.rend(); ++it) {
    auto k = orblib::block_on(ed.pop_last(v));
    if (!k || *k != std::optional(*it)) return false;
  }
  auto end = orblib::block_on(ed.pop_last(v));
  return end && !*end;
}

CollectionScript map_script() {
  auto plan = std::make_shared<MapPlan>(make_map_plan());
  auto ids = std::make_shared<std::vector<BoxId>>();
  CollectionScript s;
  s.transactions = kMapTransactions;
  s.run = [plan, ids](const DBRef& db, int t) -> bool {
    auto ctx = orblib::block_on(db->new_write_ctx());
    {
      auto v = orblib::block_on(ctx.lock());
      if (t == 0) {
        ids->clear();
        for (int i = 0; i < 2; ++i) {
          auto box = orblib::block_on(v.create_box(0));
          if (!box || !orblib::block_on(SetMap::create(v, *box, 256, false))) return false;
          ids->push_back((*box)->id());
        }
      }
      for (size_t map = 0; map < 2; ++map) {
        auto box = orblib::block_on(v.get_box((*ids)[map]));
        if (!box) return false;
        auto m = orblib::block_on(SetMap::load(v, *box));
        if (!m) return false;
        auto ed = orblib::block_on(MapEd::open_locked(v, *m));
        if (!ed) return false;
        for (const MapOp& op : plan->txs[static_cast<size_t>(t)]) {
          if (op.map == map && !apply_map_op(*ed, v, op)) return false;
        }
        if (!orblib::block_on(ed->finish(v))) return false;
        // The first map is three levels deep from the start.
        if (t == 0 && map == 0 && ed->data_info.height < 3) return false;
      }
      if (!orblib::block_on(v.apply_and_sync())) return false;
    }
    return orblib::block_on(ctx.commit()).has_value();
  };
  s.matches = [plan, ids](const DBRef& db, int t) -> bool {
    if (t == 0) return list_used(db) == kOwnBoxes;
    bool ok = true;
    {
      auto ctx = orblib::block_on(db->new_write_ctx());
      auto v = orblib::block_on(ctx.lock());
      for (size_t map = 0; map < 2 && ok; ++map) {
        auto box = orblib::block_on(v.get_box((*ids)[map]));
        if (!box) return false;
        auto m = orblib::block_on(SetMap::load(v, *box));
        if (!m) return false;
        auto ed = orblib::block_on(MapEd::open_locked(v, *m));
        if (!ed) return false;
        ok = map_matches(*ed, v, plan->models[static_cast<size_t>(t)][map]);
      }
      // Dropped: the pops are undone.
    }
    wait_contexts_done(db);
    return ok && list_used(db) == kOwnBoxes + 2;
  };
  return s;
}

// ---- a pair-shape B-tree map in 256-byte chunks ----------------------------------------

using Pair = std::pair<uint64_t, uint64_t>;
using PairEd = BTreeMapEditor<PairShape>;
using PairMap = DBConstSizeBTreeMap<PairShape>;
constexpr int kPairTransactions = 4;

struct PairOp {
  enum Kind { Insert, RemoveAt, RemoveRange } kind = Insert;
  uint64_t a = 0, b = 0;  // Insert: (key, value); RemoveAt: the key sought; range: [a, b]
};

struct PairPlan {
  std::vector<std::vector<PairOp>> txs;
  std::vector<std::set<Pair>> models;
};

PairPlan make_pair_plan() {
  std::mt19937_64 rng(kSeed + 17);
  PairPlan plan;
  std::set<Pair> m;
  plan.models.push_back(m);
  for (int t = 0; t < kPairTransactions; ++t) {
    std::vector<PairOp> ops;
    const int inserts = t == 0 ? 450 : 40;
    for (int i = 0; i < inserts; ++i) {
      const Pair p{rng() % 2000, rng() % 4};
      ops.push_back({PairOp::Insert, p.first, p.second});
      m.insert(p);
    }
    for (int i = 0; i < (t == 0 ? 0 : 50); ++i) {
      const uint64_t k = rng() % 2000;
      ops.push_back({PairOp::RemoveAt, k, 0});
      auto it = m.lower_bound({k, 0});
      if (it != m.end()) m.erase(it);
    }
    if (t == 2) {
      // Most of the map: merges, released neighbours and a lower root.
      ops.push_back({PairOp::RemoveRange, 100, 1900});
      m.erase(m.lower_bound({100, 0}), m.upper_bound({1900, UINT64_MAX}));
    }
    plan.txs.push_back(std::move(ops));
    plan.models.push_back(m);
  }
  return plan;
}

bool apply_pair_op(PairEd& ed, DBContextWriteView& v, const PairOp& op) {
  using E = BTreeEntry<PairShape>;
  switch (op.kind) {
    case PairOp::Insert:
      return orblib::block_on(ed.insert_pair(v, op.a, op.b)).has_value();
    case PairOp::RemoveAt:
      return orblib::block_on(ed.seek_ge_key(v, op.a)).has_value() &&
             orblib::block_on(ed.remove_current(v)).has_value();
    case PairOp::RemoveRange:
      return orblib::block_on(
                 ed.remove_range(v, E{op.a, E::Link::none(), {}}, E{op.b, E::Link::none(), {}}))
          .has_value();
  }
  return false;
}

// The map walks as the model, and its node store holds exactly the reachable nodes.
bool pair_matches(PairEd& ed, DBContextWriteView& v, const std::set<Pair>& model) {
  uint64_t nodes = 0;
  if (ed.data_info.height > 0) {
    std::vector<uint64_t> todo{ed.data_info.root};
    while (!todo.empty()) {
      auto n = orblib::block_on(ed.read_node(v, todo.back()));
      todo.pop_back();
      if (!n) return false;
      ++nodes;
      if (!n->leaf) {
        for (const auto& e : n->entries) todo.push_back(e.link.trunk_value());
      }
    }
  }
  if (nodes != ed.node_store.info().elem_count || ed.data_info.len != model.size()) return false;
  if (!orblib::block_on(ed.seek_ge_key(v, 0))) return false;
  for (const Pair& p : model) {
    auto c = ed.current();
    if (!c || *c != std::optional(p)) return false;
    if (!orblib::block_on(ed.next(v))) return false;
  }
  auto end = ed.current();
  return end && !*end;
}

CollectionScript pair_script() {
  auto plan = std::make_shared<PairPlan>(make_pair_plan());
  auto ids = std::make_shared<std::vector<BoxId>>();
  CollectionScript s;
  s.transactions = kPairTransactions;
  s.run = [plan, ids](const DBRef& db, int t) -> bool {
    auto ctx = orblib::block_on(db->new_write_ctx());
    {
      auto v = orblib::block_on(ctx.lock());
      if (t == 0) {
        ids->clear();
        auto box = orblib::block_on(v.create_box(0));
        if (!box || !orblib::block_on(PairMap::create(v, *box, 256, false))) return false;
        ids->push_back((*box)->id());
      }
      auto box = orblib::block_on(v.get_box((*ids)[0]));
      if (!box) return false;
      auto m = orblib::block_on(PairMap::load(v, *box));
      if (!m) return false;
      auto ed = orblib::block_on(PairEd::open_locked(v, *m));
      if (!ed) return false;
      const uint8_t height = ed->data_info.height;
      for (const PairOp& op : plan->txs[static_cast<size_t>(t)]) {
        if (!apply_pair_op(*ed, v, op)) return false;
      }
      if (!orblib::block_on(ed->finish(v))) return false;
      if (t == 0 && ed->data_info.height < 3) return false;
      if (t == 2 && ed->data_info.height >= height) return false;  // the root came down
      if (!orblib::block_on(v.apply_and_sync())) return false;
    }
    return orblib::block_on(ctx.commit()).has_value();
  };
  s.matches = [plan, ids](const DBRef& db, int t) -> bool {
    if (t == 0) return list_used(db) == kOwnBoxes;
    bool ok = true;
    {
      auto ctx = orblib::block_on(db->new_write_ctx());
      auto v = orblib::block_on(ctx.lock());
      auto box = orblib::block_on(v.get_box((*ids)[0]));
      if (!box) return false;
      auto m = orblib::block_on(PairMap::load(v, *box));
      if (!m) return false;
      auto ed = orblib::block_on(PairEd::open_locked(v, *m));
      if (!ed) return false;
      ok = pair_matches(*ed, v, plan->models[static_cast<size_t>(t)]);
    }
    wait_contexts_done(db);
    return ok;
  };
  return s;
}

// ---- a loose list of 16-byte slots ------------------------------------------------------

using Loose = DBLooseListCoreWithMeta<loose_list::MInfo<>>;
constexpr int kLooseTransactions = 5;

struct LooseModel {
  std::map<uint64_t, Piece> slots;
  uint64_t count = 0;
  uint64_t smallest_free() const {
    for (uint64_t i = 0; i < count; ++i) {
      if (!slots.contains(i)) return i;
    }
    return count;
  }
};

Piece loose_elem(uint64_t i, int t) {
  return Piece(16, static_cast<uint8_t>(i * 7 + static_cast<uint64_t>(t)));
}

// Transaction t on the guard, checked against (and applied to) the model.
bool loose_tx(Loose::Guard& g, DBContextWriteView& v, int t, LooseModel& m) {
  auto push = [&](uint64_t i) {
    const uint64_t want = m.smallest_free();
    auto got = orblib::block_on(g.push(v, loose_elem(i, t), 1));
    if (!got || *got != want) return false;
    m.slots[want] = loose_elem(i, t);
    m.count = std::max(m.count, want + 1);
    return true;
  };
  auto remove = [&](uint64_t i) {
    auto got = orblib::block_on(g.remove(v, i));
    if (!got || !*got) return false;
    m.slots.erase(i);
    if (i + 1 == m.count) m.count = i;
    return true;
  };
  switch (t) {
    case 0:
      for (uint64_t i = 0; i < 40; ++i) {
        if (!push(i)) return false;
      }
      return true;
    case 1:  // inner and last removes, then reuse by alloc + set_bytes and push
      for (uint64_t i : {3, 17, 39, 8}) {
        if (!remove(i)) return false;
      }
      for (uint64_t i = 0; i < 2; ++i) {
        const uint64_t want = m.smallest_free();
        auto a = orblib::block_on(g.alloc(v));
        if (!a || *a != want) return false;
        auto w = orblib::block_on(g.set_bytes(v, *a, loose_elem(*a, t), 2));
        if (!w || !*w) return false;
        m.slots[want] = loose_elem(*a, t);
        m.count = std::max(m.count, want + 1);
      }
      return push(100);
    case 2:  // free the slots before the end, then the end: the save drops them all
      for (uint64_t i : {30, 31, 38, 37, 36, 35, 34, 33, 32}) {
        if (!remove(i)) return false;
      }
      return true;
    case 3: {
      // An older store's index: the free numbers as a varint stack in place of the map.
      std::vector<uint8_t> data;
      uint64_t n = 0;
      for (uint64_t i = 0; i < m.count; ++i) {
        if (m.slots.contains(i)) continue;
        std::array<uint8_t, 10> b{};
        auto len = orblib::varint::write_u64_backward(i, b);
        if (!len) return false;
        data.insert(data.end(), b.end() - static_cast<long>(*len), b.end());
        ++n;
      }
      auto box = orblib::block_on(v.create_box(0));
      if (!box) return false;
      if (!orblib::block_on(db_collection_common::init_box_type(v, *box, CollectionKind{7}))) {
        return false;
      }
      DBVarintStack::Box sb(*box);
      if (!orblib::block_on(sb.write_meta(v, db_varint_stack::MInfo{data.size(), n})) ||
          !orblib::block_on(sb.write(v, 0, data))) {
        return false;
      }
      // The map goes first: the editor that holds its lock is dropped with the index.
      g.index.reset();
      if (!orblib::block_on(db_schema::remove_collection(v, g.info().index_box))) return false;
      g.info().index_box = static_cast<uint32_t>((*box)->id());
      return true;
    }
    case 4:  // the first push converts the stack
      for (uint64_t i = 0; i < 3; ++i) {
        if (!push(200 + i)) return false;
      }
      return true;
  }
  return false;
}

std::vector<LooseModel> loose_models() {
  std::vector<LooseModel> out{LooseModel{}};
  LooseModel m;
  // Replays the script on the model alone: the same choices as loose_tx makes.
  for (int t = 0; t < kLooseTransactions; ++t) {
    auto push = [&](uint64_t i) {
      const uint64_t want = m.smallest_free();
      m.slots[want] = loose_elem(i, t);
      m.count = std::max(m.count, want + 1);
    };
    auto remove = [&](uint64_t i) {
      m.slots.erase(i);
      if (i + 1 == m.count) m.count = i;
    };
    if (t == 0) {
      for (uint64_t i = 0; i < 40; ++i) push(i);
    } else if (t == 1) {
      for (uint64_t i : {3, 17, 39, 8}) remove(i);
      for (int i = 0; i < 2; ++i) {
        const uint64_t want = m.smallest_free();
        m.slots[want] = loose_elem(want, t);
        m.count = std::max(m.count, want + 1);
      }
      push(100);
    } else if (t == 2) {
      for (uint64_t i : {30, 31, 38, 37, 36, 35, 34, 33, 32}) remove(i);
    } else if (t == 4) {
      for (uint64_t i = 0; i < 3; ++i) push(200 + i);
    }
    // The save drops trailing free slots.
    while (m.count > 0 && !m.slots.contains(m.count - 1)) --m.count;
    out.push_back(m);
  }
  return out;
}

CollectionScript loose_script() {
  auto models = std::make_shared<std::vector<LooseModel>>(loose_models());
  auto ids = std::make_shared<std::vector<BoxId>>();
  auto live = std::make_shared<LooseModel>();
  CollectionScript s;
  s.transactions = kLooseTransactions;
  s.run = [models, ids, live](const DBRef& db, int t) -> bool {
    auto ctx = orblib::block_on(db->new_write_ctx());
    {
      auto v = orblib::block_on(ctx.lock());
      std::optional<Loose> list;
      if (t == 0) {
        ids->clear();
        *live = LooseModel{};
        auto box = orblib::block_on(v.create_box(0));
        if (!box) return false;
        auto l = orblib::block_on(Loose::create(v, *box, 16));
        if (!l) return false;
        list = std::move(*l);
        ids->push_back((*box)->id());
      } else {
        auto box = orblib::block_on(v.get_box((*ids)[0]));
        if (!box) return false;
        auto l = orblib::block_on(Loose::open(v, *box, 16));
        if (!l) return false;
        list = std::move(*l);
      }
      {
        auto g = orblib::block_on(list->lock(v));
        if (!g) return false;
        if (!loose_tx(*g, v, t, *live)) return false;
        if (!orblib::block_on(g->save(v))) return false;
        while (live->count > 0 && !live->slots.contains(live->count - 1)) --live->count;
        const LooseModel& want = (*models)[static_cast<size_t>(t) + 1];
        if (g->count() != want.count || live->slots != want.slots) return false;
      }
      if (!orblib::block_on(v.apply_and_sync())) return false;
    }
    return orblib::block_on(ctx.commit()).has_value();
  };
  s.matches = [models, ids](const DBRef& db, int t) -> bool {
    if (t == 0) return list_used(db) == kOwnBoxes;
    const LooseModel& m = (*models)[static_cast<size_t>(t)];
    bool ok = true;
    {
      auto ctx = orblib::block_on(db->new_write_ctx());
      auto v = orblib::block_on(ctx.lock());
      auto box = orblib::block_on(v.get_box((*ids)[0]));
      if (!box) return false;
      auto list = orblib::block_on(Loose::open(v, *box, 16));
      if (!list) return false;
      auto g = orblib::block_on(list->lock(v));
      if (!g || g->count() != m.count) return false;
      for (uint64_t i = 0; i < m.count && ok; ++i) {
        auto got = orblib::block_on(g->get(v, i));
        const auto it = m.slots.find(i);
        ok = got && got->has_value() == (it != m.slots.end()) &&
             (!*got || (*got)->first == it->second);
      }
      // The index form tells state 4 (a stack) from state 5 (a map again).
      auto ib = orblib::block_on(v.get_box(g->info().index_box));
      if (!ib) return false;
      const bool stack = orblib::block_on(db_box::data_type(*ib, v)) == DBBoxDataType::VarintStack;
      ok = ok && stack == (t == 4);
    }
    wait_contexts_done(db);
    return ok;
  };
  return s;
}

// ---- storage rearrange steps between box commits -------------------------------------------

// Boxes of every class below 256 KiB, most of them removed, then forced rearrange steps (one
// with a small byte budget, so it stops part-way) between further commits. A step changes no
// value: the model is the boxes' bytes after each commit.
struct SweepTx {
  std::vector<TxOp> ops;
  bool step = false;  // a rearrange step instead of a commit
  std::optional<uint64_t> budget;
  bool must_move = false;
};

CollectionScript sweep_script() {
  auto txs = std::make_shared<std::vector<SweepTx>>();
  auto states = std::make_shared<std::vector<State>>(1);
  State s;
  auto commit = [&](std::vector<TxOp> ops, const State& next) {
    txs->push_back({std::move(ops), false, std::nullopt, false});
    states->push_back(next);
    s = next;
  };
  auto step = [&](std::optional<uint64_t> budget, bool must_move) {
    txs->push_back({{}, true, budget, must_move});
    states->push_back(s);
  };
  // Box i gets id kOwnBoxes + i: nothing is freed before the creates.
  auto id = [](int i) { return static_cast<BoxId>(kOwnBoxes + i); };
  constexpr int kBoxes = 20;
  State next;
  std::vector<TxOp> ops;
  for (int i = 0; i < kBoxes; ++i) {
    const size_t len = i % 7 == 3   ? 40000
                       : i % 4 == 0 ? 600 + 97 * i
                       : i % 4 == 1 ? 20 + 17 * i
                                    : 5000 + 131 * i;
    ops.push_back(create_op(pattern(static_cast<uint8_t>(i * 11), len)));
    next[id(i)] = {ops.back().bytes, DBBoxDataType::None};
  }
  commit(std::move(ops), next);
  ops.clear();
  for (int i = 0; i < kBoxes; ++i) {
    if (i % 3 == 0) continue;
    ops.push_back(remove_op(id(i)));
    next.erase(id(i));
  }
  ops.push_back(write_op(id(0), 10, pattern(200, 300)));
  std::copy_n(ops.back().bytes.begin(), 300, next[id(0)].bytes.begin() + 10);
  commit(std::move(ops), next);
  step(std::nullopt, true);
  ops.clear();
  ops.push_back(len_op(id(3), next[id(3)].bytes.size() + 6000));
  ops.push_back(write_op(id(3), next[id(3)].bytes.size(), pattern(201, 6000)));
  next[id(3)].bytes.insert(next[id(3)].bytes.end(), ops.back().bytes.begin(),
                           ops.back().bytes.end());
  ops.push_back(len_op(id(6), 100));
  next[id(6)].bytes.resize(100);
  commit(std::move(ops), next);
  ops.clear();
  for (const BoxId b : {id(0), id(12)}) {
    ops.push_back(remove_op(b));
    next.erase(b);
  }
  commit(std::move(ops), next);
  step(uint64_t{2048}, true);
  step(std::nullopt, false);

  CollectionScript out;
  out.transactions = static_cast<int>(txs->size());
  out.run = [txs](const DBRef& db, int t) -> bool {
    const SweepTx& tx = (*txs)[static_cast<size_t>(t)];
    if (!tx.step) return run_tx(db, tx.ops, TxEnd::ApplyAndSyncCommit).has_value();
    auto r = orblib::block_on(db->rearrange_step(tx.budget));
    return r && (!tx.must_move || r->moved_bytes > 0);
  };
  out.matches = [states](const DBRef& db, int t) -> bool {
    return matches(db, (*states)[static_cast<size_t>(t)]);
  };
  return out;
}

// ---- bytes lists, without compression and with LZ4 -------------------------------------

constexpr int kBytesListTransactions = 4;

struct BLOp {
  enum Kind { Push, Set, Remove } kind = Push;
  uint64_t row = 0;  // Push: the row index it must get (the smallest free one)
  Piece value;
};
using BLModel = std::map<uint64_t, Piece>;

struct BLPlan {
  std::vector<std::vector<BLOp>> txs;
  std::vector<BLModel> models;  // models[t]: after t transactions
};

// Inline values (empty ones too), values of one piece and of up to three; sets that stay in
// place, move within the block, go inline or leave it; removes that leave holes and one that
// dissolves a block. Half the values are text-like (LZ4 shrinks them).
BLPlan make_bytes_list_plan() {
  using K = BLOp::Kind;
  auto value = [](uint8_t seed, size_t n) {
    Piece p = pattern(seed, n);
    if (seed % 2 == 0) {
      for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>("ab cd "[(i / 3 + seed) % 6]);
    }
    return p;
  };
  const std::vector<std::vector<BLOp>> txs = {
      {{K::Push, 0, value(1, 7)},
       {K::Push, 1, {}},
       {K::Push, 2, value(2, 100)},
       {K::Push, 3, value(3, 2200)},
       {K::Push, 4, value(4, 200)},
       {K::Push, 5, value(6, 4200)}},
      {{K::Set, 2, value(7, 30)},
       {K::Set, 4, value(8, 350)},
       {K::Set, 0, value(10, 300)},
       {K::Set, 3, value(11, 5)},
       {K::Push, 6, value(12, 15)}},
      {{K::Remove, 5, {}},
       {K::Remove, 1, {}},
       {K::Set, 6, value(14, 2100)},
       {K::Push, 1, value(15, 40)}},
      {{K::Remove, 2, {}},
       {K::Remove, 4, {}},
       {K::Set, 0, value(16, 16)},
       {K::Push, 2, value(18, 2100)}},
  };
  BLPlan plan;
  BLModel m;
  plan.models.push_back(m);
  for (const auto& ops : txs) {
    for (const BLOp& op : ops) {
      if (op.kind == K::Remove) {
        m.erase(op.row);
      } else {
        m[op.row] = op.value;
      }
    }
    plan.txs.push_back(ops);
    plan.models.push_back(m);
  }
  return plan;
}

bool bytes_list_tx(BytesListCoreEditor& ed, DBContextWriteView& v, const std::vector<BLOp>& ops) {
  for (const BLOp& op : ops) {
    if (op.kind == BLOp::Push) {
      auto r = orblib::block_on(ed.push(v, op.value));
      if (!r || *r != op.row) return false;
    } else if (op.kind == BLOp::Set) {
      auto r = orblib::block_on(ed.set(v, op.value, op.row));
      if (!r || !*r) return false;
    } else {
      auto r = orblib::block_on(ed.remove(v, op.row));
      if (!r || !*r) return false;
    }
  }
  return orblib::block_on(ed.save(v)).has_value();
}

// Every value once through the iterator, and the same through get.
bool bytes_list_matches(const BytesListCore& list, DBContextWriteView& v, const BLModel& m) {
  BLModel seen;
  {
    auto it = orblib::block_on(list.val_iter(v));
    if (!it) return false;
    while (true) {
      auto n = orblib::block_on(it->next(v));
      if (!n) return false;
      if (!*n) break;
      if (!seen.emplace((*n)->first, Piece((*n)->second.begin(), (*n)->second.end())).second) {
        return false;
      }
    }
  }
  if (seen != m) return false;
  auto ed = orblib::block_on(BytesListCoreEditor::open(list, v));
  if (!ed) return false;
  const uint64_t end = m.empty() ? 2 : m.rbegin()->first + 2;
  for (uint64_t i = 0; i < end; ++i) {
    auto g = orblib::block_on(ed->get(v, i));
    if (!g || g->has_value() != m.contains(i)) return false;
    if (*g && !std::ranges::equal(**g, m.at(i))) return false;
  }
  return true;
}

CollectionScript bytes_list_script() {
  auto plan = std::make_shared<BLPlan>(make_bytes_list_plan());
  auto ids = std::make_shared<std::vector<BoxId>>();
  CollectionScript s;
  s.transactions = kBytesListTransactions;
  s.run = [plan, ids](const DBRef& db, int t) -> bool {
    auto ctx = orblib::block_on(db->new_write_ctx());
    {
      auto v = orblib::block_on(ctx.lock());
      if (t == 0) ids->clear();
      for (const uint8_t method : {0, 4}) {
        std::optional<BytesListCore> list;
        if (t == 0) {
          auto box = orblib::block_on(v.create_box(0));
          if (!box) return false;
          BytesListCfg cfg;
          cfg.compress_method = method;
          auto l = orblib::block_on(BytesListLoose::create(v, *box, cfg));
          if (!l) return false;
          list = std::move(*l);
          ids->push_back((*box)->id());
        } else {
          auto box = orblib::block_on(v.get_box((*ids)[method == 0 ? 0 : 1]));
          if (!box) return false;
          auto l = orblib::block_on(BytesListLoose::load(v, *box));
          if (!l) return false;
          list = std::move(*l);
        }
        auto ed = orblib::block_on(BytesListCoreEditor::open(*list, v));
        if (!ed || !bytes_list_tx(*ed, v, plan->txs[static_cast<size_t>(t)])) return false;
      }
      if (!orblib::block_on(v.apply_and_sync())) return false;
    }
    return orblib::block_on(ctx.commit()).has_value();
  };
  s.matches = [plan, ids](const DBRef& db, int t) -> bool {
    if (t == 0) return list_used(db) == kOwnBoxes;
    bool ok = true;
    {
      auto ctx = orblib::block_on(db->new_write_ctx());
      auto v = orblib::block_on(ctx.lock());
      for (size_t i = 0; i < 2 && ok; ++i) {
        auto box = orblib::block_on(v.get_box((*ids)[i]));
        if (!box) return false;
        auto list = orblib::block_on(BytesListLoose::load(v, *box));
        ok = list && bytes_list_matches(*list, v, plan->models[static_cast<size_t>(t)]);
      }
    }
    wait_contexts_done(db);
    return ok;
  };
  return s;
}

// ---- bytes-list compaction, in the foreground and in the background -------------------

// Blocks of three 600-byte values and of one 1200-byte value; removes leave three of them
// roomy and a free slot below the tail. The foreground compaction runs in a transaction that
// only sets a value to its own bytes, the background's runs after it (every run committed),
// then an edit of the compacted list. Compaction changes no value: the model after the
// removes holds through both, and every sync between their blocks leaves it readable.
CollectionScript compaction_script() {
  struct Plan {
    BoxId id = 0;
    std::vector<BLModel> models;  // models[t]: after t transactions
  };
  auto plan = std::make_shared<Plan>();
  BLModel m;
  plan->models.push_back(m);
  auto value = [](uint64_t row, size_t n) { return pattern(static_cast<uint8_t>(row * 7), n); };
  // Blocks 0..3 of three values, 4..6 of one.
  for (uint64_t r = 0; r < 15; ++r) m[r] = value(r, r < 12 ? 600 : 1200);
  plan->models.push_back(m);
  for (const uint64_t r : {1, 2, 4, 5, 7, 8, 12}) m.erase(r);
  for (int t = 0; t < 3; ++t) plan->models.push_back(m);  // removes, foreground, background
  m[1] = value(1, 700);
  m[2] = value(2, 9);
  m.erase(0);
  plan->models.push_back(m);

  CollectionScript s;
  s.transactions = 5;
  s.run = [plan](const DBRef& db, int t) -> bool {
    if (t == 3) {
      // The background's runs, each long enough to finish, so every run does the same.
      auto r = orblib::block_on(
          bytes_list_rearrange::background_runs(db, plan->id, std::chrono::hours(1)));
      return r && !r->busy && r->total.emptied > 0 && r->total.relocated > 0;
    }
    auto ctx = orblib::block_on(db->new_write_ctx());
    {
      auto v = orblib::block_on(ctx.lock());
      std::optional<BytesListCore> list;
      if (t == 0) {
        auto box = orblib::block_on(v.create_box(0));
        if (!box) return false;
        plan->id = (*box)->id();
        BytesListCfg cfg;
        cfg.compress_method = 0;
        auto l = orblib::block_on(BytesListLoose::create(v, *box, cfg));
        if (!l) return false;
        list = std::move(*l);
      } else {
        auto box = orblib::block_on(v.get_box(plan->id));
        if (!box) return false;
        auto l = orblib::block_on(BytesListLoose::load(v, *box));
        if (!l) return false;
        list = std::move(*l);
      }
      auto ed = orblib::block_on(BytesListCoreEditor::open(*list, v));
      if (!ed) return false;
      const BLModel& before = plan->models[static_cast<size_t>(t)];
      const BLModel& after = plan->models[static_cast<size_t>(t) + 1];
      // Pushes first: each takes the smallest free row, which a remove would change.
      std::vector<BLOp> ops;
      for (const auto& [r, b] : after) {
        if (!before.contains(r)) ops.push_back({BLOp::Push, r, b});
      }
      for (const auto& [r, b] : before) {
        if (!after.contains(r)) ops.push_back({BLOp::Remove, r, {}});
      }
      if (t == 2) ops.push_back({BLOp::Set, 0, after.at(0)});
      if (!bytes_list_tx(*ed, v, ops)) return false;
      if (t == 2) {
        // It must empty a block.
        auto before_used = orblib::block_on(ed->used_slots(v));
        if (!before_used || !orblib::block_on(ed->rearrange(v))) return false;
        auto now = orblib::block_on(ed->used_slots(v));
        if (!now || *now >= *before_used) return false;
      }
      if (!orblib::block_on(v.apply_and_sync())) return false;
    }
    return orblib::block_on(ctx.commit()).has_value();
  };
  s.matches = [plan](const DBRef& db, int t) -> bool {
    if (t == 0) return list_used(db) == kOwnBoxes;
    bool ok = false;
    {
      auto ctx = orblib::block_on(db->new_write_ctx());
      auto v = orblib::block_on(ctx.lock());
      auto box = orblib::block_on(v.get_box(plan->id));
      if (!box) return false;
      auto list = orblib::block_on(BytesListLoose::load(v, *box));
      ok = list && bytes_list_matches(*list, v, plan->models[static_cast<size_t>(t)]);
    }
    wait_contexts_done(db);
    return ok;
  };
  return s;
}

// ---- schema items ----------------------------------------------------------------------

// Items made by name and by number in the root, a sub-schema by name and two below it; the
// keys widen past item 64 and the values past box 256 (plain boxes move the ids on), and
// items follow both widenings. The model is each schema's items in creation order with the
// boxes the first run gave them, the stored widths and the count of boxes.
struct SchemaItemModel {
  DBPathSeg seg;
  uint8_t kind = kSchemaItemCollection;
};
struct SchemaTx {
  DBPath at;  // the schema the items go into
  std::vector<SchemaItemModel> items;
  int plain_boxes = 0;  // made first
};
// Each schema's items, schemas in the order they were first given items.
using SchemaModel = std::vector<std::pair<DBPath, std::vector<SchemaItemModel>>>;

std::string item_name(const DBPath& at, const DBPathSeg& seg) {
  return at.to_string() + (seg.is_name() ? "|name " : "|id ") + seg.to_string();
}

std::vector<std::vector<SchemaTx>> schema_txs() {
  const DBPath root;
  const DBPath app({DBPathSeg("tarnoli")});
  const DBPath two({DBPathSeg("tarnoli"), DBPathSeg(2u)});
  const DBPath deep({DBPathSeg("tarnoli"), DBPathSeg(2u), DBPathSeg("n")});
  auto ids = [](uint32_t from, uint32_t to) {
    std::vector<SchemaItemModel> out;
    for (uint32_t i = from; i < to; ++i) out.push_back({DBPathSeg(i)});
    return out;
  };
  std::vector<SchemaItemModel> widening = ids(60, 66);
  widening.push_back({DBPathSeg("icons")});
  return {
      {{root, {{DBPathSeg("tarnoli"), kSchemaItemSchema}}},
       {app, {{DBPathSeg("tasks")}, {DBPathSeg(1u)}, {DBPathSeg(2u), kSchemaItemSchema}}}},
      {{app, widening}},
      {{app, {{DBPathSeg(200u)}}, 250}, {two, {{DBPathSeg("deep")}}}},
      {{two, {{DBPathSeg("n"), kSchemaItemSchema}}},
       {deep, {{DBPathSeg(0u)}}},
       {root, {{DBPathSeg(0x3FFFFFFFu)}}}},
      {{app, {{DBPathSeg("last")}, {DBPathSeg(66u)}}}},
  };
}

// The schema at `path`, walked through the sub-schemas that exist (none is made).
DBResult<DBSchema> schema_at(DBContextWriteView& v, const DBRef& db, const DBPath& path) {
  DBSchema s = ORB_TRY(DBSchema::root(*db));
  for (const DBPathSeg& seg : path.segs()) {
    const auto items = ORB_TRY(orblib::block_on(s.items(v)));
    const bool there = std::ranges::any_of(items, [&](const auto& it) {
      return it.first == seg && it.second.kind == kSchemaItemSchema;
    });
    if (!there) return std::unexpected(DBErr::path_not_found(path));
    s = ORB_TRY(orblib::block_on(s.open_schema(v, seg)));
  }
  return s;
}

// The stored widths of a schema's item list, read from its box.
std::optional<SchemaMata> stored_widths(const DBRef& db, BoxId box) {
  auto raw = read_box(db, box);
  if (!raw || raw->size() < 22) return std::nullopt;
  return SchemaMata{(*raw)[20], (*raw)[21]};
}

CollectionScript schema_script() {
  const auto txs = std::make_shared<std::vector<std::vector<SchemaTx>>>(schema_txs());
  // The box of each item (by schema and segment) as the runs give them out.
  auto boxes = std::make_shared<std::map<std::string, BoxId>>();
  auto models = std::make_shared<std::vector<SchemaModel>>(1);
  auto plain = std::make_shared<std::vector<int>>(1, 0);
  for (const auto& tx : *txs) {
    SchemaModel m = models->back();
    int n = plain->back();
    for (const SchemaTx& part : tx) {
      auto it = std::ranges::find_if(m, [&](const auto& e) { return e.first == part.at; });
      if (it == m.end()) it = m.insert(m.end(), {part.at, {}});
      it->second.insert(it->second.end(), part.items.begin(), part.items.end());
      n += part.plain_boxes;
    }
    models->push_back(std::move(m));
    plain->push_back(n);
  }
  CollectionScript s;
  s.transactions = static_cast<int>(txs->size());
  s.run = [txs, boxes](const DBRef& db, int t) -> bool {
    auto ctx = orblib::block_on(db->new_write_ctx());
    {
      auto v = orblib::block_on(ctx.lock());
      for (const SchemaTx& part : (*txs)[static_cast<size_t>(t)]) {
        for (int i = 0; i < part.plain_boxes; ++i) {
          if (!orblib::block_on(v.create_box(0))) return false;
        }
        auto at = schema_at(v, db, part.at);
        if (!at) return false;
        for (const SchemaItemModel& it : part.items) {
          BoxId id = 0;
          if (it.kind == kSchemaItemSchema) {
            auto sub = orblib::block_on(at->open_schema(v, it.seg));
            if (!sub) return false;
            id = sub->box_id();
          } else {
            auto item = orblib::block_on(at->get_or_create_item(v, it.seg));
            if (!item) return false;
            id = item->id;
          }
          (*boxes)[item_name(part.at, it.seg)] = id;
        }
      }
      if (!orblib::block_on(v.apply_and_sync())) return false;
    }
    return orblib::block_on(ctx.commit()).has_value();
  };
  s.matches = [models, plain, boxes](const DBRef& db, int t) -> bool {
    const SchemaModel& m = (*models)[static_cast<size_t>(t)];
    uint64_t items = 0;
    for (const auto& [path, list] : m) items += list.size();
    if (list_used(db) !=
        kOwnBoxes + items + static_cast<uint64_t>((*plain)[static_cast<size_t>(t)])) {
      return false;
    }
    bool ok = true;
    std::vector<std::pair<BoxId, std::vector<ClusterPair>>> lists;
    {
      auto ctx = orblib::block_on(db->new_write_ctx());
      auto v = orblib::block_on(ctx.lock());
      for (const auto& [path, want] : m) {
        auto at = schema_at(v, db, path);
        if (!at) return false;
        auto got = orblib::block_on(at->items(v));
        if (!got || got->size() != want.size()) return false;
        std::vector<ClusterPair> values;
        for (size_t i = 0; i < want.size() && ok; ++i) {
          const auto& [seg, item] = (*got)[i];
          ok = seg == want[i].seg && item.kind == want[i].kind &&
               item.box_id == boxes->at(item_name(path, seg));
          // Key bands: the name rows here stay below 64, so a name's key fits one byte.
          values.push_back({seg.is_id() ? seg.id() * 4 + item.kind : 0, item.box_id});
        }
        lists.emplace_back(at->box_id(), std::move(values));
      }
    }
    wait_contexts_done(db);
    // Every list is as wide as its widest entry needs, and no wider.
    for (const auto& [box, values] : lists) {
      auto got = stored_widths(db, box);
      ok = ok && got;
      if (!ok) break;
      SchemaMata need{1, 1};
      for (const auto& [key, value] : values) {
        need.w0 = std::max(need.w0, width_for(key));
        need.w1 = std::max(need.w1, width_for(value));
      }
      ok = *got == need;
    }
    return ok;
  };
  return s;
}

class DBCollectionCrashTest : public ::testing::TestWithParam<CollectionScript (*)()> {
 protected:
  void TearDown() override { collection_rw_lock::reset_for_tests(); }
};

TEST_P(DBCollectionCrashTest, EveryCutShowsTheLastCompletedCommit) {
  const CollectionScript s = GetParam()();
  // Every reopen makes new boxes, and with them new registry entries: dropped after each.
  cut_everywhere(s.transactions, s.run, [&](const DBRef& db, int t) {
    const bool ok = s.matches(db, t);
    collection_rw_lock::reset_for_tests();
    return ok;
  });
}

std::string script_name(const ::testing::TestParamInfo<CollectionScript (*)()>& info) {
  constexpr const char* kNames[] = {"FixedAndClusterLists",
                                    "BTreeMaps",
                                    "PairMaps",
                                    "LooseLists",
                                    "StorageRearrangeSteps",
                                    "BytesLists",
                                    "BytesListCompaction",
                                    "SchemaItems"};
  return kNames[info.index];
}

// Named by hand: the default names print the function pointers, which differ between the
// listing run and the test run of a position-independent binary.
INSTANTIATE_TEST_SUITE_P(Collections, DBCollectionCrashTest,
                         ::testing::Values(&list_script, &map_script, &pair_script, &loose_script,
                                           &sweep_script, &bytes_list_script, &compaction_script,
                                           &schema_script),
                         script_name);

}  // namespace
}  // namespace orbdb
