/*
 * Lets a list row drop its child from the widget passes while it is far from the view and still
 * report a size. While active, layout and prepare_render run the child and store its size by
 * width; while inactive, layout reads that store and place shifts the last known rectangle.
 * Switching takes two steps: a pass sets the pending state, and the next status pass applies it,
 * so the child does not vanish between layout and render of one frame. Context changes missed
 * while inactive are collected and handed to the child once it is active again.
 */
#include "orbgui/ui/ui_widgets/lazy_size_cache.h"

#include <cmath>

#include "orbgui/ui/ui_context/render_ops.h"
#include "orblib/common/debug_text.h"
#include "orblib/macros/logger.h"

namespace orbgui {

namespace {
constexpr std::string_view kLogTarget = "orbgui::ui::ui_widgets::lazy_wg_wrappers::lazy_size_cache";

// Restores the context's change flags when a prepare of an active child leaves.
class LazyChangesScope {
 public:
  // The child sees the current changes plus `extra`; the destructor puts the old value back, so
  // the additions do not leak to other widgets.
  LazyChangesScope(uint8_t& changes, uint8_t extra) : changes_(changes), prev_(changes) {
    changes |= extra;
  }
  ~LazyChangesScope() { changes_ = prev_; }

 private:
  uint8_t& changes_;
  uint8_t prev_;
};
}  // namespace

uint32_t lazy_width_key(float width) {
  const double k = std::round(static_cast<double>(width) * 1024.0);
  // Written as a negation because every comparison with NaN is false.
  if (!(k > 0)) return 0;  // NaN and negatives
  // Converting a double outside the range of uint32_t is undefined, so large and infinite widths
  // are caught before the cast.
  if (k >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(k);
}

void LazySizeCache::store(uint32_t key, Size size) {
  if (overflowed) return;
  by_key[key] = size;
  // Checked after the insert, so replacing a size in a full map of 256 does not count as overflow.
  if (by_key.size() > kMaxEntries) {
    overflowed = true;
    // Swapping with an empty map releases the storage, which clear() need not do.
    std::unordered_map<uint32_t, Size>().swap(by_key);
  }
}

std::optional<Size> LazySizeCache::find(uint32_t key) const {
  auto it = by_key.find(key);
  if (it == by_key.end()) return std::nullopt;
  return it->second;
}

void LazySizeCache::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "LazySizeCache")
      .field("by_key", by_key.size())
      .field("overflowed", overflowed)
      .finish();
}

template <class Axis>
LazyDiffAxisCacheSizeWidgetRaw<Axis>::LazyDiffAxisCacheSizeWidgetRaw(
    LazyDiffAxisCacheSizeWidgetRawProps p) {
  kids_.child = std::move(p.child);
  if (!kids_.child) kids_.child = make_widget<EmptyBox>();
  // Points into this object, so the widget must not change its address after construction.
  kids_.active = &st.child_active;
  node.ptr->add_ev_flags(WidgetEventFlags::VIEW);
}

template <class Axis>
void LazyDiffAxisCacheSizeWidgetRaw<Axis>::request_active(bool active) {
  if (st.pending_child_active == active) return;
  st.pending_child_active = active;
  // Only the wish is recorded here. An opposite request before the status pass simply takes it
  // back.
  node.ptr->mark_need_update();
}

template <class Axis>
void LazyDiffAxisCacheSizeWidgetRaw<Axis>::apply_pending() {
  if (st.pending_child_active == st.child_active) return;
  st.child_active = st.pending_child_active;
  // The child may have missed changes while inactive, so its old sizes no longer count. When going
  // inactive they are kept, as layout then depends on them.
  if (st.child_active) st.size_cache.clear_entries();
  node.ptr->mark(true);
}

template <class Axis>
void LazyDiffAxisCacheSizeWidgetRaw<Axis>::update_impl(UiContextData& ctx) {
  if (!st.child_active) {
    st.change_cache |= ctx.changes;
    return;
  }
  // The cached changes are lent, not used up: update and place both see them until prepare_render
  // takes them.
  LazyChangesScope scope(ctx.changes, st.change_cache);
  kids_.child.run_update(ctx);
}

template <class Axis>
void LazyDiffAxisCacheSizeWidgetRaw<Axis>::size_hints(const UiContextMeta& meta,
                                                      const SizeHintVisitor& visit) {
  if (st.child_active) kids_.child.size_hints(meta, visit);
}

template <class Axis>
UnitLayoutRes LazyDiffAxisCacheSizeWidgetRaw<Axis>::layout_impl(const UiLayoutInfo& info,
                                                                UiContextMeta& meta) {
  // Only the width forms the key; a different height finds the same entry.
  const uint32_t key = lazy_width_key(info.width);
  if (st.child_active) {
    UnitLayoutRes r = kids_.child.run_layout(info, meta);
    st.size_cache.store(key, r.size);
    return r;
  }
  if (std::optional<Size> s = st.size_cache.find(key)) return {info.pos, *s};
  // The row takes no space in this pass, and the real size follows once the child is active.
  request_active(true);
  ORB_WARN("Failed to get any cached size for lazy widget when ch not active");
  return {info.pos, {0, 0}};
}

template <class Axis>
UiWidgetRect LazyDiffAxisCacheSizeWidgetRaw<Axis>::place_impl(const Rect& r, UiContextData& ctx) {
  if (st.child_active) {
    LazyChangesScope scope(ctx.changes, st.change_cache);
    return kids_.child.run_place(r, ctx);
  }
  if (st.rects) {
    // Only the position follows `r`; the size stays that of the last prepare_render with an active
    // child.
    const Offset d{r.left - st.rects->visible.left, r.top - st.rects->visible.top};
    return {st.rects->reactive.translated(d), st.rects->visible.translated(d)};
  }
  return UiWidgetRect::both(r);
}

template <class Axis>
void LazyDiffAxisCacheSizeWidgetRaw<Axis>::prepare_render_impl(const UiWidgetRect& rect,
                                                               UiContextData& ctx) {
  const Rect& r = rect.reactive;
  if (st.child_active) {
    // Taken exactly once, so changes missed while inactive reach the child in one prepare and not
    // in each later one.
    const uint8_t extra = std::exchange(st.change_cache, 0);
    LazyChangesScope scope(ctx.changes, extra);
    this->register_node_rect(rect, ctx);
    // Measured again at the final rectangle, so the stored size belongs to the width the row
    // really got.
    UnitLayoutRes lr = kids_.child.run_layout({r.pos(), r.width(), r.height()}, ctx.meta);
    UiWidgetRect placed = kids_.child.run_place(r, ctx);
    kids_.child.run_prepare_render(placed, ctx);
    st.size_cache.store(lazy_width_key(r.width()), lr.size);
    st.rects = placed;
  }
  const bool focused = (node.ptr->status() & UiNodeStatus::FOCUSED) != 0;
  // The scope above has ended, so only this frame's own changes count here. A row with an
  // overflowed cache, pending changes or focus is never sent to sleep.
  if (!st.size_cache.overflowed && !ctx_changes_any(ctx.changes) && !focused) {
    // Half a view height on each side: with a view of 2000 and a clip of 0..2000, rows touching
    // -1000..3000 stay active.
    const float half = ctx.meta.view_scale.height * 0.5f;
    const bool near = r.overlaps(Renderers::current_clip(ctx).expand(half));
    if (near != st.child_active) request_active(near);
  } else if (!st.child_active) {
    request_active(true);
  }
}

template <class Axis>
void LazyDiffAxisCacheSizeWidgetRaw<Axis>::render_impl(UiContextData& ctx) {
  if (st.child_active) kids_.child.run_render(ctx);
}

template <class Axis>
void LazyDiffAxisCacheSizeWidgetRaw<Axis>::on_status_change(UiWidgetAncestors&, UiContext&) {
  apply_pending();
}

template <class Axis>
UiEventResult LazyDiffAxisCacheSizeWidgetRaw<Axis>::handle_event(UiEventItemBox item,
                                                                 UiWidgetAncestors&, UiContext&) {
  // A resize can bring widths that were never cached, so the child is switched on at once and the
  // next layout can ask it directly.
  if (item->ev.kind == UiEventKind::VIEW_RESIZED && !st.child_active) {
    st.pending_child_active = true;
    apply_pending();
  }
  return {UiEventResult::NOT_CONSUMED, std::move(item)};
}

// The member templates are defined in this source file, so an axis not instantiated here would
// fail to link.
template class LazyDiffAxisCacheSizeWidgetRaw<UiAxisVertical>;
template class LazyDiffAxisCacheSizeWidgetRaw<UiAxisHorizontal>;

}  // namespace orbgui
