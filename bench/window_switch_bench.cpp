// The window switch under Xvfb + openbox with 8 fixture windows, the real hotkey grab and
// key listener, a panel that shows nothing: (a) the floor, a bare client's _NET_ACTIVE_WINDOW
// until the root names the target; (b) a held switch, from the modifier's release; (c) a
// quick switch (press, key, release at once; the fresh scan inside), from the release;
// (d) listener and watcher idle for 2 s: CPU time. Prints p50 and p99 in microseconds.
#include <X11/keysym.h>
#include <poll.h>
#include <sys/resource.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/xtest_keys.h"
#include "native/windows/hostwin_windows.h"
#include "native/windows/windows_test_support.h"
#include "orbgui/platform/key_code.h"
#include "orbgui/platform/x11/x11_hotkeys.h"
#include "orbgui/services/hotkey.h"
#include "orbgui/test_support/x_server.h"
#include "tarnoli/gui/hotkey.h"
#include "tarnoli/gui/window_switch/window_switch.h"
#include "tarnoli/gui/window_switch_key/window_switch_key.h"

namespace {

namespace wm = tarnoli::windows_management;
namespace ws = tarnoli::gui::window_switch;
using hostwin::test::Fixture;
using hostwin::test::XClient;
using Clock = std::chrono::steady_clock;

// Stands in for the real panel at no drawing cost. `show` reports a shown panel without awaiting
// anything, so the switch can reach its Shown phase, and the other calls do nothing.
class NullPanel final : public ws::SwitchPanelHost {
 public:
  orblib::Future<std::optional<ws::ShownPanel>> show(std::vector<wm::WindowInfo>,
                                                     std::optional<size_t>) override {
    co_return ws::ShownPanel{0};
  }
  void close() override {}
  void select_next() override {}
  void replace_rows(std::vector<wm::WindowInfo>, std::optional<size_t>) override {}
};

struct Figures {
  double p50, p99;
};
// Sorts its own copy. With the 200 samples a phase keeps, p50 is us[100] and p99 is us[198], the
// second largest. It must not be given an empty vector.
Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Waits until a PropertyNotify of _NET_ACTIVE_WINDOW leaves the root naming something other
// than `from`; the window it names.
uint32_t wait_active_change(XClient& x, xcb_atom_t active, uint32_t from) {
  for (;;) {
    xcb_generic_event_t* ev = xcb_wait_for_event(x.c());
    // Lost connection: the 0 stands for no window.
    if (ev == nullptr) return 0;
    const bool hit = (ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                     reinterpret_cast<xcb_property_notify_event_t*>(ev)->atom == active;
    std::free(ev);
    if (!hit) continue;
    auto now = x.root_cards("_NET_ACTIVE_WINDOW");
    // A notify that leaves the same window active, or an empty property, does not end the wait.
    // The caller must therefore ask for a window other than `from`, or this blocks until something
    // else changes it.
    if (now.size() == 1 && now[0] != from) return now[0];
  }
}

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// User plus system time of the whole process, so the work of background threads counts too. A
// reading of 1 s and 500000 us gives 1.5.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  const int rounds = 200;
  auto server = orbgui::test_support::XServer::start(true, HOSTWIN_TESTDATA "/openbox-rc.xml");
  if (!server) {
    std::fprintf(stderr, "window_switch_bench: Xvfb or openbox not available\n");
    return 1;
  }
  ::setenv("DISPLAY", server->display().c_str(), 1);
  XClient x(server->display());
  Fixture fixture(server->display());
  std::vector<uint32_t> ids;
  for (int i = 0; i < 8; ++i)
    ids.push_back(
        fixture.create(fmt::format("title={}", hostwin::test::hex(fmt::format("w{}", i)))));
  x.wait_until([&] { return x.root_cards("_NET_CLIENT_LIST").size() >= ids.size(); });
  const xcb_atom_t active = x.atom("_NET_ACTIVE_WINDOW");

  // (a) alternating between two windows.
  std::vector<double> floor_us;
  // With no active window named, 0 matches none of the fixture's ids, and the first round simply
  // takes ids[0].
  uint32_t cur =
      x.root_cards("_NET_ACTIVE_WINDOW").empty() ? 0 : x.root_cards("_NET_ACTIVE_WINDOW")[0];
  for (int i = 0; i < rounds + 10; ++i) {
    // Picks whichever of the two windows is not active. If ids[0] is active at i = 0, the target
    // is ids[1]; at i = 1 ids[1] is active, so it is ids[0] again. Asking for the active window
    // would leave wait_active_change without a change to see.
    const uint32_t w = ids[i % 2] == cur ? ids[(i + 1) % 2] : ids[i % 2];
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = active;
    ev.data.data32[0] = 2;
    ev.data.data32[1] = XCB_CURRENT_TIME;
    const auto t0 = Clock::now();
    xcb_send_event(x.c(), 0, x.root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(x.c());
    cur = wait_active_change(x, active, cur);
    // The first 10 rounds are run but not recorded, which leaves exactly `rounds` samples.
    if (i >= 10) floor_us.push_back(us_since(t0));
  }

  // The switcher, the grab and the listener.
  auto platform = std::make_shared<wm::X11WindowPlatform>(wm::native_window_calls(), nullptr);
  auto watcher = std::make_shared<wm::Watcher>(platform, wm::switcher());
  // The binding, the grab registered below and the faked keys must all name the same combination,
  // Alt+Tab, or the switch is never triggered.
  tarnoli::gui::hotkey::set_window_switch_key_binding(tarnoli::gui::hotkey::WindowSwitchKeyBinding{
      tarnoli::gui::hotkey::SwitchModifier::Alt, *orbgui::key_code_from_name("Tab")});
  auto grabber = orbgui::x11::HotkeyGrabber::open(server->display().c_str());
  if (!grabber) return 1;
  auto id =
      (*grabber)->register_hotkey({orbgui::hotkey_mods::kAlt, *orbgui::key_code_from_name("Tab")});
  if (!id) return 1;
  // Never deleted: the detached listener thread uses it until the process ends. Being static, it
  // is also reachable from the lambdas without a capture.
  static ws::WindowSwitch* sw = new ws::WindowSwitch(ws::WindowSwitch::Hooks{
      .watcher = watcher,
      .host = std::make_shared<NullPanel>(),
      .switch_hotkey_id = [v = *id] { return v; },
      .summon = {},
      .own_pid = static_cast<int32_t>(::getpid()),
  });
  (*grabber)->set_event_handler([](uint32_t got, orbgui::HotkeyState s) { sw->trigger(got, s); });
  const std::string display = server->display();
  // The thread owns a copy of the display name, so the pointer it passes on stays valid however
  // long the tap runs.
  std::thread([display] {
    tarnoli::gui::window_switch_key::run_event_tap(*sw, display.c_str(), -1,
                                                   &hostwin_note_user_time);
  }).detach();
  xcb_connection_t* keys = xcb_connect(display.c_str(), nullptr);
  const xcb_keycode_t alt = bench::keycode_of_sym(keys, XK_Alt_L);
  const xcb_keycode_t tab = bench::keycode_of_sym(keys, XK_Tab);
  // Dispatches grab events on this thread while waiting. The 1 ms poll timeout matters because
  // `done` often depends on state that other threads change, which does not wake this descriptor.
  auto pump_until = [&](auto done) {
    while (!done()) {
      pollfd p{(*grabber)->fd(), POLLIN, 0};
      ::poll(&p, 1, 1);
      (*grabber)->dispatch();
    }
  };
  auto phase = [] { return sw->state().gate.locked.lock()->phase; };
  // The listener is up once it sees the modifier.
  for (;;) {
    // A press sent before the listener is up goes unnoticed, so it is repeated until one is seen.
    // The flag is read before the release, which would clear it again.
    bench::fake_key(keys, alt, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool seen = sw->state().modifier_down;
    bench::fake_key(keys, alt, false);
    if (seen) break;
  }
  // The first round must not start while the listener still counts the modifier as down from this
  // probe.
  pump_until([] { return !sw->state().modifier_down; });

  auto run = [&](bool held) {
    std::vector<double> us;
    for (int i = 0; i < rounds + 10; ++i) {
      cur = x.root_cards("_NET_ACTIVE_WINDOW")[0];
      bench::fake_key(keys, alt, true);
      // Tab follows only once the listener knows that Alt is down.
      pump_until([] { return sw->state().modifier_down.load(); });
      bench::fake_key(keys, tab, true);
      bench::fake_key(keys, tab, false);
      if (held) {
        // A held switch is released only after the panel counts as shown. The quick one is
        // released as soon as the phase leaves Idle, that is, once the hotkey has been taken up.
        pump_until([&] { return phase() == ws::SwitchPhase::Shown; });
      } else {
        pump_until([&] { return phase() != ws::SwitchPhase::Idle; });
      }
      // The clock starts just before the release, so neither the key presses nor the panel phase
      // is part of the sample.
      const auto t0 = Clock::now();
      bench::fake_key(keys, alt, false);
      // The grabber is not dispatched during this wait, so the release has to reach the switch
      // through the listener thread.
      cur = wait_active_change(x, active, cur);
      if (i >= 10) us.push_back(us_since(t0));
      // Lets the flows of this round finish, so that they can't overlap the next round or add to
      // its time.
      pump_until([] { return sw->flows_running() == 0; });
    }
    return figures(us);
  };
  const Figures held = run(true);
  const Figures quick = run(false);
  const Figures fl = figures(floor_us);

  // This thread sleeps between the two readings, so the difference is what the other threads used.
  // For example, 2 ms of CPU over the 2 s prints as 0.100 % of a core.
  const double cpu0 = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idle_cpu = cpu_seconds() - cpu0;

  std::printf("(a) floor: p50 %.0f us p99 %.0f us\n", fl.p50, fl.p99);
  std::printf("(b) held switch from release: p50 %.0f us p99 %.0f us (floor + %.0f / + %.0f)\n",
              held.p50, held.p99, held.p50 - fl.p50, held.p99 - fl.p99);
  std::printf("(c) quick switch from release: p50 %.0f us p99 %.0f us (floor + %.0f / + %.0f)\n",
              quick.p50, quick.p99, quick.p50 - fl.p50, quick.p99 - fl.p99);
  std::printf("(d) idle 2 s: %.3f ms CPU (%.3f %% of a core)\n", idle_cpu * 1e3,
              idle_cpu / 2.0 * 100.0);
  // _Exit neither flushes stdio nor runs destructors, so the results would be lost without this
  // when stdout is buffered.
  std::fflush(stdout);
  std::_Exit(0);  // the listener thread never ends
}
