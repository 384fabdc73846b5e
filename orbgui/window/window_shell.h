// The process's window shell: one X11 shell, connected once on the main thread, joined to
// the process's main loop, with the input method of $XMODIFIERS started and the main
// display's width recorded for the font system.
// Native windows are created through it.
//
//   auto shell = start_window_shell(MainLoop::create_process_loop(), nullptr);
//   auto native = create_native_window(attrs);     // main thread
#pragma once

#include <expected>
#include <memory>

#include "orbgui/platform/main_loop.h"
#include "orbgui/platform/x11/x11_shell.h"
#include "orbgui/window/x11_native_window.h"

namespace orbgui {

// Connects to `display_name` (null: $DISPLAY) and joins `loop`; a second start answers the
// running shell. Main thread.
std::expected<x11::Shell*, x11::ConnError> start_window_shell(MainLoop& loop,
                                                              const char* display_name);
// The running shell, or null before start_window_shell.
x11::Shell* window_shell();

// A native window of the running shell; an error when no shell runs. Main thread.
std::expected<std::shared_ptr<X11NativeWindow>, x11::ConnError> create_native_window(
    const WindowAttributes& attributes);

}  // namespace orbgui
