// Where a launcher panel goes on a desktop of several monitors: the monitor under the
// pointer (RandR 1.5 monitors, which `xrandr --setmonitor` defines as well; else the shell's
// CRTC displays), a window's position centred on it, and the active window the panel takes
// the focus from.
//
//   auto m = monitor_under_pointer(shell);
//   PhysicalPosition at = centred_on(*m, outer_size);
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "orbgui/platform/x11/x11_shell.h"

namespace orbgui::x11 {

// The monitors RandR 1.5 reports (name, origin, size; no work area); empty without them.
std::vector<DisplayInfo> randr_monitors(const Shell& shell);
// The monitor holding the pointer: of the RandR monitors when there are any, else of the
// shell's displays; the main display when the pointer is on none (a gap between monitors).
DisplayInfo monitor_under_pointer(const Shell& shell);
// The pure rule: the display of `all` holding `p`, the smallest when several do (a monitor
// of the whole screen beside the monitors `xrandr --setmonitor` cut out of it), else none.
std::optional<DisplayInfo> display_at(const std::vector<DisplayInfo>& all, PhysicalPosition p);
// The top-left corner that centres a window of `outer` on `d`; a window larger than the
// display starts at its origin.
PhysicalPosition centred_on(const DisplayInfo& d, PhysicalSize outer);

// _NET_ACTIVE_WINDOW of the root; none without a window manager, or when no window is
// active (the property holds 0) or it cannot be read.
std::optional<uint32_t> active_window(const Shell& shell);

// The server time of the latest user input the process acted on (a hotkey press), which
// activations carry so that managers preventing focus stealing let the panel take the
// focus; 0 until one arrives. Any thread.
void note_user_time(uint32_t server_time);
uint32_t user_time();
// Back to 0: a time of another server (a test's earlier Xvfb) would make focus requests late.
void forget_user_time();

}  // namespace orbgui::x11
