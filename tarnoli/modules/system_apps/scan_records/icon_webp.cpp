// The file-icon reply and the WebP encoding of the icon cache.
#include "tarnoli/modules/system_apps/scan_records/icon_webp.h"

#include <webp/encode.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "orblib/macros/logger.h"

namespace tarnoli::system_apps {

namespace {
// Turns a raw icon reply into checked pixels with straight alpha, and packs such pixels as
// lossless WebP. The reply's sides are bounded first and its byte count second, and only then are
// pixels copied and, if premultiplied, converted in place. The encoder tests sides and buffer
// length again, since an IconPixels can be filled in by any caller.
constexpr std::string_view kLogTarget = "tarnoli::modules::system_apps::state";

// Needs at least o + 4 bytes, which the caller's check for 8 provides. Each byte is widened before
// its shift, so a high top byte cannot run into the sign bit of an int.
uint32_t le32_at(std::span<const uint8_t> b, size_t o) {
  return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 |
         uint32_t(b[o + 3]) << 24;
}
}  // namespace

std::optional<IconPixels> icon_pixels_from_reply(std::span<const uint8_t> reply, uint32_t size,
                                                 bool premultiplied, std::string_view what) {
  if (reply.size() < 8) return std::nullopt;
  const uint32_t w = le32_at(reply, 0), h = le32_at(reply, 4);
  if (w == 0 || h == 0) return std::nullopt;
  const uint32_t limit = std::min(size, kMaxWebpSide);
  if (w > limit || h > limit) {
    ORB_WARN("system_apps: icon of {} is {} x {}, above {} a side; no icon", what, w, h, limit);
    return std::nullopt;
  }
  // Both sides are at most 16383, so this cannot overflow 64 bits; checked all the same.
  uint64_t need = 0;
  if (__builtin_mul_overflow(uint64_t(w), uint64_t(h), &need) ||
      __builtin_mul_overflow(need, uint64_t(4), &need) ||
      __builtin_add_overflow(need, uint64_t(8), &need) || reply.size() < need) {
    ORB_WARN("system_apps: icon of {} has {} bytes, {} x {} needs {}; no icon", what, reply.size(),
             w, h, need);
    return std::nullopt;
  }
  IconPixels px;
  px.width = w;
  px.height = h;
  // Copies exactly width * height * 4 bytes; bytes after that in the reply are ignored.
  px.rgba.assign(reply.begin() + 8, reply.begin() + static_cast<ptrdiff_t>(need));
  if (premultiplied) unpremultiply_rgba(px.rgba);
  return px;
}

void unpremultiply_rgba(std::span<uint8_t> rgba) {
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const uint32_t a = rgba[i + 3];
    if (a == 255) continue;
    if (a == 0) {
      rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
      continue;
    }
    for (size_t c = 0; c < 3; ++c) {
      // Adding a / 2 rounds to nearest: 32 at alpha 64 gives (8160 + 32) / 64 = 128. The cap
      // handles a colour above its alpha: 200 at alpha 100 would give 510.
      rgba[i + c] = uint8_t(std::min<uint32_t>(255, (rgba[i + c] * 255u + a / 2) / a));
    }
  }
}

orblib::Result<std::vector<uint8_t>> encode_webp_lossless(const IconPixels& px) {
  if (px.width == 0 || px.height == 0 || px.width > kMaxWebpSide || px.height > kMaxWebpSide ||
      px.rgba.size() < size_t(px.width) * px.height * 4) {
    return orblib::make_error("icon of {} x {} cannot be encoded", px.width, px.height);
  }
  WebPConfig config;
  // The preset fills the whole configuration, so the fields below must be set after it.
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, 75.0f)) {
    return orblib::make_error("WebP: configuration refused");
  }
  config.lossless = 1;
  config.quality = 75.0f;
  config.alpha_compression = 0;
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return orblib::make_error("WebP: picture refused");
  // Must be set before the import, which would otherwise convert to YUV and lose colour detail.
  pic.use_argb = 1;
  pic.width = static_cast<int>(px.width);
  pic.height = static_cast<int>(px.height);
  if (!WebPPictureImportRGBA(&pic, px.rgba.data(), static_cast<int>(px.width * 4))) {
    WebPPictureFree(&pic);
    return orblib::make_error("WebP: import failed");
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  const int ok = WebPEncode(&config, &pic);
  // Read before the picture is freed, for the message below.
  const int code = pic.error_code;
  WebPPictureFree(&pic);
  if (!ok) {
    WebPMemoryWriterClear(&writer);
    return orblib::make_error("WebP: encoding failed ({})", code);
  }
  std::vector<uint8_t> out(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  return out;
}

}  // namespace tarnoli::system_apps
