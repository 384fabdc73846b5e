// A connection to the session bus (never the system bus), dispatched by the main loop.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "orbgui/platform/main_loop.h"

struct sd_bus;

namespace orbgui::dbus {

class SessionBus {
 public:
  // Connects to $DBUS_SESSION_BUS_ADDRESS (or the user's bus).
  static std::expected<std::shared_ptr<SessionBus>, std::string> open();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  sd_bus* bus() const { return bus_; }
  // Adds the bus to the process loop (main thread); its messages are then processed there.
  void attach_to_main_loop();
  // Processes every message that has arrived.
  void process();

 private:
  explicit SessionBus(sd_bus* bus) : bus_(bus) {}
  class Source;
  sd_bus* bus_;
  MainLoop::SourceId source_ = 0;
};

}  // namespace orbgui::dbus
