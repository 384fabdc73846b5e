// The native window list and activation under Xvfb + openbox, each beside the floor a bare
// xcb client reaches for the same work: (a) the list over 50 windows beside the pipelined
// GetProperty requests alone; (b) activation until the root names the window beside the
// client message alone. Prints p50 and p99 of each in microseconds.
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "native/windows/hostwin_windows.h"
#include "native/windows/windows_test_support.h"
#include "orbgui/test_support/x_server.h"

namespace {

using hostwin::test::Fixture;
using hostwin::test::XClient;

struct Figures {
  double p50;
  double p99;
};

// The vector is taken by value because it is sorted in place, so the caller's samples keep their
// order. The indices are n/2 and n*99/100: 1000 samples read us[500] and us[990], 300 read us[150]
// and us[297]. There must be at least one sample, since element 0 is read even for an empty
// vector.
Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Runs the two in turn, so that a busy machine slows both alike.
std::pair<Figures, Figures> measure(int runs, const std::function<void()>& module,
                                    const std::function<void()>& floor) {
  std::vector<double> m;
  std::vector<double> f;
  // The clock stops as soon as `once` returns, so a callback has to block until its work has taken
  // effect. The activation callbacks end in wait_active for that reason.
  const auto time = [](const std::function<void()>& once) {
    const auto t0 = std::chrono::steady_clock::now();
    once();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  };
  for (int i = 0; i < runs; ++i) {
    m.push_back(time(module));
    f.push_back(time(floor));
  }
  return {figures(m), figures(f)};
}

// Only queues the request; the caller collects the reply with the cookie, which lets many requests
// share one round trip. `units` counts 32-bit words, so 1024 asks for at most 4096 bytes.
xcb_get_property_cookie_t ask(xcb_connection_t* c, xcb_window_t w, xcb_atom_t a, uint32_t units) {
  return xcb_get_property(c, 0, w, a, XCB_GET_PROPERTY_TYPE_ANY, 0, units);
}

// Waits for a PropertyNotify of `atom` on the root after which it names `w`.
void wait_active(XClient& x, xcb_atom_t atom, xcb_window_t w) {
  while (true) {
    xcb_generic_event_t* ev = xcb_wait_for_event(x.c());
    // A null event means the connection is lost, so this return does not show that `w` became
    // active.
    if (ev == nullptr) return;
    // The mask drops the top bit, which X sets on events that come from SendEvent.
    const bool hit = (ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                     reinterpret_cast<xcb_property_notify_event_t*>(ev)->atom == atom;
    std::free(ev);
    // The event tells that the property changed but not its new value, so the root is read again.
    if (hit && x.root_cards("_NET_ACTIVE_WINDOW") == std::vector<uint32_t>{w}) return;
  }
}

}  // namespace

int main() {
  const std::string rc = std::string(HOSTWIN_TESTDATA) + "/openbox-rc.xml";
  auto server = orbgui::test_support::XServer::start(true, rc);
  if (!server) {
    std::fprintf(stderr, "window_list_bench: Xvfb or openbox not available\n");
    return 1;
  }
  ::setenv("DISPLAY", server->display().c_str(), 1);
  XClient x(server->display());
  Fixture fixture(server->display());
  std::vector<uint32_t> ids;
  for (int i = 0; i < 50; ++i) {
    ids.push_back(fixture.create("title=" + hostwin::test::hex("window " + std::to_string(i))));
  }
  // The window manager lists new windows in its own time, so the timed part waits until the list
  // holds at least as many entries as were created.
  x.wait_until([&] { return x.root_cards("_NET_CLIENT_LIST").size() >= ids.size(); });

  // (a)
  xcb_connection_t* c = x.c();
  const xcb_atom_t stacking = x.atom("_NET_CLIENT_LIST_STACKING");
  const xcb_atom_t props[] = {x.atom("_NET_WM_NAME"),  x.atom("_NET_WM_PID"),
                              XCB_ATOM_WM_CLASS,       x.atom("_NET_WM_DESKTOP"),
                              x.atom("_NET_WM_STATE"), x.atom("_NET_WM_WINDOW_TYPE")};
  // One round trip fetches the stacking list. Then all six properties of each window are requested
  // before the first reply is read: 50 windows give 300 requests in flight instead of 300 separate
  // waits.
  const auto floor_list = [&] {
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c, ask(c, x.root(), stacking, 65536), nullptr);
    const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
    // The length is in bytes and a window id takes four, so 200 bytes mean 50 windows. `v` points
    // into `r`, which is why `r` is freed only after the request loop.
    const size_t n = static_cast<size_t>(xcb_get_property_value_length(r)) / 4;
    std::vector<xcb_get_property_cookie_t> cookies;
    for (size_t i = 0; i < n; ++i) {
      for (xcb_atom_t a : props) cookies.push_back(ask(c, v[i], a, 1024));
    }
    std::free(r);
    for (auto k : cookies) std::free(xcb_get_property_reply(c, k, nullptr));
  };
  const auto module_list = [] {
    HostStringHandle h = hostwin_list_windows_json();
    hostwin_free_string(h.ptr);
  };
  // Untimed rounds come first, so that first-call costs stay out of the samples.
  for (int i = 0; i < 50; ++i) floor_list(), module_list();
  const auto [lm, lf] = measure(1000, module_list, floor_list);
  std::printf(
      "(a) list of %zu windows: module p50 %.0f us p99 %.0f us; floor p50 %.0f us p99 %.0f us; "
      "p50 ratio %.2f\n",
      ids.size(), lm.p50, lm.p99, lf.p50, lf.p99, lm.p50 / lf.p50);

  // (b) alternating between two windows, so every activation changes the active window.
  const xcb_atom_t active = x.atom("_NET_ACTIVE_WINDOW");
  // A window handle carries the process id in its upper 32 bits and the X window id in the lower
  // 32. The cast comes before the shift, which needs 64 bits.
  const uint64_t pid = static_cast<uint64_t>(fixture.pid()) << 32;
  // Both lambdas advance this one counter. As they run in turn, the module gets ids[0] and the
  // floor ids[1], and each call targets the window that the previous call left inactive. With a
  // counter each, the second could ask for the window already active and wait for a change that
  // never comes.
  int turn = 0;
  const auto module_activate = [&] {
    const uint32_t w = ids[turn++ % 2];
    hostwin_activate_window(pid | w);
    wait_active(x, active, w);
  };
  const auto floor_activate = [&] {
    const uint32_t w = ids[turn++ % 2];
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = active;
    ev.data.data32[0] = 2;
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, x.root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    // xcb_send_event only fills the output buffer. Without the flush the wait below could block on
    // a message that was never sent.
    xcb_flush(c);
    wait_active(x, active, w);
  };
  for (int i = 0; i < 20; ++i) module_activate(), floor_activate();
  const auto [am, af] = measure(300, module_activate, floor_activate);
  std::printf(
      "(b) activation: module p50 %.0f us p99 %.0f us; floor p50 %.0f us p99 %.0f us; "
      "p50 above the floor %.0f us\n",
      am.p50, am.p99, af.p50, af.p99, am.p50 - af.p50);
  return 0;
}
