// `OptionList<T, K, W>`: the vertical list of choices of a select popup. One widget of type W
// per item (built by the inflator's `gen_widget`), rows of a common minimum height (44 in
// touch mode, 12 otherwise), one active item (pointer or arrow keys, arrows acting on
// release) highlighted and reported to `on_active`, a choice (Enter, a tap, a typed "\n")
// reported to `on_select`. With `ensure_visible` the active row is brought into the nearest
// scroll box's view by an ensure-visible request. Items are drawn bold. UI thread only.
//
//   OptionListProps<int, int, UiWidgetBox> p;
//   p.items = {1, 2, 3};
//   p.inflator = WidgetInflatorFns<int, int, UiWidgetBox>{key, disabled, gen};
//   OptionList<int, int, UiWidgetBox> list(std::move(p));
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orbgui/platform/key_code.h"
#include "orbgui/ui/theme/theme.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_view/widget_tasks.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orbgui/ui/ui_widgets/scroll_box.h"
#include "orblib/common/fatal.h"

namespace orbgui {

// The per-item factory of item lists.
template <class T, class K, class W>
struct WidgetInflatorFns {
  std::function<K(const T&, size_t)> key;
  std::function<bool(const T&)> is_disabled;
  // Called once for each item, from the constructor; items changed later get no new widgets.
  std::function<W(T&, size_t)> gen_widget;
};

template <class T, class K, class W>
class OptionList;

template <class T, class K, class W>
struct OptionListProps {
  bool ensure_visible = false;
  bool align_center = false;
  BoxInsets padding;
  UiColor bg = UiColor::val(Color{});
  std::vector<T> items;
  // Gets the active index. It must not destroy the list, whose props are read again once the
  // callback returns.
  std::function<void(OptionList<T, K, W>&, size_t, UiWidgetAncestors&, UiContext&)> on_select;
  std::function<void(W&, size_t, std::span<T>)> on_active;
  std::optional<WidgetInflatorFns<T, K, W>> inflator;
};

// Geometry of one row. The top is in the same absolute coordinates as the layout position, size is
// the widget's own size, and padding_y is the extra space put above and below it to reach the
// minimum height.
struct OptionWgInfo {
  float top = 0;
  float padding_y = 0;
  Size size;
  ORB_DEBUG_FIELDS(WgInfo, top, padding_y, size)
};

// Which physical keys the list answers (codes looked up once).
struct OptionListKeys {
  uint8_t enter, up, down;
  static const OptionListKeys& get() {
    // A name that the key lookup does not know becomes 255.
    static const OptionListKeys k{key_code_from_name("Enter").value_or(255),
                                  key_code_from_name("ArrowUp").value_or(255),
                                  key_code_from_name("ArrowDown").value_or(255)};
    return k;
  }
};

// Widgets are made once in the constructor. layout_impl measures them into st.wg_infos,
// prepare_render_impl shifts those rows to the placed position, and events and painting then work
// from them, so a pointer is matched against the rows of the last prepared frame. Whoever changes
// the active row through set_active must also mark the node, as set_active does not.
template <class T, class K, class W>
class OptionList final : public UiWidgetBase<OptionList<T, K, W>> {
 public:
  static constexpr uint8_t kActiveChanged = 0x01;
  // Makes layout_impl measure the rows again whatever the width.
  static constexpr uint8_t kForceRelayout = 0x02;
  // Rows were measured or shifted for this frame, so prepare_render_impl skips its own layout of
  // the widgets.
  static constexpr uint8_t kRowsMoved = 0x04;
  static constexpr float kRowMin = 12;
  static constexpr float kRowMinTouch = 44;
  static constexpr float kTouchFontSize = 24;

  struct State {
    uint8_t st = 0;
    float wgs_max_width = 0;
    // Smaller of the offered width and the widest row; empty until the first layout.
    std::optional<float> last_lay_w;
    // Origin that the tops in wg_infos belong to; both have to move together.
    Offset last_lay_pos;
    std::optional<float> hovered_y;
    // Copy of props.padding from the last measuring, so row heights stay consistent with the
    // stored tops if the props change.
    BoxInsets padding;
    std::optional<size_t> actived;
    // One entry per measured widget, each top equal to the bottom of the row before; the search in
    // set_active_by_y relies on this order.
    std::vector<OptionWgInfo> wg_infos;
  };

  explicit OptionList(OptionListProps<T, K, W> p) : props(std::move(p)) {
    if (props.inflator) {
      for (size_t i = 0; i < props.items.size(); ++i) {
        wgs_.items.push_back(props.inflator->gen_widget(props.items[i], i));
      }
    }
  }

  std::vector<W>& wgs() { return wgs_.items; }

  // An empty index clears the active row without a report. The flag and the index are stored
  // before the callback runs, so on_active sees the new state; setting the same index again
  // reports it again.
  void set_active(std::optional<size_t> idx) {
    st.st |= kActiveChanged;
    st.actived = idx;
    if (!idx) return;
    if (*idx >= wgs_.items.size() || *idx >= props.items.size()) {
      ORB_FATAL("internal error: active item {} of {}", *idx, wgs_.items.size());
    }
    if (props.on_active) props.on_active(wgs_.items[*idx], *idx, std::span<T>(props.items));
  }

  // The row holding y becomes active; none below or above every row. Whether it changed.
  bool set_active_by_y(float y) {
    // Staying within the active row ends here, without a second report or repaint.
    if (st.actived && *st.actived < st.wg_infos.size()) {
      const OptionWgInfo& r = st.wg_infos[*st.actived];
      if (r.top <= y && y < r.top + row_height(r)) return false;
    }
    // Rows are half open, so a shared edge belongs to the lower row. With tops 0, 20, 50, 62 and y
    // 25, mid 2 gives hi 2, then mid 1 holds 20 <= 25 < 50 and row 1 becomes active.
    size_t lo = 0, hi = st.wg_infos.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const OptionWgInfo& r = st.wg_infos[mid];
      if (y >= r.top + row_height(r)) {
        lo = mid + 1;
      } else if (y < r.top) {
        hi = mid;
      } else {
        set_active(mid);
        return true;
      }
    }
    // No row holds y. If nothing was active before, the false result spares the caller a repaint.
    const bool had = st.actived.has_value();
    st.actived.reset();
    st.st |= kActiveChanged;
    return had;
  }

  std::pair<WidgetInflatorFns<T, K, W>&, std::span<T>> items_state() {
    if (!props.inflator) ORB_FATAL("internal error: option list without an inflator");
    return {*props.inflator, std::span<T>(props.items)};
  }
  void for_each_item(const std::function<void(W&)>& visit) {
    for (W& w : wgs_.items) visit(w);
  }

  // Both insets, the extra space on either side and the widget: a 20 high widget without insets in
  // touch mode has padding_y 12 and gives 24 + 20 = 44.
  float row_height(const OptionWgInfo& r) const {
    return st.padding.top + st.padding.bottom + 2 * r.padding_y + r.size.height;
  }

  // ---- widget ----
  void provide_to_descendants(UiContextMeta& meta, uint8_t) override {
    const UiTheme& t = meta.theme();
    if (t.text.font_weight == FontWeight::Bold) return;
    UiTheme bold = t;
    bold.text.font_weight = FontWeight::Bold;
    meta.provide_theme(std::move(bold));
  }
  UiWidgetChildren& children() override { return wgs_; }
  void update_impl(UiContextData& ctx) override {
    for (W& w : wgs_.items) w.update(ctx);
  }

  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    // A fifth of a device pixel: at scale 2, widths within 0.1 count as equal. The floor keeps a
    // zero scale from dividing by zero.
    const float tol = 0.2f / std::max(meta.view_scale.scale, 1e-6f);
    // The offered width is compared with the recorded one, which may be that of the widest row; a
    // NaN on either side fails the test and measures again.
    const bool reuse = (st.st & kForceRelayout) == 0 && st.last_lay_w &&
                       std::fabs(*st.last_lay_w - info.width) <= tol;
    if (!reuse) {
      st.st |= kRowsMoved;
      st.last_lay_pos = info.pos;
      st.padding = props.padding;
      st.wg_infos.clear();
      const bool touch = (meta.pointer_mode & 0x4) != 0;
      const float m = touch ? kRowMinTouch : kRowMin;
      // Remembered so that the larger touch theme pushed below is taken off again after the items
      // are measured.
      const size_t n_providers = meta.provider_len();
      if (touch && meta.theme().text.font_size < 20.0f) {
        UiTheme big = meta.theme();
        big.text.font_size = kTouchFontSize;
        meta.provide_theme(std::move(big));
      }
      const BoxInsets& pad = st.padding;
      float y = info.pos.y;
      st.wgs_max_width = 0;
      for (W& w : wgs_.items) {
        const Rect r = Rect::from_xywh(info.pos.x, y, info.width, info.height).inset(pad);
        const UnitLayoutRes lr = w.layout({r.pos(), r.width(), r.height()}, meta);
        const float iw = lr.size.width, ih = lr.size.height;
        const float row_w = iw + pad.left + pad.right;
        if (!std::isnan(row_w)) st.wgs_max_width = std::max(st.wgs_max_width, row_w);
        // Half of what is missing to the minimum: 44 - 20 leaves 24, so 12 above and 12 below; a
        // row that is tall enough gets 0.
        const float padding_y = std::max(m - (ih + pad.top + pad.bottom), 0.0f) * 0.5f;
        st.wg_infos.push_back({y, padding_y, {iw, ih}});
        // Has to equal row_height of the entry just stored, or the rows would overlap or leave
        // gaps.
        y += pad.top + pad.bottom + 2 * padding_y + ih;
      }
      meta.truncate_providers(n_providers);
      st.last_lay_w = std::isnan(info.width) ? info.width : std::min(info.width, st.wgs_max_width);
    }
    // Taken from the difference of two tops, so it also holds for reused rows whose position has
    // since changed.
    float h = 0;
    if (!st.wg_infos.empty()) {
      const OptionWgInfo& last = st.wg_infos.back();
      h = last.top + row_height(last) - st.wg_infos.front().top;
    }
    return {info.pos, {std::max(st.wgs_max_width, 0.0f), std::max(h, 0.0f)}};
  }

  UiWidgetRect place_impl(const Rect& rect, UiContextData&) override {
    return UiWidgetRect::both(rect);
  }

  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    const Rect& r = rect.reactive;
    const uint8_t at_start = st.st;
    this->register_node_rect(rect, ctx);
    // Placement may put the list elsewhere than layout did, for instance after scrolling. Shifting
    // the tops by the difference avoids measuring again: from y 0 to -120, tops 0 and 20 become
    // -120 and -100.
    if (r.left != st.last_lay_pos.x || r.top != st.last_lay_pos.y) {
      const float d = r.top - st.last_lay_pos.y;
      st.last_lay_pos = r.pos();
      if (d != 0) {
        for (OptionWgInfo& i : st.wg_infos) i.top += d;
        st.st |= kRowsMoved;
      }
    }
    if (!st.last_lay_w) ORB_FATAL("internal error: option list prepared before its layout");
    const float width = *st.last_lay_w;
    const BoxInsets& pad = st.padding;
    // Widgets changed through wgs() since the last measuring may not match the stored rows; the
    // surplus on either side is skipped.
    const size_t n = std::min(wgs_.items.size(), st.wg_infos.size());
    if ((st.st & kRowsMoved) == 0) {
      for (size_t i = 0; i < n; ++i) {
        const OptionWgInfo& info = st.wg_infos[i];
        const Rect row = Rect::from_xywh(r.left, info.top, width, row_height(info)).inset(pad);
        wgs_.items[i].layout({row.pos(), row.width(), row.height()}, ctx.meta);
      }
    }
    for (size_t i = 0; i < n; ++i) {
      const OptionWgInfo& info = st.wg_infos[i];
      Rect at;
      if (props.align_center) {
        at = Rect::from_xywh(r.left, info.top, width, row_height(info)).centered_in(info.size);
      } else {
        at = Rect::from_pos_size({r.left + pad.left, info.top + pad.top + info.padding_y},
                                 info.size);
      }
      UiWidgetRect placed = wgs_.items[i].place(at, ctx);
      wgs_.items[i].prepare_render(placed, ctx);
    }
    // A forced relayout can put another row under a pointer that has not moved.
    if ((at_start & kForceRelayout) && st.hovered_y) set_active_by_y(*st.hovered_y);
    if (props.ensure_visible) {
      // Cleared even if nothing is posted below; kept, it would pull the view back to the active
      // row after each scroll.
      const bool pending = (st.st & kActiveChanged) != 0;
      st.st &= static_cast<uint8_t>(~kActiveChanged);
      if (pending && st.actived && *st.actived < st.wg_infos.size()) {
        if (const ScrollInherited* vp = ctx.meta.nearest<ScrollInherited>()) {
          const UiLayoutInfo& v = vp->lay_info;
          const OptionWgInfo& info = st.wg_infos[*st.actived];
          const Rect row = Rect::from_xywh(v.pos.x, info.top, v.width, row_height(info));
          const bool inside = row.top >= v.pos.y && row.bottom <= v.pos.y + v.height;
          // Sent to the list's own node as a bubbling event, from which a scroll box reads the
          // rect and moves its offset.
          if (!inside) post_command(*this->node.ptr, UiEvent{UiEventKind::BUBBLED, row});
        }
      }
    }
    st.st &= static_cast<uint8_t>(~(kForceRelayout | kRowsMoved));
  }

  void render_impl(UiContextData& ctx) override {
    const Rect nr = this->node.ptr->visible_rect();
    if (!nr.overlaps(Renderers::current_clip(ctx))) return;
    const uint32_t bg = props.bg.resolve(ctx.meta);
    if (bg != 0) Renderer::fill_rect(ctx, nr, bg);
    // Painted before the widgets so that their content stays on top.
    if (st.actived && *st.actived < st.wg_infos.size()) {
      const OptionWgInfo& info = st.wg_infos[*st.actived];
      Renderer::fill_rect(ctx, Rect::from_xywh(nr.left, info.top, nr.width(), row_height(info)),
                          UiColor::bg_lerp_fg(0.1f).resolve(ctx.meta));
    }
    for (W& w : wgs_.items) w.render(ctx);
  }

  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override {
    using R = UiEventResult;
    auto pass = [&] { return R{R::NOT_CONSUMED, std::move(item)}; };
    // The callback is moved out while it runs, so it can install another on_select without
    // destroying itself; a new one is kept, otherwise the old one returns. With nothing active the
    // event is still consumed with code 3.
    auto choose = [&] {
      item.reset();
      if (st.actived && props.on_select) {
        auto cb = std::move(props.on_select);
        props.on_select = nullptr;
        cb(*this, *st.actived, ancestors, ctx);
        if (!props.on_select) props.on_select = std::move(cb);
      }
      return R{3, nullptr};
    };
    switch (item->ev.kind) {
      case UiEventKind::POINTER_MOVE: {
        const auto* p = std::get_if<ui_ev::Point>(&item->ev.payload);
        if (p && std::isfinite(p->y) && set_active_by_y(p->y)) this->node.ptr->mark(false);
        return pass();
      }
      case UiEventKind::GESTURE: {
        const auto* g = std::get_if<GestureEvent>(&item->ev.payload);
        if (!g) return pass();
        if (g->kind == GestureEvent::Click || g->kind == GestureEvent::DoubleTap ||
            g->kind == GestureEvent::LongPress) {
          return R{R::STOP, nullptr};
        }
        if (g->kind == GestureEvent::Tap) {
          // The tapped row becomes active first; a tap outside every row clears it, so choose()
          // reports nothing.
          if (std::isfinite(g->y)) set_active_by_y(g->y);
          return choose();
        }
        return pass();
      }
      case UiEventKind::KEY: {
        const auto* k = std::get_if<ui_ev::Key>(&item->ev.payload);
        if (!k || !k->physical_key.identified) return pass();
        const OptionListKeys& keys = OptionListKeys::get();
        const uint8_t code = k->physical_key.code;
        if (code == keys.enter) return choose();
        if (code != keys.up && code != keys.down) return pass();
        // Presses are swallowed too, so that widgets around the list do not act on them.
        if (k->state == ElementState::Pressed || props.items.empty()) return R{R::STOP, nullptr};
        const size_t n = props.items.size();
        size_t next = 0;
        // Wraps at both ends: of 3 rows, down from 2 gives 0 and up from 0 gives 2. With none
        // active both arrows take row 0.
        if (st.actived) {
          next = code == keys.down ? (*st.actived + 1 >= n ? 0 : *st.actived + 1)
                                   : (*st.actived == 0 ? n - 1 : *st.actived - 1);
        }
        set_active(next);
        this->node.ptr->mark(false);
        return R{R::STOP, nullptr};
      }
      case UiEventKind::TEXT: {
        const auto* s = std::get_if<std::string>(&item->ev.payload);
        if (s && *s == "\n") return choose();
        return pass();
      }
      default:
        return pass();
    }
  }

  void for_each_child(const std::function<void(UiWidget&)>& visit) override {
    for (W& w : wgs_.items) w.for_each_child(visit);
  }

  void debug_fmt(std::string& out) const {
    orblib::DebugStruct(out, "OptionList")
        .field("ui_node", node)
        .field("items", props.items.size())
        .field("actived", st.actived)
        .finish_non_exhaustive();
  }

  WidgetNode node;
  OptionListProps<T, K, W> props;
  State st;

 private:
  TypedChildList<W> wgs_;
};

}  // namespace orbgui
