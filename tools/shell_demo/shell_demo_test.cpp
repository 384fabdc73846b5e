// Drives shell_demo under a private Xvfb with xdotool and compares its log, times removed,
// with the expected one.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "orbgui/platform/x11/x11_conn.h"
#include "orbgui/test_support/x_server.h"

extern char** environ;

namespace {

using orbgui::test_support::XServer;

// The demo as a child with its standard output on a pipe, read line by line.
class Demo {
 public:
  explicit Demo(const std::string& display) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string path = SHELL_DEMO_PATH;
    std::string flag = "--display";
    std::string disp = display;
    char* argv[] = {path.data(), flag.data(), disp.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Demo() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // The next line without its time, or "" at the end or after 10 s.
  std::string next() {
    while (true) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // The demo's lines start with their time in ms; the logger's lines are skipped.
        const size_t sp = line.find(' ');
        if (sp == 0 || sp == std::string::npos || line.find_first_not_of("0123456789") != sp) {
          continue;
        }
        return line.substr(sp + 1);
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return "";
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Lines up to and including the first that starts with `prefix`.
  std::vector<std::string> until(const std::string& prefix) {  // NOLINT
    std::vector<std::string> out;
    while (true) {
      std::string l = next();
      if (l.empty()) return out;
      out.push_back(l);
      if (l.starts_with(prefix)) return out;
    }
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

void close_window(const std::string& display, uint32_t window) {
  auto conn = *orbgui::x11::Conn::open(display.c_str());
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = window;
  m.type = conn->atom(orbgui::x11::Atom::WM_PROTOCOLS);
  m.data.data32[0] = conn->atom(orbgui::x11::Atom::WM_DELETE_WINDOW);
  xcb_send_event(conn->c(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
  free(xcb_get_input_focus_reply(conn->c(), xcb_get_input_focus(conn->c()), nullptr));
}

TEST(ShellDemoTest, LogOfTypingClicksDragsResizesMovesAndActivation) {
  auto server = XServer::start(/*window_manager=*/true);
  ASSERT_NE(server, nullptr);
  Demo demo(server->display());
  std::vector<std::string> log;
  auto take = [&](const std::string& prefix) {
    for (auto& l : demo.until(prefix)) log.push_back(std::move(l));
    ASSERT_TRUE(!log.empty() && log.back().starts_with(prefix)) << prefix;
  };
  const std::string ready = demo.next();
  ASSERT_TRUE(ready.starts_with("- ready one=")) << ready;
  const std::string one =
      ready.substr(ready.find("one=") + 4, ready.find(' ', 12) - ready.find("one=") - 4);
  const std::string two = ready.substr(ready.find("two=") + 4);
  take("one Focused true");
  take("one ModifiersChanged");
  const auto x = [&](std::vector<std::string> args) { ASSERT_EQ(server->xdotool(args), 0); };
  x({"type", "--delay", "0", "aB"});
  x({"key", "ctrl+a"});
  take("one ModifiersChanged state=0x0 sides=0x0");
  x({"mousemove", "--window", one, "100", "50", "click", "1"});
  take("one MouseInput left released");
  x({"mousedown", "1", "mousemove", "--window", one, "150", "80", "mouseup", "1"});
  take("one MouseInput left released");
  x({"windowsize", one, "310", "200", "windowsize", one, "320", "200", "windowsize", one, "330",
     "200"});
  take("one Resized 330x200");
  x({"windowmove", two, "500", "300"});
  take("two Moved");
  x({"windowactivate", "--sync", two});
  take("two Focused true");
  close_window(server->display(), static_cast<uint32_t>(std::stoul(one)));
  take("one Destroyed");
  close_window(server->display(), static_cast<uint32_t>(std::stoul(two)));
  for (auto& l : demo.until("zzz")) log.push_back(std::move(l));
  EXPECT_EQ(demo.wait(), 0);

  // Positions under openbox include its frame (1 pixel left, 20 above).
  const std::vector<std::string> want = {
      R"(two Moved 401,20)",
      R"(two Occluded false)",
      R"(two Exposed)",
      R"(two Focused true)",
      R"(two ModifiersChanged state=0x0 sides=0x0)",
      R"(one Moved 1,20)",
      R"(one Occluded false)",
      R"(one Exposed)",
      R"(two Focused false)",
      R"(one Focused true)",
      R"(one ModifiersChanged state=0x0 sides=0x0)",
      R"(one KeyboardInput KeyA pressed text="a")",
      R"(one KeyboardInput KeyA released text="")",
      R"(one KeyboardInput ShiftLeft pressed text="")",
      R"(one ModifiersChanged state=0x4 sides=0x1)",
      R"(one KeyboardInput KeyB pressed text="B")",
      R"(one KeyboardInput ShiftLeft released text="")",
      R"(one ModifiersChanged state=0x0 sides=0x0)",
      R"(one KeyboardInput KeyB released text="")",
      R"(one KeyboardInput ControlLeft pressed text="")",
      R"(one ModifiersChanged state=0x20 sides=0x4)",
      R"(one KeyboardInput KeyA pressed text="\x01")",
      R"(one KeyboardInput ControlLeft released text="")",
      R"(one ModifiersChanged state=0x0 sides=0x0)",
      R"(one KeyboardInput KeyA released text="")",
      R"(one CursorEntered 100,50)",
      R"(one CursorMoved 100,50)",
      R"(one MouseInput left pressed)",
      R"(one MouseInput left released)",
      R"(one MouseInput left pressed)",
      R"(one CursorMoved 150,80)",
      R"(one MouseInput left released)",
      R"(one Resized 310x200)",
      R"(one Exposed)",
      R"(one Resized 320x200)",
      R"(one Exposed)",
      R"(one Resized 330x200)",
      R"(one Exposed)",
      R"(two Moved 501,320)",
      R"(one Focused false)",
      R"(two Focused true)",
      R"(two ModifiersChanged state=0x0 sides=0x0)",
      R"(one CloseRequested)",
      R"(one Occluded true)",
      R"(one CursorLeft 150,80)",
      R"(one Destroyed)",
      R"(two CloseRequested)",
      R"(two Occluded true)",
      R"(two Focused false)",
      R"(two Destroyed)",
  };
  EXPECT_EQ(log, want) << [&] {
    std::string s;
    for (const auto& l : log) s += "      \"" + l + "\",\n";
    return s;
  }();
}

}  // namespace
