/*
 * Builds the boxed widget of a toast and runs its life over a window. The show functions wrap
 * their content with build_toast and pass it to show_overlay, which posts the addition and arms a
 * timer that later posts the removal. One OverlayState is shared by the returned handle, the
 * posted event and the timer, and its own mutex guards it. The first outcome written to that state
 * is final.
 */
#include "orbgui/ui/ui_text/toasts.h"

#include <string>

#include "orbgui/app/app_event.h"
#include "orbgui/ui/theme/theme_box.h"
#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_view/widget_tasks.h"
#include "orbgui/ui/ui_widgets/styled_box.h"

namespace orbgui {

uint8_t OverlayState::value() const {
  std::lock_guard lk(m_);
  return v_;
}

bool OverlayState::resolve(uint8_t v) {
  {
    std::lock_guard lk(m_);
    // The first outcome wins: a later call leaves the value alone and returns false.
    if (v_ != kPending) return false;
    v_ = v;
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  cv_.notify_all();
  return true;
}

uint8_t OverlayState::wait() const {
  std::unique_lock lk(m_);
  // The predicate covers spurious wake-ups and a resolve that came before the wait. There is no
  // time limit.
  cv_.wait(lk, [&] { return v_ != kPending; });
  return v_;
}

OverlayItem build_toast(OverlayItem request, uint32_t bg, uint32_t fg) {
  const Color text = Color::from_u32(fg);
  // The surrounding theme is copied and provided again with one change, so the content keeps its
  // other values. The colour is captured by value because the callback can outlive this call.
  UiWidgetBox themed = make_widget<ThemeBox>(std::move(request.widget), [text](UiContextMeta& m) {
    UiTheme t = m.theme();
    t.text.color = text;
    m.provide_theme(std::move(t));
  });
  StyledBoxRawProps p;
  p.padding = {4, 5, 4, 5};
  p.style.bg = UiColor::val(Color::from_u32(bg));
  p.style.radius = BorderRadius::all(3);
  p.style.border.color = UiColor::val(Color{});
  p.style.shadow.shadow = Shadow{Color::from_u32(0xff000000), {0, 0}, 3};
  p.child = std::move(themed);
  return {make_widget<StyledBoxRaw>(std::move(p)), request.duration_ms};
}

OverlayHandle show_overlay(OverlayItem request, UiNode& any_node) {
  auto state = std::make_shared<OverlayState>();
  // The node is fetched before the widget is given away below, since the removal must name this
  // same node.
  UiNodePtr node = request.widget.ui_node();
  UiNodePtr root = any_node.root();
  UiErrorHooks& h = ui_error_hooks();
  // Nobody waits for the answer here, so the caller gets its handle without learning whether the
  // window took the overlay.
  auto [tx, rx] = make_answer_slot<bool>();
  (void)rx;
  app_ev::AddOverlay add{
      root,
      {Boxed<UiWidget>(request.widget.take().release(), [](UiWidget* w) { delete w; }),
       std::move(tx)},
      state};
  // Posted before the timer is armed, so that the addition goes out ahead of the removal even for
  // a very short duration.
  h.post(std::move(add));
  h.after(request.duration_ms, [root, node, state] {
    // Resolved before the removal is posted: from here still_wanted() is false, which stops an
    // addition that has not been handled yet.
    state->resolve(OverlayState::kExpired);
    ui_error_hooks().post(app_ev::RemoveOverlay{root, node});
  });
  return {std::move(node), std::move(state)};
}

namespace {

OverlayHandle show_text_toast(UiNode& window_node, UiStr text, uint32_t bg, uint32_t fg) {
  return show_overlay(build_toast({new_text_boxed(std::move(text)), kToastMs}, bg, fg),
                      window_node);
}

}  // namespace

OverlayHandle show_success_toast(UiNode& window_node, UiStr text) {
  return show_text_toast(window_node, std::move(text), kSuccessToastBg, kSuccessToastFg);
}

OverlayHandle show_info_toast(UiNode& window_node, UiStr text) {
  return show_text_toast(window_node, std::move(text), kInfoToastBg, kInfoToastFg);
}

OverlayHandle show_info_toast_widget(UiNode& window_node, UiWidgetBox widget) {
  return show_overlay(build_toast({std::move(widget), kToastMs}, kInfoToastBg, kInfoToastFg),
                      window_node);
}

void NodeCopyToasts::show_error_toast(std::string_view title, std::string_view message) {
  show_error_overlay(*node_, std::string(title), std::string(message));
}

void NodeCopyToasts::show_success_toast(uint32_t text_key) {
  // The qualified name is needed, because the plain one would find this member instead of the free
  // function.
  orbgui::show_success_toast(*node_, UiStr::lc(LcText{text_key, {}}));
}

void ToastRecorderHost::show_info_toast(uint32_t text_key, uint32_t seconds) {
  // 3 seconds become 3000 ms. The product has 32 bits, so seconds must not exceed 4294967.
  OverlayItem item{new_text_boxed(UiStr::lc(LcText{text_key, {}})), seconds * 1000};
  show_overlay(build_toast(std::move(item), kInfoToastBg, kInfoToastFg), *row_);
}

void install_text_copy_toasts() {
  set_copy_toasts_for([](UiNode& node) -> CopyToasts* {
    // The caller borrows the pointer. The next call on the same thread replaces the object, so it
    // must be neither kept nor deleted.
    thread_local std::unique_ptr<NodeCopyToasts> t;
    t = std::make_unique<NodeCopyToasts>(node.self());
    return t.get();
  });
}

}  // namespace orbgui
