// A private session bus for tests: dbus-daemon on a socket in a fresh temporary directory,
// with DBUS_SESSION_BUS_ADDRESS pointing at it while the object lives; stopped by pid.
#pragma once

#include <sys/types.h>

#include <string>

namespace orbgui::test_support {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  bool ok() const { return !address_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string address_;
};

}  // namespace orbgui::test_support
