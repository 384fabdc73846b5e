/*
 * Computes rectangles from their edges and narrows layout boxes by size hints, treating the
 * horizontal and vertical axes separately through shared helpers. Rect operations return a new
 * value, while the fold functions edit the layout info in place, one hint after another. The bound
 * functions work the other way, turning a minimum and maximum into hints that go straight to a
 * visitor.
 */
#include "orbgui/ui/ui_geometry/common.h"

#include <algorithm>
#include <cmath>

namespace orbgui {

namespace {

// [p, q) and [r, s) intersect; an empty span is the point it starts at.
bool spans_intersect(float p, float q, float r, float s) {
  // Ends are exclusive, so [0, 10) and [10, 20) don't intersect, and neither do two empty spans,
  // even at the same point.
  if (p == q) return r <= p && p < s;
  if (r == s) return p <= r && r < q;
  return p < s && q > r;
}

// An inverted pair collapses to its midpoint.
void repair_axis(float& a, float& b) {
  if (a > b) {
    float m = (a + b) * 0.5f;
    a = m;
    b = m;
  }
}

}  // namespace

void clip_span(float a0, float a1, float b0, float b1, float& out0, float& out1) {
  if (b0 > a1) {
    out0 = out1 = a1;
  } else if (b1 < a0) {
    out0 = out1 = a0;
  } else {
    out0 = std::max(a0, b0);
    out1 = std::min(a1, b1);
  }
}

// A negative size extends backwards: x 10 with w -4 gives left 6 and right 10.
Rect Rect::from_xywh(float x, float y, float w, float h) {
  return {std::min(x, x + w), std::min(y, y + h), std::max(x, x + w), std::max(y, y + h)};
}

Rect Rect::from_center_size(Offset c, Size s) {
  return from_xywh(c.x - s.width * 0.5f, c.y - s.height * 0.5f, s.width, s.height);
}

bool Rect::overlaps(const Rect& o) const {
  return spans_intersect(left, right, o.left, o.right) &&
         spans_intersect(top, bottom, o.top, o.bottom);
}

// Gives 0 for overlap, 1 when within the clip's shorter side of it, and 2 beyond that. For a clip
// 100 wide and 40 high at the origin, a rect level with it starting at x 139 gives 1, and at x 140
// gives 2.
uint8_t Rect::proximity(const Rect& clip) const {
  if (overlaps(clip)) return 0;
  float cw = clip.width(), ch = clip.height();
  // The width when the comparison is undecided by a NaN.
  float m = ch < cw ? ch : cw;
  Rect grown{clip.left - m, clip.top - m, clip.right + m, clip.bottom + m};
  repair_axis(grown.left, grown.right);
  repair_axis(grown.top, grown.bottom);
  return grown.overlaps(*this) ? 1 : 2;
}

// An empty rect still counts as a position, so joining one at the origin stretches the result to
// reach it.
Rect Rect::union_with(const Rect& o) const {
  return {std::min(left, o.left), std::min(top, o.top), std::max(right, o.right),
          std::max(bottom, o.bottom)};
}

Rect Rect::clip_to(const Rect& clip) const {
  Rect r;
  clip_span(left, right, clip.left, clip.right, r.left, r.right);
  clip_span(top, bottom, clip.top, clip.bottom, r.top, r.bottom);
  return r;
}

// A negative d shrinks, and edges that cross meet in the middle: 0..10 with d -8 becomes 8..2,
// then 5..5.
Rect Rect::expand(float d) const {
  Rect r{left - d, top - d, right + d, bottom + d};
  repair_axis(r.left, r.right);
  repair_axis(r.top, r.bottom);
  return r;
}

Rect Rect::inset(const BoxInsets& in) const {
  Rect r{left + in.left, top + in.top, right - in.right, bottom - in.bottom};
  repair_axis(r.left, r.right);
  repair_axis(r.top, r.bottom);
  return r;
}

float round_to_px(float v, float scale) {
  float inv = 1.0f / scale;
  return std::round(v * scale) * inv;  // std::round: halves away from zero
}

// Edges are rounded, not the size, so rects sharing an edge still share it afterwards. The size
// can change: at scale 1, 0.4..1.6 becomes 0..2.
Rect Rect::round_to_px(float scale) const {
  float inv = 1.0f / scale;
  float l = std::round(left * scale) * inv, r = std::round(right * scale) * inv;
  float t = std::round(top * scale) * inv, b = std::round(bottom * scale) * inv;
  return {std::min(l, r), std::min(t, b), std::max(l, r), std::max(t, b)};
}

// An infinite extent means unconstrained, so the content decides that axis.
Size UiLayoutInfo::resolve_size(Size content) const {
  return {std::isinf(width) ? content.width : width, std::isinf(height) ? content.height : height};
}

namespace {

// min(bound, v), keeping the bound when v is NaN.
float cap(float bound, float v) {
  return v < bound ? v : bound;
}

void offset_axis(float& extent, float& pos, float v) {
  // An unbounded axis keeps its position too, not just its extent.
  if (!std::isfinite(extent)) return;
  // The extent stops at zero but the position moves by the full v: extent 10 with v 15 leaves 0,
  // moved by 15.
  extent = std::max(extent - v, 0.0f);
  pos += v;
}

}  // namespace

// Fixed and maximum hints both only lower the extent, so a fixed width of 80 in a box of 50 leaves
// 50.
void fold_box_edit(UiLayoutInfo& info, const SizeHint& hint) {
  switch (hint.kind) {
    case SizeHint::FixedWidth:
    case SizeHint::MaxWidth:
      info.width = cap(info.width, hint.value);
      break;
    case SizeHint::FixedHeight:
    case SizeHint::MaxHeight:
      info.height = cap(info.height, hint.value);
      break;
    case SizeHint::HOffset:
      offset_axis(info.width, info.pos.x, hint.value);
      break;
    case SizeHint::VOffset:
      offset_axis(info.height, info.pos.y, hint.value);
      break;
    default:
      break;
  }
}

// Order matters: from width 100, a maximum of 50 then an offset of 10 leaves 40, but the reverse
// leaves 50.
void fold_box_edits(UiLayoutInfo& info, const SizeHint* hints, size_t count) {
  for (size_t i = 0; i < count; ++i) fold_box_edit(info, hints[i]);
}

namespace {

// Relies on the hint kinds being numbered fixed, minimum, maximum in a row for each axis. Equality
// is tested first, so two equal infinities still give a fixed hint.
void bound_hints(float min, float max, uint32_t fixed, const SizeHintVisitor& visit) {
  if (min == max) {
    visit({fixed, min, 0});
  } else if (std::isinf(min) && min > 0) {
    return;
  } else if (std::isinf(max) && max > 0) {
    visit({fixed + 1, min, 0});
  } else {
    visit({fixed + 1, min, 0});
    visit({fixed + 2, max, 0});
  }
}

}  // namespace

void width_bound_hints(float min, float max, const SizeHintVisitor& visit) {
  bound_hints(min, max, SizeHint::FixedWidth, visit);
}

void height_bound_hints(float min, float max, const SizeHintVisitor& visit) {
  bound_hints(min, max, SizeHint::FixedHeight, visit);
}

void forward_size_hints_with_base(float base_width, float base_height, const SizeHint* hints,
                                  size_t count, const SizeHintVisitor& visit) {
  for (size_t i = 0; i < count; ++i) {
    // Works on a copy, so the caller's hints stay unchanged; with a base width of 8, a maximum
    // width of 100 goes out as 108, and kinds outside both ranges pass as they are.
    SizeHint h = hints[i];
    if (h.kind >= SizeHint::FixedWidth && h.kind <= SizeHint::MaxWidth) {
      h.value += base_width;
    } else if (h.kind >= SizeHint::FixedHeight && h.kind <= SizeHint::MaxHeight) {
      h.value += base_height;
    }
    visit(h);
  }
}

}  // namespace orbgui
