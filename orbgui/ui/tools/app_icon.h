// The launcher's own image: a 256 x 256 RGBA PNG compiled into the program (its source is
// app_icon/orb.svg), the tray icon and, decoded once per process, the icon of every app
// window.
//
//   hooks.icon = generated_app_icon();
#pragma once

#include <cstdint>
#include <span>

#include "orbgui/platform/window_attributes.h"

namespace orbgui::ui::tools {

// The PNG file's bytes.
std::span<const uint8_t> app_image_png();

// Decodes the application image into the process-wide slot (a previous content is dropped).
// The image is part of the program: a failure is fatal, after the warning that names it.
void generate_icons();

// The slot, filled by `generate_icons` on first use.
const WindowIcon& generated_app_icon();

}  // namespace orbgui::ui::tools
