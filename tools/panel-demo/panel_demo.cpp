// panel-demo: the launcher's panel on the current $DISPLAY, as a user meets it. The panel
// shows one button; Control+Alt+Space (the demo's own binding) toggles it; the button
// launches the desktop entry given with --launch (default: the first one the catalogue
// finds), and the panel closes 1 s later. Each toggle prints its decision and the active
// window before and after. Quit with Ctrl+C.
//
//   panel-demo [--launch org.gnome.Calculator]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "orbdb/test_support/db_tx.h"
#include "orbgui/app/app_runner.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/gpu/device.h"
#include "orbgui/localization/framework_resource.h"
#include "orbgui/localization/tr_templates.h"
#include "orbgui/platform/interrupt.h"
#include "orbgui/platform/x11/x11_hotkeys.h"
#include "orbgui/platform/x11/x11_monitor.h"
#include "orbgui/services/hotkey.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/ui/main_window/main_window.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_widgets/button.h"
#include "orbgui/window/window_shell.h"
#include "orblib/macros/logger.h"
#include "orblib/task/block_on.h"
#include "orblib/task/task.h"
#include "orblib/task/timer.h"
#include "tarnoli/gui/hotkey.h"
#include "tarnoli/gui/launcher_resource.h"
#include "tarnoli/gui/panel.h"
#include "tarnoli/gui/panel_launch.h"
#include "tarnoli/modules/system_apps/scan_driver/catalog_scan.h"

namespace {

using namespace orbgui;
namespace panel = tarnoli::gui::panel;
namespace sa = tarnoli::system_apps;

constexpr std::string_view kDemoHotkey = "Control+Alt+Space";
constexpr auto kDemoAutoClose = std::chrono::seconds(1);

// Window ids print in hex, the form X tools such as xwininfo use: 62914563 becomes "0x3c00003". An
// empty optional prints as "none".
std::string window_text(std::optional<uint32_t> w) {
  return w ? fmt::format("0x{:x}", *w) : std::string("none");
}

// Hands the query to the event loop and blocks until the reply arrives. The reply wraps an
// optional of its own, and value_or flattens the two, so a request without an answer, a missing
// shell and no active window all come back as nullopt and print alike.
std::optional<uint32_t> active_now() {
  auto asking = run_with_reply([](ActiveEventLoop&, const AppCtxRef&) {
    const x11::Shell* shell = window_shell();
    return shell ? x11::active_window(*shell) : std::nullopt;
  });
  return asking.wait().value_or(std::nullopt);
}

// The switch has no default, so a compiler can warn when an enumerator is added. NoAnswer leaves
// the switch and shares the final return with any value outside the enum.
std::string_view decision_text(panel::ToggleDecision d) {
  switch (d) {
    case panel::ToggleDecision::Hide:
      return "hide";
    case panel::ToggleDecision::Show:
      return "show";
    case panel::ToggleDecision::NoAnswer:
      break;
  }
  return "no answer";
}

// Taking ctx by value matters: the coroutine frame then owns its copy, which stays valid after the
// caller has detached the task and returned. The window before the toggle comes from the outcome,
// while the one after is queried only once the pause is over.
orblib::Future<void> toggle_and_report(AppCtxRef ctx) {
  auto toggling = panel::toggle_panel(ctx);
  panel::ToggleOutcome o = co_await toggling;
  // The manager needs a moment to move the focus; the report is not a measurement.
  auto settle = orblib::task::sleep_for(std::chrono::milliseconds(300));
  co_await settle;
  fmt::print("toggle: {} (active before {}, after {})\n", decision_text(o.decision),
             window_text(o.active_before), window_text(active_now()));
  // A redirected stdout is block-buffered, so without the flush a report would sit unseen until
  // the buffer fills or the program ends.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string launch_key;
  // The value is consumed by ++i, so a repeated option keeps its last value: "--launch a --launch
  // b" leaves b. A trailing --launch without a value fails the i + 1 < argc test and ends in the
  // usage text with status 2.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--launch") == 0 && i + 1 < argc) {
      launch_key = argv[++i];
    } else {
      fmt::print(stderr, "usage: panel-demo [--launch DESKTOP-ID]\n");
      return 2;
    }
  }
  orblib::logger::ensure_init();
  // The loop has to exist before the next line dereferences process_event_loop(), and the shell
  // must be up before the GPU instance can borrow its connection.
  create_event_loop();
  auto shell = start_window_shell(process_event_loop()->main_loop, nullptr);
  if (!shell) {
    fmt::print(stderr, "panel-demo: {}\n", shell.error().message);
    return 1;
  }
  auto instance = gpu::GpuInstance::for_xcb((*shell)->connection(), 0);
  if (!instance) {
    fmt::print(stderr, "panel-demo: {}\n", instance.error().message());
    return 1;
  }
  auto grabber = x11::HotkeyGrabber::open(nullptr);
  if (!grabber) {
    fmt::print(stderr, "panel-demo: {}\n", grabber.error());
    return 1;
  }
  (*grabber)->attach_to_main_loop();
  // The service takes ownership and leaves grabber empty, which is why the attachment to the main
  // loop comes first.
  if (auto ok = init_hotkey_service(std::move(*grabber)); !ok) {
    fmt::print(stderr, "panel-demo: {}\n", ok.error().message());
    return 1;
  }

  // The catalogue in a database of the demo's own, scanned from the desktop's entries.
  const std::filesystem::path db_dir =
      std::filesystem::temp_directory_path() / fmt::format("panel-demo-{}", ::getpid());
  std::filesystem::create_directories(db_dir);
  orbdb::DBRef db = orbdb::test_support::create_db((db_dir / "apps.db").string());
  // main is no coroutine and the app is not running yet, so it can simply block on the result.
  auto opened = orblib::block_on(sa::open_system_apps(db));
  if (!opened) {
    fmt::print(stderr, "panel-demo: {}\n", opened.error().message());
    return 1;
  }
  auto apps = std::make_shared<sa::SystemAppsState>(std::move(*opened));
  // A failed scan is reported but not fatal: the demo goes on with whatever entries the catalogue
  // holds.
  if (auto scanned = orblib::block_on(sa::scan_and_update_icons(*apps)); !scanned) {
    fmt::print(stderr, "panel-demo: scan: {}\n", scanned.error().message());
  }
  {
    // The lock is held just for this block. A key given on the command line is kept as typed,
    // without a lookup here; with no key and an empty catalogue it stays empty and the button
    // reads "Nothing to launch".
    auto in = apps->v->lock();
    if (launch_key.empty() && !in->apps_by_bundle_id.empty()) {
      launch_key = in->apps_by_bundle_id.begin()->first;
    }
    fmt::print("catalogue: {} apps; the button launches {}\n", in->apps_by_bundle_id.size(),
               launch_key.empty() ? "nothing" : launch_key);
  }

  auto app = std::make_unique<test_support::ScriptedApp>();
  // As with a tray item: closing the panel leaves the demo running, until Ctrl+C.
  app->quit_on_last = [](const AppCtxRef&) { return interrupt_handlers().fired(); };
  // A refused hotkey is only printed. The toggle spawned afterwards runs either way, so the panel
  // is asked for once without a key press.
  app->on_resumed_fn = [](const AppCtxRef& ctx, bool) {
    auto r = register_global_hotkey(tarnoli::gui::hotkey::kSummonHotkeyName, kDemoHotkey).wait();
    fmt::print("{} {}\n", kDemoHotkey,
               r ? "toggles the panel" : "is taken: " + r.error().message());
    std::fflush(stdout);
    orblib::task::spawn(toggle_and_report(ctx)).detach();
  };
  // Ownership of app moves into the context here, so its callbacks must be set above this line.
  AppCtxRef ctx = test_support::make_test_ctx(std::move(app));
  ctx->lock().lock()->gpu_instance = *instance;
  TrTemplates::set_locale(*ctx);
  TrTemplates::add_resource(*ctx, framework_tr_resource());
  TrTemplates::add_resource(*ctx, tarnoli::gui::launcher_tr_resource());

  panel::PanelHooks hooks = panel::desktop_panel_hooks();
  // launch_key is copied at this point, so the default picked from the catalogue must already be
  // in place; later changes to the local would not reach the button.
  auto content = [ctx, apps, launch_key] {
    TextRawProps label;
    label.text = UiStr::string(launch_key.empty() ? "Nothing to launch" : "Launch " + launch_key);
    ButtonOpts<ButtonOnClickPlain> opts;
    opts.child = make_widget<TextRaw>(std::move(label));
    opts.on_click = [ctx, apps, launch_key] {
      // Toasts go to stdout as the text's key plus its first replacement; further replacements are
      // not printed.
      panel::ToastTarget toast = [](LcText t) {
        fmt::print("toast: text {} ({})\n", t.key,
                   t.replaces.empty() ? "" : std::string(t.replaces[0].text()));
        std::fflush(stdout);
      };
      panel::launch_app(toast, apps, launch_key);
      // The search panel's focus rule in short: a launch arms a close after the delay.
      if (panel_auto_close().exchange(false)) {
        // fetch_add returns the old value, so adding 1 gives what the counter now holds: from 4 it
        // goes to 5 and g is 5. The exchange above reads and clears the flag in one step, so one
        // arming starts one close task.
        const uint64_t g = panel_generation().fetch_add(1) + 1;
        orblib::task::spawn(panel::auto_close_task(ctx, kDemoAutoClose, g)).detach();
        fmt::print("launched {}; the panel closes in 1 s\n", launch_key);
        std::fflush(stdout);
      }
    };
    return primary_button(std::move(opts));
  };
  // Only the window hook is replaced; the other desktop hooks stay as they were returned.
  hooks.window = launcher_main_window_hooks(app_window_factory(ctx, content), nullptr);
  panel::set_panel_hooks(std::move(hooks));
  panel::set_panel_app_ctx(ctx);
  // The hotkey id is ignored, so any registered hotkey toggles. Filtering on Pressed makes a press
  // and its release count as one toggle instead of two.
  set_hotkey_action_handler([ctx](uint32_t, HotkeyState state) {
    if (state != HotkeyState::Pressed) return;
    orblib::task::spawn(toggle_and_report(ctx)).detach();
  });

  const orblib::ListenerToken quit_token = orblib::make_listener_token();
  // By the time this handler closes the windows the interrupt has fired, so quit_on_last answers
  // true and the app may end, unlike on an ordinary close of the panel.
  interrupt_handlers().add(quit_token, [ctx] { close_all_or_exit(ctx); });
  run_app(ctx);
  panel::set_panel_app_ctx(std::nullopt);
  std::error_code ec;
  // The error_code overload does not throw on a filesystem error, so a failed cleanup still exits
  // with 0. db and apps are still in scope, which is no obstacle, as POSIX allows open files to be
  // unlinked.
  std::filesystem::remove_all(db_dir, ec);
  return 0;
}
