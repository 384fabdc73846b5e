/*
 * Carries display refresh rates and native window sizes into the views. The frame interval goes
 * from the display through the timer service into the window's atomic cell, then into the view's
 * window record and its context. Sizing has two steps: one reads the native size, counts up the
 * size generation and queues a job, the other applies the size under the view's lock and tells the
 * widgets. The generation number given to the job lets it drop out between its steps. Where both
 * locks are needed, the view's is taken before the context's.
 */
#include "orbgui/ui/ui_input/frame_schedule.h"

#include <cmath>
#include <mutex>

#include "orbgui/timer/timer_service.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_view/view_root.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orbgui/window/window_shell.h"
#include "orblib/macros/logger.h"

namespace orbgui {
namespace {

constexpr std::string_view kLogTarget = "orbgui::app::event_loop_handlers";

// The refresh rate of the display that shows the window (millihertz, 0 when unknown).
uint32_t display_refresh_millihertz(NativeWindow& native) {
  auto* x = dynamic_cast<X11NativeWindow*>(&native);
  x11::Shell* shell = window_shell();
  if (!x || !shell) return 0;
  return shell->display_of(*x->x11_window()).refresh_millihertz.value_or(0);
}

}  // namespace

// The cell is written first and then read back, so a window without a native window still passes
// its stored interval on to the view.
void update_frame_interval(AppWindow& w) {
  if (std::shared_ptr<NativeWindow> n = w.native()) {
    timer_service().update_frame_interval(*w.frame_interval_cell, display_refresh_millihertz(*n));
  }
  const uint64_t interval = w.frame_interval_cell->load(std::memory_order_acquire);
  if (std::shared_ptr<UiView> v = ui_view_of(w)) {
    std::lock_guard lk(v->lock);
    v->window.frame_interval_us = interval;
    v->ctx.lock()->meta.display_frame_interval_us = interval;
  }
}

void redraw_windows(const AppCtxRef& ctx, std::optional<WindowId> except) {
  for (WindowId id : ctx->window_ids()) {
    if (except && id == *except) continue;
    std::shared_ptr<AppWindow> w = ctx->get_window(id);
    if (!w) continue;
    update_frame_interval(*w);
    if (UiNodePtr root = w->view_root()) default_frame_host().schedule_redraw(root);
  }
}

void apply_surface_size(const AppCtxRef& ctx, const app_ev::ApplySurfaceSize& e, InputHost& host) {
  std::shared_ptr<AppWindow> w = ctx->get_window(e.window);
  if (!w) return;
  WindowRuntime& rt = w->runtime();
  std::shared_ptr<NativeWindow> n = w->native();
  if (n) {
    rt.inner_size = n->inner_size();
    rt.inner_position = n->inner_position();
  }
  const PhysicalSize size = rt.inner_size;
  std::shared_ptr<UiView> v = ui_view_of(*w);
  uint32_t max_px = 0;
  if (v) {
    std::lock_guard lk(v->lock);
    max_px = v->window.max_surface_px;
  }
  // A limit of 0 turns the size check off.
  const bool too_large = max_px != 0 && (size.width > max_px || size.height > max_px);
  if (size.width == 0 || size.height == 0 || too_large || !v) {
    if (v && (size.width == 0 || size.height == 0 || too_large)) {
      ORB_WARN("Surface size {}x{} of window {} not applied", size.width, size.height, w->id());
    }
    // A running resize render sees the generation move on and stops.
    w->size_generation.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  // The event carries its scale in 1024ths: 1536 gives 1.5. Without one, the native window's
  // factor is used.
  double scale = e.has_scale ? e.scale_x1024 / 1024.0 : (n ? n->scale_factor() : 1.0);
  // The negated comparison also catches NaN, which a plain `scale <= 0` would let through.
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  // fetch_add returns the old value, so the 1 is added again: a counter at 7 becomes 8 and this
  // job owns generation 8.
  const uint32_t gen = w->size_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  const uint64_t started = host.now_us();
  // The resize render runs as a main-thread job: X11 does not block the loop during a
  // live resize, so the widgets' resize handlers run on the UI thread like every other.
  host.run_on_main([w = std::weak_ptr<AppWindow>(w), v = std::weak_ptr<UiView>(v),
                    s = static_cast<float>(scale), size, started, gen] {
    std::shared_ptr<AppWindow> win = w.lock();
    std::shared_ptr<UiView> view = v.lock();
    if (win && view) resize_render(*win, *view, s, size, started, gen);
  });
}

void resize_render(AppWindow& w, UiView& view, float scale, PhysicalSize size, uint64_t started_us,
                   uint32_t generation) {
  auto current = [&] { return w.size_generation.load(std::memory_order_acquire) == generation; };
  if (!current()) return;
  {
    std::lock_guard lk(view.lock);
    bool resized = false;
    {
      auto g = view.ctx.lock();
      const ViewScale& vs = g->meta.view_scale;
      resized = vs.width_px != size.width || vs.height_px != size.height;
      // A change of scale alone, say 800x600 going from 1 to 2, updates the view size but keeps
      // the render targets and the snapshot, as the pixel size is the same.
      if (resized || vs.system_factor != scale) {
        if (resized) g->changes |= UiCtxMetaChanges::SURFACE_SIZE;
        g->set_view_size(size.width, size.height, scale);
        // Read after set_view_size, so the fallback takes the new view size.
        g->meta.fallback_width = g->meta.view_scale.width;
        g->meta.fallback_height = g->meta.view_scale.height;
      }
      if (resized && g->gpu) {
        if (auto r = g->create_targets(size.width, size.height); !r) {
          ORB_ERROR("Failed to recreate the render targets: {}", r.error().message());
        }
      }
      view.window.inner_width = size.width;
      view.window.inner_height = size.height;
      if (view.window.surface)
        default_frame_host().configure_surface(view.window, size.width, size.height);
    }
    if (resized) {
      if (ViewRoot* vr = view_root_of(view)) vr->invalidate_snapshot();
    }
  }
  // The view's lock was released above, so the generation is checked again before the widgets hear
  // of a size that may be outdated.
  if (!current()) return;
  {
    std::lock_guard lk(view.lock);
    dispatch_event_to_tree(view, UiEvent::view_resized(started_us), started_us);
  }
  if (current()) view.root_node()->mark(false);
}

}  // namespace orbgui
