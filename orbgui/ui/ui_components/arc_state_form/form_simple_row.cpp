/*
 * Lays out a form row of a label and an input, either side by side or with the input below. Layout
 * picks the arrangement, divides the width using the children's size hints and natural widths, and
 * stores both rectangles; placing reuses their sizes, and render preparation reuses the placed
 * rectangles. The passes therefore have to run in that order. Natural widths are cached in the
 * row's state, so choosing the arrangement and dividing the width share one measurement.
 */
#include "orbgui/ui/ui_components/arc_state_form/form_simple_row.h"

#include <algorithm>
#include <functional>

#include "orbgui/ui/ui_components/arc_state_form/verify_msg.h"
#include "orbgui/ui/ui_widgets/flex_container.h"

namespace orbgui {

namespace {

void form_row_fetch_hints(FormRowChildWidth& c, UiWidgetBox& w, const UiContextMeta& meta) {
  if (c.hints_computed) return;
  c.hints_computed = true;
  w.size_hints(meta, [&](const SizeHint& h) {
    // A NaN hint is ignored, so it cannot spoil the comparisons of min and max.
    if (std::isnan(h.value)) return;
    switch (h.kind) {
      case SizeHint::FixedWidth:
        c.min = c.max = h.value;
        break;
      case SizeHint::MinWidth:
        c.min = h.value;
        break;
      case SizeHint::MaxWidth:
        c.max = h.value;
        break;
      case SizeHint::Flex:
        // The first positive flex hint wins; later ones are ignored.
        if (!c.flex_set && h.value > 0) {
          c.flex_set = true;
          c.flex = h.value;
        }
        break;
      default:
        break;
    }
  });
}

float form_row_natural(FormRowChildWidth& c, UiWidgetBox& w, UiContextMeta& meta) {
  if (c.computed) return c.width;
  form_row_fetch_hints(c, w, meta);
  // Equal bounds already give the width, which saves a trial layout with unbounded space.
  if (c.min == c.max) {
    c.width = c.min;
  } else {
    c.width = w.layout({{0, 0}, INFINITY, INFINITY}, meta).size.width;
  }
  c.computed = true;
  return c.width;
}

// Small and Large rows choose without measuring; Normal ones only between 240 and 360.
bool form_row_up_down(FormRowWidthTy ty, float w, const std::function<float()>& lw,
                      const std::function<float()>& iw) {
  switch (ty) {
    case FormRowWidthTy::Large:
      return true;
    case FormRowWidthTy::Small:
      return false;
    case FormRowWidthTy::Normal:
      break;
  }
  if (w < 240) return true;
  if (w >= 360) return false;
  const float l = lw();
  // The input is measured only if the label leaves it less than 64. At w = 300 a label of 236
  // stays beside its input unmeasured; a label of 250 does so with an input of 40, but is stacked
  // with one of 60.
  if (l + 64 <= w) return false;
  return w < l + iw();
}

}  // namespace

void FormPreLaySharedState::debug_fmt(std::string& out) const {
  out += "FormPreLaySharedState(";
  orblib::write_debug(out, v);
  out += ")";
}

FormSimpleRow::FormSimpleRow(FormRowWidthTy width_ty, UiWidgetBox label, UiWidgetBox input)
    : st{width_ty, TwoChildren(std::move(label), std::move(input)), {}} {}

void FormSimpleRow::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "FormSimpleRow")
      .field("width_ty", static_cast<int>(st.width_ty))
      .field("st", st.st)
      .field("ui_node", node)
      .finish();
}

UnitLayoutRes FormSimpleRow::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  const float x = info.pos.x, y = info.pos.y, w = info.width, h = info.height;
  StateVals& s = st.st;
  UiWidgetBox& lab = label();
  UiWidgetBox& inp = input();
  s.lay_up_down = form_row_up_down(
      st.width_ty, w, [&] { return form_row_natural(s.label_max_w, lab, meta); },
      [&] { return form_row_natural(s.input_max_w, inp, meta); });

  if (s.lay_up_down) {
    const UnitLayoutRes l = lab.layout({{x, y}, w, h}, meta);
    const Rect lr = l.rect();
    const float top = lr.bottom + kFormRowGap;
    const UnitLayoutRes in = inp.layout({{lr.left, top}, x + w - lr.left, y + h - top}, meta);
    const Rect ir = in.rect();
    s.label_rects = lr;
    s.input_rects = ir;
    // The row reaches at least to the right edge of the offered width, even when the input is
    // narrower.
    const Rect row{lr.left, lr.top, std::max(ir.right, x + w), ir.bottom};
    return {row.pos(), row.size()};
  }

  const float a = w - kFormRowGap;
  // Written as a negation so that a NaN width also ends here.
  if (!(a > 0)) return {info.pos, {w, 0}};
  const float lw = form_row_natural(s.label_max_w, lab, meta);
  const float iw = form_row_natural(s.input_max_w, inp, meta);
  float lwid = 0, iwid = 0;
  FormRowChildWidth& ic = s.input_max_w;
  if (lw + iw <= a) {
    lwid = lw;
    iwid = iw;
  } else if (ic.hints_computed && ic.min == ic.max && a > ic.min + kFormRowGap) {
    // A fixed-width input keeps its width and the label takes the rest, provided that more than
    // the gap's width remains for it.
    iwid = ic.min;
    lwid = a - ic.min;
  } else {
    form_row_fetch_hints(s.label_max_w, lab, meta);
    const float lf = s.label_max_w.flex, inf_w = ic.flex;
    // Splits by flex, with at least a tenth for the input. For a = 200, natural widths 150 and 180
    // and flex 1 and 3, the input gets 150 and the label 50. The input also never falls below the
    // smallest of its natural width, 64 and half of a.
    const float share = std::max(inf_w / (lf + inf_w), 0.1f);
    iwid = std::max(std::min(share * a, iw), std::min({iw, 64.0f, a / 2}));
    lwid = std::min(a - iwid, lw);
  }
  // Space the label did not need goes to the input first, up to its natural width. With a = 200,
  // label 40, input 180 and equal flex, the split gives 40 and 100, and the remaining 60 raises
  // the input to 160.
  float left = a - lwid - iwid;
  if (left > 0) {
    const float gi = std::min(left, std::max(iw - iwid, 0.0f));
    iwid += gi;
    left -= gi;
    if (left > 0) lwid += std::min(left, std::max(lw - lwid, 0.0f));
  }
  lwid = std::max(lwid, std::min(lw, 32.0f));
  // The input is aligned to the right edge, but starts no earlier than one gap after the label,
  // which the minimum above may have widened.
  const float ix = std::max(x + lwid + kFormRowGap, x + w - iwid);
  const Rect lr = lab.layout({{x, y}, lwid, h}, meta).rect();
  const Rect ir = inp.layout({{ix, y}, iwid, h}, meta).rect();
  s.label_rects = lr;
  s.input_rects = ir;
  const Rect row = lr.union_with(ir);
  return {row.pos(), row.size()};
}

UiWidgetRect FormSimpleRow::place_impl(const Rect& rect, UiContextData& ctx) {
  const StateVals& s = st.st;
  // Only the sizes from layout are used; positions are worked out again from the rectangle given
  // here.
  Rect lr = Rect::from_pos_size(rect.pos(), s.label_rects.size());
  const Size is = s.input_rects.size();
  const float base = s.lay_up_down ? lr.left : lr.right + kFormRowGap;
  float top = s.lay_up_down ? lr.bottom + kFormRowGap : lr.top;
  // Right-aligned in both arrangements, unless that would cross the left limit.
  const float ileft = std::max(base, rect.right - is.width);
  Rect ir = Rect::from_pos_size({ileft, top}, is);
  if (!s.lay_up_down) {
    // Centres on one line: the shorter child moves down.
    const float dl = (ir.height() - lr.height()) / 2;
    // A label 20 high beside an input 32 high gives dl = 6, so the label moves down by 6. A
    // negative dl moves the input down instead, hence the subtraction.
    if (dl > 0) lr = Rect::from_pos_size({lr.left, lr.top + dl}, lr.size());
    if (dl < 0) ir = Rect::from_pos_size({ir.left, ir.top - dl}, ir.size());
  }
  label_placed_ = label().place(lr, ctx);
  input_placed_ = input().place(ir, ctx);
  return {label_placed_.reactive.union_with(input_placed_.reactive),
          label_placed_.visible.union_with(input_placed_.visible)};
}

void FormSimpleRow::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  register_node_rect(rect, ctx);
  // The children get the rectangles kept by place_impl, not the row's own.
  label().prepare_render(label_placed_, ctx);
  input().prepare_render(input_placed_, ctx);
}

void FormSimpleRow::render_impl(UiContextData& ctx) {
  label().render(ctx);
  input().render(ctx);
}

UiWidgetBox form_row_with_msg(FormRowWidthTy width_ty, UiWidgetBox label, UiWidgetBox input) {
  FlexContainerRawProps<ChildList> p;
  p.flex = {FlexMainSize::Min, FlexMainAlign::Start, FlexCrossAlign::Stretch};
  p.children.items.push_back(
      make_widget<FormSimpleRow>(width_ty, std::move(label), std::move(input)));
  // Added after the row, so the message appears below it in the vertical container.
  p.children.items.push_back(make_widget<VerifyMsgDisplay>());
  return make_widget<VerifyMsgArea>(
      FlexContainerRaw<UiAxisVertical, ChildList>::new_boxed(std::move(p)));
}

}  // namespace orbgui
