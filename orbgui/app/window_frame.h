// Applying a saved frame to an application window and reading its current frame, on the
// main thread (callers elsewhere post a RunWithWindow closure).
#pragma once

#include <cstdint>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app_utils/window_rect_status.h"

namespace orbgui {

// Maximizes, does nothing (a record without a frame), or requests the inner size and the
// outer position that plan_window_frame gives for the window's display.
void apply_window_frame(NativeWindow& window, const FrameRequest& r);
// The same for the window of `id`; nothing when it is gone or has no native window.
void apply_window_frame(const AppCtxRef& ctx, WindowId id, const FrameRequest& r);

struct FrameQuery {
  static constexpr uint8_t kOk = 0;
  static constexpr uint8_t kNoNativeWindow = 2;
  static constexpr uint8_t kNoWindow = 255;
  uint8_t code = kOk;
  bool maximized = false;
  WindRect inner;
  WindRect outer;
};
FrameQuery query_window_frame(const NativeWindow& window);
// 255 when the window is gone, 2 when it has no native window.
FrameQuery query_window_frame(const AppCtxRef& ctx, WindowId id);

// The request that restoring `s` makes (the override, when given, replaces its flag).
FrameRequest frame_request_of(const WindowRectStatus& s, std::optional<bool> maximized_override);
// The record a save stores: the queried frame, or while maximized the normal frame of
// `previous`, itself kept while maximized or not (all zeros without one).
WindowRectStatus record_to_save(const FrameQuery& q,
                                const std::optional<WindowRectStatus>& previous);

}  // namespace orbgui
