/*
 * Carries a form message from an input to the display under its row in posted steps. The event
 * bubbles to an area, which moves the content into its pending slot and posts a delivery; the
 * display's callback then pulls the content from the area and makes it its child. Registration and
 * message may come in either order, and whichever is second triggers the delivery. The pending
 * flag, not the widget, tells whether something waits, because an empty widget is a real message
 * that clears the display.
 */
#include "orbgui/ui/ui_components/arc_state_form/verify_msg.h"

#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_view/widget_tasks.h"
#include "orblib/common/debug_text.h"
#include "orblib/macros/logger.h"

namespace orbgui {

namespace {
constexpr std::string_view kLogTarget =
    "orbgui::ui::ui_components::arc_state_form::verify_msg_area";
constexpr std::string_view kVerifyDisplayTarget =
    "orbgui::ui::ui_components::arc_state_form::verify_msg_display";
}  // namespace

void FormCReqErrMsg::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "FormCReqErrMsg")
      .field("ensure_visible", ensure_visible)
      .field("from", from ? std::string_view("Some(..)") : std::string_view("None"))
      .opaque_field("msg")
      .finish();
}

UiEvent form_err_msg_event(std::shared_ptr<FormCReqErrMsg> msg) {
  return {UiEventKind::BUBBLED, UiNodeMessage::of(std::move(msg))};
}

void send_form_err_msg(UiNode& from, UiWidgetBox widget, bool ensure_visible) {
  auto m = std::make_shared<FormCReqErrMsg>();
  m->ensure_visible = ensure_visible;
  m->from = from.self();
  // The message is not shared with anyone yet, so its cell can be filled without taking the lock.
  m->msg.get_mut_unlocked() = FormMsgContent{std::move(widget), ensure_visible};
  post_command(from, form_err_msg_event(std::move(m)));
}

void post_verify_msg_delivery(UiNode& display_node) {
  post_callback(display_node, [](WidgetAccess* a) {
    // By the time the callback runs the node may give no access or hold another widget type; both
    // cases do nothing.
    if (!a) return;
    if (auto* d = a->widget->widget_mut().as_any_mut().downcast<VerifyMsgDisplay>()) {
      d->deliver(*a->ancestors);
    }
  });
}

// ---- VerifyMsgArea ----

VerifyMsgArea::VerifyMsgArea(UiWidgetBox child) : kids_(std::move(child)) {
  // Bubbled events are the only kind that handle_event acts on.
  node.ptr->add_ev_flags(WidgetEventFlags::BUBBLED);
}

void VerifyMsgArea::State::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "State")
      .field("display", display ? std::string_view("Some(..)") : std::string_view("None"))
      .field("pending", pending_flag)
      .finish();
}

void VerifyMsgArea::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "VerifyMsgArea")
      .field("ui_node", node)
      .field("st", st)
      .field("props", kids_)
      .finish();
}

void VerifyMsgArea::size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) {
  if (kids_.child) kids_.child.size_hints(meta, visit);
}

UnitLayoutRes VerifyMsgArea::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  if (!kids_.child) return {info.pos, {0, 0}};
  return kids_.child.run_layout(info, meta);
}

UnitLayoutRes VerifyMsgArea::layout_with_hints(UiLayoutInfo& info, UiContextMeta& meta) {
  if (!kids_.child) return {info.pos, {0, 0}};
  return kids_.child.run_layout_with_hints(info, meta);
}

UiWidgetRect VerifyMsgArea::place_impl(const Rect& rect, UiContextData& ctx) {
  if (!kids_.child) return UiWidgetRect::both(rect);
  return kids_.child.run_place(rect, ctx);
}

void VerifyMsgArea::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  // The area registers its rect even without a child, unlike the display, which registers only
  // while it shows a message.
  register_node_rect(rect, ctx);
  if (kids_.child) kids_.child.run_prepare_render(rect, ctx);
}

void VerifyMsgArea::render_impl(UiContextData& ctx) {
  if (kids_.child) kids_.child.run_render(ctx);
}

void VerifyMsgArea::post_delivery() {
  // Without a display the message just stays pending until register_display posts the delivery.
  if (st.display) post_verify_msg_delivery(*st.display);
}

UiEventResult VerifyMsgArea::handle_event(UiEventItemBox item, UiWidgetAncestors&, UiContext&) {
  if (item->ev.kind != UiEventKind::BUBBLED) return {UiEventResult::NOT_CONSUMED, std::move(item)};
  const auto* m = std::get_if<UiNodeMessage>(&item->ev.payload);
  FormCReqErrMsg* req = m ? m->get<FormCReqErrMsg>() : nullptr;
  if (!req) return {UiEventResult::NOT_CONSUMED, std::move(item)};
  auto g = req->msg.lock();
  if (g->has_value()) {
    // A newer message replaces one still pending. If two arrive before a delivery runs, the first
    // delivery takes the newer content and the second finds nothing.
    FormMsgContent c = std::move(**g);
    g->reset();
    st.pending = std::move(c.widget);
    st.pending_flag = c.ensure_visible ? 1 : 0;
    post_delivery();
  }
  g.unlock();
  // The event is passed on even after its content was taken, so ancestors still see it, with an
  // empty cell.
  return {UiEventResult::NOT_CONSUMED, std::move(item)};
}

void VerifyMsgArea::register_display(UiNodePtr display) {
  st.display = std::move(display);
  if (has_pending()) post_delivery();
}

std::optional<FormMsgContent> VerifyMsgArea::take_for(const UiNode& display) {
  // Nodes are compared by address. Once another display has registered, a delivery still queued
  // for the earlier one gets nothing and leaves the pending message in place.
  if (st.display.get() != &display) {
    ORB_WARN("VerifyMsgArea send_msg unexpected not matched ui node");
    return std::nullopt;
  }
  if (!has_pending()) return std::nullopt;
  // The flag is 0 or 1 here, since 2 was ruled out above. Setting it back to 2 makes sure a
  // message is handed out once.
  FormMsgContent c{std::move(st.pending), st.pending_flag == 1};
  st.pending_flag = kNonePending;
  return c;
}

// ---- VerifyMsgDisplay ----

VerifyMsgDisplay::VerifyMsgDisplay() = default;

void VerifyMsgDisplay::State::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "State")
      .field("transition", transition)
      .field("ensure_vis", ensure_vis)
      .field("msg_padding", msg_padding)
      .finish();
}

void VerifyMsgDisplay::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "VerifyMsgDisplay").field("ui_node", node).field("st", st).finish();
}

void VerifyMsgDisplay::on_mounted(UiContext&) {
  // Finding the area needs the ancestors, which this method is not given but the callback's access
  // provides.
  post_callback(*node.ptr, [](WidgetAccess* a) {
    if (!a) return;
    if (auto* d = a->widget->widget_mut().as_any_mut().downcast<VerifyMsgDisplay>()) {
      d->register_with(*a->ancestors);
    }
  });
}

void VerifyMsgDisplay::register_with(UiWidgetAncestors& ancestors) {
  VerifyMsgArea* area = nearest_ancestor<VerifyMsgArea>(ancestors);
  if (!area) {
    ORB_WARN_T(kVerifyDisplayTarget, "Must wrap msg display inner msg area");
    return;
  }
  area->register_display(node.ptr);
}

void VerifyMsgDisplay::deliver(UiWidgetAncestors& ancestors) {
  VerifyMsgArea* area = nearest_ancestor<VerifyMsgArea>(ancestors);
  if (!area) return;
  std::optional<FormMsgContent> c = area->take_for(*node.ptr);
  if (!c) return;
  // A request not yet served survives a later message: true followed by false before a render
  // stays true.
  st.ensure_vis = st.ensure_vis || c->ensure_visible;
  // An empty widget removes the current message, after which layout returns a size of 0.
  kids_.child = std::move(c->widget);
  node.ptr->mark(true);
}

void VerifyMsgDisplay::size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) {
  if (kids_.child) kids_.child.size_hints(meta, visit);
}

UnitLayoutRes VerifyMsgDisplay::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  if (!kids_.child) return {info.pos, {0, 0}};
  // The call takes the info by mutable reference, so it works on a copy and the caller's stays
  // unchanged.
  UiLayoutInfo copy = info;
  return kids_.child.run_layout_with_hints(copy, meta);
}

UiWidgetRect VerifyMsgDisplay::place_impl(const Rect& rect, UiContextData& ctx) {
  if (!kids_.child) return UiWidgetRect::both(rect);
  return kids_.child.run_place(rect, ctx);
}

void VerifyMsgDisplay::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  if (kids_.child) {
    register_node_rect(rect, ctx);
    kids_.child.run_prepare_render(rect, ctx);
    // Posted only now because the visible rect is known at this stage; it travels up as the
    // payload for ancestors.
    if (st.ensure_vis) post_command(*node.ptr, UiEvent{UiEventKind::BUBBLED, rect.visible});
  }
  // Cleared even with no child, so an old request cannot bring a later message into view.
  st.ensure_vis = false;
}

void VerifyMsgDisplay::render_impl(UiContextData& ctx) {
  if (kids_.child) kids_.child.run_render(ctx);
}

}  // namespace orbgui
