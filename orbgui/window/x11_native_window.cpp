#include "orbgui/window/x11_native_window.h"

namespace orbgui {

std::expected<std::shared_ptr<X11NativeWindow>, x11::ConnError> create_shell_window(
    x11::Shell& shell, const WindowAttributes& attributes) {
  auto w = shell.create_window(attributes);
  if (!w) return std::unexpected(w.error());
  return std::make_shared<X11NativeWindow>(std::move(*w), shell);
}

}  // namespace orbgui
