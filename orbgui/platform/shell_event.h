// The events the main loop reports to the application, one top-level kind each; the window
// shell over X11 reports the events of its windows as WindowEvent.
#pragma once

#include <cstdint>
#include <string_view>

#include "orbgui/platform/window_event.h"

namespace orbgui {

enum class ShellEventKind : uint8_t {
  NewEvents,      // an iteration begins
  WindowEvent,    // an event of a native window (`window`)
  DeviceEvent,    // raw device input not aimed at a window
  UserWakeUp,     // app events were posted
  Suspended,      // the session is about to sleep
  Resumed,        // the application (re)started; once per run, after launch
  AboutToWait,    // the iteration is done; the loop waits next
  LoopExiting,    // the loop returns after this
  MemoryWarning,  // the system is short of memory
};

struct ShellEvent {
  ShellEventKind kind;
  const WindowEvent* window = nullptr;  // WindowEvent: valid during the call only
};

std::string_view shell_event_name(ShellEventKind kind);

// Receives the shell events of a running loop, on the main thread.
class ShellEventSink {
 public:
  virtual ~ShellEventSink() = default;
  virtual void on_shell_event(const ShellEvent& ev) = 0;
};

}  // namespace orbgui
