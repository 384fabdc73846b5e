// The home grid's tiles: one per layout cell, app tiles and folder tiles in a sort cell
// whose outline shows the keyboard selection (primary) and a drag's merge target (green),
// the drop placeholder, and the grid messages the panel state posts (selection, new cells).
//
//   auto tiles = build_grid_items(*state);                // none highlighted
//   apply_grid_selection(outlines, stored, 3);            // tile 3 outlined
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "orbgui/ui/ui_node/ui_node_ptr.h"
#include "orbgui/ui/ui_str/ui_str.h"
#include "orbgui/ui/ui_widget/ui_widget.h"
#include "orbgui/ui/ui_widgets/small_widgets.h"
#include "orblib/sync/tiny_lock.h"
#include "tarnoli/gui/search_panel/search_panel_state.h"

namespace tarnoli::gui::search_panel {

inline constexpr float kTileEdge = 92;
inline constexpr float kTilePadding = 6;
inline constexpr float kTileRadius = 12;
inline constexpr float kTileGlyphEdge = 14;
inline constexpr uint32_t kTileGlyphRgb = 0x888888;

// A tile and its sort cell's shared marks.
struct GridTile {
  orbgui::UiWidgetBox widget;
  std::shared_ptr<orbgui::SortCellState> outline;
};

// The app's name in the system's preferred language ("en" when there is none).
std::string app_display_name(const system_apps::ScannedApp& app);
// The folder's name, or "Unnamed group" when it is blank.
orbgui::UiStr folder_title(const std::string& name);

// One tile. An app that is no longer installed shows the question-mark glyph for its label
// and does nothing when clicked; in editing a remove button lies over the tile.
GridTile build_grid_cell(SearchPanelState& state, const data::LayoutCell& cell,
                         const std::unordered_set<std::string>& running, bool highlighted);
// Every layout cell's tile in order, none highlighted.
std::vector<GridTile> build_grid_tiles(SearchPanelState& state);
std::vector<orbgui::UiWidgetBox> build_grid_items(SearchPanelState& state);
// Every tile but the dragged cell's; the placeholder at min(index, count) when given.
std::vector<orbgui::UiWidgetBox> build_grid_items_with_gap(SearchPanelState& state,
                                                           const CellKey& drag,
                                                           std::optional<size_t> placeholder);
// Every tile but the dragged cell's, the merge target's highlighted.
std::vector<orbgui::UiWidgetBox> build_highlighted_preview(SearchPanelState& state,
                                                           const CellKey& drag,
                                                           const CellKey& target);
// The drop placeholder: a translucent tile with the ellipsis glyph.
orbgui::UiWidgetBox build_drop_placeholder();

// A remove button's action: the cell leaves the layout and the results are rebuilt.
std::function<void()> remove_cell_on_click(std::weak_ptr<SearchPanelState> state, CellKey key);

// Moves the grid's selection: the old tile unmarked (unless it stays selected), the new one
// marked. Marks are written under each tile's lock; `redraw` is told which tiles changed.
void apply_grid_selection(std::span<const std::shared_ptr<orbgui::SortCellState>> tiles,
                          std::optional<size_t>& stored, std::optional<size_t> next,
                          const std::function<void(size_t)>& redraw = {});

// Appends tiles to rows of at most `columns` (at least 1): the last row is filled first.
template <class Tile>
void append_grid_cells(std::vector<std::vector<Tile>>& rows, std::vector<Tile> tiles,
                       size_t columns) {
  columns = columns == 0 ? 1 : columns;
  for (auto& t : tiles) {
    if (rows.empty() || rows.back().size() >= columns) rows.emplace_back();
    rows.back().push_back(std::move(t));
  }
}

// A folder tile's command: 0 and 1 carry a text, 2 ungroups, 3 renames, 4 closes.
struct FolderCommand {
  uint8_t kind = 0;
  std::string text;
  friend bool operator==(const FolderCommand&, const FolderCommand&) = default;
};
inline constexpr uint8_t kFolderUngroup = 2;
inline constexpr uint8_t kFolderRename = 3;
inline constexpr uint8_t kFolderClose = 4;
struct FolderCommandQueue {
  orblib::TinyLockRaw<std::vector<FolderCommand>> commands;
  orbgui::UiNodePtr node;
};
// Queues the command and marks the tile's node for update.
void post_folder_command(FolderCommandQueue& queue, FolderCommand command);

}  // namespace tarnoli::gui::search_panel
