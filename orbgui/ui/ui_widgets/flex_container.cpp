/*
 * Lays out child widgets in a row or a column, with one set of functions for both: the flag `v`
 * turns sizes, offsets and limits into main and cross parts, and is true when the main axis is
 * vertical. `update` gathers the children's hints into limits and sums, `size_hints` reports those
 * sums to the parent, `layout` turns them into child sizes and positions, `place` fits the result
 * into the final rectangle, and `prepare_children` passes on the rectangles `place` stored. They
 * are meant to run in that order, since each reads what the earlier ones left in
 * `FlexContainerState`. A finished layout is kept there and reused until hints, properties or the
 * offered size change.
 */
#include "orbgui/ui/ui_widgets/flex_container.h"

#include <algorithm>
#include <cmath>

namespace orbgui {

namespace {

// Start value for the search for the smallest cross shrink. It has to be finite, because
// `apply_hint` drops a shrink value that is not, and a container without children reports this
// one.
constexpr float kFlexLargestFinite = 3.4028235e38f;
constexpr float kFlexSizeTolerance2 = 0.04f;  // 0.2 units, squared

// Main and cross components of sizes, offsets and limits along the flag.
float fx_main_of(bool v, Size s) {
  return v ? s.height : s.width;
}
float fx_cross_of(bool v, Size s) {
  return v ? s.width : s.height;
}
float fx_main_of(bool v, Offset o) {
  return v ? o.y : o.x;
}
float fx_cross_of(bool v, Offset o) {
  return v ? o.x : o.y;
}
// Gives the working limit, which `layout` narrows and fixes as it goes. The `rule_` limits keep
// what the hints asked for.
LayoutDimLimit& fx_main_lim(bool v, FlexLays& l) {
  return v ? l.height : l.width;
}
const LayoutDimLimit& fx_main_lim(bool v, const FlexLays& l) {
  return v ? l.height : l.width;
}
const LayoutDimLimit& fx_cross_lim(bool v, const FlexLays& l) {
  return v ? l.width : l.height;
}
void fx_set_main(bool v, Size& s, float m) {
  (v ? s.height : s.width) = m;
}
void fx_set_cross(bool v, Size& s, float c) {
  (v ? s.width : s.height) = c;
}
void fx_set_main(bool v, Offset& o, float m) {
  (v ? o.y : o.x) = m;
}
void fx_set_cross(bool v, Offset& o, float c) {
  (v ? o.x : o.y) = c;
}
Size fx_size_of(bool v, float cross, float main) {
  return v ? Size{cross, main} : Size{main, cross};
}
UiLayoutInfo fx_info_of(bool v, Offset pos, float cross, float main) {
  Size s = fx_size_of(v, cross, main);
  return {pos, s.width, s.height};
}
float fx_main_fallback(bool v, const UiContextMeta& m) {
  return v ? m.fallback_height : m.fallback_width;
}
float fx_cross_fallback(bool v, const UiContextMeta& m) {
  return v ? m.fallback_width : m.fallback_height;
}

// Squared distance between two sizes; equal components (infinite ones too) count as 0.
float flex_dist2(Size a, Size b) {
  // The equality test comes first because infinity minus infinity is NaN, and a NaN distance would
  // compare as within tolerance.
  float dw = a.width == b.width ? 0 : a.width - b.width;
  float dh = a.height == b.height ? 0 : a.height - b.height;
  return dw * dw + dh * dh;
}

// Space taken by the gaps between n children: 3 children with a gap of 6 give 12. The test for n >
// 1 also keeps `n - 1` from wrapping around when there are no children.
float fx_gap_term(float g, size_t n) {
  return g != 0 && n > 1 ? g * static_cast<float>(n - 1) : 0;
}

// Looks through a box that owns another widget, so that hints, layout and placing go straight to
// the inner widget. The reference is borrowed from the child list and is valid only as long as
// that widget lives.
UiWidgetCore& fx_core_of(UiWidget& w) {
  if (auto* b = dynamic_cast<UiWidgetBox*>(&w); b && b->owned()) return b->owned()->widget_mut();
  return w.widget_mut();
}

// Re-reads the children's widgets when the count moved since update.
void fx_bind(FlexContainerState& st, UiWidgetChildren& kids) {
  // Bounded by the shorter of the two lists, so a child count that differs from the stored one
  // never indexes past either end.
  const size_t n = std::min(kids.len(), st.child_lays.size());
  for (size_t i = 0; i < n; ++i) st.child_lays[i].core = &fx_core_of(kids.get_mut(i));
}

// Lays the child out with its hints folded into a copy of `info`; the resulting size.
Size fx_measure(ChildLay& c, UiLayoutInfo info, UiContextMeta& meta) {
  return c.core->layout_with_hints(info, meta).size;
}

// Keeps min <= max by capping the new minimum: with limits 0 to 100, a minimum of 150 gives 100 to
// 100. The limit then counts as fixed and later minimum or maximum hints leave it alone.
void fx_set_lim_min(LayoutDimLimit& l, float v) {
  if (l.fixed()) return;
  l.min = v < l.max ? v : l.max;
}
void fx_set_lim_max(LayoutDimLimit& l, float v) {
  if (l.fixed()) return;
  l.max = v > l.min ? v : l.min;
}

// Layout step 9 (and place step 1): main positions from `start_main` along the children.
void fx_position_main(bool v, FlexContainerState& st, FlexMainAlign align, float g, float leftover,
                      float start_main, float cross_pos) {
  const size_t n = st.child_lays.size();
  // An unbounded or NaN leftover cannot be shared out, so the children are packed from the start
  // with the plain gap.
  if (!std::isfinite(leftover)) leftover = 0;
  FlexGapStart gs = flex_gap_and_start(align, n, g, leftover);
  float p = start_main + gs.start;
  for (ChildLay& c : st.child_lays) {
    fx_set_cross(v, c.pos, cross_pos);
    fx_set_main(v, c.pos, p);
    p += fx_main_of(v, c.size) + gs.gap;
  }
}

}  // namespace

void report_dim_limit(LayoutDimLimit l, bool width, const SizeHintVisitor& visit) {
  const uint32_t fixed = width ? SizeHint::FixedWidth : SizeHint::FixedHeight;
  const uint32_t lo = width ? SizeHint::MinWidth : SizeHint::MinHeight;
  const uint32_t hi = width ? SizeHint::MaxWidth : SizeHint::MaxHeight;
  // Tested before the infinite cases, so equal bounds are reported as a fixed size even when both
  // are infinite. After that an infinite minimum reports nothing, and an infinite maximum leaves
  // only the minimum to report.
  if (l.min == l.max) {
    visit({fixed, l.min, 0});
  } else if (std::isinf(l.min) && l.min > 0) {
    return;
  } else if (std::isinf(l.max) && l.max > 0) {
    visit({lo, l.min, 0});
  } else {
    visit({lo, l.min, 0});
    visit({hi, l.max, 0});
  }
}

void debug_fmt(std::string& out, FlexMainSize v) {
  // The remainder keeps the index inside the table for an out-of-range enum value.
  static constexpr const char* kNames[] = {"Max", "Min", "NoSpace"};
  out += kNames[static_cast<uint8_t>(v) % 3];
}
void debug_fmt(std::string& out, FlexMainAlign v) {
  static constexpr const char* kNames[] = {"Start", "Center", "End", "SpaceAround", "SpaceBetween"};
  out += kNames[static_cast<uint8_t>(v) % 5];
}
void debug_fmt(std::string& out, FlexCrossAlign v) {
  static constexpr const char* kNames[] = {"Start", "Center", "End", "Stretch"};
  out += kNames[static_cast<uint8_t>(v) % 4];
}

// Returns the gap between children and the offset of the first one, for n children, base gap g and
// leftover space s. The caller adds the gap after every child, but the one after the last has no
// effect on any position.
FlexGapStart flex_gap_and_start(FlexMainAlign align, size_t n, float g, float s) {
  switch (align) {
    case FlexMainAlign::Start:
      return {g, 0};
    case FlexMainAlign::Center:
      return {g, s * 0.5f};
    case FlexMainAlign::End:
      return {g, s};
    case FlexMainAlign::SpaceAround: {
      // Each child gets an equal part of the leftover, half of it on either side. With n = 4, g =
      // 6 and s = 40, d is 10, so the gap is 16 and the first child starts at 5.
      float d = s / static_cast<float>(std::max<size_t>(n, 1));
      return {g + d, d * 0.5f};
    }
    case FlexMainAlign::SpaceBetween: {
      // The leftover goes only between children: n = 5, g = 6 and s = 40 give a gap of 16 and no
      // offset. The divisor is at least 1, so zero or one child does not divide by zero.
      float d = s / static_cast<float>(std::max<size_t>(n > 0 ? n - 1 : 0, 1));
      return {g + d, 0};
    }
  }
  return {g, 0};
}

// Places an extent s inside a space a that starts at x0. With x0 = 10, a = 100 and s = 40, Center
// gives 40 and End gives 70. Stretch takes the default branch, since `place` has already made the
// child as large as the space.
float flex_cross_position(FlexCrossAlign align, float x0, float a, float s) {
  switch (align) {
    case FlexCrossAlign::Center:
      return x0 + (a - s) * 0.5f;
    case FlexCrossAlign::End:
      return x0 + a - s;
    default:
      return x0;
  }
}

// Folds one hint into the rule limits, so the order of hints matters: a fixed size replaces
// whatever came before, while a minimum or maximum that follows it is ignored.
void FlexLays::apply_hint(const SizeHint& h) {
  if (std::isnan(h.value)) return;
  switch (h.kind) {
    case SizeHint::Flex:
      if (std::isfinite(h.value)) flex = h.value;
      break;
    case SizeHint::Shrink:
      if (!std::isfinite(h.value)) break;
      // One shrink hint can set either axis or both, depending on the bits in `aux`.
      if (h.aux & SizeHint::kShrinkMain) shrink = h.value;
      if (h.aux & SizeHint::kShrinkCross) cross_shrink = h.value;
      break;
    case SizeHint::FixedWidth:
      rule_width = {h.value, h.value};
      break;
    case SizeHint::MinWidth:
      fx_set_lim_min(rule_width, h.value);
      break;
    case SizeHint::MaxWidth:
      fx_set_lim_max(rule_width, h.value);
      break;
    case SizeHint::FixedHeight:
      rule_height = {h.value, h.value};
      break;
    case SizeHint::MinHeight:
      fx_set_lim_min(rule_height, h.value);
      break;
    case SizeHint::MaxHeight:
      fx_set_lim_max(rule_height, h.value);
      break;
    default:
      break;
  }
}

bool FlexLays::same_values(const FlexLays& o) const {
  return rule_width == o.rule_width && rule_height == o.rule_height && width == o.width &&
         height == o.height && flex == o.flex && shrink == o.shrink &&
         cross_shrink == o.cross_shrink;
}

namespace flex_impl {

void update(bool v, const FlexConfig& cfg, FlexContainerState& st, UiNode& node,
            UiWidgetChildren& kids, UiContextData& ctx) {
  // The children update first, so the count and the hints read below are their new ones.
  kids.run_update_each(ctx);
  const size_t n = kids.len();
  bool rebuild;
  if (node.needs_update(ctx.changes) || n != st.child_lays.size()) {
    rebuild = true;
    st.child_lays.resize(n);
  } else {
    rebuild = !st.last_lay_info.has_value();
  }
  if (ctx_changes_any(ctx.changes)) rebuild = true;

  for (size_t i = 0; i < n; ++i) {
    UiWidgetCore& child = fx_core_of(kids.get_mut(i));
    // Bound again on every update, even when nothing needs rebuilding, because a child's widget
    // may have been replaced while the count stayed the same.
    st.child_lays[i].core = &child;
    FlexLays fresh;
    child.size_hints(ctx.meta, [&fresh](const SizeHint& h) { fresh.apply_hint(h); });
    // `layout` overwrites the working limits, so both sides go back to their rule limits before
    // the comparison. Otherwise a child that was merely laid out would look like one whose hints
    // changed, and each update would drop the cached layout.
    fresh.width = fresh.rule_width;
    fresh.height = fresh.rule_height;
    FlexLays& stored = st.child_lays[i].flex;
    stored.width = stored.rule_width;
    stored.height = stored.rule_height;
    if (!fresh.same_values(stored)) {
      stored = fresh;
      rebuild = true;
    }
  }
  if (!rebuild) return;

  // The sums below are about to change, so the cached layout must not be reused.
  st.last_lay_info.reset();
  const float gap = fx_gap_term(cfg.ch_margin, n);
  float min_sum = 0, max_sum = 0, shrinked_min = 0;
  float cross_min = 0, cross_max = 0;
  float cross_shrink = kFlexLargestFinite;
  for (const ChildLay& c : st.child_lays) {
    const LayoutDimLimit& m = fx_main_lim(v, c.flex);
    const LayoutDimLimit& x = fx_cross_lim(v, c.flex);
    // Shrinkable minimums are kept out of the reported minimum but counted in the working one.
    // With minimums 50, 30 (shrinkable) and 20 and a gap term of 12, `main_lmt.min` is 82 and
    // `main_min_with_shrinked` is 112.
    if (c.flex.shrink == 0) {
      min_sum += m.min;
    } else {
      shrinked_min += m.min;
    }
    max_sum += m.max;
    // The container must be wide enough for the most demanding child and may grow as far as the
    // least limited one: children of 20 to 100 and 40 to 60 give 40 to 100.
    if (!std::isnan(x.min)) cross_min = std::max(cross_min, x.min);
    if (!std::isnan(x.max)) cross_max = std::max(cross_max, x.max);
    // The container can give way across only as far as its least willing child, so one child with
    // 0 suppresses the cross shrink hint.
    cross_shrink = std::min(cross_shrink, c.flex.cross_shrink);
  }
  st.main_lmt = {min_sum + gap, max_sum + gap};
  st.main_min_with_shrinked = st.main_lmt.min + shrinked_min;
  st.cross_lmt = {cross_min, cross_max};
  st.cross_shrink = cross_shrink;
}

void size_hints(bool v, const FlexConfig& cfg, const FlexContainerState& st,
                const SizeHintVisitor& visit) {
  // A column's cross axis is its width.
  report_dim_limit(st.cross_lmt, v, visit);
  // A container that fills its main axis has no upper bound of its own, so only its minimum is
  // reported.
  LayoutDimLimit main{cfg.ch_no_shrink ? 0 : st.main_lmt.min,
                      cfg.flex.main_size == FlexMainSize::Max ? INFINITY : st.main_lmt.max};
  report_dim_limit(main, !v, visit);
  if (st.cross_shrink > 0) visit({SizeHint::Shrink, st.cross_shrink, SizeHint::kShrinkCross});
}

namespace {

bool fx_reuse_last_layout(bool v, const FlexConfig& cfg, FlexContainerState& st,
                          UiWidgetChildren& kids, const UiLayoutInfo& li, UiContextMeta& meta) {
  (void)v;
  // Only size and properties decide about reuse. The position may differ, because child positions
  // stay relative to `top_left` and `place` adds the shift.
  if (!st.last_lay_info || kids.len() != st.child_lays.size()) return false;
  const auto& [props, info, res] = *st.last_lay_info;
  if (props != cfg.flex) return false;
  if (flex_dist2({info.width, info.height}, {li.width, li.height}) > kFlexSizeTolerance2) {
    return false;
  }
  for (size_t i = 0; i < st.child_lays.size(); ++i) {
    ChildLay& c = st.child_lays[i];
    // Children are laid out again with their stored input even on a cache hit, which lets them
    // refresh themselves and reveals one whose size has changed. In that case the cache is dropped
    // and the full layout runs.
    Size s = c.core->layout(c.last_info, meta).size;
    if (flex_dist2(s, c.size) > kFlexSizeTolerance2) {
      st.last_lay_info.reset();
      return false;
    }
  }
  return true;
}

}  // namespace

UnitLayoutRes layout(bool v, const FlexConfig& cfg, FlexContainerState& st, UiWidgetChildren& kids,
                     const UiLayoutInfo& li, UiContextMeta& meta) {
  // 1. The cache.
  if (fx_reuse_last_layout(v, cfg, st, kids, li, meta)) {
    return {li.pos, std::get<2>(*st.last_lay_info).size};
  }
  fx_bind(st, kids);
  const size_t n = std::min(kids.len(), st.child_lays.size());
  const float L = fx_main_of(v, Size{li.width, li.height});
  const float C = fx_cross_of(v, Size{li.width, li.height});
  const float g = cfg.ch_margin;

  // 2. Reset.
  for (ChildLay& c : st.child_lays) {
    // An earlier layout left these limits fixed or raised, so they start again from the rules.
    c.flex.width = c.flex.rule_width;
    c.flex.height = c.flex.rule_height;
    c.layouted = false;
  }
  // m is the main space the children and gaps need at least. The steps below adjust it together
  // with the children's minimums, since the free space is computed from it.
  float m = st.main_min_with_shrinked;

  // 3. Children without weight take their natural main size.
  for (size_t i = 0; i < n; ++i) {
    ChildLay& c = st.child_lays[i];
    LayoutDimLimit& mc = fx_main_lim(v, c.flex);
    // After this loop, every child whose limit is not fixed has a weight above zero. Step 7 relies
    // on this when it multiplies weights by a unit that may be infinite, as zero times infinity is
    // NaN.
    if (c.flex.flex > 0 || mc.fixed()) continue;
    c.last_info = fx_info_of(v, li.pos, C, INFINITY);
    float h = fx_main_of(v, fx_measure(c, c.last_info, meta));
    // A child that takes all it is offered answers an unbounded offer with infinity, so it gets
    // the fallback size instead.
    if (!std::isfinite(h)) h = fx_main_fallback(v, meta);
    if (std::isnan(h) || h < 0) h = 0;
    // The working minimum follows the fixed size, or the weighted children would share
    // space this child takes.
    if (c.flex.shrink <= 0) m += h - mc.min;
    mc = {h, h};
  }

  // 4. Natural minimums.
  for (size_t i = 0; i < n; ++i) {
    ChildLay& c = st.child_lays[i];
    LayoutDimLimit& mc = fx_main_lim(v, c.flex);
    // Only weighted children that cannot shrink get here. They are measured when no minimum was
    // given, or regardless of it under `ch_no_shrink`.
    if (c.flex.shrink > 0 || mc.fixed() || !(mc.min == 0 || cfg.ch_no_shrink)) continue;
    // Offering 0 asks for the smallest size the child accepts, offering infinity for its natural
    // one. These are probes only, so `last_info` is left alone.
    float h = fx_main_of(
        v, fx_measure(c, fx_info_of(v, li.pos, C, cfg.ch_no_shrink ? INFINITY : 0), meta));
    if (cfg.ch_no_shrink && std::isinf(h)) {
      h = fx_main_of(v, fx_measure(c, fx_info_of(v, li.pos, C, 0), meta));
    }
    if (h > 0 && std::isfinite(h)) {
      const float nm = h < mc.max ? h : mc.max;
      // m moves by the same amount as the child's minimum: going from 0 to 35 adds 35. If the
      // minimum reaches the maximum, the child is fixed and takes no part in the sharing.
      m += nm - mc.min;
      mc.min = nm;
    }
  }

  // 5. Shrinkable children let the working minimum fall towards the limit. Their own
  // bounds stay, so one child may give again in a later round.
  for (uint32_t tries = 0; m > L;) {
    float T = 0;
    for (size_t i = 0; i < n; ++i) T += st.child_lays[i].flex.shrink;
    if (T == 0 || !std::isfinite(T)) break;
    // Each child gives its shrink factor times r, with r capped at its minimum. With m = 130, L =
    // 100, factors 1 and 2 and minimums 40 and 4, r is 10 and R is 10 + 8 = 18, so m falls to 112.
    // The next round has r = 4 and R = 12, which reaches 100.
    const float r = (m - L) / T;
    float R = 0;
    for (size_t i = 0; i < n; ++i) {
      const FlexLays& f = st.child_lays[i].flex;
      if (f.shrink <= 0) continue;
      const float mn = fx_main_lim(v, f).min;
      R += f.shrink * (std::isnan(mn) ? r : std::min(r, mn));
    }
    if (R == 0 || std::isnan(R)) break;
    const float next = m - R;
    if (next == m) break;  // too small a step to move the minimum
    m = next;
    if (meta.layout_tries_exceeded(++tries)) break;
  }
  st.main_lmt_min = m;

  // 6. The container's main size and the free space.
  FlexMainSize mode = cfg.flex.main_size;
  // An unbounded offer cannot be filled, so the container wraps its children instead.
  if (mode == FlexMainSize::Max && !std::isfinite(L)) mode = FlexMainSize::NoSpace;
  float size;
  switch (mode) {
    case FlexMainSize::Max:
      size = L;
      break;
    case FlexMainSize::Min:
      size = std::min(m, L);
      break;
    default:
      size = std::min(st.main_lmt.max, L);
      break;
  }
  // The size never drops below the working minimum, even if that exceeds the offer. In Min mode
  // with a finite m this makes the size equal to m, so there is nothing to share by weight.
  if (std::isnan(size) || size < m) size = m;
  if (std::isnan(size)) size = 0;
  float free = std::isinf(size) ? INFINITY : std::max(size - m, 0.0f);

  // 7. Sharing the free space by weight; a child that stays below its share, or reaches
  // its maximum, is frozen at its own size and the rest goes to the others.
  const float tol = 0.2f / std::max(meta.view_scale.scale, 1e-6f);
  float unit = 0;
  bool last_changed = false;
  for (uint32_t tries = 0; free > 0;) {
    if (meta.layout_tries_exceeded(tries++)) break;
    float F = 0;
    for (size_t i = 0; i < n; ++i) {
      const ChildLay& c = st.child_lays[i];
      if (!fx_main_lim(v, c.flex).fixed()) F += c.flex.flex;
    }
    if (!(F > 0)) break;
    // Example: free = 90 with weights 1 and 2 and zero minimums gives unit 30 and targets 30 and
    // 60. If the first child returns 10, it is frozen there and free becomes 80. The next round
    // has only weight 2 left, so unit is 40 and the second child is offered 80.
    unit = std::isinf(free) ? INFINITY : free / F;
    bool changed = false;
    for (size_t i = 0; i < n; ++i) {
      ChildLay& c = st.child_lays[i];
      LayoutDimLimit& mc = fx_main_lim(v, c.flex);
      if (mc.fixed()) continue;
      const float target = mc.min + c.flex.flex * unit;
      c.last_info = fx_info_of(v, li.pos, C, target);
      float h = fx_main_of(v, fx_measure(c, c.last_info, meta));
      // With an infinite target, the child is frozen at its finite answer or at the fallback, so
      // no unbounded share is committed.
      if (std::isinf(h)) h = fx_main_fallback(v, meta);
      if (std::isnan(h)) continue;
      if (h >= mc.max || target - h > tol) {
        const float frozen = std::min(h, mc.max);
        // Only the part above the old minimum is taken from the free space, because m already
        // contained that minimum.
        if (std::isfinite(free)) free -= frozen - mc.min;
        mc = {frozen, frozen};
        changed = true;
      }
    }
    last_changed = changed;
    if (!changed) break;
  }
  if (last_changed) {
    // The last round froze children after `unit` was taken: what is left goes to the rest.
    float F = 0;
    for (size_t i = 0; i < n; ++i) {
      const ChildLay& c = st.child_lays[i];
      if (!fx_main_lim(v, c.flex).fixed()) F += c.flex.flex;
    }
    unit = F > 0 && free > 0 ? free / F : 0;
  }
  // An infinite unit must not reach the sizes below; children that are still flexible then keep
  // their minimum.
  if (!std::isfinite(unit)) unit = 0;

  // 8. Commit.
  bool any_flexible = false;
  for (size_t i = 0; i < n; ++i) {
    ChildLay& c = st.child_lays[i];
    LayoutDimLimit& mc = fx_main_lim(v, c.flex);
    if (!mc.fixed()) {
      mc.min += c.flex.flex * unit;
      any_flexible = true;
    }
    fx_set_main(v, c.size, mc.min);
  }

  // 9. Main positions.
  const float leftover = any_flexible ? 0 : free;
  const FlexMainAlign align =
      mode == FlexMainSize::NoSpace ? FlexMainAlign::Start : cfg.flex.main_align;
  fx_position_main(v, st, align, g, leftover, fx_main_of(v, li.pos), fx_cross_of(v, li.pos));

  // 10. Cross size (`measure_cross`).
  const float cross_start = fx_cross_of(v, li.pos);
  // The main sizes are settled by now, so each child is measured at its final main size to find
  // how much it needs across. The largest answer becomes the container's cross size.
  float cross_init = std::min(C, st.cross_lmt.max);
  float cross = 0;
  bool refit = false;
  for (uint32_t tries = 0;;) {
    if (meta.layout_tries_exceeded(tries++)) break;
    bool moved = false;
    float largest = 0;
    for (size_t i = 0; i < n; ++i) {
      ChildLay& c = st.child_lays[i];
      if (fx_cross_of(v, c.pos) != cross_start) {
        fx_set_cross(v, c.pos, cross_start);
        moved = true;
      }
      // Each child is measured once, unless the infinite case below clears its flag. The flag also
      // tells `place` that no further layout is needed.
      if (!c.layouted) {
        c.layouted = true;
        c.last_info =
            fx_info_of(v, c.pos, cross_init, std::isinf(size) ? INFINITY : fx_main_of(v, c.size));
        float cs = fx_cross_of(v, fx_measure(c, c.last_info, meta));
        if (refit && std::isinf(cs)) cs = fx_cross_fallback(v, meta);
        fx_set_cross(v, c.size, cs);
      }
      const float cs = fx_cross_of(v, c.size);
      if (!std::isnan(cs)) largest = std::max(largest, cs);
    }
    cross = largest;
    if (std::isinf(cross) && !refit) {
      // Measured once more at the fallback; what is still infinite then takes it.
      refit = true;
      cross_init = fx_cross_fallback(v, meta);
      for (size_t i = 0; i < n; ++i) {
        ChildLay& c = st.child_lays[i];
        // Only children with an infinite answer are measured again; the others keep their result.
        if (std::isinf(fx_cross_of(v, c.size))) c.layouted = false;
      }
      continue;
    }
    if (std::isinf(cross)) cross = fx_cross_fallback(v, meta);
    if (!moved) break;
  }

  // 11. Result.
  float main_size = size;
  if (mode == FlexMainSize::NoSpace) {
    float end = fx_main_of(v, li.pos);
    if (n > 0) {
      const ChildLay& last = st.child_lays[n - 1];
      // The wrapped size ends at the last child, without a trailing gap: children of 30 and 50
      // with a gap of 6 give 86. Without children it is 0.
      end = fx_main_of(v, last.pos) + fx_main_of(v, last.size);
    }
    main_size = end - fx_main_of(v, li.pos);
  }
  // The child positions were computed from this origin, so it must be stored along with them for
  // `place` to shift them correctly.
  st.top_left = li.pos;
  UnitLayoutRes res{li.pos, fx_size_of(v, cross, main_size)};
  st.last_lay_info.emplace(cfg.flex, li, res);
  return res;
}

UiWidgetRect place(bool v, const FlexConfig& cfg, FlexContainerState& st, UiWidgetChildren& kids,
                   const Rect& r, UiContextData& ctx) {
  const size_t n = std::min(kids.len(), st.child_lays.size());
  const float main_r = fx_main_of(v, r.size());
  const float cross_r = fx_cross_of(v, r.size());
  const float last_main = st.last_lay_info ? fx_main_of(v, std::get<2>(*st.last_lay_info).size) : 0;

  // 1. A rect of another main size than laid out moves the children along it.
  if (std::abs(main_r - last_main) > 0.2f && cfg.flex.main_align != FlexMainAlign::Start &&
      cfg.flex.main_size != FlexMainSize::NoSpace) {
    float used = fx_gap_term(cfg.ch_margin, n);
    for (size_t i = 0; i < n; ++i) used += fx_main_of(v, st.child_lays[i].size);
    const float leftover = std::max(main_r - used, 0.0f);
    fx_position_main(v, st, cfg.flex.main_align, cfg.ch_margin, leftover,
                     fx_main_of(v, st.top_left), fx_cross_of(v, st.top_left));
  }
  const bool stretch = cfg.flex.cross_align == FlexCrossAlign::Stretch;
  // 2.
  if (stretch) {
    for (ChildLay& c : st.child_lays) {
      if (fx_cross_of(v, c.size) != cross_r) {
        fx_set_cross(v, c.size, cross_r);
        // The child was measured at another cross size, so it has to be laid out again before it
        // is placed.
        c.layouted = false;
      }
    }
  }
  // 3.
  const float off_main = fx_main_of(v, r.pos()) - fx_main_of(v, st.top_left);
  const float cross_x0 = fx_cross_of(v, r.pos());
  Rect visible = r;
  for (size_t i = 0; i < n; ++i) {
    ChildLay& c = st.child_lays[i];
    float cs = fx_cross_of(v, c.size);
    // Capping at the available space keeps the Center and End offsets from going negative.
    if (stretch || cs > cross_r) cs = cross_r;
    const float cp = flex_cross_position(cfg.flex.cross_align, cross_x0, cross_r, cs);
    const float mp = fx_main_of(v, c.pos) + off_main;
    const Size s = fx_size_of(v, cs, fx_main_of(v, c.size));
    const Offset p = v ? Offset{cp, mp} : Offset{mp, cp};
    const Rect clipped = Rect::from_pos_size(p, s).clip_to(r);
    UiWidgetCore& w = *c.core;
    // Layout has to come before `place`, and it uses the clipped rectangle so the child arranges
    // itself in the space it really gets.
    if (!c.layouted) {
      c.last_info = {clipped.pos(), clipped.width(), clipped.height()};
      w.layout(c.last_info, ctx.meta);
      c.layouted = true;
    }
    UiWidgetRect ur = w.place(clipped, ctx);
    // The reactive area is cut to the container, so a child does not respond outside it. The
    // visible area is not cut and may extend the container's own beyond r.
    ur.reactive = ur.reactive.clip_to(r);
    c.ui_rects = ur;
    visible = visible.union_with(ur.visible);
  }
  return {r, visible};
}

void prepare_children(FlexContainerState& st, UiWidgetChildren& kids, UiContextData& ctx) {
  const size_t n = std::min(kids.len(), st.child_lays.size());
  for (size_t i = 0; i < n; ++i) {
    // Uses the rectangles stored by `place`, so it must run after it, with the same children still
    // bound.
    st.child_lays[i].core->prepare_render(st.child_lays[i].ui_rects, ctx);
  }
}

}  // namespace flex_impl
FlexColumn flex_with_lazy_children(ChildList children, FlexProps flex) {
  FlexColumn::Props p;
  p.flex = flex;
  p.children = std::move(children);
  return FlexColumn::new_list(std::move(p));
}

// Builds a column that wraps its content and stretches children to its full width. Three children
// 20 high take 3 * 20 + 2 * 6 = 72. The caller receives the owning pointer together with a
// reference for later updates.
std::pair<std::unique_ptr<UpdaterWidget<FlexColumn>>, UpdaterWidgetRef<FlexColumn>>
flex_box_gap6_new() {
  FlexColumn::Props p;
  p.ch_margin = 6;
  p.flex = {FlexMainSize::NoSpace, FlexMainAlign::Start, FlexCrossAlign::Stretch};
  return make_updater_widget(FlexColumn::new_list(std::move(p)));
}

}  // namespace orbgui
