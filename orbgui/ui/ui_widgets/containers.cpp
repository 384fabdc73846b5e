/*
 * Gives child widgets rects derived from the view's visible area, and computes the padding, width
 * and text size of a dialog frame. A frame runs through layout, place, prepare and render; several
 * wrappers store the rects that place produced, because prepare hands them on to the child.
 * Relative items and an overlay on a base take no part in their parent's layout: they are laid
 * out, placed and prepared together during its prepare. Responsive splits its work as well,
 * raising a flag in prepare and running its callback at the next status change.
 */
#include "orbgui/ui/ui_widgets/containers.h"

#include <algorithm>
#include <cmath>

namespace orbgui {

namespace {

// Clamps v into [lo, hi]; an inverted range (a view too small) keeps the low bound.
float ctr_clamp_low(float v, float lo, float hi) {
  // std::clamp has undefined behaviour when hi is below lo, so the inverted range has to be
  // answered before it is called.
  if (hi < lo) return lo;
  return std::clamp(v, lo, hi);
}

// round() is half away from zero.
float ctr_round(float v) {
  return std::round(v);
}

}  // namespace

Rect visible_area(const UiContextMeta& meta) {
  return meta.safe_rect();
}

float content_side_margin(const UiContextMeta& meta) {
  return meta.view_scale.width >= 480 ? 16.0f : 6.0f;
}

// ---- Responsive ------------------------------------------------------------------------

Responsive::Responsive(ResponsiveProps p)
    : call_after_mounted(p.call_after_mounted),
      call_after_size_changed(p.call_after_size_changed),
      callback(std::move(p.callback)) {
  if (p.child) child_.emplace(std::move(*p.child));
  node.ptr->mark_need_update();
}

void Responsive::debug_fmt(std::string& out) const {
  out += "Responsive { callback: ";
  out += st.callback ? "true" : "false";
  out += ", last_size: ";
  orblib::write_debug(out, st.last_size);
  out += " }";
}

// Only records the wish and marks the node. The callback needs the ancestors and a UiContext,
// which prepare does not have, so on_status_change makes the call.
void Responsive::request_call() {
  st.callback = true;
  node.ptr->mark_need_update();
}

void Responsive::on_mounted(UiContext&) {
  if (call_after_mounted) request_call();
}

UnitLayoutRes Responsive::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  if (!child_) return {info.pos, {}};
  return child_->child.layout(info, meta);
}

UiWidgetRect Responsive::place_impl(const Rect& rect, UiContextData& ctx) {
  if (!child_) return UiWidgetRect::both(rect);
  return child_->child.place(rect, ctx);
}

void Responsive::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  const Size s = rect.reactive.size();
  // An empty last_size counts as a change, so the first prepare requests a call too. Sizes are
  // compared without positions: moving the widget requests nothing.
  if (!st.last_size || *st.last_size != s) {
    st.last_size = s;
    request_call();
  }
  if (child_) child_->child.prepare_render(rect, ctx);
}

void Responsive::reevaluate(UiWidgetAncestors& ancestors, UiContext& ctx) {
  // The callback may restyle the box itself and return false; a true result marks this widget's
  // own node in addition.
  if (callback && callback(*this, ancestors, ctx)) {
    node.ptr->mark(false);
    node.ptr->mark_need_update();
  }
}

void Responsive::on_status_change(UiWidgetAncestors& ancestors, UiContext& ctx) {
  if (!st.callback) return;
  // Cleared before the callback runs, so that a flag raised again during the call stays pending
  // for the next status change instead of being lost.
  st.callback = false;
  reevaluate(ancestors, ctx);
}

UiEventResult Responsive::handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                                       UiContext& ctx) {
  // Runs directly and leaves st.callback alone, so a request already pending still gets its own
  // call later. The event is handed back unconsumed for the other widgets.
  if (item->ev.kind == UiEventKind::VIEW_RESIZED) reevaluate(ancestors, ctx);
  return {UiEventResult::NOT_CONSUMED, std::move(item)};
}

// ---- RelativeTo ------------------------------------------------------------------------

Rect dialog_close_placement(const Rect& content, const UiContextMeta& meta, float s) {
  const Rect v = visible_area(meta);
  // With s = 24 in a view 800 wide, content ending at 780 asks for x = 792 and gets 800 - 12 - 24
  // = 764.
  const float x = ctr_clamp_low(content.right + 12, v.left + 12, v.right - 12 - s);
  // Content starting at y = 0 asks for -36 with s = 24 and is lowered to 12, where the button may
  // overlap the content.
  const float y = ctr_clamp_low(content.top - 12 - s, v.top + 12, v.bottom - 12 - s);
  return Rect::from_xywh(x, y, s, s);
}

RelativeTo::RelativeTo(RelativeToProps p) : props(std::move(p)) {
  // The other methods use the content without testing it, so an empty box has to stand in for a
  // missing one.
  if (!props.content) props.content = empty_box_new_boxed();
  node.ptr->mark_need_update();
}

const UiWidget& RelativeTo::Kids::get(size_t i) const {
  if (i >= len()) children_index_out_of_bounds(i, len());
  // Index 0 is the content, so item i sits at i - 1 in the vector; the check above keeps that
  // within bounds.
  return i == 0 ? static_cast<const UiWidget&>(p->content) : p->children[i - 1]->widget();
}
UiWidget& RelativeTo::Kids::get_mut(size_t i) {
  if (i >= len()) children_index_out_of_bounds(i, len());
  return i == 0 ? static_cast<UiWidget&>(p->content) : p->children[i - 1]->widget();
}

void RelativeTo::update_impl(UiContextData& ctx) {
  props.content.update(ctx);
  for (auto& item : props.children) item->widget().update(ctx);
}

void RelativeTo::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  register_node_rect(rect, ctx);
  props.content.run_prepare_render(rect, ctx);
  // Placement needs the content's final rect, which is known at this point. The items therefore do
  // not influence the size that layout reported.
  for (auto& item : props.children) item->prepare(item->placement(rect.reactive, ctx.meta), ctx);
}

void RelativeTo::render_impl(UiContextData& ctx) {
  // Content goes first, so that items overlapping it are drawn afterwards.
  props.content.run_render(ctx);
  for (auto& item : props.children) item->widget().run_render(ctx);
}

// ---- RelativeBox -----------------------------------------------------------------------

RelativeBox::RelativeBox(RelativeBoxProps p)
    : size(std::move(p.size)), on_layouted(std::move(p.on_layouted)), kids_(std::move(p.child)) {
  node.ptr->mark_need_update();
}

UnitLayoutRes RelativeBox::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  if (!kids_.child) return {};
  const UiLayoutInfo in = size ? size(kids_.child, info, meta) : info;
  return kids_.child.run_layout(in, meta);
}

UiWidgetRect RelativeBox::place_impl(const Rect& rect, UiContextData& ctx) {
  if (!kids_.child) return UiWidgetRect::both(rect);
  // Kept for prepare_render_impl, which passes these rects to the child and to on_layouted.
  child_rects_ = kids_.child.run_place(rect, ctx);
  return child_rects_;
}

void RelativeBox::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  register_node_rect(rect, ctx);
  if (!kids_.child) return;
  kids_.child.run_prepare_render(child_rects_, ctx);
  // Runs after the child's own prepare and on each prepare pass with a child, whether or not its
  // rects changed.
  if (on_layouted) on_layouted(kids_.child, child_rects_, ctx);
}

// ---- ContentWidth ----------------------------------------------------------------------

ContentWidth::ContentWidth(UiWidgetBox child) : kids_(std::move(child)) {
  if (!kids_.child) kids_.child = empty_box_new_boxed();
  node.ptr->mark_need_update();
}

UnitLayoutRes ContentWidth::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  const Rect v =
      Rect::from_pos_size(info.pos, {info.width, info.height}).clip_to(visible_area(meta));
  const float l = v.left, t = v.top, w = v.width();
  const float h = std::max(v.height() - 16, 0.0f);
  // A first layout with unlimited width finds the natural width; the second, at the bounded width,
  // gives the result. In a view 1000 wide a child of 2000 gets min(2000, 1000 - 16) = 984 at x =
  // 8.
  const float natural = kids_.child.run_layout({{l, t}, INFINITY, h}, meta).size.width;
  float width = std::min(natural, w - content_side_margin(meta));
  // Written as a negated comparison so that a NaN width becomes 0 too, along with the negative one
  // left when w is smaller than the margin.
  if (!(width > 0)) width = 0;
  return kids_.child.run_layout({{l + (w - width) * 0.5f, t}, width, h}, meta);
}

// ---- LayOver ---------------------------------------------------------------------------

LayOver::LayOver(LayOverProps p) : props(std::move(p)) {
  node.ptr->mark_need_update();
}

const UiWidget& LayOver::Kids::get(size_t i) const {
  if (i >= len()) children_index_out_of_bounds(i, len());
  // Without a base, index 0 falls through to the overlay. The length check guarantees that the
  // widget returned exists.
  return (i == 0 && p->base) ? p->base : p->over;
}
UiWidget& LayOver::Kids::get_mut(size_t i) {
  if (i >= len()) children_index_out_of_bounds(i, len());
  return (i == 0 && p->base) ? p->base : p->over;
}

void LayOver::update_impl(UiContextData& ctx) {
  if (props.base) props.base.update(ctx);
  if (props.over) props.over.update(ctx);
}

void LayOver::size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) {
  // With a base present the overlay's hints are not reported, just as its size does not count in
  // layout.
  if (UiWidgetBox* w = main_widget()) w->size_hints(meta, visit);
}

UnitLayoutRes LayOver::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  UiWidgetBox* w = main_widget();
  if (!w) return {};
  return w->run_layout(info, meta);
}

UiWidgetRect LayOver::place_impl(const Rect& rect, UiContextData& ctx) {
  // The overlay gets this full rect later, not the possibly different rects that the base returned
  // from place.
  rect_ = rect;
  UiWidgetBox* w = main_widget();
  if (!w) return UiWidgetRect::both(rect);
  base_rects_ = w->run_place(rect, ctx);
  return base_rects_;
}

void LayOver::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  register_node_rect(rect, ctx);
  if (props.base) {
    props.base.run_prepare_render(base_rects_, ctx);
    // Layout and place ran for the base alone, so the overlay goes through both here. In the
    // branch below it was the main widget and has its rects already.
    if (props.over) layout_place_prepare(props.over, rect_, ctx);
  } else if (props.over) {
    props.over.run_prepare_render(base_rects_, ctx);
  }
}

void LayOver::render_impl(UiContextData& ctx) {
  if (props.base) props.base.run_render(ctx);
  if (props.over) props.over.run_render(ctx);
}

// ---- SafeArea --------------------------------------------------------------------------

SafeAreaRaw::SafeAreaRaw(UiWidgetBox child) : kids_(std::move(child)) {
  if (!kids_.child) kids_.child = empty_box_new_boxed();
}

UnitLayoutRes SafeAreaRaw::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  const Rect r =
      Rect::from_pos_size(info.pos, {info.width, info.height}).clip_to(visible_area(meta));
  return kids_.child.run_layout({r.pos(), r.width(), r.height()}, meta);
}

UiWidgetRect SafeAreaRaw::place_impl(const Rect& rect, UiContextData& ctx) {
  // Clipped again because the rect comes from the parent and need not be the one layout returned.
  child_rects_ = kids_.child.run_place(rect.clip_to(visible_area(ctx.meta)), ctx);
  return child_rects_;
}

UiWidgetBox SafeArea::new_boxed(UiWidgetBox child) {
  if (!child) return empty_box_new_boxed();
  auto w = std::make_unique<SafeAreaRaw>(std::move(child));
  // Unlike the other constructors here, SafeAreaRaw's does not mark its node, so a marked one is
  // installed.
  w->node = WidgetNode(UiNode::new_marked());
  return UiWidgetBox(std::move(w));
}

// ---- DialogScaleRegion -----------------------------------------------------------------

DialogScaleRegion::DialogScaleRegion(UiWidgetBox wg) : kids_(std::move(wg)) {
  if (!kids_.child) kids_.child = empty_box_new_boxed();
  node.ptr->mark_need_update();
}

// ---- The dialog frame's callbacks -----------------------------------------------------

ResponsiveProps::Callback dialog_padding_callback(bool always) {
  return [always](Responsive& r, UiWidgetAncestors&, UiContext& ctx) {
    StyledBoxRaw* box = r.styled_box();
    if (!box) return false;
    const float width = ctx.data_unlocked().meta.view_scale.width;
    const BoxInsets want = (always || width >= 480) ? BoxInsets{8, 12, 8, 12} : BoxInsets{};
    // Marking only on a real difference keeps repeated calls from requesting an update each time.
    if (box->padding != want) {
      box->padding = want;
      box->node.ptr->mark(false);
      box->node.ptr->mark_need_update();
    }
    // The box's own node carries the marks, so reevaluate has nothing to add to the Responsive
    // node.
    return false;
  };
}

UiLayoutInfo dialog_width_input(const UiLayoutInfo& info, const UiContextMeta& meta, float q,
                                float k) {
  const Rect v =
      Rect::from_pos_size(info.pos, {info.width, info.height}).clip_to(visible_area(meta));
  const float w = v.width();
  // With q = 1.3 and k = 480, a width of 1300 gives 1000, 700 gives 538.46, and 400 raises 307.7
  // to 480 but is then capped at 400 - 6 = 394.
  const float width = std::min({w, w - content_side_margin(meta), std::max(w / q, k)});
  const float x = v.left + (w - width) * 0.5f;
  return {{ctr_round(x), ctr_round(v.top)},
          ctr_round(std::max(width, 0.0f)),
          ctr_round(std::max(v.bottom - v.top - 16, 0.0f))};
}

UiBoxLimits dialog_min_width_limits(const UiContextMeta& meta) {
  const float vw = meta.view_scale.width;
  // The minimum jumps at the limit: 280 for a view of 400, but 300 for one of 401.
  return {{vw <= 400 ? 0.7f * vw : 300.0f, INFINITY}, {0, INFINITY}};
}

void dialog_theme(UiContextMeta& meta) {
  // Edits a copy, so the theme it started from is unchanged. The pushed provider stays on meta
  // until the caller truncates the list to its earlier length.
  UiTheme t = meta.theme();
  t.text.font_size = 22.0f;
  meta.provide_theme(std::move(t));
}

}  // namespace orbgui
