#include "orblib/event/task_event_dispatcher.h"

#include <utility>

#include "orblib/event/task_event.h"

namespace orblib {

void TaskEventDispatcher::post(Job job) {
  state_.lock()->pending.push_back(std::move(job));
}

bool TaskEventDispatcher::is_delivering() {
  return state_.lock()->delivering;
}

size_t TaskEventDispatcher::push_skipped_turn(uint64_t now_us) {
  size_t n = 0;
  {
    auto s = state_.lock();
    s->skipped_turns.push_back(now_us);
    n = s->skipped_turns.size();
  }
  task_event_detail::warn_if_stuck(n);
  return n;
}

bool TaskEventDispatcher::has_pending() {
  return !state_.lock()->pending.empty();
}

void TaskEventDispatcher::deliver_now() {
  std::deque<Job> batch;
  {
    auto s = state_.lock();
    if (s->delivering || s->pending.empty()) return;
    s->delivering = true;
    batch.swap(s->pending);
  }
  for (;;) {
    for (auto& job : batch) {
      job();
      job = nullptr;  // its captures go before the next job runs
    }
    batch.clear();
    auto s = state_.lock();
    if (s->pending.empty()) {
      s->delivering = false;
      s->skipped_turns.clear();
      return;
    }
    batch.swap(s->pending);
  }
}

}  // namespace orblib
