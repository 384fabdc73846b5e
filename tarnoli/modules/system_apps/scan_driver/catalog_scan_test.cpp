// The driver over the catalogue's state and a real database file: rows, the working copy,
// a reopened database, a trim between plan and apply.
#include "tarnoli/modules/system_apps/scan_driver/catalog_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/temp_dir.h"
#include "orblib/macros/logger.h"
#include "orblib/task/block_on.h"
#include "orblib/task/task.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/count_of.h"
#include "orblib/utils/image/test_support/image_fixtures.h"
#include "tarnoli/modules/system_apps/catalog/records.h"

namespace tarnoli::system_apps {
namespace {

namespace fs = std::filesystem;
using orblib::block_on;

// Creates missing parent folders and replaces a file that already exists.
void put_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// Sets access and modification time to the same whole second. A failed assertion here only leaves
// this helper; the calling test goes on.
void set_file_mtime(const fs::path& p, time_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

// A trim that lands between the transaction and the apply.
class TrimmedStore : public CatalogIconStore {
 public:
  using CatalogIconStore::CatalogIconStore;
  // Must be set before write() runs. It names the same cache as the base class, whose own pointer
  // is private.
  std::shared_ptr<IconCache> cache;
  orblib::Future<orblib::Result<std::vector<uint64_t>>> write(
      std::vector<std::pair<std::string, uint64_t>> stale,
      std::vector<ExtractedIcon> icons) override {
    auto wf = CatalogIconStore::write(std::move(stale), std::move(icons));
    auto r = co_await wf;
    // The rows are committed at this point. Clearing now makes the epoch differ from the one in
    // the plan, so the following apply() returns without touching the cache.
    icon_cache::clear(*cache);
    co_return r;
  }
};

// Builds a small tree with two applications and two icons in a temporary folder, and a database
// beside it that a test can close and open again. Tests scan through the fixture's env_ and
// counters_ and then compare the stored rows with the copy in memory.
class CatalogScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orblib::logger::ensure_init();
    put_file(tree_ / "usr/share/icons/hicolor/index.theme",
             "[Icon Theme]\nName=hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\n");
    // Two by two pixels at four bytes each make the 16 bytes. Both icons share this one image.
    const auto png = orblib::image_utils::test::encode_png(2, 2, std::vector<uint8_t>(16, 200));
    const std::string_view png_bytes(reinterpret_cast<const char*>(png.data()), png.size());
    put_file(tree_ / "usr/share/icons/hicolor/48x48/apps/one.png", png_bytes);
    put_file(tree_ / "usr/share/icons/hicolor/48x48/apps/two.png", png_bytes);
    entry("one", "/bin/true");
    entry("two", "/bin/false");
    // Home and data folders all point into the temporary tree, so applications installed on the
    // host do not enter the results.
    env_->app_env = app_scanner::AppEnv{
        {"HOME=" + (tree_ / "home").native(), "XDG_DATA_HOME=" + (tree_ / "home").native(),
         "XDG_DATA_DIRS=" + (tree_ / "usr/share").native(), "PATH=/usr/bin:/bin", "LANG=C"}};
    env_->default_roots = default_scan_roots(env_->app_env);
    env_->icon_env = IconThemeEnv::from_env(env_->app_env);
    // Leaves the theme folder in the tree as the place the icons come from.
    env_->icon_env.pixmaps.clear();
    env_->native = nullptr;
  }
  // The name serves as file name, display name and icon name at once, so entry "one" finds
  // one.png.
  void entry(const std::string& name, const std::string& exec) {
    put_file(tree_ / "usr/share/applications" / (name + ".desktop"),
             "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec +
                 "\nIcon=" + name + "\n");
  }
  // The full path of the desktop file, which is the key of both the icon rows and the icon map.
  std::string app(const std::string& name) const {
    return (tree_ / "usr/share/applications" / (name + ".desktop")).native();
  }
  SystemAppsState open() {
    // The first call creates the file and later ones load it; the flag stays set after a close,
    // which is what makes a reopen possible.
    db_ = opened_ ? orbdb::test_support::load_db(path_) : orbdb::test_support::create_db(path_);
    opened_ = true;
    return block_on(open_system_apps(db_)).value();
  }
  void close(SystemAppsState& state) {
    // The state holds the database, so it is dropped before the wait for open contexts. Anything
    // else that holds it, such as an icon store, must be released by the test beforehand.
    state = SystemAppsState{};
    ASSERT_TRUE(block_on(db_->sync_locked()));
    orbdb::test_support::wait_contexts_done(db_);
    db_.reset();
  }
  void scan(const SystemAppsState& s) {
    // Uses whichever counters the member points to now, so a test can swap in new ones between
    // scans.
    auto r = block_on(scan_and_update_icons(s, env_, counters_));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Reads the database itself, not the working copy, so it shows what was really committed. The
  // set ignores row order, and two rows with one path count once.
  std::set<std::string> stored_paths(const SystemAppsState& s) {
    std::set<std::string> out;
    auto ctx = block_on(orbdb::DBContext::lock(db_));
    auto it = block_on(s.icon_storage().list.val_iter(ctx)).value();
    while (auto row = block_on(it.next(ctx)).value()) {
      auto e = IconCacheEntry::deserialize(row->second);
      EXPECT_TRUE(e.has_value());
      if (e) out.insert(e->app_path);
    }
    return out;
  }

  // Appends `bytes` as an icon row, bypassing the record's encoding.
  void push_raw_row(const SystemAppsState& s, std::vector<uint8_t> bytes) {
    // The coroutine reports every failed step as false, because the assertion macros return with a
    // plain return, which a coroutine does not allow.
    auto r = block_on([](IconStorage st, std::vector<uint8_t> b) -> orblib::Future<bool> {
      auto cf = st.db->new_write_ctx();
      orbdb::DBContextWrite ctx = co_await cf;
      {
        auto lf = ctx.lock();
        orbdb::DBContextWriteView v = co_await lf;
        auto ef = orbdb::BytesListCoreEditor::open(st.list, v);
        auto ed = co_await ef;
        if (!ed) co_return false;
        auto pf = ed->push(v, b);
        auto pushed = co_await pf;
        if (!pushed) co_return false;
        auto rf = ed->save(v);
        auto saved = co_await rf;
        if (!saved) co_return false;
        auto af = v.apply();
        auto applied = co_await af;
        if (!applied) co_return false;
        auto sf = v.apply_and_sync();
        auto synced = co_await sf;
        if (!synced) co_return false;
      }
      auto mf = ctx.commit();
      auto committed = co_await mf;
      co_return committed.has_value();
    }(s.icon_storage(), std::move(bytes)));
    ASSERT_TRUE(r);
  }

  // The order of the members matters: path_ and tree_ are initialised from the folders above them,
  // and db_ is destroyed before the folder that holds its file.
  orbdb::test_support::TempDir dir_ = orbdb::test_support::TempDir::in_memory();
  std::string path_ = dir_.file("app.db");
  orbdb::test_support::TempDir tree_dir_ = orbdb::test_support::TempDir::in_memory();
  fs::path tree_ = tree_dir_.path();
  bool opened_ = false;
  orbdb::DBRef db_;
  std::shared_ptr<ScanDriverEnv> env_ = std::make_shared<ScanDriverEnv>();
  std::shared_ptr<ScanCounters> counters_ = std::make_shared<ScanCounters>();
};

// Follows the rows through a first scan, a changed entry, a reopened database and a deleted entry.
TEST_F(CatalogScanTest, RowsStateReopenIdenticalBytesAndRemoval) {
  SystemAppsState s = open();
  scan(s);
  EXPECT_EQ(stored_paths(s), (std::set<std::string>{app("one"), app("two")}));
  EXPECT_EQ(s.v->lock()->app_list->size(), 2u);
  EXPECT_TRUE(s.v->lock()->apps_by_bundle_id.contains("one"));
  const SharedIconMap first = icon_map_snapshot(s);
  ASSERT_EQ(first->size(), 2u);

  // A newer entry with the same icon: re-extracted, the shared bytes kept.
  set_file_mtime(app("one"), time(nullptr) + 50);
  // Read as a plain number before the scan, since the counter itself moves on.
  const uint64_t renders = counters_->renders;
  scan(s);
  // Only the touched entry is rendered again; the other keeps its row and time.
  EXPECT_EQ(counters_->renders.load(), renders + 1);
  // Compares the shared pointers, so equal bytes in a new buffer would fail. It covers the branch
  // of apply() that keeps the existing bytes.
  EXPECT_EQ(icon_map_snapshot(s)->at(app("one")), first->at(app("one")));
  close(s);

  // A new process: rows warm in the database, nothing extracted or written.
  auto fresh = std::make_shared<ScanCounters>();
  // Counters that start at zero let the checks below ask for zero itself, not for a difference.
  counters_ = fresh;
  s = open();
  scan(s);
  EXPECT_EQ(fresh->renders.load(), 0u);
  EXPECT_EQ(fresh->db_writes.load(), 0u);
  // Nothing was rendered, so both icons must have been loaded from the database.
  EXPECT_EQ(icon_map_snapshot(s)->size(), 2u);

  // Only the desktop file goes; its icon image stays in the tree. The row must disappear because
  // the application did.
  fs::remove(app("one"));
  scan(s);
  EXPECT_EQ(stored_paths(s), (std::set<std::string>{app("two")}));
  EXPECT_FALSE(icon_map_snapshot(s)->contains(app("one")));
  EXPECT_FALSE(scanned_apps_snapshot()->contains(app("one")));
  close(s);
}

TEST_F(CatalogScanTest, TrimBetweenPlanAndApplyLeavesTheMapEmptyUntilReload) {
  SystemAppsState s = open();
  auto store = std::make_shared<TrimmedStore>(s.icon_storage(), s.icon_cache());
  store->cache = s.icon_cache();
  // Calls run_scan directly, because scan_and_update_icons would make its own store. The null
  // argument means no lists are handed to the state.
  auto r = block_on(run_scan(env_, store, counters_, nullptr));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The cache was empty before the scan and apply() backed out, so nothing filled it.
  EXPECT_TRUE(icon_map_snapshot(s)->empty());
  EXPECT_EQ(stored_paths(s).size(), 2u);  // committed all the same
  // Loads the committed rows, which shows that the clear cost the working copy only.
  block_on(icon_cache::reload_if_empty(s.icon_storage(), s.icon_cache()));
  EXPECT_EQ(icon_map_snapshot(s)->size(), 2u);
  store.reset();  // it holds the database too, which the close waits to be the last user of
  close(s);
}

TEST_F(CatalogScanTest, InvalidateDropsEveryRowAndExtractsAgain) {
  SystemAppsState s = open();
  scan(s);
  ASSERT_EQ(stored_paths(s).size(), 2u);
  const SharedIconMap before = icon_map_snapshot(s);
  const uint64_t renders = counters_->renders;

  // Held by a run: the invalidation waits for it before it touches a row.
  auto take = scan_gate().lock().lock();
  // The test takes the gate's lock as a run would. The optional lets it release the lock in the
  // middle of the test.
  std::optional<orblib::AsyncLock<int>::Guard> held(orblib::block_on_leaf(take));
  auto task = orblib::task::spawn(
      icon_cache::invalidate(s.icon_storage(), s.icon_cache(), s, env_, counters_));
  EXPECT_EQ(stored_paths(s).size(), 2u);
  // Compares the map objects themselves: while the gate is held, no new map has been built.
  EXPECT_EQ(icon_map_snapshot(s), before);
  held.reset();
  // The task is awaited inside a small coroutine that owns it, which gives block_on a future to
  // run.
  block_on([](orblib::Task<void> t) -> orblib::Future<void> { co_await t; }(std::move(task)));

  // One render for each of the two applications. With rows left over, unchanged icons would have
  // been skipped.
  EXPECT_EQ(counters_->renders.load(), renders + 2);  // nothing kept from the old rows
  EXPECT_EQ(stored_paths(s), (std::set<std::string>{app("one"), app("two")}));
  EXPECT_EQ(icon_map_snapshot(s)->size(), 2u);
  EXPECT_NE(icon_map_snapshot(s), before);

  // The launcher's call: no env of its own, the installed one scans.
  set_process_scan_env(env_);
  block_on(icon_cache::invalidate(s.icon_storage(), s.icon_cache(), s));
  // The installed environment belongs to the whole process, so it is removed again before other
  // tests run.
  set_process_scan_env(nullptr);
  EXPECT_EQ(stored_paths(s), (std::set<std::string>{app("one"), app("two")}));
  EXPECT_EQ(icon_map_snapshot(s)->size(), 2u);
  close(s);

  // Rows removed by index and the list rearranged: a reopened file reads exactly the new ones.
  s = open();
  EXPECT_EQ(stored_paths(s).size(), 2u);
  close(s);
}

// An unreadable row makes the removal fail before it deletes anything, and the test checks what
// still happens after that.
TEST_F(CatalogScanTest, InvalidateOfABrokenListStillClearsAndRescans) {
  SystemAppsState s = open();
  scan(s);
  ASSERT_EQ(icon_map_snapshot(s)->size(), 2u);
  // Appended behind two good rows. Loading stops at the bad one, so the good rows are not removed
  // either.
  push_raw_row(s, {0x50, 0x6F, 0x74, 0x00, 0xFF});
  const uint64_t runs = counters_->runs;
  orblib::test_support::StdoutCapture capture;
  block_on(icon_cache::invalidate(s.icon_storage(), s.icon_cache(), s, env_, counters_));
  const std::string log = capture.take();
  // Exactly one warning is expected from the removal; the rescan's failure is counted separately
  // below.
  EXPECT_EQ(orblib::test_support::count_of(log,
                                           "[tarnoli::modules::system_apps::icon_cache] "
                                           "icon cache invalidate failed: "),
            1u)
      << log;
  // The rescan reads the same broken rows back, so it fails too, with its own text.
  EXPECT_EQ(
      orblib::test_support::count_of(
          log,
          "system_apps: rescan after icon invalidate failed: DB data err: bytes list pot fail"),
      1u)
      << log;
  // The run was started although it could not finish, so the failed removal did not stop the
  // rescan.
  EXPECT_EQ(counters_->runs.load(), runs + 1);
  // The cache was cleared and the reload failed, so no icon from before the invalidation is still
  // handed out.
  EXPECT_TRUE(icon_map_snapshot(s)->empty());
  EXPECT_EQ(s.icon_cache()->lock().lock()->entries.size(), 0u);
  close(s);
}

}  // namespace
}  // namespace tarnoli::system_apps
