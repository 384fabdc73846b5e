#include "orbgui/app/event_loop_handlers.h"

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <variant>

#include "orbgui/timer/timer_service.h"
#include "orblib/macros/logger.h"

namespace orbgui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::app::event_loop_handlers";

// A status update waits 1 ms, or 8 ms right after another one.
constexpr uint64_t kStatusUpdateDelayUs = 1000;
constexpr uint64_t kStatusUpdateRecentUs = 8000;

std::string node_text(const UiNodePtr& node) {
  return fmt::format("UiNode@{}", fmt::ptr(node.get()));
}

// One operator per kind. A kind whose work belongs to a part of the framework not built yet
// (the view tree, frame scheduling, input, the translations) drops its event for now, which
// is also its rule when no window matches; the comment names the owner and the lookup.
struct Handler {
  const AppCtxRef& ctx;
  ActiveEventLoop& loop;

  std::shared_ptr<AppWindow> window_of(const UiNodePtr& root) const {
    return ctx->find_window_by_root(root.get());
  }

  void operator()(app_ev::Exit&) const { loop.exit(); }
  void operator()(app_ev::RunWithApp& e) const { e.fn(loop, ctx); }
  void operator()(app_ev::RunWithUiContext& e) const {
    if (!window_of(e.root)) e.fn(nullptr);
    // With a window: its ui context data lands with the ui context.
  }
  void operator()(app_ev::RunWithWindow& e) const {
    std::shared_ptr<AppWindow> w = window_of(e.root);
    e.fn(ctx, w.get());
  }
  void operator()(app_ev::RunWithWidget& e) const {
    // Reaching a widget by its node lands with the view tree; until then none is reached.
    e.fn(nullptr);
  }
  void operator()(app_ev::RedrawOtherWindows&) const {}        // lands with frame scheduling
  void operator()(app_ev::RedrawView&) const {}                // frame scheduling; window by root
  void operator()(app_ev::HandleQueuedWindowEvents&) const {}  // event queue; window by id
  void operator()(app_ev::RequestTick&) const {}               // lands with frame scheduling
  void operator()(app_ev::SetRenderFlags&) const {}            // the ui context; window by root
  void operator()(app_ev::TickFrame& e) const { redraw_or_repaint(e.root); }
  void operator()(app_ev::Repaint& e) const { redraw_or_repaint(e.root); }
  void operator()(app_ev::RequestStatusUpdate& e) const {
    TimerService& ts = timer_service();
    const uint64_t due = status_update_due(ts.clock_now(), ts.last_status_update());
    ts.schedule_root_event(RootPurpose::StatusUpdate, e.root, due, app_ev::StatusUpdate{e.root});
  }
  void operator()(app_ev::StatusUpdate& e) const {
    timer_service().stamp_last_status_update();
    if (!window_of(e.root)) {
      ORB_WARN("handle_ui_node_updated root node not found: {}", node_text(e.root));
    }
    // With a window: the status-manager pass lands with the view tree.
  }
  void operator()(app_ev::PushTopLayer& e) const { reply_false_without_window(e.root, e.packet); }
  void operator()(app_ev::RemoveTopLayer&) const {}  // the view tree; window by root
  void operator()(app_ev::AddOverlay& e) const { reply_false_without_window(e.root, e.packet); }
  void operator()(app_ev::RemoveOverlay&) const {}  // the view tree; window by root
  void operator()(app_ev::FrameTick&) const {
    timer_service().clear_tick_outstanding();
    // The tick's delivery to the views lands with the view tree.
  }
  void operator()(app_ev::QueueWindowEvent&) const {}     // the window event queue; window by id
  void operator()(app_ev::LongPressTimer&) const {}       // gesture recognition; window by id
  void operator()(app_ev::SetImeCursorArea&) const {}     // IME handling; window by root
  void operator()(app_ev::SetImeAllowed&) const {}        // IME handling; window by root
  void operator()(app_ev::TranslationsChanged&) const {}  // lands with the translations
  void operator()(app_ev::FontsChanged&) const {}         // lands with the ui context
  void operator()(app_ev::BubbleEvent&) const {}          // lands with the view tree
  void operator()(app_ev::DeferAfterFrame&) const {}      // the view tree; window by root
  void operator()(app_ev::ApplySurfaceSize&) const {}     // the resize render thread; window by id
  void operator()(app_ev::WindowStateChanged&) const {}   // the view tree; window by id
  void operator()(app_ev::RequestAttention&) const {}     // the window shell; window by root
  void operator()(app_ev::SetThemeMode&) const {}         // the theme; window by root
  void operator()(app_ev::SetUiScale&) const {}           // the ui context; window by root
  void operator()(app_ev::InputToFocus&) const {}         // focus handling; window by id
  void operator()(app_ev::DropOnMainThread& e) const {
    e.payload.reset();  // here, on the main thread, whether or not its window is open
  }
  void operator()(app_ev::ResetIme&) const {}             // IME handling; window by root
  void operator()(app_ev::FocusedNodeDetached&) const {}  // lands with focus handling
  void operator()(app_ev::ReleaseImeFocus&) const {}      // focus handling; window by root
  void operator()(app_ev::SetSafeAreaInsets&) const {}    // the ui context; window by root
  void operator()(app_ev::ClearSafeAreaInsets&) const {}  // the ui context; window by root

  void redraw_or_repaint(const UiNodePtr& root) const {
    if (!window_of(root)) ORB_WARN("m_ui_view_redraw_or_repaint encounter unaccessible root ptr");
    // With a window: the frame passes land with frame scheduling.
  }
  void reply_false_without_window(const UiNodePtr& root, app_ev::LayerPacket& packet) const {
    if (window_of(root)) return;  // attaching the layer lands with the view tree
    packet.reply.answer(false);
    packet.widget.reset();  // on the main thread
  }
};

}  // namespace

uint64_t status_update_due(uint64_t now, uint64_t last_status_update) {
  const bool recent = now >= last_status_update && now - last_status_update < kStatusUpdateRecentUs;
  return now + (recent ? kStatusUpdateRecentUs : kStatusUpdateDelayUs);
}

namespace {
std::atomic<ViewEventHook> g_view_hook{nullptr};
}  // namespace

void set_view_event_hook(ViewEventHook hook) {
  g_view_hook.store(hook, std::memory_order_release);
}

ViewEventHook view_event_hook() {
  return g_view_hook.load(std::memory_order_acquire);
}

void handle_app_event(const AppCtxRef& ctx, ActiveEventLoop& loop, AppEvent ev) {
  if (ViewEventHook hook = g_view_hook.load(std::memory_order_acquire); hook && hook(ctx, ev))
    return;
  std::visit(Handler{ctx, loop}, ev.payload());
}

}  // namespace orbgui
