// Popups: `PopupRaw` shows a second widget beside its trigger child (above, right, below or
// left, re-sided or shifted when it does not fit), with a window-wide mask that hides it on
// an outside tap and an optional snapshot transition. `PopConfirm` asks "Are you sure?"
// from its trigger: as an anchored bubble from a 480 px wide window on, as a modal dialog
// below that; either way its callbacks run on the UI thread, and a result for a widget that
// has gone is dropped.
//
//   PopConfirmProps p;
//   p.child = make_widget<DeleteIcon>();
//   p.on_confirm = [] { remove_task(); };
//   UiWidgetBox w = make_widget<PopConfirm>(std::move(p));
//
// UI thread only, except `PopConfirm::run`, which runs on the shared runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "orbgui/ui/ui_components/dialog/dialog.h"
#include "orbgui/ui/ui_view/view_anim.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orblib/task/future.h"

namespace orbgui {

inline constexpr std::string_view kPopupLayerMismatch =
    "Unexpected unmatched layere idx after push pop opacity";

enum class PopupSide : uint8_t { Above = 0, Right = 1, Below = 2, Left = 3 };
enum class PopupTrigger : uint8_t { Hover = 0, Tap = 1, Manual = 2 };

struct PopupRawProps {
  std::function<void(bool from_mask)> on_hide;
  std::function<void()> on_animation_done;
  UiWidgetBox child;  // the trigger
  UiWidgetBox popup;
  PopupSide place = PopupSide::Above;
  PopupTrigger trigger = PopupTrigger::Hover;
  bool popup_size = false;
  uint8_t place_adjust = 0;
  bool mask_tap = false;
  uint8_t animation = 0;  // 0 scale and fade, 1 fade
};
// Both children empty boxes, no callbacks, everything else its first value.
PopupRawProps default_popup_props();

// Where a popup goes: the side and its rect in the view.
struct PopupPlacement {
  PopupSide side = PopupSide::Above;
  Rect rect;
};
// Places a popup of the size `measure` gives for an available area beside `trigger` in a
// view of `meta` (logical units): the preferred side when it fits, else the next that fits
// (unless `place_adjust`), else by the trigger's quadrant; clipped to the area and shifted
// back inside the view less 5.
PopupPlacement popup_place(const Rect& trigger, const UiContextMeta& meta, PopupSide place,
                           uint8_t place_adjust, bool popup_size,
                           const std::function<Size(const Rect& avail)>& measure);

// The window-wide layer under a shown popup: its gestures go to the popup's handler.
class PopupMask final : public UiWidgetBase<PopupMask> {
 public:
  using Handler = std::function<UiEventResult(UiEventItemBox)>;
  PopupMask();
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;
  WidgetNode node;
  Handler handler;
  void debug_fmt(std::string& out) const { out += "ViewMaskBox"; }
};

class PopupRaw final : public UiWidgetBase<PopupRaw> {
 public:
  struct State {
    bool mask_hidded = false;
    bool drag_past_to_ch = false;
    bool shown = false;
    uint64_t shown_at = 0;
    std::optional<LayerAnimation> trans;
    uint8_t pending_shown = 2;  // 0 hide, 1 show, 2 nothing
    bool pending_hide_from_mask = false;
    bool pending_release_transition = false;
    std::optional<Rect> popup_rect;
    uint64_t popup_ts = 0;
    void debug_fmt(std::string& out) const;
  };

  explicit PopupRaw(PopupRawProps props);
  PopupRaw(PopupRaw&&) = delete;

  // Asks for showing or hiding at the next update pass.
  void set_shown(bool shown);
  // A hide asked for by the mask; repeats are ignored until the next prepare pass.
  void hide_from_mask();
  // Whether the popup and its mask are in the tree (shown or transitioning).
  bool visible() const { return st.shown || st.trans.has_value(); }
  // The pending request applied now (the update pass does this).
  void apply_pending(const UiContextMeta& meta, uint64_t now_us);

  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override;
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override {
    props.child.size_hints(meta, visit);
  }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    return props.child.run_layout(info, meta);
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    child_rects_ = props.child.run_place(rect, ctx);
    return child_rects_;
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;
  void on_tick(uint64_t now_us, UiWidgetAncestors& ancestors, UiContext& ctx) override;
  // The mask's share of a gesture.
  UiEventResult mask_event(UiEventItemBox item);

  WidgetNode node;
  PopupRawProps props;
  State st;
  PopupMask mask;
  Rect trigger_rect;
  void debug_fmt(std::string& out) const;

 private:
  struct Kids final : public UiWidgetChildren {
    explicit Kids(PopupRaw& p) : p(&p) {}
    size_t len() const override { return p->visible() ? 3 : 1; }
    const UiWidget& get(size_t i) const override;
    UiWidget& get_mut(size_t i) override;
    PopupRaw* p;
  } kids_{*this};
  UiWidgetRect child_rects_;
};

// ---- confirm popups -----------------------------------------------------------------

enum class PopConfirmResult : uint8_t { Confirmed = 0, Cancelled = 1 };
enum class PopConfirmStyle : uint8_t { Primary = 0, Warn = 1, Danger = 2 };

inline constexpr uint32_t kPopConfirmOkText = 27;
inline constexpr uint32_t kPopConfirmCancelText = 8;
// Narrower windows ask with a dialog.
inline constexpr float kPopConfirmMinAnchoredWidth = 480;

struct PopConfirmProps {
  std::function<UiWidgetBox()> title;
  std::function<UiWidgetBox()> content;
  std::function<UiWidgetBox()> confirm_btn_text;
  std::function<UiWidgetBox()> cancel_btn_text;
  PopConfirmStyle button_style = PopConfirmStyle::Primary;
  UiWidgetBox child;
  bool disabled = false;
  PopupSide place = PopupSide::Above;
  uint8_t place_adjust = 0;
  bool popup_size = false;
  std::function<void()> on_confirm;
  std::function<void()> on_cancel;
  std::function<void(PopConfirmResult)> on_result;
  std::function<void()> on_hide;
  std::function<UiWidgetBox()> popup_content;  // replaces title and content
};
// "Confirm", "Are you sure?", "Ok", "Cancel", callbacks that do nothing.
PopConfirmProps default_pop_confirm_props();

class PopConfirm final : public UiWidgetBase<PopConfirm> {
 public:
  explicit PopConfirm(PopConfirmProps props);
  PopConfirm(PopConfirm&&) = delete;

  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override;
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override {
    inner_.size_hints(meta, visit);
  }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    return inner_.layout(info, meta);
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    return inner_.place(rect, ctx);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    register_node_rect(rect, ctx);
    inner_.prepare_render(rect, ctx);
  }
  void render_impl(UiContextData& ctx) override { inner_.render(ctx); }
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;

  // The result of either path: the confirmation closes, then the callbacks run.
  void finish(PopConfirmResult r);
  // The close request of the popup's buttons: hides and returns to closed.
  void request_close();
  // The cancel request; `flag` false does nothing.
  void request_cancel(bool flag = true);
  void request_confirm() { finish(PopConfirmResult::Confirmed); }
  // The narrow-window path: a confirmation dialog whose answer is posted to `node`.
  static orblib::Future<void> run(UiNodePtr node, UiNodePtr opener, UiWidgetBox title,
                                  UiWidgetBox content, UiWidgetBox cancel_text,
                                  UiWidgetBox confirm_text, PopConfirmStyle style);

  bool pending() const { return pending_; }
  PopupRaw& popup() { return inner_; }
  // The dialog path's spawns (the shared runtime; tests run them by hand).
  static void set_run_spawn(std::function<void(orblib::Future<void>)> spawn);

  WidgetNode node;
  PopConfirmProps props;
  void debug_fmt(std::string& out) const;

 private:
  UiWidgetBox build_popup_content();
  void hide();
  PopupRaw inner_;
  struct Kids final : public UiWidgetChildren {
    explicit Kids(PopConfirm& p) : p(&p) {}
    size_t len() const override { return 1; }
    const UiWidget& get(size_t i) const override;
    UiWidget& get_mut(size_t i) override;
    PopConfirm* p;
  } kids_{*this};
  bool pending_ = false;
  bool opened_ = false;  // a popup or dialog is up for the pending confirmation
  bool close_request_ = false;
};

// A confirm button of the style: its text and a click that posts the answer to `node`.
UiWidgetBox pop_confirm_message_row(PopConfirmStyle style, UiWidgetBox text,
                                    std::function<void()> on_click);

}  // namespace orbgui
