// What main-thread code receives of the running loop.
#pragma once

#include "orbgui/platform/main_loop.h"

namespace orbgui {

class ActiveEventLoop {
 public:
  explicit ActiveEventLoop(MainLoop& loop) : loop_(loop) {}
  // Sets the exit flag: the loop stops when the current iteration ends.
  void exit() { loop_.request_exit(); }
  bool exiting() const { return loop_.exit_requested(); }
  MainLoop& main_loop() { return loop_; }

 private:
  MainLoop& loop_;
};

}  // namespace orbgui
