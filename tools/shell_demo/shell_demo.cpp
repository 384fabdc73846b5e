// Opens two windows of the window shell, "one" and "two", and logs every window event as
// one line on standard output: `<time ms> <window> <event>`. A window asked to close is
// destroyed; the demo ends when both are gone or the display goes away.
//
//   shell_demo [--display :1]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "orbgui/platform/main_loop.h"
#include "orbgui/window/window_shell.h"

namespace {

using namespace orbgui;

class LogSink final : public ShellEventSink {
 public:
  LogSink(MainLoop& loop,
          std::unordered_map<NativeWindowId, std::shared_ptr<X11NativeWindow>>& windows,
          std::unordered_map<NativeWindowId, std::string> names)
      : loop_(loop), windows_(windows), names_(std::move(names)) {}

  void on_shell_event(const ShellEvent& ev) override {
    if (ev.kind != ShellEventKind::WindowEvent) return;
    const WindowEvent& w = *ev.window;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    fmt::print("{} {} {}\n", ms, names_[w.window], format_window_event(w));
    std::fflush(stdout);
    if (w.kind == WindowEventKind::CloseRequested) {
      if (auto it = windows_.find(w.window); it != windows_.end()) {
        it->second->x11_window()->destroy();
      }
    }
    if (w.kind == WindowEventKind::Destroyed) {
      windows_.erase(w.window);
      if (windows_.empty()) loop_.request_exit();
    }
  }

 private:
  MainLoop& loop_;
  std::unordered_map<NativeWindowId, std::shared_ptr<X11NativeWindow>>& windows_;
  std::unordered_map<NativeWindowId, std::string> names_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

int main(int argc, char** argv) {
  const char* display = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--display") == 0) display = argv[i + 1];
  }
  MainLoop& loop = MainLoop::create_process_loop();
  auto shell = start_window_shell(loop, display);
  if (!shell) {
    fmt::print(stderr, "shell_demo: {}\n", shell.error().message);
    return 1;
  }
  std::unordered_map<NativeWindowId, std::shared_ptr<X11NativeWindow>> windows;
  std::unordered_map<NativeWindowId, std::string> names;
  const struct {
    const char* name;
    double x;
    bool active;
  } layout[] = {{"two", 400, false}, {"one", 0, true}};  // "one" takes the focus
  for (const auto& s : layout) {
    WindowAttributes a;
    a.title = s.name;
    a.inner_size = PhysicalSize{300, 200};
    a.position = PhysicalPosition{s.x, 0};
    a.active = s.active;
    auto w = create_native_window(a);
    if (!w) {
      fmt::print(stderr, "shell_demo: {}\n", w.error().message);
      return 1;
    }
    names[(*w)->id()] = s.name;
    windows[(*w)->id()] = std::move(*w);
  }
  NativeWindowId one = 0, two = 0;
  for (const auto& [id, name] : names) (name == "one" ? one : two) = id;
  fmt::print("0 - ready one={} two={}\n", one, two);
  std::fflush(stdout);
  LogSink sink(loop, windows, std::move(names));
  loop.run(sink);
  return 0;
}
