// The touch selection overlay: two drag handles at the ends of a selection and a small bar
// of options above or below it. It never edits text: it tells its owner (the widget of type
// `Owner` found among its ancestors) to move the ends, run an option or hide, and the owner
// does the work and places the handles again.
//
//   auto sel = std::make_unique<TextSelector<TextRaw>>(SelectorOptions::copy_only());
//   sel->core.place_handles(node_rect, std::pair{lo_caret, hi_caret});  // after each change
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orbgui/ui/theme/theme.h"
#include "orbgui/ui/ui_geometry/common.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orblib/common/fatal.h"

namespace orbgui {

// ---- geometry ----------------------------------------------------------------------------

inline constexpr float kSelectorKnobSize = 24;
inline constexpr float kSelectorKnobRadius = 3;
inline constexpr float kSelectorEdgeInset = 6;
// The knob hangs below the caret only with this much room under the caret's bottom.
inline constexpr float kSelectorKnobRoomBelow = 36;
inline constexpr float kSelectorItemGap = 8;
inline constexpr float kSelectorPadX = 12;
inline constexpr float kSelectorPadY = 8;
inline constexpr float kSelectorOptionSlop = 8;
inline constexpr float kSelectorMinFont = 13;
// Added to a reference point's y so that it hits the line the caret is on, not the one below.
inline constexpr float kSelectorRefDy = 0.0001f;

struct SelectorDragStart {
  Offset point;
  float ref_x = 0, ref_y = 0;
  ORB_DEBUG_FIELDS(SelectorDragStart, point, ref_x, ref_y)
};

struct SelectorHandleState {
  std::vector<Offset> vertexs;  // knob strip, relative to `knob`'s top left
  Offset hited_bottom_center;
  Rect hited;
  std::optional<SelectorDragStart> drag_start;
  Rect knob;  // the knob the vertices were built for
  ORB_DEBUG_FIELDS(SelectorHandleState, vertexs, hited_bottom_center, hited, drag_start)
};

// The 2-wide caret rectangle of a caret at (x, y) from the node's top left.
Rect selector_caret_rect(const Rect& node_rect, float x, float y, float line_height_ratio,
                         float font_size);
// Gives each handle its end, keeping each on the end it marked before (swap only when the
// crossed pairing is strictly nearer); whether they swapped.
bool selector_place_handles(SelectorHandleState& h0, SelectorHandleState& h1, const Rect& lo,
                            const Rect& hi);
// The knob under the caret, or above it when the visible area leaves too little room below.
Rect selector_knob_rect(const Rect& caret, const Rect& vis_area);
// The bar's size around items laid out in a row.
Size selector_bar_size(std::span<const Size> items);
// The bar's rectangle: above the handles, else below, else centred on them; clamped into the
// visible area shrunk by the inset, the left bound first.
Rect selector_bar_rect(const Rect& handles_union, const Rect& vis_area, Size bar);
// The option a tap at `x` runs: the first item whose rectangle grown by the slop holds x
// (left inclusive, right exclusive) and spans the bar's vertical centre.
std::optional<size_t> selector_option_at(std::span<const Rect> items, const Rect& bar, float x);

// ---- owner actions -----------------------------------------------------------------------

struct SelectorAction {
  static constexpr uint8_t kDrag = 0, kOption = 1, kHide = 2;
  uint8_t kind = kHide;
  // kDrag: both handles' reference points, y already nudged down.
  Offset a, b;
  // kOption: the item index (and its id in the editors).
  size_t option = 0;
  uint32_t item_id = 0;
};

using SelectorSend = void (*)(UiWidgetAncestors&, UiContext&, const SelectorAction&);

// ---- the handle --------------------------------------------------------------------------

class SelectorHandle final : public UiWidgetBase<SelectorHandle> {
 public:
  explicit SelectorHandle(SelectorSend send);
  UnitLayoutRes layout_impl(const UiLayoutInfo&, UiContextMeta&) override;
  UiWidgetRect place_impl(const Rect&, UiContextData&) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;

  WidgetNode node;
  SelectorHandleState st;
  // The overlay's visible area, set by the overlay before each prepare.
  Rect vis_area;
  // The other handle's reference point for a drag action.
  SelectorHandleState* other = nullptr;
  UiNodePtr overlay_node;
  ORB_DEBUG_FIELDS(SelectorHandle, node, st)

 private:
  SelectorSend send_;
  uint8_t last_changes_ = 0;
};

// ---- the options bar ---------------------------------------------------------------------

struct SelectorOption {
  TextRaw label;
  uint32_t item_id = 0;
};

class SelectorOptions final : public UiWidgetBase<SelectorOptions> {
 public:
  SelectorOptions(std::vector<SelectorOption> options, SelectorSend send);
  // One item showing the translated "Copy".
  static std::vector<SelectorOption> copy_only();
  // The editors' four: Clear, Copy, Cut, Paste with their ids 0 to 3.
  static std::vector<SelectorOption> four_text_items();

  void update_impl(UiContextData& ctx) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;

  // Lays the items out and places the bar beside the handles' union.
  void arrange(const Rect& handles_union, const Rect& vis_area, UiContextData& ctx);

  std::vector<SelectorOption> options;
  std::vector<Size> ch_sizes;
  std::vector<Rect> item_rects;
  Rect bar_rect;
  WidgetNode node;
  BoxStyle style;
  void debug_fmt(std::string& out) const;

 private:
  SelectorSend send_;
  std::vector<Offset> fill_;
};

// ---- the overlay -------------------------------------------------------------------------

// The part of the overlay that does not depend on its owner's type.
class SelectorCore {
 public:
  SelectorCore(std::vector<SelectorOption> options, SelectorSend send);
  SelectorCore(SelectorCore&&) = delete;

  void debug_fmt(std::string& out) const;
  UiWidget& child_at(size_t i);
  void update(UiContextData& ctx);
  void prepare(const UiWidgetRect& rect, UiContextData& ctx);
  void render(UiContextData& ctx);
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors, UiContext& ctx);
  void notify(UiAnyRef m);
  // Both areas to the owner's rectangle; with ends, the handles follow them (caret rects).
  void place_handles(const Rect& owner_rect, std::optional<std::pair<Rect, Rect>> ends);
  bool dragging() const { return handles[0].st.drag_start || handles[1].st.drag_start; }

  WidgetNode node;
  Rect vis_area, select_area;
  SelectorOptions options;
  SelectorHandle handles[2];

 private:
  SelectorSend send_;
  std::pair<uint32_t, uint32_t> target_{0, 0};
  bool has_target_ = false;
};

template <class Owner>
class TextSelector final : public UiWidgetBase<TextSelector<Owner>> {
 public:
  explicit TextSelector(std::vector<SelectorOption> options)
      : core(std::move(options), &TextSelector::send_to_owner) {}

  static void send_to_owner(UiWidgetAncestors& ancestors, UiContext& ctx, const SelectorAction& a) {
    Owner* owner = nearest_ancestor<Owner>(ancestors);
    if (!owner) ORB_FATAL("internal error: the selection overlay lost its owner");
    owner->on_selector_action(a, ctx);
  }

  UiNodePtr& ui_node() override { return core.node.ptr; }
  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override { core.update(ctx); }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
    return {info.pos, {0, 0}};
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData&) override {
    return UiWidgetRect::both({rect.left, rect.top, rect.left, rect.top});
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    core.prepare(rect, ctx);
  }
  void render_impl(UiContextData& ctx) override { core.render(ctx); }
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override {
    return core.handle_event(std::move(item), ancestors, ctx);
  }
  void notify(UiAnyRef m) override { core.notify(m); }
  void debug_fmt(std::string& out) const { core.debug_fmt(out); }

  SelectorCore core;

 private:
  class Kids final : public UiWidgetChildren {
   public:
    explicit Kids(SelectorCore& c) : c_(c) {}
    size_t len() const override { return 3; }
    const UiWidget& get(size_t i) const override { return c_.child_at(i); }
    UiWidget& get_mut(size_t i) override { return c_.child_at(i); }

   private:
    SelectorCore& c_;
  };
  Kids kids_{core};
};

}  // namespace orbgui
