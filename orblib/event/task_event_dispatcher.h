// The task-event work that a host thread runs on its own turn: deliveries and listener
// changes are posted here from any thread and run, in order, by whichever thread calls
// `deliver_now`, one thread at a time. The GUI timer thread gives it one turn per cycle and
// records the turns it had to skip while an earlier batch was still being delivered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "orblib/sync/tiny_lock.h"

namespace orblib {

class TaskEventDispatcher {
 public:
  using Job = std::move_only_function<void()>;

  // Queues a delivery or a listener change for the next turn.
  void post(Job job);
  // Whether some thread is running posted work now.
  bool is_delivering();
  // Records a turn skipped at `now_us` because a delivery was still running and returns the
  // number of turns recorded since that delivery began; at every multiple of 64 it logs the
  // stuck-delivery warning. The record is cleared when the delivery ends.
  size_t push_skipped_turn(uint64_t now_us);
  // Whether posted work waits for a turn.
  bool has_pending();
  // Runs the posted work on the calling thread, also what is posted meanwhile, until none is
  // left. Returns at once when another thread is delivering; that thread runs it.
  void deliver_now();

 private:
  struct State {
    std::deque<Job> pending;
    std::vector<uint64_t> skipped_turns;
    bool delivering = false;
  };
  TinyLockRaw<State> state_;
};

}  // namespace orblib
