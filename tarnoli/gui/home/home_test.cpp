// The folder popup's command queue, the folder edits bound to the search panel's working
// layout, the rename and the popup's width rule, over a real panel state with a fake
// launch hook.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orbgui/ui/ui_text/text_field.h"
#include "orblib/task/block_on.h"
#include "orblib/task/combinators.h"
#include "tarnoli/gui/behavior.h"
#include "tarnoli/gui/home/app_data_loader.h"
#include "tarnoli/gui/home/folder_popup.h"
#include "tarnoli/gui/home/home_view.h"
#include "tarnoli/gui/home/ui_probe.h"

namespace tarnoli::gui::home {
namespace {

namespace fs = std::filesystem;
namespace sa = system_apps;
using data::AppCell;
using data::FolderApp;
using data::FolderCell;
using data::LayoutCell;

// The path pattern is shared with home_cell and home_members, so one id means the same app as a
// folder entry, a cell and a popup member.
FolderApp home_app(const std::string& id) {
  return {id, "/apps/" + id + ".desktop"};
}
AppCell home_cell(const std::string& id) {
  return {id, "/apps/" + id + ".desktop"};
}
// Builds a folder whose apps stand in the order of the given ids.
FolderCell home_folder(uint64_t id, std::vector<std::string> apps, std::string name = "") {
  FolderCell f;
  f.id = id;
  f.name = std::move(name);
  for (auto& a : apps) f.apps.push_back(home_app(a));
  return f;
}

// A cell as a short text: "a" for an app, "7[a,b]" for folder 7.
std::string home_cell_text(const LayoutCell& c) {
  if (const auto* a = std::get_if<AppCell>(&c)) return a->bundle_id;
  const auto& f = std::get<FolderCell>(c);
  std::string s = std::to_string(f.id) + "[";
  // The comma goes before every app but the first, so a and b in folder 7 give "7[a,b]" and an
  // empty folder gives "7[]".
  for (size_t i = 0; i < f.apps.size(); ++i) s += (i ? "," : "") + f.apps[i].bundle_id;
  return s + "]";
}
std::vector<std::string> home_texts(const std::vector<LayoutCell>& cells) {
  std::vector<std::string> out;
  for (const auto& c : cells) out.push_back(home_cell_text(c));
  return out;
}

// A real panel state that records what it would launch and counts its announcements. The callbacks
// capture `this`, so an object must stay where it was made; a copy would still report to the first
// one.
struct HomePanel {
  std::shared_ptr<SearchPanelState> state;
  std::vector<std::string> launched;
  int changes = 0;

  explicit HomePanel(std::vector<LayoutCell> layout) {
    // The list of scanned apps is empty, so the cells come from the given layout alone.
    state = SearchPanelState::create(nullptr, std::make_shared<const std::vector<sa::ScannedApp>>(),
                                     std::move(layout));
    state->set_on_changed([this] { ++changes; });
    search_panel::ActivationHooks h;
    // Notes the bundle id in place of starting a program.
    h.launch_app = [this](const std::string& id, const sa::SystemAppsState&) {
      launched.push_back(id);
    };
    state->set_hooks(std::move(h));
    sa::SystemAppsState s;
    // The inner object is allocated, so the state handed to the panel is empty but not null.
    s.v = std::make_shared<orblib::TinyLockRaw<sa::SystemAppsInner>>();
    state->set_system_apps(s);
  }
  std::vector<std::string> cells() { return home_texts(state->layout()); }
};

// Members that match home_folder's apps by path and id, with no icon and no badge.
std::vector<FolderMember> home_members(const std::vector<std::string>& ids) {
  std::vector<FolderMember> out;
  for (const auto& id : ids)
    out.push_back({"/apps/" + id + ".desktop", id, "App " + id, {}, false});
  return out;
}

// Reads the popup's own copy of the members, which can differ from the folder in the panel's
// layout.
std::vector<std::string> home_member_ids(FolderPopupState& st) {
  std::vector<std::string> out;
  for (const auto& m : st.members()) out.push_back(m.bundle_id);
  return out;
}

// ---- the edits on the panel's layout -------------------------------------------------

TEST(HomeFolderEdits, MoveOutAndDissolveOnThePanelState) {
  // One row covers both edits: `dissolve` picks the call, and `path` is unused when it is set.
  // `cells` is the layout expected afterwards, in home_cell_text's form.
  struct Case {
    const char* name;
    std::vector<LayoutCell> layout;
    bool dissolve;
    uint64_t folder;
    std::string path;
    std::vector<std::string> cells;
    int changes;                    // announcements without a remaining-paths sink
    std::vector<std::string> sunk;  // what a sink receives instead
  };
  // The rows cover a folder that dissolves, one that survives, a path or folder that isn't found,
  // an app that already has a cell, and ungrouping in the middle of the grid.
  const std::vector<Case> cases = {
      {"folder of two: the other app stays at its place, the moved one at the end",
       {home_cell("x"), home_folder(1, {"a", "b"})},
       false,
       1,
       "/apps/a.desktop",
       {"x", "b", "a"},
       1,
       {}},
      {"a trailing separator still matches",
       {home_folder(1, {"a", "b", "c"})},
       false,
       1,
       "/apps//b.desktop",
       {"1[a,c]", "b"},
       0,
       {"/apps/a.desktop", "/apps/c.desktop"}},
      {"a path not in the folder: stored back unchanged, nothing announced",
       {home_folder(1, {"a", "b"}), home_cell("x")},
       false,
       1,
       "/apps/zz.desktop",
       {"1[a,b]", "x"},
       0,
       {}},
      {"a vanished folder: unchanged, announced",
       {home_cell("x")},
       false,
       9,
       "/apps/x.desktop",
       {"x"},
       1,
       {}},
      {"the moved app already stands as a cell: not appended twice",
       {home_folder(1, {"a", "b", "c"}), home_cell("a")},
       false,
       1,
       "/apps/a.desktop",
       {"1[b,c]", "a"},
       0,
       {}},
      {"dissolving a folder of three at index 2",
       {home_cell("x"), home_cell("y"), home_folder(4, {"a", "b", "c"}), home_cell("z")},
       true,
       4,
       "",
       {"x", "y", "a", "b", "c", "z"},
       1,
       {}},
      {"dissolving a vanished folder still announces", {home_cell("x")}, true, 4, "", {"x"}, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row runs without and with a sink. The cells must come out the same; only the way the
    // change is reported may differ.
    for (bool with_sink : {false, true}) {
      // A fresh panel for each run, because the edits change the layout and the counter.
      HomePanel p(c.layout);
      std::vector<std::vector<fs::path>> sunk;
      RemainingPathsSink sink;
      if (with_sink) sink = [&](std::vector<fs::path> v) { sunk.push_back(std::move(v)); };
      if (c.dissolve) {
        dissolve_folder(*p.state, c.folder);
      } else {
        move_app_out_of_folder(*p.state, c.folder, c.path, sink);
      }
      EXPECT_EQ(p.cells(), c.cells);
      if (!with_sink) {
        // `changes` leaves out the announcement that a sink would replace. Taking b from a, b and
        // c has `changes` 0 and a filled `sunk`, so without a sink 0 + 1 = 1 is expected.
        EXPECT_EQ(p.changes, c.changes + (c.sunk.empty() ? 0 : 1));
      } else if (!c.sunk.empty()) {
        // With a sink, the surviving folder's change goes there exactly once and the panel
        // announces nothing.
        EXPECT_EQ(p.changes, 0);
        ASSERT_EQ(sunk.size(), 1u);
        EXPECT_EQ(sunk[0], std::vector<fs::path>(c.sunk.begin(), c.sunk.end()));
      }
    }
  }
}

// Points XDG_DATA_HOME at a new directory for the length of a test, so that stored layouts stay
// away from the user's own. The variable belongs to the whole process, so it is put back
// afterwards.
class HomeLayoutFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the first step that can fail, since TearDown runs even after a fatal failure in
    // SetUp. An unset variable leaves `saved_` empty, which is different from one set to an empty
    // text.
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
    // On /dev/shm when there is one: the layout's save syncs.
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "tarnoli_home_XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, which is why it gets the string's own
    // buffer and `root_` is taken from it only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    // A variable that was not set before is removed again, not set to an empty text.
    saved_ ? (void)::setenv("XDG_DATA_HOME", saved_->c_str(), 1)
           : (void)::unsetenv("XDG_DATA_HOME");
    std::error_code ec;
    // The overload with an error code doesn't throw, so a failed clean-up doesn't fail the test.
    fs::remove_all(root_, ec);
  }
  std::optional<std::string> saved_;
  fs::path root_;
};

TEST_F(HomeLayoutFile, ReloadReplacesTheWorkingLayoutAndAnnounces) {
  // The working layout starts out different from the stored one, so a reload that did nothing
  // would show.
  HomePanel p({home_cell("old")});
  // Writes the layout to storage without touching the panel, as a change in the settings would.
  behavior::persist_layout(data::LayoutCfg{{home_cell("a"), home_folder(3, {"b", "c"})}});
  reload_layout_into_search_state(*p.state);
  EXPECT_EQ(p.cells(), (std::vector<std::string>{"a", "3[b,c]"}));
  EXPECT_EQ(p.changes, 1);
}

// ---- the popup's queue ---------------------------------------------------------------

TEST(HomeFolderPopup, QueuedCommandsAreHandledInOrderInOneRun) {
  using Cmds = std::vector<FolderCommand>;
  // `launched`, `cells` and `members` are the expected state after one run over all of `cmds`.
  struct Case {
    const char* name;
    std::vector<std::string> folder;  // folder 5's apps (also the popup's members)
    Cmds cmds;
    std::vector<std::string> launched;
    bool close;
    std::vector<std::string> cells;
    std::vector<std::string> members;
  };
  // In the row with two move-outs, the second works on the result of the first: 5[a,b,c,d] becomes
  // 5[b,c,d] with a at the end, then 5[b,d] with a and c at the end.
  const std::vector<Case> cases = {
      {"a launch resolves the member's bundle id by its path and closes",
       {"a", "b", "c"},
       Cmds{{kFolderLaunchApp, "/apps/b.desktop/"}},
       {"b"},
       true,
       {"x", "5[a,b,c]"},
       {"a", "b", "c"}},
      {"a launch of a path that is no member launches nothing, still closes",
       {"a", "b"},
       Cmds{{kFolderLaunchApp, "/apps/q.desktop"}},
       {},
       true,
       {"x", "5[a,b]"},
       {"a", "b"}},
      {"two move-outs in one frame",
       {"a", "b", "c", "d"},
       Cmds{{kFolderMoveOutApp, "/apps/a.desktop"}, {kFolderMoveOutApp, "/apps/c.desktop"}},
       {},
       false,
       {"x", "5[b,d]", "a", "c"},
       {"b", "d"}},
      {"launch then move out: both applied, then closed",
       {"a", "b", "c"},
       Cmds{{kFolderLaunchApp, "/apps/a.desktop"}, {kFolderMoveOutApp, "/apps/a.desktop"}},
       {"a"},
       true,
       {"x", "5[b,c]", "a"},
       {"b", "c"}},
      {"dissolving keeps the popup open",
       {"a", "b"},
       Cmds{{kFolderDissolve, ""}},
       {},
       false,
       {"x", "a", "b"},
       {"a", "b"}},
      {"close alone",
       {"a", "b"},
       Cmds{{kFolderClosePopup, ""}},
       {},
       true,
       {"x", "5[a,b]"},
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The x in front shows that the folder keeps its place while moved apps go to the end.
    HomePanel p({home_cell("x"), home_folder(5, c.folder, "Tools")});
    auto st = FolderPopupState::create(p.state, 5, "Tools", home_members(c.folder));
    // These two queues are set and the title's is left null, so the run also passes with an
    // updater missing.
    st->members_updater = std::make_shared<WidgetQueue>();
    st->tile_updater = std::make_shared<WidgetQueue>();
    for (const auto& cmd : c.cmds) push_folder_command(*st, cmd);
    // Checked before the run: pushing alone must mark the node, or no status pass would pick the
    // commands up.
    EXPECT_TRUE(st->queue.node->status() & orbgui::UiNodeStatus::NEED_UPDATE);
    // Called directly, without a widget; on_status_change makes the same call.
    FolderRunResult r = run_folder_commands(st);
    EXPECT_EQ(r.handled, c.cmds.size());
    EXPECT_EQ(r.launched, c.launched);
    // The result's list and the panel's hook must agree, so a launch that is reported but never
    // made would fail.
    EXPECT_EQ(p.launched, c.launched);
    EXPECT_EQ(r.close, c.close);
    EXPECT_EQ(p.cells(), c.cells);
    // After dissolving, the popup's members stay as they were, although the layout no longer has
    // the folder.
    EXPECT_EQ(home_member_ids(*st), c.members);
    EXPECT_TRUE(st->queue.commands.lock()->empty());
    // A second run finds the queue taken.
    EXPECT_EQ(run_folder_commands(st).handled, 0u);
  }
}

TEST(HomeFolderPopup, MoveOutRebuildsTheMemberListAndTheTile) {
  HomePanel p({home_folder(5, {"a", "b", "c"})});
  auto st = FolderPopupState::create(p.state, 5, "", home_members({"a", "b", "c"}));
  st->members_updater = std::make_shared<WidgetQueue>();
  st->tile_updater = std::make_shared<WidgetQueue>();
  push_folder_command(*st, {kFolderMoveOutApp, "/apps/b.desktop"});
  run_folder_commands(st);
  // One push for one move-out. Taking it also empties the queue, so the check at the end sees only
  // what the second move-out pushed.
  EXPECT_EQ(st->members_updater->take().first.size(), 1u);
  EXPECT_EQ(st->tile_updater->take().first.size(), 1u);
  // Down to one app the folder is gone: nothing left to rebuild.
  push_folder_command(*st, {kFolderMoveOutApp, "/apps/a.desktop"});
  run_folder_commands(st);
  // The first move-out leaves 5[a,c] and b. The second leaves c alone, which takes the folder's
  // place, and a goes to the end: c, b, a.
  EXPECT_EQ(p.cells(), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_TRUE(st->members_updater->take().first.empty());
}

TEST(HomeFolderPopup, CommandsForAVanishedFolderChangeNothing) {
  // The layout has no folder 5, while x and y stand as plain cells with the very paths the popup
  // knows.
  HomePanel p({home_cell("x"), home_cell("y")});
  auto st = FolderPopupState::create(p.state, 5, "Gone", home_members({"x", "y"}));
  st->tile_updater = std::make_shared<WidgetQueue>();
  // The path matches a cell, but a move-out looks inside the folder only, so x must not move or be
  // doubled.
  push_folder_command(*st, {kFolderMoveOutApp, "/apps/x.desktop"});
  push_folder_command(*st, {kFolderDissolve, ""});
  run_folder_commands(st);
  apply_folder_rename(*st, "New");
  EXPECT_EQ(p.cells(), (std::vector<std::string>{"x", "y"}));
  // The popup keeps its members too, because a move-out stops when the folder doesn't remain.
  EXPECT_EQ(home_member_ids(*st), (std::vector<std::string>{"x", "y"}));
}

TEST(HomeFolderPopup, ContentWidthIsCappedByTheVisibleWidth) {
  // `visible` is the width of the view, `incoming` the width offered to the popup, and `width`
  // what its content must end up with.
  struct Case {
    float visible;
    float incoming;
    float width;
  };
  // A child that takes all the width it is offered.
  struct Greedy final : orbgui::UiWidgetBase<Greedy> {
    orbgui::WidgetNode node;
    orbgui::UnitLayoutRes layout_impl(const orbgui::UiLayoutInfo& i,
                                      orbgui::UiContextMeta&) override {
      // Gives back the offered width as its size, so the popup's own size shows the limit it
      // passed down.
      return {i.pos, {i.width, 10}};
    }
    void debug_fmt(std::string& out) const { out += "Greedy"; }
  };
  // 400 allows 0.8 × 400 = 320, and 1000 stops at 450. An offer of 200 is below the cap and stays,
  // while 0 counts as no limit given and takes the cap.
  for (const Case& c :
       {Case{400, 1e9f, 320}, Case{1000, 1e9f, 450}, Case{1000, 200, 200}, Case{400, 0, 320}}) {
    SCOPED_TRACE(c.visible);
    // No panel is needed: layout reads only the view and the offered width.
    auto st = FolderPopupState::create({}, 1, "", {});
    FolderPopup popup(st, orbgui::make_widget<Greedy>());
    orbgui::UiContextMeta meta;
    meta.view_scale.width = c.visible;
    meta.view_scale.height = 600;
    orbgui::UiLayoutInfo info;
    info.width = c.incoming;
    info.height = 600;
    EXPECT_FLOAT_EQ(popup.layout(info, meta).size.width, c.width);
    EXPECT_FLOAT_EQ(folder_popup_max_width(c.visible), c.visible == 400 ? 320 : 450);
  }
}

// ---- rename --------------------------------------------------------------------------

TEST(HomeFolderRename, SavedNamesAreTrimmedStoredSilentlyAndShown) {
  // 10000 characters between blanks: the name must be stored whole, so a length limit would show
  // here.
  const std::string long_name = "  " + std::string(10000, 'w') + "  ";
  struct Case {
    std::optional<std::string> answer;  // none: cancelled
    std::string stored;
  };
  for (const Case& c : {Case{"  Work  ", "Work"}, Case{std::nullopt, "Tools"},
                        Case{long_name, std::string(10000, 'w')}, Case{"\tA b\n", "A b"}}) {
    // Cut to ten characters to keep the long name out of a failure's message.
    SCOPED_TRACE(c.stored.substr(0, 10));
    HomePanel p({home_cell("x"), home_folder(5, {"a", "b"}, "Tools")});
    auto st = FolderPopupState::create(p.state, 5, "Tools", home_members({"a", "b"}));
    st->title_updater = std::make_shared<WidgetQueue>();
    st->tile_updater = std::make_shared<WidgetQueue>();
    std::string asked_with;
    // Stands in for the dialog: it notes the name it was offered and answers at once. The answer
    // is captured by copy, the note by reference.
    st->ask_name =
        [&, a = c.answer](std::string current) -> orblib::Future<std::optional<std::string>> {
      asked_with = current;
      co_return a;
    };
    push_folder_command(*st, {kFolderRenameCmd, ""});
    // The queue spawns the dialog flow; drive the same flow here to see it end.
    (void)std::exchange(*st->queue.commands.lock(), {});
    // Runs the rename to its end on this thread, so the checks below need no waiting.
    orblib::block_on(dialog_folder_name(st));
    EXPECT_EQ(asked_with, "Tools");
    EXPECT_EQ(st->name(), c.stored);
    // Kept in a named variable, because `folder` refers into it. The folder is at index 1, behind
    // x.
    const auto cells = p.state->layout();
    const auto& folder = std::get<FolderCell>(cells[1]);
    EXPECT_EQ(folder.name, c.stored);
    // Zero even for saved names: the new name reaches the screen through the title and tile
    // queues, not through an announcement.
    EXPECT_EQ(p.changes, 0);
    // A saved name pushes one title and one tile; a cancelled dialog pushes neither.
    const size_t pushes = c.answer ? 1 : 0;
    EXPECT_EQ(st->title_updater->take().first.size(), pushes);
    EXPECT_EQ(st->tile_updater->take().first.size(), pushes);
  }
}

TEST(HomeFolderRename, BlankNamesFailTheCheck) {
  struct Case {
    std::string name;
    std::optional<uint32_t> error;
  };
  // The last name is a single character of three UTF-8 bytes. None of them is ASCII white space,
  // so it doesn't count as blank.
  for (const Case& c :
       {Case{"", kKeyNameEmpty}, Case{"   ", kKeyNameEmpty}, Case{" \t\r\n ", kKeyNameEmpty},
        Case{" Work ", std::nullopt}, Case{"\xe4\xb8\xad", std::nullopt}}) {
    EXPECT_EQ(folder_name_error(c.name), c.error) << '"' << c.name << '"';
  }
  // Pins the number itself, as the cases above would still pass if the constant changed.
  EXPECT_EQ(kKeyNameEmpty, 116u);
}

// ---- probe ---------------------------------------------------------------------------

std::vector<nlohmann::json> home_probe_lines(const fs::path& file) {
  // Reads a file with one JSON object per line. A line that doesn't parse throws, which fails the
  // test.
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

TEST_F(HomeLayoutFile, ProbeWritesGeometryAndTimingLinesOnlyWhenAsked) {
  const fs::path file = root_ / "probe.jsonl";
  ::unsetenv(kUiProbeEnv);
  EXPECT_EQ(open_ui_probe_from_env(), nullptr);
  ::setenv(kUiProbeEnv, "", 1);
  // An empty value counts as not set, and neither case may create the file.
  EXPECT_EQ(open_ui_probe_from_env(), nullptr);
  EXPECT_FALSE(fs::exists(file));

  ::setenv(kUiProbeEnv, file.c_str(), 1);
  {
    // The inner scope destroys the probe before the file is read back.
    auto probe = open_ui_probe_from_env();
    ::unsetenv(kUiProbeEnv);
    ASSERT_NE(probe, nullptr);
    probe->panel_window(true, {100, 50, 780, 530});
    probe->home_ready();
    probe->node_rect("search.input", {10, 10, 670, 50});
    probe->node_rect("grid.tile.0", {10, 60, 102, 152});
    probe->node_rect("search.input", {10, 10, 670, 50});  // unchanged: no line
    probe->frame(1, 4.25);
    // The same name with a new top edge, 12 instead of 10, so this one is written.
    probe->node_rect("search.input", {10, 12, 670, 52});
    probe->node_rect("Fix \"me\"\n", {0, 0, 1, 1});  // never a text: a safe name
    probe->panel_window(false, {100, 50, 780, 530});
  }
  auto lines = home_probe_lines(file);
  std::vector<std::string> evs;
  for (const auto& l : lines) {
    // Shortens a line to its event and, if it has one, its name, so the order can be compared as
    // one list.
    evs.push_back(l.at("ev").get<std::string>() +
                  (l.contains("name") ? ":" + l.at("name").get<std::string>() : ""));
    EXPECT_TRUE(l.at("t_us").is_number_unsigned());
  }
  // Nine calls give eight lines, as the repeated rectangle is left out. In the last name the
  // capital F, the space, both quotes and the line break each become an underscore, giving
  // "_ix__me__".
  EXPECT_EQ(
      evs, (std::vector<std::string>{"panel", "home.ready", "rect:search.input", "rect:grid.tile.0",
                                     "frame", "rect:search.input", "rect:_ix__me__", "panel"}));
  // Fatal on a wrong count, because the checks below index into the lines.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0].at("mapped"), true);
  // The rectangle is given by its edges and written as a size: 780 - 100 = 680 wide and 530 - 50 =
  // 480 high.
  EXPECT_EQ(lines[0].at("w"), 680);
  EXPECT_EQ(lines[0].at("h"), 480);
  EXPECT_EQ(lines[4].at("win"), 1);
  EXPECT_DOUBLE_EQ(lines[4].at("ms").get<double>(), 4.25);
  EXPECT_EQ(lines[5].at("y"), 12);
  EXPECT_EQ(lines[7].at("mapped"), false);
  // Equal times are allowed, since two lines can fall within the same microsecond.
  for (size_t i = 1; i < lines.size(); ++i)
    EXPECT_GE(lines[i].at("t_us").get<uint64_t>(), lines[i - 1].at("t_us").get<uint64_t>());

  // A probe file that cannot be opened is no probe.
  ::setenv(kUiProbeEnv, (root_ / "no/such/dir/p").c_str(), 1);
  EXPECT_EQ(open_ui_probe_from_env(), nullptr);
  ::unsetenv(kUiProbeEnv);
}

// ---- search input, grid theme, mailboxes, modules ------------------------------------

orbgui::ui_ev::Key home_key(uint8_t code, bool pressed = true, bool identified = true) {
  // A press of an identified key by default; the flags make a release or a key the platform could
  // not identify.
  orbgui::ui_ev::Key k;
  k.physical_key.identified = identified;
  k.physical_key.code = code;
  k.state = pressed ? orbgui::ElementState::Pressed : orbgui::ElementState::Released;
  return k;
}
constexpr uint8_t kHomeTestUp = 82;
constexpr uint8_t kHomeTestDown = orbgui::key_codes::kArrowDown;
constexpr uint8_t kHomeTestEsc = orbgui::key_codes::kEscape;

TEST(HomeSearchInput, KeysToActions) {
  using A = HomeKeyAction;
  struct Case {
    orbgui::ui_ev::Key key;
    bool query_empty;
    A action;
  };
  // Escape is the one key whose action depends on the query. Releases, other keys and an
  // unidentified key with Escape's code all give no action.
  const std::vector<Case> cases = {
      {home_key(kHomeTestEsc), false, A::ClearQuery},
      {home_key(kHomeTestEsc), true, A::ClosePanel},
      {home_key(kHomeTestUp), false, A::SelectPrev},
      {home_key(kHomeTestDown), true, A::SelectNext},
      {home_key(kHomeTestEsc, false), false, A::None},
      {home_key(kHomeTestDown, false), true, A::None},
      {home_key(orbgui::key_codes::kKeyA), false, A::None},
      {home_key(kHomeTestEsc, true, false), true, A::None},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(home_key_action(cases[i].key, cases[i].query_empty), cases[i].action) << i;
}

TEST(HomeSearchInput, EscapeClearsThenClosesArrowsMoveAndReleasesDoNothing) {
  HomePanel p({home_cell("a"), home_cell("b"), home_cell("c")});
  auto input = orbgui::TextField::create({});
  int closes = 0;
  auto close = [&] { ++closes; };
  search_input_changed(*p.state, "fix", /*composing=*/false);
  EXPECT_EQ(p.state->query(), "fix");
  // Text still being composed must not reach the query, so it stays "fix" and not "fixx".
  search_input_changed(*p.state, "fixx", /*composing=*/true);
  EXPECT_EQ(p.state->query(), "fix");

  // False means the key was not used, and a release must leave the query alone.
  EXPECT_FALSE(home_key_handler(*p.state, *input, home_key(kHomeTestEsc, false), close));
  EXPECT_EQ(p.state->query(), "fix");
  // The first Escape is spent on clearing the query; the panel closes only on one pressed with an
  // empty query.
  EXPECT_TRUE(home_key_handler(*p.state, *input, home_key(kHomeTestEsc), close));
  EXPECT_EQ(p.state->query(), "");
  EXPECT_EQ(closes, 0);

  // The arrows are the panel's selection moves (a twin panel moved directly), releases
  // are nothing.
  HomePanel twin({home_cell("a"), home_cell("b"), home_cell("c")});
  using D = search_panel::Direction;
  // Each key with the move it should cause. None stands for a release: the handler returns false
  // and the selection stays.
  const std::vector<std::pair<orbgui::ui_ev::Key, std::optional<D>>> steps = {
      {home_key(kHomeTestDown), D::Down},           {home_key(kHomeTestDown, false), std::nullopt},
      {home_key(kHomeTestDown), D::Down},           {home_key(kHomeTestUp), D::Up},
      {home_key(kHomeTestUp, false), std::nullopt}, {home_key(kHomeTestUp), D::Up}};
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(home_key_handler(*p.state, *input, steps[i].first, close),
              steps[i].second.has_value());
    // The twin moves only on presses, so a handler that also moved on release would drift away
    // from it.
    if (steps[i].second) twin.state->move_selection(*steps[i].second);
    EXPECT_EQ(p.state->grid_selection(), twin.state->grid_selection()) << i;
    EXPECT_EQ(p.state->list_selection(), twin.state->list_selection()) << i;
  }
  EXPECT_EQ(p.state->query(), "");
  EXPECT_FALSE(home_key_handler(*p.state, *input, home_key(orbgui::key_codes::kKeyA), close));

  // The query is empty by now, so the same key closes.
  EXPECT_TRUE(home_key_handler(*p.state, *input, home_key(kHomeTestEsc), close));
  EXPECT_EQ(closes, 1);

  // During a composition the input method owns every key.
  input->st.st.composing = orbgui::ComposingState{{0, 1}, {1, 1}};
  EXPECT_FALSE(home_key_handler(*p.state, *input, home_key(kHomeTestEsc), close));
  EXPECT_EQ(closes, 1);
}

TEST(HomeGrid, ScrollbarThemeFollowsTheBaseColour) {
  // Both modes are tried, so a colour fixed for one of them would fail in the other.
  for (bool dark : {false, true}) {
    const orbgui::UiTheme base = orbgui::UiTheme::for_mode(dark);
    const orbgui::UiTheme t = grid_scrollbar_theme(base);
    EXPECT_EQ(t.scrollbar, (orbgui::ScrollbarStyle{base.base_color.fg.with_alpha(70),
                                                   orbgui::Color::rgba(0, 0, 0, 0), 7.0f, 40.0f}))
        << dark;
    // The scrollbar theme must leave the base colours as they were.
    EXPECT_EQ(t.base_color, base.base_color);
  }
}

TEST(HomeMailbox, PostsInOrderMarkTheNodeAndStopAtClose) {
  auto mb = new_node_mailbox();
  ASSERT_TRUE(mb->node);
  // Checked before the first post, so the mark seen later must come from posting.
  EXPECT_FALSE(mb->node->status() & orbgui::UiNodeStatus::NEED_UPDATE);
  auto v = std::make_shared<int>(7);
  EXPECT_TRUE(post_to_mailbox(*mb, v, 1, 0));
  EXPECT_TRUE(post_to_mailbox(*mb, nullptr, 2, 1));
  EXPECT_TRUE(mb->node->status() & orbgui::UiNodeStatus::NEED_UPDATE);
  auto got = mb->take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, v);
  EXPECT_EQ(got[1].number, 2u);
  EXPECT_EQ(got[1].flag, 1);
  EXPECT_TRUE(mb->take().empty());
  // Left in the mailbox on purpose: closing must drop it, which the empty take and the use count
  // show.
  EXPECT_TRUE(post_to_mailbox(*mb, v, 3, 0));
  mb->close();
  // A closed mailbox refuses the post and must not keep the value.
  EXPECT_FALSE(post_to_mailbox(*mb, v, 4, 0));
  EXPECT_TRUE(mb->take().empty());
  EXPECT_EQ(v.use_count(), 2);  // the test's and `got`'s; the dropped ones are gone
}

TEST(HomeModules, TaskRunnerModuleAnswersOnlyItsState) {
  auto st = std::make_shared<task_runner::TaskRunnerState>();
  ModTaskRunner m(st);
  EXPECT_EQ(m.task_runner_state(), st);
  // A module returns null for a state it doesn't have; the lookups over all modules rest on that.
  EXPECT_EQ(m.system_apps_state(), nullptr);
  EXPECT_FALSE(m.export_cfg().has_value());
  EXPECT_FALSE(m.import_cfg(nlohmann::json::object()).has_value());
}

// ---- app data --------------------------------------------------------------------------

class HomeFakeAppsModule final : public data::AppModule {
 public:
  // Keeps the state it was made over and hands it out, which is how find_system_apps_state can
  // come upon it after a load.
  explicit HomeFakeAppsModule(sa::SystemAppsState st)
      : st_(std::make_shared<sa::SystemAppsState>(std::move(st))) {}
  std::string debug() const override { return "fake"; }
  std::shared_ptr<sa::SystemAppsState> system_apps_state() const override { return st_; }

 private:
  std::shared_ptr<sa::SystemAppsState> st_;
};

// A sleep moves the clock on at once: an open that retries gives up without waiting.
class HomeFakeDbClock final : public orbgui::PrefsDBClock {
 public:
  orblib::task::Instant now() override { return now_; }
  orblib::Future<void> sleep(std::chrono::milliseconds d) override {
    now_ += d;
    co_return;
  }

 private:
  // Time begins at the zero instant and moves only through `sleep`.
  orblib::task::Instant now_{};
};

// Adds a fresh load state to the private directory. The reset comes after the directory is made
// and, in TearDown, before it is removed, so the database is closed while its file still exists.
class HomeAppData : public HomeLayoutFile {
 protected:
  void SetUp() override {
    HomeLayoutFile::SetUp();
    // The stored state belongs to the process, so an earlier test could have left one behind.
    reset_app_data_for_tests();
  }
  void TearDown() override {
    reset_app_data_for_tests();
    HomeLayoutFile::TearDown();
  }
  AppDataSources sources(bool module_fails) {
    AppDataSources s;
    s.db_path = root_ / "prefs.db";
    s.clock = &clock;
    s.system_apps_module =
        [this,
         module_fails](sa::SystemAppsState st) -> orblib::Result<std::shared_ptr<data::AppModule>> {
      // Counted before the failure, so `generated` means calls of the factory, not modules made.
      ++generated;
      // The loader must take this as a reason to leave the module out, not to fail the load.
      if (module_fails) return std::unexpected(orblib::Error("scanner unavailable"));
      return std::make_shared<HomeFakeAppsModule>(std::move(st));
    };
    return s;
  }
  int generated = 0;
  HomeFakeDbClock clock;
};

using HomeLoadResult = orblib::Result<std::shared_ptr<data::AppState>>;
orblib::Future<std::pair<HomeLoadResult, HomeLoadResult>> home_two_loads(AppDataSources s) {
  // Both loads are started together with their own copy of the sources. The load lock makes one
  // wait, and it then finds the state the other stored.
  auto both = orblib::join(load_app_data(s), load_app_data(s));
  auto [a, b] = co_await both;
  co_return std::pair{std::move(a), std::move(b)};
}

TEST_F(HomeAppData, TwoLoadsAtOnceLoadOnceAndShareTheState) {
  auto [a, b] = orblib::block_on(home_two_loads(sources(false)));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  // Compares pointers: both callers must get the very same object, not two equal ones.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(generated, 1);
  EXPECT_EQ(data::current_app_state(), *a);
  EXPECT_NE(data::find_task_runner_state(), nullptr);
  EXPECT_NE(data::find_system_apps_state(), nullptr);
  EXPECT_TRUE(fs::exists(root_ / "prefs.db"));

  // A later load (a new window) reuses it; after a restart the stored rows are read back.
  auto again = orblib::block_on(load_app_data(sources(false)));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *a);
  reset_app_data_for_tests();
  auto reopened = orblib::block_on(load_app_data(sources(false)));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  // `a` still holds the old state, so the new one can't have been given the same address and the
  // comparison is reliable.
  EXPECT_NE(*reopened, *a);
  // One call for the joined loads, none for the load that reused the state, and one after the
  // reset.
  EXPECT_EQ(generated, 2);
}

TEST_F(HomeAppData, AModuleThatFailsIsLoggedAndLeftOut) {
  // The log goes to standard output, so it is captured to look for the warning.
  testing::internal::CaptureStdout();
  auto r = orblib::block_on(load_app_data(sources(true)));
  // Taken before the checks, so the capture has ended even if one of them stops the test.
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NE(out.find("Failed to generate module SystemApps: scanner unavailable"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("WARN"), std::string::npos) << out;
  // The failed module is missing while the task runner's, checked next, is there: one failure
  // doesn't take the other module along.
  EXPECT_EQ(data::find_system_apps_state(), nullptr);
  EXPECT_NE(data::find_task_runner_state(), nullptr);
}

TEST_F(HomeAppData, ADamagedDatabaseFileIsAnErrorAndNothingIsStored) {
  const fs::path file = root_ / "prefs.db";
  {
    std::ofstream out(file, std::ios::binary);
    // 8192 equal bytes: the file exists and is not empty, but it is no database. The scope closes
    // it before the load opens it.
    out << std::string(8192, '\x5a');
  }
  // Captured only to keep the expected error messages out of the test's output.
  testing::internal::CaptureStdout();
  auto r = orblib::block_on(load_app_data(sources(false)));
  (void)testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(data::current_app_state(), nullptr);
  // The load stops at the database, before any module is made.
  EXPECT_EQ(generated, 0);
}

}  // namespace
}  // namespace tarnoli::gui::home
