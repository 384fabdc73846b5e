// The events the main loop reports to the application, one top-level kind each. Window and
// device input join them with the window shell over X11.
#pragma once

#include <cstdint>
#include <string_view>

namespace orbgui {

enum class ShellEventKind : uint8_t {
  NewEvents,      // an iteration begins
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
};

std::string_view shell_event_name(ShellEventKind kind);

// Receives the shell events of a running loop, on the main thread.
class ShellEventSink {
 public:
  virtual ~ShellEventSink() = default;
  virtual void on_shell_event(const ShellEvent& ev) = 0;
};

}  // namespace orbgui
