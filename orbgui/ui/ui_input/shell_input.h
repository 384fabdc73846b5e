// The window events of the shell on the main thread: size, move, focus, occlusion, theme and
// modifier changes kept and broadcast late; keys and the input method straight to the
// view's focus path; pointer, wheel, pinch and file events into the window's queue; touches
// to the gesture recognizer. Events for a window that is not (or no longer) in the context's
// map are dropped; input for a window without a view is dropped too, its bookkeeping runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "orbgui/app/app_ctx.h"
#include "orbgui/platform/window_event.h"
#include "orbgui/ui/ui_input/input_host.h"

namespace orbgui {

// Makes the app core hand window events and the view tree's app events to this layer.
void install_input_layer();

void dispatch_window_event(const AppCtxRef& ctx, const WindowEvent& ev);
void dispatch_window_event(const AppCtxRef& ctx, const WindowEvent& ev, InputHost& host);

// A resize (no scale) or a scale change: counts the size generation, broadcasts a changed
// maximized state, and asks for `ApplySurfaceSize` 30 ms after the last of a burst.
void note_resize(AppWindow& window, std::optional<double> scale, InputHost& host);
// Records change flags (WindowRuntime::kMoved ...) and broadcasts them 30 ms later, or at
// once with a redraw of the other windows when the window gained the focus.
void note_window_change(const AppCtxRef& ctx, const std::shared_ptr<AppWindow>& window,
                        uint8_t flags, InputHost& host);
// Takes the window's change flags and broadcasts them as ui event 22.
void broadcast_window_state(AppWindow& window, uint64_t time);

// A key: ui event 14 on the focus path once the window has had the focus for 50 ms, with the
// modifiers of its press; its printable text as ui event 17 whatever the gate. Control+Q
// past the gate posts Exit and goes no further.
void handle_key_input(AppWindow& window, const KeyEvent& key, InputHost& host);
// The input method: preedits to the focused widget (ui event 18), commits on the focus path
// (ui event 17, a lone line break dropped); invalid UTF-8 is dropped with a Warn and a caret
// range off the text or off a character boundary is taken as none.
void handle_ime_event(AppWindow& window, const ImeEvent& ev, InputHost& host);

// scale × 1024, to the nearest integer with halves away from zero, clamped to u32.
uint32_t scale_x1024(double scale);
// The nearest integer, halves away from zero, saturated (NaN: 0).
int32_t round_sat_i32(double v);
uint32_t round_sat_u32(double v);

}  // namespace orbgui
