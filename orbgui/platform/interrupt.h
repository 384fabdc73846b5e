// The interrupt signal (SIGINT or SIGTERM). The signal handler only writes the main loop's
// signal eventfd; the loop then runs the handlers registered here, on the main thread, once.
// A second signal after that ends the process the default way, so a program stuck in its
// shutdown can still be stopped from the terminal.
//
//   auto token = orblib::make_listener_token();
//   if (!interrupt_handlers().add(token, [ctx] { close_all_or_exit(ctx); })) { /* too late */ }
//   InterruptRegistration keep(token);    // dropping it removes the handler
#pragma once

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

#include "orblib/event/task_event.h"
#include "orblib/sync/tiny_lock.h"

namespace orbgui {

class WakeFd;

class InterruptHandlers {
 public:
  using Handler = std::move_only_function<void()>;

  // Registers the handler under the token. False, and the handler is dropped, when the
  // signal has already come: a handler registered after it would never run.
  bool add(const orblib::ListenerToken& token, Handler handler);
  // Removes every handler registered under the token.
  void remove(const void* token);
  // Whether the signal has come.
  bool fired() const { return fired_.load(std::memory_order_acquire); }
  size_t size();

  // Marks the signal as come (also done by the signal handler itself), then runs every
  // registered handler once, in registration order, and drops it. Main loop.
  void fire();
  // The state before any signal. For tests that raise the signal themselves.
  void reset();

  // The signal handler's mark; true when it was already set.
  bool mark_fired() { return fired_.exchange(true, std::memory_order_acq_rel); }

 private:
  struct Entry {
    orblib::ListenerToken token;
    Handler handler;
  };
  std::atomic<bool> fired_{false};
  orblib::TinyLockRaw<std::vector<Entry>> entries_;
};

// The process's registry.
InterruptHandlers& interrupt_handlers();

// Installs the SIGINT and SIGTERM handler that marks `interrupt_handlers` and signals
// `wake`. Done once by the process's main loop.
void install_interrupt_signals(WakeFd& wake);

// Keeps a token's interrupt handlers registered; dropping or replacing it removes them.
class InterruptRegistration {
 public:
  InterruptRegistration() = default;
  explicit InterruptRegistration(orblib::ListenerToken token) : token_(std::move(token)) {}
  InterruptRegistration(InterruptRegistration&& o) noexcept : token_(std::move(o.token_)) {}
  InterruptRegistration& operator=(InterruptRegistration&& o) noexcept {
    if (this != &o) {
      reset();
      token_ = std::move(o.token_);
    }
    return *this;
  }
  ~InterruptRegistration() { reset(); }
  void reset() {
    if (token_) interrupt_handlers().remove(std::exchange(token_, nullptr).get());
  }

 private:
  orblib::ListenerToken token_;
};

}  // namespace orbgui
