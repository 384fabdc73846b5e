/*
 * Lets the main loop drive an sd-bus connection: the source reports what to wait for, and each
 * wake-up processes the messages waiting.
 */
#include "orbgui/platform/dbus/session_bus.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace orbgui::dbus {

class SessionBus::Source final : public MainLoopSource {
 public:
  explicit Source(SessionBus* owner) : owner_(owner) {}
  int fd() const override { return sd_bus_get_fd(owner_->bus_); }
  SourceWait prepare() override {
    // Sends queued messages before the loop goes to sleep.
    sd_bus_flush(owner_->bus_);
    SourceWait w;
    const int ev = sd_bus_get_events(owner_->bus_);
    w.events = static_cast<short>(ev > 0 ? ev : POLLIN);
    uint64_t usec = 0;
    if (sd_bus_get_timeout(owner_->bus_, &usec) >= 0 && usec != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
      // The deadline is an absolute monotonic time in microseconds. Rounding up, 1500 left become
      // 2 ms, keeps the loop from waking just before it and spinning.
      w.timeout_ms = usec <= now_us ? 0 : static_cast<int>((usec - now_us + 999) / 1000);
      if (w.timeout_ms == 0) w.ready_now = true;
    }
    return w;
  }
  void dispatch(short /*revents*/) override { owner_->process(); }

 private:
  SessionBus* owner_;
};

std::expected<std::shared_ptr<SessionBus>, std::string> SessionBus::open() {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_user(&bus);
  if (r < 0)
    return std::unexpected(std::string("cannot connect to the session bus: ") + strerror(-r));
  return std::shared_ptr<SessionBus>(new SessionBus(bus));
}

SessionBus::~SessionBus() {
  if (source_ != 0) {
    // The source points back to this object and uses the bus, so it goes before the connection is
    // closed.
    if (MainLoop* loop = MainLoop::process_loop()) loop->remove_source(source_);
  }
  sd_bus_flush_close_unref(bus_);
}

void SessionBus::attach_to_main_loop() {
  MainLoop* loop = MainLoop::process_loop();
  // A source id of 0 means not attached, so a second call does nothing.
  if (loop == nullptr || source_ != 0) return;
  source_ = loop->add_source(std::make_unique<Source>(this));
}

void SessionBus::process() {
  // Each call does one step; 0 means nothing is left, and an error also ends the loop.
  while (sd_bus_process(bus_, nullptr) > 0) {
  }
}

}  // namespace orbgui::dbus
