// Timers on the runtime's driver thread.
//
//   auto pause = task::sleep_for(std::chrono::milliseconds(200));
//   co_await pause;
//
// A `Sleep` registers with the timer heap on its first pending poll; dropping it before
// the deadline takes its entry out of the heap, so nothing is woken or kept for it.
#pragma once

#include <chrono>
#include <memory>

#include "orblib/task/poll.h"
#include "orblib/task/reactor.h"

namespace orblib::task {

class Sleep {
 public:
  explicit Sleep(Instant deadline) : deadline_(deadline) {}
  Sleep(Sleep&&) noexcept = default;
  Sleep& operator=(Sleep&& o) noexcept;
  ~Sleep() { cancel(); }

  Poll<void> poll(Context& cx);
  Instant deadline() const { return deadline_; }

 private:
  void cancel();
  Instant deadline_;
  std::shared_ptr<TimerEntry> entry_;
};

inline Sleep sleep_until(Instant deadline) {
  return Sleep(deadline);
}
template <class Rep, class Period>
Sleep sleep_for(std::chrono::duration<Rep, Period> d) {
  return Sleep(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

}  // namespace orblib::task
