// Still images for the image widgets: read a source, tell its format, decode it to RGBA and
// scale it to the size asked for. PNG, JPEG, GIF (first frame) and WebP go through their own
// libraries, BMP, TGA, HDR and binary PNM through stb_image, ICO, TIFF, QOI, OpenEXR and XPM
// through more_decoders.h; other formats (DDS, farbfeld, PCX, AVIF) are refused with
// an error naming them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <variant>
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

// A decoded image and the factor both of its sides were shrunk by (1.0: not resized).
struct LoadedImage {
  std::vector<uint8_t> pixels;  // RGBA, rows from the top
  uint32_t width = 0;
  uint32_t height = 0;
  float scale = 1.0f;
};

// What a caller knows of the format: a file name or a MIME type.
using FormatHint = std::variant<std::filesystem::path, MimeType>;

// Decodes bytes in memory. The content decides first (the signature of the first 8 bytes),
// then the hint, then a signature search of the first 8 KiB. With a target, a side of at least
// twice the target's shrinks the image by the smallest target/side ratio such sides give, by
// area averaging; nothing is ever enlarged.
Result<LoadedImage> load_image_scaled(std::span<const uint8_t> bytes,
                                      const std::optional<FormatHint>& hint = std::nullopt,
                                      std::optional<ImageSize> target = std::nullopt);

}  // namespace orblib::image_utils
