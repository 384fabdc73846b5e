#include "orbdb/db/db_maintenance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "orbdb/db/db.h"
#include "orbdb/db_collections/db_loose_list/db_loose_list.h"
#include "orbdb/db_collections/types/collection_rw_lock.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/db_storage/file_storage.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"
#include "orbdb/test_support/raw_file.h"
#include "orbdb/test_support/temp_dir.h"
#include "orblib/macros/logger.h"
#include "orblib/task/block_on.h"
#include "orblib/task/timer.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/eventually.h"
#include "orblib/time/timestamp.h"

namespace orbdb {
namespace {

using namespace test_support;
using orblib::test_support::eventually;

DBOptions with_factor(float factor) {
  DBOptions o;
  o.rearrange_factor = factor;
  return o;
}

uint64_t managed(const DBRef& db) {
  return lock_now(db)->storage.managed_size();
}

// n boxes of varied sizes (1 B to 9 KiB) in one commit, then every box but each fourth
// removed: the survivors' ids and bytes. `peak`: the managed size between the two commits.
std::map<BoxId, std::vector<uint8_t>> fragment(const DBRef& db, int n, uint8_t seed,
                                               size_t max_len = 9000, uint64_t* peak = nullptr) {
  std::vector<TxOp> ops;
  std::vector<std::vector<uint8_t>> data;
  for (int i = 0; i < n; ++i) {
    data.push_back(
        pattern(static_cast<uint8_t>(seed + i), 1 + (static_cast<size_t>(i) * 997) % max_len));
    ops.push_back(create_op(data.back()));
  }
  const auto ids = run_tx(db, ops, TxEnd::ApplyAndSyncCommit).value();
  if (peak) *peak = managed(db);
  std::vector<TxOp> rm;
  std::map<BoxId, std::vector<uint8_t>> kept;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i % 4 == 0) {
      kept[ids[i]] = data[i];
    } else {
      rm.push_back(remove_op(ids[i]));
    }
  }
  EXPECT_TRUE(run_tx(db, rm, TxEnd::ApplyAndSyncCommit));
  return kept;
}

// Waits until no flush has reached a file for a second (three of the rearrange task's
// pauses) and the task holds nothing of the database.
bool wait_quiet(const DBRef& db) {
  uint64_t seen = FileStorage::sync_count();
  auto since = std::chrono::steady_clock::now();
  return eventually([&] {
    const uint64_t now = FileStorage::sync_count();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - since > std::chrono::seconds(1) &&
           db.use_count() == 1;
  });
}

void expect_boxes(const DBRef& db, const std::map<BoxId, std::vector<uint8_t>>& boxes) {
  for (const auto& [id, bytes] : boxes) EXPECT_EQ(read_box(db, id).value(), bytes) << id;
}

// The factor is clamped to 0.1..0.9 (0.5 when absent); a file is compacted when at least
// that share of its managed size would be reclaimed.
TEST(RearrangeDueTest, FactorIsClampedAndComparedWithTheReclaimableShare) {
  const struct {
    std::optional<float> option;
    uint64_t need;  // of a total of 1000
    bool due;
  } cases[] = {
      {std::nullopt, 500, true},
      {std::nullopt, 501, false},
      {0.05f, 920, false},  // 0.05 would compact with 8 % reclaimable; 0.1 does not
      {0.05f, 900, true},
      {0.95f, 80, true},  // 0.95 would not with 92 %; 0.9 does
      {0.95f, 110, false},
      {0.6f, 400, true},
      {0.6f, 401, false},
      {0.3f, 1200, false},  // needs more than it has: nothing reclaimable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rearrange_due({1000, c.need}, rearrange_factor(c.option)), c.due)
        << c.option.value_or(-1) << " " << c.need;
  }
}

// A step on a file with most of its boxes removed: the managed size falls, the file keeps
// its length, every box keeps its bytes, also after a restart, and nothing is left held.
TEST(RearrangeStepTest, CompactsAFragmentedFileAndChangesNoValue) {
  TempDir dir;
  const std::string path = dir.file("db");
  std::map<BoxId, std::vector<uint8_t>> kept;
  uint64_t after = 0;
  {
    DBRef db = create_db(path);
    kept = fragment(db, 300, 1);
    const uint64_t before = managed(db);
    const uint64_t file_len = RawFile::read(path).bytes.size();
    auto step = orblib::block_on(db->rearrange_step()).value();
    after = managed(db);
    EXPECT_GT(step.moved_bytes, 0u);
    EXPECT_EQ(step.shrink, before - after);
    EXPECT_LT(after, before / 2);
    EXPECT_GE(step.sweeps, 2u);
    EXPECT_EQ(RawFile::read(path).bytes.size(), file_len);
    EXPECT_TRUE(lock_now(db)->storage.held().empty());
    expect_boxes(db, kept);
    // A new box grows over the cut tail, which still holds removed boxes' bytes in the file:
    // it reads zeros.
    const BoxId grown = run_tx(db, {create_op({})}, TxEnd::ApplyAndSyncCommit)->at(0);
    ASSERT_TRUE(run_tx(db, {len_op(grown, 300000)}, TxEnd::ApplyAndSyncCommit));
    EXPECT_GT(managed(db), after);
    EXPECT_EQ(read_box(db, grown).value(), std::vector<uint8_t>(300000, 0));
    kept[grown] = std::vector<uint8_t>(300000, 0);
  }
  DBRef db = load_db(path);
  expect_boxes(db, kept);
}

// A byte budget stops the moves of a step part-way; what was moved is consistent and the
// next step goes on from there.
TEST(RearrangeStepTest, ByteBudgetStopsMovesPartWay) {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  DBRef db = create_on(std::make_unique<MemStorage>(bytes)).value();
  const auto kept = fragment(db, 200, 3);
  auto small = orblib::block_on(db->rearrange_step(uint64_t{512})).value();
  auto full = orblib::block_on(db->rearrange_step()).value();
  EXPECT_GT(small.moved_bytes, 0u);
  EXPECT_LT(small.moved_bytes, full.moved_bytes + small.moved_bytes);
  EXPECT_EQ(small.sweeps, 2u);  // the budget is spent: no third sweep
  expect_boxes(db, kept);
  db.reset();
  db = load_on(std::make_unique<MemStorage>(bytes)).value();
  expect_boxes(db, kept);
}

// The rearrange task compacts after the syncs that leave a file fragmented, on a database
// created with the option as on one loaded with it.
TEST(RearrangeTaskTest, CompactsAfterSyncsOnCreateAndOnLoad) {
  TempDir dir;
  const std::string path = dir.file("db");
  std::map<BoxId, std::vector<uint8_t>> kept;
  for (const bool load : {false, true}) {
    SCOPED_TRACE(load ? "load" : "create");
    DBRef db = load ? load_db(path, with_factor(0.3f)) : create_db(path, with_factor(0.3f));
    uint64_t peak = 0;
    auto more = fragment(db, 300, load ? 9 : 5, 9000, &peak);
    kept.insert(more.begin(), more.end());
    EXPECT_TRUE(eventually([&] { return managed(db) < peak - peak / 4; })) << peak;
    expect_boxes(db, kept);
    wait_contexts_done(db);
  }
}

// A hook runs once, at the next wake-up, with the database, its state and its key, in key
// order; a newer hook under the same key replaces the older; a failing hook is logged and the
// next one still runs. A file below the factor is left untouched all the while.
struct HookProbe {
  orblib::test_support::EventLog log;
  bool fail = false;
  std::atomic<bool> hold{false};  // the task waits until it is cleared
};

orblib::Future<orblib::Result<void>> probe_task(std::shared_ptr<ORBDBWith> db,
                                                std::shared_ptr<void> state, RearrangeHookKey key) {
  auto* probe = static_cast<HookProbe*>(state.get());
  probe->log.add(fmt::format("probe {}/{} {}", key.box, key.kind, db != nullptr));
  while (probe->hold.load()) {
    auto pause = orblib::task::sleep_for(std::chrono::milliseconds(1));
    co_await pause;
  }
  if (probe->fail) co_return orblib::make_error("probe {} gave up", key.box);
  co_return orblib::Result<void>{};
}

orblib::Future<orblib::Result<void>> other_task(std::shared_ptr<ORBDBWith>,
                                                std::shared_ptr<void> state, RearrangeHookKey key) {
  static_cast<HookProbe*>(state.get())->log.add(fmt::format("other {}", key.box));
  co_return orblib::Result<void>{};
}

TEST(RearrangeTaskTest, HooksRunOnceInKeyOrderAndFailuresAreLogged) {
  TempDir dir;
  DBRef db = create_db(dir.file("db"), with_factor(0.9f));
  auto ok = std::make_shared<HookProbe>();
  auto failing = std::make_shared<HookProbe>();
  failing->fail = true;
  const uint16_t kind = static_cast<uint16_t>(DBBoxDataType::BytesList);
  const uint64_t syncs = FileStorage::sync_count();
  const uint64_t size = managed(db);
  orblib::logger::ensure_init();
  orblib::test_support::StdoutCapture capture;
  // While a wake-up runs a held hook, the next wake-up's hooks gather.
  auto gate = std::make_shared<HookProbe>();
  gate->hold = true;
  db->insert_rearrange_hook({1, kind}, {gate, &probe_task});
  ASSERT_TRUE(eventually([&] { return gate->log.size() == 1; }));
  db->insert_rearrange_hook({9, kind}, {ok, &probe_task});
  db->insert_rearrange_hook({3, kind}, {failing, &probe_task});
  db->insert_rearrange_hook({9, kind}, {ok, &other_task});
  gate->hold = false;
  EXPECT_TRUE(eventually([&] { return ok->log.size() == 1 && failing->log.size() == 1; }));
  // Another wake-up: only the new hook runs.
  db->insert_rearrange_hook({4, 7}, {ok, &probe_task});
  EXPECT_TRUE(eventually([&] { return ok->log.size() == 2; }));
  const std::string out = capture.take();
  EXPECT_EQ(failing->log.get(), std::vector<std::string>{"probe 3/5 true"});
  EXPECT_EQ(ok->log.get(), (std::vector<std::string>{"other 9", "probe 4/7 true"}));
  EXPECT_NE(out.find("WARN  [orbdb::db] Rearrange hook callback failed: probe 3 gave up"),
            std::string::npos)
      << out;
  EXPECT_EQ(FileStorage::sync_count(), syncs);
  EXPECT_EQ(managed(db), size);
}

// A hook's task that lets go of the database while it waits holds the only reference the
// rearrange task gave it: the last handle's drop ends the database meanwhile.
orblib::Future<orblib::Result<void>> letting_go_task(std::shared_ptr<ORBDBWith> db,
                                                     std::shared_ptr<void> state,
                                                     RearrangeHookKey) {
  auto* probe = static_cast<HookProbe*>(state.get());
  std::weak_ptr<ORBDBWith> weak = db;
  db.reset();
  probe->log.add("waiting");
  while (probe->hold.load()) {
    auto pause = orblib::task::sleep_for(std::chrono::milliseconds(1));
    co_await pause;
  }
  probe->log.add(weak.expired() ? "gone" : "alive");
  co_return orblib::Result<void>{};
}

TEST(RearrangeTaskTest, AHookTaskThatLetsGoOfTheDatabaseDoesNotKeepIt) {
  TempDir dir;
  DBRef db = create_db(dir.file("db"), with_factor(0.5f));
  auto probe = std::make_shared<HookProbe>();
  probe->hold = true;
  db->insert_rearrange_hook({1, static_cast<uint16_t>(DBBoxDataType::BytesList)},
                            {probe, &letting_go_task});
  ASSERT_TRUE(eventually([&] { return probe->log.size() == 1; }));
  db.reset();
  probe->hold = false;
  ASSERT_TRUE(eventually([&] { return probe->log.size() == 2; }));
  EXPECT_EQ(probe->log.get()[1], "gone");
}

// After a compaction a file often still looks reclaimable (the tail below its class boundary,
// space a head growth left untiled) while no step can shrink it further. The task's own
// flushes must not wake it again: the database falls quiet.
TEST(RearrangeTaskTest, AFileItCannotShrinkIsNotFlushedAgainAndAgain) {
  TempDir dir;
  DBRef db = create_db(dir.file("db"), with_factor(0.1f));
  uint64_t peak = 0;
  (void)fragment(db, 80, 2, 1, &peak);
  EXPECT_TRUE(eventually([&] { return managed(db) < peak; }));
  EXPECT_TRUE(wait_quiet(db));
  // Still worth compacting by its measure.
  const auto use = lock_now(db)->storage.space_use();
  EXPECT_TRUE(rearrange_due(use, 0.1f)) << use.total << " " << use.need;
}

// The last handle's drop closes the file at once while the rearrange task runs (and no idle
// clean is due) with collections open: another process can lock the file right after.
TEST(RearrangeTaskTest, LastHandleDropReleasesTheFileLock) {
  TempDir dir;
  const std::string path = dir.file("db");
  using Loose = DBLooseListCoreWithMeta<loose_list::MInfo<>>;
  for (const bool load : {false, true}) {
    SCOPED_TRACE(load ? "load" : "create");
    DBRef db = load ? load_db(path, with_factor(0.5f)) : create_db(path, with_factor(0.5f));
    (void)fragment(db, 40, 4);
    std::optional<Loose> list;
    {
      auto ctx = orblib::block_on(db->new_write_ctx());
      {
        auto v = orblib::block_on(ctx.lock());
        auto box = orblib::block_on(v.create_box(0)).value();
        list.emplace(orblib::block_on(Loose::create(v, box, 16)).value());
        ASSERT_TRUE(orblib::block_on(v.apply_and_sync()));
      }
      ASSERT_TRUE(orblib::block_on(ctx.commit()));
    }
    // Between wake-ups the task holds nothing of the database.
    ASSERT_TRUE(wait_quiet(db));
    const auto locked_elsewhere = [&] {
      return orblib::test_support::run_in_child([&] {
               ::_exit(FileStorage::lock(path).has_value() ? 0 : 1);
             }).exit_code == 0;
    };
    EXPECT_FALSE(locked_elsewhere());
    db.reset();
    EXPECT_TRUE(locked_elsewhere());
    list.reset();
    collection_rw_lock::reset_for_tests();
  }
}

// ---- idle clean ---------------------------------------------------------------------------

struct StoreBuffers {
  uint64_t pending, cached;
};

StoreBuffers buffers(const DBRef& db, BoxId id) {
  auto w = lock_now(db);
  const DBBoxState& s = w->box(db->get_box(*w, id).value());
  return {s.pending.buffer_pages(), s.cached_pages.buffer_pages()};
}

// Commits without a flush leave their pages in the write cache; once the database has been
// idle for idle_clean_ms after the last of them, one turn flushes them to the file and gives
// back the page stores' memory, and the next commit starts a new turn.
TEST(IdleCleanTest, RunsAfterTheIdleTimeFlushingAndReleasingStores) {
  TempDir dir;
  const std::string path = dir.file("db");
  DBOptions opts;
  opts.idle_clean_ms = 300;
  DBRef db = create_db(path, opts);
  EXPECT_TRUE(eventually([&] { return !db->idle_state().scheduled; }));  // the create's turn
  const BoxId id = run_tx(db, {create_op(pattern(1, 1000))}, TxEnd::ApplyAndSyncCommit)->at(0);
  // When each flush was over (its announcement comes after it), on the idle clean's clock.
  auto flushed = std::make_shared<orblib::test_support::EventLog>();
  auto token = orblib::make_listener_token();
  db->sync_event()->lock_listeners()->listeners.insert(
      token, orblib::task_event_listener<orblib::TaskSignal>([flushed](const orblib::TaskSignal&) {
        flushed->add(std::to_string(orblib::timestamp_ms_now()));
      }));
  orblib::TaskEventRegistration<orblib::TaskSignal> keep(db->sync_event(), token);
  const uint64_t syncs = FileStorage::sync_count();
  ASSERT_TRUE(run_tx(db, {write_op(id, 0, pattern(2, 700))}, TxEnd::Commit));
  ASSERT_TRUE(run_tx(db, {write_op(id, 700, pattern(3, 300))}, TxEnd::Commit));  // same wait
  EXPECT_TRUE(db->idle_state().scheduled);
  EXPECT_GT(lock_now(db)->cache.cached_page_bytes, 0u);
  EXPECT_GT(buffers(db, id).cached, 0u);
  EXPECT_TRUE(eventually([&] { return !db->idle_state().scheduled; }));
  EXPECT_EQ(FileStorage::sync_count() - syncs, 4u);  // one flush for both commits
  // The idle flush was announced no sooner than the idle time after the last commit (the box
  // creation's announcement may be among them too, late).
  const uint64_t due = db->idle_state().last_commit_ms + 300;
  EXPECT_TRUE(eventually([&] {
    const auto times = flushed->get();
    return std::any_of(times.begin(), times.end(),
                       [&](const std::string& t) { return std::stoull(t) >= due; });
  }));
  EXPECT_EQ(lock_now(db)->cache.cached_page_bytes, 0u);
  EXPECT_EQ(buffers(db, id).pending, 0u);
  EXPECT_EQ(buffers(db, id).cached, 0u);
  auto want = pattern(2, 700);
  const auto tail = pattern(3, 300);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(read_box(db, id).value(), want);

  ASSERT_TRUE(run_tx(db, {write_op(id, 0, pattern(4, 10))}, TxEnd::Commit));
  EXPECT_TRUE(db->idle_state().scheduled);
  EXPECT_TRUE(eventually([&] { return !db->idle_state().scheduled; }));
  EXPECT_EQ(lock_now(db)->cache.cached_page_bytes, 0u);
}

// A turn that finds a write context open neither flushes nor releases, and ends; the
// context's own end starts the next turn.
TEST(IdleCleanTest, SkipsWhileAContextIsOpen) {
  TempDir dir;
  DBOptions opts;
  // Long enough that a loaded machine (TSan) does not stall the test past the first turn
  // before the context is open.
  opts.idle_clean_ms = 400;
  DBRef db = create_db(dir.file("db"), opts);
  const BoxId id = run_tx(db, {create_op(pattern(1, 500))}, TxEnd::ApplyAndSyncCommit)->at(0);
  std::optional<DBContextWrite> open = orblib::block_on(db->new_write_ctx());
  ASSERT_TRUE(run_tx(db, {write_op(id, 0, pattern(2, 500))}, TxEnd::Commit));
  EXPECT_TRUE(db->idle_state().scheduled);
  EXPECT_TRUE(eventually([&] { return !db->idle_state().scheduled; }));
  EXPECT_GT(lock_now(db)->cache.cached_page_bytes, 0u);
  EXPECT_GT(buffers(db, id).cached, 0u);
  ASSERT_TRUE(orblib::block_on(open->commit()));
  open.reset();
  EXPECT_TRUE(eventually([&] { return lock_now(db)->cache.cached_page_bytes == 0; }));
  EXPECT_TRUE(eventually([&] { return !db->idle_state().scheduled; }));
  EXPECT_EQ(read_box(db, id).value(), pattern(2, 500));
}

}  // namespace
}  // namespace orbdb
