/*
 * Turns app events into work on a view's widget tree and decides when a frame may be drawn. A
 * handler typically finds the UiView through the root node's window, takes the view's lock and
 * calls one of the functions here. Redraws run status and frame passes, while tick frames and
 * repaints go without layout; these paths meet in render_once. A step that comes too early
 * schedules an event through ViewFrameHost, which leads back into the same functions. They share
 * last_frame_us as the base of the pacing and redraw_pending as the sign that a redraw is owed.
 */
#include "orbgui/ui/ui_view/view_runtime.h"

#include <algorithm>
#include <chrono>

#include "orbgui/app/event_loop.h"
#include "orbgui/app/event_loop_handlers.h"
#include "orbgui/timer/timer_service.h"
#include "orbgui/ui/ui_input/shell_input.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_view/view_root.h"
#include "orbgui/ui/ui_view/widget_tasks.h"
#include "orblib/macros/logger.h"

namespace orbgui {
namespace {

constexpr std::string_view kLogTarget = "orbgui::ui::ui_view";
constexpr std::string_view kHandlersTarget = "orbgui::app::event_loop_handlers";
constexpr std::string_view kContextTarget = "orbgui::ui::ui_context";

using S = UiNodeStatus;

constexpr uint64_t kRedrawSoonUs = 1000;
constexpr uint64_t kRedrawRecentUs = 10'000;
constexpr uint64_t kTickFrameDelayUs = 6000;
constexpr uint64_t kMinRepaintDelayUs = 1000;

// Draws at once, without checking the pace: the callers have compared `now` with last_frame_us.
// Ticks go out before the context lock is taken, since broadcast_tick is handed the context
// itself.
void render_once(UiView& view, ViewFrameHost& host, uint64_t now) {
  ViewWindowRecord& w = view.window;
  tick_if_due(view, now, host);
  const auto start = std::chrono::steady_clock::now();
  bool ok;
  {
    auto g = view.ctx.lock();
    ok = host.render(*g, *w.surface);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (ok) {
      UiPerfStats perf;
      perf.samples = g->meta.frame_times_ms;
      // The write position comes from the frame counter, so only the samples need to be kept
      // between frames: counter 13 gives slot 5.
      perf.next = static_cast<uint8_t>(g->frame_counter % 8);
      perf.record(ms);
      g->meta.frame_times_ms = perf.samples;
      if (ViewRoot* r = view_root_of(view)) r->after_render();
    }
    // Looked at after a failed render too, so that a retry can find a surface of the right size.
    if (g->render_flags.surface_outdated) {
      g->render_flags.surface_outdated = 0;
      // Configured for the size the window is known to have, the surface is out of date
      // because a resize is under way: its ApplySurfaceSize configures it once, where
      // doing it here again would repeat the old size every frame of the burst.
      const bool known = w.config.width == w.inner_width && w.config.height == w.inner_height;
      if (w.inner_width != 0 && w.inner_height != 0 && !known) {
        host.configure_surface(w, w.inner_width, w.inner_height);
      }
    }
  }
  const uint64_t interval = w.frame_interval_us;
  if (ok) {
    const uint64_t end = host.now_us();
    // A render that outlasts its interval moves the base forward, which leaves 2000 µs free before
    // the next frame. With interval 16667, now 100000 and end 120000 the base is 105333, so the
    // next frame is due at 122000; with end 105000 the result stays at now. The test on `end`
    // keeps the unsigned subtraction from wrapping.
    view.last_frame_us = std::max(end > interval ? end - interval + 2000 : 0, now);
    view.render_failures = 0;
    return;
  }
  // One warning per run of failures, as only a success sets the counter back.
  if (view.render_failures == 0) ORB_WARN_T(kHandlersTarget, "render_to_gpu failed");
  // The waits grow by one interval each: 16667, 33334, then 50001 µs. After the third retry fails
  // nothing more is scheduled here, and the next attempt needs another event. last_frame_us stays
  // as it was, so a failed render does not count as a frame.
  if (view.render_failures < 3) {
    ++view.render_failures;
    host.schedule_repaint_retry(view.root_node(), interval * view.render_failures);
  }
}

}  // namespace

// ---- the default host ----------------------------------------------------------------

uint64_t ViewFrameHost::now_us() {
  // The view's pacing stamps are in this clock, while the schedule functions below build due times
  // from clock_now. Callers therefore hand over delays, not points in time.
  return timer_service().ui_time_now();
}
void ViewFrameHost::stamp_last_full_redraw() {
  timer_service().stamp_last_full_redraw();
}
void ViewFrameHost::schedule_redraw(const UiNodePtr& root) {
  TimerService& ts = timer_service();
  const uint64_t now = ts.clock_now();
  const uint64_t last = ts.last_full_redraw();
  // A redraw less than 10000 µs after the last stamp waits 10000 µs, otherwise 1000: a stamp 4000
  // µs old gives the long wait, one 12000 µs old the short one. A stamp ahead of `now` counts as
  // not recent, which also avoids unsigned wrap. The stamp carries no root, so views share it.
  const bool recent = now >= last && now - last < kRedrawRecentUs;
  ts.schedule_root_event(RootPurpose::Redraw, root,
                         now + (recent ? kRedrawRecentUs : kRedrawSoonUs),
                         app_ev::RedrawView{root});
}
void ViewFrameHost::schedule_tick_frame(const UiNodePtr& root) {
  TimerService& ts = timer_service();
  // A tick frame already queued keeps its due time; otherwise a steady stream of requests could
  // push it back again and again.
  if (ts.keyed_root_due(RootPurpose::TickFrame, root.get())) return;
  ts.schedule_root_event(RootPurpose::TickFrame, root, ts.clock_now() + kTickFrameDelayUs,
                         app_ev::TickFrame{root});
}
void ViewFrameHost::schedule_repaint(const UiNodePtr& root, uint64_t delay_us) {
  TimerService& ts = timer_service();
  // Short waits are raised to the minimum: a delay of 200 µs becomes 1000.
  ts.schedule_root_event(RootPurpose::DeferredRepaint, root,
                         ts.clock_now() + std::max(delay_us, kMinRepaintDelayUs),
                         app_ev::Repaint{root, nullptr});
}
void ViewFrameHost::schedule_repaint_retry(const UiNodePtr& root, uint64_t delay_us) {
  TimerService& ts = timer_service();
  // Each of these pending events can itself lead to a render of the same root, so a retry beside
  // them would be a second attempt for one failure.
  for (RootPurpose p :
       {RootPurpose::Redraw, RootPurpose::TickFrame, RootPurpose::DeferredRepaint}) {
    if (ts.keyed_root_due(p, root.get())) return;
  }
  ts.schedule_root_event(RootPurpose::RepaintRetry, root,
                         ts.clock_now() + std::max(delay_us, kMinRepaintDelayUs),
                         app_ev::Repaint{root, nullptr});
}
bool ViewFrameHost::ticks_on() {
  return timer_service().snapshot().ticks_active;
}
void ViewFrameHost::post(AppEvent ev) {
  send_app_event(std::move(ev));
}
bool ViewFrameHost::render(UiContextData& ctx, gpu::Surface& surface) {
  return UiView::render_to_gpu(ctx, surface);
}
// A refused size leaves the config untouched, so the config keeps telling which size was last
// applied; render_once relies on that when it compares it with the window's inner size. A
// max_surface_px of 0 means no limit is known.
void ViewFrameHost::configure_surface(ViewWindowRecord& w, uint32_t width, uint32_t height) {
  if (!w.surface || !w.device || width == 0 || height == 0) return;
  if (w.max_surface_px != 0 && (width > w.max_surface_px || height > w.max_surface_px)) return;
  w.config.width = width;
  w.config.height = height;
  w.surface->configure(w.device, w.config);
}

namespace {
// Null selects the built-in host.
std::atomic<ViewFrameHost*> g_frame_host{nullptr};
}  // namespace

ViewFrameHost& default_frame_host() {
  static ViewFrameHost host;
  ViewFrameHost* h = g_frame_host.load(std::memory_order_acquire);
  return h ? *h : host;
}

// Keeps the host it replaces, so guards can nest as long as they end in reverse order. The host is
// held by pointer and must outlive its guard.
ScopedFrameHost::ScopedFrameHost(ViewFrameHost& host)
    : previous_(g_frame_host.exchange(&host, std::memory_order_acq_rel)) {}
ScopedFrameHost::~ScopedFrameHost() {
  g_frame_host.store(previous_, std::memory_order_release);
}

ViewRoot* view_root_of(UiView& view) {
  return view.root.as_any_mut().downcast<ViewRoot>();
}

// ---- redraw --------------------------------------------------------------------------

bool redraw_view(UiView& view, ViewFrameHost& host) {
  // Stamped even when the redraw is put off below, so the default host then sees a recent redraw
  // and picks its longer wait.
  host.stamp_last_full_redraw();
  ViewWindowRecord& w = view.window;
  const UiNodePtr root = view.root_node();
  // Passes may start once two thirds of the interval are over, to be ready when the frame is due.
  // With interval 16667 and the last frame at 100000, a call before 111111 is put off. No status
  // pass has run by then, so no focus change can be reported.
  if (host.now_us() < view.last_frame_us + w.frame_interval_us * 2 / 3) {
    host.schedule_redraw(root);
    return false;
  }
  ViewRoot* vr = view_root_of(view);
  if (vr) vr->mark_changed_layers(view.ctx.data_unlocked());
  // The bits that keep the loop going. A bit taken out further down no longer holds up the end of
  // the loop.
  uint16_t mask = S::CHANGED | S::CHILDREN_CHANGED | S::NEED_UPDATE;
  uint32_t tries = 0;
  uint16_t handled = 0;
  // True only while no status update has followed the last frame passes. The loop ends quietly
  // only if the tree is still clean right after them, so even a tree with nothing to do gets its
  // passes once.
  bool passes_ran = false;
  const bool skip = w.occluded;
  const uint32_t limit = view.ctx.lock()->meta.layout_try_limit;
  while (true) {
    const uint16_t st = root->status();
    if ((st & mask) == 0) {
      if (passes_ran) break;
      view.run_frame_passes(skip);
      passes_ran = true;
      continue;
    }
    // `tries` counts status updates, not frame passes. Updates 0 to 8 run with the bit in the
    // mask; at 9 it is dropped, so widgets that ask for an update in every pass cannot hold the
    // frame forever.
    if (tries > 8 && (st & S::NEED_UPDATE) && (mask & S::NEED_UPDATE)) {
      ORB_WARN("pre_render block update because reach try limit");
      mask &= static_cast<uint16_t>(~S::NEED_UPDATE);
    }
    if (tries > 16 && (st & S::CHANGED) && (mask & S::CHANGED)) {
      ORB_WARN("pre_render block state change because reach try limit");
      mask &= static_cast<uint16_t>(~S::CHANGED);
    }
    if (tries >= limit) {
      ORB_WARN_T(kContextTarget, "Ui layout try times reach limit {}: {}", limit, tries);
      ORB_ERROR("pre_render cycle exceed limit, changed: {} {}, update: {}",
                (st & S::CHILDREN_CHANGED) != 0, (st & S::CHANGED) != 0,
                (st & S::NEED_UPDATE) != 0);
      // If the last step was an update, its changes have not been through the frame passes yet;
      // they run once more so that the render does not follow an update directly.
      if (!passes_ran) view.run_frame_passes(skip);
      break;
    }
    // Collected over all rounds, because the hover refresh and the follow-up need every bit
    // handled in this redraw, not just those of the last round.
    handled |=
        StatusManager::update(StatusManager::mask_word(mask), tries < 9, view.root, view.ctx);
    ++tries;
    passes_ran = false;
  }
  view.redraw_pending = false;
  if (!w.occluded && w.surface) {
    const uint64_t now = host.now_us();
    const uint64_t next = view.last_frame_us + w.frame_interval_us;
    // The passes are done and only the drawing waits. With the last frame at 100000 and interval
    // 16667, a redraw at 112000 asks for a repaint 4667 µs later.
    if (next > now) {
      host.schedule_repaint(root, next - now);
    } else {
      render_once(view, host, now);
    }
  }
  // Widgets may have changed under a pointer that did not move, so its last position is sent
  // again. A non-finite coordinate means there is no position to send.
  if (handled & 0x007) {
    if (std::isfinite(view.cursor_x) && std::isfinite(view.cursor_y)) {
      dispatch_pointer_event(view, view.cursor_x, view.cursor_y, host.now_us());
    }
  }
  return after_status_pass(view, handled, true, host);
}

void tick_frame(UiView& view, ViewFrameHost& host) {
  const UiNodePtr root = view.root_node();
  // Suspended ticks end the chain here: no later tick frame is scheduled, and a new request has to
  // start it again.
  if (view.ctx.lock()->changes & UiCtxMetaChanges::SUSPEND_TICKS) return;
  // This path runs no layout, so a changed tree has to go through redraw_view.
  if (view.redraw_pending || root->is_dirty()) {
    host.schedule_redraw(root);
    return;
  }
  if (host.now_us() < view.last_frame_us + view.window.frame_interval_us * 2 / 3) {
    host.schedule_tick_frame(root);
    return;
  }
  if (ViewRoot* vr = view_root_of(view)) vr->mark_changed_layers(view.ctx.data_unlocked());
  {
    // The scope ends the context lock before paced_render, as render_once takes that lock itself.
    auto g = view.ctx.lock();
    UiView::render_root(view.root, *g, view.window.occluded);
  }
  paced_render(view, host);
}

void paced_render(UiView& view, ViewFrameHost& host) {
  ViewWindowRecord& w = view.window;
  if (w.occluded || !w.surface) return;
  const uint64_t now = host.now_us();
  // Stricter than the two-thirds test of the callers: drawing waits for the full interval, and the
  // repaint scheduled here comes back through repaint_view.
  if (now < view.last_frame_us + w.frame_interval_us) {
    host.schedule_repaint(view.root_node(), view.last_frame_us + w.frame_interval_us - now);
    return;
  }
  render_once(view, host, now);
}

void repaint_view(UiView& view, UiNode* layer_node, ViewFrameHost& host) {
  const UiNodePtr root = view.root_node();
  if (layer_node) {
    if (ViewRoot* vr = view_root_of(view)) {
      // The page layer owning the node: the one whose widget's node is on its parent path.
      UiNodePtr cur = layer_node->self();
      while (cur && cur->parent() && cur->parent() != root) cur = cur->parent();
      auto& layers = vr->layers();
      for (size_t i = 0; cur && i < layers.size(); ++i) {
        if (layers[i].widget.ui_node() != cur) continue;
        layers[i].active = true;
        // Layers covered by the snapshot are skipped by the passes while it is used, so being
        // active is not enough and the node is marked too. With two snapshot layers this concerns
        // indexes 0 and 1.
        if (i < vr->snapshot_layers()) cur->mark(false);
        break;
      }
    }
  }
  // Read after the marking above, so a mark set there takes part in the choice.
  const uint16_t st = root->status();
  if ((st & (S::CHANGED | S::CHILDREN_CHANGED)) &&
      host.now_us() < view.last_frame_us + 2 * view.window.frame_interval_us) {
    host.schedule_redraw(root);
  } else if (st & S::NEED_RENDER) {
    host.schedule_tick_frame(root);
  } else {
    paced_render(view, host);
  }
}

// Shares last_tick_us with the FrameTick handler, so a tick sent by one path holds back the other.
// The stamp is set before the broadcast.
void tick_if_due(UiView& view, uint64_t now, ViewFrameHost& host) {
  UiNodePtr root = view.root_node();
  if ((root->event_flags() & WidgetEventFlags::TICK) == 0) return;
  if (now < view.last_tick_us + view.window.frame_interval_us) return;
  view.last_tick_us = now;
  broadcast_tick(view.root, now, view.ctx);
  (void)host;
}

bool after_status_pass(UiView& view, uint16_t handled, bool in_frame, ViewFrameHost& host) {
  if (handled == 0) return false;
  UiNodePtr root = view.root_node();
  const bool wants = (root->event_flags() & WidgetEventFlags::TICK) != 0;
  // Ticks are one switch for all windows, so this view's wish alone cannot decide it: turning them
  // off here could stop another window's animation. The posted closure asks every window, and
  // compares again because the state may have changed by the time it runs.
  if (wants != host.ticks_on()) {
    host.post(app_ev::RunWithApp{[](ActiveEventLoop&, const AppCtxRef& ctx) {
      bool any = false;
      for (WindowId id : ctx->window_ids()) {
        std::shared_ptr<AppWindow> w = ctx->get_window(id);
        std::shared_ptr<WindowView> v = w ? w->state().lock()->view : nullptr;
        any = any || (v && v->wants_ticks());
      }
      TimerService& ts = timer_service();
      if (any != ts.snapshot().ticks_active) {
        ts.set_next_tick(any ? std::optional<uint64_t>(ts.now()) : std::nullopt);
        // Only turning ticks on needs the wake-up, so that the thread notices the new due time;
        // without a next tick there is nothing to hurry for.
        if (any) ts.wake_timer_thread();
      }
    }});
  }
  if (handled & (S::CHANGED | S::CHILDREN_CHANGED)) {
    // Outside a frame the change still needs a redraw, and the flag makes tick_frame give way to
    // it. Inside one, redraw_view has just dealt with it.
    view.redraw_pending = !in_frame;
    view.last_change_us = host.now_us();
    if (!in_frame) host.schedule_redraw(root);
  }
  // Finds the focus again from the status bits: from the root down, the first child whose status
  // has FOCUSED is followed until a node has the bit itself. If the trail ends without such a
  // node, input_focus stays null.
  if (handled & S::FOCUS_TOGGLE) {
    view.input_focus = nullptr;
    if (root->status() & S::FOCUSED) {
      UiWidget* cur = &view.root;
      while (cur && (cur->widget_mut().ui_node()->own_status() & S::FOCUSED) == 0) {
        UiWidgetChildren& kids = cur->widget_mut().children();
        UiWidget* next = nullptr;
        for (size_t i = 0; i < kids.len() && !next; ++i) {
          if (kids.get_mut(i).widget_mut().ui_node()->status() & S::FOCUSED)
            next = &kids.get_mut(i);
        }
        cur = next;
      }
      if (cur) view.input_focus = cur->widget_mut().ui_node();
    }
  }
  // Only a pass that handled FOCUSED can report the loss, so a tree that never had the focus does
  // not keep resetting the input method.
  return (handled & S::FOCUSED) && !(root->status() & S::FOCUSED);
}

// ---- widgets reached by node ---------------------------------------------------------

void run_with_widget(UiView& view, UiNode& node, const std::function<void(WidgetAccess*)>& fn) {
  // Marking the node lays the trail that the walk follows, since only children with NEED_UPDATE in
  // their status are entered. It also means the node's own pending update is delivered before `fn`
  // sees the widget.
  node.mark_need_update();
  bool called = false;
  UiWidget& root = view.root;
  if (root.widget_mut().ui_node()->status() & S::NEED_UPDATE) {
    struct Entry {
      UiWidget* widget;
      size_t next;
    };
    std::vector<Entry> stack;
    stack.reserve(256);
    auto enter = [&](UiWidget& w) {
      UiNode& n = *w.widget_mut().ui_node();
      bool had;
      {
        // The bits are cleared, and the node's guard released, before the callback runs. A mark
        // set by on_status_change thus survives for a later pass instead of being wiped. Nodes
        // that only lead to a marked descendant get no callback.
        UiNodeGuard g(n);
        had = (g->own_status.get() & S::NEED_UPDATE) != 0;
        g->own_status = static_cast<uint16_t>(g->own_status.get() & ~S::NEED_UPDATE);
        g->subtree_status = static_cast<uint16_t>(g->subtree_status.get() & ~S::NEED_UPDATE);
      }
      UiWidgetAncestors a(stack.data(), stack.size());
      if (had) w.widget_mut().on_status_change(a, view.ctx);
      if (!called && &n == &node) {
        called = true;
        WidgetAccess acc{&w, &a, &view.ctx};
        fn(&acc);
      }
      // Pushed last: until here the stack holds exactly the ancestors of `w`, and `a` is built
      // over its storage, which a push could move.
      stack.push_back({&w, 0});
    };
    enter(root);
    // The walk goes on after `fn` has run. The trail bits of the nodes passed are already cleared,
    // so other pending updates below them would otherwise no longer be found from the root.
    while (!stack.empty()) {
      Entry& top = stack.back();
      UiWidgetChildren& kids = top.widget->widget_mut().children();
      bool pushed = false;
      while (top.next < kids.len()) {
        UiWidget& c = kids.get_mut(top.next++);
        if (c.widget_mut().ui_node()->status() & S::NEED_UPDATE) {
          enter(c);
          pushed = true;
          break;
        }
      }
      if (!pushed) stack.pop_back();
    }
  }
  // `fn` runs exactly once in either case, so a caller waiting for it is not left hanging.
  if (!called) fn(nullptr);
}

bool bubble_event(UiView& view, UiNode& node, UiEvent ev, uint64_t time) {
  std::vector<UiWidget*> chain;
  if (!chain_to_node(view.root, node, chain)) return false;
  // Drops the node itself. For the chain root, a, b, node the event visits b, a, then root,
  // skipping those without the BUBBLED flag.
  chain.pop_back();
  // Without a target: the root tells a request bubbled up from a node by that.
  UiEventItemBox item = box_event_item(std::move(ev), nullptr, time);
  for (size_t i = chain.size(); i-- > 0;) {
    UiWidget& w = *chain[i];
    if ((w.widget_mut().ui_node()->own_ev_flags() & WidgetEventFlags::BUBBLED) == 0) continue;
    struct Entry {
      UiWidget* widget;
    };
    std::vector<Entry> a_entries;
    // The ancestors are the part of the chain above this widget: for b in the example, root and a.
    for (size_t j = 0; j < i; ++j) a_entries.push_back({chain[j]});
    UiWidgetAncestors a(a_entries.data(), a_entries.size());
    UiEventResult r = w.widget_mut().handle_event(std::move(item), a, view.ctx);
    if (r.code == 1 || r.code == 2) return true;
    if (r.code != UiEventResult::NOT_CONSUMED && r.code != UiEventResult::REPLACED) {
      ORB_FATAL("internal error: bubbled event answered {}", r.code);
    }
    // The item was moved into the handler and has to be taken back before the next widget can get
    // it; after REPLACED it may be a different one. Without an item the bubbling ends.
    item = std::move(r.item);
    if (!item) return true;
  }
  // True although nobody consumed the event: the result tells only that the node was in the tree.
  return true;
}

void focused_node_detached(UiView& view, UiNode& node, uint64_t time) {
  if (view.input_focus.get() != &node) return;
  UiNodePtr root = view.root_node();
  if ((root->status() & S::FOCUSED) == 0) return;
  std::vector<UiWidget*> path{&view.root};
  UiWidget* cur = &view.root;
  // Follows the FOCUSED bits down as far as they lead, and `path` keeps the widgets passed. A
  // break means that the deepest one claims a focused descendant which is no longer there.
  while ((cur->widget_mut().ui_node()->own_status() & S::FOCUSED) == 0) {
    UiWidgetChildren& kids = cur->widget_mut().children();
    UiWidget* next = nullptr;
    for (size_t i = 0; i < kids.len() && !next; ++i) {
      if (kids.get_mut(i).widget_mut().ui_node()->status() & S::FOCUSED) next = &kids.get_mut(i);
    }
    if (!next) break;
    cur = next;
    path.push_back(cur);
  }
  // Some node in the tree really has the focus, so the bits are right and nothing is repaired.
  if (cur->widget_mut().ui_node()->own_status() & S::FOCUSED) return;
  // Clears the stale bit from the deepest widget upwards. A pending FOCUS_TOGGLE stops the repair,
  // leaving that node and those above it to the status pass that will handle it.
  for (size_t i = path.size(); i-- > 0;) {
    UiNode& n = *path[i]->widget_mut().ui_node();
    UiNodeGuard g(n);
    if ((g->own_status.get() | g->subtree_status.get()) & S::FOCUS_TOGGLE) break;
    g->subtree_status = static_cast<uint16_t>(g->subtree_status.get() & ~S::FOCUSED);
  }
  struct Entry {
    UiWidget* widget;
  };
  std::vector<Entry> entries;
  for (UiWidget* w : path) entries.push_back({w});
  // `path` starts with the root, so the size is at least 1 and the subtraction cannot wrap; for
  // the root alone there are no ancestors.
  UiWidgetAncestors a(entries.data(), entries.size() - 1);
  dispatch_to_widget(false,
                     box_event_item({UiEventKind::FOCUS_DETACHED, std::monostate{}}, nullptr, time),
                     a, *path.back(), view.ctx);
  view.input_focus = nullptr;
}

// ---- app events ----------------------------------------------------------------------

namespace {

// Null for a null root, a root without a window, or a view of another class. The returned pointer
// keeps the view alive after the window's state is unlocked.
std::shared_ptr<UiView> view_of(const AppCtxRef& ctx, const UiNodePtr& root) {
  std::shared_ptr<AppWindow> w = root ? ctx->find_window_by_root(root.get()) : nullptr;
  if (!w) return nullptr;
  return std::dynamic_pointer_cast<UiView>(w->state().lock()->view);
}

// Visitor over the event payload. False passes the event on to the input layer through
// handle_view_app_event, so a handler returns true for an event it drops on purpose.
struct ViewHandler {
  const AppCtxRef& ctx;

  bool operator()(app_ev::RedrawView& e) const {
    auto v = view_of(ctx, e.root);
    if (!v) {
      ORB_WARN_T(kHandlersTarget, "m_ui_view_redraw_or_repaint encounter unaccessible root ptr");
      return true;
    }
    bool reset_ime;
    {
      std::lock_guard lk(v->lock);
      reset_ime = redraw_view(*v);
    }
    // Runs outside the scope above, with the view's lock already released.
    if (reset_ime) release_ime_of(e.root);
    return true;
  }
  bool operator()(app_ev::Repaint& e) const {
    auto v = view_of(ctx, e.root);
    if (!v) {
      ORB_WARN_T(kHandlersTarget, "m_ui_view_redraw_or_repaint encounter unaccessible root ptr");
      return true;
    }
    std::lock_guard lk(v->lock);
    repaint_view(*v, e.node.get());
    return true;
  }
  bool operator()(app_ev::TickFrame& e) const {
    auto v = view_of(ctx, e.root);
    if (!v) {
      ORB_WARN_T(kHandlersTarget, "m_ui_view_redraw_or_repaint encounter unaccessible root ptr");
      return true;
    }
    std::lock_guard lk(v->lock);
    tick_frame(*v);
    return true;
  }
  bool operator()(app_ev::StatusUpdate& e) const {
    timer_service().stamp_last_status_update();
    auto v = view_of(ctx, e.root);
    if (!v) return false;  // the app core logs the missing root
    bool reset_ime;
    {
      std::lock_guard lk(v->lock);
      // Runs outside a frame, hence the `false` in the next call: changes found here schedule a
      // redraw and are not laid out now.
      const uint16_t handled = StatusManager::update(0, true, v->root, v->ctx);
      reset_ime = after_status_pass(*v, handled, false);
    }
    if (reset_ime) release_ime_of(e.root);
    return true;
  }
  bool operator()(app_ev::BubbleEvent& e) const {
    std::shared_ptr<UiView> v = e.node && e.command ? view_of(ctx, e.node->root()) : nullptr;
    if (!v) return true;
    std::lock_guard lk(v->lock);
    bubble_event(*v, *e.node, std::move(e.command->message), timer_service().ui_time_now());
    return true;
  }
  bool operator()(app_ev::RequestTick& e) const {
    if (e.root) default_frame_host().schedule_tick_frame(e.root);
    return true;
  }
  void release_ime_of(const UiNodePtr& root) const {
    if (std::shared_ptr<AppWindow> w = ctx->find_window_by_root(root.get())) {
      release_window_ime(*w);
    }
  }
  bool operator()(app_ev::PushTopLayer& e) const {
    auto v = view_of(ctx, e.root);
    if (!v) return false;
    std::lock_guard lk(v->lock);
    ViewRoot* vr = view_root_of(*v);
    // Returns before the packet is touched: widget and reply stay in the event, which then goes on
    // to the input layer.
    if (!vr || !e.packet.widget) return false;
    // The box takes over the released widget. The current focus node goes along and is kept with
    // the layer.
    vr->push_layer(UiWidgetBox(std::unique_ptr<UiWidget>(e.packet.widget.release())),
                   v->input_focus, v->ctx);
    e.packet.reply.answer(true);
    return true;
  }
  bool operator()(app_ev::AddOverlay& e) const {
    auto v = view_of(ctx, e.root);
    if (!v) return false;
    std::lock_guard lk(v->lock);
    ViewRoot* vr = view_root_of(*v);
    if (!vr || !e.packet.widget) return false;
    // Asked at the last moment, under the view's lock, because the wish may have lapsed while the
    // event was queued. The widget is destroyed before the reply says false.
    if (e.gate && !e.gate->still_wanted()) {
      e.packet.widget.reset();
      e.packet.reply.answer(false);
      return true;
    }
    vr->add_overlay(UiWidgetBox(std::unique_ptr<UiWidget>(e.packet.widget.release())));
    e.packet.reply.answer(true);
    return true;
  }
  bool operator()(app_ev::RemoveTopLayer& e) const {
    if (auto v = view_of(ctx, e.root)) {
      std::lock_guard lk(v->lock);
      if (ViewRoot* vr = view_root_of(*v); vr && e.node) vr->remove_layer(e.node.get());
    }
    // Handled even if the window or the layer is already gone, as there is nothing left to remove.
    return true;
  }
  bool operator()(app_ev::RemoveOverlay& e) const {
    if (auto v = view_of(ctx, e.root)) {
      std::lock_guard lk(v->lock);
      if (ViewRoot* vr = view_root_of(*v); vr && e.node) vr->remove_overlay(e.node.get());
    }
    return true;
  }
  bool operator()(app_ev::RunWithWidget& e) const {
    std::shared_ptr<UiView> v = e.node ? view_of(ctx, e.node->root()) : nullptr;
    if (!v) {
      // The closure is called with null instead of being dropped, so its sender learns that the
      // view is gone.
      e.fn(nullptr);
      return true;
    }
    std::lock_guard lk(v->lock);
    run_with_widget(*v, *e.node, [&](WidgetAccess* a) { e.fn(a); });
    return true;
  }
  bool operator()(app_ev::RunWithUiContext& e) const {
    auto v = view_of(ctx, e.root);
    if (!v) {
      e.fn(nullptr);
      return true;
    }
    // Takes only the context lock, not the view's, and holds it while the closure runs.
    auto g = v->ctx.lock();
    e.fn(&*g);
    return true;
  }
  bool operator()(app_ev::FrameTick& e) const {
    // Comes first, so it happens even when no view wants the tick.
    timer_service().clear_tick_outstanding();
    for (WindowId id : ctx->window_ids()) {
      std::shared_ptr<AppWindow> w = ctx->get_window(id);
      auto v = w ? std::dynamic_pointer_cast<UiView>(w->state().lock()->view) : nullptr;
      if (!v || !v->wants_ticks()) continue;
      std::lock_guard lk(v->lock);
      // A tick no newer than the last one is dropped: if render_once ticked the view at 105000, an
      // event stamped 104000 does nothing, and time never runs backwards for the widgets.
      if (v->last_tick_us >= e.time_us) continue;
      v->last_tick_us = e.time_us;
      broadcast_tick(v->root, e.time_us, v->ctx);
    }
    return true;
  }
  bool operator()(app_ev::DeferAfterFrame& e) const {
    auto v = view_of(ctx, e.root);
    if (!v) return true;
    std::lock_guard lk(v->lock);
    v->deferred.emplace_back(std::move(*e.ev));
    // A clean tree might not get another frame, and the deferred event would then wait for one;
    // the mark makes sure there is work.
    if (!e.root->is_dirty()) e.root->mark(false);
    return true;
  }
  bool operator()(app_ev::FocusedNodeDetached& e) const {
    if (!e.node) return true;
    // Searches the windows by their input focus instead of by the node's root, because a detached
    // node may no longer lead to its former tree. The first match ends the search.
    for (WindowId id : ctx->window_ids()) {
      std::shared_ptr<AppWindow> w = ctx->get_window(id);
      auto v = w ? std::dynamic_pointer_cast<UiView>(w->state().lock()->view) : nullptr;
      if (!v) continue;
      std::lock_guard lk(v->lock);
      if (v->input_focus == e.node) {
        focused_node_detached(*v, *e.node, timer_service().ui_time_now());
        break;
      }
    }
    return true;
  }
  // Takes the payload kinds without an overload of their own and leaves them to the input layer.
  template <class T>
  bool operator()(T&) const {
    return false;
  }
};

}  // namespace

std::shared_ptr<UiView> ui_view_of(AppWindow& window) {
  return std::dynamic_pointer_cast<UiView>(window.view());
}

// The flag is cleared even without a native window, so the runtime state does not go on claiming
// that the input method is allowed.
void release_window_ime(AppWindow& window) {
  if (std::shared_ptr<NativeWindow> n = window.native()) n->set_ime_allowed(false);
  window.runtime().ime_allowed = false;
}

// The input layer is asked only when the visitor returned false, so each event is settled by one
// of the two at most.
bool handle_view_app_event(const AppCtxRef& ctx, AppEvent& ev) {
  if (std::visit(ViewHandler{ctx}, ev.payload())) return true;
  return handle_input_app_event(ctx, ev);
}

void install_view_event_handler() {
  set_view_event_hook(&handle_view_app_event);
  install_input_layer();
}

}  // namespace orbgui
