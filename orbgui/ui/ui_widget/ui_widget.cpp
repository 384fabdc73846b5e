/*
 * Holds the default widget behaviour, the owning box's pass entries, the child collections and two
 * small stock widgets. A box brackets each pass: it notes the provider length, lets the owned
 * widget provide for its subtree, runs that widget's entry and cuts the providers back, so
 * siblings do not see each other's values. Parents reach children through collections that end the
 * program on a bad index. A widget must be laid out before it is placed, and placed before it is
 * prepared.
 */
#include "orbgui/ui/ui_widget/ui_widget.h"

#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orblib/common/fatal.h"

namespace orbgui {

namespace {

class EmptyChildren final : public UiWidgetChildren {
 public:
  // A length of 0 keeps loops over the collection from reaching the getters below, which end the
  // program.
  size_t len() const override { return 0; }
  const UiWidget& get(size_t) const override {
    ORB_FATAL("internal error: entered unreachable code");
  }
  UiWidget& get_mut(size_t) override { ORB_FATAL("internal error: entered unreachable code"); }
};

}  // namespace

UiWidgetChildren& empty_children() {
  // Never deleted, so the reference stays valid even while other statics are being destroyed at
  // exit.
  static EmptyChildren* empty = new EmptyChildren();
  return *empty;
}

void children_index_out_of_bounds(size_t i, size_t len) {
  ORB_FATAL("index out of bounds: the len is {} but the index is {}", len, i);
}

void UiWidgetChildren::fmt(std::string& out) const {
  out += '[';
  for (size_t i = 0; i < len(); ++i) {
    if (i) out += ", ";
    get(i).fmt(out);
  }
  out += ']';
}

UiWidgetChildren& UiWidgetCore::children() {
  return empty_children();
}

// A leaf needs no override: its default collection is empty and the loop does nothing.
void UiWidgetCore::update_impl(UiContextData& ctx) {
  UiWidgetChildren& c = children();
  for (size_t i = 0; i < c.len(); ++i) c.get_mut(i).widget_mut().update(ctx);
}

UnitLayoutRes UiWidgetCore::layout_with_hints(UiLayoutInfo& info, UiContextMeta& meta) {
  // Hints are folded in the order the widget reports them, straight into the caller's `info`,
  // which stays changed after the call.
  size_hints(meta, [&info](const SizeHint& h) { fold_box_edit(info, h); });
  return layout(info, meta);
}

void UiWidgetCore::register_node_rect(const UiWidgetRect& rect, UiContextData& ctx) {
  RenderNodeSlot::register_rect(*ui_node(), rect.reactive, rect.visible, ctx);
}

UiEventResult UiWidgetCore::handle_event(UiEventItemBox item, UiWidgetAncestors&, UiContext&) {
  item.reset();
  ORB_FATAL("internal error: entered unreachable code: Widget: {}", widget_name());
}

void UiWidgetCore::on_tick(uint64_t, UiWidgetAncestors&, UiContext&) {
  ORB_FATAL("internal error: entered unreachable code: Widget: {}", widget_name());
}

// ---- UiWidgetBox ---------------------------------------------------------------------

void UiWidgetBox::fmt(std::string& out) const {
  // An empty box can be printed, whereas the forwarded calls need an owned widget.
  if (w_) {
    w_->fmt(out);
  } else {
    out += "None";
  }
}

void UiWidgetBox::run_update(UiContextData& ctx) {
  size_t n = ctx.meta.provider_len();
  core().provide_to_descendants(ctx.meta, UiProvidePhase::UPDATE);
  core().update(ctx);
  ctx.meta.truncate_providers(n);
}

UnitLayoutRes UiWidgetBox::run_layout(const UiLayoutInfo& info, UiContextMeta& meta) {
  // With 3 providers on entry and one pushed here, the owned entry starts at 4, and the cut below
  // returns the length to 3 for the next sibling.
  size_t n = meta.provider_len();
  core().provide_to_descendants(meta, UiProvidePhase::LAYOUT);
  UnitLayoutRes r = core().layout(info, meta);
  meta.truncate_providers(n);
  return r;
}

UnitLayoutRes UiWidgetBox::run_layout_with_hints(UiLayoutInfo& info, UiContextMeta& meta) {
  // Hints are read before `run_layout` provides anything, so they see the ancestors' values but
  // not those this widget provides.
  core().size_hints(meta, [&info](const SizeHint& h) { fold_box_edit(info, h); });
  return run_layout(info, meta);
}

UiWidgetRect UiWidgetBox::run_place(const Rect& rect, UiContextData& ctx) {
  size_t n = ctx.meta.provider_len();
  core().provide_to_descendants(ctx.meta, UiProvidePhase::PLACE);
  UiWidgetRect r = core().place(rect, ctx);
  ctx.meta.truncate_providers(n);
  return r;
}

void UiWidgetBox::run_prepare_render(const UiWidgetRect& rect, UiContextData& ctx) {
  size_t n = ctx.meta.provider_len();
  // Preparing uses the LAYOUT phase, so whatever a widget provides for layout is provided here
  // too.
  core().provide_to_descendants(ctx.meta, UiProvidePhase::LAYOUT);
  core().prepare_render(rect, ctx);
  ctx.meta.truncate_providers(n);
}

void UiWidgetBox::run_render(UiContextData& ctx) {
  size_t n = ctx.meta.provider_len();
  core().provide_to_descendants(ctx.meta, UiProvidePhase::RENDER);
  core().render(ctx);
  ctx.meta.truncate_providers(n);
}

// ---- Children kinds ------------------------------------------------------------------

const UiWidget& OneChild::get(size_t i) const {
  // An empty box still counts as one child, so it must be filled before a pass reaches it.
  if (i != 0) children_index_out_of_bounds(i, 1);
  return child;
}
UiWidget& OneChild::get_mut(size_t i) {
  if (i != 0) children_index_out_of_bounds(i, 1);
  return child;
}

const UiWidget& OptionalChild::get(size_t i) const {
  // Index 0 is refused too when there is no child, in step with a length of 0.
  if (i != 0 || !child) ORB_FATAL("internal error: entered unreachable code");
  return child;
}
UiWidget& OptionalChild::get_mut(size_t i) {
  if (i != 0 || !child) ORB_FATAL("internal error: entered unreachable code");
  return child;
}

const UiWidget& ChildList::get(size_t i) const {
  if (i >= items.size()) children_index_out_of_bounds(i, items.size());
  return items[i];
}
// The reference points into the vector, so it must not be kept across an insertion or removal.
UiWidget& ChildList::get_mut(size_t i) {
  if (i >= items.size()) children_index_out_of_bounds(i, items.size());
  return items[i];
}

// ---- Child calls ---------------------------------------------------------------------

UiWidgetRect layout_place_prepare(UiWidget& widget, const Rect& rect, UiContextData& ctx) {
  UiWidgetCore& w = widget.widget_mut();
  // The returned size is dropped, but the call matters because widgets may keep results for
  // placing. A rect of 10, 20, 110, 50 gives position 10, 20, width 100 and height 30.
  w.layout(UiLayoutInfo{rect.pos(), rect.width(), rect.height()}, ctx.meta);
  UiWidgetRect placed = w.place(rect, ctx);
  // Gets the rects that placing returned, which may differ from the one passed in.
  w.prepare_render(placed, ctx);
  return placed;
}

UiWidgetRect place_child_with_offset(const Rect& rect, UiWidget& child, UiContextData& ctx) {
  return layout_place_prepare(child, rect, ctx);
}

// ---- Stock widgets -------------------------------------------------------------------

UnitLayoutRes EmptyBox::layout_impl(const UiLayoutInfo& info, UiContextMeta&) {
  // Works on a copy because `info` is const. The position comes from that copy after the fold; the
  // size is zero regardless.
  UiLayoutInfo li = info;
  const SizeHint zero[] = {{SizeHint::FixedWidth, 0, 0}, {SizeHint::FixedHeight, 0, 0}};
  fold_box_edits(li, zero, 2);
  return {li.pos, {0, 0}};
}

void EmptyBox::size_hints(const UiContextMeta&, const SizeHintVisitor& visit) {
  visit({SizeHint::FixedWidth, 0, 0});
  visit({SizeHint::FixedHeight, 0, 0});
}

UnitLayoutRes OptionWidget::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  if (!children_.child) return {info.pos, {0, 0}};
  return children_.child.layout(info, meta);
}

UiWidgetRect OptionWidget::place_impl(const Rect& rect, UiContextData& ctx) {
  // Without a child the whole rect is returned as both the reactive and the visible one, although
  // layout reported zero size.
  if (!children_.child) return UiWidgetRect::both(rect);
  return children_.child.place(rect, ctx);
}

// Replaces the base body, which registers a node rect; here only the child is prepared, and an
// empty option registers nothing.
void OptionWidget::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  if (children_.child) children_.child.prepare_render(rect, ctx);
}

void OptionWidget::render_impl(UiContextData& ctx) {
  if (children_.child) children_.child.render(ctx);
}

void OptionWidget::size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) {
  if (children_.child) children_.child.size_hints(meta, visit);
}

// The box owns a real widget, so passes can run on it, unlike a default-constructed box with no
// core.
UiWidgetBox boxed_none_widget() {
  return make_widget<OptionWidget>();
}

NodeHandleState NodeHandleState::new_state() {
  // The placeholder is built around a fresh marked node, so the state has a node from the start.
  return NodeHandleState{make_widget<EmptyBox>(UiNode::new_marked())};
}

}  // namespace orbgui
