// The shell widgets: the grid's column count, the folder tile's cells, the highlight runs
// and the task row's buttons as tables; the selection list, the home grid's patches and its
// loading task on real widgets; and the builders drawn on the headless GPU (llvmpipe)
// against goldens in testdata/ (ORB_UPDATE_GOLDENS=1 rewrites them).
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orbgui/app/app_event.h"
#include "orbgui/test_support/font_fixture.h"
#include "orbgui/test_support/gpu_fixture.h"
#include "orbgui/ui/icon/icon_svg.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_view/widget_tasks.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "orbgui/ui/ui_widgets/scroll_box.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "orblib/task/block_on.h"
#include "orblib/task/task.h"
#include "tarnoli/gui/icons.h"
#include "tarnoli/gui/widgets/building_blocks.h"
#include "tarnoli/gui/widgets/home_grid_items.h"
#include "tarnoli/gui/widgets/module_main_panel_list.h"
#include "tarnoli/gui/widgets/selection_list.h"
#include "tarnoli/gui/widgets/test_support/shell_gallery.h"
#include "tarnoli/gui/widgets/test_support/shell_view.h"
#include "tarnoli/gui/widgets/widget_routines.h"

namespace tarnoli::gui::widgets {
namespace {

using orbgui::make_widget;
using orbgui::SizedBoxRaw;
using orbgui::UiWidgetBox;

// A box of fixed size, for tests that care about a widget's identity or extent and not about its
// content.
UiWidgetBox sw_box(float w, float h) {
  return make_widget<SizedBoxRaw>(orbgui::SizedBoxRawProps{{w, h}, {}});
}

std::string sw_text(const orbgui::UiStr& s, const std::string& locale = "en-US") {
  return s.to_text(*test_support::shell_tr_store(locale));
}

// ---- Tables ----------------------------------------------------------------------------

TEST(ShellWidgetsTables, ColumnCountIsClampedAndNeverConvertsABadFloat) {
  struct Case {
    const char* why;
    float width;
    uint32_t columns;
  };
  // A width that is not a positive finite number gives 6; any other is divided by the stride and
  // held between 1 and 1024. So 95 gives (95 + 8) / 104 = 0.99, raised to 1, and 200 gives 208 /
  // 104 = 2 exactly. The upper bound has to apply before the conversion, since turning a float
  // outside the integer's range into one is undefined in C++.
  const Case cases[] = {
      {"(320 + 8) / 104 = 3.15", 320, 3},
      {"narrower than two cells", 95, 1},
      {"exactly two strides less the gap", 200, 2},
      {"unknown width", 0, 6},
      {"negative width", -5, 6},
      {"not a number", std::nanf(""), 6},
      {"infinite", std::numeric_limits<float>::infinity(), 6},
      {"huge: clamped, not converted", 1e30f, 1024},
      {"largest float", std::numeric_limits<float>::max(), 1024},
      {"tiny positive", 1e-30f, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(grid_column_count(c.width), c.columns) << c.why;
}

TEST(ShellWidgetsTables, FolderTileCellsForEveryMemberCount) {
  using K = FolderTileCell::Kind;
  // The fields are kind, member index and overflow count. One that a kind does not use is 0, so
  // whole cells can be compared.
  const FolderTileCell e{K::Empty, 0, 0};
  auto icon = [](size_t i) { return FolderTileCell{K::Icon, i, 0}; };
  auto more = [](size_t k) { return FolderTileCell{K::More, 0, k}; };
  struct Case {
    size_t n;
    std::array<FolderTileCell, 4> cells;
  };
  // The fourth cell never holds an icon: with 4 members it already stands for 4 - 3 = 1 more, and
  // with 10000 for 9997. Below 4 members the cells left over are Empty, so the array keeps its
  // length of four.
  const Case cases[] = {
      {0, {e, e, e, e}},
      {1, {icon(0), e, e, e}},
      {3, {icon(0), icon(1), icon(2), e}},
      {4, {icon(0), icon(1), icon(2), more(1)}},
      {5, {icon(0), icon(1), icon(2), more(2)}},
      {100, {icon(0), icon(1), icon(2), more(97)}},
      {10000, {icon(0), icon(1), icon(2), more(9997)}},
  };
  for (const Case& c : cases) EXPECT_EQ(folder_tile_cells(c.n), c.cells) << c.n << " members";
}

TEST(ShellWidgetsTables, FolderNamesAndTitlesInBothLanguages) {
  struct Case {
    std::string name;
    bool editing;
    std::string en;
    std::string zh;
  };
  // A name of nothing but whitespace counts as unnamed, yet any other name is shown as it was
  // typed: " Work " keeps its spaces.
  const Case cases[] = {
      {"   ", false, "Unnamed group", "未命名分组"},
      {"   ", true, "Edit unnamed group", "编辑未命名分组"},
      {"\t\n", false, "Unnamed group", "未命名分组"},
      {"", true, "Edit unnamed group", "编辑未命名分组"},
      {" Work ", false, " Work ", " Work "},
      {"Work", true, "Edit group: Work", "编辑分组：Work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.name + "' editing " + std::to_string(c.editing));
    EXPECT_EQ(sw_text(folder_title_text(c.name, c.editing)), c.en);
    EXPECT_EQ(sw_text(folder_title_text(c.name, c.editing), "zh-Hans"), c.zh);
  }
  EXPECT_EQ(sw_text(folder_display_name("  ")), "Unnamed group");
}

// The literal is split before the `b` because a hex escape takes all hex digits that follow it:
// `\xAD` joined to `b` would be read as one escape.
TEST(ShellWidgetsTables, HighlightRangesAreClampedToCharacters) {
  // "aé中b": a (0), é (1..3), 中 (3..6), b (6..7).
  const std::string text =
      "a\xC3\xA9\xE4\xB8\xAD"
      "b";
  struct Case {
    const char* why;
    std::vector<HighlightRange> in;
    std::vector<std::pair<uint32_t, uint32_t>> out;
  };
  // Starts move back and ends move forward to character borders. For 2..4, the start lies inside é
  // and goes to 1, the end lies inside 中 and goes to 6. Emptiness has to be judged before that
  // widening, or 4..4 would grow to 3..6 and mark a character nobody asked for.
  const Case cases[] = {
      {"whole characters stay", {{1, 3}, {6, 7}}, {{1, 3}, {6, 7}}},
      {"inside a sequence widens to it", {{4, 5}}, {{3, 6}}},
      {"a start inside moves back", {{2, 4}}, {{1, 6}}},
      {"past the text is cut", {{6, 100}, {50, 60}}, {{6, 7}}},
      {"empty and reversed are dropped, also inside a sequence",
       {{3, 3}, {5, 1}, {0, 0}, {4, 4}},
       {}},
      {"sorted by start", {{6, 7}, {0, 1}}, {{0, 1}, {6, 7}}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const auto& p : highlight_pieces(text, c.in)) got.emplace_back(p.start, p.end);
    EXPECT_EQ(got, c.out) << c.why;
  }
  // Ranges that leave nothing give a plain text; others the marked form.
  const HighlightRange past[] = {{40, 50}};
  // The text is 7 bytes long, so a range starting at 40 leaves no piece to mark.
  UiWidgetBox plain = build_highlighted_text(text, past, nullptr, false);
  auto* t = plain.as_any_mut().downcast<orbgui::TextRaw>();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(std::holds_alternative<orbgui::UiStr>(t->props.text));
  const HighlightRange some[] = {{0, 1}};
  UiWidgetBox marked = build_highlighted_text(text, some, title_text_style(), true);
  t = marked.as_any_mut().downcast<orbgui::TextRaw>();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(std::holds_alternative<orbgui::TextWgText1ColorMarker>(t->props.text));
  EXPECT_TRUE(t->props.selectable);
}

TEST(ShellWidgetsTables, TaskRowButtonsForAllEightFlagCombinations) {
  using B = TaskRowButton;
  struct Case {
    TaskRowFlags f;  // at_limit, live, no_log
    std::vector<B> buttons;
  };
  // Run needs `at_limit` off, Log needs `no_log` off, and Stop needs `live` on as well as `no_log`
  // off. Settings and Delete close each row. So a live task at its limit keeps Stop and Log, but
  // with `no_log` set as well it is left with the last two.
  const Case cases[] = {
      {{false, false, false}, {B::Run, B::Log, B::Settings, B::Delete}},
      {{false, false, true}, {B::Run, B::Settings, B::Delete}},
      {{false, true, false}, {B::Run, B::Stop, B::Log, B::Settings, B::Delete}},
      {{false, true, true}, {B::Run, B::Settings, B::Delete}},
      {{true, false, false}, {B::Log, B::Settings, B::Delete}},
      {{true, false, true}, {B::Settings, B::Delete}},
      {{true, true, false}, {B::Stop, B::Log, B::Settings, B::Delete}},
      {{true, true, true}, {B::Settings, B::Delete}},
  };
  // The row built for each: one button per entry in the look it names, and a click on each
  // reaches its own action (the log one with the task's name and id).
  auto look_of = [](B b) -> std::string {
    // Stop shares its look with Delete, and Log with Settings, so the look alone cannot tell these
    // pairs apart; the recorded calls further down do.
    switch (b) {
      case B::Run:
        return "PrimaryButtonRaw";
      case B::Stop:
      case B::Delete:
        return "DangerButtonRaw";
      default:
        return "PlainButtonRaw";
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "at_limit " << c.f.at_limit << " live " << c.f.live
                                    << " no_log " << c.f.no_log);
    EXPECT_EQ(task_row_buttons(c.f), c.buttons);
    // New for each case, because the actions append to it by reference and the whole sequence is
    // compared at the end.
    std::vector<std::string> called;
    TaskRowActions a;
    a.run = [&] { called.push_back("run"); };
    a.stop = [&] { called.push_back("stop"); };
    a.open_log = [&](const std::string& name, uint64_t id) {
      called.push_back("log " + name + " " + std::to_string(id));
    };
    a.settings = [&] { called.push_back("settings"); };
    a.remove = [&] { called.push_back("delete"); };
    UiWidgetBox row = build_icon_button_row(a, c.f, "backup", 42);
    auto* flex = row.as_any_mut().downcast<orbgui::FlexRow>();
    ASSERT_NE(flex, nullptr);
    EXPECT_EQ(flex->props.ch_margin, kTaskRowGap);
    auto& items = flex->props.children.items;
    // Stops the test on a mismatch, since the loop below indexes both lists with the same `i`.
    ASSERT_EQ(items.size(), c.buttons.size());
    std::vector<std::string> expected_calls;
    for (size_t i = 0; i < items.size(); ++i) {
      std::string text;
      // Each look downcasts to `Button2`, so the look is read from the start of the debug text
      // instead. `rfind` from position 0 can match only at the front, and the added "(" keeps a
      // longer type name with the same beginning from passing.
      items[i].owned()->fmt(text);
      EXPECT_EQ(text.rfind(look_of(c.buttons[i]) + "(", 0), 0u) << text.substr(0, 40);
      auto* button = items[i].as_any_mut().downcast<orbgui::Button2>();
      ASSERT_NE(button, nullptr);
      // Calls the slot directly, with no pointer event or layout, so the order of calls is the
      // order of the buttons.
      button->props.on_click();
    }
    for (B b : c.buttons) {
      expected_calls.push_back(b == B::Run        ? "run"
                               : b == B::Stop     ? "stop"
                               : b == B::Log      ? "log backup 42"
                               : b == B::Settings ? "settings"
                                                  : "delete");
    }
    EXPECT_EQ(called, expected_calls);
  }

  // The remove button runs the action it was given.
  int removed = 0;
  UiWidgetBox remove = build_remove_cell_button([&] { ++removed; });
  // The button is not the outermost widget: it is reached through the first child.
  auto& icon_box = remove.children().get_mut(0);
  auto* button = icon_box.widget_mut().as_any_mut().downcast<orbgui::Button2>();
  ASSERT_NE(button, nullptr);
  button->props.on_click();
  EXPECT_EQ(removed, 1);
}

TEST(ShellWidgetsTables, EveryPictogramRastersWithCoverage) {
  const std::string_view all[] = {
      icons::kPlay,          icons::kStop,
      icons::kCodeBrackets,  icons::kCog,
      icons::kTrash,         icons::kXMark,
      icons::kLightningBolt, icons::kWindow,
      icons::kMagnifier,     icons::kWarningTriangle,
      icons::kHelpCircle,    icons::kCheckCircle,
      icons::kPencilSquare,
  };
  for (std::string_view svg : all) {
    std::vector<uint8_t> mask;
    auto r = orbgui::ui::IconSvg::parse_attrs(
        {reinterpret_cast<const uint8_t*>(svg.data()), svg.size()}, 24, mask);
    // Stops at the first pictogram that fails to parse, as its mask would tell nothing.
    ASSERT_TRUE(r.has_value()) << r.error().to_string() << "\n" << svg;
    ASSERT_EQ(mask.size(), 24u * 24u);
    size_t covered = 0;
    // A pixel counts once it is more than half covered, above 127 of 255. The bounds below reject
    // a drawing that left next to nothing and one that filled all 24 x 24 = 576 pixels.
    for (uint8_t m : mask) covered += m > 127;
    EXPECT_GT(covered, 20u) << svg;
    EXPECT_LT(covered, 24u * 24u) << svg;
  }
}

// ---- The home grid ---------------------------------------------------------------------

struct SwHost final : HomeGridHost {
  float width = 320;
  bool editing = false;
  // Each column count the grid writes back, the latest last.
  std::vector<uint32_t> stored;
  float available_width() override { return width; }
  bool layout_editing() override { return editing; }
  void set_columns(uint32_t c) override { stored.push_back(c); }
};

// Each entry gets a widget of its own, so the widget's address can serve as its identity in the
// tests.
std::vector<ModuleListEntry> sw_entries(std::initializer_list<const char*> keys) {
  std::vector<ModuleListEntry> out;
  for (const char* k : keys) out.push_back({k, sw_box(10, 10)});
  return out;
}

// Counts the column's children, so the hint's row is included when it is shown.
size_t sw_row_count(ModuleMainPannelList& l) {
  return l.rows.props.children.items.size();
}

TEST(ShellWidgetsGrid, RowsFollowTheWidthAndItemsAreFoundByIndex) {
  auto host = std::make_shared<SwHost>();
  ModuleMainPannelList list(host);
  auto entries = sw_entries({"a", "b", "c", "d", "e", "f", "g"});
  // Identified by the widget each tile's handle owns (handles move between cells).
  std::vector<void*> widgets;
  // Taken before the entries are moved into the list, which leaves this vector with nothing to
  // look up.
  for (auto& e : entries) widgets.push_back(e.widget.as_any_mut().ptr);
  list.set_entries(std::move(entries));
  EXPECT_EQ(list.columns(), 3u);
  EXPECT_EQ(host->stored.back(), 3u);
  EXPECT_EQ(sw_row_count(list), 3u);  // 3 + 3 + 1
  // At three columns, index 4 is row 4 / 3 = 1, cell 4 % 3 = 1. The loop crosses two row borders
  // and ends on the single cell of the last row.
  for (size_t i = 0; i < 7; ++i) {
    orbgui::UiWidget* w = list.item_at(i);
    ASSERT_NE(w, nullptr) << i;
    EXPECT_EQ(w->widget_mut().as_any_mut().ptr, widgets[i]) << i;
  }
  EXPECT_EQ(list.item_at(7), nullptr);  // the last row is short
  EXPECT_EQ(list.item_at(9), nullptr);  // past the rows
  // Zero columns count as one: index 1 is row 1's first cell.
  EXPECT_EQ(grid_item_at(list.rows, 1, 0)->widget_mut().as_any_mut().ptr, widgets[3]);
  // A grid of another shape finds nothing.
  UiWidgetBox not_grid = sw_box(1, 1);
  EXPECT_EQ(grid_item_at(*not_grid.owned(), 0, 3), nullptr);

  // Narrower: one column per row, written back.
  host->width = 95;
  // The new width takes effect here because `set_entries` leads the grid to ask its host again. 95
  // is less than one stride with the gap added, so the count is raised to 1.
  list.set_entries(sw_entries({"a", "b"}));
  EXPECT_EQ(list.columns(), 1u);
  EXPECT_EQ(sw_row_count(list), 2u);
  EXPECT_EQ(host->stored.back(), 1u);
}

TEST(ShellWidgetsGrid, EmptyGridShowsTheHintOnlyWhileEditing) {
  auto host = std::make_shared<SwHost>();
  ModuleMainPannelList list(host);
  EXPECT_EQ(sw_row_count(list), 0u);
  EXPECT_FALSE(list.shows_hint());
  host->editing = true;
  // The hint comes with this call, after the flag was set. It takes up a grid row but adds no key,
  // which is why the row count and `keys` disagree below.
  list.set_entries({});
  EXPECT_TRUE(list.shows_hint());
  EXPECT_EQ(sw_row_count(list), 1u);
  EXPECT_TRUE(list.keys().empty());
  // The hint is no entry: the first patch replaces it.
  ModuleListPatch p;
  p.new_entries = sw_entries({"x"});
  p.keys = {"x"};
  EXPECT_TRUE(list.apply_patch(std::move(p)));
  EXPECT_FALSE(list.shows_hint());
  EXPECT_EQ(list.keys(), std::vector<std::string>{"x"});
}

TEST(ShellWidgetsGrid, PatchesKeepOrderDropRemovedKeysAndIgnoreCancelled) {
  auto host = std::make_shared<SwHost>();
  ModuleMainPannelList list(host);
  list.set_entries(sw_entries({"a", "b", "c", "d"}));
  // Remembered to show later that the tile was kept and not built again.
  void* c_widget = list.item_at(2)->widget_mut().as_any_mut().ptr;

  ModuleListPatch cancelled;
  cancelled.new_entries = sw_entries({"z"});
  cancelled.keys = {"z"};
  // The patch is complete apart from the flag, so its refusal can come from nothing else.
  cancelled.cancel.cancel();
  EXPECT_FALSE(list.apply_patch(std::move(cancelled)));
  EXPECT_EQ(list.keys(), (std::vector<std::string>{"a", "b", "c", "d"}));

  ModuleListPatch p;
  p.new_entries = sw_entries({"y", "x"});
  // These keys say which entries stay, not in what order: b is missing and is dropped, while a, c
  // and d keep their old order. New entries follow in the order of `new_entries`, so the result
  // ends in y, x although x comes first here.
  p.keys = {"a", "c", "d", "x", "y"};
  EXPECT_TRUE(list.apply_patch(std::move(p)));
  EXPECT_EQ(list.keys(), (std::vector<std::string>{"a", "c", "d", "y", "x"}));
  // The kept tile is the same widget, now at index 1.
  EXPECT_EQ(list.item_at(1)->widget_mut().as_any_mut().ptr, c_widget);
  // No tile was selected before the patch, and applying it selects none.
  EXPECT_EQ(list.selected(), kNoGridSelection);
}

TEST(ShellWidgetsGrid, LoadingTaskQueuesOnlyNewKeysAndStatusPassAppliesThem) {
  using Data = std::map<int, std::string>;
  auto data =
      std::make_shared<orblib::AsyncRwLock<Data>>(Data{{1, "one"}, {2, "two"}, {3, "three"}});
  auto host = std::make_shared<SwHost>();
  ModuleMainPannelList list(host);
  std::vector<int> built;
  auto build = [&](int k, const std::string&) {
    built.push_back(k);
    return sw_box(10, 10);
  };
  // `block_on` returns when the load is done, so the patch is already queued when the status pass
  // runs.
  orblib::block_on(load_module_list(data, list.queue(), orblib::CancelFlag(), build));
  EXPECT_EQ(built, (std::vector<int>{1, 2, 3}));
  orbgui::UiWidgetAncestors none;
  orbgui::UiContext ctx = orbgui::UiContext::create(orbgui::UiTheme::for_mode(false));
  // Loading only fills the queue; the list's keys change in this call, which takes the patch out
  // and applies it.
  list.on_status_change(none, ctx);
  EXPECT_EQ(list.keys(), (std::vector<std::string>{"1", "2", "3"}));

  // Key 2 goes, 4 comes: only 4 is built, and the patch drops 2.
  {
    // The inner block ends the write guard before the next load, which has to read through the
    // same lock and could not go on while the guard lives.
    auto w = data->write();
    auto g = orblib::block_on_leaf(w);
    g->erase(2);
    (*g)[4] = "four";
  }
  // Emptied so that the next check sees only what the second load builds.
  built.clear();
  orblib::block_on(load_module_list(data, list.queue(), orblib::CancelFlag(), build));
  EXPECT_EQ(built, std::vector<int>{4});
  list.on_status_change(none, ctx);
  EXPECT_EQ(list.keys(), (std::vector<std::string>{"1", "3", "4"}));

  // Nothing new: no patch at all; a cancelled task queues nothing either.
  orblib::CancelFlag cancel;
  cancel.cancel();
  {
    auto w = data->write();
    auto g = orblib::block_on_leaf(w);
    (*g)[5] = "five";
  }
  // Key 5 is new at this point and would be built, so an empty queue shows that the flag held the
  // task back.
  orblib::block_on(load_module_list(data, list.queue(), cancel, build));
  EXPECT_TRUE(list.queue()->take().empty());

  // A closed queue (its list gone) drops the patch.
  auto queue = list.queue();
  queue->close();
  // Key 5 is still not in the list, so this load has something to deliver and the closed queue is
  // what loses it.
  orblib::block_on(load_module_list(data, queue, orblib::CancelFlag(), build));
  EXPECT_TRUE(queue->closed());
  EXPECT_TRUE(queue->take().empty());
}

// ---- The selection list ----------------------------------------------------------------

// Posted app events, caught for the test's span.
struct SwPosts {
  // The hooks are shared by the whole program, so they are copied first and put back by the
  // destructor, which also runs when an ASSERT leaves the test early. The lambda holds `this`, so
  // the object has to stay where it was built.
  SwPosts() : saved(orbgui::ui_error_hooks()) {
    orbgui::ui_error_hooks().post = [this](orbgui::AppEvent ev) {
      // Every event posted meanwhile ends here instead of reaching its target. Bubbled commands
      // that carry a rect are recorded; the others are dropped.
      if (auto* b = ev.get_if<orbgui::app_ev::BubbleEvent>()) {
        if (const auto* r = std::get_if<orbgui::Rect>(&b->command->message.payload)) {
          scrolls.push_back(*r);
        }
      }
    };
  }
  ~SwPosts() { orbgui::ui_error_hooks() = saved; }
  orbgui::UiErrorHooks saved;
  std::vector<orbgui::Rect> scrolls;
};

// With a column that has no gap, row i spans i * h to (i + 1) * h, which the scroll test relies
// on.
std::vector<UiWidgetBox> sw_rows(size_t n, float h) {
  std::vector<UiWidgetBox> rows;
  for (size_t i = 0; i < n; ++i) rows.push_back(sw_box(100, h));
  return rows;
}

// Reads the boxes and not the list's index, so a disagreement between the two would show.
std::vector<bool> sw_selected_flags(SelectionBoxList& l) {
  std::vector<bool> out;
  for (size_t i = 0; i < l.len(); ++i) out.push_back(l.row(i)->selected());
  return out;
}

TEST(ShellWidgetsSelection, StoresOnlySelectionsWithinTheRows) {
  SelectionBoxList list;
  list.set_items(sw_rows(3, 10), 1);
  EXPECT_EQ(list.selected(), 1u);
  EXPECT_EQ(sw_selected_flags(list), (std::vector<bool>{false, true, false}));

  // Past the end: nothing stored, nothing outlined; the next select has nothing to undo.
  list.set_items(sw_rows(3, 10), 7);
  EXPECT_EQ(list.selected(), std::nullopt);
  EXPECT_EQ(sw_selected_flags(list), (std::vector<bool>{false, false, false}));
  list.select(2);
  EXPECT_EQ(sw_selected_flags(list), (std::vector<bool>{false, false, true}));

  // An index equal to the row count clears the selection.
  list.select(3);
  EXPECT_EQ(list.selected(), std::nullopt);
  EXPECT_EQ(sw_selected_flags(list), (std::vector<bool>{false, false, false}));
  // Selects a row first, so that clearing has an outline to take away.
  list.select(0);
  list.select(std::nullopt);
  EXPECT_EQ(sw_selected_flags(list), (std::vector<bool>{false, false, false}));

  // Fewer rows than the old selection: the new rows start unselected.
  list.set_items(sw_rows(3, 10), 2);
  // Index 2 names no row any more. `set_items` has reset it, so the following `select` has no old
  // row to unselect and just outlines row 0.
  list.set_items(sw_rows(1, 10), std::nullopt);
  list.select(0);
  EXPECT_EQ(sw_selected_flags(list), std::vector<bool>{true});
}

TEST(ShellWidgetsSelection, SelectingScrollsTheRowIntoViewEachTime) {
  const auto& gpu = orbgui::test_support::headless_gpu();
  auto list_w = std::make_unique<SelectionBoxList>();
  // The ownership moves into the scroll box and from there into the view, so the test keeps plain
  // pointers. They are valid as long as `view` lives.
  SelectionBoxList* list = list_w.get();
  // Ten rows of 40 make 400 in a view 100 high, so row 8 starts well below the visible part.
  list->set_items(sw_rows(10, 40), 0);
  orbgui::ScrollBoxProps sp;
  sp.child = UiWidgetBox(std::move(list_w));
  auto scroll_w = make_widget<orbgui::VScrollBox>(std::move(sp));
  auto* scroll = scroll_w.as_any_mut().downcast<orbgui::VScrollBox>();
  test_support::ShellView view(gpu.device, gpu.queue, std::move(scroll_w), 100, 100);
  ASSERT_TRUE(view.ok());
  // In place before the first passes, so a scroll request from `set_items` would be caught.
  SwPosts posts;
  view.passes();
  EXPECT_TRUE(posts.scrolls.empty());  // set_items asks for no scroll

  list->select(8);
  view.passes();
  ASSERT_EQ(posts.scrolls.size(), 1u);
  // Row 8 spans 320 to 360; the request holds 5 around it.
  EXPECT_FLOAT_EQ(posts.scrolls[0].top, 315);
  EXPECT_FLOAT_EQ(posts.scrolls[0].bottom, 365);
  // Delivered to the scroll box, it brings the row's lower edge into the view.
  orbgui::UiWidgetAncestors none;
  // `posts` caught the event on its way, so the test hands it to the scroll box itself.
  scroll->handle_event(
      orbgui::box_event_item(orbgui::UiEvent{orbgui::UiEventKind::BUBBLED, posts.scrolls[0]},
                             nullptr, 0),
      none, view.view().ctx);
  view.passes();
  // Bringing 365 to the lower edge of a view 100 high means an offset of 365 - 100 = 265. The
  // check asks only that the position has left 0.
  EXPECT_GT(scroll->st.scroll_pos.raw, 0);

  // Reselecting the same row keeps it and asks again; a frame without a change asks nothing.
  list->select(8);
  view.passes();
  EXPECT_EQ(posts.scrolls.size(), 2u);
  // The pending flag was used up by the pass before, so this one adds no request.
  view.passes();
  EXPECT_EQ(posts.scrolls.size(), 2u);
  EXPECT_EQ(list->selected(), 8u);
}

// ---- Building blocks -------------------------------------------------------------------

// The UI-context requests and overlays a notice posts, caught and answered by the test.
struct SwNoticeHooks {
  SwNoticeHooks() : saved(orbgui::ui_error_hooks()) {
    auto& h = orbgui::ui_error_hooks();
    h.post = [this](orbgui::AppEvent ev) {
      // The notice starts in a spawned task, so `post` can run on another thread while the test
      // waits. Each hook that touches the recorded data takes this lock.
      std::lock_guard g(lock);
      if (auto* r = ev.get_if<orbgui::app_ev::RunWithUiContext>()) {
        requests.push_back(std::move(r->fn));
      } else if (ev.get_if<orbgui::app_ev::AddOverlay>()) {
        ++overlays_added;
      }
      cv.notify_all();
    };
    h.make_overlay = [this](std::string title, std::string text) {
      std::lock_guard g(lock);
      shown.emplace_back(std::move(title), std::move(text));
      return sw_box(10, 10);
    };
    // Callbacks meant for later are dropped, so no timer acts during the test.
    h.after = [](uint64_t, std::function<void()>) {};
  }
  ~SwNoticeHooks() { orbgui::ui_error_hooks() = saved; }
  // Waits (bounded, in case of a fault) for `pred` under the lock.
  template <class P>
  bool wait(P pred) {
    // `pred` runs with the mutex held and must not lock it again, as a `std::mutex` cannot be
    // taken twice by one thread. The result is the last value of `pred`, so false means that the
    // 10 seconds ran out.
    std::unique_lock g(lock);
    return cv.wait_for(g, std::chrono::seconds(10), pred);
  }
  orbgui::UiErrorHooks saved;
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::move_only_function<void(orbgui::UiContextData*)>> requests;
  std::vector<std::pair<std::string, std::string>> shown;
  int overlays_added = 0;
};

// Takes the node pointer by value: the task is detached, so its frame needs a copy that does not
// depend on the caller.
orblib::Future<void> sw_notice_from_task(orbgui::UiNodePtr node) {
  show_error_notice(*node, orbgui::UiStr::lc({149, {}}), "disk full");
  // This statement makes the function a coroutine, which is what `spawn` needs.
  co_return;
}

TEST(ShellWidgetsBlocks, ErrorNoticeFromATaskIsTranslatedOnTheUiThreadThenShownOnce) {
  SwNoticeHooks hooks;
  orbgui::UiNodePtr node = orbgui::UiNode::new_node();
  orbgui::UiContext ctx = orbgui::UiContext::create(orbgui::UiTheme::for_mode(false));
  // The Chinese store makes the source of the title visible: the expected words can come only from
  // this context.
  ctx.lock()->set_shared_handle(test_support::shell_tr_store("zh-Hans"));
  const std::string out = orbgui::test_support::captured_stdout([&] {
    orblib::task::spawn(sw_notice_from_task(node)).detach();
    // An ASSERT in here leaves just the lambda. The size check after the capture then ends the
    // test.
    ASSERT_TRUE(hooks.wait([&] { return !hooks.requests.empty(); }));
    // Nothing is shown or logged before the title has been translated here.
    std::move_only_function<void(orbgui::UiContextData*)> translate;
    {
      // The lock covers only taking the request out. Running it under the lock would block for
      // good if it posted or built an overlay on this thread, because those hooks take the same
      // mutex.
      std::lock_guard g(hooks.lock);
      EXPECT_TRUE(hooks.shown.empty());
      translate = std::move(hooks.requests[0]);
    }
    // The guard returned by `ctx.lock()` is a temporary that lives to the end of the full
    // statement, so the pointer stays valid and the context locked for the whole call.
    translate(&*ctx.lock());
    ASSERT_TRUE(hooks.wait([&] { return hooks.overlays_added == 1; }));
  });
  std::lock_guard g(hooks.lock);
  ASSERT_EQ(hooks.shown.size(), 1u);
  EXPECT_EQ(hooks.shown[0].first, "加载应用数据失败");
  EXPECT_EQ(hooks.shown[0].second, "disk full");
  EXPECT_EQ(hooks.requests.size(), 1u);
  size_t lines = 0;
  // Counts the occurrences by searching on from one past each hit; a second one would mean the
  // error was logged twice.
  for (size_t at = out.find("disk full"); at != std::string::npos;
       at = out.find("disk full", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << out;
  EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
}

TEST(ShellWidgetsBlocks, PaddedBoxKeepsANodeOfItsOwnEvenWithoutPadding) {
  for (float pad : {0.0f, 4.0f}) {
    UiWidgetBox child = sw_box(10, 10);
    // Read before the child is moved away; later only the address is compared.
    orbgui::UiNode* child_node = child.ui_node().get();
    UiWidgetBox box = padded_box({pad, pad, pad, pad}, std::move(child));
    ASSERT_TRUE(box.ui_node());
    EXPECT_NE(box.ui_node().get(), child_node) << pad;
    // The padding sits one level down, in a `StyledBoxRaw` whose node has to differ from the outer
    // box's too.
    auto& styled = box.children().get_mut(0);
    EXPECT_NE(styled.widget_mut().ui_node().get(), box.ui_node().get()) << pad;
    EXPECT_NE(styled.widget_mut().as_any_mut().downcast<orbgui::StyledBoxRaw>(), nullptr);
  }
}

TEST(ShellWidgetsBlocks, ForwardingCallbacksAndTheOneShotWrapper) {
  std::vector<std::string> seen;
  int starts = 0;
  TaskLogQuery q{[&](std::string t) { seen.push_back(std::move(t)); }, [&] { ++starts; }};
  // A change passes on the text alone, starting passes on no text, and a commit does both, which
  // makes two starts and two texts in total.
  log_query_text_changed(q, "err");
  EXPECT_EQ(starts, 0);
  log_query_start(q);
  log_query_commit(q, "warn");
  EXPECT_EQ(seen, (std::vector<std::string>{"err", "warn"}));
  EXPECT_EQ(starts, 2);
  log_query_commit(TaskLogQuery{}, "nobody listens");  // empty slots do nothing

  auto held = std::make_shared<int>(7);
  // The closure below takes over the only strong reference, so `watch` expires exactly when its
  // captures are destroyed. The first call adds 7 + 1 = 8; if the second still ran, the sum would
  // go past that.
  std::weak_ptr<int> watch = held;
  int calls = 0;
  auto once =
      call_once_then_drop([&calls, held = std::move(held)](int add) { calls += *held + add; });
  once(1);
  EXPECT_TRUE(watch.expired());  // the captures went with the first call
  once(1);
  EXPECT_EQ(calls, 8);

  orbgui::UiNodePtr n = orbgui::UiNode::new_node();
  // A new node starts without the bit, so finding it set afterwards is the callback's doing.
  EXPECT_EQ(n->own_status() & orbgui::UiNodeStatus::NEED_UPDATE, 0);
  node_update_callback(n)();
  EXPECT_NE(n->own_status() & orbgui::UiNodeStatus::NEED_UPDATE, 0);
}

TEST(ShellWidgetsBlocks, TextConstructorsTranslateWhenShown) {
  struct Case {
    const char* why;
    UiWidgetBox w;
    std::string en;
  };
  // Not const, unlike the other tables, because `as_any_mut` needs a widget that can be changed.
  Case cases[] = {
      {"owned", boxed_text_from_string("abc"), "abc"},
      {"static", text_from_static("xyz"), "xyz"},
      {"ui text", boxed_text_from_ui_str(orbgui::UiStr::lc({73, {orbgui::LcArg::str("G")}})),
       "Edit group: G"},
      {"key", boxed_text_for_key(115), "Unnamed group"},
      {"themed key", themed_text_for_key(127), "Edit unnamed group"},
  };
  // Created after the widgets: text made from a key stays unresolved until `to_text` meets a
  // store.
  auto store = test_support::shell_tr_store("en-US");
  for (Case& c : cases) {
    auto* t = c.w.as_any_mut().downcast<orbgui::TextRaw>();
    ASSERT_NE(t, nullptr) << c.why;
    EXPECT_EQ(std::get<orbgui::UiStr>(t->props.text).to_text(*store), c.en) << c.why;
  }
  EXPECT_EQ(text_from_string("plain").props.selectable, false);
}

// ---- Drawn on the headless GPU ---------------------------------------------------------

std::string sw_golden(const std::string& name, const test_support::ShellView& v,
                      const std::vector<uint8_t>& img) {
  // Gives an empty string on a match and a message otherwise, so callers test for emptiness and
  // print the rest.
  return orbgui::test_support::compare_golden_png(
      std::string(ORB_SOURCE_ROOT) + "/tarnoli/gui/widgets/testdata/" + name + ".png", name,
      v.width(), v.height(), img);
}

// Pixels of a device rectangle that are the badge's green.
int sw_green(const std::vector<uint8_t>& img, uint32_t w, uint32_t x0, uint32_t y0, uint32_t x1,
             uint32_t y1) {
  // The rectangle is half-open: column `x1` and row `y1` are not counted.
  int n = 0;
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = x0; x < x1; ++x) {
      // Four bytes a pixel and no padding between rows, which the caller's size check of 64 x 64 x
      // 4 bears out. Widening `y` first keeps the product out of 32-bit arithmetic.
      const uint8_t* p = img.data() + (size_t{y} * w + x) * 4;
      n += p[0] < 80 && p[1] > 150 && p[2] < 140;
    }
  }
  return n;
}

TEST(ShellWidgetsGl, AppIconBadgeSitsInTheLowerRightCorner) {
  const auto& gpu = orbgui::test_support::headless_gpu();
  for (bool badge : {false, true}) {
    test_support::ShellView v(gpu.device, gpu.queue, build_app_icon(nullptr, badge), 64, 64);
    ASSERT_TRUE(v.ok());
    const auto img = v.frame();
    ASSERT_EQ(img.size(), 64u * 64u * 4u);
    // The 16 badge ends at the 56 box's corner; nothing green elsewhere.
    EXPECT_EQ(sw_green(img, 64, 40, 40, 56, 56) > 20, badge);
    // The strip above row 40 and the one right of column 56 must hold no green whether the badge
    // is on or off.
    EXPECT_EQ(sw_green(img, 64, 0, 0, 64, 40), 0);
    EXPECT_EQ(sw_green(img, 64, 56, 0, 64, 64), 0);
    const std::string err = sw_golden(badge ? "app_icon_badge" : "app_icon_empty", v, img);
    EXPECT_TRUE(err.empty()) << err;
  }
}

TEST(ShellWidgetsGl, GoldensOfTheBuilders) {
  const auto& gpu = orbgui::test_support::headless_gpu();
  struct Case {
    const char* name;
    // A function and not a widget, so each one is built inside the loop, under the trace that
    // names its case.
    std::function<UiWidgetBox()> build;
    uint32_t w, h;
  };
  const Case cases[] = {
      {"folder_tile_5",
       [] {
         auto m = test_support::gallery_members(5, {});
         return build_folder_tile(folder_display_name("Tools"), m);
       },
       96, 96},
      {"selection_list_row2",
       [] {
         auto list = std::make_unique<SelectionBoxList>();
         std::vector<UiWidgetBox> rows;
         for (int i = 0; i < 4; ++i) {
           rows.push_back(build_highlighted_text("Row " + std::to_string(i), {},
                                                 result_row_text_style(), false));
         }
         list->set_items(std::move(rows), 2);
         return UiWidgetBox(std::move(list));
       },
       120, 90},
      {"grid_editing_hint", [] { return build_grid_editing_hint(); }, 100, 100},
      {"error_notice",
       [] {
         // Has to come before the hook is read in the next statement, so that the notice drawn is
         // the shell's.
         use_shell_error_notice();
         return orbgui::ui_error_hooks().make_overlay("Load app data failed", "disk full");
       },
       240, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ShellView v(gpu.device, gpu.queue, c.build(), c.w, c.h);
    ASSERT_TRUE(v.ok());
    // This frame is drawn and dropped. The golden is compared with the second, so it shows the
    // widget after a redraw.
    v.frame();
    const auto img = v.frame();
    ASSERT_EQ(img.size(), size_t{c.w} * c.h * 4);
    const std::string err = sw_golden(c.name, v, img);
    EXPECT_TRUE(err.empty()) << err;
  }
}

}  // namespace
}  // namespace tarnoli::gui::widgets
