/*
 * Runs queued futures in a limited number of slots. push() and finish() both end in try_start(),
 * which takes the first waiting entry and spawns run_entry(); that coroutine checks the handle
 * again, runs the future, re-queues it or drops it, then calls finish() to pass the slot on. Where
 * both locks are held, the handle's is taken before the queue's; the reverse order could deadlock.
 * A waiting entry's key repeats the handle's priority, so both change under the handle's lock.
 */
#include "orblib/taskpool/prio_task_que.h"

#include <optional>
#include <utility>

#include "orblib/common/debug_text.h"
#include "orblib/common/num_cast.h"
#include "orblib/task/runtime.h"
#include "orblib/task/task.h"

namespace orblib {

void PrioTaskHandleInner::debug_fmt(std::string& out) const {
  DebugStruct(out, "PrioTaskHandleInner").field("st", st).finish();
}

void PrioTaskHandle::debug_fmt(std::string& out) const {
  DebugStruct d(out, "PrioTaskHandle");
  if (inner_) {
    d.field("inner", *inner_);
  } else {
    d.field("inner", std::monostate{});
  }
  d.finish();
}

PrioTaskHandle& PrioTaskHandle::operator=(PrioTaskHandle&& o) noexcept {
  if (this != &o) {
    cancel();
    inner_ = std::move(o.inner_);
  }
  return *this;
}

void PrioTaskHandle::set_priority(int32_t q) {
  if (!inner_) return;
  std::shared_ptr<PrioTaskQue> que;  // may be the last reference: released after both locks
  auto h = inner_->st.lock();
  if (h->priority == q) return;
  const int32_t p = std::exchange(h->priority, q);
  que = h->queue.lock();
  if (!que) return;
  auto s = que->state_.lock();
  // The entry is still filed under the old priority `p`. Finding none means the task has left the
  // map, and run_entry reads the stored value instead.
  auto node = s->waiting.extract(PrioTaskQue::Key{h->sequence, p});
  if (node) {
    node.key().priority = q;
    s->waiting.insert(std::move(node));
  }
}

void PrioTaskHandle::cancel() {
  if (!inner_) return;
  std::shared_ptr<PrioTaskQue> que;
  std::optional<PrioTaskQue::Entry> removed;  // dropped after the locks: a future may do anything
  {
    auto h = inner_->st.lock();
    // Covers a task already taken from the map but not yet polled: run_entry sees the flag and
    // skips the future.
    h->cancelled = true;
    que = h->queue.lock();
    if (que) {
      auto s = que->state_.lock();
      auto node = s->waiting.extract(PrioTaskQue::Key{h->sequence, h->priority});
      if (node) removed.emplace(std::move(node.mapped()));
    }
  }
  removed.reset();
  inner_.reset();
}

std::shared_ptr<PrioTaskQue> PrioTaskQue::create(uint32_t max_running) {
  std::shared_ptr<PrioTaskQue> q(new PrioTaskQue());
  // Nobody else has the queue yet, so no lock is needed. 0 becomes 1, since without a slot nothing
  // would start.
  q->state_.get_mut_unlocked().max_running = max_running < 1 ? 1 : max_running;
  return q;
}

const std::shared_ptr<PrioTaskQue>& PrioTaskQue::global() {
  static const auto* const que =
      new std::shared_ptr<PrioTaskQue>(create(sat_cast<uint32_t>(task::online_processor_count())));
  return *que;
}

PrioTaskHandle PrioTaskQue::push(int32_t priority, Future<void> future) {
  std::shared_ptr<PrioTaskHandleInner> handle;
  {
    auto s = state_.lock();
    const uint64_t sequence = ++s->sequence;
    // The handle points back weakly: the queue owns it through the entry, and a strong pointer
    // would form a cycle.
    handle = std::make_shared<PrioTaskHandleInner>(
        PrioTaskHandleInner::State{weak_from_this(), sequence, priority, false});
    s->waiting.emplace(Key{sequence, priority}, Entry{handle, std::move(future)});
  }
  try_start();
  return PrioTaskHandle(std::move(handle));
}

uint32_t PrioTaskQue::running() {
  return state_.lock()->running;
}

size_t PrioTaskQue::waiting() {
  return state_.lock()->waiting.size();
}

void PrioTaskQue::try_start() {
  std::optional<Entry> next;
  {
    auto s = state_.lock();
    if (s->running >= s->max_running || s->waiting.empty()) return;
    next.emplace(std::move(s->waiting.extract(s->waiting.begin()).mapped()));
    // Counted under the lock that checked the limit, so two callers cannot both take the last
    // slot.
    ++s->running;
  }
  // Detached: the task holds the queue until it ends.
  (void)task::spawn(
      run_entry(shared_from_this(), std::move(next->handle), std::move(next->future)));
}

void PrioTaskQue::finish() {
  {
    auto s = state_.lock();
    if (s->running > 0) --s->running;
  }
  try_start();
}

Future<void> PrioTaskQue::run_entry(std::shared_ptr<PrioTaskQue> que,
                                    std::shared_ptr<PrioTaskHandleInner> handle,
                                    Future<void> future) {
  // Everything here runs at the task's first poll, not at its start.
  bool go_on = false;
  {
    auto h = handle->st.lock();
    if (!h->cancelled) {
      // The check and the re-queue share the handle's lock, so a priority changed meanwhile
      // is never lost to a stale key.
      auto s = que->state_.lock();
      // Strictly higher: on a tie, a task with the older sequence would go back to the front and
      // be picked again, over and over.
      if (!s->waiting.empty() && s->waiting.begin()->first.priority > h->priority) {
        // Example with one slot: a task of priority 10 finds 100 waiting, returns under its old
        // sequence, and finish() starts the 100.
        s->waiting.emplace(Key{h->sequence, h->priority}, Entry{handle, std::move(future)});
      } else {
        go_on = true;
      }
    }
  }
  if (go_on) {
    Future<void> f = std::move(future);
    co_await std::move(f);
  }
  {
    Future<void> dropped = std::move(future);  // a cancelled future goes before the next starts
  }
  // Reached whether the future ran, went back or was cancelled, because each case occupied a slot.
  que->finish();
}

}  // namespace orblib
