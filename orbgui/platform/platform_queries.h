// Small process queries and actions that several parts need: the main thread, the sandbox
// and bundle answers, the dock icon state and the application icon.
//
// X11 has no application dock icon: the dock icon's visibility is only recorded (the tray
// and the window shell read it), and the application icon goes to the window shell, which
// sets it on its windows (_NET_WM_ICON).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orbgui {

// The process's initial thread (gettid() == getpid()).
bool is_main_thread();

// Whether the home directory lies in an application container ("/Library/Containers/").
// Never true on Linux in practice; kept so that the data paths follow one rule. Cached.
bool is_sandboxed();
bool is_sandboxed_home(std::string_view home);
// Running from an application bundle: only when sandboxed (a Linux program has no bundle).
bool is_app_bundle();

// The dock icon's recorded visibility; false until set.
void set_dock_icon_visible(bool visible);
bool dock_icon_visible();

struct ApplicationIcon {
  std::vector<uint8_t> rgba;  // width × height × 4 bytes, rows top down
  uint32_t width = 0;
  uint32_t height = 0;
};

// Records the application icon and hands it to the window shell's listener, on the main
// thread. Pixels that do not match the size are refused with a Warn line.
void set_application_icon(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);
// The icon set last, for windows created later.
std::optional<ApplicationIcon> application_icon();
// Installed by the window shell; called on the main thread with every new icon.
void set_application_icon_listener(std::move_only_function<void(const ApplicationIcon&)> listener);

}  // namespace orbgui
