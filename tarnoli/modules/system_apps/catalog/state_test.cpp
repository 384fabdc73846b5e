// The module's records in a real database file, the icon cache over them, the scan roots and
// extra folders, and the folder picker against a fake portal on a private session bus.
#include "tarnoli/modules/system_apps/catalog/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_iter.h"
#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/test_support/box_ctx.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/temp_dir.h"
#include "orbgui/app_utils/bookmark.h"
#include "orbgui/platform/main_loop.h"
#include "orbgui/platform/shell_event.h"
#include "orbgui/test_support/private_bus.h"
#include "orblib/macros/logger.h"
#include "orblib/task/block_on.h"
#include "orblib/task/task.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/eventually.h"
#include "orblib/utils/base64/base64.h"
#include "tarnoli/modules/system_apps/catalog/dir_picker.h"
#include "tarnoli/modules/system_apps/catalog/extra_dirs.h"
#include "tarnoli/modules/system_apps/catalog/icon_cache.h"
#include "tarnoli/modules/system_apps/catalog/records.h"

namespace tarnoli::system_apps {
namespace {

namespace fs = std::filesystem;
using orblib::block_on;
using Bytes = std::vector<uint8_t>;

// The app database in a file, opened, closed and opened again as the launcher's starts are.
class CatalogDbTest : public ::testing::Test {
 protected:
  // The first call creates the file and later calls load it. The result is unwrapped here, so a
  // test that expects the open to fail calls load_db and open_system_apps itself.
  SystemAppsState open() {
    db_ = opened_ ? orbdb::test_support::load_db(path_) : orbdb::test_support::create_db(path_);
    opened_ = true;
    return block_on(open_system_apps(db_)).value();
  }
  void close(SystemAppsState& state) {
    // The state holds a database handle of its own, so it is emptied before the sync, the wait for
    // running contexts and the release of `db_`.
    state = SystemAppsState{};
    ASSERT_TRUE(block_on(db_->sync_locked()));
    orbdb::test_support::wait_contexts_done(db_);
    db_.reset();
  }
  // Runs `body` on a locked write context, then applies, syncs and commits.
  template <class F>
  void write(F body) {
    orbdb::test_support::WriteBoxCtx w(db_);
    // A failed ASSERT inside `body` leaves just `body`; the apply, sync and commit below still
    // run.
    body(w.ctx());
    ASSERT_TRUE(block_on(w.ctx().apply()));
    ASSERT_TRUE(block_on(w.ctx().apply_and_sync()));
    ASSERT_TRUE(w.commit());
  }
  // Pushes rows straight into the stored list and returns their ids in the order of `rows`. The
  // cache of the running state does not notice them until the next load, which the tests use to
  // set up rows behind its back.
  std::vector<uint64_t> push_icon_rows(const SystemAppsState& s, const std::vector<Bytes>& rows) {
    std::vector<uint64_t> ids;
    write([&](orbdb::DBContextWriteView& v) {
      auto ed = block_on(orbdb::BytesListCoreEditor::open(s.icon_storage().list, v)).value();
      for (const Bytes& r : rows) ids.push_back(block_on(ed.push(v, r)).value());
      ASSERT_TRUE(block_on(ed.rearrange(v)));
    });
    return ids;
  }
  // Reads the rows back as raw bytes keyed by row id, so that rows of unknown types can be
  // compared as well.
  std::map<uint64_t, Bytes> cfg_rows(const SystemAppsState& s) {
    auto ctx = block_on(orbdb::DBContext::lock(db_));
    // The list handle is copied out, which frees the `cfgs` lock at the end of this statement,
    // before the rows are read.
    const orbdb::BytesListCore list = s.cfgs->lock_blocking()->list;
    auto it = block_on(list.val_iter(ctx)).value();
    std::map<uint64_t, Bytes> out;
    // An empty optional ends the loop; a read error makes value() throw instead of looking like
    // the end of the list.
    while (auto row = block_on(it.next(ctx)).value()) {
      out.emplace(row->first, Bytes(row->second.begin(), row->second.end()));
    }
    return out;
  }

  // In memory: the syncs need not reach a disk.
  orbdb::test_support::TempDir dir_ = orbdb::test_support::TempDir::in_memory();
  std::string path_ = dir_.file("app.db");
  bool opened_ = false;
  orbdb::DBRef db_;
};

// One icon row in its stored form. An empty `webp` is valid and records an app without an icon.
Bytes entry_row(std::string path, uint64_t mtime, Bytes webp) {
  return IconCacheEntry{std::move(path), mtime, std::move(webp)}.serialize().value();
}

TEST_F(CatalogDbTest, TheListAndForeignRowsSurviveAReopen) {
  SystemAppsState s = open();
  EXPECT_TRUE(extra_dirs_from_config_blocking(s).empty());
  const ExtraDirList list{{{"/opt/apps", true, true, orbgui::make_bookmark(dir_.path()).value()},
                           {"/srv/apps", false, true, {}}}};
  write([&](orbdb::DBContextWriteView& v) {
    auto cfgs = s.cfgs->lock_blocking();
    // set_cfg changes the value in the registry, and set() then writes that value to the list, so
    // the two calls cannot be swapped.
    cfgs->registry->set_cfg(list);
    ASSERT_TRUE(block_on(cfgs->registry->set<ExtraDirList>(cfgs->list, v)));
    // A row of a type this build does not know.
    auto ed = block_on(orbdb::BytesListCoreEditor::open(cfgs->list, v)).value();
    // The id is pinned because the check after the reopen looks the row up with before.at(2).
    EXPECT_EQ(block_on(ed.push(v, Bytes{'P', 'o', 't', 0, 0x43})).value(), 2u);
    ASSERT_TRUE(block_on(ed.rearrange(v)));
  });
  // Taken before the close, so the comparison after the reopen shows that loading neither dropped
  // nor rewrote a row.
  const auto before = cfg_rows(s);
  close(s);

  s = open();
  EXPECT_EQ(extra_dirs_from_config_blocking(s), list.dirs);
  EXPECT_EQ(cfg_rows(s), before);
  EXPECT_EQ(before.at(2), (Bytes{'P', 'o', 't', 0, 0x43}));
  EXPECT_EQ(block_on(extra_dirs_from_config(s)), list.dirs);
  const std::vector<std::string> defaults = {"/usr/share/applications"};
  // The defaults come first and are marked true. The extra folders follow in list order with their
  // own first flag, so "/srv/apps" stays false.
  EXPECT_EQ(merge_scan_roots(defaults, list.dirs),
            (std::vector<ScanRoot>{
                {"/usr/share/applications", true}, {"/opt/apps", true}, {"/srv/apps", false}}));
  EXPECT_EQ(first_nonempty_dir_path(list.dirs), "/opt/apps");

  // A damaged list row fails the whole open with the decoder's text.
  write([&](orbdb::DBContextWriteView& v) {
    auto cfgs = s.cfgs->lock_blocking();
    auto ed = block_on(orbdb::BytesListCoreEditor::open(cfgs->list, v)).value();
    // Overwrites the list's own row under its fixed id. The damage sits in a row whose type is
    // registered, so it has to be decoded, unlike the unknown row above, which was carried along
    // untouched.
    ASSERT_TRUE(block_on(ed.set(v, Bytes{'P', 'o', 't', 0, 0xA1}, kExtraDirListRow)).value());
    ASSERT_TRUE(block_on(ed.rearrange(v)));
  });
  close(s);
  // Loaded by hand because the fixture's open() would unwrap the error this test wants to read.
  db_ = orbdb::test_support::load_db(path_);
  auto failed = block_on(open_system_apps(db_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "map length exceeds the remaining input");
}

TEST_F(CatalogDbTest, IconRowsLoadShareTheirBytesAndADamagedRowChangesNothing) {
  SystemAppsState s = open();
  // Three rows for two paths: "/a.app" appears twice, with times 1 and 3, and "/b.app" has no icon
  // bytes.
  const auto ids = push_icon_rows(
      s, {entry_row("/a.app", 1, {1, 2}), entry_row("/b.app", 2, {}), entry_row("/a.app", 3, {7})});
  // The rows were pushed past the cache, so the reopen is what brings them in.
  close(s);
  s = open();
  auto cache = s.icon_cache();
  {
    auto f = cache->lock().lock();
    ASSERT_EQ(f->entries.size(), 2u);
    // The later row of one path wins; an app without an icon has a slot and no map entry.
    EXPECT_EQ(f->entries.at("/a.app").row, ids[2]);
    EXPECT_EQ(f->entries.at("/a.app").icon_mtime, 3u);
    EXPECT_TRUE(f->entries.at("/b.app").webp->empty());
  }
  SharedIconMap map = icon_map_snapshot(s);
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(*map->at("/a.app"), Bytes{7});
  // Compares the pointers, not the bytes: the map and the entry must share one buffer.
  EXPECT_EQ(map->at("/a.app"), cache->lock().lock()->entries.at("/a.app").webp) << "not copied";

  // A cut row: the load fails, the working copy stays, the reload warns.
  Bytes cut = entry_row("/c.app", 4, {1});
  // Without its last byte the row ends too early, which gives the "unexpected end of input"
  // expected below.
  cut.pop_back();
  push_icon_rows(s, {cut});
  auto failed = block_on(icon_cache::load_from_db(s.icon_storage(), cache));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "DB data err: bytes list pot fail: unexpected end of input");
  // The handle is the same as before the failed load, so the map was not even rebuilt with equal
  // contents.
  EXPECT_EQ(icon_map_snapshot(s), map);
  // The reload below does its work just on an empty cache, so the cache is cleared first.
  icon_cache::clear(*cache);
  EXPECT_TRUE(icon_map_snapshot(s)->empty());
  orblib::logger::ensure_init();
  std::string log;
  {
    orblib::test_support::StdoutCapture capture;
    block_on(icon_cache::reload_if_empty(s.icon_storage(), cache));
    log = capture.take();
  }
  EXPECT_NE(log.find("WARN  [tarnoli::modules::system_apps::icon_cache] icon cache reload from "
                     "db failed: DB data err: bytes list pot fail: unexpected end of input"),
            std::string::npos)
      << log;
  // The three good rows ahead of the cut one must not be kept either: a load takes effect whole or
  // not at all.
  EXPECT_TRUE(cache->empty());
}

TEST_F(CatalogDbTest, TrimsClearOnlyWhenTheGenerationStood) {
  SystemAppsState s = open();
  push_icon_rows(s, {entry_row("/a.app", 1, {1})});
  auto cache = s.icon_cache();
  // Shortens the wait, so the trims run below finish within milliseconds.
  cache->trim_delay_ms = 5;
  auto& gen = icon_cache_generation();
  ASSERT_TRUE(block_on(icon_cache::load_from_db(s.icon_storage(), cache)));

  // Hidden and shown again within the delay: the trim finds the generation moved.
  const uint64_t hidden = gen.fetch_add(1) + 1;
  // With the counter at 10, `hidden` is 11 and this call makes it 12, so the trim holding 11
  // leaves the cache alone.
  icon_cache_bump_generation(s);
  block_on(icon_cache::trim_after_delay(cache, hidden));
  EXPECT_FALSE(cache->empty());
  // Two hides: the first trim does nothing, the second clears.
  const uint64_t first = gen.fetch_add(1) + 1;
  const uint64_t second = gen.fetch_add(1) + 1;
  block_on(icon_cache::trim_after_delay(cache, first));
  EXPECT_FALSE(cache->empty());
  block_on(icon_cache::trim_after_delay(cache, second));
  EXPECT_TRUE(cache->empty());
  EXPECT_TRUE(icon_map_snapshot(s)->empty());
  // The next show reads the rows back.
  icon_cache_show(s);
  // The reload runs as a detached task, so the result is polled for.
  ASSERT_TRUE(orblib::test_support::eventually([&] { return icon_map_snapshot(s)->size() == 1; }));
  // The hide action's own trim, started under the state's lock, clears after its delay.
  icon_cache_hide(s);
  ASSERT_TRUE(orblib::test_support::eventually([&] { return cache->empty(); }));
}

TEST(CatalogRoots, DefaultRootsFollowTheXdgRules) {
  struct Case {
    const char* data_home;
    const char* home;
    const char* data_dirs;
    std::vector<std::string> want;
  };
  // The cases cover, in order: unset variables falling back to the home folder and the standard
  // directories; a list whose relative and empty parts are dropped and whose repeats are merged
  // once extra slashes are removed; a relative data home with no home folder, which leaves no user
  // root; and empty strings, which count as unset.
  const Case cases[] = {
      {nullptr,
       "/home/u",
       nullptr,
       {"/home/u/.local/share/applications", "/usr/local/share/applications",
        "/usr/share/applications"}},
      {"/xdg",
       "/home/u",
       "/opt/share:rel/share::/usr/share/:/usr//share:/opt/share",
       {"/xdg/applications", "/opt/share/applications", "/usr/share/applications"}},
      {"relative", nullptr, "/usr/share", {"/usr/share/applications"}},
      {"", "", "", {"/usr/local/share/applications", "/usr/share/applications"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(default_scan_roots(c.data_home, c.home, c.data_dirs), c.want) << c.data_dirs;
  }
  const std::vector<std::string> d = {"/usr/share/applications"};
  // Extra slashes do not matter, but the whole path has to match. A folder below a root is not a
  // default root, nor is "/usr/share/app", though its text is a prefix of one.
  EXPECT_TRUE(is_default_root("/usr//share/applications/", d));
  EXPECT_FALSE(is_default_root("/usr/share/applications/x", d));
  EXPECT_FALSE(is_default_root("/usr/share/app", d));
}

TEST(CatalogExtraDirs, ProblemsOfTheFolders) {
  orbdb::test_support::TempDir tmp;
  const std::string good = tmp.file("good");
  const std::string gone = tmp.file("gone");
  const std::string file = tmp.file("file");
  fs::create_directory(good);
  fs::create_directory(gone);
  std::ofstream(file) << "x";
  const Bytes good_token = orbgui::make_bookmark(good).value();
  // Made while the folder still exists. Removing the folder afterwards turns this into a
  // well-formed token with nothing behind it.
  const Bytes gone_token = orbgui::make_bookmark(gone).value();
  fs::remove(gone);
  Bytes damaged = good_token;
  damaged.resize(damaged.size() - 1);
  struct Case {
    std::string_view what;
    ExtraDirCfg dir;
    uint8_t status;
  };
  // The path is judged before the token: a missing path gives 0 although its token is good, and a
  // plain file gives 1. Status 2 means the folder is there but its token does not resolve. An
  // empty token is no problem.
  const Case cases[] = {
      {"missing path", {tmp.file("none"), true, true, good_token}, 0},
      {"a file", {file, true, true, {}}, 1},
      {"its token's folder removed", {good, true, true, gone_token}, 2},
      {"a damaged token", {good, true, true, damaged}, 2},
      {"an empty token", {good, true, true, {}}, kExtraDirNoProblem},
      {"a good token", {good, true, true, good_token}, kExtraDirNoProblem},
  };
  for (const Case& c : cases) EXPECT_EQ(extra_dir_status(c.dir), c.status) << c.what;
  EXPECT_EQ(extra_dir_problem(cases[0].dir), ExtraDirProblem::Missing);
  EXPECT_TRUE(bookmark_resolves({}));
  EXPECT_FALSE(bookmark_resolves(damaged));
  // A folder replaced under its name: the stale token still resolves.
  fs::create_directory(gone);
  EXPECT_TRUE(bookmark_resolves(gone_token));
}

// org.freedesktop.portal.FileChooser answering OpenFile with the folder it was given, or a cancel
// when it is empty; it records whether the request asked for a directory.
class FakeFolderPortal {
 public:
  FakeFolderPortal() {
    // Started in the constructor's body because `started_` and `stop_` are declared after
    // `thread_` and must exist before run() uses them. The wait that follows holds the test back
    // until the portal's name has been requested, so the picker cannot ask too early.
    thread_ = std::thread([this] { run(); });
    while (!started_) std::this_thread::yield();
  }
  ~FakeFolderPortal() {
    // run() looks at this flag between waits of at most 20 ms, so the join is short.
    stop_ = true;
    thread_.join();
  }
  void answer_with(std::string f) {
    // The test thread sets the folder while the bus thread may be reading it in on_open.
    std::lock_guard l(m_);
    folder_ = std::move(f);
  }
  std::atomic<bool> asked_directory{false};

 private:
  // Plays the portal's two-part answer: the method reply carries the path of a request object, and
  // the result follows as a Response signal sent from that path.
  static int on_open(sd_bus_message* m, void* ud, sd_bus_error*) {
    auto* self = static_cast<FakeFolderPortal*>(ud);
    const char *parent = nullptr, *title = nullptr;
    if (sd_bus_message_read(m, "ss", &parent, &title) < 0) return -EINVAL;
    std::string token;
    sd_bus_message_enter_container(m, 'a', "{sv}");
    // Every entry has to be read to its end before its container can be left, which is why values
    // of other keys are skipped explicitly.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      if (std::strcmp(key, "handle_token") == 0) {
        const char* t = nullptr;
        sd_bus_message_read(m, "v", "s", &t);
        token = t;
      } else if (std::strcmp(key, "directory") == 0) {
        // sd-bus stores a D-Bus boolean in an int, so a C++ bool would be too small here.
        int b = 0;
        sd_bus_message_read(m, "v", "b", &b);
        self->asked_directory = b != 0;
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    // The request path is built from the caller's unique name without its colon and with dots
    // turned into underscores: ":1.42" with token "t" ends in "/request/1_42/t". The caller can
    // work out the same path and listen on it beforehand.
    std::string sender(sd_bus_message_get_sender(m) + 1);
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    const std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    // Sent before the signal on the same connection, so the caller receives the handle ahead of
    // the Response.
    sd_bus_reply_method_return(m, "o", handle.c_str());
    sd_bus* bus = sd_bus_message_get_bus(m);
    std::string folder;
    {
      // Copied out so that the mutex is not held while the signal is sent.
      std::lock_guard l(self->m_);
      folder = self->folder_;
    }
    if (folder.empty()) {
      // Response code 1 reports a cancel, and the 0 is the number of entries in the result
      // dictionary.
      sd_bus_emit_signal(bus, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                         "ua{sv}", 1u, 0);
    } else {
      const std::string uri = orbgui::file_url_of(folder);
      // Code 0 reports success. The arguments after it follow the signature: one dictionary entry,
      // its key, the variant's type, the array's length and its single string.
      sd_bus_emit_signal(bus, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                         "ua{sv}", 0u, 1, "uris", "as", 1, uri.c_str());
    }
    // A positive value tells sd-bus that the call has been handled; the reply was already sent
    // above.
    return 1;
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("OpenFile", "ssa{sv}", "o", on_open, 0),
      SD_BUS_VTABLE_END,
  };
  // The connection is opened, used and closed on this one thread, since an sd-bus connection must
  // not be shared between threads without locking.
  void run() {
    sd_bus* bus = nullptr;
    sd_bus_slot* obj = nullptr;
    sd_bus_open_user(&bus);
    // `this` comes back to on_open as its `ud` argument.
    sd_bus_add_object_vtable(bus, &obj, "/org/freedesktop/portal/desktop",
                             "org.freedesktop.portal.FileChooser", kVtable, this);
    sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0);
    started_ = true;
    while (!stop_) {
      // Handles whatever is queued before waiting. The wait is given in microseconds, so 20000 is
      // 20 ms.
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      sd_bus_wait(bus, 20000);
    }
    sd_bus_slot_unref(obj);
    // Flushes before closing, so a signal still queued is sent.
    sd_bus_flush_close_unref(bus);
  }
  std::mutex m_;
  std::string folder_;  // empty: cancel
  std::thread thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
};

struct IgnoredEventsOfPicker final : orbgui::ShellEventSink {
  void on_shell_event(const orbgui::ShellEvent&) override {}
};

// Wraps the task in a Future, which is what block_on is given here.
orblib::Future<std::string> joined(orblib::Task<std::string> task) {
  auto out = co_await task;
  co_return out;
}

// Runs the picker on the runtime while this (the main) thread serves the main loop.
std::string pick_serving_main_loop() {
  // Static because the test calls this helper several times while the loop is created once for the
  // process.
  static orbgui::MainLoop& loop = orbgui::MainLoop::create_process_loop();
  auto task = orblib::task::spawn(pick_directory_json());
  IgnoredEventsOfPicker sink;
  // Bounds a hang to ten seconds. The "timed out" returned then is neither "{}" nor valid JSON, so
  // the caller fails on it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!task.is_finished() && std::chrono::steady_clock::now() < deadline) {
    loop.run_iteration(sink, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return task.is_finished() ? block_on(joined(std::move(task))) : "timed out";
}

TEST(CatalogPicker, AFolderWithItsTokenOrNothing) {
  // Comes before the portal, which connects to the user bus. Until that portal exists, nothing on
  // this bus answers the picker.
  orbgui::test_support::PrivateBus daemon;
  ASSERT_TRUE(daemon.ok());
  orblib::logger::ensure_init();
  {
    // Neither portal nor zenity (not on PATH here).
    std::string log, got;
    {
      orblib::test_support::StdoutCapture capture;
      got = pick_serving_main_loop();
      log = capture.take();
    }
    EXPECT_EQ(got, "{}");
    EXPECT_NE(log.find("neither the desktop portal nor zenity"), std::string::npos) << log;
  }
  orbdb::test_support::TempDir tmp;
  // The space in the name has to survive the way through a file URL and back into `path`.
  const std::string folder = tmp.file("My Apps");
  fs::create_directory(folder);
  FakeFolderPortal portal;
  portal.answer_with(folder);
  const auto picked = nlohmann::json::parse(pick_serving_main_loop());
  EXPECT_TRUE(portal.asked_directory);
  EXPECT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked.at("path"), folder);
  const Bytes token = orblib::base64::decode(picked.at("bookmark_b64").get<std::string>()).value();
  // The resolved URL ends in a slash, which file_url_of does not add for this path.
  EXPECT_EQ(orbgui::resolve_bookmark_url(token), orbgui::file_url_of(folder) + "/");
  // An empty folder makes the portal report a cancel, which the picker returns as the same "{}" as
  // a failure.
  portal.answer_with("");
  EXPECT_EQ(pick_serving_main_loop(), "{}");
  // On the main thread it cannot wait for its own loop.
  std::string log, got;
  {
    orblib::test_support::StdoutCapture capture;
    // The portal would still answer with a cancel, so "{}" alone proves little; the log line shows
    // that the thread check was what ended the call.
    got = block_on(pick_directory_json());
    log = capture.take();
  }
  EXPECT_EQ(got, "{}");
  EXPECT_NE(log.find("pick_directory_json called on the main thread"), std::string::npos) << log;
}

}  // namespace
}  // namespace tarnoli::system_apps
