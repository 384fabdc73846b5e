// Still images for the image widgets: read a source, tell its format, decode it to RGBA and
// scale it to the size asked for. PNG, JPEG, GIF (first frame) and WebP go through their own
// libraries, BMP, TGA, HDR and binary PNM through stb_image; other formats are refused with
// an error naming them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orblib/utils/image/image_source.h"
#include "orblib/utils/image/image_utils.h"

namespace orblib::image_utils {

struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// Decoded pixels: width x height, 4 bytes each (R, G, B, A, not premultiplied).
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// Blocking. The format comes from a path source's extension, else from the content's magic
// bytes. With `size`, the image is resampled to exactly that size.
Result<RgbaImage> load_still_image(const ImageSource& src,
                                   std::optional<ImageSize> size = std::nullopt);

// Decodes bytes of a known format.
Result<RgbaImage> decode_still_image(std::span<const uint8_t> bytes, ImageFormat format);

// Resamples RGBA pixels to `size` (alpha-weighted, in sRGB).
Result<RgbaImage> scale_image(const RgbaImage& img, ImageSize size);

}  // namespace orblib::image_utils
