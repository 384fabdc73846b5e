/*
 * Shows a module's entries as a column of rows of fixed cells and keeps them in step with patches.
 * A push stores a patch and marks the list's node; the next status pass takes the waiting patches,
 * and apply_patch pulls the tiles out of the old rows and hands the kept and new ones to rebuild.
 * rebuild cuts the rows and resets keys, shown set, selection and layout cache together. The queue
 * is shared with the tasks, so it may outlive the widget.
 */
#include "tarnoli/gui/widgets/module_main_panel_list.h"

#include <cmath>
#include <mutex>

#include "orbgui/ui/theme/theme.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "tarnoli/gui/widgets/selection_list.h"

namespace tarnoli::gui::widgets {

using orbgui::FlexColumn;
using orbgui::FlexRow;
using orbgui::SizedBoxRaw;
using orbgui::UiWidgetBox;

namespace {

// "Click or drag a row below to add an app to this list".
constexpr uint32_t kKeyGridEditingHint = 179;

orbgui::FlexContainerRawProps<orbgui::ChildList> grid_flex_props() {
  orbgui::FlexContainerRawProps<orbgui::ChildList> p;
  p.flex = {orbgui::FlexMainSize::Min, orbgui::FlexMainAlign::Start, orbgui::FlexCrossAlign::Start};
  p.ch_margin = kGridGap;
  p.ch_no_shrink = true;
  return p;
}

// grid_item_at and take_entries reach a tile by downcasting to this box type, so a cell built from
// another type would be skipped by both.
UiWidgetBox grid_cell(UiWidgetBox item) {
  return orbgui::make_widget<SizedBoxRaw>(
      orbgui::SizedBoxRawProps{{kGridCell, kGridCell}, std::move(item)});
}

}  // namespace

// n columns need 104n - 8, hence the added gap: 616 gives 624 / 104 = 6 columns, 615 just misses
// and gives 5. A width of 50 comes to 0 and is raised to 1, so callers can divide by the result.
uint32_t grid_column_count(float width) {
  if (!std::isfinite(width) || !(width > 0)) return kGridDefaultColumns;
  // Compared as a double before any conversion: a float past the range is undefined.
  const double cols = std::floor((static_cast<double>(width) + kGridGap) / kGridStride);
  if (cols < 1) return 1;
  if (cols > kGridMaxColumns) return kGridMaxColumns;
  return static_cast<uint32_t>(cols);
}

// ---- ModuleListQueue -----------------------------------------------------------------

bool ModuleListQueue::push(ModuleListPatch patch) {
  {
    std::lock_guard g(lock_);
    if (closed_) return false;
    pending_.push_back(std::move(patch));
  }
  // Marked after the patch is stored and the lock released, so the pass this sets off finds the
  // patch.
  node_->mark_need_update();
  return true;
}

std::vector<ModuleListPatch> ModuleListQueue::take() {
  std::lock_guard g(lock_);
  return std::exchange(pending_, {});
}

void ModuleListQueue::close() {
  // Has to be declared before the guard: locals die in reverse order, so the lock is released
  // first and the tiles go after it.
  std::vector<ModuleListPatch> dropped;  // destroyed outside the lock
  std::lock_guard g(lock_);
  closed_ = true;
  dropped = std::exchange(pending_, {});
}

bool ModuleListQueue::closed() {
  std::lock_guard g(lock_);
  return closed_;
}

bool ModuleListQueue::shows(const std::string& key) {
  std::lock_guard g(lock_);
  return shown_.contains(key);
}

void ModuleListQueue::set_shown(std::unordered_set<std::string> keys) {
  std::lock_guard g(lock_);
  shown_ = std::move(keys);
}

// ---- grid_item_at --------------------------------------------------------------------

orbgui::UiWidget* grid_item_at(orbgui::UiWidget& grid, size_t index, size_t columns) {
  // Index 8 in 6 columns is row 1, cell 2. The count must be the one the rows were cut with, or a
  // different tile is found.
  if (columns == 0) columns = 1;
  auto* column = grid.widget_mut().as_any_mut().downcast<FlexColumn>();
  if (!column) return nullptr;
  auto& rows = column->props.children.items;
  const size_t r = index / columns;
  if (r >= rows.size()) return nullptr;
  auto* row = rows[r].as_any_mut().downcast<FlexRow>();
  if (!row) return nullptr;
  auto& cells = row->props.children.items;
  const size_t c = index % columns;
  if (c >= cells.size()) return nullptr;
  auto* cell = cells[c].as_any_mut().downcast<SizedBoxRaw>();
  if (!cell || cell->children().len() == 0) return nullptr;
  return &cell->children().get_mut(0);
}

// ---- ModuleMainPannelList ------------------------------------------------------------

ModuleMainPannelList::ModuleMainPannelList(std::shared_ptr<HomeGridHost> host)
    : rows(FlexColumn::new_list(grid_flex_props())),
      host_(std::move(host)),
      queue_(std::make_shared<ModuleListQueue>(node.ptr)) {
  node.ptr->mark_need_update();
  // Run with no entries so that the hint appears at once when the host is editing. queue_ was
  // built from node.ptr, so node must stay declared before it.
  rebuild({});
}

ModuleMainPannelList::~ModuleMainPannelList() {
  // Tasks may still hold the queue; closing it drops waiting tiles and makes later pushes return
  // false.
  queue_->close();
}

std::vector<ModuleListEntry> ModuleMainPannelList::take_entries() {
  std::vector<ModuleListEntry> out;
  out.reserve(keys_.size());
  size_t k = 0;
  if (!hint_) {
    for (UiWidgetBox& row_box : rows.props.children.items) {
      auto* row = row_box.as_any_mut().downcast<FlexRow>();
      if (!row) continue;
      for (UiWidgetBox& cell_box : row->props.children.items) {
        auto* cell = cell_box.as_any_mut().downcast<SizedBoxRaw>();
        if (!cell || cell->children().len() == 0 || k >= keys_.size()) continue;
        auto& slot = static_cast<orbgui::OptionalChild&>(cell->children());
        // Cells and keys were filled in the same order, so k moves on with each tile taken. The
        // tile is moved out and its box stays behind empty.
        out.push_back({std::move(keys_[k++]), std::move(slot.child)});
      }
    }
  }
  // The queue still reports the old keys as shown after this, so a rebuild has to follow.
  rows.props.children.items.clear();
  keys_.clear();
  return out;
}

void ModuleMainPannelList::rebuild(std::vector<ModuleListEntry> entries) {
  std::vector<UiWidgetBox> built;
  keys_.clear();
  hint_ = false;
  if (entries.empty()) {
    if (host_ && host_->layout_editing()) {
      hint_ = true;
      auto p = grid_flex_props();
      p.children.items.push_back(build_grid_editing_hint());
      built.push_back(FlexRow::new_boxed(std::move(p)));
    }
  } else {
    columns_ = grid_column_count(host_ ? host_->available_width() : 0);
    if (host_) host_->set_columns(columns_);
    // 14 entries in 6 columns give rows 0..5, 6..11 and 12..13. columns_ is at least 1 here, so
    // the loop moves on.
    for (size_t i = 0; i < entries.size(); i += columns_) {
      auto p = grid_flex_props();
      const size_t end = std::min(entries.size(), i + columns_);
      for (size_t j = i; j < end; ++j) {
        keys_.push_back(std::move(entries[j].key));
        p.children.items.push_back(grid_cell(std::move(entries[j].widget)));
      }
      built.push_back(FlexRow::new_boxed(std::move(p)));
    }
  }
  rows.props.children.items = std::move(built);
  queue_->set_shown({keys_.begin(), keys_.end()});
  // Sizes measured for the old rows no longer apply, and the selected index may now belong to
  // another tile.
  layout_cache.clear_entries();
  layout_cache.overflowed = false;
  selected_ = kNoGridSelection;
  rows.node.ptr->mark(true);
  rows.node.ptr->mark_need_update();
  node.ptr->mark(true);
  node.ptr->mark_need_update();
}

void ModuleMainPannelList::set_entries(std::vector<ModuleListEntry> entries) {
  take_entries();
  rebuild(std::move(entries));
}

bool ModuleMainPannelList::apply_patch(ModuleListPatch patch) {
  // Checked before take_entries empties the grid. A task can be cancelled while its patch waits in
  // the queue.
  if (patch.cancel.is_cancelled()) return false;
  std::vector<ModuleListEntry> kept;
  for (ModuleListEntry& e : take_entries()) {
    // With a, b, c shown, keys {a, c, d} and d new, the grid becomes a, c, d; b is destroyed with
    // the vector taken out.
    if (patch.keys.contains(e.key)) kept.push_back(std::move(e));
  }
  for (ModuleListEntry& e : patch.new_entries) kept.push_back(std::move(e));
  rebuild(std::move(kept));
  return true;
}

void ModuleMainPannelList::on_status_change(orbgui::UiWidgetAncestors&, orbgui::UiContext&) {
  for (ModuleListPatch& p : queue_->take()) apply_patch(std::move(p));
}

void ModuleMainPannelList::update_impl(orbgui::UiContextData& ctx) {
  // A panel that got wider or narrower cuts the rows anew before they are measured.
  if (host_ && !hint_ && !keys_.empty() &&
      grid_column_count(host_->available_width()) != columns_) {
    // The same tiles move into new rows, so their widgets live on, but rebuild clears the
    // selection.
    rebuild(take_entries());
  }
  rows.update(ctx);
}

void ModuleMainPannelList::scroll_item_into_view(size_t index) {
  const size_t r = index / std::max<size_t>(columns_, 1);
  auto& items = rows.props.children.items;
  if (r >= items.size()) return;
  auto* row = items[r].as_any_mut().downcast<FlexRow>();
  const size_t c = index % std::max<size_t>(columns_, 1);
  if (!row || c >= row->props.children.items.size()) return;
  scroll_node_into_view(*row->props.children.items[c].ui_node(), kSelectionScrollMargin);
}

void ModuleMainPannelList::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "ModuleMainPannelList")
      .field("ui_node", node)
      .field("keys", keys_)
      .field("columns", columns_)
      .field("layout_cache", layout_cache)
      .field("selected", selected_)
      .finish();
}

UiWidgetBox build_grid_editing_hint() {
  orbgui::StyledBoxRawProps p;
  p.padding = {6, 6, 6, 6};
  p.style.bg = orbgui::UiColor::bg_lerp_fg(0.12f);
  p.style.radius = orbgui::BorderRadius::all(12);
  p.child = orbgui::new_lc_text(kKeyGridEditingHint);
  // Wrapped as a cell so that it takes the same space as a tile; rebuild puts it in a row by
  // itself.
  return grid_cell(orbgui::make_widget<orbgui::StyledBoxRaw>(std::move(p)));
}

}  // namespace tarnoli::gui::widgets
