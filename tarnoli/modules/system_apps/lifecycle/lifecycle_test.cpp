// The lifecycle over real folders, a real database file and the real 200/300 ms times: the
// monitor's scans counted on the runtime's clock, restarts, failed stores, and the module's
// configuration export and import.
#include "tarnoli/modules/system_apps/lifecycle/lifecycle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"
#include "orbdb/test_support/temp_dir.h"
#include "orbgui/app_utils/json_record.h"
#include "orblib/macros/logger.h"
#include "orblib/task/block_on.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/count_of.h"
#include "orblib/test_support/eventually.h"
#include "tarnoli/modules/system_apps/catalog/extra_dirs.h"
#include "tarnoli/modules/system_apps/lifecycle/module.h"
#include "tarnoli/modules/system_apps/lifecycle/monitor.h"
#include "tarnoli/modules/system_apps/scan_driver/catalog_scan.h"

namespace tarnoli::system_apps {
namespace {

namespace fs = std::filesystem;
using orblib::block_on;
using orblib::test_support::eventually;

// The stream is a temporary, closed at the end of its statement, so the bytes have reached the
// file before the call returns. An existing file is truncated and rewritten. Missing parent
// folders are made first, and a running monitor may see these as changes of their own.
void put_lifecycle_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

std::string desktop_entry(const std::string& name) {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=/bin/true\n";
}

// Inotify descriptors of this process.
size_t inotify_fds() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor may close between the listing and this read (the iterator's own is among those
    // listed); the error_code form skips it instead of throwing.
    std::error_code ec;
    const auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.native() == "anon_inode:inotify") ++n;
  }
  return n;
}

// Each test gets a private tree with one existing default root (`sys_`, holding one.desktop) and
// one that is still missing (`user_`). Nothing is opened by the fixture itself: a test calls
// open() for a state that is not started, or started() for one whose initial scan is over. The
// helpers that read the monitor or the list need one of these calls first.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orblib::logger::ensure_init();
    put_lifecycle_file(sys_ / "one.desktop", desktop_entry("one"));
    // The roots and the icon environment below are derived from app_env, so it has to be filled
    // first. Its HOME and XDG folders lie inside the tree, which keeps the host's own applications
    // out of the default roots.
    env_->app_env = app_scanner::AppEnv{
        {"HOME=" + (tree_ / "home").native(), "XDG_DATA_HOME=" + (tree_ / "home/data").native(),
         "XDG_DATA_DIRS=" + (tree_ / "usr/share").native(), "PATH=/usr/bin:/bin", "LANG=C"}};
    env_->default_roots = default_scan_roots(env_->app_env);
    env_->icon_env = IconThemeEnv::from_env(env_->app_env);
    env_->icon_env.pixmaps.clear();
    env_->native = nullptr;
  }
  void TearDown() override {
    if (!state_) return;
    block_on(stop_monitor(*state_));
    auto m = monitor_of(*state_);
    // The return of stop_monitor is not taken as the end of the monitor's tasks: the counters tell
    // when the poll loop, the listener and the delayed rescans are gone. `m` keeps the stats
    // readable until then; it and the state are released before the wait for the database's
    // contexts.
    EXPECT_TRUE(eventually([&] {
      return m->stats.poll_loops == 0 && m->stats.listeners == 0 && m->stats.delayed_waiting == 0;
    }));
    state_.reset();
    m.reset();
    ASSERT_TRUE(block_on(db_->sync_locked()));
    orbdb::test_support::wait_contexts_done(db_);
  }
  SystemAppsState& open(orbdb::DBRef db = nullptr) {
    db_ = db ? db : orbdb::test_support::create_db(dir_.file("app.db"));
    state_ = block_on(open_system_apps(db_)).value();
    // update_extra_dirs and import_cfg spawn a restart that takes no environment argument. Setting
    // the driver here makes such a restart scan the test's tree even in a test that never calls
    // start().
    set_monitor_driver(*state_, env_, counters_);
    return *state_;
  }
  SystemAppsState& started() {
    SystemAppsState& s = open();
    // block_on returns when the initial scan has ended, so the tests count their expected scans
    // from 1.
    block_on(start(s, env_, counters_));
    return s;
  }
  MonitorState& mon() { return *monitor_of(*state_); }
  uint64_t scans() { return mon().stats.scans_started.load(); }
  // Waits until no change is in flight (every flag answered, every delayed rescan done).
  void quiet() {
    ASSERT_TRUE(eventually([&] { return monitor_quiet(mon()); }));
  }
  // Waits for the scan count to reach `n`, then for quiet, and checks no other came.
  void expect_scans(uint64_t n, const char* what) {
    // Waiting for >= lets an overshoot end the wait at once; the equality after quiet() then
    // reports it with the real number.
    EXPECT_TRUE(eventually([&] { return scans() >= n; }, std::chrono::seconds(5))) << what;
    quiet();
    EXPECT_EQ(scans(), n) << what;
  }
  // Two poll ticks with no notification: a change that was noticed would have given one.
  void expect_unnoticed(const char* what) {
    const uint64_t n = mon().stats.notifications, t = mon().stats.ticks;
    // One tick may already be under way when the change is made, so it proves nothing; the second
    // falls wholly after the change. With t = 7 the wait ends at 9.
    ASSERT_TRUE(eventually([&] { return mon().stats.ticks >= t + 2; }));
    EXPECT_EQ(mon().stats.notifications.load(), n) << what;
    EXPECT_TRUE(monitor_quiet(mon())) << what;
  }
  bool watched(const fs::path& p) {
    const auto paths = monitor_watched_paths(*state_);
    return std::find(paths.begin(), paths.end(), p.native()) != paths.end();
  }
  bool listed(const std::string& path) {
    // The guard is a temporary, so the lock is released at the end of this statement; the search
    // then runs on the list that the copied pointer holds.
    auto list = state_->v->lock()->app_list;
    return std::any_of(list->begin(), list->end(),
                       [&](const ScannedApp& a) { return a.path == path; });
  }

  // The database has a folder apart from the watched tree, so its writes raise no notification
  // there.
  orbdb::test_support::TempDir dir_ = orbdb::test_support::TempDir::in_memory();
  orbdb::test_support::TempDir tree_dir_ = orbdb::test_support::TempDir::in_memory();
  // Members are initialised in declaration order: `tree_dir_` must stay above `tree_`, and `tree_`
  // above `sys_` and `user_`, which are built from it.
  fs::path tree_ = tree_dir_.path();
  fs::path sys_ = tree_ / "usr/share/applications";
  fs::path user_ = tree_ / "home/data/applications";
  orbdb::DBRef db_;
  std::optional<SystemAppsState> state_;
  std::shared_ptr<ScanDriverEnv> env_ = std::make_shared<ScanDriverEnv>();
  std::shared_ptr<ScanCounters> counters_ = std::make_shared<ScanCounters>();
};

TEST_F(LifecycleTest, ABurstOfWritesGivesOneScanAfterItsLastWrite) {
  started();
  ASSERT_EQ(scans(), 1u);  // the initial scan
  // No extra folders: the existing default root, and the nearest ancestor of the missing one.
  EXPECT_EQ(monitor_watched_paths(*state_),
            (std::vector<std::string>{tree_.native(), sys_.native()}));
  // Fifty files, written ten times each. The total stays at 2 as long as the loop never pauses for
  // the length of kRescanDelay; a longer gap would let a scan start in the middle of the burst and
  // push the count past it.
  for (int i = 0; i < 500; ++i) {
    put_lifecycle_file(sys_ / ("burst-" + std::to_string(i % 50) + ".txt"), std::to_string(i));
  }
  const auto last_write = std::chrono::steady_clock::now();
  expect_scans(2, "burst");
  // The debounce by design: at least the rescan delay after the last change.
  const std::chrono::steady_clock::time_point started_at{
      std::chrono::steady_clock::duration(mon().stats.last_scan_start_ns.load())};
  // last_scan_start_ns counts from the steady clock's own epoch, so it converts back to a
  // time_point that can be compared with `last_write`.
  EXPECT_GE(started_at - last_write, kRescanDelay);
}

TEST_F(LifecycleTest, EachKindOfChangeGivesOneScan) {
  started();
  uint64_t n = scans();
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  // The cases share one tree and run in this order: the touch needs the name one.desktop, which
  // the rename then takes away.
  const Case cases[] = {
      {"touch",
       [&] {
         // Sets fixed times and leaves the bytes alone, so the monitor has an attribute change and
         // no write to go by.
         struct timespec ts[2] = {{5000, 0}, {5000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (sys_ / "one.desktop").c_str(), ts, 0), 0);
       }},
      {"rename", [&] { fs::rename(sys_ / "one.desktop", sys_ / "uno.desktop"); }},
  };
  for (const Case& c : cases) {
    c.act();
    // A rename raises one event for the old name and one for the new; the debounce has to fold
    // both into a single scan, so the count rises by exactly one per case.
    expect_scans(++n, c.what);
  }
  EXPECT_TRUE(listed((sys_ / "uno.desktop").native()));
}

TEST_F(LifecycleTest, SubfoldersAreWatchedAndLeaveNoWatchBehind) {
  started();
  const size_t base = monitor_watch_count(*state_);
  uint64_t n = scans();
  fs::create_directories(sys_ / "kde4");
  expect_scans(++n, "new subfolder");
  // The new folder has a watch of its own. The write in the next step depends on it, because an
  // inotify watch on the parent reports nothing from inside a subfolder.
  EXPECT_EQ(monitor_watch_count(*state_), base + 1);
  put_lifecycle_file(sys_ / "kde4/two.desktop", desktop_entry("two"));
  expect_scans(++n, "write inside it");
  EXPECT_TRUE(listed((sys_ / "kde4/two.desktop").native()));
  // remove_all deletes the file and then the folder, so several events arrive for the one expected
  // scan. The watch count must come back to `base`, or repeated creation and removal would pile up
  // dead watches.
  fs::remove_all(sys_ / "kde4");
  expect_scans(++n, "removed");
  EXPECT_EQ(monitor_watch_count(*state_), base);
}

TEST_F(LifecycleTest, AnOverflowGivesOneScanAndWatchesWhatWasLost) {
  started();
  const uint64_t n = scans();
  {
    auto f = mon().fields.lock_blocking();
    // With reads held, the event for making "lost" stays queued until drop_queued discards it
    // below. The overflow record is then the only sign of a change, so the new folder has to be
    // found by looking at the tree again, not from an event.
    f->watcher->hold_reads_for_test();
    fs::create_directories(sys_ / "lost");
    inotify_event ev{};
    // The kernel reports an overflow with descriptor -1, since it belongs to no single watch. The
    // length field stays zero, so the struct alone is a complete record with no name behind it.
    ev.wd = -1;
    ev.mask = IN_Q_OVERFLOW;
    std::vector<uint8_t> raw(sizeof ev);
    std::memcpy(raw.data(), &ev, sizeof ev);
    f->watcher->inject_for_test(std::move(raw), /*drop_queued=*/true);
  }
  expect_scans(n + 1, "overflow");
  EXPECT_TRUE(watched(sys_ / "lost"));
  put_lifecycle_file(sys_ / "lost/three.desktop", desktop_entry("three"));
  expect_scans(n + 2, "write in the folder made while lost");
}

TEST_F(LifecycleTest, AFlatExtraFolderSeesNewBundlesNotItsSubfolders) {
  const fs::path extra = tree_ / "extra";
  fs::create_directories(extra / "Old.app/Contents");
  SystemAppsState& s = started();
  // The `false` makes the folder flat: its direct entries are watched, the folders below it are
  // not.
  ASSERT_TRUE(block_on(update_extra_dirs(s, {ExtraDirCfg{extra.native(), false, true, {}}})));
  // update_extra_dirs returns once the list is stored, while the restart runs on its own, so the
  // new watch has to be waited for. The scans then count 1 for the start, 2 for the restart and 3
  // for the new bundle.
  ASSERT_TRUE(eventually([&] { return watched(extra); }));
  expect_scans(2, "the restart's own");
  EXPECT_FALSE(watched(extra / "Old.app"));
  // Contents already exists, so this write changes no entry of `extra` itself and the watch there
  // has nothing to report.
  put_lifecycle_file(extra / "Old.app/Contents/Info.plist", "x");
  expect_unnoticed("a write in a subfolder");
  fs::create_directories(extra / "New.app");
  expect_scans(3, "a new bundle");
}

TEST_F(LifecycleTest, AMissingUserFolderIsWatchedOnceItAppears) {
  orblib::test_support::StdoutCapture capture;
  started();
  const std::string log = capture.take();
  EXPECT_EQ(orblib::test_support::count_of(
                log, "system_apps: skip watch non-existent dir " + user_.native()),
            1u)
      << log;
  // The skip message itself contains "watch ", so a count of one means that line and no other.
  EXPECT_EQ(orblib::test_support::count_of(log, "watch "), 1u) << log;  // no watch error
  const uint64_t n = scans();
  // `home` is missing as well, so the watched ancestor is `tree_`, and this call makes home, data
  // and applications before the file. The watch may follow downwards in several steps with more
  // than one scan, which is why at least one more scan is awaited and not an exact number.
  put_lifecycle_file(user_ / "mine.desktop", desktop_entry("mine"));
  EXPECT_TRUE(eventually([&] { return scans() > n; }, std::chrono::seconds(5)));
  quiet();
  EXPECT_TRUE(listed((user_ / "mine.desktop").native()));
  EXPECT_TRUE(watched(user_));
}

TEST_F(LifecycleTest, TwoRestartsCloseTogetherLeaveOneMonitorOnTheSecondList) {
  const fs::path a = tree_ / "a", b = tree_ / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  SystemAppsState& s = started();
  // Counted while the first monitor runs, so the same number after two restarts means that the
  // replaced watchers have closed their descriptors.
  const size_t fds = inotify_fds();
  ASSERT_TRUE(block_on(update_extra_dirs(s, {ExtraDirCfg{a.native(), true, true, {}}})));
  ASSERT_TRUE(block_on(update_extra_dirs(s, {ExtraDirCfg{b.native(), true, true, {}}})));
  // Three scans are the initial one and one for each restart. The loop and listener counts already
  // hold before the restarts, so the watch on `b` and the scan count are what show that the second
  // list has taken over.
  ASSERT_TRUE(eventually([&] {
    return mon().stats.poll_loops == 1 && mon().stats.listeners == 1 && watched(b) && scans() >= 3;
  }));
  quiet();
  EXPECT_FALSE(watched(a));
  EXPECT_EQ(inotify_fds(), fds);
  const uint64_t n = scans();
  put_lifecycle_file(b / "four.desktop", desktop_entry("four"));
  expect_scans(n + 1, "a change after the restarts");
  // `a` still lies in the watched `tree_`, but that watch reports direct entries and not what
  // happens inside `a`.
  put_lifecycle_file(a / "five.desktop", desktop_entry("five"));
  expect_unnoticed("a change in the folder of the older list");
}

TEST_F(LifecycleTest, AFailedInitialScanLeavesTheMonitorRunning) {
  SystemAppsState& s = open();
  // A row that does not decode: every load of the icon rows fails.
  {
    // The lambda captures nothing and takes the storage by value, so the coroutine's frame owns
    // what it uses after a suspension.
    auto r = block_on([](IconStorage st) -> orblib::Future<bool> {
      auto cf = st.db->new_write_ctx();
      orbdb::DBContextWrite ctx = co_await cf;
      {
        auto lf = ctx.lock();
        orbdb::DBContextWriteView v = co_await lf;
        auto ef = orbdb::BytesListCoreEditor::open(st.list, v);
        auto ed = co_await ef;
        if (!ed) co_return false;
        const std::vector<uint8_t> bad = {'P', 'o', 't', 0, 0xFF};
        auto pf = ed->push(v, bad);
        auto pushed = co_await pf;
        auto vf = ed->save(v);
        auto saved = co_await vf;
        auto af = v.apply();
        auto applied = co_await af;
        auto yf = v.apply_and_sync();
        auto synced = co_await yf;
        // The results are checked together after the last step; a failure leaves before the
        // commit, and the ASSERT_TRUE on `r` then ends the test, which would be meaningless
        // without the bad row.
        if (!pushed || !saved || !applied || !synced) co_return false;
      }
      auto mf = ctx.commit();
      auto committed = co_await mf;
      co_return committed.has_value();
    }(s.icon_storage()));
    ASSERT_TRUE(r);
  }
  orblib::test_support::StdoutCapture capture;
  // start returns no result, so its failure shows in the log alone. scans_started counts a scan
  // when it begins, failed ones included: the broken initial scan is 1 and the rescan after the
  // write is 2.
  block_on(start(s, env_, counters_));
  put_lifecycle_file(sys_ / "six.desktop", desktop_entry("six"));
  EXPECT_TRUE(eventually([&] { return scans() >= 2; }, std::chrono::seconds(5)));
  quiet();
  const std::string log = capture.take();
  EXPECT_EQ(orblib::test_support::count_of(log, "system_apps: initial scan failed: "), 1u) << log;
  // The bad row is still stored, so the rescan fails as well; its message proves that the monitor
  // outlived the first failure and noticed six.desktop.
  EXPECT_EQ(orblib::test_support::count_of(log, "system_apps: rescan failed: "), 1u) << log;
}

TEST_F(LifecycleTest, AFailedCommitKeepsTheOldListAndSpawnsNoRestart) {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  auto plan = std::make_shared<orbdb::test_support::FaultPlan>();
  auto db = orbdb::test_support::create_on(
                std::make_unique<orbdb::test_support::FaultUnit>(
                    std::make_unique<orbdb::test_support::MemStorage>(bytes), plan))
                .value();
  SystemAppsState& s = open(db);
  // The monitor has to run here, since expect_unnoticed waits for its ticks.
  block_on(start(s, env_, counters_));
  const fs::path kept = tree_ / "kept";
  fs::create_directories(kept);
  const auto before = block_on(export_cfg(s)).value();
  EXPECT_EQ(before.dump(), "{}");
  // Every later I/O fails, wherever the store's transaction reaches the file first.
  for (const bool had_list : {false, true}) {
    if (had_list) {
      // The fault armed in the previous round is still set and has to be cleared for this store to
      // succeed.
      plan->fail_at.reset();
      const uint64_t before_update = scans();
      ASSERT_TRUE(block_on(update_extra_dirs(s, {ExtraDirCfg{kept.native(), true, true, {}}})));
      // The restart's scan must be over before `n` is taken, or it would look like one caused by
      // the failed stores.
      expect_scans(before_update + 1, "the restart of a stored list");
    }
    const auto shown = block_on(export_cfg(s)).value().dump();
    const uint64_t n = scans();
    // `ops` is the count of operations so far, so the fault begins with the next one.
    plan->fail_at = plan->ops;
    auto r = block_on(update_extra_dirs(s, {ExtraDirCfg{"/elsewhere", true, true, {}}}));
    EXPECT_FALSE(r.has_value()) << had_list;
    EXPECT_EQ(block_on(export_cfg(s)).value().dump(), shown) << had_list;
    // Armed again at the count the first attempt left behind, so that the store inside import_cfg
    // fails too. The JSON is well formed, so the error does not come from parsing.
    plan->fail_at = plan->ops;
    auto imported =
        block_on(import_cfg(s, nlohmann::json::parse(R"({"extra_dirs": [["/x", true, true]]})")));
    EXPECT_FALSE(imported.has_value()) << had_list;
    EXPECT_EQ(block_on(export_cfg(s)).value().dump(), shown) << had_list;
    expect_unnoticed("no restart");
    // A restart scans without a notification, so expect_unnoticed alone would not rule one out.
    EXPECT_EQ(scans(), n) << had_list;
  }
}

// ---- the module's configuration ------------------------------------------------------------

class ModuleCfgTest : public LifecycleTest {
 protected:
  std::vector<ExtraDirCfg> dirs() { return extra_dirs_from_config_blocking(*state_); }
  // Parses with the duplicate check of the configuration file's reader before calling import_cfg.
  // An error of either step comes back the same way, so ImportCases can test both in one table.
  orblib::Result<void> import_text(std::string_view text) {
    auto j = orbgui::json_record::parse(text, {"path", "recursive", "show_latest", "bookmark"},
                                        orbgui::json_record::DuplicateScope::EveryObject);
    if (!j) return std::unexpected(j.error());
    return block_on(import_cfg(*state_, *j));
  }
};

TEST_F(ModuleCfgTest, ExportBytesOfATwoEntryList) {
  SystemAppsState& s = open();
  ModSystemApps mod(s);
  EXPECT_EQ(mod.debug(), "ModSystemApps { st: SystemAppsState { .. } }");
  // Compares the inner pointer: the method returns a new SystemAppsState object, which shares its
  // contents with `s`.
  EXPECT_EQ(mod.system_apps_state()->v, s.v);
  EXPECT_EQ(block_on(std::move(*mod.export_cfg())).value().dump(), "{}");
  // The bytes 1, 2, 3 encode as "AQID" and the single 250 as "+g=="; the plus sign shows the
  // standard Base64 alphabet, padding included.
  ASSERT_TRUE(block_on(update_extra_dirs(s, {ExtraDirCfg{"/opt/apps", true, false, {1, 2, 3, 250}},
                                             ExtraDirCfg{"/srv/tools", false, true, {}}})));
  EXPECT_EQ(block_on(std::move(*mod.export_cfg())).value().dump(),
            R"({"extra_dirs":[{"path":"/opt/apps","recursive":true,"show_latest":false,)"
            R"("bookmark":"AQID+g=="},{"path":"/srv/tools","recursive":false,)"
            R"("show_latest":true,"bookmark":""}]})");
  // A stored empty list exports as an empty array, unlike the {} of a registry that never held a
  // list.
  ASSERT_TRUE(block_on(update_extra_dirs(s, {})));
  EXPECT_EQ(block_on(std::move(*mod.export_cfg())).value().dump(), R"({"extra_dirs":[]})");
  // A path that is not UTF-8 cannot be exported (nor stored).
  EXPECT_FALSE(block_on(update_extra_dirs(s, {ExtraDirCfg{"/opt/\xff", true, true, {}}})));
  // Put into the registry directly, because the store refuses such a path; otherwise the export's
  // own check could not be reached.
  s.cfgs->lock_blocking()->registry->set_cfg(
      ExtraDirList{{ExtraDirCfg{"/opt/\xff", true, true, {}}}});
  EXPECT_EQ(block_on(export_cfg(s)).error().message(), "path contains invalid UTF-8 characters");
}

TEST_F(ModuleCfgTest, ImportCases) {
  SystemAppsState& s = open();
  ASSERT_TRUE(block_on(update_extra_dirs(s, {ExtraDirCfg{"/opt/apps", true, true, {7}}})));
  const std::vector<ExtraDirCfg> start_list = dirs();
  struct Case {
    const char* what;
    std::string text;
    // A lone * means that the import must fail but its text is not compared.
    std::string error;                // empty: succeeds
    std::vector<ExtraDirCfg> expect;  // after start_list (on success)
  };
  const Case cases[] = {
      {"no bookmark: flags kept, bookmark empty",
       R"({"extra_dirs": [{"path": "/srv/a", "recursive": false, "show_latest": true}]})",
       "",
       {ExtraDirCfg{"/srv/a", false, true, {}}}},
      {"a path already configured, component by component, changes nothing",
       R"({"extra_dirs": [{"path": "/opt//apps/", "recursive": false, "show_latest": false}]})",
       "",
       {}},
      {"an unresolvable bookmark is dropped silently, the rest stored",
       R"({"extra_dirs": [{"path": "/srv/b", "recursive": true, "show_latest": true,
            "bookmark": "AQID"}, ["/srv/c", true, false]]})",
       "",
       {ExtraDirCfg{"/srv/c", true, false, {}}}},
      {"the same path twice: the first wins",
       R"({"extra_dirs": [["/srv/d", false, false], ["/srv/d", true, true]]})",
       "",
       {ExtraDirCfg{"/srv/d", false, false, {}}}},
      {"absent and null lists import nothing", R"({})", "", {}},
      {"null", R"({"extra_dirs": null})", "", {}},
      {"extra_dirs a string",
       R"({"extra_dirs": "/srv"})",
       "invalid type: string \"/srv\", expected a sequence",
       {}},
      {"missing path",
       R"({"extra_dirs": [{"recursive": true, "show_latest": true}]})",
       "missing field `path`",
       {}},
      {"wrong type",
       R"({"extra_dirs": [{"path": 3, "recursive": true, "show_latest": true}]})",
       "invalid type: integer `3`, expected a string",
       {}},
      {"five values",
       R"({"extra_dirs": [["/a", true, true, "", 1]]})",
       "invalid length 5, expected struct ExtraDirCfg with 4 elements",
       {}},
      {"a key twice inside an element",
       R"({"extra_dirs": [{"path": "/a", "path": "/b", "recursive": true, "show_latest": true}]})",
       "duplicate field `path`",
       {}},
      {"bad Base64", R"({"extra_dirs": [["/a", true, true, "@@"]]})", "*", {}},
      {"a relative path",
       R"({"extra_dirs": [["srv/a", true, true]]})",
       "extra dir path must be absolute: srv/a",
       {}},
      {"a NUL in the path",
       "{\"extra_dirs\": [[\"/srv\\u0000x\", true, true]]}",
       "extra dir path must be absolute: /srv\\0x",
       {}},
  };
  for (const Case& c : cases) {
    // Successful cases append to the list, so it is put back before each one.
    ASSERT_TRUE(block_on(update_extra_dirs(s, start_list)));
    auto r = import_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
      // New folders go behind the existing ones in the order of the import. The existing entry
      // keeps its flags and its bookmark {7}, even where the import names the same path with other
      // flags.
      std::vector<ExtraDirCfg> want = start_list;
      want.insert(want.end(), c.expect.begin(), c.expect.end());
      EXPECT_EQ(dirs(), want) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      if (c.error != "*") {
        EXPECT_EQ(r.error().message(), c.error) << c.what;
      }
      EXPECT_EQ(dirs(), start_list) << c.what;
    }
  }
}

TEST_F(ModuleCfgTest, ATenThousandEntryImportParsesAndMerges) {
  // The import's own parse and merge (its restart would watch ten thousand missing folders).
  std::string text = R"({"extra_dirs": [)";
  // The remainder by 9000 gives 9000 distinct paths and repeats /srv/0 to /srv/999 once more.
  for (int i = 0; i < 10000; ++i) {
    if (i) text += ",";
    text += "[\"/srv/" + std::to_string(i % 9000) + "\", true, true]";
  }
  text += "]}";
  auto j =
      orbgui::json_record::parse(text, {"path"}, orbgui::json_record::DuplicateScope::EveryObject);
  ASSERT_TRUE(j.has_value());
  auto imported = parse_extra_dirs_cfg(*j);
  ASSERT_TRUE(imported.has_value());
  const auto merged =
      merge_extra_dirs({ExtraDirCfg{"/srv/5", true, true, {}}}, std::move(*imported));
  // One existing entry plus 9000 distinct paths, less /srv/5, which the list already holds: 1 +
  // 9000 - 1 = 9000.
  ASSERT_EQ(merged.size(), 9000u);
  // Index 0 is still the existing /srv/5, so the first imported path comes right after it.
  EXPECT_EQ(merged[1].path, "/srv/0");
  EXPECT_EQ(merged.back().path, "/srv/8999");
}

}  // namespace
}  // namespace tarnoli::system_apps
