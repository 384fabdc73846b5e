// The launcher's translation resource (keys 72 to 255; the framework's are 0 to 71), packed
// from tarnoli/i18n at build time and embedded. Keys a language lacks fall back to en-US.
#pragma once

#include <cstdint>
#include <span>

namespace tarnoli::gui {

std::span<const uint8_t> launcher_tr_resource();

}  // namespace tarnoli::gui
