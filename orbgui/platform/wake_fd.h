// An eventfd that wakes the main loop. Any thread, and a signal handler, may signal it; a
// burst of signals before the loop clears it costs one write.
#pragma once

#include <atomic>

namespace orbgui {

class WakeFd {
 public:
  // A failure to make the eventfd ends the program: there is no main loop without it.
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  int fd() const { return fd_; }
  // Makes the descriptor readable unless a signal is already pending. Lock-free and
  // async-signal-safe.
  void signal();
  // For the loop, before it takes what the signal announced: consumes the pending signal so
  // that the next `signal` writes again.
  void clear();

 private:
  int fd_ = -1;
  std::atomic<bool> signaled_{false};
};

}  // namespace orbgui
