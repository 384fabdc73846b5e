// The window shell against bare xcb, on a private Xvfb, in one run:
//   - key latency: an XTEST key press until our key-event callback runs, beside a bare xcb
//     client waiting for the same KeyPress on its own focused window;
//   - showing a hidden window until MapNotify and the input focus, beside a bare xcb map of
//     a pre-created window until its MapNotify.
// p50 and p99 in microseconds. Plain output; use a Release build.
//
//   build/release/bench/x11_shell_bench [--quick]
#include <fmt/format.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orbgui/platform/x11/x11_shell.h"
#include "orbgui/test_support/x_server.h"
#include "xtest_keys.h"

namespace {

using namespace orbgui;
using Clock = std::chrono::steady_clock;

// Samples per series. main lowers it before either benchmark runs; both read it as their loop
// bound.
int g_samples = 2000;

// Takes the element at p times the count, rounded down and capped at the last index: p = 0.5 of
// 2000 samples reads v[1000], and p = 1 would read v[1999]. Needs at least one sample, since
// size() - 1 wraps around on an empty vector.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The ratios are ours divided by the bare client's, so 30 us beside 20 us prints as 1.50x and a
// value below 1 means that the shell was faster.
void report(const char* what, const std::vector<double>& ours, const std::vector<double>& peer) {
  const double o50 = percentile(ours, 0.5), o99 = percentile(ours, 0.99);
  const double p50 = percentile(peer, 0.5), p99 = percentile(peer, 0.99);
  fmt::print(
      "{:<34} ours p50 {:8.1f} us  p99 {:8.1f} us | bare xcb p50 {:8.1f} us  p99 {:8.1f} us"
      " | ratio p50 {:.2f}x p99 {:.2f}x\n",
      what, o50, o99, p50, p99, o50 / p50, o99 / p99);
}

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Waits on the connection until `done` holds, reading its events with `on_event`.
template <class F, class D>
void wait_events(xcb_connection_t* c, F on_event, D done) {
  // `done` is tested before the first read, so a condition that already holds returns without
  // consuming an event. Callers must reset their flags before each wait. The event is only lent to
  // `on_event` and is freed right after it.
  while (!done()) {
    xcb_generic_event_t* ev = xcb_wait_for_event(c);
    // A lost connection could never satisfy `done`, so the run ends here instead of recording a
    // false sample.
    if (ev == nullptr) std::abort();
    on_event(ev);
    std::free(ev);
  }
}

// Pumps before it polls: events that xcb has already read into its queue no longer make the
// descriptor readable, and polling first could sleep the full second on them. There is no overall
// time limit; it returns only when `done` holds.
void pump_until(x11::Shell& shell, const std::function<bool()>& done) {
  while (true) {
    shell.pump();
    if (done()) return;
    pollfd p{xcb_get_file_descriptor(shell.connection()), POLLIN, 0};
    ::poll(&p, 1, 1000);
  }
}

void bench_keys(const std::string& display) {
  auto shell = std::move(*x11::Shell::connect(display.c_str()));
  // The keys and focus changes come from a third connection, so neither measured client pays for
  // sending them.
  xcb_connection_t* driver = xcb_connect(display.c_str(), nullptr);
  const xcb_keycode_t key = bench::keycode_of_sym(driver, 'a');
  // Running counts, not flags: each sample remembers the count before its key and waits for a
  // higher one, so nothing has to be reset between samples.
  int presses = 0, releases = 0;
  shell->set_event_sink([&](const WindowEvent& ev) {
    if (ev.kind != WindowEventKind::KeyboardInput) return;
    (std::get<KeyEvent>(ev.payload).state == ElementState::Pressed ? presses : releases)++;
  });
  auto win = *shell->create_window({.title = "bench", .inner_size = PhysicalSize{200, 200}});
  pump_until(*shell, [&] { return win->is_key(); });

  // The bare client: its own window, focused, with the KeyPress mask.
  xcb_connection_t* bare = xcb_connect(display.c_str(), nullptr);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(bare)).data;
  const xcb_window_t bw = xcb_generate_id(bare);
  const uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                        XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE;
  xcb_create_window(bare, XCB_COPY_FROM_PARENT, bw, screen->root, 300, 0, 200, 200, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
  xcb_map_window(bare, bw);
  xcb_flush(bare);
  // The window has to be mapped before the loop starts, since X refuses the input focus to a
  // window that is not viewable.
  bool mapped = false;
  wait_events(
      bare,
      [&](xcb_generic_event_t* ev) {
        if ((ev->response_type & 0x7f) == XCB_MAP_NOTIFY) mapped = true;
      },
      [&] { return mapped; });

  std::vector<double> ours, peer;
  for (int i = 0; i < g_samples; ++i) {
    // Ours: focus is on the shell's window.
    xcb_set_input_focus(driver, XCB_INPUT_FOCUS_PARENT, win->id(), XCB_CURRENT_TIME);
    // The reply itself is of no use. Waiting for it proves that the server has handled the focus
    // change queued before it, so that work falls outside the timed stretch.
    std::free(xcb_get_input_focus_reply(driver, xcb_get_input_focus(driver), nullptr));
    const int p0 = presses, r0 = releases;
    auto t0 = Clock::now();
    bench::fake_key(driver, key, true);
    pump_until(*shell, [&] { return presses > p0; });
    ours.push_back(us_since(t0));
    bench::fake_key(driver, key, false);
    // The release is awaited while the shell's window still has the focus. Moving the focus
    // earlier could send the release to the bare window and leave this count unchanged.
    pump_until(*shell, [&] { return releases > r0; });

    // The bare client's window takes the focus.
    xcb_set_input_focus(driver, XCB_INPUT_FOCUS_PARENT, bw, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(driver, xcb_get_input_focus(driver), nullptr));
    bool got = false;
    t0 = Clock::now();
    bench::fake_key(driver, key, true);
    wait_events(
        bare,
        [&](xcb_generic_event_t* ev) {
          if ((ev->response_type & 0x7f) == XCB_KEY_PRESS) got = true;
        },
        [&] { return got; });
    peer.push_back(us_since(t0));
    // The same flag now stands for the release. Left true from the press, it would end the next
    // wait at once and leave the release in the queue.
    got = false;
    bench::fake_key(driver, key, false);
    wait_events(
        bare,
        [&](xcb_generic_event_t* ev) {
          if ((ev->response_type & 0x7f) == XCB_KEY_RELEASE) got = true;
        },
        [&] { return got; });
    shell->pump();  // focus events of the shell's window
  }
  report("XTEST key press to callback", ours, peer);
  xcb_disconnect(bare);
  xcb_disconnect(driver);
}

// Times four things per round: the shell mapping its window, the shell mapping and focusing it,
// and the bare client doing each of the two. Every step is undone and the undoing awaited before
// the next clock starts, so each sample begins with a hidden window.
void bench_show(const std::string& display) {
  auto shell = std::move(*x11::Shell::connect(display.c_str()));
  auto win = *shell->create_window(
      {.title = "hidden", .inner_size = PhysicalSize{200, 200}, .visible = false});
  xcb_connection_t* bare = xcb_connect(display.c_str(), nullptr);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(bare)).data;
  const xcb_window_t bw = xcb_generate_id(bare);
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE;
  xcb_create_window(bare, XCB_COPY_FROM_PARENT, bw, screen->root, 300, 0, 200, 200, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
  // Sends the window's creation to the server now, so that it is not left in the buffer for the
  // first timed flush.
  xcb_flush(bare);

  // `ours` and `peer_focus` cover map plus focus, `mapped_only` and `peer` the map alone.
  std::vector<double> ours, mapped_only, peer, peer_focus;
  for (int i = 0; i < g_samples; ++i) {
    auto t0 = Clock::now();
    win->order_front();
    pump_until(*shell, [&] { return win->is_visible(); });
    mapped_only.push_back(us_since(t0));
    win->set_visible(false);
    // Without this wait is_visible() could still be true from the last step, and the next
    // pump_until would return too early.
    pump_until(*shell, [&] { return !win->is_visible(); });

    t0 = Clock::now();
    win->make_key_and_front();
    // Visibility and focus arrive as separate events, so the sample ends only when both hold.
    pump_until(*shell, [&] { return win->is_visible() && win->is_key(); });
    ours.push_back(us_since(t0));
    win->set_visible(false);
    pump_until(*shell, [&] { return !win->is_visible() && !win->is_key(); });

    bool mapped = false;
    t0 = Clock::now();
    xcb_map_window(bare, bw);
    xcb_flush(bare);
    wait_events(
        bare,
        [&](xcb_generic_event_t* ev) {
          if ((ev->response_type & 0x7f) == XCB_MAP_NOTIFY) mapped = true;
        },
        [&] { return mapped; });
    peer.push_back(us_since(t0));
    xcb_unmap_window(bare, bw);
    // xcb_wait_for_event does not flush, so the unmap must be sent before waiting for its notify.
    xcb_flush(bare);
    wait_events(
        bare,
        [&](xcb_generic_event_t* ev) {
          if ((ev->response_type & 0x7f) == XCB_UNMAP_NOTIFY) mapped = false;
        },
        [&] { return !mapped; });

    // The bare client showing and focusing its window the same way.
    bool focused = false;
    t0 = Clock::now();
    // Both requests leave in one flush and the server takes them in order. The map has to come
    // first, because focusing a window that is not viewable is an error in X.
    xcb_map_window(bare, bw);
    xcb_set_input_focus(bare, XCB_INPUT_FOCUS_PARENT, bw, XCB_CURRENT_TIME);
    xcb_flush(bare);
    wait_events(
        bare,
        [&](xcb_generic_event_t* ev) {
          const uint8_t t = ev->response_type & 0x7f;
          if (t == XCB_MAP_NOTIFY) mapped = true;
          if (t == XCB_FOCUS_IN) focused = true;
        },
        [&] { return mapped && focused; });
    peer_focus.push_back(us_since(t0));
    xcb_unmap_window(bare, bw);
    xcb_flush(bare);
    // Waits for the focus loss as well as the unmap. A FocusOut left in the queue would be read in
    // a later round and could clear that round's flag.
    wait_events(
        bare,
        [&](xcb_generic_event_t* ev) {
          const uint8_t t = ev->response_type & 0x7f;
          if (t == XCB_UNMAP_NOTIFY) mapped = false;
          if (t == XCB_FOCUS_OUT) focused = false;
        },
        [&] { return !mapped && !focused; });
  }
  // The first row sets the shell's map plus focus beside a bare map alone, so its ratio includes
  // the cost of focusing. The other two rows compare the same work on both sides.
  report("show hidden window (map+focus)", ours, peer);
  report("show hidden window (map only)", mapped_only, peer);
  report("show hidden window (both map+focus)", ours, peer_focus);
  xcb_disconnect(bare);
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments other than --quick are ignored.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) g_samples = 200;
  }
  // The server is held here until main returns, so it outlives the connections that both
  // benchmarks open to it.
  auto server = test_support::XServer::start();
  if (server == nullptr) {
    fmt::print(stderr, "x11_shell_bench: Xvfb did not start\n");
    return 1;
  }
  fmt::print("Xvfb {} , {} samples each\n", server->display(), g_samples);
  bench_keys(server->display());
  bench_show(server->display());
  return 0;
}
