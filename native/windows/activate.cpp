// Activation: the window manager is asked through _NET_ACTIVE_WINDOW (switching desktops
// first), or without one the window gets the input focus and is raised.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "native/windows/session.h"
#include "native/windows/state.h"
#include "native/windows/window_list.h"

namespace hostwin {
namespace {

std::mutex g_time_mu;

// Only errors of our own requests and the time window's events arrive here; the lock keeps
// a drain from eating the event another call's time wait is after.
void drain_events(const Session& s) {
  std::lock_guard lock(g_time_mu);
  while (xcb_generic_event_t* ev = xcb_poll_for_event(s.c())) std::free(ev);
}

// A server time: the user's last noted event, else a fresh one from a zero-length append to
// our own window. Never CurrentTime, which managers may refuse as focus stealing.
uint32_t activation_time(Session& s) {
  if (const uint32_t t = noted_user_time(); t != 0) return t;
  std::lock_guard lock(g_time_mu);
  xcb_connection_t* c = s.c();
  const xcb_window_t w = s.time_window();
  xcb_change_property(c, XCB_PROP_MODE_APPEND, w, s.atom(kHostwinTime), XCB_ATOM_STRING, 8, 0,
                      nullptr);
  xcb_flush(c);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!s.broken()) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      uint32_t t = 0;
      if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        if (p->window == w) t = p->time;
      }
      std::free(ev);
      if (t != 0) return t;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(left.count()));
  }
  return 0;
}

void root_message(const Session& s, xcb_window_t window, xcb_atom_t type,
                  std::initializer_list<uint32_t> data) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = type;
  std::copy(data.begin(), data.end(), ev.data.data32);
  xcb_send_event(s.c(), 0, s.root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
}

// Asks the manager to activate `w` (source 2: a pager or switcher acting for the user).
void request_active(Session& s, xcb_window_t w) {
  const xcb_window_t current = active_window(s);
  root_message(s, w, s.atom(kNetActiveWindow), {2, activation_time(s), current});
}

void focus_directly(Session& s, xcb_window_t w) {
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(s.c(), w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_set_input_focus(s.c(), XCB_INPUT_FOCUS_PARENT, w, activation_time(s));
}

int32_t activate_on(Session& s, int32_t pid, xcb_window_t w) {
  drain_events(s);
  xcb_connection_t* c = s.c();
  if (pid == ::getpid()) {
    if (window_manager(s) != 0) {
      request_active(s, w);
    } else {
      focus_directly(s, w);
    }
    xcb_flush(c);
    drain_events(s);
    return 0;
  }
  auto attrs_c = xcb_get_window_attributes(c, w);
  auto check_c = ask_prop(s, s.root(), s.atom(kNetSupportingWmCheck), 4);
  auto clients_c = ask_prop(s, s.root(), s.atom(kNetClientList), kMaxListIds * 4);
  auto current_c = ask_prop(s, s.root(), s.atom(kNetCurrentDesktop), 4);
  auto desktop_c = ask_prop(s, w, s.atom(kNetWmDesktop), 4);
  xcb_generic_error_t* err = nullptr;
  XReply<xcb_get_window_attributes_reply_t> attrs(
      xcb_get_window_attributes_reply(c, attrs_c, &err));
  std::free(err);
  Prop check = take_prop(s, check_c, XCB_ATOM_WINDOW, 32);
  Prop clients = take_prop(s, clients_c, XCB_ATOM_WINDOW, 32);
  Prop current = take_prop(s, current_c, XCB_ATOM_CARDINAL, 32);
  Prop desktop = take_prop(s, desktop_c, XCB_ATOM_CARDINAL, 32);
  if (!attrs || (pid != 0 && !pid_alive(pid))) return 1;

  xcb_window_t wm = 0;
  if (check.ok && check.items >= 1) wm = window_manager(s);
  if (wm == 0) {
    if (attrs->map_state != XCB_MAP_STATE_VIEWABLE) return 3;
    focus_directly(s, w);
    xcb_flush(c);
    return 0;
  }
  const size_t n = std::min(clients.ok ? clients.items : 0, kMaxListIds);
  bool listed = false;
  for (size_t i = 0; i < n && !listed; ++i) listed = clients.card(i) == w;
  if (!listed) return 3;
  if (desktop.ok && desktop.items >= 1 && current.ok && current.items >= 1 &&
      desktop.card(0) != current.card(0) && desktop.card(0) != 0xFFFFFFFF) {
    root_message(s, s.root(), s.atom(kNetCurrentDesktop), {desktop.card(0), activation_time(s)});
  }
  request_active(s, w);
  xcb_flush(c);
  return 0;
}

int32_t activate(uint64_t key) {
  const auto pid = static_cast<int32_t>(key >> 32);
  const auto w = static_cast<xcb_window_t>(key & 0xffffffffu);
  note_activation(pid);
  int32_t code = 1;
  // A connection whose server went away is only seen to be broken once used: one retry.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<Session> s = request_session();
    if (!s) return 1;
    code = activate_on(*s, pid, w);
    if (!s->broken()) break;
    code = 1;
  }
  return code;
}

}  // namespace
}  // namespace hostwin

extern "C" int32_t hostwin_activate_window(uint64_t key) {
  try {
    return hostwin::activate(key);
  } catch (...) {
    return 1;
  }
}
