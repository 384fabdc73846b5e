// winswitch [HOTKEY] [--panel [--xvfb] [--windows N] [--shot FILE]]: runs the window switcher
// on $DISPLAY (default hotkey "Alt+Tab"): the watcher, the recency order, the modifier's key
// listener and the switch flows, with a panel that prints its rows, or with --panel the real
// panel window. Hold the modifier and press the key; release to switch. Ctrl-C ends.
//   --xvfb        a private Xvfb and openbox with N fixture windows (default 6), the second
//                 of them seen on this desktop and then moved to the other one
//   --shot FILE   presses the hotkey itself, writes the panel as a PNG and ends
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "native/windows/hostwin_windows.h"
#include "orbgui/platform/x11/x11_hotkeys.h"
#include "orbgui/services/hotkey.h"
#include "tarnoli/gui/hotkey.h"
#include "tarnoli/gui/window_switch/window_switch.h"
#include "tarnoli/gui/window_switch_key/window_switch_key.h"
#include "tarnoli/windows_management/window_info.h"
#include "tools/winswitch/real_panel.h"

namespace {

namespace wm = tarnoli::windows_management;
namespace ws = tarnoli::gui::window_switch;

// Keeps its own rows and selection, since select_next brings neither and the whole panel is
// printed again on a change.
class TextPanel final : public ws::SwitchPanelHost {
 public:
  orblib::Future<std::optional<ws::ShownPanel>> show(std::vector<wm::WindowInfo> windows,
                                                     std::optional<size_t> selected) override {
    rows_ = std::move(windows);
    selected_ = selected;
    print();
    co_return ws::ShownPanel{0};  // no window of ours: nothing to leave out of the scans
  }
  void close() override { std::printf("panel closed\n"); }
  // Wraps around: with three rows, 2 goes to 0, and a missing selection becomes row 0. The check
  // for empty rows keeps the remainder from dividing by zero.
  void select_next() override {
    if (rows_.empty()) return;
    selected_ = selected_ ? (*selected_ + 1) % rows_.size() : 0;
    print();
  }
  void replace_rows(std::vector<wm::WindowInfo> windows, std::optional<size_t> selected) override {
    rows_ = std::move(windows);
    selected_ = selected;
    print();
  }

 private:
  // An empty selection equals no index, so no row gets the mark then. The flush shows the rows at
  // once even when stdout is a pipe.
  void print() const {
    std::printf("panel:\n");
    for (size_t i = 0; i < rows_.size(); ++i) {
      std::printf(" %s %-20s %s%s\n", selected_ == i ? ">" : " ", rows_[i].app_name.c_str(),
                  rows_[i].title.c_str(), rows_[i].on_other_desktop ? "  (other desktop)" : "");
    }
    std::fflush(stdout);
  }
  std::vector<wm::WindowInfo> rows_;
  std::optional<size_t> selected_;
};

// Prints each activation the flows make.
class PrintingPlatform final : public wm::WindowPlatform {
 public:
  PrintingPlatform() : inner_(wm::native_window_calls(), nullptr) {}
  // Keeps a copy of the last good scan for activate_window, which gets just a key and needs a
  // title to print. A failed scan leaves the earlier copy in place.
  orblib::Result<std::vector<wm::WindowInfo>> scan_windows() override {
    auto r = inner_.scan_windows();
    if (r) {
      std::lock_guard l(m_);
      last_ = *r;
    }
    return r;
  }
  std::optional<wm::WindowIcon> get_app_icon(uint64_t key) override {
    return inner_.get_app_icon(key);
  }
  orblib::Result<void> activate_window(uint64_t key) override {
    std::string title;
    {
      // The inner block frees the mutex before the activation. A window that the last scan did not
      // have prints with an empty title.
      std::lock_guard l(m_);
      for (const auto& w : last_) {
        if (w.id == key) title = w.title;
      }
    }
    auto r = inner_.activate_window(key);
    std::printf("activated %#llx \"%s\"%s\n", static_cast<unsigned long long>(key), title.c_str(),
                r ? "" : (": " + r.error().message()).c_str());
    std::fflush(stdout);
    return r;
  }

 private:
  wm::X11WindowPlatform inner_;
  std::mutex m_;
  std::vector<wm::WindowInfo> last_;
};

// The frontmost watcher's loop: descriptors and delayed calls served by main's poll.
struct ToolLoop {
  struct Fd {
    int fd;
    void (*on_ready)(void*);
    void* arg;
  };
  struct Later {
    std::chrono::steady_clock::time_point at;
    void (*fn)(void*);
    void* arg;
  };
  std::vector<Fd> fds;
  std::vector<Later> later;
};
// A global because the HostLoop callbacks set in main are lambdas without captures.
ToolLoop g_loop;

}  // namespace

int main(int argc, char** argv) {
  PanelOptions opts;
  std::string text = "Alt+Tab";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--panel") {
      opts.panel = true;
    } else if (a == "--xvfb") {
      opts.xvfb = true;
    } else if (a == "--windows" && i + 1 < argc) {
      opts.windows = std::atoi(argv[++i]);
    } else if (a == "--shot" && i + 1 < argc) {
      opts.shot = argv[++i];
    } else if (!a.empty() && a[0] != '-') {
      text = a;
    } else {
      std::fprintf(stderr,
                   "usage: winswitch [HOTKEY] [--panel [--xvfb] [--windows N] [--shot FILE]]\n");
      return 2;
    }
  }
  // Checked after the loop so that the order of the options does not matter.
  if ((opts.xvfb || !opts.shot.empty()) && !opts.panel) {
    std::fprintf(stderr, "winswitch: --xvfb and --shot go with --panel\n");
    return 2;
  }
  // This refuses text without digits too, for which atoi gives 0.
  if (opts.windows < 1 || opts.windows > 500) {
    std::fprintf(stderr, "winswitch: --windows takes 1 to 500\n");
    return 2;
  }
  // Both readings have to succeed: key is what the grabber registers, binding is what
  // set_window_switch_key_binding stores.
  const auto key = orbgui::parse_safe_hotkey(text);
  const auto binding = tarnoli::gui::hotkey::parse_key_name(text);
  if (!key || binding.is_none()) {
    std::fprintf(stderr, "winswitch: not a window-switch hotkey: %s\n", text.c_str());
    return 2;
  }
  // run_real_panel opens a grabber of its own, so this branch leaves before one is opened here.
  if (opts.panel) {
    tarnoli::gui::hotkey::set_window_switch_key_binding(binding);
    return run_real_panel(text, opts);
  }
  auto grabber = orbgui::x11::HotkeyGrabber::open(nullptr);
  if (!grabber) {
    std::fprintf(stderr, "winswitch: %s\n", grabber.error().c_str());
    return 1;
  }
  auto id = (*grabber)->register_hotkey(*key);
  if (!id) {
    std::fprintf(stderr, "winswitch: cannot grab %s: %s\n", text.c_str(), id.error().c_str());
    return 1;
  }
  // Set before the listener's thread and the loop start, so the binding is in place for both.
  tarnoli::gui::hotkey::set_window_switch_key_binding(binding);

  auto platform = std::make_shared<PrintingPlatform>();
  auto watcher = std::make_shared<wm::Watcher>(platform, wm::switcher());
  // Static, so the captureless handlers below can name it, and not freed, because the detached
  // listener thread uses it for as long as the process runs.
  static ws::WindowSwitch* sw = new ws::WindowSwitch(ws::WindowSwitch::Hooks{
      .watcher = watcher,
      .host = std::make_shared<TextPanel>(),
      .switch_hotkey_id = [v = *id] { return v; },
      .summon = {},
      .own_pid = static_cast<int32_t>(::getpid()),
  });
  (*grabber)->set_event_handler([](uint32_t got, orbgui::HotkeyState s) { sw->trigger(got, s); });
  std::thread([] {
    tarnoli::gui::window_switch_key::run_event_tap(*sw, nullptr, -1, &hostwin_note_user_time);
  }).detach();

  // A local whose address is handed on; it stays valid because the loop at the end of main does
  // not return.
  HostLoop loop{};
  loop.add_fd = [](void*, int fd, void (*on_ready)(void*), void* arg) {
    g_loop.fds.push_back({fd, on_ready, arg});
  };
  loop.run_later = [](void*, uint32_t ms, void (*fn)(void*), void* arg) {
    g_loop.later.push_back(
        {std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), fn, arg});
  };
  // The loop is set first, as the watcher's descriptors and delayed calls come in through it.
  hostwin_set_host_loop(&loop);
  hostwin_start_frontmost_watcher([](uint64_t k) { sw->on_focused_window_changed(k); });

  std::printf("winswitch: hold the modifier of %s and press its key\n", text.c_str());
  std::fflush(stdout);
  for (;;) {
    // Slot 0 is the grabber, so g_loop.fds[i] sits in slot i + 1.
    std::vector<pollfd> p{{(*grabber)->fd(), POLLIN, 0}};
    for (const auto& f : g_loop.fds) p.push_back({f.fd, POLLIN, 0});
    // -1 waits without limit; otherwise the soonest delayed call decides: ones due in 40 and 15 ms
    // give 15, an overdue one gives 0. The cast drops fractions, so poll can wake just under a
    // millisecond early; the call is then put back and the next pass polls with 0.
    int timeout = -1;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& l : g_loop.later) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(l.at - now).count();
      const int t = ms < 0 ? 0 : static_cast<int>(ms);
      if (timeout < 0 || t < timeout) timeout = t;
    }
    ::poll(p.data(), p.size(), timeout);
    (*grabber)->dispatch();
    // on_ready may call add_fd and grow g_loop.fds, which would upset a loop over that vector. The
    // copy keeps its size, and a descriptor added meanwhile is polled from the next pass.
    const auto fds = g_loop.fds;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (p[i + 1].revents) fds[i].on_ready(fds[i].arg);
    }
    // Moved aside before the calls, because one of them may add another through run_later. An
    // entry is either called once or put back; clear gives the moved-from vector a known empty
    // state.
    auto due = std::move(g_loop.later);
    g_loop.later.clear();
    for (const auto& l : due) {
      if (l.at <= std::chrono::steady_clock::now()) {
        l.fn(l.arg);
      } else {
        g_loop.later.push_back(l);
      }
    }
  }
}
