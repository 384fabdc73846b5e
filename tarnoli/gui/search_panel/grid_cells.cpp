/*
 * Turns the panel state's layout cells into tile widgets for the home grid and handles what
 * happens to those tiles afterwards. The functions that cover the whole layout read the running
 * app paths once, walk the cells in layout order and pass each one to build_grid_cell, which
 * resolves app, name and icon, frames the content and wraps it in a sort cell. A selection change
 * rebuilds nothing: apply_grid_selection flips marks in the outline states that the tiles share
 * with their caller. Removing a cell does go through the state, which the handler holds only
 * weakly.
 */
#include "tarnoli/gui/search_panel/grid_cells.h"

#include "orbgui/ui/icon/icon_widget.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_widgets/button.h"
#include "orbgui/ui/ui_widgets/containers.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "tarnoli/gui/icons.h"
#include "tarnoli/gui/search_panel/search_results.h"
#include "tarnoli/gui/widgets/home_grid_items.h"
#include "tarnoli/modules/system_apps/app_scanner/app_scanner.h"

namespace tarnoli::gui::search_panel {

using orbgui::make_widget;
using orbgui::UiWidgetBox;

namespace {

UiWidgetBox cells_glyph(std::string_view svg) {
  orbgui::IconProps p;
  p.icon = orbgui::IconBytes::of_static(svg);
  p.size = kTileGlyphEdge;
  p.color = orbgui::UiColor::val(orbgui::Color::rgba(0x88, 0x88, 0x88, 255));
  return make_widget<orbgui::Icon>(std::move(p));
}

// The 92 x 92 frame, padding 6 and radius 12, around the content.
UiWidgetBox cells_frame(UiWidgetBox content, std::optional<orbgui::UiColor> bg = std::nullopt) {
  orbgui::StyledBoxRawProps box;
  box.padding = {kTilePadding, kTilePadding, kTilePadding, kTilePadding};
  box.style.radius = orbgui::BorderRadius::all(kTileRadius);
  if (bg) box.style.bg = *bg;
  box.child = std::move(content);
  return orbgui::SizedBoxRaw::with_child({kTileEdge, kTileEdge},
                                         make_widget<orbgui::StyledBoxRaw>(std::move(box)), false);
}

UiWidgetBox cells_column(std::vector<UiWidgetBox> children) {
  orbgui::FlexContainerRawProps<orbgui::ChildList> p;
  p.flex = {orbgui::FlexMainSize::Min, orbgui::FlexMainAlign::Start,
            orbgui::FlexCrossAlign::Center};
  for (auto& c : children) p.children.items.push_back(std::move(c));
  return orbgui::FlexColumn::new_boxed(std::move(p));
}

// The remove button in the tile's top right corner, over the tile.
UiWidgetBox cells_with_remove(UiWidgetBox tile, std::function<void()> remove) {
  orbgui::FlexContainerRawProps<orbgui::ChildList> corner;
  corner.flex = {orbgui::FlexMainSize::Max, orbgui::FlexMainAlign::Start,
                 orbgui::FlexCrossAlign::End};
  corner.children.items.push_back(
      widgets::build_remove_cell_button([remove = std::move(remove)] { remove(); }));
  // The overlay has the tile's own edge length, so the column's top and right sides coincide with
  // the tile's and the button lands in its corner.
  UiWidgetBox over = orbgui::SizedBoxRaw::with_child(
      {kTileEdge, kTileEdge}, orbgui::FlexColumn::new_boxed(std::move(corner)), false);
  return make_widget<orbgui::LayOver>(orbgui::LayOverProps{std::move(tile), std::move(over)});
}

// Linear search that returns a pointer into `apps`, or null when no path matches. The result is
// valid only while that vector lives unchanged.
const system_apps::ScannedApp* cells_find(const std::vector<system_apps::ScannedApp>& apps,
                                          const std::filesystem::path& path) {
  for (const auto& a : apps) {
    if (data::paths_equal(a.path, path)) return &a;
  }
  return nullptr;
}

}  // namespace

std::string app_display_name(const system_apps::ScannedApp& app) {
  return localized_display_name(app.display_names,
                                display_tag(system_apps::app_scanner::system_language()));
}

orbgui::UiStr folder_title(const std::string& name) {
  return widgets::folder_display_name(name);
}

GridTile build_grid_cell(SearchPanelState& state, const data::LayoutCell& cell,
                         const std::unordered_set<std::string>& running, bool highlighted) {
  // Held for the whole call, because the pointers from cells_find point into this list.
  const auto apps = state.apps();
  const auto sa = state.system_apps();
  system_apps::SharedIconMap icons;
  if (sa && sa->v) icons = system_apps::icon_map_snapshot(*sa);
  // Yields null both when there is no icon map and when the map lacks the path, so callers need no
  // check of their own.
  auto icon_of = [&](const std::string& path) -> SharedBytes {
    if (!icons) return nullptr;
    auto it = icons->find(path);
    return it == icons->end() ? nullptr : it->second;
  };
  const bool editing = state.is_editing();
  // Handlers outlive this call, so they get a weak pointer. The state must be owned by a
  // shared_ptr; otherwise this is empty and the remove action does nothing.
  const std::weak_ptr<SearchPanelState> weak = state.weak_from_this();
  UiWidgetBox tile;
  if (const auto* a = std::get_if<data::AppCell>(&cell)) {
    const auto* app = cells_find(*apps, a->app_path);
    const std::string path = a->app_path.string();
    std::vector<UiWidgetBox> content;
    content.push_back(widgets::app_icon_view(icon_of(path), running.contains(path)));
    if (app) {
      orbgui::TextRawProps label;
      label.text = orbgui::UiStr::string(app_display_name(*app));
      label.style = widgets::tiny_text_style();
      label.max_line = 1;
      content.push_back(make_widget<orbgui::TextRaw>(std::move(label)));
    } else {
      content.push_back(cells_glyph(icons::kQuestionInCircle));
    }
    orbgui::ButtonOpts<orbgui::ButtonOnClickFull> opts;
    opts.child = cells_frame(cells_column(std::move(content)));
    opts.insets = orbgui::BoxInsets{};
    if (app) {
      auto open = open_app_on_click(app->bundle_id, weak);
      opts.on_click = [open = std::move(open)](auto&, auto&, auto&) { open(); };
    }
    tile = orbgui::plain_button(std::move(opts));
  } else {
    // Any cell that is not an AppCell must be a FolderCell here: std::get throws on another
    // alternative, so a new kind of cell needs its own branch above.
    const auto& folder = std::get<data::FolderCell>(cell);
    std::vector<widgets::FolderMember> members;
    for (const auto& m : folder.apps) {
      const auto* app = cells_find(*apps, m.app_path);
      const std::string path = m.app_path.string();
      // A member whose app is not found stays in the list with an empty name, so the folder keeps
      // its full member count.
      members.push_back({path, m.bundle_id, app ? app_display_name(*app) : std::string(),
                         icon_of(path), running.contains(path)});
    }
    tile = cells_frame(widgets::build_folder_tile(folder_title(folder.name), members));
  }
  // Applied to app and folder tiles alike, and before the sort cell is made, so the sort cell
  // wraps tile and button together.
  if (editing) {
    tile = cells_with_remove(std::move(tile),
                             remove_cell_on_click(weak, data::LayoutCellKey::of(cell)));
  }
  auto outline = orbgui::SortCell::new_state(highlighted);
  // The outline is copied into the widget, not moved, because the caller receives the same state
  // to change the marks later.
  return {make_widget<orbgui::SortCell>(std::move(tile), outline), outline};
}

std::vector<GridTile> build_grid_tiles(SearchPanelState& state) {
  const auto running = state.running_app_paths();
  std::vector<GridTile> out;
  for (const auto& cell : state.layout())
    out.push_back(build_grid_cell(state, cell, running, false));
  return out;
}

std::vector<UiWidgetBox> build_grid_items(SearchPanelState& state) {
  std::vector<UiWidgetBox> out;
  // Only the widgets survive here; a caller that wants to use apply_grid_selection needs the
  // outlines from build_grid_tiles.
  for (auto& t : build_grid_tiles(state)) out.push_back(std::move(t.widget));
  return out;
}

std::vector<UiWidgetBox> build_grid_items_with_gap(SearchPanelState& state, const CellKey& drag,
                                                   std::optional<size_t> placeholder) {
  const auto running = state.running_app_paths();
  std::vector<UiWidgetBox> out;
  for (const auto& cell : state.layout()) {
    if (data::LayoutCellKey::of(cell) == drag) continue;
    out.push_back(build_grid_cell(state, cell, running, false).widget);
  }
  if (placeholder) {
    // The index counts tiles with the dragged one already left out. With five cells and one
    // dragged, four remain: index 0 goes before the first, and index 9 is cut to 4, which appends.
    // Without the cut the iterator would run past the end.
    const size_t at = std::min(*placeholder, out.size());
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), build_drop_placeholder());
  }
  return out;
}

std::vector<UiWidgetBox> build_highlighted_preview(SearchPanelState& state, const CellKey& drag,
                                                   const CellKey& target) {
  const auto running = state.running_app_paths();
  std::vector<UiWidgetBox> out;
  for (const auto& cell : state.layout()) {
    const auto key = data::LayoutCellKey::of(cell);
    // The skip comes before the highlight test, so when drag and target are the same cell nothing
    // is highlighted.
    if (key == drag) continue;
    out.push_back(build_grid_cell(state, cell, running, key == target).widget);
  }
  return out;
}

UiWidgetBox build_drop_placeholder() {
  orbgui::FlexContainerRawProps<orbgui::ChildList> p;
  p.flex = {orbgui::FlexMainSize::Max, orbgui::FlexMainAlign::Center,
            orbgui::FlexCrossAlign::Center};
  p.children.items.push_back(cells_glyph(icons::kEllipsis));
  return cells_frame(orbgui::FlexColumn::new_boxed(std::move(p)),
                     orbgui::UiColor::fg_with_alpha(24));
}

std::function<void()> remove_cell_on_click(std::weak_ptr<SearchPanelState> state, CellKey key) {
  return [state = std::move(state), key = std::move(key)] {
    // The locked pointer keeps the state alive through both calls. The cell is removed before the
    // notification, so whoever reacts to it sees the new layout.
    auto s = state.lock();
    if (!s) return;
    s->remove_layout_cell(key);
    s->notify_changed();
  };
}

void apply_grid_selection(std::span<const std::shared_ptr<orbgui::SortCellState>> tiles,
                          std::optional<size_t>& stored, std::optional<size_t> next,
                          const std::function<void(size_t)>& redraw) {
  // The new selection is stored before any redraw, so a callback that reads it sees the new value.
  // Going from 2 to 5 clears and redraws 2, then marks and redraws 5; an empty `next` only clears
  // the old tile.
  const std::optional<size_t> old = std::exchange(stored, next);
  auto mark = [&](size_t i, bool on) {
    // An index may refer to a tile that no longer exists, for example after the grid shrank; it is
    // skipped without a redraw, though `stored` still keeps it.
    if (i >= tiles.size() || !tiles[i]) return;
    tiles[i]->lock.lock();
    tiles[i]->first_mark = on;
    tiles[i]->lock.unlock();
    // Called after the unlock, so the callback can take the tile's lock itself.
    if (redraw) redraw(i);
  };
  if (old && old != next) mark(*old, false);
  if (next) mark(*next, true);
}

void post_folder_command(FolderCommandQueue& queue, FolderCommand command) {
  // The command is queued before the node is marked, so the update finds it. With no node the
  // command simply stays in the queue.
  queue.commands.lock()->push_back(std::move(command));
  if (queue.node) queue.node->mark_need_update();
}

}  // namespace tarnoli::gui::search_panel
