/*
 * Sets up a complete switcher process and runs it until it is told to quit. run_real_panel can
 * first start a private server and set DISPLAY and XDG_DATA_HOME for it; then it builds the event
 * loop, window shell, GPU instance, hotkey service and app, installs the panel, starts the key
 * listener's thread and enters run_app. Once the app resumes, the hotkey is registered and, for a
 * picture, drive_shot runs on its own thread, pressing keys through xdotool and watching the
 * switcher's state. g_done, g_home and g_before_shot link the two; the last two are set before
 * that thread starts.
 */
#include "tools/winswitch/real_panel.h"

// winswitch --panel: the launcher's switcher with its real panel window, on $DISPLAY or on a
// private Xvfb with fixture windows; with --shot it drives one switch itself and writes the
// panel's picture.
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/windows/hostwin_windows.h"
#include "orbgui/app/app_runner.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/gpu/device.h"
#include "orbgui/gpu/readback.h"
#include "orbgui/localization/framework_resource.h"
#include "orbgui/localization/tr_templates.h"
#include "orbgui/platform/interrupt.h"
#include "orbgui/platform/x11/x11_hotkeys.h"
#include "orbgui/services/hotkey.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/test_support/x_server.h"
#include "orbgui/window/window_shell.h"
#include "orblib/macros/logger.h"
#include "tarnoli/gui/behavior.h"
#include "tarnoli/gui/hotkey.h"
#include "tarnoli/gui/launcher_resource.h"
#include "tarnoli/gui/window_switch/window_switch.h"
#include "tarnoli/gui/window_switch/window_switch_panel.h"
#include "tarnoli/gui/window_switch_key/window_switch_key.h"
#include "tarnoli/windows_management/window_info.h"

#ifdef HOSTWIN_FIXTURE
#include "native/windows/windows_test_support.h"
#endif

namespace {

namespace ws = tarnoli::gui::window_switch;
using namespace std::chrono_literals;

std::atomic<bool> g_done{false};
// Empty without --xvfb. Repeats run_real_panel's home for the failure exit of drive_shot, which
// skips that function's cleanup.
std::filesystem::path g_home;

// Two lower-case digits per byte: "Do" gives "446f". The blank in a title thus cannot be taken for
// the one between the fixture command's fields. unsigned char keeps the index in range for bytes
// from 0x80 up.
std::string hex_of(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Blocks until xdotool ends. Single quotes hold an argument together, so it must not contain one
// itself; those passed here are fixed words and window numbers.
int xdotool(const std::vector<std::string>& args) {
  std::string cmd = "xdotool";
  for (const auto& a : args) cmd += " '" + a + "'";
  return std::system(cmd.c_str());
}

// The window's pixels from the server as a PNG (ZPixmap of a 24- or 32-bit window).
bool write_window_png(uint32_t window, const std::string& path) {
  // A separate connection to $DISPLAY. xcb_connect returns an object even on failure, and that one
  // has to be disconnected as well.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  bool ok = false;
  auto* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
  if (geo) {
    auto* img = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, geo->width, geo->height, ~0u),
        nullptr);
    const size_t n = static_cast<size_t>(geo->width) * geo->height;
    // The loop below reads four bytes a pixel, so a shorter reply is refused: 300 by 200 is 60000
    // pixels and needs 240000 bytes.
    if (img && static_cast<size_t>(xcb_get_image_data_length(img)) >= n * 4) {
      const uint8_t* px = xcb_get_image_data(img);
      std::vector<uint8_t> rgba(n * 4);
      // The pixels are read as blue, green, red and a fourth byte, while the PNG takes red first:
      // bytes 0 and 2 change places, and the fourth is replaced by an opaque alpha.
      for (size_t i = 0; i < n; ++i) {
        rgba[i * 4] = px[i * 4 + 2];
        rgba[i * 4 + 1] = px[i * 4 + 1];
        rgba[i * 4 + 2] = px[i * 4];
        rgba[i * 4 + 3] = 255;
      }
      ok = orbgui::gpu::write_png(path, geo->width, geo->height, rgba).has_value();
    }
    std::free(img);
    std::free(geo);
  }
  xcb_disconnect(c);
  return ok;
}

// done is tested before the clock, so a condition that already holds returns true at once,
// whatever the bound. It runs on the calling thread, about every 5 ms.
template <class F>
bool wait_for(F done, std::chrono::milliseconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Run before the first press: the second fixture window, seen here by the watcher's first
// scan, moves to the other desktop.
std::function<void()> g_before_shot;

// One switch driven through XTEST: hold, press, picture, press again, release.
void drive_shot(const orbgui::AppCtxRef& ctx, const std::string& path) {
  auto& sw = ws::installed();
  if (g_before_shot) g_before_shot();
  int code = 1;
  bool held = false;
  // The listener has its own thread and may not be up yet, so a press it misses is released and
  // sent again, up to 100 times with a wait of 50 ms. On success Alt stays down for the Tab
  // presses.
  for (int i = 0; i < 100 && !held; ++i) {
    xdotool({"keydown", "alt"});
    held = wait_for([&] { return sw.state().modifier_down.load(); }, 50ms);
    if (!held) xdotool({"keyup", "alt"});
  }
  if (held) {
    xdotool({"key", "Tab"});
    if (wait_for([&] { return sw.state().panel_key.load() != 0; })) {
      // The first frames land after the window maps; the picture is not a measurement.
      std::this_thread::sleep_for(400ms);
      const auto window = static_cast<uint32_t>(sw.state().panel_key.load());
      if (write_window_png(window, path)) {
        std::printf("winswitch: panel 0x%x written to %s\n", window, path.c_str());
        // The first picture alone decides the exit status; a second one that fails just prints
        // nothing.
        code = 0;
      }
      xdotool({"key", "Tab"});
      std::this_thread::sleep_for(200ms);
      // "a.png" and "a" both give "a-next.png".
      const std::string second = path.size() > 4 && path.ends_with(".png")
                                     ? path.substr(0, path.size() - 4) + "-next.png"
                                     : path + "-next.png";
      if (write_window_png(window, second)) {
        std::printf("winswitch: after a second press: %s\n", second.c_str());
      }
    } else {
      std::fprintf(stderr, "winswitch: no panel appeared\n");
    }
    // Sent even if no panel or picture came, or the display would be left with Alt down. With the
    // panel up, this release is what makes the switch.
    xdotool({"keyup", "alt"});
    wait_for([&] { return sw.state().panel_key.load() == 0 || ctx->window_ids().empty(); });
  } else {
    std::fprintf(stderr, "winswitch: the key listener never saw Alt\n");
  }
  std::fflush(stdout);
  // Set before the windows are closed: quit_on_last reads it, and a closed panel alone does not
  // end the app.
  g_done = true;
  // _Exit runs no destructors and flushes no streams, hence the flush above and the removal of the
  // data directory here. A good shot goes on to close the app and leaves the removal to
  // run_real_panel.
  if (code != 0) {
    if (!g_home.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(g_home, ec);
    }
    std::_Exit(code);
  }
  orbgui::close_all_or_exit(ctx);
}

}  // namespace

int run_real_panel(const std::string& hotkey, const PanelOptions& opts) {
  orblib::logger::ensure_init();
  // Declared before the fixture and so destroyed after it: the fixture client goes while its
  // server still runs.
  std::unique_ptr<orbgui::test_support::XServer> server;
  std::filesystem::path home;  // the run's own data directory, with --xvfb
#ifdef HOSTWIN_FIXTURE
  std::unique_ptr<hostwin::test::Fixture> fixture;
#endif
  if (opts.xvfb) {
#ifdef HOSTWIN_FIXTURE
    server = orbgui::test_support::XServer::start(true, HOSTWIN_TESTDATA "/openbox-rc.xml");
    if (!server) {
      std::fprintf(stderr, "winswitch: Xvfb or openbox did not start\n");
      return 1;
    }
    ::setenv("DISPLAY", server->display().c_str(), 1);
    fixture = std::make_unique<hostwin::test::Fixture>(server->display());
    std::vector<uint32_t> ids;
    // The classes repeat after three windows: "Document 1" and "Document 4" both get fixture-0, so
    // with the default of six there are two windows to a class.
    for (int i = 0; i < opts.windows; ++i) {
      const std::string title = "Document " + std::to_string(i + 1);
      ids.push_back(
          fixture->create("title=" + hex_of(title) + " class=fixture-" + std::to_string(i % 3)));
    }
    // Oldest first to the front: the last one made is the one the switch leaves.
    for (uint32_t id : ids) xdotool({"windowactivate", "--sync", std::to_string(id)});
    // Behaviour settings of the run's own, with windows of other desktops shown.
    home = std::filesystem::temp_directory_path() / ("winswitch-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("XDG_DATA_HOME", home.string().c_str(), 1);
    g_home = home;
    // Comes after XDG_DATA_HOME is set, so the setting lands in the run's own file and not in the
    // user's.
    tarnoli::gui::behavior::set_behavior_show_other_desktop_windows(true);
    // With a single window there is none to move, and drive_shot skips the empty function. The raw
    // pointer stays good because fixture lives until run_real_panel returns.
    if (ids.size() > 1) {
      g_before_shot = [f = fixture.get(), moved = ids[1]] {
        // The watcher's first scan sees it on this desktop first.
        std::this_thread::sleep_for(300ms);
        f->command("desktop " + std::to_string(moved) + " 1");
        std::this_thread::sleep_for(100ms);
      };
    }
    std::printf("winswitch: %s with %d fixture windows\n", server->display().c_str(), opts.windows);
#else
    std::fprintf(stderr, "winswitch: built without the fixture client\n");
    return 1;
#endif
  }

  orbgui::create_event_loop();
  auto shell = orbgui::start_window_shell(orbgui::process_event_loop()->main_loop, nullptr);
  if (!shell) {
    std::fprintf(stderr, "winswitch: %s\n", shell.error().message.c_str());
    return 1;
  }
  auto instance = orbgui::gpu::GpuInstance::for_xcb((*shell)->connection(), 0);
  if (!instance) {
    std::fprintf(stderr, "winswitch: %s\n", instance.error().message().c_str());
    return 1;
  }
  auto grabber = orbgui::x11::HotkeyGrabber::open(nullptr);
  if (!grabber) {
    std::fprintf(stderr, "winswitch: %s\n", grabber.error().c_str());
    return 1;
  }
  (*grabber)->attach_to_main_loop();
  // The service takes the grabber over, so attaching it to the main loop has to happen before this
  // move.
  if (auto ok = orbgui::init_hotkey_service(std::move(*grabber)); !ok) {
    std::fprintf(stderr, "winswitch: %s\n", ok.error().message().c_str());
    return 1;
  }

  auto app = std::make_unique<orbgui::test_support::ScriptedApp>();
  // The panel's close leaves the switcher running until Ctrl+C (or the shot's end).
  app->quit_on_last = [](const orbgui::AppCtxRef&) {
    return g_done.load() || orbgui::interrupt_handlers().fired();
  };
  app->on_resumed_fn = [hotkey, shot = opts.shot](const orbgui::AppCtxRef& ctx, bool) {
    auto r = orbgui::register_global_hotkey(tarnoli::gui::hotkey::kWindowSwitchHotkeyName, hotkey)
                 .wait();
    if (!r) {
      std::fprintf(stderr, "winswitch: cannot grab %s: %s\n", hotkey.c_str(),
                   r.error().message().c_str());
      std::_Exit(1);
    }
    std::printf("winswitch: hold the modifier of %s and press its key\n", hotkey.c_str());
    std::fflush(stdout);
    // drive_shot sleeps and waits for the panel, so it needs its own thread; here it would block
    // the callback and the app with it.
    if (!shot.empty()) std::thread([ctx, shot] { drive_shot(ctx, shot); }).detach();
  };
  orbgui::AppCtxRef ctx = orbgui::test_support::make_test_ctx(std::move(app));
  ctx->lock().lock()->gpu_instance = *instance;
  orbgui::TrTemplates::set_locale(*ctx);
  orbgui::TrTemplates::add_resource(*ctx, orbgui::framework_tr_resource());
  orbgui::TrTemplates::add_resource(*ctx, tarnoli::gui::launcher_tr_resource());

  // Has to come before the listener's thread and the shot, since both ask for ws::installed().
  ws::install_app_panel(ctx, {});
  std::thread([] {
    tarnoli::gui::window_switch_key::run_event_tap(ws::installed(), nullptr, -1,
                                                   &hostwin_note_user_time);
  }).detach();

  const orblib::ListenerToken quit_token = orblib::make_listener_token();
  // Ctrl+C ends the app through the same call as a good shot; quit_on_last looks for either of the
  // two.
  orbgui::interrupt_handlers().add(quit_token, [ctx] { orbgui::close_all_or_exit(ctx); });
  orbgui::run_app(ctx);
  // home is filled with --xvfb alone, so a run on the user's own display leaves the data directory
  // there untouched.
  if (!home.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  return 0;
}
