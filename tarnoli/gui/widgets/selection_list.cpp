/*
 * Shows rows in a column and outlines the selected one, holding the list's index and the flag
 * inside each row's box in step. `set_items` and `select` change that state and mark nodes;
 * nothing is drawn or scrolled at that point. A later pass places the rows, and the list's prepare
 * step then sends the scroll request that `select` left pending, because the row's rect has to be
 * known first.
 */
#include "tarnoli/gui/widgets/selection_list.h"

#include <cmath>
#include <utility>

#include "orbgui/ui/theme/theme.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_view/widget_tasks.h"

namespace tarnoli::gui::widgets {

using orbgui::Rect;
using orbgui::UiContextData;
using orbgui::UiWidgetBox;
using orbgui::UiWidgetRect;

// ---- SelectionBox --------------------------------------------------------------------

SelectionBox::SelectionBox(SelectionBoxProps p)
    : props_{UiWidgetBox(), p.selected}, kids_(std::move(p.child)) {}

void SelectionBox::set_selected(bool selected) {
  props_.selected = selected;
  node.ptr->mark(false);
}

orbgui::UnitLayoutRes SelectionBox::layout_impl(const orbgui::UiLayoutInfo& info,
                                                orbgui::UiContextMeta& meta) {
  if (!kids_.child) return {info.pos, {0, 0}};
  return kids_.child.run_layout(info, meta);
}

UiWidgetRect SelectionBox::place_impl(const Rect& rect, UiContextData& ctx) {
  // Kept for the two later steps: prepare takes the outline's size from it and render its
  // position, so both depend on placing having run.
  rect_ = rect;
  if (!kids_.child) return UiWidgetRect::both(rect);
  return kids_.child.run_place(rect, ctx);
}

void SelectionBox::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  register_node_rect(rect, ctx);
  // The outline is cached by size: only a new size or scale tessellates again.
  orbgui::tessellate_rounded_rect(st.border_vertexs, Rect::from_size(rect_.size()), true,
                                  ctx.meta.view_scale.scale, kSelectionRadius, kSelectionStroke);
  if (kids_.child) kids_.child.run_prepare_render(rect, ctx);
}

void SelectionBox::render_impl(UiContextData& ctx) {
  if (kids_.child) kids_.child.run_render(ctx);
  if (!props_.selected || st.border_vertexs.vertexs.empty()) return;
  orbgui::BoxStyle outline;
  outline.border = {kSelectionStroke, orbgui::UiColor::primary()};
  orbgui::Renderers::draw_fill(outline, st.border_vertexs.vertexs, rect_.pos(), ctx);
}

void SelectionBox::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "SelectionBox")
      .field("ui_node", node)
      .field("st", st)
      .field("selected", props_.selected)
      .field("child", kids_.child)
      .finish();
}

// ---- SelectionBoxList ----------------------------------------------------------------

namespace {
orbgui::FlexColumn selection_rows_column() {
  orbgui::FlexContainerRawProps<orbgui::ChildList> p;
  p.flex = {orbgui::FlexMainSize::Min, orbgui::FlexMainAlign::Start,
            orbgui::FlexCrossAlign::Stretch};
  return orbgui::FlexColumn::new_list(std::move(p));
}
}  // namespace

SelectionBoxList::SelectionBoxList() : wg(selection_rows_column()) {}

SelectionBox* SelectionBoxList::row(size_t i) {
  auto& items = wg.props.children.items;
  if (i >= items.size()) return nullptr;
  return items[i].as_any_mut().downcast<SelectionBox>();
}

void SelectionBoxList::set_items(std::vector<UiWidgetBox> rows, std::optional<size_t> selected) {
  std::vector<UiWidgetBox> boxes;
  boxes.reserve(rows.size());
  for (UiWidgetBox& r : rows) {
    auto box = orbgui::make_widget<SelectionBox>(SelectionBoxProps{std::move(r), false});
    box.ui_node()->mark(false);
    boxes.push_back(std::move(box));
  }
  wg.props.children.items = std::move(boxes);
  // The column has a node apart from the list's own, so both are marked.
  wg.node.ptr->mark(true);
  wg.node.ptr->mark_need_update();
  node.ptr->mark(true);
  node.ptr->mark_need_update();
  // A selection only ever names a row that exists: a later `select` unselects it.
  st.selected = selected && *selected < len() ? selected : std::nullopt;
  // Drops a request left by an earlier `select`, which would otherwise scroll to a row of the new
  // set.
  scroll_pending_ = false;
  if (st.selected) row(*st.selected)->set_selected(true);
}

void SelectionBoxList::select(std::optional<size_t> index) {
  // With 3 rows, index 2 passes and index 3 becomes no selection.
  const std::optional<size_t> next = index && *index < len() ? index : std::nullopt;
  if (st.selected && st.selected != next) {
    if (SelectionBox* old = row(*st.selected)) old->set_selected(false);
  }
  st.selected = next;
  if (next) {
    row(*next)->set_selected(true);
    // Set also when the index did not change, which is how reselecting a row scrolls to it again.
    scroll_pending_ = true;
    node.ptr->mark(false);
  }
  node.ptr->mark_need_update();
}

void SelectionBoxList::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  register_node_rect(rect, ctx);
  wg.prepare_render(rect, ctx);
  // The exchange clears the flag before anything else is tested, so one `select` gives at most one
  // request, however many frames follow.
  if (!std::exchange(scroll_pending_, false) || !st.selected) return;
  if (SelectionBox* r = row(*st.selected))
    scroll_node_into_view(*r->node.ptr, kSelectionScrollMargin);
}

void SelectionBoxList::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "SelectionBoxList")
      .field("ui_node", node)
      .field("st", st)
      .field("wg", wg)
      .finish();
}

void scroll_node_into_view(orbgui::UiNode& node, float margin) {
  const Rect r = node.visible_rect();
  // Written as negated comparisons, so a NaN extent counts as empty too. Both extents have to be
  // empty to stop here: a rect 100 wide and 0 high still asks.
  if (!(r.width() > 0) && !(r.height() > 0)) return;
  orbgui::post_command(node, orbgui::UiEvent{orbgui::UiEventKind::BUBBLED, r.expand(margin)});
}

}  // namespace tarnoli::gui::widgets
