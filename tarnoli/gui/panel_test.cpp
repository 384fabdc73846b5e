// The panel's functions: launches of fixture desktop entries scanned by the real catalogue,
// the bookmark loader over a real preferences database, the auto-close's generation rule,
// the exit hook's bound; and under Xvfb with openbox (two monitors on one 3840x1080 screen)
// the toggle, the placement and the focus given back.
#include "tarnoli/gui/panel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"
#include "orbdb/test_support/temp_dir.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/app_utils/prefs_db.h"
#include "orbgui/platform/x11/x11_monitor.h"
#include "orbgui/services/tray.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/test_support/x_app_fixture.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orblib/macros/logger.h"
#include "orblib/task/block_on.h"
#include "orblib/task/task.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/eventually.h"
#include "tarnoli/data/app_data.h"
#include "tarnoli/gui/behavior.h"
#include "tarnoli/gui/panel_bookmarks.h"
#include "tarnoli/gui/panel_launch.h"
#include "tarnoli/modules/system_apps/scan_driver/catalog_scan.h"
#include "tarnoli/modules/task_runner/task_state.h"

#ifdef HOSTWIN_FIXTURE
#include "native/windows/windows_test_support.h"
#endif

namespace tarnoli::gui::panel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orblib::block_on;
using orblib::test_support::eventually;

// Parent directories come first, since ofstream does not create them. The stream is a temporary
// that closes at the end of its statement, so a reader that follows sees the whole file. An
// existing file is replaced.
void panel_put_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// ---- placement: the pure rules -----------------------------------------------------------

TEST(PanelPlacement, TheMonitorUnderThePointerAndTheCentreOnIt) {
  // Two 1920x1080 monitors side by side: the left one covers x 0 to 1919, the right one 1920 to
  // 3839. A monitor includes its first pixel and excludes the one just past its end, so 1919 and
  // 1920 fall on different monitors, and x 3840 or y 1080 on neither.
  orbgui::x11::DisplayInfo left, right;
  left.name = "left";
  left.size = {1920, 1080};
  right.name = "right";
  right.x = 1920;
  right.size = {1920, 1080};
  const std::vector<orbgui::x11::DisplayInfo> both{left, right};
  struct Case {
    const char* why;
    orbgui::PhysicalPosition pointer;
    std::optional<std::string> monitor;
  } cases[] = {
      {"the origin", {0, 0}, "left"},
      {"the left edge's last pixel", {1919, 500}, "left"},
      {"the right one's first pixel", {1920, 0}, "right"},
      {"past the screen", {3840, 10}, std::nullopt},
      {"below the monitors", {100, 1080}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto d = orbgui::x11::display_at(both, c.pointer);
    // A miss is mapped to nullopt so that hit and miss go through one comparison.
    EXPECT_EQ(d ? std::optional<std::string>(d->name) : std::nullopt, c.monitor) << c.why;
  }
  // Half the space left over on each side: x is 1920 + (1920 - 800) / 2 = 2480 and y is (1080 -
  // 600) / 2 = 240.
  EXPECT_EQ(orbgui::x11::centred_on(right, {800, 600}), (orbgui::PhysicalPosition{2480, 240}));
  // Odd leftovers lose their half pixel: 1920 + 1119 / 2 = 2479 and 479 / 2 = 239.
  EXPECT_EQ(orbgui::x11::centred_on(right, {801, 601}), (orbgui::PhysicalPosition{2479, 239}));
  // Larger than the monitor: its origin, never a negative offset into the neighbour.
  EXPECT_EQ(orbgui::x11::centred_on(right, {4000, 2000}), (orbgui::PhysicalPosition{1920, 0}));
}

// ---- bookmarks ---------------------------------------------------------------------------

std::span<const uint8_t> panel_bytes(std::string_view s) {
  // A view and not a copy, so the text must stay alive as long as the span is used.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The accepted rows go through both the store's own parser and the fallback forms. A refused row
// must carry the fixed prefix whichever check turned it down, because parse_bookmark_row reports
// the store parser's error and not the fallback's. 4294967296 is the smallest version that does
// not fit 32 bits.
TEST(PanelBookmarks, RowFormsAndTheirRefusals) {
  struct Case {
    const char* why;
    const char* row;
    std::optional<orbgui::BookMarkItem> item;
  } cases[] = {
      {"the store's object form", R"({"path":"/a","bookmark":[1,2],"app_perm_ver":3})",
       orbgui::BookMarkItem{"/a", {1, 2}, 3}},
      {"the store's array form", R"(["/a",[7],0])", orbgui::BookMarkItem{"/a", {7}, 0}},
      {"the token as text", R"({"path":"/b","bookmark":"xy","app_perm_ver":1})",
       orbgui::BookMarkItem{"/b", {'x', 'y'}, 1}},
      {"text without a version", R"({"path":"/b","bookmark":"xy"})",
       orbgui::BookMarkItem{"/b", {'x', 'y'}, 0}},
      {"an array of two", R"(["/c","t"])", orbgui::BookMarkItem{"/c", {'t'}, 0}},
      {"not JSON", R"({"path":)", std::nullopt},
      {"a version past 32 bits", R"(["/c","t",4294967296])", std::nullopt},
      {"a path that is no text", R"([1,"t"])", std::nullopt},
      {"an array of one", R"(["/c"])", std::nullopt},
      {"an unknown member", R"({"path":"/b","bookmark":"xy","x":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = parse_bookmark_row(panel_bytes(c.row));
    if (c.item) {
      // An assertion and not an expectation, because the next line dereferences r. The message
      // after << is evaluated only on failure, so error() is not called on a result that holds a
      // value.
      ASSERT_TRUE(r.has_value()) << c.why << ": " << r.error().message();
      EXPECT_EQ(*r, *c.item) << c.why;
    } else {
      ASSERT_FALSE(r.has_value()) << c.why;
      EXPECT_TRUE(r.error().message().starts_with("Bytes list get json error : ")) << c.why;
    }
  }
}

TEST(PanelBookmarks, TheFirstItemOfAPathStaysAndDeepOrManyPathsBuildFlat) {
  // Four rows make three items: "/home/u/Apps/" splits into "/", "home", "u", "Apps", just as the
  // first row does, so it meets a node that is already taken and is dropped.
  BookmarkTree tree = build_bookmark_tree({{"/home/u/Apps", {1}, 0},
                                           {"/home/u/Apps/", {2}, 0},
                                           {"/home/u", {3}, 0},
                                           {"rel/x", {4}, 0}});
  ASSERT_NE(tree.find("/home/u/Apps"), nullptr);
  EXPECT_EQ(tree.find("/home/u/Apps")->bookmark, std::vector<uint8_t>{1}) << "the first stays";
  // The empty stretch between the two slashes yields no component, so this reaches the node of
  // "/home/u".
  EXPECT_EQ(tree.find("/home//u")->bookmark, std::vector<uint8_t>{3});
  EXPECT_EQ(tree.find("/home"), nullptr) << "a node on the way holds nothing";
  // The lookup starts with the component "/", and under that node there is no "rel"; the stored
  // path hangs from the root itself.
  EXPECT_EQ(tree.find("/rel/x"), nullptr) << "a relative path is not an absolute one";
  EXPECT_NE(tree.find("rel/x"), nullptr);
  EXPECT_EQ(tree.items(), 3u);

  // A path of 4,096 components and 100,000 rows: built and dropped without recursion.
  std::string deep;
  // Each "/d" adds one level, so the path is the component "/" followed by 4,096 times "d", each
  // the child of the one before.
  for (int i = 0; i < 4096; ++i) deep += "/d";
  std::vector<orbgui::BookMarkItem> many;
  many.reserve(100'001);
  many.push_back({deep, {9}, 0});
  // These rows share the nodes "/" and "m" and add one leaf apiece, so they widen a single
  // children map where the first row makes a long chain.
  for (int i = 0; i < 100'000; ++i) many.push_back({"/m/" + std::to_string(i), {}, 0});
  BookmarkTree big = build_bookmark_tree(std::move(many));
  EXPECT_EQ(big.items(), 100'001u);
  // The sum is 104,099. The "/" node is counted once because the deep path and the "/m" rows both
  // pass through it.
  EXPECT_EQ(big.nodes(), 1u + 1 + 4096 + 1 + 100'000) << "the root, /, the d's, m, the rows";
  ASSERT_NE(big.find(deep), nullptr);
  EXPECT_EQ(big.find(deep)->bookmark, std::vector<uint8_t>{9});
}

// Pushes raw row texts through the list editor, so a test can store shapes that the normal writer
// would not. The order is lock, open the list, open its editor, push, save, commit. A failed
// assertion in here returns from this helper only; the calling test carries on.
void panel_push_rows(const orbdb::DBRef& db, const std::vector<std::string>& rows) {
  auto ctx = block_on(db->new_write_ctx());
  {
    auto v = block_on(ctx.lock());
    const orbdb::DBPath path({orbdb::DBPathSeg(orbgui::kBookmarkListName)});
    auto list = block_on(orbdb::BytesListLoose::open(v, path, orbgui::kBookmarkListCfg));
    ASSERT_TRUE(list.has_value());
    auto ed = block_on(orbdb::BytesListCoreEditor::open(*list, v));
    ASSERT_TRUE(ed.has_value());
    for (const std::string& row : rows) ASSERT_TRUE(block_on(ed->push(v, panel_bytes(row))));
    ASSERT_TRUE(block_on(ed->save(v)));
  }
  // The inner scope has ended the view and the editor by now, so the commit comes after their last
  // use of the context.
  ASSERT_TRUE(block_on(ctx.commit()));
}

// Two loads over one store. The first succeeds and sets the tree the second must leave alone, so
// the pointer taken after the first load is what the last check compares with.
TEST(PanelBookmarks, AStoreWithOneMalformedRowLoadsNothingAndKeepsTheTree) {
  orbgui::test_support::ScopedDataHome home;
  auto path = orbgui::prefs_db_path();
  ASSERT_TRUE(path.has_value());
  {
    auto prefs = block_on(orbgui::PrefsDB::open(*path));
    ASSERT_TRUE(prefs.has_value()) << prefs.error().message();
    // Three rows but two paths: "/x" comes once in the store's object form and once as a short
    // array. The first one wins, so the tree below has 2 items and "/x" keeps the byte 1.
    panel_push_rows(prefs->db(), {R"({"path":"/x","bookmark":[1],"app_perm_ver":0})",
                                  R"(["/x","second"])", R"(["/y","t"])"});
    // Released before load_bookmarks, which opens the same path for itself.
    ASSERT_TRUE(block_on(orbgui::PrefsDB::sync_release(std::move(*prefs))));
  }
  block_on(load_bookmarks());
  std::shared_ptr<const BookmarkTree> loaded = bookmark_tree();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->items(), 2u);
  EXPECT_EQ(loaded->find("/x")->bookmark, std::vector<uint8_t>{1});

  {
    auto prefs = block_on(orbgui::PrefsDB::open(*path));
    ASSERT_TRUE(prefs.has_value());
    // A version of -1 is a signed number to the JSON reader, so no accepted form takes it. The
    // three good rows before it do not help: the first row that fails ends the read.
    panel_push_rows(prefs->db(), {R"({"path":"/z","bookmark":[1],"app_perm_ver":-1})"});
    ASSERT_TRUE(block_on(orbgui::PrefsDB::sync_release(std::move(*prefs))));
  }
  // Set up before the load, so that the error line it logs is caught.
  orblib::test_support::StdoutCapture capture;
  block_on(load_bookmarks());
  const std::string log = capture.take();
  EXPECT_NE(log.find("ERROR [tarnoli::gui] Failed to load bookmark urls: Bytes list get json "
                     "error : "),
            std::string::npos)
      << log;
  // Compares the pointers: it must be the very same tree object, not a rebuilt one with equal
  // content.
  EXPECT_EQ(bookmark_tree(), loaded) << "the previous tree stays";
}

// Declared ahead for PanelLaunchTest; the definition has to follow PanelTestModule, which it
// creates.
void panel_register(std::shared_ptr<task_runner::TaskRunnerState> tasks,
                    std::shared_ptr<system_apps::SystemAppsState> apps);

// ---- launching -----------------------------------------------------------------------------

class PanelLaunchTest : public ::testing::Test {
 protected:
  // Builds a catalogue of four desktop entries in a temporary tree and scans it for real. The
  // order matters: the scan roots and the icon environment are derived from app_env, so that is
  // filled first, and the entry files must be on disk before the scan that is to find them.
  void SetUp() override {
    orblib::logger::ensure_init();
    apps_ = tree_ / "share/applications";
    // Both data variables point into the temporary tree, and "none" is not created there.
    // Applications installed on the machine therefore stay out and the count of four below can be
    // exact.
    env_->app_env = system_apps::app_scanner::AppEnv{
        {"HOME=" + tree_.native(), "XDG_DATA_HOME=" + (tree_ / "share").native(),
         "XDG_DATA_DIRS=" + (tree_ / "none").native(), "PATH=/usr/bin:/bin", "LANG=C"}};
    env_->default_roots = system_apps::default_scan_roots(env_->app_env);
    env_->icon_env = system_apps::IconThemeEnv::from_env(env_->app_env);
    env_->native = nullptr;
    // A launch that finds its app missing starts a rescan that takes its environment from this
    // process-wide slot. Left at the default, it would scan the machine's own applications into
    // the fixture's catalogue.
    set_rescan_env(env_);
    // Writes its own /proc stat line, so the test reads the session it was started in.
    panel_put_file(tree_ / "stat.sh",
                   "ls -l /proc/$$/fd > \"$1.fds\"\n"
                   "cat /proc/$$/stat > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");
    // The script gets marker() as $1. It writes the descriptor listing first and renames the
    // finished stat line into place last, so once marker() exists both files are complete.
    entry("marker", "/bin/sh " + (tree_ / "stat.sh").native() + " " + marker().native());
    // The entry file itself exists, so this one passes launch_app's stat check and fails later,
    // when the scanner tries to start the program.
    entry("missing-program", "/nonexistent");
    entry("true", "/bin/true");
    entry("deleted", "/bin/true");
    db_ = orbdb::test_support::create_db(dir_.file("app.db"));
    state_ = std::make_shared<system_apps::SystemAppsState>(
        block_on(system_apps::open_system_apps(db_)).value());
    // Counters of its own, so this first scan does not show up in rescan_counters(), which the
    // tests read to count rescans.
    auto scanned = block_on(system_apps::scan_and_update_icons(
        *state_, env_, std::make_shared<system_apps::ScanCounters>()));
    ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
    ASSERT_EQ(state_->v->lock()->apps_by_bundle_id.size(), 4u);
    // Captures this and stores under m_, the same lock toasts() takes while it copies the list
    // out.
    toast_ = [this](orbgui::LcText t) {
      std::lock_guard lk(m_);
      toasts_.push_back(std::move(t));
    };
  }
  // Runs after the test body, when launches may have left detached rescans behind. Each of them
  // owns a reference to state_ from the moment it is spawned, so a use count of 1 means that the
  // fixture is the last holder.
  void TearDown() override {
    // A rescan still running holds the state; it ends before the database goes.
    ASSERT_TRUE(eventually([&] { return state_.use_count() == 1; }));
    // Reset after the wait above, since a rescan that had not yet fetched its environment would
    // otherwise pick up the default one.
    set_rescan_env(nullptr);
  }
  // Writes name.desktop; the tests launch it by the bare name, without the extension.
  void entry(const std::string& name, const std::string& exec) {
    panel_put_file(apps_ / (name + ".desktop"),
                   "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n");
  }
  fs::path marker() const { return tree_ / "marker.out"; }
  std::vector<orbgui::LcText> toasts() {
    std::lock_guard lk(m_);
    return toasts_;
  }

  // Member order counts here. tree_ is initialised from tree_dir_, so it must follow it, and
  // destruction runs backwards, so state_ and db_ go before the directories.
  orbdb::test_support::TempDir dir_ = orbdb::test_support::TempDir::in_memory();
  orbdb::test_support::TempDir tree_dir_ = orbdb::test_support::TempDir::in_memory();
  fs::path tree_ = tree_dir_.path();
  fs::path apps_;
  orbdb::DBRef db_;
  std::shared_ptr<system_apps::SystemAppsState> state_;
  std::shared_ptr<system_apps::ScanDriverEnv> env_ = std::make_shared<system_apps::ScanDriverEnv>();
  std::mutex m_;
  std::vector<orbgui::LcText> toasts_;
  ToastTarget toast_;
};

// The state and session of a process from its stat line; the comm field may hold spaces.
struct PanelProcStat {
  char state = '?';
  long session = -1;
};
// The fields after the name are state, parent, process group and session, so "12 (a b) S 1 12 12"
// gives state S and session 12. Text that does not follow this layout gives nullopt.
std::optional<PanelProcStat> panel_parse_stat(const std::string& line) {
  // The last parenthesis, because the name between the outer pair may itself contain one.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the space after it, so that the first read takes the state letter.
  std::istringstream in(line.substr(close + 2));
  PanelProcStat s;
  long ppid = 0, pgrp = 0;
  if (!(in >> s.state >> ppid >> pgrp >> s.session)) return std::nullopt;
  return s;
}

TEST_F(PanelLaunchTest, OutcomesOfALaunch) {
  // Removed after SetUp's scan, so the catalogue still lists the app while its file is gone. That
  // is the state the "deleted" case needs, and the rescan it triggers then drops the record.
  fs::remove(apps_ / "deleted.desktop");
  struct Case {
    const char* why;
    const char* key;
    bool armed;
    std::optional<uint32_t> toast;
    std::string toast_arg;
    const char* logged;
    uint64_t rescans;
  } cases[] = {
      {"a fixture entry starts and arms the auto-close", "marker", true, std::nullopt, "", nullptr,
       0},
      {"a program that is not there: the scanner's text, nothing armed", "missing-program", false,
       kLaunchFailedTextKey, "", "WARN  [tarnoli::gui] launch app ", 0},
      {"an entry deleted after the scan: its path, one rescan", "deleted", false,
       kLaunchMissingTextKey, (apps_ / "deleted.desktop").native(),
       "WARN  [tarnoli::gui] launch app missing (deleted / moved): ", 1},
      {"a key not in the catalogue: the key as the path, one rescan", "no.such.desktop", false,
       kLaunchMissingTextKey, "no.such.desktop",
       "WARN  [tarnoli::gui] launch app missing (deleted / moved): no.such.desktop", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The flag is process-wide and the first case leaves it set, so it is cleared before each
    // launch.
    orbgui::panel_auto_close().store(false);
    {
      std::lock_guard lk(m_);
      toasts_.clear();
    }
    // The counter keeps growing for the life of the process, so a case is judged by the difference
    // from here.
    const uint64_t runs = rescan_counters().runs.load();
    orblib::test_support::StdoutCapture capture;
    launch_app(toast_, state_, c.key);
    // launch_app sets the flag before it returns, so this needs no waiting.
    EXPECT_EQ(orbgui::panel_auto_close().load(), c.armed);
    // Two waits: the run count must reach its target, and then the rescan must let go of the
    // state. The log is taken after both, so that anything the rescan prints is in it. For a case
    // with 0 rescans the first wait is met at once.
    ASSERT_TRUE(eventually([&] { return rescan_counters().runs.load() == runs + c.rescans; }));
    ASSERT_TRUE(eventually([&] { return state_.use_count() == 1; })) << "the rescan ended";
    const std::string log = capture.take();
    if (c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    } else {
      // A launch that works is silent.
      EXPECT_EQ(log, "");
    }
    const auto shown = toasts();
    if (!c.toast) {
      EXPECT_TRUE(shown.empty());
      continue;
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].key, *c.toast);
    ASSERT_EQ(shown[0].replaces.size(), 1u);
    // The failed launch leaves its argument empty in the table because the text comes from the
    // scanner; it is checked against the log further down instead.
    if (!c.toast_arg.empty()) {
      EXPECT_EQ(shown[0].replaces[0].text(), c.toast_arg);
    }
    if (*c.toast == kLaunchFailedTextKey) {
      EXPECT_NE(log.find(std::string(shown[0].replaces[0].text())), std::string::npos)
          << "the toast and the log carry the same text";
    }
  }
  // The rescan found the deletion.
  EXPECT_FALSE(state_->v->lock()->apps_by_bundle_id.contains("deleted"));

  // The started child runs in a session of its own.
  ASSERT_TRUE(eventually([&] { return fs::exists(marker()); }));
  std::ifstream in(marker());
  std::string line;
  std::getline(in, line);
  // The line starts with the process id, and stol stops at the space after it.
  const long pid = std::stol(line);
  auto stat = panel_parse_stat(line);
  ASSERT_TRUE(stat.has_value()) << line;
  // A process whose session id equals its own process id leads that session, which is what setsid
  // gives a child.
  EXPECT_EQ(stat->session, pid) << line;
  // No descriptor of ours: what the child has open is /dev/null, its script and the listing.
  std::ifstream fds(marker().native() + ".fds");
  // Lines of the listing without an arrow, such as its total, name no descriptor and are skipped.
  // The arrow text is 4 characters long, hence the offset for the target.
  for (std::string l; std::getline(fds, l);) {
    const size_t arrow = l.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string target = l.substr(arrow + 4);
    EXPECT_TRUE(target == "/dev/null" || target.starts_with(tree_.native())) << l;
  }
}

TEST_F(PanelLaunchTest, AThousandLaunchesLeaveNoZombie) {
  // /bin/true exits at once, so a child that nobody waits for would stay behind in state Z. No
  // toast target is passed, which also takes launch_app through its nullopt path.
  for (int i = 0; i < 1000; ++i) launch_app(std::nullopt, state_, "true");
  // Our children, as each thread's children list names them; a reaped one is gone from it.
  const auto zombies = [] {
    size_t n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream list(task.path() / "children");
      for (long pid = 0; list >> pid;) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // The child may have been reaped between the listing and this open; it is then no zombie
        // and is skipped.
        if (!std::getline(in, line)) continue;
        auto st = panel_parse_stat(line);
        if (st && st->state == 'Z') ++n;
      }
    }
    return n;
  };
  // Polled, because the last children may still be ending when the loop of launches is done.
  EXPECT_TRUE(eventually([&] { return zombies() == 0; }));
}

TEST_F(PanelLaunchTest, AHideTrimsTheIconCacheAndAShowReadsItBack) {
  // The two panel functions called below take no state argument; they find the catalogue through
  // the module registry, so it is registered there first.
  panel_register(nullptr, state_);
  std::shared_ptr<system_apps::IconCache> cache = state_->icon_cache();
  // Shortened so that the trim falls within the test's wait.
  cache->trim_delay_ms = 50;
  ASSERT_FALSE(cache->empty()) << "the scan's rows are in memory";
  schedule_icon_cache_trim();
  EXPECT_TRUE(eventually([&] { return cache->empty(); }));
  icon_cache_on_panel_show();
  EXPECT_TRUE(eventually([&] { return !cache->empty(); })) << "read back from the rows";
  // One cached entry for each of the four desktop files: the show has brought back the full set,
  // not just something.
  EXPECT_EQ(cache->lock().lock()->entries.size(), 4u);
  // The registry's module holds a reference to state_. Without this reset the use count would stay
  // above 1 and TearDown's wait would fail.
  data::reset_module_registry_for_tests();
}

// ---- the auto-close ------------------------------------------------------------------------

class PanelAutoCloseTest : public orbgui::test_support::AppLoopTest {
 protected:
  void SetUp() override {
    AppLoopTest::SetUp();
    ctx_ = orbgui::test_support::make_test_ctx();
    // The hooks are process-wide; default ones replace whatever an earlier test installed.
    set_panel_hooks(PanelHooks{});
  }
  void TearDown() override {
    // window_ids is read once and the windows are closed through the context. The predicate below
    // is false throughout, so the loop runs for its whole 20 ms and can carry out the closes
    // before the context is given up.
    for (orbgui::WindowId id : ctx_->window_ids()) orbgui::close_window(ctx_, id);
    orbgui::test_support::run_until(
        ctx_, [] { return false; }, 20ms);
    ctx_ = orbgui::AppCtxRef();
    AppLoopTest::TearDown();
  }
  // Runs auto_close_task on a second thread while this one turns the event loop. Blocking on the
  // task here would stop the loop that has to carry out its close. done is set after out is
  // written, and the join comes before out is read.
  bool run_task(std::chrono::milliseconds delay, uint64_t generation) {
    std::optional<bool> out;
    std::atomic<bool> done{false};
    std::thread t([&] {
      out = block_on(auto_close_task(ctx_, delay, generation));
      done = true;
    });
    EXPECT_TRUE(orbgui::test_support::run_until(ctx_, [&] { return done.load(); }));
    t.join();
    return out.value_or(false);
  }

 public:
  // Public because the case lambdas reach ctx_ through a PanelAutoCloseTest reference, which code
  // in a derived test class may not do with a protected member.
  orbgui::test_support::ScopedDataHome home_;
  orbgui::AppCtxRef ctx_;
};

// Each case takes the generation, lets something happen, and then runs the auto-close with the old
// number. A focus or a hide moves the generation on, so the number no longer matches. The last
// case switches the delay off and does not put it back, so a closing case added after it would
// have to set a delay again.
TEST_F(PanelAutoCloseTest, OnlyAnUnchangedGenerationCloses) {
  struct Case {
    const char* why;
    std::function<void(PanelAutoCloseTest&)> between;
    bool closes;
  } cases[] = {
      {"nothing happened", [](PanelAutoCloseTest&) {}, true},
      {"the panel was focused again",
       [](PanelAutoCloseTest& t) { panel_focus_changed(t.ctx_, true); }, false},
      {"it was hidden", [](PanelAutoCloseTest& t) { hide_panel(t.ctx_); }, false},
      {"the auto-close was switched off",
       [](PanelAutoCloseTest&) { behavior::set_behavior_auto_close_secs(std::nullopt); }, false},
  };
  orbgui::WindowId id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    orbgui::panel_auto_close().store(true);
    // Read before the step; reading it afterwards would give the task the current number and hide
    // the change under test.
    const uint64_t generation = orbgui::panel_generation().load();
    c.between(*this);
    // After the step: a hide's own close does not reach it.
    auto w = orbgui::test_support::stand_in_window(++id, /*panel=*/true);
    ctx_->insert_window(w.window);
    // Taken after the step, since a step may itself have cleared the flag.
    const bool armed_before = orbgui::panel_auto_close().load();
    EXPECT_EQ(run_task(c.closes ? 1000ms : 10ms, generation), c.closes);
    if (c.closes) {
      EXPECT_TRUE(
          orbgui::test_support::run_until(ctx_, [&] { return ctx_->window_ids().empty(); }));
      EXPECT_EQ(orbgui::panel_generation().load(), generation) << "the close is no hide";
      EXPECT_EQ(orbgui::panel_auto_close().load(), armed_before) << "nor does it touch the flag";
    } else {
      EXPECT_EQ(ctx_->window_ids().size(), 1u);
    }
    // Clears away the window that a refusing case leaves open, so the next one starts with none.
    // The loop's id shadows the outer counter, which goes on giving each case a fresh window id.
    for (orbgui::WindowId id : ctx_->window_ids()) orbgui::close_window(ctx_, id);
  }
}

TEST_F(PanelAutoCloseTest, TheDockMenusCloseItemHidesThePanel) {
  auto w = orbgui::test_support::stand_in_window(3, /*panel=*/true);
  ctx_->insert_window(w.window);
  // A menu event carries no application context, so the installed action has to find it in this
  // process-wide slot.
  set_panel_app_ctx(ctx_);
  install_dock_close_action();
  orbgui::panel_auto_close().store(true);
  const uint64_t g = orbgui::panel_generation().load();
  orbgui::TrayEvent ev;
  ev.kind = orbgui::TrayEvent::Kind::MenuItem;
  ev.id = std::string(orbgui::kDockCloseWindow);
  orbgui::on_tray_event(ev);
  // This goes the way of a hide: the generation moves one step and the flag is cleared. The
  // auto-close's own close, tested above, changes neither.
  EXPECT_EQ(orbgui::panel_generation().load(), g + 1);
  EXPECT_FALSE(orbgui::panel_auto_close().load());
  EXPECT_TRUE(orbgui::test_support::run_until(ctx_, [&] { return ctx_->window_ids().empty(); }));
  // The context slot and the menu actions both outlive the fixture, so they are emptied here.
  set_panel_app_ctx(std::nullopt);
  orbgui::menu_actions_clear();
}

// Three steps that build on each other: no delay set, a delay but no launch, and both. The second
// relies on the first having cleared the flag.
TEST_F(PanelAutoCloseTest, TheFocusRulesArmOnlyAfterALaunchWithADelaySet) {
  behavior::set_behavior_auto_close_secs(std::nullopt);
  orbgui::panel_auto_close().store(true);
  panel_focus_changed(ctx_, false);
  EXPECT_FALSE(orbgui::panel_auto_close().load()) << "no delay: the flag is cleared";

  // Zero seconds is a delay, unlike nullopt, which means that the auto-close is off.
  behavior::set_behavior_auto_close_secs(uint8_t{0});
  uint64_t g = orbgui::panel_generation().load();
  panel_focus_changed(ctx_, false);
  EXPECT_EQ(orbgui::panel_generation().load(), g) << "no launch: nothing armed";

  auto w = orbgui::test_support::stand_in_window(2, /*panel=*/true);
  ctx_->insert_window(w.window);
  orbgui::panel_auto_close().store(true);
  panel_focus_changed(ctx_, false);
  // Losing the focus moves the generation one step and uses the flag up, so a further loss without
  // a new launch arms nothing.
  EXPECT_EQ(orbgui::panel_generation().load(), g + 1);
  EXPECT_FALSE(orbgui::panel_auto_close().load()) << "consumed";
  EXPECT_TRUE(orbgui::test_support::run_until(ctx_, [&] { return ctx_->window_ids().empty(); }))
      << "a delay of 0 closes at once";
}

// ---- the module registry's states: the exit hook, the icon cache, quitting ----------------

// A loaded module that answers the states it was given.
class PanelTestModule final : public data::AppModule {
 public:
  // A member left null is handed out as null, which is how a test says that it has no such state.
  std::shared_ptr<task_runner::TaskRunnerState> tasks;
  std::shared_ptr<system_apps::SystemAppsState> apps;
  std::string debug() const override { return "PanelTestModule"; }
  std::shared_ptr<task_runner::TaskRunnerState> task_runner_state() const override { return tasks; }
  std::shared_ptr<system_apps::SystemAppsState> system_apps_state() const override { return apps; }
};

void panel_register(std::shared_ptr<task_runner::TaskRunnerState> tasks,
                    std::shared_ptr<system_apps::SystemAppsState> apps) {
  // Drops what an earlier test registered before the new state is set. The single module is filed
  // under TaskRunner but answers for both states, so one registration serves the task tests and
  // the catalogue tests.
  data::reset_module_registry_for_tests();
  auto m = std::make_shared<PanelTestModule>();
  m->tasks = std::move(tasks);
  m->apps = std::move(apps);
  ASSERT_TRUE(data::set_app_state(data::AppState::create({{data::ModuleKind::TaskRunner, m}})));
}

class PanelExitTest : public ::testing::Test {
 protected:
  // Sets up a real task runner over an in-memory database, with an environment cut down to a few
  // variables and a temporary home, and registers it so that the exit hook can find it.
  void SetUp() override {
    orblib::logger::ensure_init();
    // HOME is the temporary directory, so a shell that reads its profile finds this empty file and
    // not that of the user running the tests.
    panel_put_file(fs::path(home_) / ".profile", "");
    task_runner::LaunchEnv env;
    env.env = {"HOME=" + home_, "PATH=/usr/bin:/bin", "LANG=C"};
    env.home = home_;
    env.shell = "/bin/sh";
    env.path = "/usr/bin:/bin";
    env.cwd = home_;
    auto db = orbdb::test_support::create_on(std::make_unique<orbdb::test_support::MemStorage>(
                                                 std::make_shared<std::vector<uint8_t>>()))
                  .value();
    auto manager =
        block_on(task_runner::TaskListManager::open_at(db, task_runner::task_runner_schema_path()))
            .value();
    state_ = block_on(task_runner::TaskRunnerState::create(manager, env,
                                                           task_runner::RunIdPool::create()))
                 .value();
    panel_register(state_, nullptr);
  }
  // A test that fails half way can leave 30-second sleeps behind. Each remaining run is cancelled
  // under the map's lock, then the registry's reference to the state is dropped.
  void TearDown() override {
    {
      auto map = state_->tasks.lock();
      for (auto& [id, e] : *map)
        for (auto& [rid, r] : e.running) r.stop.cancel();
    }
    data::reset_module_registry_for_tests();
  }
  // Started runs of `command args`, each waited for until it has a pid.
  uint64_t start(std::string command, std::vector<std::string> args, int runs) {
    // With runs at 0 the task is saved but not launched, which gives the caller an id to hang a
    // handmade run on.
    task_runner::TaskInfo t;
    t.meta.task = std::move(command);
    t.meta.args = std::move(args);
    t.meta.name = "t";
    // Above the largest number of runs a test starts for one task, which is 3, so the limit holds
    // none of them back.
    t.cfg.max_instances = 8;
    const uint64_t id = block_on(task_runner::save_task(state_, t, nullptr, std::nullopt)).value();
    for (int i = 0; i < runs; ++i) {
      auto r = block_on(task_runner::launch_task(state_, id));
      // Two layers: the outer result says whether the launch call worked, the inner optional
      // whether it produced a run.
      EXPECT_TRUE(r.has_value() && r->has_value());
    }
    return id;
  }
  // Sums the runs over the tasks under the map's lock, so it sees one consistent moment.
  size_t running() {
    size_t n = 0;
    auto map = state_->tasks.lock();
    for (const auto& [id, e] : *map) n += e.running.size();
    return n;
  }
  // The exit hook as the runner starts it; its output and whether the hook count went back.
  std::string exit_hook(std::chrono::milliseconds limit) {
    orblib::test_support::StdoutCapture capture;
    // enter() counts the hook in, as the real exit path would, and the body has to count it out
    // again. The check below runs after block_on, when the body has finished.
    block_on(on_exit_body(orbgui::exit_hooks().enter(), limit));
    EXPECT_EQ(orbgui::exit_hooks().running(), 0u);
    return capture.take();
  }

  orbdb::test_support::TempDir home_dir_ = orbdb::test_support::TempDir::in_memory();
  std::string home_ = home_dir_.path();
  std::shared_ptr<task_runner::TaskRunnerState> state_;
};

TEST_F(PanelExitTest, RunningTasksAreStoppedAndAwaitedBeforeTheExit) {
  // Three sleeps and one shell make the 4 runs asserted below. They would last 30 and 60 seconds
  // by themselves, so an end within the 3-second bound shows that the hook stopped them.
  start("sleep", {"30"}, 3);
  // It ignores SIGTERM; the runner stops a group with SIGKILL, so it ends all the same.
  start("sh", {"-c", "trap '' TERM; sleep 60"}, 1);
  ASSERT_EQ(running(), 4u);
  const std::string log = exit_hook(std::chrono::seconds(3));
  // The hook warns when runs outlast the bound, so no output means that it saw them all end.
  EXPECT_EQ(log, "") << "every run ended within the bound";
  ASSERT_TRUE(eventually([&] { return running() == 0; }));
}

TEST_F(PanelExitTest, ARunWhoseEndNeverComesHoldsTheExitOnlyForTheBound) {
  start("sleep", {"30"}, 1);
  // A run whose wait never ends (a stuck pipe, say): nothing will ever notify its result.
  const uint64_t stuck = start("true", {}, 0);
  auto never = std::make_shared<task_runner::RunShared>();
  {
    // Puts a handmade run into the map under its lock. It has an id from the real pool and a stop
    // handle, but no process behind it, so cancelling it brings about no end.
    auto map = state_->tasks.lock();
    auto [owner, job] = orblib::cancel_flag_pair();
    task_runner::RunningTask run{state_->pool->acquire(), never, std::move(owner), 0, {}, {}};
    map->at(stuck).running.emplace(run.run_id, std::move(run));
  }
  const std::string log = exit_hook(std::chrono::milliseconds(300));
  // The hook is given 300 ms, printed as 0.3 s. It counts 1 run and not 2: the real sleep was
  // stopped in time and just the handmade one is left.
  EXPECT_NE(log.find("WARN  [tarnoli::gui::panel] exit: 1 task runs still running after 0.3 s"),
            std::string::npos)
      << log;
  auto map = state_->tasks.lock();
  // Nothing else would take this run out of the map, so the test does.
  map->at(stuck).running.clear();
}

TEST_F(PanelExitTest, WithoutATaskRunnerTheExitDoesNotWait) {
  data::reset_module_registry_for_tests();
  // With the registry empty the hook finds no task state, so it has no runs to count and nothing
  // to warn about.
  EXPECT_EQ(exit_hook(std::chrono::seconds(3)), "");
}

// The tray's quit with a stand-in tray platform and an application that, as the launcher's,
// quits on the last window only without a status item.
struct PanelTrayItem final : orbgui::StatusItem {
  // Points at the platform's flag without owning it, so the platform must outlive the item. The
  // constructor sets the flag and the destructor clears it, which lets the test see whether the
  // item exists.
  std::atomic<bool>* alive;
  explicit PanelTrayItem(std::atomic<bool>* a) : alive(a) { *alive = true; }
  ~PanelTrayItem() override { *alive = false; }
  std::expected<void, std::string> set_menu(std::vector<orbgui::MenuEntry>) override { return {}; }
  bool present() const override { return true; }
};
struct PanelTrayPlatform final : orbgui::TrayPlatform {
  std::atomic<bool> alive{false};
  std::unique_ptr<orbgui::StatusItem> create_status_item(const orbgui::StatusIcon&) override {
    return std::make_unique<PanelTrayItem>(&alive);
  }
  void install_dock_menu(std::vector<orbgui::MenuEntry>) override {}
  void set_event_handler(std::function<void(const orbgui::TrayEvent&)>) override {}
};

class PanelQuitTest : public orbgui::test_support::AppLoopTest {};

// Quitting is two steps. The tray item must go first, because the application agrees to end on its
// last window only when there is no item; then the windows close and the loop asks it.
TEST_F(PanelQuitTest, TheItemGoesAndTheLastWindowEndsTheLoop) {
  auto platform = std::make_shared<PanelTrayPlatform>();
  auto tray = orbgui::TrayManager::create(
      platform, orbgui::StatusIcon{{1, 2, 3, 4}, 1, 1}, [](uint32_t) { return std::string("x"); },
      [] {}, [] {});
  ASSERT_TRUE(tray.has_value()) << "one manager per process: this is its only test";
  (*tray)->set_visible(true);
  ASSERT_TRUE(platform->alive);
  auto app = std::make_unique<orbgui::test_support::ScriptedApp>();
  std::atomic<int> asked{0};
  std::atomic<bool> answer{false};
  // Stands in for the launcher's rule and records its answer. asked is raised after answer is
  // stored, so the wait on asked below cannot see an old answer.
  app->quit_on_last = [&](const orbgui::AppCtxRef&) {
    answer = !orbgui::TrayManager::get()->has_status_item();
    ++asked;
    return answer.load();
  };
  orbgui::AppCtxRef ctx = orbgui::test_support::make_test_ctx(std::move(app));
  auto w = orbgui::test_support::stand_in_window(5);
  ctx->insert_window(w.window);

  quit_app(ctx);
  // Checked before the loop runs, so the item must be removed inside quit_app itself.
  EXPECT_FALSE(platform->alive) << "the item left at once";
  EXPECT_TRUE(orbgui::test_support::run_until(ctx, [&] { return asked.load() > 0; }));
  EXPECT_TRUE(ctx->window_ids().empty());
  EXPECT_EQ(asked.load(), 1);
  EXPECT_TRUE(answer.load()) << "without the item the last window ends the loop";
  EXPECT_TRUE(orbgui::process_event_loop()->main_loop.exit_requested());
  // The manager is process-wide and was created by this test, so it is shut down here.
  orbgui::TrayManager::shut_down();
}

// ---- under Xvfb and openbox ----------------------------------------------------------------

#ifdef HOSTWIN_FIXTURE

// The panel's root content in these tests: it fills the window and shows nothing.
class PanelPlainRoot final : public orbgui::UiWidgetBase<PanelPlainRoot> {
 public:
  orbgui::UnitLayoutRes layout_impl(const orbgui::UiLayoutInfo&,
                                    orbgui::UiContextMeta& meta) override {
    return {{0, 0}, {meta.view_scale.width, meta.view_scale.height}};
  }
  void debug_fmt(std::string& out) const { out += "PanelPlainRoot"; }

  orbgui::WidgetNode node;
};

class PanelX11Test : public orbgui::test_support::XAppTest {
 protected:
  // Starts the X server and window manager, splits the one screen into two monitors, and installs
  // the desktop hooks with the window parts replaced so that the test can watch them.
  void SetUp() override {
    XAppTest::SetUp();
    start(/*window_manager=*/true, orbgui::AppCtxRef(), "3840x1080x24");
    // A skip or a fatal failure inside start returns from start alone; without this check the
    // setup would go on without a server.
    if (IsSkipped() || HasFatalFailure()) return;
    // The native module's connections.
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    ASSERT_EQ(
        server_->run({"xrandr", "--setmonitor", "panel-left", "1920/508x1080/286+0+0", "none"}), 0);
    ASSERT_EQ(
        server_->run({"xrandr", "--setmonitor", "panel-right", "1920/508x1080/286+1920+0", "none"}),
        0);
    // Starts from the desktop hooks and overrides some of them; this has to be done before
    // set_panel_hooks(h) hands them over.
    PanelHooks h = desktop_panel_hooks();
    h.active_window = [this] { return orbgui::x11::active_window(*shell_); };
    h.window.create = orbgui::app_window_factory(
        ctx_, [] { return orbgui::make_widget<PanelPlainRoot>(); }, native_factory());
    h.window.place = [this](orbgui::PhysicalSize outer) -> std::optional<orbgui::PhysicalPosition> {
      return orbgui::x11::centred_on(orbgui::x11::monitor_under_pointer(*shell_), outer);
    };
    h.window.after_panel_shown = [this] { ++shown_; };
    set_panel_hooks(h);
    set_panel_app_ctx(ctx_);
  }
  void TearDown() override {
    // The hooks installed in SetUp capture this, so they are replaced while the fixture still
    // exists, and before the base class tears its part down.
    set_panel_app_ctx(std::nullopt);
    set_panel_hooks(PanelHooks{});
    XAppTest::TearDown();
  }

  // The toggle as the hotkey runs it: off the main thread, the loop running here.
  ToggleOutcome toggle() {
    // The same split as in the auto-close fixture: toggle_panel blocks a second thread while the
    // loop runs on this one, and out is read after the join.
    std::optional<ToggleOutcome> out;
    std::atomic<bool> done{false};
    std::thread t([&] {
      out = block_on(toggle_panel(ctx_));
      done = true;
    });
    EXPECT_TRUE(run_until([&] { return done.load(); }));
    t.join();
    return out.value_or(ToggleOutcome{});
  }
  std::shared_ptr<orbgui::AppWindow> panel_window() {
    const auto ids = ctx_->window_ids();
    // Null unless exactly one window is open, so a stray second window makes the focus checks fail
    // too.
    return ids.size() == 1 ? ctx_->get_window(ids[0]) : nullptr;
  }
  bool panel_focused() {
    auto w = panel_window();
    // The window may be gone, or may not have its native side yet; both count as not focused while
    // a test polls.
    return w && w->native() && w->native()->is_key();
  }
  std::optional<uint32_t> active() { return orbgui::x11::active_window(*shell_); }
  bool activate(uint32_t w) { return server_->xdotool({"windowactivate", std::to_string(w)}) == 0; }

  orbgui::test_support::ScopedDataHome home_;
  std::atomic<int> shown_{0};
};

// Follows one panel through its states in turn: hidden, focused, open behind another window, put
// away after a newcomer took the focus, and summoned twice at once. Each step starts from the
// window state the previous one left.
TEST_F(PanelX11Test, ToggleStatesAndTheFocusGivenBack) {
  hostwin::test::Fixture fx(server_->display());
  const uint32_t a = fx.create("title=41");
  ASSERT_NE(a, 0u);
  ASSERT_TRUE(activate(a));
  ASSERT_TRUE(run_until([&] { return active() == a; }));

  // Hidden: shown and focused, a show of its own.
  orbgui::panel_auto_close().store(true);
  uint64_t g = orbgui::panel_generation().load();
  ToggleOutcome o = toggle();
  EXPECT_EQ(o.decision, ToggleDecision::Show);
  EXPECT_EQ(o.active_before, a);
  ASSERT_TRUE(run_until([&] { return panel_focused(); }));
  EXPECT_GT(orbgui::panel_generation().load(), g);
  EXPECT_FALSE(orbgui::panel_auto_close().load());
  // The window that had the focus before the show is kept, and the hide in the next step gives the
  // focus back to it.
  EXPECT_EQ(remembered_active_window(), a);
  EXPECT_EQ(shown_.load(), 1);

  // Shown and focused: closed, and the window it came from has the focus again.
  g = orbgui::panel_generation().load();
  EXPECT_EQ(toggle().decision, ToggleDecision::Hide);
  EXPECT_EQ(orbgui::panel_generation().load(), g + 1);
  ASSERT_TRUE(run_until([&] { return ctx_->window_ids().empty(); }));
  EXPECT_TRUE(run_until([&] { return active() == a; }));

  // Shown, then another window focused: the summon brings the same window forward.
  EXPECT_EQ(toggle().decision, ToggleDecision::Show);
  ASSERT_TRUE(run_until([&] { return panel_focused(); }));
  // Kept so that the next summon can be shown to reuse this window: open but unfocused leads to
  // Show again, with the same id.
  const orbgui::WindowId id = panel_window()->id();
  ASSERT_TRUE(activate(a));
  ASSERT_TRUE(run_until([&] { return !panel_focused() && active() == a; }));
  EXPECT_EQ(toggle().decision, ToggleDecision::Show);
  ASSERT_TRUE(run_until([&] { return panel_focused(); }));
  EXPECT_EQ(ctx_->window_ids(), std::vector<orbgui::WindowId>{id});

  // A newcomer took the focus (a launch): putting the panel away leaves it there.
  const uint32_t b = fx.create("title=42");
  ASSERT_TRUE(activate(b));
  ASSERT_TRUE(run_until([&] { return active() == b; }));
  hide_panel(ctx_);
  ASSERT_TRUE(run_until([&] { return ctx_->window_ids().empty(); }));
  // The loop goes on for a while after the close, so that a late attempt to give the focus back to
  // a would show up in the next check.
  run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(active(), b);

  // Two summons 5 ms apart: one window.
  std::thread first([&] { (void)block_on(toggle_panel(ctx_)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread second([&] { (void)block_on(toggle_panel(ctx_)); });
  std::atomic<bool> joined{false};
  // Joining on the main thread would stop the loop while the toggles still wait for it, so a third
  // thread joins them and reports through the flag.
  std::thread joiner([&] {
    first.join();
    second.join();
    joined = true;
  });
  EXPECT_TRUE(run_until([&] { return joined.load() && panel_focused(); }));
  joiner.join();
  // Time for a second window to appear, had the other summon made one.
  run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ctx_->window_ids().size(), 1u);
}

TEST_F(PanelX11Test, ThePanelOpensCentredOnThePointersMonitorAtItsSavedSize) {
  // The saved position (5, 5) lies on the left monitor and must be ignored; only the 640 by 480
  // size is to be used.
  const orbgui::WindowRectStatus saved{false, {{5, 5}, {640, 480}}, {{5, 5}, {640, 480}}};
  ASSERT_TRUE(orbgui::store_window_rect_status(orbgui::kMainWindowFrameKey, saved));
  // The middle of the right monitor: 1920 + 1920 / 2 = 2880 and 1080 / 2 = 540.
  ASSERT_EQ(server_->xdotool({"mousemove", "2880", "540"}), 0);
  EXPECT_EQ(toggle().decision, ToggleDecision::Show);
  ASSERT_TRUE(run_until([&] { return panel_focused(); }));
  const std::string id = std::to_string(panel_window()->id());
  std::optional<std::string> info;
  const auto at = [&](const std::string& what, const std::string& value) {
    // The newline after the value makes the match exact, so "640" does not accept 6400. info is
    // captured by reference and refilled at each poll.
    return info && info->find(what + value + "\n") != std::string::npos;
  };
  // Centred on the right monitor: x is 1920 + (1920 - 640) / 2 = 2560 and y is (1080 - 480) / 2 =
  // 300. Polled, because the window manager may place the window after it has the focus.
  EXPECT_TRUE(run_until([&] {
    info = server_->output({"xwininfo", "-id", id});
    return at("Absolute upper-left X:  ", "2560") && at("Absolute upper-left Y:  ", "300") &&
           at("Width: ", "640") && at("Height: ", "480");
  })) << info.value_or("");
  // Out of the taskbar and the pager, above the others.
  auto state = server_->output({"xprop", "-id", id, "_NET_WM_STATE"});
  ASSERT_TRUE(state.has_value());
  EXPECT_NE(state->find("_NET_WM_STATE_ABOVE"), std::string::npos) << *state;
  EXPECT_NE(state->find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << *state;
}

#endif  // HOSTWIN_FIXTURE

}  // namespace
}  // namespace tarnoli::gui::panel
