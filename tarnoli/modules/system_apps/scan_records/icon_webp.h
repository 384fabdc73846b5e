// Icon pixels into the icon cache's bytes: the file-icon reply read with its size checked,
// premultiplied pixels made straight, and the lossless WebP encoding the cache stores.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orblib/common/error.h"

namespace tarnoli::system_apps {

// libwebp's limit on a side.
inline constexpr uint32_t kMaxWebpSide = 16383;

struct IconPixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // straight alpha, rows from the top, no padding
};

// The buffer of a file-icon reply (u32 LE width, height, then RGBA rows): none for a short or
// empty reply, a zero side, a side above min(size, 16383), or fewer pixel bytes than the
// sides need (those with a Warn naming `what`). `premultiplied` pixels are made straight.
std::optional<IconPixels> icon_pixels_from_reply(std::span<const uint8_t> reply, uint32_t size,
                                                 bool premultiplied, std::string_view what);

// Premultiplied RGBA to straight, rounded; alpha 0 gives 0, 0, 0, 0.
void unpremultiply_rgba(std::span<uint8_t> rgba);

// Lossless WebP: the default preset at quality 75, lossless, alpha compression off, an ARGB
// picture imported from RGBA.
orblib::Result<std::vector<uint8_t>> encode_webp_lossless(const IconPixels& px);

}  // namespace tarnoli::system_apps
