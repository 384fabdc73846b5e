// `ScrollBox<Axis>`: shows one child longer than itself along the axis and moves it with
// the wheel and touch-pad (smoothed, with fling inertia), by the scroll-bar thumb, by a
// touch drag of the content (with `overscroll`: rubber band and bounce), with Home and End,
// and on a descendant's ensure-visible request. The content is laid out once, unbounded
// along the axis; scrolling only re-runs place, prepare and render. Position changes are
// reported to `on_scroll` at the next status pass, one call per cause in ascending order.
//
//   ScrollBoxProps p;
//   p.child = make_widget<FlexColumn>(...);
//   UiWidgetBox box = make_widget<ScrollBox<UiAxisVertical>>(std::move(p));
//
// UI thread only. Told for the vertical box; the horizontal one exchanges x and y.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "orbgui/ui/ui_widgets/scroll_momentum.h"

namespace orbgui {

// Why a scroll position changed.
enum class ScrollCause : uint8_t {
  Momentum = 0,
  ScrollBar = 1,
  EnsureVisible = 2,
  Key = 3,
  Reclamp = 4,
};
void debug_fmt(std::string& out, ScrollCause c);

// The viewport a scroll box with `inherit` publishes to its subtree: its layout input, then
// its final rect once placed.
struct ScrollInherited {
  UiLayoutInfo lay_info;
  ORB_DEBUG_FIELDS(ScrollInherited, lay_info)
};

// The UI clock the scroll boxes read where no event or tick time is at hand; tests
// install their own.
using ScrollBoxClockFn = uint64_t (*)();
void set_scroll_box_clock(ScrollBoxClockFn fn);  // null: `ui_time_now`
uint64_t scroll_box_clock_now();

// Wraps a scroll box's content in a text selection region; none installed: no wrap.
using SelectRegionWrapFn = std::function<UiWidgetBox(UiWidgetBox)>;
void set_select_region_wrap(SelectRegionWrapFn fn);

// A leaf with a node of its own covering the scroll-bar track: its events go to the
// nearest ancestor (the scroll box) with the rest of the chain.
class OnEventChild final : public UiWidgetBase<OnEventChild> {
 public:
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;
  WidgetNode node;
  ORB_DEBUG_FIELDS(OnEventChild, node)
};

template <class Axis>
class ScrollBox;

template <class Axis>
using ScrollCallback =
    std::function<void(ScrollCause, ScrollBox<Axis>&, UiWidgetAncestors&, UiContext&)>;

template <class Axis>
struct ScrollBoxPropsOf {
  UiWidgetBox child;
  ScrollCallback<Axis> on_scroll;
  bool inherit = false;
  bool no_select_region = false;
  bool pass_lay_lmt = false;
  Axes expand;
  bool stick_to_end = false;
  std::optional<bool> overscroll;
  bool hide_scroll_bar = false;
  bool render_no_scissor = false;
  void debug_fmt(std::string& out) const;
};
using ScrollBoxProps = ScrollBoxPropsOf<UiAxisVertical>;
using HScrollBoxProps = ScrollBoxPropsOf<UiAxisHorizontal>;

// The logical offset and its pixel-snapped form, with the content length.
struct PxStepScrollPos {
  float raw = 0;
  float display = 0;
  float content_len = 0;
  float content_len_raw = 0;
  ORB_DEBUG_FIELDS(PxStepScrollPos, raw, display, content_len, content_len_raw)
};

struct DragState {
  bool in_drag = false;
  Offset drag_start;
  float start_scroll = 0;
  Offset last_pos;
  ORB_DEBUG_FIELDS(DragState, in_drag, drag_start, start_scroll, last_pos)
};

// Round half away from zero onto the device grid of scale `s`.
float scroll_snap_px(float v, float s);
// The thumb inside `track` (along the axis) for offset `o` and content length `c`; all zero
// when the track has no length. Never longer than the track.
Rect scroll_thumb_rect(const Rect& track, bool vertical, float thickness, float min_len, float o,
                       float c);

template <class Axis>
class ScrollBox final : public UiWidgetBase<ScrollBox<Axis>> {
 public:
  static constexpr bool kVertical = std::is_same_v<Axis, UiAxisVertical>;
  using Props = ScrollBoxPropsOf<Axis>;

  struct State {
    bool end_sticking = false;
    uint8_t anime_tick = 0;    // bit 0: an animation of this box runs
    uint8_t scroll_cause = 0;  // bit n: cause n noted since the last report
    PxStepScrollPos scroll_pos;
    Size box_size;
    UiWidgetRect child_rects;
    DragState drag;
    Rect thumb_rect;
    ScrollMomentum scroll;
    uint64_t anime_tick_last_set = 0;
    void debug_fmt(std::string& out) const;
  };

  explicit ScrollBox(Props p);

  // ---- operations ----
  float scroll_box_overflow(float content_len) const;
  float overflow() const { return scroll_box_overflow(st.scroll_pos.content_len); }
  void scroll_box_scroll_to(ScrollCause cause, float offset);
  void scroll_box_set_offset(float offset);
  void scroll_box_scroll_to_start() { scroll_box_scroll_to(ScrollCause::Key, 0); }
  void scroll_box_reset_motion(uint64_t now);
  // The extent of the box along the axis as last laid out.
  float viewport_len() const { return kVertical ? st.box_size.height : st.box_size.width; }
  bool shows_bar() const;
  bool requests_ticks() const;

  // ---- widget ----
  UiWidgetChildren& children() override { return kids_; }
  void provide_to_descendants(UiContextMeta& meta, uint8_t phase) override;
  void update_impl(UiContextData& ctx) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UnitLayoutRes layout_with_hints(UiLayoutInfo& info, UiContextMeta& meta) override {
    return this->layout(info, meta);
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;
  void on_status_change(UiWidgetAncestors& ancestors, UiContext& ctx) override;
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;
  void on_tick(uint64_t now_us, UiWidgetAncestors& ancestors, UiContext& ctx) override;
  void for_each_child(const std::function<void(UiWidget&)>& visit) override {
    visit(kids_.child);
    visit(kids_.bar);
  }

  UiWidgetBox& child() { return kids_.child; }
  OnEventChild& scroll_bar() { return kids_.bar; }
  void debug_fmt(std::string& out) const;

  WidgetNode node;
  State st;
  Props props;

 private:
  struct Kids final : public UiWidgetChildren {
    UiAnyRef as_any_mut() override { return child.as_any_mut(); }
    size_t len() const override { return 2; }
    const UiWidget& get(size_t i) const override {
      if (i == 0) return child;
      return bar;
    }
    UiWidget& get_mut(size_t i) override {
      if (i == 0) return child;
      return bar;
    }
    UiWidgetBox child;
    OnEventChild bar;
  };

  // The scrolling flag set for the duration of a child pass.
  class ScrollingScope {
   public:
    ScrollingScope(UiContextMeta& meta, bool on) : meta_(meta), prev_(meta.scrolling) {
      meta.scrolling = on;
    }
    ~ScrollingScope() { meta_.scrolling = prev_; }

   private:
    UiContextMeta& meta_;
    bool prev_;
  };

  void note_cause(ScrollCause cause);
  void snap_display(float scale);
  void start_ticks(uint64_t now);
  void stop_ticks();
  float along(Offset p) const { return kVertical ? p.y : p.x; }
  float lo(const Rect& r) const { return kVertical ? r.top : r.left; }
  float hi(const Rect& r) const { return kVertical ? r.bottom : r.right; }
  Rect track_of(const Rect& r, float thickness) const;
  void thumb_drag_to(Offset p);
  UiEventResult on_gesture(UiEventItemBox item, uint64_t now);

  Kids kids_;
  float scale_ = 1;           // the context's pixel scale at the last pass
  std::vector<Offset> pill_;  // reused by every render
};

extern template class ScrollBox<UiAxisVertical>;
extern template class ScrollBox<UiAxisHorizontal>;
using VScrollBox = ScrollBox<UiAxisVertical>;
using HScrollBox = ScrollBox<UiAxisHorizontal>;

}  // namespace orbgui
