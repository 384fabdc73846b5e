#include "orbgui/platform/interrupt.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

#include "orbgui/platform/wake_fd.h"
#include "orblib/common/fatal.h"

namespace orbgui {

namespace {

std::atomic<WakeFd*> g_signal_wake{nullptr};

void on_interrupt_signal(int sig) {
  const int saved_errno = errno;
  if (interrupt_handlers().mark_fired()) {
    // The second one: the handlers had their chance.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  } else if (WakeFd* w = g_signal_wake.load(std::memory_order_acquire)) {
    w->signal();
  }
  errno = saved_errno;
}

}  // namespace

bool InterruptHandlers::add(const orblib::ListenerToken& token, Handler handler) {
  ORB_ASSERT(token != nullptr, "interrupt handler without a token");
  auto g = entries_.lock();
  if (fired()) {
    g.unlock();
    return false;
  }
  g->push_back(Entry{token, std::move(handler)});
  return true;
}

void InterruptHandlers::remove(const void* token) {
  std::vector<Entry> removed;
  {
    auto g = entries_.lock();
    for (auto it = g->begin(); it != g->end();) {
      if (it->token.get() == token) {
        removed.push_back(std::move(*it));
        it = g->erase(it);
      } else {
        ++it;
      }
    }
  }
}

size_t InterruptHandlers::size() {
  return entries_.lock()->size();
}

void InterruptHandlers::fire() {
  std::vector<Entry> run;
  {
    auto g = entries_.lock();
    fired_.store(true, std::memory_order_release);
    run.swap(*g);
  }
  for (auto& e : run) {
    e.handler();
    e.handler = nullptr;
  }
}

void InterruptHandlers::reset() {
  std::vector<Entry> dropped;
  auto g = entries_.lock();
  dropped.swap(*g);
  fired_.store(false, std::memory_order_release);
  g.unlock();
}

InterruptHandlers& interrupt_handlers() {
  static auto* handlers = new InterruptHandlers();
  return *handlers;
}

void install_interrupt_signals(WakeFd& wake) {
  interrupt_handlers();  // built before a signal handler can need it
  g_signal_wake.store(&wake, std::memory_order_release);
  struct sigaction sa {};
  sa.sa_handler = on_interrupt_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    ORB_ASSERT(::sigaction(sig, &sa, nullptr) == 0, "sigaction failed: {}", std::strerror(errno));
  }
}

}  // namespace orbgui
