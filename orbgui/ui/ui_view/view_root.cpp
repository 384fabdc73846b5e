/*
 * Takes a stack of page layers, and one top layer of rows over them, through update, layout,
 * place, prepare and render, in that order. Page layer i draws to render target i and the top
 * layer to kLastLayer. after_render counts the frames each page layer has been quiet; the lowest
 * quiet ones are drawn together into a snapshot, and while that is usable their updates are
 * skipped. update_impl settles this for the frame and the later passes rely on it. Scrolling
 * shifts the page layers so that parts covered by insets can be brought into view.
 */
#include "orbgui/ui/ui_view/view_root.h"

#include <algorithm>
#include <cmath>

#include "orbgui/ui/ui_event/ui_event.h"

namespace orbgui {
namespace {

using S = UiNodeStatus;

float finite_or(float v, float fallback) {
  return std::isfinite(v) ? v : fallback;
}

// Drops the change marks a node gathered before push_layer and keeps its other status bits.
void clear_marks(UiNode& n) {
  UiNodeGuard g(n);
  g->own_status = static_cast<uint16_t>(g->own_status.get() & ~(S::CHANGED | S::CHILDREN_CHANGED));
}

bool owns(UiWidgetBox& w, const UiNode* node) {
  return w && w.ui_node().get() == node;
}

}  // namespace

// ---- top layer -----------------------------------------------------------------------

UnitLayoutRes TopLayer::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  const ViewScale& v = meta.view_scale;
  const float w = std::isinf(info.width) ? v.width : info.width;
  // These rectangles are provisional: place_impl takes only their sizes and works out the
  // positions anew.
  row_rects.resize(rows_.items.size());
  float y = info.pos.y + kRowGap;
  float last_bottom = y;
  for (size_t i = 0; i < rows_.items.size(); ++i) {
    UiLayoutInfo ri{{info.pos.x, y}, w - kRowGap, INFINITY};
    UnitLayoutRes r = rows_.items[i].layout(ri, meta);
    // Rows are measured with unlimited height, so an infinite answer is possible; counting it as 0
    // keeps y finite for the rows after it.
    const float h = finite_or(r.size.height, 0);
    row_rects[i] = UiWidgetRect::both(Rect::from_xywh(info.pos.x, y, r.size.width, h));
    last_bottom = y + h;
    y = last_bottom + kRowGap;
  }
  // The rows with the gaps between them, without the leading gap. Rows of 30 and 20 with a gap g
  // end at 2g + 50, so the total is g + 50.
  const float total = rows_.items.empty() ? 0 : last_bottom - info.pos.y - kRowGap;
  const float h = std::isinf(info.height) ? v.height : info.height;
  // Puts the middle of the block at the fraction kCentre of the height, then pulls it up if its
  // bottom would pass the end. The outer max wins, so a block taller than the area starts at its
  // top.
  const float top =
      std::max(info.pos.y, std::min(info.pos.y + kCentre * h - total / 2, info.pos.y + h - total));
  return {{info.pos.x, top}, {w - info.pos.x, v.height - top}};
}

UiWidgetRect TopLayer::place_impl(const Rect& rect, UiContextData& ctx) {
  float y = rect.top + kRowGap;
  row_rects.resize(rows_.items.size());
  for (size_t i = 0; i < rows_.items.size(); ++i) {
    const Rect& laid = row_rects[i].reactive;
    const float w = laid.right - laid.left, h = laid.bottom - laid.top;
    // Centres the row: a width of 200 in a rectangle from 0 to 800 gives x = 300.
    const float x = rect.left + (rect.right - rect.left - w) / 2;
    row_rects[i] = rows_.items[i].place(Rect::from_xywh(x, y, w, h), ctx);
    const Rect& placed = row_rects[i].reactive;
    // Steps by the height the row reports from place, which may differ from the height it was laid
    // out with.
    y += (placed.bottom - placed.top) + kPlacedGap;
  }
  return UiWidgetRect::both(rect);
}

void TopLayer::prepare_row(LayerProps& snapshot, const Rect& placed, UiNode& row,
                           UiContextData& ctx) {
  snapshot.snapshot_size = {placed.width(), placed.height()};
  LayerCache::update_rect(*snapshot.cache, snapshot, row.needs_update(ctx.changes), placed, ctx);
}

void TopLayer::prepare_render_impl(const UiWidgetRect&, UiContextData& ctx) {
  // Rows can be edited between passes; the smaller count keeps i inside both vectors.
  const size_t n = std::min(rows_.items.size(), row_rects.size());
  for (size_t i = 0; i < n; ++i) rows_.items[i].prepare_render(row_rects[i], ctx);
}

void TopLayer::render_impl(UiContextData& ctx) {
  const size_t n = std::min(rows_.items.size(), row_rects.size());
  for (size_t i = 0; i < n; ++i) rows_.items[i].render(ctx);
}

void TopLayer::debug_fmt(std::string& out) const {
  out += "TopLayer { rows: " + std::to_string(rows_.items.size()) + " }";
}

// ---- view root -----------------------------------------------------------------------

ViewRoot::ViewRoot() {
  // Scrolls bubble up to the root, as do ensure-visible requests and taps nothing else took;
  // insets reach it broadcast.
  node.ptr->add_ev_flags(WidgetEventFlags::POINTER | WidgetEventFlags::GESTURE |
                         WidgetEventFlags::BUBBLED | WidgetEventFlags::VIEW);
  auto top = std::make_unique<TopLayer>();
  // top_ does not own the layer. It is read before the move, which leaves `top` empty.
  top_ = top.get();
  top_box_ = UiWidgetBox(std::move(top));
}

const UiWidget& ViewRoot::Kids::get(size_t i) const {
  // Child indices run through the page layers first, with the top layer at layers_.size(), so its
  // index shifts whenever a page layer is added or removed.
  if (i < r_.layers_.size()) return r_.layers_[i].widget;
  if (i == r_.layers_.size()) return r_.top_box_;
  children_index_out_of_bounds(i, len());
}

UiWidget& ViewRoot::Kids::get_mut(size_t i) {
  if (i < r_.layers_.size()) return r_.layers_[i].widget;
  if (i == r_.layers_.size()) return r_.top_box_;
  children_index_out_of_bounds(i, len());
}

// A layer with work counts as active, which keeps it out of the snapshot. One that is focused or
// wants ticks therefore stays live even when nothing in it changed.
bool ViewRoot::layer_needs_work(const WidgetLayer& l, uint8_t changes) const {
  UiNode& n = *const_cast<UiWidgetBox&>(l.widget).ui_node();
  const uint16_t st = n.status();
  return n.needs_update(changes) || (changes & UiCtxMetaChanges::SUSPEND_TICKS) ||
         (st & (S::CHANGED | S::CHILDREN_CHANGED | S::FOCUSED)) ||
         (n.event_flags() & WidgetEventFlags::TICK);
}

bool ViewRoot::snapshot_usable() const {
  // The texture must cover exactly the layers now chosen, and a layer must remain above it. The
  // last test matters when the top-most layer is removed: with 2 layers in the snapshot and 3
  // falling to 2, it is not usable.
  if (!snapshot_ || snapshoted_layers_ == 0 || snapshoted_layers_ != snapshot_layers_ ||
      snapshoted_layers_ >= layers_.size()) {
    return false;
  }
  LayerCache& c = *snapshot_->cache;
  std::lock_guard lk(c.lock);
  return snapshot_->always_composite && c.valid && c.texture && c.px_width > 0 && c.px_height > 0;
}

void ViewRoot::invalidate_snapshot() {
  // Both marks are needed: the cleared `valid` makes snapshot_usable fail, and snapshot_dirty_
  // makes the next render_impl renew the picture.
  snapshot_dirty_ = true;
  if (snapshot_) {
    std::lock_guard lk(snapshot_->cache->lock);
    snapshot_->cache->valid = 0;
  }
}

void ViewRoot::update_impl(UiContextData& ctx) {
  // A scroll or such a context change makes every layer active, so n below is 0 and the snapshot
  // is dropped.
  const bool all = scroll_y_ != prev_scroll_y_ || ctx_changes_any(ctx.changes);
  for (WidgetLayer& l : layers_) l.active = l.active || all || layer_needs_work(l, ctx.changes);
  prev_scroll_y_ = scroll_y_;
  // Counts the lowest layers that are inactive and stable, stopping at the first that is not. The
  // n + 1 test keeps the top-most layer out: three quiet layers give n = 2.
  size_t n = 0;
  while (n + 1 < layers_.size() && !layers_[n].active && layers_[n].stable_cycles > 2) ++n;
  snapshot_layers_ = n;
  if (n == 0) {
    snapshot_.reset();
    snapshoted_layers_ = 0;
    snapshot_frozen_ = false;
  } else {
    if (!snapshot_) {
      snapshot_.emplace();
      snapshot_->always_composite = true;
      snapshot_dirty_ = true;
    }
    // A usable snapshot freezes its layers for this frame. Otherwise the count stays 0 until
    // render_impl has drawn them and stored the new one.
    snapshot_frozen_ = snapshot_usable();
    if (!snapshot_frozen_) snapshoted_layers_ = 0;
  }
  const uint8_t base = ctx.changes;
  for (size_t i = 0; i < layers_.size(); ++i) {
    WidgetLayer& l = layers_[i];
    if (snapshot_frozen_ && i < snapshoted_layers_) {
      // A frozen layer misses this update, so the change bits are collected and added to
      // ctx.changes when it is next updated.
      l.change_cache |= base;
      continue;
    }
    ctx.changes = base | l.change_cache;
    l.widget.update(ctx);
    // ctx is shared, so without this one layer's missed changes would reach the next.
    ctx.changes = base;
  }
  top_box_.update(ctx);
}

UnitLayoutRes ViewRoot::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  const ViewScale& v = meta.view_scale;
  for (size_t i = first_live_layer(); i < layers_.size(); ++i) {
    WidgetLayer& l = layers_[i];
    // Page layers get the size of the whole view, moved up by the scroll offset; the top layer
    // below gets the safe rectangle and does not scroll.
    UiLayoutInfo li{{info.pos.x, info.pos.y - scroll_y_}, v.width, v.height};
    l.layout = l.widget.layout(li, meta);
    l.layout.size = {finite_or(l.layout.size.width, v.width),
                     finite_or(l.layout.size.height, v.height)};
  }
  const Rect safe = meta.safe_rect();
  UnitLayoutRes t = top_box_.layout(
      {{safe.left, safe.top}, safe.right - safe.left, safe.bottom - safe.top}, meta);
  top_rect_ = t.rect();
  const float w = std::isinf(info.width) ? v.width : info.width;
  const float h = std::isinf(info.height) ? v.height : info.height;
  return {info.pos, {w, h}};
}

UiWidgetRect ViewRoot::place_impl(const Rect& rect, UiContextData& ctx) {
  const uint32_t prev_layer = ctx.current_render_layer, prev_buf = ctx.current_render_buffer;
  for (size_t i = first_live_layer(); i < layers_.size(); ++i) {
    Renderers::switch_target(ctx, static_cast<uint32_t>(i), 0);
    layers_[i].rects = layers_[i].widget.place(layers_[i].layout.rect(), ctx);
  }
  Renderers::switch_target(ctx, kLastLayer, 0);
  top_rects_ = top_box_.place(top_rect_, ctx);
  Renderers::switch_target(ctx, prev_layer, prev_buf);
  return UiWidgetRect::both(rect);
}

void ViewRoot::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  const uint32_t prev_layer = ctx.current_render_layer, prev_buf = ctx.current_render_buffer;
  // Layers are created in index order; a frozen snapshot skips the lowest ones.
  while (ctx.render.layers.size() < layers_.size()) ctx.render.layers.emplace_back();
  // The resize keeps existing entries, so a layer skipped as frozen retains the stamp of the frame
  // that last prepared it.
  ctx.meta.layer_stamps.resize(layers_.size());
  if (snapshot_) {
    const Rect view{0, 0, ctx.meta.view_scale.width, ctx.meta.view_scale.height};
    snapshot_->aligned_size[0] = view.right;
    snapshot_->aligned_size[1] = view.bottom;
    LayerCache::update_rect(*snapshot_->cache, *snapshot_, snapshot_dirty_, view, ctx);
  }
  const uint8_t base = ctx.changes;
  // Insets hide what lies under them: the page layers prepare inside the uncovered part.
  const Rect& safe = ctx.meta.safe_area;
  const bool inset = safe.right > safe.left && safe.bottom > safe.top;
  for (size_t i = first_live_layer(); i < layers_.size(); ++i) {
    WidgetLayer& l = layers_[i];
    Renderers::switch_target(ctx, static_cast<uint32_t>(i), 0);
    // update_impl reads the missed bits without clearing them, so that this pass sees them too;
    // only here are they used up.
    ctx.changes = base | std::exchange(l.change_cache, 0);
    register_node_rect(rect, ctx);
    if (inset) Renderers::push_region_clip(ctx, safe);
    l.widget.prepare_render(l.rects, ctx);
    if (inset) Renderers::pop_region_clip(ctx);
    ctx.changes = base;
    ctx.meta.layer_stamps[i] = ctx.render_generation;
  }
  Renderers::switch_target(ctx, kLastLayer, 0);
  top_box_.prepare_render(top_rects_, ctx);
  ctx.meta.base_stamp = ctx.render_generation;
  Renderers::switch_target(ctx, prev_layer, prev_buf);
}

void ViewRoot::render_impl(UiContextData& ctx) {
  const uint32_t prev_layer = ctx.current_render_layer, prev_buf = ctx.current_render_buffer;
  for (WidgetLayer& l : layers_) {
    // Counts as activity, so after_render restarts the layer's quiet count.
    if (l.widget.ui_node()->status() & S::NEED_RENDER) l.active = true;
  }
  size_t first = 0;
  snapshot_used_ = false;
  if (snapshot_ && snapshot_layers_ > 0) {
    const size_t n = snapshot_layers_;
    Renderers::switch_target(ctx, 0, 0);
    // Renewed when the layers in it are live or it was marked dirty. The count stored below is
    // what lets snapshot_usable accept the picture in the next update, and `first` keeps the loop
    // from drawing these layers again.
    const bool renew = !snapshot_frozen_ || snapshot_dirty_;
    AnimatedLayer::render(*snapshot_, renew, ctx, [&] {
      for (size_t i = 0; i < n; ++i) layers_[i].widget.render(ctx);
    });
    snapshot_used_ = snapshot_frozen_;
    snapshot_dirty_ = false;
    snapshoted_layers_ = n;
    first = n;
  }
  for (size_t i = first; i < layers_.size(); ++i) {
    Renderers::switch_target(ctx, static_cast<uint32_t>(i), 0);
    layers_[i].widget.render(ctx);
  }
  Renderers::switch_target(ctx, kLastLayer, 0);
  top_box_.render(ctx);
  Renderers::switch_target(ctx, prev_layer, prev_buf);
}

UiEventResult ViewRoot::handle_event(UiEventItemBox item, UiWidgetAncestors&, UiContext& ctx) {
  const uint8_t kind = item->ev.kind;
  if (kind == UiEventKind::GESTURE) {
    // A tap nothing under it took: the view's input focus goes.
    const auto* g = std::get_if<GestureEvent>(&item->ev.payload);
    if (g && g->kind == GestureEvent::Tap) {
      node.ptr->notify_updated();
      return {UiEventResult::STOP, nullptr};
    }
  } else if (kind == UiEventKind::SCROLL) {
    if (auto* s = std::get_if<ui_ev::Scroll>(&item->ev.payload)) {
      auto g = ctx.lock();
      // The part not used goes back into the event for other receivers, with the sign turned both
      // ways. At offset 90 of at most 100, a dy of -30 scrolls by 10 and leaves -20.
      s->dy = -scroll_by(-s->dy, g->meta);
    }
  } else if (kind == UiEventKind::BUBBLED && !item->target) {
    if (auto* r = std::get_if<Rect>(&item->ev.payload)) {
      auto g = ctx.lock();
      const Rect safe = g->meta.safe_rect();
      // How far the rectangle sticks out, negative above and positive below. With a safe area from
      // 0 to 500 and a rectangle from 520 to 560, dy is 60, and after a full scroll the rectangle
      // reads 460 to 500.
      float dy = 0;
      if (r->top < safe.top) {
        dy = r->top - safe.top;
      } else if (r->bottom > safe.bottom) {
        dy = r->bottom - safe.bottom;
      }
      if (dy != 0) {
        const float before = scroll_y_;
        scroll_by(dy, g->meta);
        // scroll_by may clamp, so the shift is taken from the offset itself and not from dy.
        const float applied = scroll_y_ - before;
        r->top -= applied;
        r->bottom -= applied;
      }
    }
  } else if (kind == UiEventKind::SAFE_AREA && !item->target) {
    if (scroll_y_ != 0) {
      scroll_y_ = 0;
      node.ptr->mark(false);
    }
  }
  return {UiEventResult::NOT_CONSUMED, std::move(item)};
}

float ViewRoot::scroll_by(float dy, UiContextMeta& meta) {
  if (!std::isfinite(dy)) return dy;
  const Rect safe = meta.safe_rect();
  // The range is the height the insets cover: a view of 800 with a safe height of 500 can scroll
  // by 300. The return value is the part of dy that did not fit.
  const float max = std::max(0.0f, meta.view_scale.height - (safe.bottom - safe.top));
  const float next = std::min(std::max(scroll_y_ + dy, 0.0f), max);
  if (next == scroll_y_) return dy;
  const float old = scroll_y_;
  scroll_y_ = next;
  node.ptr->mark(true);
  return dy - (next - old);
}

void ViewRoot::push_layer(UiWidgetBox widget, UiNodePtr focus, UiContext& ctx) {
  UiNodePtr n = widget.ui_node();
  clear_marks(*n);
  {
    // Linked here, so the status pass does not mount it a second time.
    UiNodeGuard g(*n);
    g->parent = node.ptr;
    // Taken before push_back, this is the index at which Kids will return the new layer.
    g->index = static_cast<uint32_t>(layers_.size());
  }
  WidgetLayer l;
  l.widget = std::move(widget);
  l.focused_before_push = std::move(focus);
  layers_.push_back(std::move(l));
  n->mark(true);
  node.ptr->mark(true);  // the top layer's index moved
  layers_.back().widget.on_mounted(ctx);
}

bool ViewRoot::remove_layer(const UiNode* target) {
  auto it = std::find_if(layers_.begin(), layers_.end(),
                         [&](WidgetLayer& l) { return owns(l.widget, target); });
  if (it == layers_.end()) return false;
  const size_t pos = static_cast<size_t>(it - layers_.begin());
  UiNode& n = *it->widget.ui_node();
  if (n.status() & S::FOCUSED) {
    // Focus goes back only if no higher layer is focused, so closing a layer underneath does not
    // take it from the one above.
    bool above = false;
    for (size_t i = pos + 1; i < layers_.size(); ++i) {
      above = above || (layers_[i].widget.ui_node()->status() & S::FOCUSED);
    }
    if (!above && it->focused_before_push) it->focused_before_push->request_focus();
  }
  // The picture contains the removed layer and cannot be kept. The layers below pos may still form
  // a snapshot; with pos 0 there are none.
  if (pos < snapshot_layers_) {
    snapshot_layers_ = pos;
    snapshoted_layers_ = 0;
    snapshot_frozen_ = false;
    if (pos == 0) {
      snapshot_.reset();
    } else {
      invalidate_snapshot();
    }
  }
  n.mark(true);
  // Moved out so that the widget lives until the return, after the layer has been erased and the
  // root marked.
  WidgetLayer gone = std::move(*it);
  layers_.erase(it);
  node.ptr->mark(true);
  return true;
}

void ViewRoot::add_overlay(UiWidgetBox widget) {
  auto& rows = top_->rows();
  // The newest row goes to the top of the column. row_rects gets a blank entry at the same index,
  // so the two vectors stay matched until the next layout.
  rows.insert(rows.begin(), std::move(widget));
  top_->row_rects.insert(top_->row_rects.begin(), UiWidgetRect{});
  top_->node.ptr->mark(true);
}

bool ViewRoot::remove_overlay(const UiNode* target) {
  auto& rows = top_->rows();
  bool removed = false;
  // Runs backwards so that an erase does not shift the rows still to be checked.
  for (size_t i = rows.size(); i-- > 0;) {
    if (!owns(rows[i], target)) continue;
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
    if (i < top_->row_rects.size()) {
      top_->row_rects.erase(top_->row_rects.begin() + static_cast<std::ptrdiff_t>(i));
    }
    removed = true;
  }
  if (removed) top_->node.ptr->mark(true);
  return removed;
}

void ViewRoot::mark_changed_layers(UiContextData& ctx) {
  // marked_scroll_y_ is separate from prev_scroll_y_, so this pass and update_impl each notice a
  // scroll, whichever runs first.
  const bool all = scroll_y_ != marked_scroll_y_ || (ctx.changes & UiCtxMetaChanges::ANY);
  marked_scroll_y_ = scroll_y_;
  for (WidgetLayer& l : layers_) {
    UiNode& n = *l.widget.ui_node();
    const bool work = (n.own_status() & 0x1F) || (n.subtree_status() & S::NEED_RENDER) ||
                      (ctx.changes & (UiCtxMetaChanges::NEED_UPDATE | 0x40));
    if (all || work) l.active = true;
  }
}

void ViewRoot::after_render() {
  // Counts the lowest run of layers ready for the snapshot; `leading` ends it at the first that is
  // not. A layer needs three quiet frames after its last active one, the same limit as in
  // update_impl, and the top-most layer is left out.
  size_t boundary = 0;
  bool leading = true;
  for (size_t i = 0; i < layers_.size(); ++i) {
    WidgetLayer& l = layers_[i];
    const bool was_active = l.active;
    if (was_active) {
      l.active = false;
      l.stable_cycles = 0;
    } else if (l.stable_cycles < 255) {
      ++l.stable_cycles;
    }
    if (leading && i + 1 < layers_.size() && !was_active && l.stable_cycles >= 3) {
      ++boundary;
    } else {
      leading = false;
    }
  }
  // A new boundary needs an update pass, since that is where the snapshot is created or dropped.
  if (boundary != snapshot_layers_) {
    snapshot_layers_ = boundary;
    node.ptr->mark_need_update();
  } else if (snapshot_usable()) {
    node.ptr->request_tick();
  }
}

void ViewRoot::debug_fmt(std::string& out) const {
  out += "ViewRoot { layers: " + std::to_string(layers_.size()) +
         ", scroll_y: " + std::to_string(scroll_y_) + " }";
}

}  // namespace orbgui
