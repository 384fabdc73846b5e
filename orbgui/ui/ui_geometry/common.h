// The small geometry records the view tree passes around, in logical units (origin top
// left, y downwards), and the size hints through which a widget narrows its layout input.
//
//   UiLayoutInfo info{{0, 0}, 15, INFINITY};
//   SizeHint h{SizeHint::HOffset, 10.0f};
//   fold_box_edits(info, &h, 1);   // width 5, pos.x 10
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "orblib/common/debug_text.h"

namespace orbgui {

struct Size {
  float width = 0;
  float height = 0;
  friend bool operator==(const Size&, const Size&) = default;
  ORB_DEBUG_FIELDS(Size, width, height)
};

struct Offset {
  float x = 0;
  float y = 0;
  friend bool operator==(const Offset&, const Offset&) = default;
  ORB_DEBUG_FIELDS(Offset, x, y)
};

struct BoxInsets {
  float top = 0;
  float right = 0;
  float bottom = 0;
  float left = 0;

  // (left + right, top + bottom).
  Size total() const { return {left + right, top + bottom}; }
  bool is_zero() const { return top == 0 && right == 0 && bottom == 0 && left == 0; }
  friend bool operator==(const BoxInsets&, const BoxInsets&) = default;
  ORB_DEBUG_FIELDS(BoxInsets, top, right, bottom, left)
};

struct BorderRadius {
  float tl = 0;
  float tr = 0;
  float bl = 0;
  float br = 0;

  static BorderRadius all(float r) { return {r, r, r, r}; }
  friend bool operator==(const BorderRadius&, const BorderRadius&) = default;
  ORB_DEBUG_FIELDS(BorderRadius, tl, tr, bl, br)
};

// The intersection of the spans [a0, a1] and [b0, b1]; an empty one collapses to a point
// at the end of `a` nearest to `b`.
void clip_span(float a0, float a1, float b0, float b1, float& out0, float& out1);

struct Rect {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;

  static Rect from_size(Size s) { return {0, 0, s.width, s.height}; }
  // Ordered whatever the signs of w and h.
  static Rect from_xywh(float x, float y, float w, float h);
  static Rect from_pos_size(Offset pos, Size s) {
    return from_xywh(pos.x, pos.y, s.width, s.height);
  }
  static Rect from_center_size(Offset c, Size s);

  float width() const { return right - left; }
  float height() const { return bottom - top; }
  Size size() const { return {right - left, bottom - top}; }
  Offset pos() const { return {left, top}; }
  Offset center() const { return {(left + right) * 0.5f, (top + bottom) * 0.5f}; }
  // Half-open: points on the right and bottom edges are outside.
  bool contains(float x, float y) const { return left <= x && x < right && top <= y && y < bottom; }
  // Both spans intersect; an empty span counts as the point it starts at.
  bool overlaps(const Rect& o) const;
  // 0 overlapping `clip`, 1 within one clip extent of it, 2 farther.
  uint8_t proximity(const Rect& clip) const;
  Rect union_with(const Rect& o) const;
  static Rect union_of(const Rect& a, const Rect& b) { return a.union_with(b); }
  // Per-axis intersection (`clip_span`).
  Rect clip_to(const Rect& clip) const;
  // Grows by d on every side; an inverted axis collapses to its midpoint.
  Rect expand(float d) const;
  // Shrinks by d on every side; an inverted axis collapses to its midpoint.
  Rect inset_by(float d) const { return expand(-d); }
  // Shrinks by the insets, kept ordered.
  Rect inset(const BoxInsets& in) const;
  // A rect of size s centred on this one.
  Rect centered_in(Size s) const { return from_center_size(center(), s); }
  Rect translated(Offset d) const { return {left + d.x, top + d.y, right + d.x, bottom + d.y}; }
  // Each edge snapped to the physical grid (half away from zero), then ordered.
  Rect round_to_px(float scale) const;

  friend bool operator==(const Rect&, const Rect&) = default;
  ORB_DEBUG_FIELDS(Rect, left, top, right, bottom)
};

// Field-less markers of the main axis of axis-generic containers.
struct UiAxisHorizontal {};
struct UiAxisVertical {};

// The layout input: where the widget goes and its bounds (+infinity: unbounded).
struct UiLayoutInfo {
  Offset pos;
  float width = 0;
  float height = 0;

  // The final size: each unbounded side replaced by the content's.
  Size resolve_size(Size content) const;
  friend bool operator==(const UiLayoutInfo&, const UiLayoutInfo&) = default;
  ORB_DEBUG_FIELDS(UiLayoutInfo, pos, width, height)
};

// The layout result: position and size.
struct UnitLayoutRes {
  Offset pos;
  Size size;

  Rect rect() const { return Rect::from_pos_size(pos, size); }
  friend bool operator==(const UnitLayoutRes&, const UnitLayoutRes&) = default;
  ORB_DEBUG_FIELDS(UnitLayoutRes, pos, size)
};

// The place result: where the widget takes pointer input and where it draws.
struct UiWidgetRect {
  Rect reactive;
  Rect visible;

  static UiWidgetRect both(const Rect& r) { return {r, r}; }
  // a's reactive rect, the union of both visible rects.
  static UiWidgetRect union_visible(const UiWidgetRect& a, const UiWidgetRect& b) {
    return {a.reactive, a.visible.union_with(b.visible)};
  }
  friend bool operator==(const UiWidgetRect&, const UiWidgetRect&) = default;
  ORB_DEBUG_FIELDS(UiWidgetRect, reactive, visible)
};

// One size hint (12 bytes). Kinds 1 and 2 are the flex layout's: `Flex` a weight, `Shrink`
// a shrink factor with its axes in `aux` (2: main, 1: cross; both when both set);
// `fold_box_edits` ignores them.
struct SizeHint {
  enum : uint32_t {
    Flex = 1,
    Shrink = 2,
    FixedWidth = 3,
    MinWidth = 4,
    MaxWidth = 5,
    FixedHeight = 6,
    MinHeight = 7,
    MaxHeight = 8,
    HOffset = 9,
    VOffset = 10,
  };
  uint32_t kind = 0;
  float value = 0;
  uint32_t aux = 0;

  static constexpr uint32_t kShrinkCross = 1;
  static constexpr uint32_t kShrinkMain = 2;

  friend bool operator==(const SizeHint&, const SizeHint&) = default;
  ORB_DEBUG_FIELDS(SizeHint, kind, value, aux)
};
static_assert(sizeof(SizeHint) == 12);

// What a widget's `size_hints` reports to.
using SizeHintVisitor = std::function<void(const SizeHint&)>;

// Applies one hint to the layout info (see SizeHint); NaN amounts leave bounds alone.
void fold_box_edit(UiLayoutInfo& info, const SizeHint& hint);
// Applies `count` hints in order.
void fold_box_edits(UiLayoutInfo& info, const SizeHint* hints, size_t count);
// Reports width bounds (min, max) as hints: one fixed, a minimum, a maximum, or both.
void width_bound_hints(float min, float max, const SizeHintVisitor& visit);
void height_bound_hints(float min, float max, const SizeHintVisitor& visit);
// Passes each hint on with the base width added to kinds 3 to 5, the base height to 6 to 8.
void forward_size_hints_with_base(float base_width, float base_height, const SizeHint* hints,
                                  size_t count, const SizeHintVisitor& visit);

// round(v × scale) / scale with halves away from zero.
float round_to_px(float v, float scale);

}  // namespace orbgui
