/*
 * Sizes and positions a single child in four kinds of box, plus one that animates its size. Layout
 * measures the child and returns the box's size, place turns the stored measurement into rects,
 * and prepare hands these on, so the steps must run in that order. Two boxes move child work
 * later: the fixed-size box first lays its child out in prepare, and the transition box places its
 * child there. The transition box also reports a size that lags behind its child's, with prepare
 * starting a transition and ticks moving it on.
 */
#include "orbgui/ui/ui_widgets/layout_boxes.h"

#include <algorithm>
#include <cmath>

#include "orbgui/timer/timer_service.h"
#include "orbgui/ui/ui_view/view_anim.h"

namespace orbgui {

namespace {

// Along one axis: the child's part of [start, start + len) of size min(child, len), centred.
void centre_span(float start, float len, float child, float& out0, float& out1) {
  // The comparison is false for a NaN or infinite child, so such a child takes the whole span.
  // With start 10, len 100 and child 40, the span is 40 to 80.
  const float s = child < len ? child : len;
  out0 = start + (len - s) * 0.5f;
  out1 = out0 + s;
}

float lbox_dist2(Size a, Size b) {
  // Equal components give 0 without a subtraction, because INFINITY - INFINITY is NaN and would
  // make every later distance comparison false.
  const float dw = a.width == b.width ? 0 : a.width - b.width;
  const float dh = a.height == b.height ? 0 : a.height - b.height;
  return dw * dw + dh * dh;
}

// NaN is replaced first, since the last comparison could not catch it: {NaN, NaN} becomes {0,
// INFINITY}. Afterwards min <= max holds, which std::clamp in `merged_limits` requires.
void normalise_limit(LayoutDimLimit& l) {
  if (std::isnan(l.min)) l.min = 0;
  if (std::isnan(l.max)) l.max = INFINITY;
  if (l.max < l.min) l.max = l.min;
}

}  // namespace

UiWidgetBox empty_box_new_boxed() {
  return make_widget<EmptyBox>(UiNode::new_marked());
}

void filter_expand_hints(Axes expand, UiWidgetCore& child, const UiContextMeta& meta,
                         const SizeHintVisitor& visit) {
  // With no expanding axis the visitor is handed over unchanged, so hints of kind 0 do get through
  // here.
  if (expand.bits == 0) return child.size_hints(meta, visit);
  child.size_hints(meta, [&](const SizeHint& h) {
    if (h.kind == 0) return;
    // A fixed or maximum width would contradict a box that fills the width on offer. Minimum
    // widths still pass, because filling cannot undercut them.
    if (expand.horizontal() && (h.kind == SizeHint::FixedWidth || h.kind == SizeHint::MaxWidth)) {
      return;
    }
    if (expand.vertical() && (h.kind == SizeHint::FixedHeight || h.kind == SizeHint::MaxHeight)) {
      return;
    }
    visit(h);
  });
}

// ---- Center ----------------------------------------------------------------------------

Center::Center(CenterProps p) : expand(p.expand), kids_(std::move(p.child)) {
  // An empty child is replaced, so the other methods use the child without a null check.
  if (!kids_.child) kids_.child = empty_box_new_boxed();
  node.ptr->mark_need_update();
}

void Center::size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) {
  filter_expand_hints(expand, kids_.child, meta, visit);
}

UnitLayoutRes Center::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  child_size = kids_.child.run_layout(info, meta).size;
  Size s = child_size;
  // Only a finite bound can be filled; an infinite one leaves the child's size. The maximum keeps
  // a child that is larger than the bound from being cut here. A 40x20 child in 100 x INFINITY
  // gives 100x20.
  if (expand.horizontal() && std::isfinite(info.width)) s.width = std::max(s.width, info.width);
  if (expand.vertical() && std::isfinite(info.height)) s.height = std::max(s.height, info.height);
  return {info.pos, s};
}

UiWidgetRect Center::place_impl(const Rect& rect, UiContextData& ctx) {
  Rect r;
  // Relies on `child_size` from the latest layout; placing without a layout would centre a stale
  // size.
  centre_span(rect.left, rect.width(), child_size.width, r.left, r.right);
  centre_span(rect.top, rect.height(), child_size.height, r.top, r.bottom);
  child_rects = kids_.child.run_place(r, ctx);
  // The reactive area stays the box's own rect, while the visible area grows by what the child
  // shows outside it.
  return {rect, rect.union_with(child_rects.visible)};
}

void Center::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  register_node_rect(rect, ctx);
  kids_.child.run_prepare_render(child_rects, ctx);
}

// ---- Expand ----------------------------------------------------------------------------

Expand::Expand(ExpandProps p)
    : expand(p.expand), force_expand(p.force_expand), flex(p.flex), kids_(std::move(p.child)) {
  node.ptr->mark_need_update();
}

void Expand::size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) {
  // The weight is reported first and also without a child, so an empty box still takes part in
  // flex sharing.
  visit({SizeHint::Flex, flex, 0});
  if (kids_.child) filter_expand_hints(expand, kids_.child, meta, visit);
}

UnitLayoutRes Expand::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  // Without a child the measured size is zero, so an axis that does not expand collapses to 0.
  child_size = kids_.child ? kids_.child.run_layout(info, meta).size : Size{};
  Size s = child_size;
  if (expand.horizontal() && std::isfinite(info.width)) s.width = std::max(s.width, info.width);
  if (expand.vertical() && std::isfinite(info.height)) s.height = std::max(s.height, info.height);
  return {info.pos, s};
}

UiWidgetRect Expand::place_impl(const Rect& rect, UiContextData& ctx) {
  if (!kids_.child) return UiWidgetRect::both(rect);
  // The child sits at the top left. A forced axis gives it the full extent, any other its measured
  // size cut to the rect: a 40x20 child in {5, 5, 105, 65} with only the vertical axis forced gets
  // {5, 5, 45, 65}.
  const float w =
      force_expand.horizontal() ? rect.width() : std::min(child_size.width, rect.width());
  const float h =
      force_expand.vertical() ? rect.height() : std::min(child_size.height, rect.height());
  child_rects = kids_.child.run_place({rect.left, rect.top, rect.left + w, rect.top + h}, ctx);
  return {rect, rect.union_with(child_rects.visible)};
}

void Expand::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  register_node_rect(rect, ctx);
  if (kids_.child) kids_.child.run_prepare_render(child_rects, ctx);
}

// ---- SizedBoxRaw -----------------------------------------------------------------------

SizedBoxRaw::SizedBoxRaw(SizedBoxRawProps p) : size(p.size), kids_(std::move(p.child)) {
  node.ptr->mark_need_update();
}

UiWidgetBox SizedBoxRaw::with_child(Size size, UiWidgetBox child, bool center) {
  // The centring box expands on both axes, so it fills this box when laid out with its finite
  // size. It also swaps an empty child for an empty box, whereas without `center` an empty child
  // stays empty.
  if (center) child = make_widget<Center>(CenterProps{Axes::Both, std::move(child)});
  return make_widget<SizedBoxRaw>(SizedBoxRawProps{size, std::move(child)});
}

// The child's own hints are not consulted, since they cannot change the box's size.
void SizedBoxRaw::size_hints(const UiContextMeta&, const SizeHintVisitor& visit) {
  visit({SizeHint::FixedWidth, size.width, 0});
  visit({SizeHint::FixedHeight, size.height, 0});
}

void SizedBoxRaw::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  register_node_rect(rect, ctx);
  // Layout never touches the child, so this is where it is measured, placed and prepared in one
  // go, against the box's final rect.
  if (kids_.child) layout_place_prepare(kids_.child, rect.reactive, ctx);
}

// ---- LimitedBoxRawTopBottom ------------------------------------------------------------

UiBoxLimits LimitedBoxLimits::eval(const UiContextMeta& meta) const {
  UiBoxLimits l;
  if (const auto* fixed = std::get_if<UiBoxLimits>(&v)) {
    l = *fixed;
  } else if (const auto& cb = std::get<Callback>(v)) {
    l = cb(meta);
  }
  // Runs for fixed and callback limits alike, so callers can count on min <= max and no NaN.
  normalise_limit(l.width);
  normalise_limit(l.height);
  return l;
}

void LimitedBoxLimits::debug_fmt(std::string& out) const {
  if (const auto* fixed = std::get_if<UiBoxLimits>(&v)) {
    out += "Limits(";
    fixed->debug_fmt(out);
    out += ')';
  } else {
    out += "CbOneTwoFour";
  }
}

LimitedBoxRawTopBottom::LimitedBoxRawTopBottom(LimitedBoxRawProps p)
    : limits(std::move(p.limits)), kids_(std::move(p.child)) {
  node.ptr->mark_need_update();
}

// Starts from the box's own limits and folds in the child's bounds one by one in the order
// reported, so each hint is applied to the result of those before it. A null `pass` drops the
// other hints.
UiBoxLimits LimitedBoxRawTopBottom::merged_limits(const UiContextMeta& meta,
                                                  const SizeHintVisitor* pass) {
  UiBoxLimits l = limits.eval(meta);
  if (!kids_.child) return l;
  kids_.child.size_hints(meta, [&](const SizeHint& h) {
    // The range test relies on the six width and height bound kinds having consecutive values. A
    // NaN bound is dropped before it can reach std::clamp.
    if (std::isnan(h.value) && h.kind >= SizeHint::FixedWidth && h.kind <= SizeHint::MaxHeight) {
      return;
    }
    LayoutDimLimit* d = nullptr;
    switch (h.kind) {
      case SizeHint::MinWidth:
      case SizeHint::MaxWidth:
      case SizeHint::FixedWidth:
        d = &l.width;
        break;
      case SizeHint::MinHeight:
      case SizeHint::MaxHeight:
      case SizeHint::FixedHeight:
        d = &l.height;
        break;
      default:
        if (pass) (*pass)(h);
        return;
    }
    switch (h.kind) {
      case SizeHint::MinWidth:
      case SizeHint::MinHeight:
        d->min = std::max(d->min, h.value);
        break;
      case SizeHint::MaxWidth:
      case SizeHint::MaxHeight:
        d->max = std::min(d->max, h.value);
        break;
      default:
        // A fixed size collapses the range to one value inside it: 500 in {0, 300} gives {300,
        // 300}, and 5 in {10, 40} gives {10, 10}.
        d->min = d->max = std::clamp(h.value, d->min, d->max);
        break;
    }
    // Restores the order after each hint, so that the next clamp is valid. A minimum of 150
    // against a maximum of 100 ends as {150, 150}.
    normalise_limit(*d);
  });
  return l;
}

void LimitedBoxRawTopBottom::size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) {
  // The child's other hints reach `visit` during this call, ahead of the merged bounds below.
  const UiBoxLimits l = merged_limits(meta, &visit);
  report_dim_limit(l.width, true, visit);
  report_dim_limit(l.height, false, visit);
}

UnitLayoutRes LimitedBoxRawTopBottom::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  // Evaluated again at each layout, so a callback sees the current context without an update of
  // the box. Only the box's own limits are used to narrow the constraints here.
  const UiBoxLimits l = limits.eval(meta);
  UiLayoutInfo in = info;
  const auto narrow = [&in](const SizeHint& h) { fold_box_edit(in, h); };
  report_dim_limit(l.width, true, narrow);
  report_dim_limit(l.height, false, narrow);
  Size s = kids_.child ? kids_.child.run_layout_with_hints(in, meta).size : Size{};
  // The minimum is applied to the result, so a childless box with a minimum width of 200 is still
  // 200 wide. The maximum acts through the narrowed constraints.
  s.width = std::max(s.width, l.width.min);
  s.height = std::max(s.height, l.height.min);
  return {info.pos, s};
}

UiWidgetRect LimitedBoxRawTopBottom::place_impl(const Rect& rect, UiContextData& ctx) {
  if (kids_.child) kids_.child.run_place(rect, ctx);
  return UiWidgetRect::both(rect);
}

void LimitedBoxRawTopBottom::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  register_node_rect(rect, ctx);
  if (kids_.child) kids_.child.run_prepare_render(rect, ctx);
}

UiWidgetBox new_limited_box_boxed(UiWidgetBox child, float max_width) {
  LimitedBoxRawProps p;
  p.limits.v = UiBoxLimits{{0, max_width}, {0, INFINITY}};
  p.child = std::move(child);
  return make_widget<LimitedBoxRawTopBottom>(std::move(p));
}

// ---- SizeTransitionBox -----------------------------------------------------------------

double ease_in_out_cubic(double t) {
  // Both halves meet at 0.5 for t = 0.5. A quarter of the way gives 0.0625 and three quarters
  // 0.9375.
  if (t < 0.5) return 4 * t * t * t;
  const double u = 2 * t - 2;
  return (t - 1) * u * u + 1;
}

SizeTransitionBox::SizeTransitionBox(SizeTransitionBoxProps p)
    : lay_on_transition_size(p.lay_on_transition_size), kids_(std::move(p.child)) {
  if (!kids_.child) kids_.child = empty_box_new_boxed();
  node.ptr->mark_need_update();
}

void SizeTransitionBox::debug_fmt(std::string& out) const {
  out += "SizeTransitionBox { ch_size: ";
  st.ch_size.debug_fmt(out);
  out += ", last_size: ";
  st.last_size.debug_fmt(out);
  out += st.anim ? ", animating }" : " }";
}

// Before the first prepare there is no earlier size to ease from, so the child's size is shown at
// once. Later it is the animated size, or the last settled or placed one.
Size SizeTransitionBox::shown_size() const {
  if (!st.ever_layed) return st.ch_size;
  return st.anim ? st.anim->size : st.last_size;
}

UnitLayoutRes SizeTransitionBox::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  // The child is measured under the full constraints to learn the target, even while a smaller or
  // larger size is reported.
  st.ch_size = kids_.child.run_layout(info, meta).size;
  return {info.pos, shown_size()};
}

UiWidgetRect SizeTransitionBox::place_impl(const Rect& rect, UiContextData& ctx) {
  (void)ctx;
  // Kept for the clip in render. The child is placed in `prepare_at`, where it is known whether a
  // transition runs.
  rect_ = rect;
  return UiWidgetRect::both(rect);
}

void SizeTransitionBox::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  prepare_at(rect, ctx, ui_time_now());
}

void SizeTransitionBox::prepare_at(const UiWidgetRect& rect, UiContextData& ctx, uint64_t now_us) {
  register_node_rect(rect, ctx);
  const Rect r = rect.reactive;
  const Size s = r.size();
  st.last_size = s;
  // Read before the flag is set, so the first prepare cannot start a transition.
  const bool was_shown = st.ever_layed;
  st.ever_layed = true;
  // Compares squared distances: 0.04 is 0.2 squared, so smaller differences count as settled.
  if (was_shown && lbox_dist2(s, st.ch_size) > 0.04f) {
    if (st.anim) {
      if (st.anim->end != st.ch_size) {
        // A new target continues from the size now shown, which avoids a jump.
        st.anim->start = st.anim->size;
        st.anim->end = st.ch_size;
        // Far enough along: start the timing again; just begun: keep it.
        if (ease_in_out_cubic(st.anim->ctl.value) >= 0.1) {
          // The eased value passes 0.1 at about 29% of the duration; before that the running clock
          // is kept.
          st.anim->ctl.value = 0;
          begin(st.anim->ctl, now_us, *node.ptr);
        }
      }
    } else {
      const float tol = 0.2f / std::max(ctx.meta.view_scale.scale, 1e-6f);
      // Prevents a restart when the child still wants the size last settled on but the parent
      // placed the box at another. The tolerance shrinks with the view scale, to 0.1 at scale 2,
      // and the floor avoids dividing by zero.
      if (lbox_dist2(st.ch_size, st.last_end_ch_size) > tol * tol) {
        AnimationState a;
        a.size = a.start = s;
        a.end = st.ch_size;
        a.ctl.duration_us = anim_duration(ctx.meta);
        begin(a.ctl, now_us, *node.ptr);
        st.anim = a;
      }
    }
    const UiLayoutInfo in = lay_on_transition_size
                                ? UiLayoutInfo{r.pos(), s.width, s.height}
                                : UiLayoutInfo{r.pos(), st.ch_size.width, st.ch_size.height};
    const Rect child_rect = lay_on_transition_size ? r : Rect::from_pos_size(r.pos(), st.ch_size);
    // The result is discarded on purpose: storing it would replace the target in `ch_size` with a
    // size measured under transition constraints.
    kids_.child.run_layout(in, ctx.meta);
    // The clip must enclose both place and prepare, and be popped before returning.
    Renderers::push_region_clip(ctx, r.clip_to(Renderers::current_clip(ctx)));
    UiWidgetRect cr = kids_.child.run_place(child_rect, ctx);
    kids_.child.run_prepare_render(cr, ctx);
    Renderers::pop_region_clip(ctx);
    return;
  }
  st.last_end_ch_size = st.ch_size;
  UiWidgetRect cr = kids_.child.run_place(r, ctx);
  kids_.child.run_prepare_render(cr, ctx);
}

void SizeTransitionBox::on_tick(uint64_t now_us, UiWidgetAncestors&, UiContext&) {
  if (st.anim) {
    AnimationState& a = *st.anim;
    a.ctl.progress(now_us, node.ptr.get());
    const double c = ease_in_out_cubic(a.ctl.value);
    a.size.width = static_cast<float>(a.end.width * c + a.start.width * (1 - c));
    a.size.height = static_cast<float>(a.end.height * c + a.start.height * (1 - c));
    if (!a.ctl.running()) {
      // Both sizes take the end value so that the next layout shows it and prepare sees a settled
      // box. The reset comes last because `a` refers into the optional.
      st.last_end_ch_size = a.end;
      st.last_size = a.end;
      st.anim.reset();
    }
  }
  node.ptr->mark(false);
}

void SizeTransitionBox::render_impl(UiContextData& ctx) {
  const Rect clip = rect_.clip_to(Renderers::current_clip(ctx));
  const float scale = ctx.meta.view_scale.scale;
  // Returns before a clip is pushed, so nothing is left to pop.
  if (clip.width() * scale < 1 || clip.height() * scale < 1) return;
  RenderBuf& buf = Renderers::current(ctx);
  auto [prev, n] = RenderOps::push_clip(buf, ctx.render, clip);
  kids_.child.run_render(ctx);
  // The buffer is looked up again, so the pop goes to the one current after the child has
  // rendered.
  RenderOps::pop_clip(Renderers::current(ctx), ctx.render, prev, n);
}

}  // namespace orbgui
