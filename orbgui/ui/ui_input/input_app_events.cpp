// The app events of input, window state, the input method, language and fonts; the view
// tree's own events are in view_runtime.cpp, which hands the rest here.
#include <cmath>
#include <mutex>

#include "orbgui/app/event_loop.h"
#include "orbgui/localization/tr_templates.h"
#include "orbgui/ui/ui_input/frame_schedule.h"
#include "orbgui/ui/ui_input/shell_input.h"
#include "orbgui/ui/ui_input/window_queue.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_str/ui_str.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orblib/macros/logger.h"

namespace orbgui {
namespace {

constexpr std::string_view kLogTarget = "orbgui::window";

// A visitor over the event payload with one overload for each event handled here. True means the
// event belongs here, even if its window or view is gone and nothing was done. It holds
// references, so it must not outlive the visit.
struct InputHandler {
  const AppCtxRef& ctx;
  InputHost& host;

  // Finds the window by the address of its root node. A null root or an unknown one gives null,
  // which the handlers test before they go on.
  std::shared_ptr<AppWindow> by_root(const UiNodePtr& root) const {
    return root ? ctx->find_window_by_root(root.get()) : nullptr;
  }

  bool operator()(app_ev::RedrawOtherWindows& e) const {
    redraw_windows(ctx, e.window);
    return true;
  }
  bool operator()(app_ev::HandleQueuedWindowEvents& e) const {
    if (std::shared_ptr<AppWindow> w = ctx->get_window(e.window)) handle_pointer_events(w, host);
    return true;
  }
  bool operator()(app_ev::QueueWindowEvent& e) const {
    std::shared_ptr<AppWindow> w = ctx->get_window(e.window);
    // The event is moved out of its box, so it can be queued just once. The recognizer's gestures
    // come back into the window's queue along this path.
    if (w && e.ev) queue_window_event(w, std::move(*e.ev), host);
    return true;
  }
  bool operator()(app_ev::LongPressTimer& e) const {
    std::shared_ptr<AppWindow> w = ctx->get_window(e.window);
    if (w && e.press) {
      GestureRecognizer& g = window_input(*w).gestures;
      // The host is set before the call because the recognizer posts the long press through it.
      // The window may have closed while the timer ran, hence the lookup by id.
      g.set_host(&host);
      g.on_long_press(w->id(), *e.press);
    }
    return true;
  }
  bool operator()(app_ev::SetRenderFlags& e) const {
    if (std::shared_ptr<AppWindow> w = by_root(e.root)) {
      // The flags are added with OR, so changes recorded earlier and not yet handled are kept.
      if (auto v = ui_view_of(*w)) v->ctx.lock()->changes |= e.flags;
    }
    return true;
  }
  bool operator()(app_ev::ApplySurfaceSize& e) const {
    apply_surface_size(ctx, e, host);
    return true;
  }
  bool operator()(app_ev::WindowStateChanged& e) const {
    if (std::shared_ptr<AppWindow> w = ctx->get_window(e.window)) {
      broadcast_window_state(*w, host.now_us());
    }
    return true;
  }
  bool operator()(app_ev::RequestAttention& e) const {
    std::shared_ptr<AppWindow> w = by_root(e.root);
    std::shared_ptr<NativeWindow> n = w ? w->native() : nullptr;
    if (!n) return true;
    // Withdrawing a request is passed on in either case, while a new one is made just for a window
    // that is not the key window.
    if (!e.request) {
      n->request_user_attention(false);
    } else if (!n->is_key()) {
      n->request_user_attention(true);
    }
    return true;
  }
  bool operator()(app_ev::SetThemeMode& e) const {
    std::shared_ptr<AppWindow> w = by_root(e.root);
    if (!w || e.mode > 2) return true;
    WindowRuntime& rt = w->runtime();
    if (rt.theme_mode == e.mode) return true;
    rt.theme_mode = e.mode;
    // Mode 2 follows the theme stored in the runtime, 1 is dark and 0 is light. With mode 2 and a
    // stored dark theme the result is dark; larger modes were turned away above.
    const bool dark = e.mode == 2 ? rt.theme == Theme::Dark : e.mode == 1;
    if (auto v = ui_view_of(*w)) {
      std::lock_guard lk(v->lock);
      v->ctx.lock()->set_theme(UiTheme::for_mode(dark));
      e.root->mark(false);
    }
    return true;
  }
  bool operator()(app_ev::SetUiScale& e) const {
    std::shared_ptr<AppWindow> w = by_root(e.root);
    std::shared_ptr<UiView> v = w ? ui_view_of(*w) : nullptr;
    if (!v) return true;
    bool changed = false;
    {
      auto g = v->ctx.lock();
      ViewScale& vs = g->meta.view_scale;
      const float factor = vs.system_factor > 0 ? vs.system_factor : 1;
      // The scale comes in 1024ths: 1536 is a zoom of 1.5. The lower bound keeps zoom times system
      // factor at 1 or more, so with a factor of 2 a request of 256 (0.25) is raised to 0.5.
      const float zoom = std::max(static_cast<float>(e.scale_x1024) / 1024.0f, 1.0f / factor);
      if (zoom != vs.ui_zoom) {
        vs.set_zoom(zoom);
        // The pixel size and system factor are unchanged and passed in again under the new zoom.
        // The fallback size is copied after that, so it matches the updated view size.
        g->set_view_size(vs.width_px, vs.height_px, vs.system_factor);
        g->meta.fallback_width = g->meta.view_scale.width;
        g->meta.fallback_height = g->meta.view_scale.height;
        changed = true;
      }
    }
    // Marked after the block has let go of the context, and skipped if the zoom stayed the same.
    if (changed) e.root->mark(false);
    return true;
  }
  bool operator()(app_ev::InputToFocus& e) const {
    std::shared_ptr<AppWindow> w = ctx->get_window(e.window);
    std::shared_ptr<UiView> v = w ? ui_view_of(*w) : nullptr;
    if (!v || !e.input) return true;
    std::lock_guard lk(v->lock);
    dispatch_to_focus_path(*v, box_event_item(UiEvent{UiEventKind::FOCUS_INPUT, e.input->payload},
                                              nullptr, host.now_us()));
    return true;
  }
  void set_safe_area(const UiNodePtr& root, std::array<float, 4> insets) const {
    std::shared_ptr<AppWindow> w = by_root(root);
    std::shared_ptr<UiView> v = w ? ui_view_of(*w) : nullptr;
    if (!v) return;
    std::lock_guard lk(v->lock);
    {
      auto g = v->ctx.lock();
      const ViewScale& vs = g->meta.view_scale;
      // Converts the insets to view units: with a system factor of 2 and a scale of 4, an inset of
      // 40 becomes 20. A scale that is not positive gives 0, which clears the area.
      const float k = vs.scale > 0 ? vs.system_factor / vs.scale : 0;
      float in[4];
      for (int i = 0; i < 4; ++i)
        in[i] = std::isfinite(insets[i]) ? std::max(insets[i] * k, 0.f) : 0;
      // Top, left, bottom, right.
      g->meta.safe_area = {in[1], in[0], std::max(in[1], vs.width - in[3]),
                           std::max(in[0], vs.height - in[2])};
      // Four zero insets store the default value instead of a rectangle as large as the view.
      // ClearSafeAreaInsets relies on this by passing zeros.
      if (in[0] == 0 && in[1] == 0 && in[2] == 0 && in[3] == 0) g->meta.safe_area = {};
    }
    // Sent after the new area is stored, so a node that reads it while handling the event sees the
    // new value.
    dispatch_event_to_tree(*v, UiEvent{UiEventKind::SAFE_AREA, std::monostate{}}, host.now_us());
    root->request_tick();
  }
  bool operator()(app_ev::SetSafeAreaInsets& e) const {
    set_safe_area(e.root, e.insets);
    return true;
  }
  bool operator()(app_ev::ClearSafeAreaInsets& e) const {
    set_safe_area(e.root, {0, 0, 0, 0});
    return true;
  }

  // ---- the input method ----
  bool operator()(app_ev::SetImeAllowed& e) const {
    std::shared_ptr<AppWindow> w = by_root(e.root);
    if (!w) return true;
    w->runtime().ime_allowed = e.allowed;
    if (std::shared_ptr<NativeWindow> n = w->native()) n->set_ime_allowed(e.allowed);
    return true;
  }
  bool operator()(app_ev::SetImeCursorArea& e) const {
    std::shared_ptr<AppWindow> w = by_root(e.root);
    std::shared_ptr<NativeWindow> n = w ? w->native() : nullptr;
    if (!n) return true;
    WindowRuntime& rt = w->runtime();
    // Giving a cursor area implies that input is allowed, so it is switched on first and recorded
    // in the runtime to keep both in step.
    if (!rt.ime_allowed) {
      n->set_ime_allowed(true);
      rt.ime_allowed = true;
    }
    float s = 1;
    if (std::shared_ptr<UiView> v = ui_view_of(*w)) s = v->ctx.lock()->meta.view_scale.scale;
    // A scale that is zero, negative or not finite counts as 1. With a scale of 2, an x of 10.5 is
    // sent as 21.
    const double k = s > 0 && std::isfinite(s) ? s : 1;
    n->set_ime_cursor_area(round_sat_i32(e.x * k), round_sat_i32(e.y * k),
                           round_sat_u32(e.width * k), round_sat_u32(e.height * k));
    return true;
  }
  bool operator()(app_ev::ResetIme& e) const {
    std::shared_ptr<AppWindow> w = by_root(e.root);
    std::shared_ptr<NativeWindow> n = w ? w->native() : nullptr;
    if (n && !n->reset_ime()) {
      ORB_WARN("ResetIme: the window has no input context whose composition could be reset");
    }
    return true;
  }
  bool operator()(app_ev::ReleaseImeFocus& e) const {
    std::shared_ptr<AppWindow> w = by_root(e.root);
    if (!w) return true;
    if (std::shared_ptr<UiView> v = ui_view_of(*w);
        v && (e.root->status() & UiNodeStatus::FOCUSED)) {
      // Focus is cleared just when the root is marked as focused; the window's input method is
      // released below in either case.
      std::lock_guard lk(v->lock);
      StatusManager::focus_walk(v->root, v->ctx, true);
      v->input_focus.reset();
      default_frame_host().schedule_redraw(e.root);
    }
    release_window_ime(*w);
    return true;
  }

  // ---- language and fonts ----
  bool operator()(app_ev::TranslationsChanged&) const {
    // Fetched once before the loop, so each view gets the same store. Titles are rendered from it
    // again, as their text depends on the language.
    std::shared_ptr<const TrTemplates> store = TrTemplates::current(*ctx);
    for (WindowId id : ctx->window_ids()) {
      std::shared_ptr<AppWindow> w = ctx->get_window(id);
      std::shared_ptr<UiView> v = w ? ui_view_of(*w) : nullptr;
      if (!v) continue;
      v->ctx.lock()->set_shared_handle(store);
      std::shared_ptr<NativeWindow> n = w->native();
      if (n && w->runtime().title && store) n->set_title(w->runtime().title->to_text(*store));
    }
    redraw_windows(ctx, std::nullopt);
    return true;
  }
  bool operator()(app_ev::FontsChanged&) const {
    for (WindowId id : ctx->window_ids()) {
      std::shared_ptr<AppWindow> w = ctx->get_window(id);
      if (std::shared_ptr<UiView> v = w ? ui_view_of(*w) : nullptr) {
        // Each view is flagged before the redraw is asked for, so that the redraw finds the
        // change.
        v->ctx.lock()->changes |= UiCtxMetaChanges::FONTS;
      }
    }
    redraw_windows(ctx, std::nullopt);
    return true;
  }

  // Catches the payloads without an overload of their own; a non-template overload wins where both
  // fit. An event type added without a handler therefore compiles and is reported as not handled.
  template <class T>
  bool operator()(T&) const {
    return false;
  }
};

}  // namespace

// The caller learns from the result whether the event was one of these. The payload is passed as
// it is, not copied, since some handlers move data out of it.
bool handle_input_app_event(const AppCtxRef& ctx, AppEvent& ev) {
  return std::visit(InputHandler{ctx, input_host()}, ev.payload());
}

}  // namespace orbgui
