// The application's native window on X11: the shell's window behind the app core's
// NativeWindow interface, and the shell's window creation as the app core asks for it.
//
//   auto native = create_shell_window(shell, attrs);   // main thread
//   WindowId id = (*native)->id();                     // the X window id
#pragma once

#include <expected>
#include <memory>

#include "orbgui/app/app_window.h"
#include "orbgui/platform/x11/x11_shell.h"

namespace orbgui {

class X11NativeWindow final : public NativeWindow {
 public:
  // `shell` made the window and outlives it (the process's shell is never destroyed).
  X11NativeWindow(std::shared_ptr<x11::X11Window> window, const x11::Shell& shell)
      : window_(std::move(window)), shell_(shell) {}

  WindowId id() const { return window_->id(); }
  const std::shared_ptr<x11::X11Window>& x11_window() const { return window_; }

  bool is_key() const override { return window_->is_key(); }
  bool is_visible() const override { return window_->is_visible(); }
  bool is_minimized() const override { return window_->is_minimized(); }
  void order_front() override { window_->order_front(); }
  void focus() override { window_->make_key_and_front(); }
  NativeWindowHandle native_handle() const override { return window_->handle(); }
  bool is_maximized() const override { return window_->is_maximized(); }
  Theme theme() const override { return window_->theme(); }
  double scale_factor() const override { return shell_.scale_factor(); }
  PhysicalPosition inner_position() const override { return window_->inner_position(); }
  PhysicalSize inner_size() const override { return window_->inner_size(); }
  void set_title(std::string_view title) override { window_->set_title(title); }
  void request_inner_size(PhysicalSize size) override { window_->request_inner_size(size); }
  void set_outer_position(int32_t x, int32_t y) override { window_->set_outer_position(x, y); }
  void request_user_attention(bool on) override { window_->request_user_attention(on); }
  PhysicalPosition outer_position() const override { return window_->outer_position(); }
  // The inner size grown by _NET_FRAME_EXTENTS.
  PhysicalSize outer_size() const override;
  void set_maximized(bool maximized) override { window_->set_maximized(maximized); }
  // The shell's CRTC holding the window's centre.
  std::optional<DisplayBounds> current_display() const override;
  // Through the shell's input method; nothing (false) without one.
  void set_ime_allowed(bool allowed) override;
  void set_ime_cursor_area(int32_t x, int32_t y, uint32_t width, uint32_t height) override;
  bool reset_ime() override;

 private:
  std::shared_ptr<x11::X11Window> window_;
  const x11::Shell& shell_;
};

// Creates a native window with the attributes on the shell's connection (main thread).
std::expected<std::shared_ptr<X11NativeWindow>, x11::ConnError> create_shell_window(
    x11::Shell& shell, const WindowAttributes& attributes);

}  // namespace orbgui
