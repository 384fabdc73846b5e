// Starts the native module's frontmost-window watcher on the process's main loop: its
// descriptor is a main-loop source, its delays run on the timer thread and come back to the
// main thread as main-queue jobs, so checks and callback run on the main thread.
#pragma once

#include <cstdint>

#include "native/windows/hostwin_windows.h"

namespace orbgui {
class MainLoop;
class TimerService;
}  // namespace orbgui

namespace windows_management {

// Installs the loop over the process's main loop and timer service, then starts the watcher
// (a second call only replaces the callback). Main thread, once the main loop exists.
void start_frontmost_watcher(void (*callback)(uint64_t key));

// The native module's host loop over `loop` and `timers`; both outlive it.
HostLoop host_loop_over(orbgui::MainLoop& loop, orbgui::TimerService& timers);

}  // namespace windows_management
