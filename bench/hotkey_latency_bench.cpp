// Global hotkey latency on a private Xvfb: an XTEST press of the registered hotkey
// (Control+Alt+Space) until the hotkey handler runs, beside a bare xcb client in the same run
// that grabs another key (Control+Alt+K; F-keys with Control+Alt switch consoles) on the root and
// times the XTEST press until its KeyPress. p50 and p99 in microseconds. Plain output; use a
// Release build.
//
//   build/release/bench/hotkey_latency_bench [--quick]
#include <fmt/format.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orbgui/platform/x11/x11_hotkeys.h"
#include "orbgui/services/hotkey.h"
#include "orbgui/test_support/x_server.h"
#include "xtest_keys.h"

namespace {

using namespace orbgui;
using Clock = std::chrono::steady_clock;

int g_samples = 1000;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

template <class D>
void pump_until(x11::HotkeyGrabber& g, D done) {
  while (true) {
    g.dispatch();
    if (done()) return;
    pollfd p{g.fd(), POLLIN, 0};
    ::poll(&p, 1, 1000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--quick") == 0) g_samples = 100;
  auto server = test_support::XServer::start();
  if (!server) {
    fmt::print(stderr, "Xvfb did not start\n");
    return 1;
  }
  const std::string& display = server->display();
  auto opened = x11::HotkeyGrabber::open(display.c_str());
  if (!opened) {
    fmt::print(stderr, "{}\n", opened.error());
    return 1;
  }
  x11::HotkeyGrabber* grabber = opened->get();
  if (!init_hotkey_service(std::move(*opened))) return 1;
  int presses = 0, releases = 0;
  set_hotkey_action_handler(
      [&](uint32_t, HotkeyState s) { (s == HotkeyState::Pressed ? presses : releases)++; });
  if (auto r = register_global_hotkey("summon", "Control+Alt+Space").wait(); !r) {
    fmt::print(stderr, "{}\n", r.error().message());
    return 1;
  }

  xcb_connection_t* driver = xcb_connect(display.c_str(), nullptr);
  const xcb_keycode_t ctrl = bench::keycode_of_sym(driver, 0xffe3);
  const xcb_keycode_t alt = bench::keycode_of_sym(driver, 0xffe9);
  const xcb_keycode_t space = bench::keycode_of_sym(driver, ' ');
  const xcb_keycode_t other = bench::keycode_of_sym(driver, 'k');

  // The bare client: a root grab of Control+Alt+K with its Alt on Mod1.
  xcb_connection_t* bare = xcb_connect(display.c_str(), nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(bare)).data->root;
  if (auto* err = xcb_request_check(
          bare, xcb_grab_key_checked(bare, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, other,
                                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC))) {
    fmt::print(stderr, "the bare grab failed: {}\n", err->error_code);
    return 1;
  }

  bench::fake_key(driver, ctrl, true);
  bench::fake_key(driver, alt, true);
  std::vector<double> ours, peer;
  for (int i = 0; i < g_samples; ++i) {
    const int p0 = presses, r0 = releases;
    auto t0 = Clock::now();
    bench::fake_key(driver, space, true);
    pump_until(*grabber, [&] { return presses > p0; });
    ours.push_back(us_since(t0));
    bench::fake_key(driver, space, false);
    pump_until(*grabber, [&] { return releases > r0; });

    bool got = false;
    t0 = Clock::now();
    bench::fake_key(driver, other, true);
    while (!got) {
      xcb_generic_event_t* ev = xcb_wait_for_event(bare);
      if (ev == nullptr) return 1;
      if ((ev->response_type & 0x7f) == XCB_KEY_PRESS) got = true;
      std::free(ev);
    }
    peer.push_back(us_since(t0));
    got = false;
    bench::fake_key(driver, other, false);
    while (!got) {
      xcb_generic_event_t* ev = xcb_wait_for_event(bare);
      if (ev == nullptr) return 1;
      if ((ev->response_type & 0x7f) == XCB_KEY_RELEASE) got = true;
      std::free(ev);
    }
  }
  bench::fake_key(driver, alt, false);
  bench::fake_key(driver, ctrl, false);

  const double o50 = percentile(ours, 0.5), o99 = percentile(ours, 0.99);
  const double p50 = percentile(peer, 0.5), p99 = percentile(peer, 0.99);
  fmt::print(
      "XTEST hotkey press to handler ({} presses): ours p50 {:.1f} us  p99 {:.1f} us | bare xcb "
      "grab p50 {:.1f} us  p99 {:.1f} us | p50 - floor {:+.1f} us\n",
      g_samples, o50, o99, p50, p99, o50 - p50);
  xcb_disconnect(bare);
  xcb_disconnect(driver);
  reset_hotkey_service_for_tests();
  return 0;
}
