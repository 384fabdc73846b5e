#include "orbgui/test_support/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "orbgui/platform/x11/x11_conn.h"
#include "orbgui/platform/x11/x11_shell.h"

extern char** environ;

namespace orbgui::test_support {
namespace {

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extra_env) {
      if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    }
    if (!replaced) env_store.emplace_back(entry);
  }
  for (const auto& x : extra_env) env_store.push_back(x);
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), env.data()) != 0) return -1;
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

std::unique_ptr<XServer> XServer::start(bool window_manager, const std::string& openbox_config,
                                        const std::string& screen) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The server writes its display number to descriptor 3, then a newline.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::unique_ptr<XServer> s(new XServer());
  s->xvfb_ =
      spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, {},
            &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (s->xvfb_ < 0) {
    ::close(fds[0]);
    return nullptr;
  }
  std::string number;
  char ch = 0;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 20000) > 0 && ::read(fds[0], &ch, 1) == 1 && ch != '\n') {
    number.push_back(ch);
  }
  ::close(fds[0]);
  if (number.empty()) return nullptr;
  s->display_ = ":" + number;
  if (window_manager) {
    // openbox announces itself on the root with _NET_SUPPORTING_WM_CHECK; wait for it
    // through property events on the root.
    auto conn = x11::Conn::open(s->display_.c_str());
    if (!conn) return nullptr;
    xcb_connection_t* c = (*conn)->c();
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, (*conn)->root(), XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    posix_spawn_file_actions_t wm_actions;
    posix_spawn_file_actions_init(&wm_actions);
    posix_spawn_file_actions_addopen(&wm_actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&wm_actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> wm_argv{"openbox", "--sm-disable"};
    if (!openbox_config.empty()) {
      wm_argv.push_back("--config-file");
      wm_argv.push_back(openbox_config);
    }
    s->wm_ = spawn(wm_argv, {"DISPLAY=" + s->display_}, &wm_actions);
    posix_spawn_file_actions_destroy(&wm_actions);
    if (s->wm_ < 0) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto wait = [&](const std::function<bool(const xcb_generic_event_t*)>& seen,
                          std::chrono::steady_clock::time_point until) {
      while (true) {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
          const bool hit = seen(ev);
          std::free(ev);
          if (hit) return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd q{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&q, 1, static_cast<int>(left.count()));
      }
    };
    if (!wait([&](const xcb_generic_event_t*) { return (*conn)->check_window_manager(); },
              deadline)) {
      return nullptr;
    }
    // The manager is ready once it has managed (and so mapped) a window of ours. openbox
    // announces itself before it handles map requests and drops those of its start-up, so
    // the probe asks again until one is honoured.
    const xcb_window_t probe = xcb_generate_id(c);
    const uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, (*conn)->root(), 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &structure);
    bool managed = false;
    while (!managed && std::chrono::steady_clock::now() < deadline) {
      xcb_unmap_window(c, probe);
      xcb_map_window(c, probe);
      xcb_flush(c);
      managed = wait(
          [&](const xcb_generic_event_t* ev) {
            return (ev->response_type & 0x7f) == XCB_MAP_NOTIFY &&
                   reinterpret_cast<const xcb_map_notify_event_t*>(ev)->window == probe;
          },
          std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
    }
    xcb_destroy_window(c, probe);
    xcb_flush(c);
    if (!managed) return nullptr;
  }
  return s;
}

XServer::~XServer() {
  stop(wm_);
  stop(xvfb_);
}

int XServer::run(const std::vector<std::string>& argv) const {
  const pid_t pid = spawn(argv, {"DISPLAY=" + display_}, nullptr);
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::optional<std::string> XServer::output(const std::vector<std::string>& argv) const {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  const pid_t pid = spawn(argv, {"DISPLAY=" + display_}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; pid >= 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (pid < 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return out;
}

int XServer::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

bool pump_until(x11::Shell& shell, const std::function<bool()>& done,
                std::chrono::milliseconds timeout, const std::vector<int>& also) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (!shell.pump()) return done();
    if (done()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // `done` may have made round trips that read events ahead of their replies.
    if (shell.has_queued_events()) continue;
    std::vector<pollfd> fds{{xcb_get_file_descriptor(shell.connection()), POLLIN, 0}};
    for (int fd : also) fds.push_back({fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
  }
}

}  // namespace orbgui::test_support
