#include "orbgui/window/window_shell.h"

#include <algorithm>
#include <limits>

#include "orbgui/app/shell_dispatch.h"
#include "orbgui/text/font_system.h"

namespace orbgui {
namespace {

// Created once, never destroyed: windows and the loop's source point into it.
x11::Shell* g_shell = nullptr;

// The first Resumed of the process: the main display's width in physical pixels, which
// X11 reports as they are, goes to the font system; later ones change nothing.
void record_main_display_width() {
  if (g_shell == nullptr) return;
  const uint64_t w = g_shell->main_display().size.width;
  font_system_set_screen_width(
      static_cast<uint32_t>(std::min<uint64_t>(w, std::numeric_limits<uint32_t>::max())));
}

}  // namespace

std::expected<x11::Shell*, x11::ConnError> start_window_shell(MainLoop& loop,
                                                              const char* display_name) {
  if (g_shell != nullptr) return g_shell;
  auto shell = x11::Shell::connect(display_name);
  if (!shell) return std::unexpected(shell.error());
  g_shell = shell->release();
  g_shell->attach(loop);
  g_shell->start_input_method(nullptr);
  set_first_resumed_hook(&record_main_display_width);
  return g_shell;
}

x11::Shell* window_shell() {
  return g_shell;
}

std::expected<std::shared_ptr<X11NativeWindow>, x11::ConnError> create_native_window(
    const WindowAttributes& attributes) {
  if (g_shell == nullptr) {
    return std::unexpected(x11::ConnError{"the window shell is not started"});
  }
  return create_shell_window(*g_shell, attributes);
}

}  // namespace orbgui
