// What a native window is created with: the shell's window attributes and the application's
// two options. Sizes and positions are physical pixels. Content protection, shadow, the
// title-bar options and background blur have no X11 facility and are not offered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orbgui/platform/window_event.h"

struct xcb_connection_t;  // xcb's connection, declared as xcb does

namespace orbgui {

enum class WindowLevel : int8_t { AlwaysOnBottom = -1, Normal = 0, AlwaysOnTop = 1 };

struct WindowIcon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

struct WindowAttributes {
  std::string title = "window";
  std::optional<PhysicalSize> inner_size{};    // none: 800x600
  std::optional<PhysicalPosition> position{};  // outer position; none: the window manager's
  std::optional<PhysicalSize> min_inner_size{};
  std::optional<PhysicalSize> max_inner_size{};
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool maximized = false;
  bool transparent = false;  // a 32-bit ARGB visual
  bool active = true;        // focused once it exists
  WindowLevel level = WindowLevel::Normal;
  std::optional<Theme> theme{};  // none: follow the system
  std::optional<WindowIcon> icon{};
  // The application's options.
  bool panel = false;         // the non-activating panel style
  bool no_dock_icon = false;  // kept out of the taskbar
  // The launcher's main window, whatever its style: counted and shown again as a window.
  bool main_window = false;
};

// What the GPU layer needs for an EGL window surface on X11.
struct NativeWindowHandle {
  xcb_connection_t* connection = nullptr;
  uint32_t window = 0;     // the X window id
  uint32_t visual_id = 0;  // the window's visual
  uint8_t depth = 0;       // 24, or 32 for a transparent window
};

}  // namespace orbgui
