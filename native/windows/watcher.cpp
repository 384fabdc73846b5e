// The frontmost-window watcher: PropertyNotify of _NET_ACTIVE_WINDOW on the root, received
// on a connection of its own that carries nothing but those events, so its descriptor being
// readable means events are waiting. Every query goes over the request connection.
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "native/windows/hostwin_windows.h"
#include "native/windows/session.h"
#include "native/windows/state.h"
#include "native/windows/window_list.h"

namespace hostwin {
namespace {

constexpr uint32_t kRetryMs[] = {120, 400, 900};
constexpr uint32_t kSecondCheckMs = 250;
constexpr uint64_t kOwnActivationMs = 150;
constexpr uint32_t kReopenMs = 1000;

// Touched on the loop thread only (the entry is called there too).
struct Watcher {
  void (*callback)(uint64_t) = nullptr;
  bool started = false;
  std::shared_ptr<Session> events;
  int fd = -1;
  int64_t observed_pid = -1;  // owner of the last active window; -1 when none
  xcb_window_t observed_window = 0;
};
Watcher g_watcher;

struct Check {
  int32_t pid;
  int attempt;
};

// The pid of the active window, -1 when there is none.
int64_t frontmost_pid(const Session& s) {
  const xcb_window_t w = active_window(s);
  return w == 0 ? -1 : window_pid(s, w);
}

std::optional<uint32_t> front_window_of(const Session& s, int32_t pid) {
  const WindowList list = collect_windows(s);
  for (const WindowRecord& r : list.windows) {
    if (r.pid == pid) return r.id;
  }
  return std::nullopt;
}

void run_check(void* arg);

void schedule_check(uint32_t delay_ms, int32_t pid, int attempt) {
  auto loop = host_loop();
  if (!loop || loop->run_later == nullptr) return;
  loop->run_later(loop->ctx, delay_ms, run_check, new Check{pid, attempt});
}

void check_frontmost_and_notify(int32_t pid, int attempt) {
  std::shared_ptr<Session> s = request_session();
  if (!s || frontmost_pid(*s) != pid) return;
  if (std::optional<uint32_t> w = front_window_of(*s, pid)) {
    if (g_watcher.callback != nullptr) {
      g_watcher.callback((static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) | *w);
    }
    return;
  }
  if (attempt > 2) return;
  schedule_check(kRetryMs[attempt], pid, attempt + 1);
}

void run_check(void* arg) {
  std::unique_ptr<Check> check(static_cast<Check*>(arg));
  try {
    check_frontmost_and_notify(check->pid, check->attempt);
  } catch (...) {
    // Out of memory while listing: this check is lost, the next event starts another.
  }
}

void on_active_changed() {
  std::shared_ptr<Session> s = request_session();
  if (!s) return;
  // Managers rewrite the property with the same window (openbox does on every activation):
  // only a new window is a change.
  const xcb_window_t w = active_window(*s);
  if (w == g_watcher.observed_window) return;
  g_watcher.observed_window = w;
  const int64_t pid = w == 0 ? -1 : window_pid(*s, w);
  if (pid < 0) {
    g_watcher.observed_pid = -1;
    return;
  }
  const auto p = static_cast<int32_t>(pid);
  if (pid != g_watcher.observed_pid) {
    // Another owner came to the front: the activation path.
    g_watcher.observed_pid = pid;
    if (!activated_recently(p, kOwnActivationMs)) check_frontmost_and_notify(p, 0);
    return;
  }
  // A focus change inside the frontmost owner, checked again once it has settled.
  if (p == 0 || p == ::getpid() || activated_recently(p, kOwnActivationMs)) return;
  check_frontmost_and_notify(p, 0);
  schedule_check(kSecondCheckMs, p, 0);
}

bool open_events();

void reopen(void*) {
  if (!g_watcher.events) open_events();
}

void on_ready(void*) {
  if (!g_watcher.events) return;
  xcb_connection_t* c = g_watcher.events->c();
  const xcb_atom_t active = g_watcher.events->atom(kNetActiveWindow);
  bool changed = false;
  while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
    if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      changed = changed || p->atom == active;
    }
    std::free(ev);
  }
  if (g_watcher.events->broken()) {
    auto loop = host_loop();
    if (loop && loop->remove_fd != nullptr) loop->remove_fd(loop->ctx, g_watcher.fd);
    g_watcher.events.reset();
    g_watcher.fd = -1;
    if (loop && loop->remove_fd != nullptr && loop->run_later != nullptr) {
      loop->run_later(loop->ctx, kReopenMs, reopen, nullptr);
    }
    return;
  }
  // Several changes in one burst are one: the check reads the state as it is now.
  try {
    if (changed) on_active_changed();
  } catch (...) {
    // Out of memory while listing: this change is lost, the next one is seen.
  }
}

bool open_events() {
  auto loop = host_loop();
  if (!loop || loop->add_fd == nullptr) return false;
  std::shared_ptr<Session> s = Session::open();
  if (!s) return false;
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(s->c(), s->root(), XCB_CW_EVENT_MASK, &mask);
  xcb_flush(s->c());
  g_watcher.events = s;
  g_watcher.fd = xcb_get_file_descriptor(s->c());
  loop->add_fd(loop->ctx, g_watcher.fd, on_ready, nullptr);
  if (std::shared_ptr<Session> r = request_session()) {
    g_watcher.observed_window = active_window(*r);
    g_watcher.observed_pid =
        g_watcher.observed_window == 0 ? -1 : window_pid(*r, g_watcher.observed_window);
  }
  return true;
}

}  // namespace
}  // namespace hostwin

extern "C" void hostwin_start_frontmost_watcher(HostFrontmostCallback callback) {
  hostwin::g_watcher.callback = callback;
  if (hostwin::g_watcher.started) return;
  try {
    hostwin::g_watcher.started = hostwin::open_events();
  } catch (...) {
    hostwin::g_watcher.started = false;
  }
}
