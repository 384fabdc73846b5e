// A private X server for tests: Xvfb on a display it picks itself (-displayfd), 1280x800x24,
// optionally with openbox as the window manager; both are stopped by pid. Helpers run
// xdotool against it and pump a shell until a condition holds, without sleeping.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbgui::x11 {
class Shell;
}

namespace orbgui::test_support {

class XServer {
 public:
  // Starts Xvfb (and openbox with `window_manager`, with `openbox_config` as its rc.xml
  // when given) with a screen of `screen` (Xvfb's WxHxD); null when they cannot be started.
  static std::unique_ptr<XServer> start(bool window_manager = false,
                                        const std::string& openbox_config = {},
                                        const std::string& screen = "1280x800x24");
  ~XServer();

  const std::string& display() const { return display_; }
  // Runs a program with DISPLAY set to this server and waits for it; its exit code.
  int run(const std::vector<std::string>& argv) const;
  int xdotool(const std::vector<std::string>& args) const;
  // Runs a program the same way; what it wrote to standard output, none when it failed.
  std::optional<std::string> output(const std::vector<std::string>& argv) const;

 private:
  XServer() = default;
  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  std::string display_;
};

// Pumps the shell's events (waiting on its descriptor and on `also`, the descriptors of
// other clients `done` serves) until `done` holds or `timeout` passes; answers `done()`.
bool pump_until(x11::Shell& shell, const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10),
                const std::vector<int>& also = {});

}  // namespace orbgui::test_support
