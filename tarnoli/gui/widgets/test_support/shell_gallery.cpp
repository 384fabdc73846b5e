/*
 * Builds one tall page by pushing a heading and then a sample block, section after section, into a
 * single children list that ends up as a padded column. Rows and page share one set of flex
 * properties, and sample icons are picked by index from the caller's list, so the page builds with
 * no icons at all. Widgets are moved into their parents, so each one is filled before it is handed
 * over.
 */
#include "tarnoli/gui/widgets/test_support/shell_gallery.h"

#include <memory>
#include <string>

#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_view/widget_tasks.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "tarnoli/gui/icons.h"
#include "tarnoli/gui/widgets/building_blocks.h"
#include "tarnoli/gui/widgets/module_main_panel_list.h"
#include "tarnoli/gui/widgets/selection_list.h"
#include "tarnoli/gui/widgets/widget_routines.h"

namespace tarnoli::gui::test_support {

using orbgui::make_widget;
using orbgui::UiStr;
using orbgui::UiWidgetBox;
using namespace widgets;

namespace {

// Stands in for the real owner of a home grid: it answers with a fixed width and editing flag, and
// drops the column count the grid reports, since nothing here reads it.
struct GalleryHost final : HomeGridHost {
  explicit GalleryHost(float w, bool e) : width(w), editing(e) {}
  float available_width() override { return width; }
  bool layout_editing() override { return editing; }
  void set_columns(uint32_t) override {}
  float width;
  bool editing;
};

// Shared by the page column and the rows. Children keep their own size and pack from the start,
// with gap between them; the caller adds the children before boxing.
orbgui::FlexContainerRawProps<orbgui::ChildList> gallery_flex(float gap) {
  orbgui::FlexContainerRawProps<orbgui::ChildList> p;
  p.flex = {orbgui::FlexMainSize::Min, orbgui::FlexMainAlign::Start, orbgui::FlexCrossAlign::Start};
  p.ch_margin = gap;
  p.ch_no_shrink = true;
  return p;
}

UiWidgetBox gallery_row(std::vector<UiWidgetBox> items, float gap = 8) {
  auto p = gallery_flex(gap);
  p.children.items = std::move(items);
  return orbgui::FlexRow::new_boxed(std::move(p));
}

UiWidgetBox gallery_heading(const char* text) {
  orbgui::TextRawProps p;
  p.text = UiStr::str(text);
  p.style = small_text_style();
  return make_widget<orbgui::TextRaw>(std::move(p));
}

// Wraps the index around the list, so with 3 icons index 4 gives icon 1. The empty check comes
// first because a modulo by zero is undefined; null then stands for no icon.
AppIconBytes gallery_icon(const std::vector<AppIconBytes>& icons, size_t i) {
  return icons.empty() ? nullptr : icons[i % icons.size()];
}

}  // namespace

std::vector<FolderMember> gallery_members(size_t n, const std::vector<AppIconBytes>& icons) {
  std::vector<FolderMember> out;
  for (size_t i = 0; i < n; ++i) {
    // The path, id and name all derive from the index, so members are distinct and the same on
    // each run. Badges fall on odd indexes: 1, 3, 5.
    out.push_back({"/usr/share/applications/app" + std::to_string(i) + ".desktop",
                   "app" + std::to_string(i), "App " + std::to_string(i), gallery_icon(icons, i),
                   i % 2 == 1});
  }
  return out;
}

UiWidgetBox build_shell_gallery(const std::vector<AppIconBytes>& icons, float width) {
  auto page = gallery_flex(10);

  page.children.items.push_back(gallery_heading("App icons and the window icon"));
  std::vector<UiWidgetBox> app_icons;
  app_icons.push_back(build_app_icon(nullptr, false));
  app_icons.push_back(build_app_icon(nullptr, true));
  // Takes at most four of the given icons, badging the first and third. With two icons the row
  // holds two empty boxes, two icons and the window icon.
  for (size_t i = 0; i < std::min<size_t>(icons.size(), 4); ++i) {
    app_icons.push_back(build_app_icon(icons[i], i % 2 == 0));
  }
  app_icons.push_back(build_window_icon(32));
  page.children.items.push_back(gallery_row(std::move(app_icons)));

  page.children.items.push_back(gallery_heading("Folder tiles of 0, 1, 3, 5 and 100 apps"));
  std::vector<UiWidgetBox> tiles;
  for (size_t n : {0, 1, 3, 5, 100}) {
    auto members = gallery_members(n, icons);
    // The tile without apps also gets a name of two spaces, so the blank-name case of
    // folder_display_name is covered along with the empty folder.
    tiles.push_back(build_folder_tile(folder_display_name(n == 0 ? "  " : "Group"), members));
  }
  page.children.items.push_back(icon_grid_build(std::move(tiles)));

  page.children.items.push_back(gallery_heading("Folder titles and a highlighted title"));
  std::vector<UiWidgetBox> titles;
  titles.push_back(build_folder_title("Tools", false));
  titles.push_back(build_folder_title("Tools", true));
  titles.push_back(build_folder_title("   ", true));
  const HighlightRange hl[] = {{0, 1}, {5, 8}};
  titles.push_back(build_highlighted_text("Text Editor", hl, title_text_style(), false));
  page.children.items.push_back(gallery_row(std::move(titles), 16));

  page.children.items.push_back(gallery_heading("Selection list, row 2 selected"));
  auto list = std::make_unique<SelectionBoxList>();
  std::vector<UiWidgetBox> rows;
  for (int i = 0; i < 4; ++i) {
    std::vector<UiWidgetBox> cells;
    cells.push_back(build_app_icon(gallery_icon(icons, static_cast<size_t>(i)), i == 1));
    auto text = result_row_text_style();
    cells.push_back(
        build_highlighted_text("Result " + std::to_string(i), {}, std::move(text), false));
    rows.push_back(gallery_row(std::move(cells)));
  }
  // Must run before the list is moved into its box below, as the pointer is null afterwards.
  list->set_items(std::move(rows), 2);
  // The box is four rows of 56, so 224 high, and at most 320 wide: a page width of 200 gives 200,
  // one of 800 gives 320.
  page.children.items.push_back(orbgui::SizedBoxRaw::with_child(
      {std::min(width, 320.0f), 4 * 56.0f}, UiWidgetBox(std::move(list)), false));

  page.children.items.push_back(gallery_heading("Home grid at 320 wide, and its editing hint"));
  // The host width is fixed at 320, whatever the page width, so the grid is laid out alike on each
  // page.
  auto grid = std::make_unique<ModuleMainPannelList>(std::make_shared<GalleryHost>(320, false));
  std::vector<ModuleListEntry> entries;
  for (size_t i = 0; i < 4; ++i) {
    entries.push_back({std::to_string(i), build_app_icon(gallery_icon(icons, i), i == 0)});
  }
  grid->set_entries(std::move(entries));
  std::vector<UiWidgetBox> grids;
  grids.push_back(UiWidgetBox(std::move(grid)));
  // This grid gets no entries and an editing host, which is the state the heading calls the
  // editing hint.
  grids.push_back(std::make_unique<ModuleMainPannelList>(std::make_shared<GalleryHost>(320, true)));
  page.children.items.push_back(gallery_row(std::move(grids), 24));

  page.children.items.push_back(gallery_heading("Pictograms"));
  std::vector<UiWidgetBox> pictos;
  for (std::string_view svg :
       {icons::kPlay, icons::kStop, icons::kCodeBrackets, icons::kCog, icons::kTrash, icons::kXMark,
        icons::kLightningBolt, icons::kWindow, icons::kMagnifier, icons::kWarningTriangle,
        icons::kHelpCircle, icons::kCheckCircle, icons::kPencilSquare}) {
    pictos.push_back(icon_from_svg(svg, 20));
  }
  page.children.items.push_back(gallery_row(std::move(pictos)));

  page.children.items.push_back(gallery_heading("Error notice"));
  page.children.items.push_back(build_error_notice("Load app data failed", "disk full"));

  auto p = padded_box({12, 12, 12, 12}, orbgui::FlexColumn::new_boxed(std::move(page)));
  return p;
}

}  // namespace tarnoli::gui::test_support
