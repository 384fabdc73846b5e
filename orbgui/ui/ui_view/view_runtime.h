// The redraw driver and what the app events ask of a view: status passes alternating with
// frame passes until the tree is quiet (bounded: updates stop after 9 passes, CHANGED is no
// longer converted after 17, and the layout-try limit ends the loop), then the paced render
// with three retries, the hover refresh and the status follow-up. Main thread only.
//
// `handle_view_app_event` is the view tree's entry for the app events it owns; the app core
// calls it through the hook that `install_view_event_handler` sets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/app_event.h"
#include "orbgui/ui/ui_context/ui_view.h"

namespace orbgui {

class ViewRoot;

// Where a view's frames are scheduled and rendered; the default goes through the timer
// service and renders onto the window's surface. Tests replace it.
class ViewFrameHost {
 public:
  virtual ~ViewFrameHost() = default;
  virtual uint64_t now_us();
  virtual void stamp_last_full_redraw();
  virtual void schedule_redraw(const UiNodePtr& root);
  virtual void schedule_tick_frame(const UiNodePtr& root);
  virtual void schedule_repaint(const UiNodePtr& root, uint64_t delay_us);
  virtual void schedule_repaint_retry(const UiNodePtr& root, uint64_t delay_us);
  // Whether frame ticks are on (the timer service has a next tick).
  virtual bool ticks_on();
  virtual void post(AppEvent ev);
  // Under the context lock: true when a frame was presented.
  virtual bool render(UiContextData& ctx, gpu::Surface& surface);
  // Configures the window's surface for a size (both sides non-zero); main thread.
  virtual void configure_surface(ViewWindowRecord& window, uint32_t width, uint32_t height);
};
// The host the app events use: the default one, or a test's while its guard lives.
ViewFrameHost& default_frame_host();
class ScopedFrameHost {
 public:
  explicit ScopedFrameHost(ViewFrameHost& host);
  ~ScopedFrameHost();
  ScopedFrameHost(const ScopedFrameHost&) = delete;
  ScopedFrameHost& operator=(const ScopedFrameHost&) = delete;

 private:
  ViewFrameHost* previous_;
};

// The view's root widget, or null when it is not a view root.
ViewRoot* view_root_of(UiView& view);

// One redraw (`RedrawView`); the view must be locked by the caller. True when the focus left
// the tree: the caller releases the window's input method once the view is unlocked.
bool redraw_view(UiView& view, ViewFrameHost& host = default_frame_host());
// A tick frame: render data renewed without layout passes, then the paced render; a dirty
// tree asks for a redraw instead, a frame too early for another tick frame.
void tick_frame(UiView& view, ViewFrameHost& host = default_frame_host());
// The paced render of a repaint: nothing while hidden or surface-less.
void paced_render(UiView& view, ViewFrameHost& host = default_frame_host());
// A repaint (`Repaint`): with `layer_node`, its page layer changed this frame (and leaves the
// snapshot); a tree with layout pending soon after a frame redraws instead, one with a
// render pending gets a tick frame, otherwise the paced render.
void repaint_view(UiView& view, UiNode* layer_node, ViewFrameHost& host = default_frame_host());
// Ticks the view when one frame interval passed since its last tick.
void tick_if_due(UiView& view, uint64_t now, ViewFrameHost& host = default_frame_host());
// The follow-up of a status pass; true when the focus left the tree (the IME is to be reset).
bool after_status_pass(UiView& view, uint16_t handled, bool in_frame,
                       ViewFrameHost& host = default_frame_host());

// The `RunWithWidget` walk: pending updates on the way, `fn` with the widget owning `node`
// (called with nothing when the walk never meets it).
void run_with_widget(UiView& view, UiNode& node, const std::function<void(WidgetAccess*)>& fn);
// Ui event 20 from the node's parent up to the root; false when the node left the tree.
bool bubble_event(UiView& view, UiNode& node, UiEvent ev, uint64_t time);
// A focused node went away: repairs stale focus bits and tells the path.
void focused_node_detached(UiView& view, UiNode& node, uint64_t time);

// The window's view when it is a UiView.
std::shared_ptr<UiView> ui_view_of(AppWindow& window);
// The focus left the tree: the input method may no longer compose for the window.
void release_window_ime(AppWindow& window);

// Handles the app events that belong to a view; false for the kinds it does not own.
bool handle_view_app_event(const AppCtxRef& ctx, AppEvent& ev);
// The input layer's share of the app events (orbgui/ui/ui_input); false for the others.
bool handle_input_app_event(const AppCtxRef& ctx, AppEvent& ev);
// Makes the app core hand those events to `handle_view_app_event`.
void install_view_event_handler();

// What a `RunWithWidget` closure is given.
struct WidgetAccess {
  UiWidget* widget;
  UiWidgetAncestors* ancestors;
  UiContext* ctx;
};

}  // namespace orbgui
