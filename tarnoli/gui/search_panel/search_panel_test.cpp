// The search panel's state, activation and result building over fakes of the window
// platform, the task store and the widgets' ports; runs are driven on the test thread.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "orbgui/test_support/gpu_fixture.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "orbgui/ui/ui_widgets/small_widgets.h"
#include "orblib/task/block_on.h"
#include "tarnoli/gui/search_panel/grid_cells.h"
#include "tarnoli/gui/search_panel/result_rows.h"
#include "tarnoli/gui/search_panel/search_panel_state.h"
#include "tarnoli/gui/search_panel/search_results.h"
#include "tarnoli/gui/widgets/test_support/shell_view.h"
#include "tarnoli/modules/system_apps/app_scanner/app_scanner.h"

namespace tarnoli::gui::search_panel {
namespace {

namespace sa = system_apps;

// ---- fakes ----

class PanelFakePlatform final : public wm::WindowPlatform {
 public:
  orblib::Result<std::vector<wm::WindowInfo>> scan_windows() override {
    ++scans;
    return windows;
  }
  std::optional<wm::WindowIcon> get_app_icon(uint64_t) override { return std::nullopt; }
  // Records the key before looking at error, so a refused activation is recorded too. The error
  // stays set until a test resets it, so every later call fails as well.
  orblib::Result<void> activate_window(uint64_t key) override {
    activated.push_back(key);
    if (error) return std::unexpected(orblib::Error(*error));
    return {};
  }
  std::vector<wm::WindowInfo> windows;
  std::vector<uint64_t> activated;
  std::optional<std::string> error;
  std::atomic<int> scans{0};
};

// Both ends of the result list in one fake. A posted update is only stored here: rows and selected
// stay as they are until a test passes an update to apply_search_results itself.
class PanelFakeList final : public ResultListPort {
 public:
  // A closed list refuses the update and keeps nothing, which is why PanelFixture::run then
  // returns null.
  bool post_results(SearchResultsUpdate update) override {
    if (closed) return false;
    updates.push_back(std::move(update));
    return true;
  }
  void post_selection(std::optional<size_t> s) override { selections.push_back(s); }
  // The list's side of apply_search_results.
  void set_items(std::vector<orbgui::UiWidgetBox> r, std::optional<size_t> sel) {
    rows = r.size();
    selected = sel;
  }
  std::vector<SearchResultsUpdate> updates;
  std::vector<std::optional<size_t>> selections;
  // Set by a test to play a list that has gone away. post_selection doesn't look at it, so
  // selections are still recorded afterwards.
  bool closed = false;
  size_t rows = 0;
  std::optional<size_t> selected;
};

class PanelFakeGrid final : public GridPort {
 public:
  // Keeps just the number of tiles in each post. The generation is ignored, so this fake accepts
  // posts in whatever order they arrive.
  void post_items(std::vector<orbgui::UiWidgetBox> tiles, RunGeneration) override {
    items.push_back(tiles.size());
  }
  void post_selection(std::optional<size_t> s) override { selections.push_back(s); }
  std::vector<size_t> items;
  std::vector<std::optional<size_t>> selections;
};

class PanelFakeScroll final : public ScrollPort {
 public:
  void scroll_to_top() override { ++scrolls; }
  int scrolls = 0;
};

// Derives the paths from the id: "a" gives /apps/a.desktop and /usr/bin/a. Different ids therefore
// give different files, and panel_cell and panel_window copy these values so that cells and
// windows refer to the same app.
sa::ScannedApp panel_app(std::string id, std::string base,
                         std::map<std::string, std::string, std::less<>> by_lang = {}) {
  sa::ScannedApp a;
  a.bundle_id = id;
  a.path = "/apps/" + id + ".desktop";
  a.exec_path = "/usr/bin/" + id;
  a.display_names.base = std::move(base);
  a.display_names.by_lang = std::move(by_lang);
  return a;
}

data::LayoutCell panel_cell(const sa::ScannedApp& a) {
  return data::AppCell{a.bundle_id, a.path};
}

// A window of the given app, or of an unknown program when app is null: /opt/stranger is no exec
// path that panel_app can produce.
wm::WindowInfo panel_window(int32_t pid, uint32_t number, std::string title,
                            const sa::ScannedApp* app = nullptr) {
  wm::WindowInfo w;
  w.pid = pid;
  // The pid fills the upper 32 bits and the window number the lower ones. Pid 7 with number 1
  // gives 7 << 32 | 1 = 30064771073, the same form the tests write out by hand for WindowKey.
  w.id = (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) | number;
  w.title = std::move(title);
  w.app_name = app ? app->display_names.base : "Stranger";
  w.app_exec_path = app ? app->exec_path : "/opt/stranger";
  return w;
}

// Rows without content, where only the pipeline is under test.
class PanelBareRows final : public ResultRowBuilder {
 public:
  orbgui::UiWidgetBox task_row(const task_runner::TaskSearchItem&,
                               std::vector<ByteRange>) override {
    return orbgui::make_widget<orbgui::EmptyBox>();
  }
  orbgui::UiWidgetBox app_row(AppRowContent, RowAction) override {
    return orbgui::make_widget<orbgui::EmptyBox>();
  }
  orbgui::UiWidgetBox window_row(WindowRowContent, RowAction) override {
    return orbgui::make_widget<orbgui::EmptyBox>();
  }
  std::vector<orbgui::UiWidgetBox> grid_items(SearchPanelState&) override { return {}; }
};

// What the activation hooks were asked to do. The hooks share ownership of it and so don't depend
// on the fixture's lifetime.
struct PanelCalls {
  std::vector<std::string> apps;
  std::vector<uint64_t> tasks;
  std::vector<uint32_t> toasts;
  // Counts both routes: launch_app adds one itself, and mark_launched adds one for results that
  // aren't apps.
  int launched = 0;
};

// A panel over fakes: one own pid (1000), the ports recorded, the hooks counted, the
// settings fixed (no behaviour file is read).
struct PanelFixture {
  std::shared_ptr<PanelFakePlatform> platform = std::make_shared<PanelFakePlatform>();
  // The process's switcher: a rescan series may outlive the fixture.
  std::shared_ptr<wm::Watcher> watcher = std::make_shared<wm::Watcher>(platform, wm::switcher());
  std::shared_ptr<SearchPanelState> state;
  std::shared_ptr<PanelFakeList> list = std::make_shared<PanelFakeList>();
  std::shared_ptr<PanelFakeGrid> grid = std::make_shared<PanelFakeGrid>();
  std::shared_ptr<PanelFakeScroll> scroll = std::make_shared<PanelFakeScroll>();
  std::shared_ptr<PanelCalls> calls = std::make_shared<PanelCalls>();
  std::shared_ptr<ResultListShared> shared;
  SearchSettings settings;
  int changes = 0;

  // Wires the state before a test touches it. The change callback and the settings getter capture
  // this, so a fixture has to stay at one address while its state is in use. Neither the task
  // store nor the system-apps module is set here; tests that need them call with_tasks or
  // with_system_apps.
  explicit PanelFixture(std::vector<sa::ScannedApp> apps = {},
                        std::vector<data::LayoutCell> layout = {}) {
    state = SearchPanelState::create(
        watcher, std::make_shared<const std::vector<sa::ScannedApp>>(std::move(apps)),
        std::move(layout));
    state->set_own_pid(1000);
    state->set_list_port(list);
    state->set_grid_port(grid);
    state->set_scroll_port(scroll);
    state->set_on_changed([this] { ++changes; });
    ActivationHooks h;
    h.launch_app = [c = calls](const std::string& id, const sa::SystemAppsState&) {
      c->apps.push_back(id);
      ++c->launched;
    };
    h.mark_launched = [c = calls] { ++c->launched; };
    h.launch_task = [c = calls](std::shared_ptr<task_runner::TaskRunnerState>, uint64_t id) {
      c->tasks.push_back(id);
    };
    h.show_info_toast = [c = calls](uint32_t key) { c->toasts.push_back(key); };
    state->set_hooks(std::move(h));
    // On rather than Auto, so that matching by pinyin doesn't depend on the language of the
    // machine running the tests.
    settings.pinyin = behavior::PinyinSearchMode::On;
    shared = std::make_shared<ResultListShared>();
    shared->state = state;
    // Returns a copy of the current settings at each call, so a test can change them after
    // construction and the next run sees the change.
    shared->settings = [this] { return settings; };
  }

  // The updates hold the state, which holds the list.
  ~PanelFixture() { list->updates.clear(); }

  // Gives the state a system-apps module with an empty icon cache. Without it, activating an app
  // result does nothing and reports no error.
  void with_system_apps() {
    sa::SystemAppsState s;
    s.v = std::make_shared<orblib::TinyLockRaw<sa::SystemAppsInner>>();
    s.v->lock()->icon_cache = std::make_shared<sa::IconCache>();
    state->set_system_apps(s);
  }
  // Builds a new store and hands it over whole, so a second call would replace the first set of
  // tasks. The id is used both as the map key and inside the entry, and the two have to agree.
  void with_tasks(std::vector<std::pair<uint64_t, std::string>> tasks) {
    auto store = std::make_shared<task_runner::TaskRunnerState>();
    for (auto& [id, name] : tasks) {
      task_runner::TaskEntry e;
      e.id = id;
      e.info.meta.name = name;
      store->tasks.lock()->emplace(id, std::move(e));
    }
    state->set_task_store(store);
  }
  // One run on this thread; the update it posted, if any.
  const SearchResultsUpdate* run(RunGeneration g = 0) {
    // Comparing the count before and after tells a run that posted nothing from one that did. The
    // returned pointer leads into list->updates, so another run on this fixture can invalidate it
    // by growing the vector.
    const size_t before = list->updates.size();
    orblib::block_on(search_result_task(shared, g));
    return list->updates.size() > before ? &list->updates.back() : nullptr;
  }
};

// Short text for comparing keys: W for a window, A: for an app, T for a task, + for an app that
// can be added. A window shows just its lower 32 bits, so the key 7 << 32 | 2 reads "W2" and its
// pid is left out.
std::string panel_key_text(const SearchResultKey& k) {
  if (const auto* w = std::get_if<WindowKey>(&k)) return fmt::format("W{}", w->id & 0xffffffffu);
  if (const auto* a = std::get_if<AppKey>(&k)) return "A:" + a->bundle_id;
  if (const auto* t = std::get_if<TaskKey>(&k)) return fmt::format("T{}", t->id);
  return "+" + std::get<AddableKey>(k).bundle_id;
}
std::vector<std::string> panel_keys(const SearchResultsUpdate& u) {
  std::vector<std::string> out;
  for (const auto& k : u.keys) out.push_back(panel_key_text(k));
  return out;
}

// Publishes the app snapshot windows are matched against, and empties it afterwards.
struct PanelSnapshot {
  // Has to be held in a named local for as long as runs match windows; a temporary would publish
  // the empty map again before the first run. Emptying it at the end keeps these apps out of later
  // tests in the same process.
  explicit PanelSnapshot(const std::vector<sa::ScannedApp>& apps) {
    sa::publish_scanned_apps(sa::build_published_map(apps));
  }
  ~PanelSnapshot() { sa::publish_scanned_apps(std::make_shared<const sa::ScannedAppMap>()); }
};

// ---- selection ----

struct MoveCase {
  const char* why;
  size_t cells;
  size_t results;
  bool typed;  // a query hides the grid
  // from and to count grid cells first and results after them. With 10 cells, 9 is the last cell
  // and 10 the first result; when the grid is hidden, 0 is the first result.
  std::optional<size_t> from;
  Direction dir;
  std::optional<size_t> to;
  bool focuses;
};

// The grid has rows of 6. Down from 3 lands on 9, while down from 5 would give 11, past the 10
// cells, and goes to the first result instead. Left and right stop at the grid's ends, but leaving
// the list at the bottom, or the grid at the top, clears the selection and gives focus to the
// input.
TEST(SearchPanelSelection, MovesOverGridThenListAndNeverWraps) {
  using D = Direction;
  const std::optional<size_t> none;
  const MoveCase cases[] = {
      {"down from nothing: first result", 0, 3, false, none, D::Down, 0, false},
      {"up from nothing: last result", 0, 3, false, none, D::Up, 2, false},
      {"down on the last result clears and focuses", 0, 3, false, 2, D::Down, none, true},
      {"nothing to select", 0, 0, false, none, D::Down, none, false},
      {"down a row of 6 in 10 cells", 10, 2, false, 3, D::Down, 9, false},
      {"down from the last row: first result", 10, 2, false, 9, D::Down, 10, false},
      {"5 + 6 is not below 10: first result", 10, 2, false, 5, D::Down, 10, false},
      {"down off the grid with no results clears", 10, 0, false, 5, D::Down, none, true},
      {"up a row", 10, 2, false, 8, D::Up, 2, false},
      {"up from the first row clears", 10, 2, false, 2, D::Up, none, true},
      {"up from the first result: last cell", 10, 2, false, 10, D::Up, 9, false},
      {"up from the first result without a grid clears", 10, 2, true, 0, D::Up, none, true},
      {"left on cell 0 stays", 10, 2, false, 0, D::Left, 0, false},
      {"right on the last cell stays", 10, 2, false, 9, D::Right, 9, false},
      {"right moves one cell", 10, 2, false, 4, D::Right, 5, false},
      {"left in the list goes back one", 10, 2, false, 11, D::Left, 10, false},
      {"right past the last result clears", 10, 2, false, 11, D::Right, none, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<data::LayoutCell> layout;
    for (size_t i = 0; i < c.cells; ++i) {
      layout.push_back(data::AppCell{fmt::format("c{}", i), fmt::format("/c/{}", i)});
    }
    PanelFixture f({}, layout);
    // The query goes in before the selection, because set_query resets the selection. It also
    // hides the grid, so the typed case has 10 cells in its layout but a grid length of 0.
    if (c.typed) f.state->set_query("x");
    // Just the number of results matters to movement, so all keys may be the same.
    f.state->set_result_keys(std::vector<SearchResultKey>(c.results, TaskKey{1}));
    int focused = 0;
    f.state->set_focus_input([&] { ++focused; });
    if (c.from) f.state->set_selection(*c.from);
    f.state->move_selection(c.dir);
    // Turns the state's two separate selections back into the single index used by the table. With
    // 10 cells, list selection 0 reads as 0 + 10 = 10; an empty list selection leaves now empty.
    const size_t g = f.state->grid_len();
    std::optional<size_t> now;
    if (!f.state->selection_in_list()) {
      now = f.state->grid_selection();
    } else if (auto l = f.state->list_selection()) {
      now = *l + g;
    }
    EXPECT_EQ(now, c.to);
    EXPECT_EQ(focused > 0, c.focuses);
  }
}

TEST(SearchPanelSelection, SetSelectionPostsBothPortsAndCallsBackOutsideTheLocks) {
  PanelFixture f({}, {data::AppCell{"a", "/a"}, data::AppCell{"b", "/b"}});
  f.state->set_result_keys({TaskKey{1}, TaskKey{2}});
  std::optional<size_t> seen_in_callback;
  // Reading the record from the callback would spin for ever if it ran under the locks.
  f.state->set_on_selection_set(std::make_shared<std::function<void()>>(
      [&] { seen_in_callback = f.state->list_selection(); }));
  // Two cells come first, so index 3 is result 3 - 2 = 1. The grid port gets an empty selection in
  // the same step, otherwise a tile would stay marked beside the row.
  f.state->set_selection(3);
  EXPECT_EQ(seen_in_callback, std::optional<size_t>(1));
  EXPECT_EQ(f.list->selections.back(), std::optional<size_t>(1));
  EXPECT_EQ(f.grid->selections.back(), std::nullopt);
  // Index 1 is below the grid length of 2, so it selects a cell and the list selection is cleared
  // in turn.
  f.state->set_selection(1);
  EXPECT_EQ(f.grid->selections.back(), std::optional<size_t>(1));
  EXPECT_EQ(f.state->list_selection(), std::nullopt);
}

// Setting an unchanged query is not skipped: it notifies, scrolls to the top and drops the
// selection just as a new one does.
TEST(SearchPanelState, SameQueryStillNotifiesResetsAndScrolls) {
  PanelFixture f;
  f.state->set_result_keys({TaskKey{1}, TaskKey{2}});
  f.state->set_query("ab");
  f.state->set_selection(1);
  f.state->set_query("ab");
  // One notification for each set_query call. Setting the result keys and the selection adds none.
  EXPECT_EQ(f.changes, 2);
  EXPECT_EQ(f.scroll->scrolls, 2);
  EXPECT_EQ(f.state->list_selection(), std::nullopt);
  // Which side holds the selection is kept apart from whether anything is selected: here the side
  // is the list although no row is chosen. EnterCases shows Enter then taking the first result.
  EXPECT_TRUE(f.state->selection_in_list());
}

TEST(SearchPanelState, LayoutEditsGridAndForeignWindows) {
  auto a = panel_app("a", "A"), b = panel_app("b", "B");
  data::FolderCell folder{7, "F", {data::FolderApp{b.bundle_id, b.path}}};
  PanelFixture f({a, b}, {panel_cell(a), folder});
  f.state->add_app_to_layout("b", b.path);  // a folder member already
  // The same app with a doubled slash in its path still counts as present, so the layout keeps its
  // two cells.
  f.state->add_app_to_layout("a", "/apps//a.desktop");
  EXPECT_EQ(f.state->layout_len(), 2u);
  f.state->add_app_to_layout("c", "/apps/c.desktop");
  EXPECT_EQ(f.state->layout_len(), 3u);
  // Removing the folder takes its member b along with it, leaving a and c. The unknown folder id
  // 99 is ignored.
  f.state->remove_layout_cell(CellKey::folder(7));
  f.state->remove_layout_cell(CellKey::folder(99));
  EXPECT_EQ(f.state->layout_len(), 2u);

  EXPECT_EQ(f.state->grid_len(), 2u);
  f.state->set_query("q");
  EXPECT_FALSE(f.state->shows_grid());
  EXPECT_EQ(f.state->grid_len(), 0u);
  // Editing brings the grid back even though the query is still typed, since the cells have to be
  // visible to be arranged.
  f.state->set_editing(true);
  EXPECT_EQ(f.state->grid_len(), 2u);

  // Pid 1000 is the fixture's own pid, so the first window is left out of foreign_windows and the
  // one from pid 7 remains.
  f.state->set_open_windows({panel_window(1000, 1, "own"), panel_window(7, 2, "other")});
  auto foreign = f.state->foreign_windows();
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_EQ(foreign[0].title, "other");
}

TEST(SearchPanelState, RefreshCopiesTheWatchersList) {
  PanelFixture f;
  // Published straight to the watcher, bypassing the platform, whose own window list stays empty.
  // The title read back below can therefore only come from the watcher's list.
  f.watcher->publish({panel_window(7, 1, "t")});
  f.state->refresh_open_windows();
  ASSERT_EQ(f.state->open_windows().size(), 1u);
  EXPECT_EQ(f.state->open_windows()[0].title, "t");
}

// ---- activation ----

struct EnterCase {
  const char* why;
  bool editing;
  bool typed;
  std::vector<SearchResultKey> keys;
  // An index among the results alone, as grid_sel is one among the cells; no case sets both. The
  // grid length is added when the selection is made.
  std::optional<size_t> list_sel;
  std::optional<size_t> grid_sel;
  std::vector<std::string> launched_apps;
  std::vector<uint64_t> tasks;
  // The number of cells afterwards, from a start of 4. changes_after counts only the notifications
  // sent by the activation itself.
  size_t layout_after;
  int changes_after;
  bool error;
};

// The layout is app a, a folder holding b and c, an empty folder, and an app d that wasn't
// scanned. With nothing selected, Enter takes cell 0 in the normal view, but the first result when
// a query is typed or the panel is being edited.
TEST(SearchPanelActivation, EnterCases) {
  auto a = panel_app("a", "A"), b = panel_app("b", "B"), c = panel_app("c", "C");
  data::FolderCell folder{5, "F", {{"b", b.path}, {"c", c.path}}};
  data::FolderCell empty{6, "E", {}};
  const std::optional<size_t> none;
  const EnterCase cases[] = {
      {"no selection, grid shown: cell 0's app",
       false,
       false,
       {AppKey{"z"}},
       none,
       none,
       {"a"},
       {},
       4,
       0,
       false},
      {"editing, no selection: the first result is added",
       true,
       false,
       {AddableKey{"n", "/apps/n.desktop"}},
       none,
       none,
       {},
       {},
       5,
       1,
       false},
      {"grid selection on a folder: its first member",
       false,
       false,
       {},
       none,
       1,
       {"b"},
       {},
       4,
       0,
       false},
      {"an empty folder launches nothing", false, false, {}, none, 2, {}, {}, 4, 0, false},
      {"grid selection in editing still launches",
       true,
       false,
       {},
       none,
       0,
       {"a"},
       {},
       4,
       0,
       false},
      {"a stale list selection does nothing",
       false,
       true,
       {AppKey{"x"}, AppKey{"y"}},
       5,
       none,
       {},
       {},
       4,
       0,
       false},
      {"typed, no selection: the first result",
       false,
       true,
       {AppKey{"x"}, AppKey{"y"}},
       none,
       none,
       {"x"},
       {},
       4,
       0,
       false},
      {"a task result runs the task", false, true, {TaskKey{42}}, 0, none, {}, {42}, 4, 0, false},
      {"a failing window activation is returned",
       false,
       true,
       {WindowKey{7ull << 32 | 3}},
       0,
       none,
       {},
       {},
       4,
       0,
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    PanelFixture f({a, b, c}, {panel_cell(a), folder, empty, data::AppCell{"d", "/apps/d"}});
    f.with_system_apps();
    f.with_tasks({{42, "build"}});
    // Set for every case, not just the window one: if another case activated a window by mistake,
    // it would return an error and fail the check on err.
    f.platform->error = "no such window";
    if (k.typed) f.state->set_query("q");
    f.state->set_editing(k.editing);
    f.state->set_result_keys(k.keys);
    // grid_len depends on the query and on editing, so both are set before this. In the typed
    // cases it is 0, and the stale selection becomes index 5 over just two results.
    if (k.list_sel) f.state->set_selection(*k.list_sel + f.state->grid_len());
    if (k.grid_sel) f.state->set_selection(*k.grid_sel);
    // set_query notifies too, so the setup's notifications are subtracted from the count.
    const int changes = f.changes;
    auto err = f.state->activate_selected();
    EXPECT_EQ(err.has_value(), k.error);
    EXPECT_EQ(f.calls->apps, k.launched_apps);
    EXPECT_EQ(f.calls->tasks, k.tasks);
    EXPECT_EQ(f.state->layout_len(), k.layout_after);
    EXPECT_EQ(f.changes - changes, k.changes_after);
  }
}

// No module and no task store are set here. An app result stops before any hook, whereas task and
// window results raise the launched flag first and then try, so the flag goes up even when the
// attempt comes to nothing.
TEST(SearchPanelActivation, LaunchedFlagIsSetBeforeEveryAttemptAndAppsNeedTheModule) {
  PanelFixture f;
  f.state->set_result_keys({AppKey{"x"}, TaskKey{9}, WindowKey{7ull << 32 | 1}});
  EXPECT_EQ(f.state->activate_result(0), std::nullopt);
  EXPECT_TRUE(f.calls->apps.empty());  // no system-apps module: nothing, quietly
  EXPECT_EQ(f.calls->launched, 0);
  f.state->activate_result(1);  // no task store: only the flag
  EXPECT_EQ(f.calls->launched, 1);
  EXPECT_TRUE(f.calls->tasks.empty());
  f.platform->error = "gone";
  // The platform's error text comes back unchanged, which lets callers compare it with the known
  // messages.
  EXPECT_EQ(f.state->activate_result(2), std::optional<ActivationError>("gone"));
  EXPECT_EQ(f.calls->launched, 2);
  f.platform->error.reset();
  EXPECT_EQ(f.state->activate_result(2), std::nullopt);
  // After a successful activation the process-wide switcher has to hold an entry for this window's
  // key.
  EXPECT_TRUE(wm::switcher().value(7ull << 32 | 1).has_value());
}

// Two known error texts each give their own toast; another error and success both show none. The
// launched flag is raised once in every case, whatever the outcome.
TEST(SearchPanelActivation, WindowRowClickToastsTheKnownErrors) {
  const struct {
    std::optional<std::string> error;
    std::vector<uint32_t> toasts;
  } cases[] = {
      {std::string(kOtherDesktopError), {kOtherDesktopToastKey}},
      {std::string(kSandboxedMultiWindowError), {kSandboxedToastKey}},
      {std::string("boom"), {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    PanelFixture f;
    f.platform->error = c.error;
    // activate_window_result only builds the click action; the second pair of parentheses runs it,
    // as a click on the row would.
    activate_window_result(f.state, 7ull << 32 | 2)();
    EXPECT_EQ(f.calls->toasts, c.toasts);
    EXPECT_EQ(f.calls->launched, 1);
  }
}

TEST(SearchPanelActivation, AddableRowAddsOnceAndAlwaysNotifies) {
  auto a = panel_app("a", "A");
  PanelFixture f({a}, {});
  // The action holds the path from when the row was built, so it can still be clicked after the
  // app has been added. It checks the layout at each click: two clicks leave one cell but send two
  // notifications.
  auto click = add_addable_on_click("a", a.path, f.state);
  click();
  click();  // meanwhile in the layout: unchanged, still notified
  EXPECT_EQ(f.state->layout_len(), 1u);
  EXPECT_EQ(f.changes, 2);
  PanelFixture g;
  open_app_on_click("a", g.state)();  // no module: nothing
  EXPECT_TRUE(g.calls->apps.empty());
}

// ---- result building ----

TEST(SearchResults, PassOrderAndGridForEachMode) {
  // Only a is placed in the layout. It therefore appears as the single grid tile and, as long as
  // no query is typed, not as a row.
  auto a = panel_app("a", "Alpha"), b = panel_app("b", "Beta"), c = panel_app("c", "Gamma");
  PanelSnapshot snap({a, b, c});
  const struct {
    const char* why;
    bool editing;
    bool drag;
    bool window_search;
    std::vector<std::string> keys;
    // One entry for each post to the grid, holding its tile count: {1} is one post with one tile,
    // {} means that the run left the grid untouched.
    std::vector<size_t> grid_posts;
  } cases[] = {
      {"normal: tasks, apps not in the layout, foreign windows",
       false,
       false,
       true,
       {"T1", "A:b", "A:c", "W2"},
       {1}},
      {"window search off", false, false, false, {"T1", "A:b", "A:c"}, {1}},
      {"editing: the apps not in the layout, grid rebuilt", true, false, true, {"+b", "+c"}, {1}},
      {"editing during a drag leaves the grid", true, true, true, {"+b", "+c"}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    PanelFixture f({a, b, c}, {panel_cell(a)});
    f.with_tasks({{1, "deploy"}});
    f.settings.window_search = k.window_search;
    // Window 1 belongs to the panel's own pid and never becomes a row. Window 2 belongs to b,
    // which still keeps its own app row, so b is listed once as an app and once through its
    // window.
    f.state->set_open_windows({panel_window(1000, 1, "own"), panel_window(7, 2, "w", &b)});
    f.state->set_editing(k.editing);
    // While a cell is being dragged, a run may still replace the rows but must post no tiles over
    // the grid the drag is working on.
    if (k.drag) f.state->set_drag_source(DragCell{CellKey::app(a.path)});
    const auto* u = f.run();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(panel_keys(*u), k.keys);
    // Without a query nothing is ranked: the score is 0 and the rows keep the order in which they
    // were gathered.
    for (float s : u->scores) EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(f.grid->items, k.grid_posts);
    EXPECT_FALSE(f.list->selections.empty());  // the selection is posted after the rows
  }
}

// Both names match "alp". Outside editing the query hides the grid, so a is offered as a row
// although it sits in the layout, and the grid is posted with 0 tiles. In editing the grid still
// shows a, so only b remains to be added.
TEST(SearchResults, TypedQueryEmptiesTheGridAndSearchesLayoutAppsOnlyOutsideEditing) {
  auto a = panel_app("a", "Alpha"), b = panel_app("b", "Alphorn");
  for (bool editing : {false, true}) {
    PanelFixture f({a, b}, {panel_cell(a)});
    f.state->set_editing(editing);
    f.state->set_query("alp");
    const auto* u = f.run();
    ASSERT_NE(u, nullptr);
    if (editing) {
      EXPECT_EQ(panel_keys(*u), std::vector<std::string>{"+b"});
      EXPECT_EQ(f.grid->items, std::vector<size_t>{1});
    } else {
      // Only the number is checked, as the order of two apps with such similar names isn't the
      // point here.
      EXPECT_EQ(u->keys.size(), 2u);
      EXPECT_EQ(f.grid->items, std::vector<size_t>{0});
    }
    for (float s : u->scores) EXPECT_GT(s, 0.0f);
  }
}

TEST(SearchResults, UnpreparableQueryEmptiesTheListAndAClosedListDropsTheRows) {
  auto a = panel_app("a", "Alpha");
  PanelFixture f({a}, {});
  const std::string nothing(70000, 'a');  // more units than a query may have
  EXPECT_FALSE(build_matcher(nothing, true).has_value());
  f.state->set_query(nothing);
  const auto* u = f.run();
  ASSERT_NE(u, nullptr);
  // The run still posts an update, only without keys. Posting nothing would leave the rows of the
  // previous query in the list.
  EXPECT_TRUE(u->keys.empty());
  f.list->closed = true;
  const size_t sels = f.list->selections.size();
  EXPECT_EQ(f.run(), nullptr);
  // The selection is posted even though the list refused the rows.
  EXPECT_GT(f.list->selections.size(), sels);
}

TEST(SearchResults, PinyinDecision) {
  using M = behavior::PinyinSearchMode;
  const struct {
    const char* language;
    M mode;
    bool on;
  } cases[] = {
      {"zh_CN", M::Auto, true}, {"en_US", M::Auto, false}, {nullptr, M::Auto, false},
      {"zh_CN", M::On, true},   {"en_US", M::On, true},    {nullptr, M::On, true},
      {"zh_CN", M::Off, false}, {"en_US", M::Off, false},  {nullptr, M::Off, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language ? c.language : "unset");
    sa::app_scanner::AppEnv env;
    // A null language leaves the variable out altogether. The environment is built here and passed
    // in, so the variables of the test process play no part.
    if (c.language) env.env.push_back(std::string("LANGUAGE=") + c.language);
    EXPECT_EQ(pinyin_enabled(c.mode, sa::app_scanner::system_language_from(env)), c.on);
  }
  // With no value in the settings the mode is Auto, so the language decides.
  EXPECT_EQ(behavior::parse_search_pinyin(std::nullopt), M::Auto);
  // Without pinyin a Chinese name is not found by its initials.
  auto search = build_matcher("zg", false);
  ASSERT_TRUE(search.has_value());
  auto cn = panel_app("cn", "中国银行");
  // The matcher is passed as a plain pointer into the optional. That holds because block_on
  // doesn't return until the match is done, while search is still alive.
  auto m = orblib::block_on(match_app_names(cn, &*search, SearchSettings{}));
  EXPECT_EQ(m.score, 0.0f);
}

// Zero and negative scores have no text; others are rounded to one decimal, and a whole number
// keeps its decimal, as in "12.0". The float 0.05f lies slightly above 0.05, so it rounds up to
// "0.1".
TEST(SearchResults, ScoreText) {
  const struct {
    float score;
    std::optional<std::string> text;
  } cases[] = {{0.0f, std::nullopt}, {-1.0f, std::nullopt}, {0.05f, "0.1"},
               {0.8571f, "0.9"},     {0.73f, "0.7"},        {12.0f, "12.0"}};
  for (const auto& c : cases) EXPECT_EQ(score_text(c.score), c.text) << c.score;
}

TEST(SearchResults, AppNamesTitleAlternativeAndTies) {
  SearchSettings s;
  // The entry "zh" also covers names stored under "zh-CN"; the cases below rely on that to have
  // the Chinese name searched.
  s.search_langs = {"en", "zh"};
  s.first_language = orbgui::LangTag::parse("en-US");
  {
    // The localized name equals the title: no second line from it.
    auto app = panel_app("t", "Terminal", {{"zh-CN", "Terminal"}});
    auto q = build_matcher("term", true);
    auto m = orblib::block_on(match_app_names(app, &*q, s));
    EXPECT_FALSE(m.alternative.has_value());
    EXPECT_GT(m.score, 0.0f);
  }
  {
    // Only the Chinese name matches: it is the second line, highlighted.
    auto app = panel_app("m", "Music", {{"zh-CN", "网易云音乐"}});
    // The letters are the pinyin initials of the first three characters, wang yi yun. They don't
    // occur in "Music", so the title gets no ranges and the score comes from the Chinese name
    // alone.
    auto q = build_matcher("wyy", true);
    auto m = orblib::block_on(match_app_names(app, &*q, s));
    EXPECT_TRUE(m.title_ranges.empty());
    ASSERT_TRUE(m.alternative.has_value());
    EXPECT_EQ(m.alternative->name, "网易云音乐");
    EXPECT_FALSE(m.alternative->ranges.empty());
    EXPECT_GT(m.score, 0.0f);
  }
  {
    // The same score as the title (it folds to the same text): shown.
    auto app = panel_app("u", "Music", {{"zh-CN", "MUSIC"}});
    // The names differ only in case, so both score the same. An alternative is dropped when its
    // text equals the title, as with "Terminal" above, not when its score is merely no better.
    auto q = build_matcher("mus", true);
    auto m = orblib::block_on(match_app_names(app, &*q, s));
    ASSERT_TRUE(m.alternative.has_value());
    EXPECT_EQ(m.alternative->name, "MUSIC");
  }
  {
    // The title is chosen for the display language.
    SearchSettings zh = s;
    zh.first_language = orbgui::LangTag::parse("zh-CN");
    auto app = panel_app("m", "Music", {{"zh-CN", "音乐"}});
    // A null matcher stands for an empty query: the title is still chosen by language.
    auto m = orblib::block_on(match_app_names(app, nullptr, zh));
    EXPECT_EQ(m.title, "音乐");
    EXPECT_EQ(display_tag(std::nullopt), "en");
  }
}

TEST(SearchResults, WindowRowMatching) {
  auto music = panel_app("m", "Music", {{"zh-CN", "网易云音乐"}});
  music.path = "/apps/m.desktop";
  // Passed to match_window directly, so nothing is published for this test.
  auto map = sa::build_published_map({music});
  sa::IconMap icons;
  // Only whether an icon is found is checked; the three bytes are never drawn.
  icons[music.path] = std::make_shared<const std::vector<uint8_t>>(3, 1);
  const std::vector<std::string> langs{"en", "zh"};

  // The window has no bundle path of its own, so the icon key checked below has to come from the
  // matched app.
  auto w = panel_window(7, 1, "Playlist", &music);
  auto plain = orblib::block_on(match_window(w, *map, icons, nullptr, langs));
  EXPECT_EQ(plain.score, 0.0f);
  EXPECT_TRUE(plain.title_ranges.empty());
  EXPECT_EQ(plain.second, "Music");
  EXPECT_EQ(plain.icon_key, music.path);
  EXPECT_NE(plain.icon, nullptr);

  auto q = build_matcher("wyy", true);
  // The second line follows the match: without a query it was the base name "Music", now it is the
  // name that the initials fit.
  auto cn = orblib::block_on(match_window(w, *map, icons, &*q, langs));
  EXPECT_EQ(cn.second, "网易云音乐");
  EXPECT_FALSE(cn.second_ranges.empty());
  EXPECT_GT(cn.score, 0.0f);

  // Two names with the same score: the first in iteration order stays.
  auto twins = panel_app("tw", "Player", {{"zh-CN", "Tempo"}, {"zh-TW", "Tempo"}});
  // Gives the second name the same folded text but a different spelling, so the result shows which
  // one was kept. The map orders "zh-CN" before "zh-TW", hence "Tempo"; a later equal score must
  // not replace it.
  twins.display_names.by_lang["zh-TW"] = "TEMPO";
  auto twin_map = sa::build_published_map({twins});
  auto tw = panel_window(9, 3, "x", &twins);
  auto q3 = build_matcher("tempo", true);
  auto t = orblib::block_on(match_window(tw, *twin_map, icons, &*q3, langs));
  EXPECT_EQ(t.second, "Tempo");

  auto stranger = panel_window(8, 2, "Notes");
  stranger.app_name = "Scribbler";
  // No app in the map fits this window, so the second line and the icon key fall back to the
  // window's own name and bundle path. That path isn't in icons, which leaves the icon null.
  stranger.app_bundle_path = "/apps/scribbler.desktop";
  auto q2 = build_matcher("scrib", true);
  auto s = orblib::block_on(match_window(stranger, *map, icons, &*q2, langs));
  EXPECT_EQ(s.second, "Scribbler");
  EXPECT_FALSE(s.second_ranges.empty());
  EXPECT_EQ(s.icon_key, "/apps/scribbler.desktop");
  EXPECT_EQ(s.icon, nullptr);  // the window glyph stands in
}

// "zg" gives the initials of zhong guo, the start of the bank's Chinese name. The other entries
// compete with scattered letters or word initials, such as "Zigzag", "zip gallery" and
// "Zeitgeist", and must rank below it. The bank also sits in the layout, which doesn't exclude it
// once a query is typed.
TEST(SearchResults, PinyinInitialsRankTheChineseAppFirstOverAFullPanel) {
  std::vector<sa::ScannedApp> apps = {
      panel_app("bank", "Bank", {{"zh-CN", "中国银行"}}),
      panel_app("zoom", "Zoom"),
      panel_app("zg", "Zigzag"),
      panel_app("music", "Music", {{"zh-CN", "网易云音乐"}}),
      panel_app("maps", "Maps", {{"zh-CN", "地图"}}),
      panel_app("files", "Files"),
      panel_app("mail", "Mail", {{"zh-CN", "邮件"}}),
      panel_app("notes", "Notes"),
      panel_app("term", "Terminal"),
      panel_app("wx", "WeChat", {{"zh-CN", "微信"}}),
  };
  PanelSnapshot snap(apps);
  PanelFixture f(apps, {panel_cell(apps[0])});
  // Includes "zh" so that the Chinese names are searched beside the base names.
  f.settings.search_langs = {"en", "zh"};
  f.with_tasks({{1, "zip gallery"}, {2, "backup"}});
  f.state->set_open_windows({panel_window(7, 1, "Zoom meeting", &apps[1]),
                             panel_window(8, 2, "Zeitgeist", &apps[5]),
                             panel_window(9, 3, "inbox", &apps[6])});
  f.state->set_query("zg");
  const auto* u = f.run();
  ASSERT_NE(u, nullptr);
  ASSERT_FALSE(u->keys.empty());
  EXPECT_EQ(panel_key_text(u->keys[0]), "A:bank");
  // With greater as the order, this accepts equal neighbours and rejects a score that rises
  // further down.
  EXPECT_TRUE(std::is_sorted(u->scores.begin(), u->scores.end(), std::greater<float>()));
  auto q = build_matcher("zg", true);
  auto m = orblib::block_on(match_app_names(apps[0], &*q, f.settings));
  ASSERT_TRUE(m.alternative.has_value());
  EXPECT_EQ(m.alternative->name, "中国银行");
  // Each character has its own range of three UTF-8 bytes, {0, 3} and {3, 6}; ranges that touch
  // aren't merged.
  EXPECT_EQ(m.alternative->ranges.size(), 2u);  // 中 and 国 highlighted
}

TEST(SearchResults, OlderRunsNeverShowOverNewerOnes) {
  auto a = panel_app("a", "Alpha");
  PanelFixture f({a}, {});
  // Both numbers are drawn before either run starts, as when a second query is typed while the
  // first search is still working.
  const RunGeneration older = f.state->next_generation();
  const RunGeneration newer = f.state->next_generation();
  f.state->set_query("al");
  const auto* fresh = f.run(newer);
  ASSERT_NE(fresh, nullptr);
  // The older run finishes late: it sees the newer one and posts nothing.
  f.state->set_query("x");
  EXPECT_EQ(f.run(older), nullptr);

  // An older update that was queued before it knew is dropped when applied after the newer.
  auto newer_update = make_results_update({}, f.state, newer);
  // The updates have no rows; the keys are filled in by hand just to tell afterwards which update
  // was applied.
  newer_update.keys = {AppKey{"new"}};
  auto older_update = make_results_update({}, f.state, older);
  older_update.keys = {AppKey{"old"}};
  EXPECT_TRUE(apply_search_results(std::move(newer_update), *f.list));
  // Returns false and leaves the keys of the newer update in place, as the two checks below
  // confirm.
  EXPECT_FALSE(apply_search_results(std::move(older_update), *f.list));
  ASSERT_EQ(f.state->result_keys().size(), 1u);
  EXPECT_EQ(panel_key_text(f.state->result_keys()[0]), "A:new");
  // The newer generation is tried first, so at most one of the two may be taken. If the newer one
  // is refused, the older isn't tried at all.
  EXPECT_FALSE(f.state->take_grid_generation(newer) && f.state->take_grid_generation(older));
}

// Two rows allow the selections 0 and 1; 2 is cleared rather than pointing past the end. The
// updates all carry the default generation, so this also relies on an equal generation being
// accepted again.
TEST(SearchResults, ApplyDropsASelectionPastTheRows) {
  PanelFixture f;
  for (size_t sel : {0u, 1u, 2u}) {
    SearchResultsUpdate u;
    u.state = f.state;
    u.rows.push_back(orbgui::make_widget<orbgui::EmptyBox>());
    u.rows.push_back(orbgui::make_widget<orbgui::EmptyBox>());
    u.keys = {TaskKey{1}, TaskKey{2}};
    u.selection = sel;
    ASSERT_TRUE(apply_search_results(std::move(u), *f.list));
    EXPECT_EQ(f.list->selected, sel < 2 ? std::optional<size_t>(sel) : std::nullopt);
    EXPECT_EQ(f.list->rows, 2u);
  }
}

TEST(SearchResults, BadInputBuildsEveryRowWithoutFailing) {
  std::vector<sa::ScannedApp> apps;
  apps.reserve(15000);
  for (int i = 0; i < 15000; ++i) apps.push_back(panel_app(fmt::format("app{}", i), "App"));
  // A layout naming apps that are gone.
  PanelFixture f(apps, {data::AppCell{"gone", "/apps/gone.desktop"}});
  // Rows without content keep the cost of 15001 widgets low and leave the gathering of results as
  // the thing under test.
  f.shared->rows = std::make_shared<PanelBareRows>();
  f.state->set_open_windows({panel_window(7, 1, std::string(4096, 'x'))});
  const auto* u = f.run();
  ASSERT_NE(u, nullptr);
  // 15000 apps and one foreign window. The layout's only cell names an app that wasn't scanned, so
  // it hides none of the apps and adds no row.
  EXPECT_EQ(u->rows.size(), 15001u);

  PanelFixture small({apps[0]}, {});
  small.state->set_open_windows({panel_window(7, 1, std::string(4096, 'x'))});
  small.state->set_query("xxxx");
  u = small.run();
  ASSERT_NE(u, nullptr);
  // "App" contains no x, so only the window with the 4096-character title is left.
  ASSERT_EQ(u->keys.size(), 1u);
  EXPECT_EQ(panel_key_text(u->keys[0]), "W1");
}

// ---- grid cells and rows ----

TEST(SearchPanelGrid, AppendFillsTheLastRowFirst) {
  const struct {
    std::vector<size_t> before;
    size_t add;
    size_t columns;
    std::vector<size_t> after;
  } cases[] = {
      {{}, 7, 6, {6, 1}},
      {{4}, 3, 6, {6, 1}},
      {{6}, 2, 6, {6, 2}},
      {{}, 3, 0, {1, 1, 1}},  // no columns reported yet: one per row
  };
  for (const auto& c : cases) {
    std::vector<std::vector<int>> rows;
    for (size_t n : c.before) rows.emplace_back(n, 0);
    // With 4 cells in a row of 6, adding 3 puts 2 into that row and starts a new one with the
    // last. A full row is left alone, and a column count of 0 is treated as 1, which also avoids
    // dividing by zero or never filling a row.
    append_grid_cells(rows, std::vector<int>(c.add, 1), c.columns);
    std::vector<size_t> sizes;
    for (const auto& r : rows) sizes.push_back(r.size());
    EXPECT_EQ(sizes, c.after);
  }
}

TEST(SearchPanelGrid, SelectionMarksOneTileAndKeepsTheMergeTargetsOwnMark) {
  std::vector<std::shared_ptr<orbgui::SortCellState>> tiles;
  // The flag passed to new_state is the merge target's highlight, set here on tile 2. The
  // selection uses first_mark, so moving it has no need to touch that highlight.
  for (int i = 0; i < 4; ++i) tiles.push_back(orbgui::SortCell::new_state(i == 2));
  std::optional<size_t> stored;
  std::vector<size_t> redrawn;
  auto redraw = [&](size_t i) { redrawn.push_back(i); };
  // stored holds the previous selection between calls; the function reads it to know which tile to
  // clear and then overwrites it.
  apply_grid_selection(tiles, stored, 1, redraw);
  apply_grid_selection(tiles, stored, 2, redraw);
  EXPECT_FALSE(tiles[1]->first_mark);
  EXPECT_TRUE(tiles[2]->first_mark);
  orbgui::UiTheme theme;
  // Selected and highlighted: the primary outline wins over the green one.
  EXPECT_EQ(orbgui::SortCell::outline_color(tiles[2]->first_mark, tiles[2]->second_mark, theme),
            theme.pri_color.to_u32());
  EXPECT_EQ(orbgui::SortCell::outline_color(false, true, theme),
            orbgui::Color::rgba(0x22, 0xC5, 0x5E, 0xFF).to_u32());
  apply_grid_selection(tiles, stored, std::nullopt, redraw);
  for (const auto& t : tiles) EXPECT_FALSE(t->first_mark);
  // Selecting 1 redraws 1; moving to 2 redraws 1 and then 2; clearing redraws 2 once more. Tiles
  // whose mark didn't change are left alone.
  EXPECT_EQ(redrawn, (std::vector<size_t>{1, 1, 2, 2}));
  apply_grid_selection(tiles, stored, 9, redraw);  // past the tiles: nothing to mark
  // The index is stored although there are only four tiles, so a selection isn't lost because its
  // tile doesn't exist.
  EXPECT_EQ(stored, std::optional<size_t>(9));
}

TEST(SearchPanelGrid, TilesForLayoutsWithVanishedAppsAndGaps) {
  auto a = panel_app("a", "Alpha");
  data::FolderCell blank{3, "   ", {{"a", a.path}}};
  PanelFixture f({a}, {panel_cell(a), data::AppCell{"gone", "/apps/gone.desktop"}, blank});
  // Every cell gets a tile, including the app that is gone and the folder whose name is just
  // spaces. Tile positions therefore match layout positions, which the grid selection counts on.
  EXPECT_EQ(build_grid_items(*f.state).size(), 3u);
  f.state->set_editing(true);
  EXPECT_EQ(build_grid_items(*f.state).size(), 3u);
  // The dragged cell is taken out and a gap put in: 3 - 1 + 1 = 3. A gap position of 99 is far
  // past the end and still yields one gap.
  EXPECT_EQ(build_grid_items_with_gap(*f.state, CellKey::app(a.path), 99).size(), 3u);
  // Without a gap position only the removal remains, 3 - 1 = 2 tiles.
  EXPECT_EQ(build_grid_items_with_gap(*f.state, CellKey::folder(3), std::nullopt).size(), 2u);
  // The dragged app is left out and the folder it would join stays, so two tiles remain.
  EXPECT_EQ(build_highlighted_preview(*f.state, CellKey::app(a.path), CellKey::folder(3)).size(),
            2u);
  remove_cell_on_click(f.state, CellKey::folder(3))();
  EXPECT_EQ(f.state->layout_len(), 2u);
  FolderCommandQueue q;
  // An empty name is queued like any other; the queue itself doesn't filter commands.
  post_folder_command(q, {kFolderRename, ""});
  EXPECT_EQ(q.commands.get_clone(), (std::vector<FolderCommand>{{kFolderRename, ""}}));
}

TEST(SearchPanelRows, PanelRowsBuildForEveryKind) {
  auto a = panel_app("cn", "Bank", {{"zh-CN", "中国银行"}});
  PanelSnapshot snap({a});
  PanelFixture f({a}, {});
  // The real row builder, so each kind of result goes through actual widget construction.
  f.shared->rows = panel_row_builder();
  f.settings.search_langs = {"en", "zh"};
  f.with_tasks({{1, "zg task"}});
  f.state->set_open_windows({panel_window(7, 1, "zg window", &a), panel_window(8, 2, "zgx")});
  f.state->set_query("zg");
  const auto* u = f.run();
  ASSERT_NE(u, nullptr);
  // One task, the bank found by its Chinese initials, and two windows, only one of which belongs
  // to a scanned app.
  EXPECT_EQ(u->rows.size(), 4u);
  // A row with neither content nor a score must still produce a widget.
  auto addable = build_window_row(WindowRowContent{}, std::nullopt, {11, 11, 11, 11});
  EXPECT_NE(addable.ui_node(), nullptr);
}

// ---- drawn on the headless GPU ----

std::string panel_golden(const std::string& name, const test_support::ShellView& v,
                         const std::vector<uint8_t>& img) {
  // Returns an empty string when the image matches, otherwise a text for the failure message. The
  // same name serves as the file name under testdata and as the label of the comparison.
  return orbgui::test_support::compare_golden_png(
      std::string(ORB_SOURCE_ROOT) + "/tarnoli/gui/search_panel/testdata/" + name + ".png", name,
      v.width(), v.height(), img);
}

// Pixels of a device rectangle within `tol` of a colour.
int panel_pixels(const std::vector<uint8_t>& img, uint32_t w, uint32_t x0, uint32_t y0, uint32_t x1,
                 uint32_t y1, uint32_t rgb, int tol) {
  // The rectangle includes x0 and y0 but not x1 and y1, and has to lie inside the image, since
  // nothing here checks the bounds.
  int n = 0;
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = x0; x < x1; ++x) {
      // Four bytes per pixel in rows without padding; w is the width of the whole image, not of
      // the rectangle. At width 420 the pixel (12, 8) starts at (8 * 420 + 12) * 4 = 13488.
      const uint8_t* p = img.data() + (size_t{y} * w + x) * 4;
      // The colour parts are cast to int so that the differences can be negative before abs is
      // taken. The fourth byte isn't compared.
      n += std::abs(p[0] - static_cast<int>(rgb >> 16 & 0xff)) <= tol &&
           std::abs(p[1] - static_cast<int>(rgb >> 8 & 0xff)) <= tol &&
           std::abs(p[2] - static_cast<int>(rgb & 0xff)) <= tol;
    }
  }
  return n;
}

TEST(SearchPanelGl, SelectionAndMergeTargetOutlines) {
  const auto& gpu = orbgui::test_support::headless_gpu();
  orbgui::FlexContainerRawProps<orbgui::ChildList> row;
  row.flex = {orbgui::FlexMainSize::Min, orbgui::FlexMainAlign::Start,
              orbgui::FlexCrossAlign::Start};
  row.ch_margin = 16;
  for (bool selected : {true, false}) {
    // The left tile is selected and not highlighted, the right one the other way round, so each
    // outline colour appears alone.
    auto st = orbgui::SortCell::new_state(!selected);
    st->first_mark = selected;
    row.children.items.push_back(orbgui::make_widget<orbgui::SortCell>(
        orbgui::SizedBoxRaw::with_child({kTileEdge, kTileEdge}, {}, false), st));
  }
  auto root =
      orbgui::SizedBoxRaw::with_child({232, 112}, orbgui::FlexRow::new_boxed(std::move(row)), true);
  test_support::ShellView v(gpu.device, gpu.queue, std::move(root), 232, 112);
  ASSERT_TRUE(v.ok());
  const auto img = v.frame();
  // 232 * 112 pixels of 4 bytes are 103936 bytes. An assertion rather than an expectation, because
  // panel_pixels would read past a shorter buffer.
  ASSERT_EQ(img.size(), 232u * 112u * 4u);
  // Green only around the highlighted (right) tile.
  EXPECT_EQ(panel_pixels(img, 232, 0, 0, 114, 112, 0x22C55E, 40), 0);
  // The middle is at x = 116. The left count stops at 114 and this one starts at 118, so the few
  // columns between belong to neither side. The tolerance of 40 lets blended edge pixels count as
  // green.
  EXPECT_GT(panel_pixels(img, 232, 118, 0, 232, 112, 0x22C55E, 40), 50);
  const std::string err = panel_golden("outlines", v, img);
  EXPECT_TRUE(err.empty()) << err;
}

TEST(SearchPanelGl, AppRowWithAnAlternativeAndWindowRowWithTheGlyph) {
  const auto& gpu = orbgui::test_support::headless_gpu();
  {
    AppRowContent c;
    c.title = "Bank";
    // The ranges count bytes, not characters: each of the first two characters takes three bytes
    // in UTF-8.
    c.alternative = NameMatch{"中国银行", {{0, 3}, {3, 6}}, 0.9f};
    c.path = "/usr/share/applications/bank.desktop";
    c.score = 0.8571f;
    auto root =
        orbgui::SizedBoxRaw::with_child({420, 80}, build_app_row(std::move(c), nullptr), false);
    test_support::ShellView v(gpu.device, gpu.queue, std::move(root), 420, 80);
    ASSERT_TRUE(v.ok());
    const auto img = v.frame();
    ASSERT_EQ(img.size(), 420u * 80u * 4u);
    const std::string err = panel_golden("app_row_alternative", v, img);
    EXPECT_TRUE(err.empty()) << err;
  }
  {
    WindowRowContent c;
    c.title = "Quarterly report";
    c.second = "Writer";
    auto root = orbgui::SizedBoxRaw::with_child(
        {420, 80}, build_window_row(std::move(c), std::nullopt, kSearchRowInsets), false);
    test_support::ShellView v(gpu.device, gpu.queue, std::move(root), 420, 80);
    ASSERT_TRUE(v.ok());
    const auto img = v.frame();
    ASSERT_EQ(img.size(), 420u * 80u * 4u);
    // No icon bytes: the window glyph fills the icon box in its slate colour.
    EXPECT_GT(panel_pixels(img, 420, 12, 8, 68, 64, kAppWindowRgb, 24), 200);
    const std::string err = panel_golden("window_row_glyph", v, img);
    EXPECT_TRUE(err.empty()) << err;
  }
}

}  // namespace
}  // namespace tarnoli::gui::search_panel
