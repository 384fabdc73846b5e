// The verification message of a form row: an input that fails its check sends a
// `FormCReqErrMsg` up the tree; the nearest `VerifyMsgArea` takes its message out (so an outer
// area finds the cell empty) and keeps it pending until its `VerifyMsgDisplay` has
// registered, then hands it to that display, which shows it under the row and, when asked,
// brings it into view. Messages cross between widgets only as posted callbacks, so they run
// on the UI thread with the widgets in place.
//
//   send_form_err_msg(*input_node, make_widget<TextRaw>(...), /*ensure_visible=*/true);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orblib/sync/tiny_lock.h"

namespace orbgui {

// A message for the display: its widget (none clears the display) and whether it asks to be
// brought into view.
struct FormMsgContent {
  UiWidgetBox widget;
  bool ensure_visible = false;
};

// The node message an input sends; the first area that receives it empties `msg`.
struct FormCReqErrMsg {
  bool ensure_visible = false;
  UiNodePtr from;
  orblib::TinyLockRaw<std::optional<FormMsgContent>> msg;
  void debug_fmt(std::string& out) const;
};

// Posts the message from `from` up its ancestors (ui event 20 with a node message).
void send_form_err_msg(UiNode& from, UiWidgetBox widget, bool ensure_visible);
// The event that carries `msg` (what `send_form_err_msg` posts).
UiEvent form_err_msg_event(std::shared_ptr<FormCReqErrMsg> msg);

class VerifyMsgArea final : public UiWidgetBase<VerifyMsgArea> {
 public:
  static constexpr uint8_t kNonePending = 2;
  struct State {
    UiNodePtr display;  // the registered display's node
    UiWidgetBox pending;
    uint8_t pending_flag = kNonePending;  // else the pending message's ensure_visible
    void debug_fmt(std::string& out) const;
  };

  explicit VerifyMsgArea(UiWidgetBox child);

  UiWidgetChildren& children() override { return kids_; }
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UnitLayoutRes layout_with_hints(UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;

  // A display registers; a pending message is delivered to it.
  void register_display(UiNodePtr display);
  // The pending message, when `display` is the registered one; none (2) otherwise.
  std::optional<FormMsgContent> take_for(const UiNode& display);
  bool has_pending() const { return st.pending_flag != kNonePending; }

  WidgetNode node;
  State st;
  void debug_fmt(std::string& out) const;

 private:
  void post_delivery();
  OptionalChild kids_;
};

// A small appearance record of the display (its transition parameters).
struct VerifyMsgTransition {
  float speed = 3.0f;
  float to = 1.0f;
  ORB_DEBUG_FIELDS(VerifyMsgTransition, speed, to)
};

class VerifyMsgDisplay final : public UiWidgetBase<VerifyMsgDisplay> {
 public:
  struct State {
    VerifyMsgTransition transition;
    bool ensure_vis = false;
    BoxInsets msg_padding;
    void debug_fmt(std::string& out) const;
  };

  VerifyMsgDisplay();

  UiWidgetChildren& children() override { return kids_; }
  void on_mounted(UiContext& ctx) override;
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;

  // The registration callback's body: the nearest area among `ancestors` learns this node.
  void register_with(UiWidgetAncestors& ancestors);
  // The delivery callback's body.
  void deliver(UiWidgetAncestors& ancestors);
  // The message shown, or null.
  UiWidget* msg() { return kids_.child ? kids_.child.owned() : nullptr; }

  WidgetNode node;
  State st;
  void debug_fmt(std::string& out) const;

 private:
  OptionalChild kids_;
};

// The callback that runs `VerifyMsgDisplay::deliver` on the display owning `node`.
void post_verify_msg_delivery(UiNode& display_node);

}  // namespace orbgui
