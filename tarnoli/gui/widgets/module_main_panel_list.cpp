#include "tarnoli/gui/widgets/module_main_panel_list.h"

#include <cmath>
#include <mutex>

#include "orbgui/ui/theme/theme.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_view/widget_tasks.h"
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

// A tile centred at its own size in its cell.
UiWidgetBox grid_cell(UiWidgetBox item) {
  return SizedBoxRaw::with_child({kGridCell, kGridCell}, std::move(item), true);
}

}  // namespace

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
  node_->mark_need_update();
  return true;
}

std::vector<ModuleListPatch> ModuleListQueue::take() {
  std::lock_guard g(lock_);
  return std::exchange(pending_, {});
}

void ModuleListQueue::close() {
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
  auto* center = cell->children().get_mut(0).widget_mut().as_any_mut().downcast<orbgui::Center>();
  if (!center) return nullptr;
  return &center->children().get_mut(0);
}

// ---- ModuleMainPannelList ------------------------------------------------------------

ModuleMainPannelList::ModuleMainPannelList(std::shared_ptr<HomeGridHost> host)
    : rows(FlexColumn::new_list(grid_flex_props())),
      host_(std::move(host)),
      queue_(std::make_shared<ModuleListQueue>(node.ptr)) {
  node.ptr->mark_need_update();
  rebuild({});
}

ModuleMainPannelList::~ModuleMainPannelList() {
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
        auto* center =
            cell->children().get_mut(0).widget_mut().as_any_mut().downcast<orbgui::Center>();
        if (!center) continue;
        auto& slot = static_cast<orbgui::OneChild&>(center->children());
        out.push_back({std::move(keys_[k++]), std::move(slot.child)});
      }
    }
  }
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
  if (patch.cancel.is_cancelled()) return false;
  std::vector<ModuleListEntry> kept;
  for (ModuleListEntry& e : take_entries()) {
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
    rebuild(take_entries());
  }
  rows.update(ctx);
}

void ModuleMainPannelList::prepare_render_impl(const orbgui::UiWidgetRect& rect,
                                               orbgui::UiContextData& ctx) {
  register_node_rect(rect, ctx);
  rows.register_node_rect(rect, ctx);
  const orbgui::Rect reach = orbgui::Renderers::current_clip(ctx).expand(kGridCell);
  auto& lays = rows.st.child_lays;
  const size_t n = std::min(lays.size(), rows.props.children.items.size());
  drawn_rows_.clear();
  for (size_t i = 0; i < n; ++i) {
    if (!lays[i].core || !lays[i].ui_rects.visible.overlaps(reach)) continue;
    lays[i].core->prepare_render(lays[i].ui_rects, ctx);
    drawn_rows_.push_back(i);
  }
}

void ModuleMainPannelList::render_impl(orbgui::UiContextData& ctx) {
  auto& items = rows.props.children.items;
  for (size_t i : drawn_rows_) {
    if (i < items.size()) items[i].render(ctx);
  }
}

void ModuleMainPannelList::scroll_item_into_view(size_t index) {
  const size_t cols = std::max<size_t>(columns_, 1);
  const size_t r = index / cols;
  const size_t c = index % cols;
  auto& items = rows.props.children.items;
  if (r >= items.size()) return;
  auto* row = items[r].as_any_mut().downcast<FlexRow>();
  if (!row || c >= row->props.children.items.size() || c >= row->st.child_lays.size()) return;
  // The placed rect, not the drawn one: rows far from the view are placed but not drawn.
  const orbgui::Rect cell = row->st.child_lays[c].ui_rects.visible;
  if (!(cell.width() > 0) || !(cell.height() > 0)) return;
  orbgui::post_command(
      *row->props.children.items[c].ui_node(),
      orbgui::UiEvent{orbgui::UiEventKind::BUBBLED, cell.expand(kSelectionScrollMargin)});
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
  // The box fills the cell: the text wraps inside it.
  return orbgui::make_widget<SizedBoxRaw>(orbgui::SizedBoxRawProps{
      {kGridCell, kGridCell}, orbgui::make_widget<orbgui::StyledBoxRaw>(std::move(p))});
}

}  // namespace tarnoli::gui::widgets
