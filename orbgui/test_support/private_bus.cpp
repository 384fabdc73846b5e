/*
 * Forks a dbus-daemon on a socket in a new temporary directory, reads the address it prints
 * through a pipe and exports it; the destructor undoes these steps in reverse.
 */
#include "orbgui/test_support/private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orbgui::test_support {

PrivateBus::PrivateBus() {
  char dir[] = "/tmp/orb-bus-XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  dir_ = dir;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // The copy made by dup2 has no close-on-exec flag, so it survives the exec.
    dup2(out[1], 1);
    const std::string listen = "--address=unix:path=" + dir_ + "/bus";
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address", listen.c_str(),
           nullptr);
    _exit(127);
  }
  // With the write end still open here, read would not see end-of-file if the daemon exited early.
  close(out[1]);
  char buf[512];
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  address_ = line.substr(0, line.find('\n'));
  if (!address_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}
PrivateBus::~PrivateBus() {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    unlink((dir_ + "/bus").c_str());
    rmdir(dir_.c_str());
  }
}

}  // namespace orbgui::test_support
