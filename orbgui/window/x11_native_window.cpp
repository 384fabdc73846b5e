#include "orbgui/window/x11_native_window.h"

namespace orbgui {

std::expected<std::shared_ptr<X11NativeWindow>, x11::ConnError> create_shell_window(
    x11::Shell& shell, const WindowAttributes& attributes) {
  auto w = shell.create_window(attributes);
  if (!w) return std::unexpected(w.error());
  return std::make_shared<X11NativeWindow>(std::move(*w), shell);
}

}  // namespace orbgui

namespace orbgui {

PhysicalSize X11NativeWindow::outer_size() const {
  const PhysicalSize in = window_->inner_size();
  const x11::FrameExtents e = window_->frame_extents();
  return {in.width + e.left + e.right, in.height + e.top + e.bottom};
}

std::optional<DisplayBounds> X11NativeWindow::current_display() const {
  const x11::DisplayInfo d = shell_.display_of(*window_);
  if (d.size.width == 0 || d.size.height == 0) return std::nullopt;
  return DisplayBounds{d.x, d.y, d.size.width, d.size.height};
}

void X11NativeWindow::set_ime_allowed(bool allowed) {
  if (x11::InputMethod* ime = shell_.input_method()) ime->set_allowed(window_->id(), allowed);
}

void X11NativeWindow::set_ime_cursor_area(int32_t x, int32_t y, uint32_t width, uint32_t height) {
  if (x11::InputMethod* ime = shell_.input_method()) {
    ime->set_cursor_area(window_->id(), x, y, width, height);
  }
}

bool X11NativeWindow::reset_ime() {
  x11::InputMethod* ime = shell_.input_method();
  return ime != nullptr && ime->reset(window_->id());
}

}  // namespace orbgui
