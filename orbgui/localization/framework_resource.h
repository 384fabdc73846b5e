// The framework's translation resource (keys 0 to 71), embedded at build time.
#pragma once

#include <cstdint>
#include <span>

namespace orbgui {

std::span<const uint8_t> framework_tr_resource();

}  // namespace orbgui
