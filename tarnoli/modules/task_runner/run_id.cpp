/*
 * Hands out small run numbers from a locked bit set: acquire marks a free one, and the last handle
 * to go clears it through release.
 */
#include "tarnoli/modules/task_runner/run_id.h"

#include <algorithm>

namespace tarnoli::task_runner {

RunId::Inner::~Inner() {
  pool->release(number);
}

const std::shared_ptr<RunIdPool>& RunIdPool::global() {
  // Never deleted, so the returned reference stays valid during process exit.
  static const auto* pool = new std::shared_ptr<RunIdPool>(create());
  return *pool;
}

RunId RunIdPool::acquire() {
  uint64_t candidate;
  {
    auto g = state_.lock();
    // The bound is at least twice the count, so a free number exists and the loop ends: 5 taken
    // gives 0 to 9.
    const uint64_t bound = 2 * std::max<uint64_t>(g->in_use.count(), 4);
    do {
      const uint64_t cur = g->next;
      if (cur < bound) {
        candidate = cur;
        g->next = cur + 1;
      } else {
        candidate = 0;
        g->next = 1;
      }
    } while (g->in_use.get(candidate));
    g->in_use.set(candidate, true);
  }
  // Built in place: a temporary Inner would release the number when it goes.
  return RunId(
      std::shared_ptr<const RunId::Inner>(new RunId::Inner{candidate, shared_from_this()}));
}

void RunIdPool::release(uint64_t number) {
  state_.lock()->in_use.set(number, false);
}

size_t RunIdPool::in_use() const {
  return state_.lock()->in_use.count();
}

}  // namespace tarnoli::task_runner
