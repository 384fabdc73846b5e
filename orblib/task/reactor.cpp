#include "orblib/task/reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orblib::task {

Poll<uint64_t> IoReadiness::poll_ready(Context& cx, uint32_t interest) {
  auto g = state.lock();
  if (g->ready & interest) return g->tick;
  store_waker(interest == kRead ? g->read_waker : g->write_waker, cx.waker());
  return kPending;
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
  std::priority_queue<TimerItem, std::vector<TimerItem>, std::greater<>> timers;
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
    inner_->timers.push(Inner::TimerItem{deadline, inner_->timer_seq++, std::move(entry)});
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
      while (!in.timers.empty() && in.timers.top().deadline <= now) {
        due.push_back(in.timers.top().entry);
        in.timers.pop();
      }
      if (in.timers.empty()) {
        in.sleeping_until = Instant::max();
      } else {
        const Instant next = in.timers.top().deadline;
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
      std::optional<Waker> rw, ww;
      {
        auto g = io->state.lock();
        g->ready |= bits;
        ++g->tick;
        if (bits & IoReadiness::kRead) rw = std::exchange(g->read_waker, std::nullopt);
        if (bits & IoReadiness::kWrite) ww = std::exchange(g->write_waker, std::nullopt);
      }
      if (rw) std::move(*rw).wake();
      if (ww) std::move(*ww).wake();
    }
  }
}

}  // namespace orblib::task
