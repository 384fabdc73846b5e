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
#include "orbdb/test_support/temp_dir.h"
#include "orbgui/app_utils/prefs_db.h"
#include "orbgui/platform/x11/x11_monitor.h"
#include "orbgui/test_support/app_test_support.h"
#include "orblib/macros/logger.h"
#include "orblib/task/block_on.h"
#include "orblib/task/task.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/eventually.h"
#include "tarnoli/gui/behavior.h"
#include "tarnoli/gui/panel_bookmarks.h"
#include "tarnoli/gui/panel_launch.h"
#include "tarnoli/modules/system_apps/scan_driver/catalog_scan.h"

namespace tarnoli::gui::panel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orblib::block_on;
using orblib::test_support::eventually;

void panel_put_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// ---- placement: the pure rules -----------------------------------------------------------

TEST(PanelPlacement, TheMonitorUnderThePointerAndTheCentreOnIt) {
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
    EXPECT_EQ(d ? std::optional<std::string>(d->name) : std::nullopt, c.monitor) << c.why;
  }
  EXPECT_EQ(orbgui::x11::centred_on(right, {800, 600}), (orbgui::PhysicalPosition{2480, 240}));
  EXPECT_EQ(orbgui::x11::centred_on(right, {801, 601}), (orbgui::PhysicalPosition{2479, 239}));
  // Larger than the monitor: its origin, never a negative offset into the neighbour.
  EXPECT_EQ(orbgui::x11::centred_on(right, {4000, 2000}), (orbgui::PhysicalPosition{1920, 0}));
}

// ---- bookmarks ---------------------------------------------------------------------------

std::span<const uint8_t> panel_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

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
      ASSERT_TRUE(r.has_value()) << c.why << ": " << r.error().message();
      EXPECT_EQ(*r, *c.item) << c.why;
    } else {
      ASSERT_FALSE(r.has_value()) << c.why;
      EXPECT_TRUE(r.error().message().starts_with("Bytes list get json error : ")) << c.why;
    }
  }
}

TEST(PanelBookmarks, TheFirstItemOfAPathStaysAndDeepOrManyPathsBuildFlat) {
  BookmarkTree tree = build_bookmark_tree({{"/home/u/Apps", {1}, 0},
                                           {"/home/u/Apps/", {2}, 0},
                                           {"/home/u", {3}, 0},
                                           {"rel/x", {4}, 0}});
  ASSERT_NE(tree.find("/home/u/Apps"), nullptr);
  EXPECT_EQ(tree.find("/home/u/Apps")->bookmark, std::vector<uint8_t>{1}) << "the first stays";
  EXPECT_EQ(tree.find("/home//u")->bookmark, std::vector<uint8_t>{3});
  EXPECT_EQ(tree.find("/home"), nullptr) << "a node on the way holds nothing";
  EXPECT_EQ(tree.find("/rel/x"), nullptr) << "a relative path is not an absolute one";
  EXPECT_NE(tree.find("rel/x"), nullptr);
  EXPECT_EQ(tree.items(), 3u);

  // A path of 4,096 components and 100,000 rows: built and dropped without recursion.
  std::string deep;
  for (int i = 0; i < 4096; ++i) deep += "/d";
  std::vector<orbgui::BookMarkItem> many;
  many.reserve(100'001);
  many.push_back({deep, {9}, 0});
  for (int i = 0; i < 100'000; ++i) many.push_back({"/m/" + std::to_string(i), {}, 0});
  BookmarkTree big = build_bookmark_tree(std::move(many));
  EXPECT_EQ(big.items(), 100'001u);
  EXPECT_EQ(big.nodes(), 1u + 1 + 4096 + 1 + 100'000) << "the root, /, the d's, m, the rows";
  ASSERT_NE(big.find(deep), nullptr);
  EXPECT_EQ(big.find(deep)->bookmark, std::vector<uint8_t>{9});
}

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
  ASSERT_TRUE(block_on(ctx.commit()));
}

TEST(PanelBookmarks, AStoreWithOneMalformedRowLoadsNothingAndKeepsTheTree) {
  orbgui::test_support::ScopedDataHome home;
  auto path = orbgui::prefs_db_path();
  ASSERT_TRUE(path.has_value());
  {
    auto prefs = block_on(orbgui::PrefsDB::open(*path));
    ASSERT_TRUE(prefs.has_value()) << prefs.error().message();
    panel_push_rows(prefs->db(), {R"({"path":"/x","bookmark":[1],"app_perm_ver":0})",
                                  R"(["/x","second"])", R"(["/y","t"])"});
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
    panel_push_rows(prefs->db(), {R"({"path":"/z","bookmark":[1],"app_perm_ver":-1})"});
    ASSERT_TRUE(block_on(orbgui::PrefsDB::sync_release(std::move(*prefs))));
  }
  orblib::test_support::StdoutCapture capture;
  block_on(load_bookmarks());
  const std::string log = capture.take();
  EXPECT_NE(log.find("ERROR [tarnoli::gui] Failed to load bookmark urls: Bytes list get json "
                     "error : "),
            std::string::npos)
      << log;
  EXPECT_EQ(bookmark_tree(), loaded) << "the previous tree stays";
}

// ---- launching -----------------------------------------------------------------------------

class PanelLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orblib::logger::ensure_init();
    apps_ = tree_ / "share/applications";
    env_->app_env = system_apps::app_scanner::AppEnv{
        {"HOME=" + tree_.native(), "XDG_DATA_HOME=" + (tree_ / "share").native(),
         "XDG_DATA_DIRS=" + (tree_ / "none").native(), "PATH=/usr/bin:/bin", "LANG=C"}};
    env_->default_roots = system_apps::default_scan_roots(env_->app_env);
    env_->icon_env = system_apps::IconThemeEnv::from_env(env_->app_env);
    env_->native = nullptr;
    set_rescan_env(env_);
    // Writes its own /proc stat line, so the test reads the session it was started in.
    panel_put_file(tree_ / "stat.sh", "cat /proc/$$/stat > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");
    entry("marker", "/bin/sh " + (tree_ / "stat.sh").native() + " " + marker().native());
    entry("missing-program", "/nonexistent");
    entry("true", "/bin/true");
    entry("deleted", "/bin/true");
    db_ = orbdb::test_support::create_db(dir_.file("app.db"));
    state_ = std::make_shared<system_apps::SystemAppsState>(
        block_on(system_apps::open_system_apps(db_)).value());
    auto scanned = block_on(system_apps::scan_and_update_icons(
        *state_, env_, std::make_shared<system_apps::ScanCounters>()));
    ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
    ASSERT_EQ(state_->v->lock()->apps_by_bundle_id.size(), 4u);
    toast_ = [this](orbgui::LcText t) {
      std::lock_guard lk(m_);
      toasts_.push_back(std::move(t));
    };
  }
  void TearDown() override {
    // A rescan still running holds the state; it ends before the database goes.
    ASSERT_TRUE(eventually([&] { return state_.use_count() == 1; }));
    set_rescan_env(nullptr);
  }
  void entry(const std::string& name, const std::string& exec) {
    panel_put_file(apps_ / (name + ".desktop"),
                   "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n");
  }
  fs::path marker() const { return tree_ / "marker.out"; }
  std::vector<orbgui::LcText> toasts() {
    std::lock_guard lk(m_);
    return toasts_;
  }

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
std::optional<PanelProcStat> panel_parse_stat(const std::string& line) {
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(line.substr(close + 2));
  PanelProcStat s;
  long ppid = 0, pgrp = 0;
  if (!(in >> s.state >> ppid >> pgrp >> s.session)) return std::nullopt;
  return s;
}

TEST_F(PanelLaunchTest, OutcomesOfALaunch) {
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
    orbgui::panel_auto_close().store(false);
    {
      std::lock_guard lk(m_);
      toasts_.clear();
    }
    const uint64_t runs = rescan_counters().runs.load();
    orblib::test_support::StdoutCapture capture;
    launch_app(toast_, state_, c.key);
    EXPECT_EQ(orbgui::panel_auto_close().load(), c.armed);
    ASSERT_TRUE(eventually([&] { return rescan_counters().runs.load() == runs + c.rescans; }));
    ASSERT_TRUE(eventually([&] { return state_.use_count() == 1; })) << "the rescan ended";
    const std::string log = capture.take();
    if (c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    } else {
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
  const long pid = std::stol(line);
  auto stat = panel_parse_stat(line);
  ASSERT_TRUE(stat.has_value()) << line;
  EXPECT_EQ(stat->session, pid) << line;
}

TEST_F(PanelLaunchTest, AThousandLaunchesLeaveNoZombie) {
  for (int i = 0; i < 1000; ++i) launch_app(std::nullopt, state_, "true");
  const auto zombies = [] {
    size_t n = 0;
    const long self = ::getpid();
    for (const auto& d : fs::directory_iterator("/proc")) {
      std::ifstream in(d.path() / "stat");
      std::string line;
      if (!std::getline(in, line)) continue;
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      long ppid = 0;
      if (rest >> state >> ppid && ppid == self && state == 'Z') ++n;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return zombies() == 0; }));
}

// ---- the auto-close ------------------------------------------------------------------------

class PanelAutoCloseTest : public orbgui::test_support::AppLoopTest {
 protected:
  void SetUp() override {
    AppLoopTest::SetUp();
    ctx_ = orbgui::test_support::make_test_ctx();
    set_panel_hooks(PanelHooks{});
  }
  void TearDown() override {
    for (orbgui::WindowId id : ctx_->window_ids()) orbgui::close_window(ctx_, id);
    orbgui::test_support::run_until(
        ctx_, [] { return false; }, 20ms);
    ctx_ = orbgui::AppCtxRef();
    AppLoopTest::TearDown();
  }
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
  orbgui::test_support::ScopedDataHome home_;
  orbgui::AppCtxRef ctx_;
};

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
    const uint64_t generation = orbgui::panel_generation().load();
    c.between(*this);
    // After the step: a hide's own close does not reach it.
    auto w = orbgui::test_support::stand_in_window(++id, /*panel=*/true);
    ctx_->insert_window(w.window);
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
    for (orbgui::WindowId id : ctx_->window_ids()) orbgui::close_window(ctx_, id);
  }
}

TEST_F(PanelAutoCloseTest, TheFocusRulesArmOnlyAfterALaunchWithADelaySet) {
  behavior::set_behavior_auto_close_secs(std::nullopt);
  orbgui::panel_auto_close().store(true);
  panel_focus_changed(ctx_, false);
  EXPECT_FALSE(orbgui::panel_auto_close().load()) << "no delay: the flag is cleared";

  behavior::set_behavior_auto_close_secs(uint8_t{0});
  uint64_t g = orbgui::panel_generation().load();
  panel_focus_changed(ctx_, false);
  EXPECT_EQ(orbgui::panel_generation().load(), g) << "no launch: nothing armed";

  auto w = orbgui::test_support::stand_in_window(2, /*panel=*/true);
  ctx_->insert_window(w.window);
  orbgui::panel_auto_close().store(true);
  panel_focus_changed(ctx_, false);
  EXPECT_EQ(orbgui::panel_generation().load(), g + 1);
  EXPECT_FALSE(orbgui::panel_auto_close().load()) << "consumed";
  EXPECT_TRUE(orbgui::test_support::run_until(ctx_, [&] { return ctx_->window_ids().empty(); }))
      << "a delay of 0 closes at once";
}

}  // namespace
}  // namespace tarnoli::gui::panel
