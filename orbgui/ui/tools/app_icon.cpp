/*
 * Decodes the embedded PNG into one process-wide icon, filled on first request and then handed out
 * by reference.
 */
#include "orbgui/ui/tools/app_icon.h"

#include <mutex>

#include "orblib/common/fatal.h"
#include "orblib/macros/logger.h"
#include "orblib/utils/image/still_image.h"

namespace orbgui::ui::tools {

extern const unsigned char kAppImagePng[];
extern const size_t kAppImagePngSize;

namespace {

constexpr std::string_view kLogTarget = "orbgui::ui::tools::generate_icons";

// A function-local static is built on first use, so callers do not depend on the initialization
// order of other globals.
WindowIcon& app_icon_slot() {
  static WindowIcon slot;
  return slot;
}

}  // namespace

std::span<const uint8_t> app_image_png() {
  return {kAppImagePng, kAppImagePngSize};
}

void generate_icons() {
  auto img = orblib::image_utils::load_image_scaled(app_image_png());
  if (!img) {
    ORB_WARN("Failed to gen app icon from img: {}", img.error().message());
    ORB_FATAL("the application image does not decode");
  }
  // Only a warning: the icon is still stored with its real width and height.
  if (img->width != img->height) ORB_WARN("Encounter app icon that is not square");
  app_icon_slot() = WindowIcon{img->width, img->height, std::move(img->pixels)};
}

const WindowIcon& generated_app_icon() {
  static std::once_flag once;
  // Concurrent first callers wait here until the slot is filled.
  std::call_once(once, generate_icons);
  return app_icon_slot();
}

}  // namespace orbgui::ui::tools
