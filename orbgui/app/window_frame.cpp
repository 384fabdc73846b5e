#include "orbgui/app/window_frame.h"

#include <cmath>
#include <limits>

namespace orbgui {

namespace {

int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (r >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r);
}

std::shared_ptr<NativeWindow> native_of(const AppCtxRef& ctx, WindowId id, bool& found) {
  auto w = ctx->get_window(id);
  found = w != nullptr;
  if (!w) return nullptr;
  return w->state().lock()->native_window;
}

}  // namespace

void apply_window_frame(NativeWindow& window, const FrameRequest& r) {
  const FramePlan plan = plan_window_frame(
      r, r.maximized || r.outer_width == 0 ? std::nullopt : window.current_display());
  switch (plan.kind) {
    case FramePlan::Kind::Maximize:
      window.set_maximized(true);
      break;
    case FramePlan::Kind::Nothing:
      break;
    case FramePlan::Kind::Place:
      window.request_inner_size(plan.inner_size);
      window.set_outer_position(plan.outer_pos.x, plan.outer_pos.y);
      break;
  }
}

void apply_window_frame(const AppCtxRef& ctx, WindowId id, const FrameRequest& r) {
  bool found = false;
  if (auto native = native_of(ctx, id, found)) apply_window_frame(*native, r);
}

FrameQuery query_window_frame(const NativeWindow& window) {
  FrameQuery q;
  q.maximized = window.is_maximized();
  const PhysicalPosition ip = window.inner_position();
  const PhysicalPosition op = window.outer_position();
  q.inner = {{to_i32(ip.x), to_i32(ip.y)}, window.inner_size()};
  q.outer = {{to_i32(op.x), to_i32(op.y)}, window.outer_size()};
  return q;
}

FrameQuery query_window_frame(const AppCtxRef& ctx, WindowId id) {
  bool found = false;
  auto native = native_of(ctx, id, found);
  FrameQuery q;
  if (!found || !native) {
    q.code = found ? FrameQuery::kNoNativeWindow : FrameQuery::kNoWindow;
    return q;
  }
  return query_window_frame(*native);
}

FrameRequest frame_request_of(const WindowRectStatus& s, std::optional<bool> maximized_override) {
  return FrameRequest{s.inner.size, s.outter.pos, s.outter.size.width,
                      maximized_override.value_or(s.maximized)};
}

WindowRectStatus record_to_save(const FrameQuery& q,
                                const std::optional<WindowRectStatus>& previous) {
  WindowRectStatus s;
  s.maximized = q.maximized;
  if (!q.maximized) {
    s.inner = q.inner;
    s.outter = q.outer;
  } else if (previous && previous->outter.size.width != 0) {
    // A record saved while maximized holds the normal frame kept from before: a second save
    // while maximized (the window opened maximized, or moved to another display) keeps it
    // too, or the frame to return to would be lost.
    s.inner = previous->inner;
    s.outter = previous->outter;
  }
  return s;
}

}  // namespace orbgui
