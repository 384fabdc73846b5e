// Which windows draw when: redraws of every (other) window with their display's frame
// interval refreshed, and size changes. A size or scale change reaches the view 30 ms after
// the last one of a burst (`ApplySurfaceSize`); the resize render then runs as a main-thread
// job that stops as soon as a newer change has counted up the window's size generation.
#pragma once

#include <cstdint>
#include <optional>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/app_event.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_input/input_host.h"

namespace orbgui {

// For every window, or every one but `except`: the frame interval from its display, then a
// redraw of its view.
void redraw_windows(const AppCtxRef& ctx, std::optional<WindowId> except);

// The window's frame interval from the refresh rate of the display showing it.
void update_frame_interval(AppWindow& window);

// `ApplySurfaceSize`: reads the native window's size and starts the resize render.
void apply_surface_size(const AppCtxRef& ctx, const app_ev::ApplySurfaceSize& e,
                        InputHost& host = input_host());

// The resize render of one size generation (main thread): view size, render targets and
// surface, then ui event 21 and a mark of the root; nothing once the generation moved on.
void resize_render(AppWindow& window, UiView& view, float scale, PhysicalSize size,
                   uint64_t started_us, uint32_t generation);

}  // namespace orbgui
