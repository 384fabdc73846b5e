// The list of waiting tasks that every notifier keeps: an intrusive, doubly linked FIFO of
// nodes that live inside the wait futures themselves, so waiting allocates nothing and a
// future that goes away unlinks itself at once (a time-out or a losing select branch leaves
// nothing behind). The owner guards the list and its nodes with its own lock; every member
// here runs under that lock.
//
//   WaitNode node;                       // a member of the wait future
//   list.push_back(node);                // first pending poll
//   list.remove(node);                   // the future's destructor, when still linked
//   for (WaitNode* n; (n = list.pop_front());) wake(n->waker);
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "orblib/task/poll.h"

namespace orblib {

// One waiting task's place in a `WaiterList`.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  // Set when a notify took the node off the list (a QueNotifier's hand-over).
  bool notified = false;
  std::optional<Waker> waker;

  WaitNode() = default;
  // Nodes move only through `WaiterList::move_node`, under the owner's lock.
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;
};

class WaiterList {
 public:
  WaiterList() = default;
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;

  bool empty() const { return head_ == nullptr; }
  size_t size() const { return size_; }

  void push_back(WaitNode& n) {
    n.prev = tail_;
    n.next = nullptr;
    if (tail_) {
      tail_->next = &n;
    } else {
      head_ = &n;
    }
    tail_ = &n;
    n.linked = true;
    ++size_;
  }

  void remove(WaitNode& n) {
    if (!n.linked) return;
    (n.prev ? n.prev->next : head_) = n.next;
    (n.next ? n.next->prev : tail_) = n.prev;
    n.prev = n.next = nullptr;
    n.linked = false;
    --size_;
  }

  // The oldest node, unlinked; null when the list is empty.
  WaitNode* pop_front() {
    WaitNode* n = head_;
    if (n) remove(*n);
    return n;
  }

  // Puts `to` in `from`'s place (a wait future is being moved); `from` ends unlinked with
  // its state handed over.
  void move_node(WaitNode& from, WaitNode& to) {
    to.notified = std::exchange(from.notified, false);
    to.waker = std::move(from.waker);
    from.waker.reset();
    if (!from.linked) return;
    to.prev = from.prev;
    to.next = from.next;
    (to.prev ? to.prev->next : head_) = &to;
    (to.next ? to.next->prev : tail_) = &to;
    to.linked = true;
    from.prev = from.next = nullptr;
    from.linked = false;
  }

  // Unlinks every node, marks it notified and collects its waker, oldest first; the caller
  // wakes them after releasing its lock.
  std::vector<Waker> take_all() {
    std::vector<Waker> out;
    out.reserve(size_);
    while (WaitNode* n = pop_front()) {
      n->notified = true;
      if (n->waker) out.push_back(std::move(*std::exchange(n->waker, std::nullopt)));
    }
    return out;
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  size_t size_ = 0;
};

}  // namespace orblib
