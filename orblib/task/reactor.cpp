#include "orblib/task/reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orblib::task {

IoWaiter::IoWaiter(IoWaiter&& o) noexcept : owner_(std::move(o.owner_)), interest_(o.interest_) {
  if (owner_) owner_->state.lock()->waiters(interest_).move_node(o.node_, node_);
}

IoWaiter::~IoWaiter() {
  if (!owner_) return;
  std::optional<Waker> dropped;
  auto g = owner_->state.lock();
  g->waiters(interest_).remove(node_);
  dropped = std::move(node_.waker);
  node_.waker.reset();
}

Poll<uint64_t> IoReadiness::poll_ready(Context& cx, uint32_t interest, IoWaiter& w) {
  ORB_ASSERT(!w.owner_ || (w.owner_.get() == this && w.interest_ == interest),
             "an IoWaiter waits on one descriptor in one direction");
  if (!w.owner_) {
    w.owner_ = shared_from_this();
    w.interest_ = interest;
  }
  std::optional<Waker> fresh = cx.waker();
  auto g = state.lock();
  if (g->ready & interest) {
    g->waiters(interest).remove(w.node_);
    std::swap(fresh, w.node_.waker);
    return g->tick;
  }
  if (!w.node_.linked) g->waiters(interest).push_back(w.node_);
  if (!w.node_.waker || !w.node_.waker->will_wake(*fresh)) std::swap(w.node_.waker, fresh);
  return kPending;
}

void IoReadiness::set_ready(uint32_t bits) {
  std::vector<Waker> woken;
  {
    auto g = state.lock();
    g->ready |= bits;
    ++g->tick;
    if (bits & kRead) woken = g->readers.take_all();
    if (bits & kWrite) {
      auto w = g->writers.take_all();
      woken.insert(woken.end(), std::make_move_iterator(w.begin()),
                   std::make_move_iterator(w.end()));
    }
  }
  for (auto& w : woken) std::move(w).wake();
}

void IoReadiness::clear_ready(uint32_t interest, uint64_t tick) {
  auto g = state.lock();
  if (g->tick == tick) g->ready &= ~interest;
}

struct Reactor::Inner {
  struct TimerItem {
    Instant deadline;
    uint64_t seq;
    std::shared_ptr<TimerEntry> entry;
    bool operator>(const TimerItem& o) const {
      return deadline != o.deadline ? deadline > o.deadline : seq > o.seq;
    }
  };

  int epfd = -1;
  int evfd = -1;

  std::mutex timer_mu;
  // A min-heap on (deadline, seq) under std::push_heap / pop_heap with std::greater.
  std::vector<TimerItem> timers;
  size_t cancelled = 0;  // entries in `timers` whose future went away
  uint64_t timer_seq = 0;
  // The deadline the driver thread sleeps towards; a timer due earlier must wake it.
  Instant sleeping_until = Instant::max();

  std::mutex io_mu;
  std::unordered_map<uint64_t, std::shared_ptr<IoReadiness>> ios;
  uint64_t next_token = 1;  // 0 is the eventfd
};

Reactor::Reactor() : inner_(new Inner) {
  inner_->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  ORB_ASSERT(inner_->epfd >= 0, "epoll_create1 failed: errno {}", errno);
  inner_->evfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ORB_ASSERT(inner_->evfd >= 0, "eventfd failed: errno {}", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ORB_ASSERT(::epoll_ctl(inner_->epfd, EPOLL_CTL_ADD, inner_->evfd, &ev) == 0,
             "epoll_ctl failed: errno {}", errno);
  std::thread([this] { run(); }).detach();
}

void Reactor::add_timer(Instant deadline, std::shared_ptr<TimerEntry> entry) {
  bool wake = false;
  {
    std::lock_guard lk(inner_->timer_mu);
    entry->in_heap = true;
    inner_->timers.push_back(Inner::TimerItem{deadline, inner_->timer_seq++, std::move(entry)});
    std::push_heap(inner_->timers.begin(), inner_->timers.end(), std::greater<>());
    if (deadline < inner_->sleeping_until) {
      inner_->sleeping_until = deadline;
      wake = true;
    }
  }
  if (wake) {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(inner_->evfd, &one, sizeof one);
  }
}

void Reactor::cancel_timer(TimerEntry& entry) {
  std::vector<Inner::TimerItem> swept;  // freed after the lock
  std::lock_guard lk(inner_->timer_mu);
  if (!entry.in_heap || entry.cancelled) return;
  entry.cancelled = true;
  auto& heap = inner_->timers;
  if (++inner_->cancelled * 2 < heap.size() || inner_->cancelled < 64) return;
  auto live = std::partition(heap.begin(), heap.end(),
                             [](const Inner::TimerItem& t) { return !t.entry->cancelled; });
  for (auto it = live; it != heap.end(); ++it) it->entry->in_heap = false;
  swept.assign(std::make_move_iterator(live), std::make_move_iterator(heap.end()));
  heap.erase(live, heap.end());
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  inner_->cancelled = 0;
}

size_t Reactor::timer_count() {
  std::lock_guard lk(inner_->timer_mu);
  return inner_->timers.size();
}

std::optional<Reactor::Registration> Reactor::register_fd(int fd, int* err) {
  Registration reg;
  reg.readiness = std::make_shared<IoReadiness>();
  {
    std::lock_guard lk(inner_->io_mu);
    reg.token = inner_->next_token++;
    inner_->ios.emplace(reg.token, reg.readiness);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = reg.token;
  if (::epoll_ctl(inner_->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    if (err) *err = errno;
    std::lock_guard lk(inner_->io_mu);
    inner_->ios.erase(reg.token);
    return std::nullopt;
  }
  return reg;
}

void Reactor::deregister_fd(int fd, uint64_t token) {
  ::epoll_ctl(inner_->epfd, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard lk(inner_->io_mu);
  inner_->ios.erase(token);
}

void Reactor::run() {
  Inner& in = *inner_;
  std::vector<epoll_event> events(256);
  std::vector<std::shared_ptr<TimerEntry>> due;
  for (;;) {
    int timeout_ms = -1;
    {
      std::lock_guard lk(in.timer_mu);
      const Instant now = Clock::now();
      // Cancelled entries at the top go as well, so the sleep is towards a live deadline.
      while (!in.timers.empty() &&
             (in.timers.front().deadline <= now || in.timers.front().entry->cancelled)) {
        std::pop_heap(in.timers.begin(), in.timers.end(), std::greater<>());
        auto entry = std::move(in.timers.back().entry);
        in.timers.pop_back();
        entry->in_heap = false;
        if (entry->cancelled) {
          --in.cancelled;
        } else {
          due.push_back(std::move(entry));
        }
      }
      if (in.timers.empty()) {
        in.sleeping_until = Instant::max();
      } else {
        const Instant next = in.timers.front().deadline;
        in.sleeping_until = next;
        // Round up: waking early would only spin until the deadline.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        timeout_ms = static_cast<int>(std::min<int64_t>(ms, 60'000));
      }
    }
    for (auto& e : due) {
      std::optional<Waker> w;
      {
        auto g = e->state.lock();
        g->fired = true;
        w = std::move(g->waker);
        g->waker.reset();
      }
      if (w) std::move(*w).wake();
    }
    due.clear();
    if (timeout_ms == 0) continue;

    const int n = ::epoll_wait(in.epfd, events.data(), static_cast<int>(events.size()), timeout_ms);
    for (int i = 0; i < n; ++i) {
      const uint64_t token = events[i].data.u64;
      if (token == 0) {
        uint64_t v;
        [[maybe_unused]] auto r = ::read(in.evfd, &v, sizeof v);
        continue;
      }
      std::shared_ptr<IoReadiness> io;
      {
        std::lock_guard lk(in.io_mu);
        auto it = in.ios.find(token);
        if (it != in.ios.end()) io = it->second;
      }
      if (!io) continue;
      const uint32_t evs = events[i].events;
      uint32_t bits = 0;
      if (evs & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) bits |= IoReadiness::kRead;
      if (evs & (EPOLLOUT | EPOLLHUP | EPOLLERR)) bits |= IoReadiness::kWrite;
      io->set_ready(bits);
    }
  }
}

}  // namespace orblib::task
