// Image formats: which format a path's extension, a MIME type or the first bytes of a file
// name, and the size check every decoder makes before it sizes a pixel buffer.
//
//   image_utils::guess_format(std::filesystem::path("a.JPG"));     // ImageFormat::Jpeg
//   image_utils::guess_format(image_utils::MimeType{"image/png"});  // ImageFormat::Png
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "orblib/common/error.h"

namespace orblib::image_utils {

enum class ImageFormat : uint8_t {
  Png,
  Jpeg,
  Gif,
  WebP,
  Pnm,
  Tiff,
  Tga,
  Dds,
  Bmp,
  Ico,
  Hdr,
  OpenExr,
  Farbfeld,
  Avif,
  Qoi,
  Pcx,
  Xpm,
};

// The format's name as messages show it ("PNG", "OpenEXR").
std::string_view format_name(ImageFormat format);

// A MIME type, to tell it apart from a path in `guess_format`.
struct MimeType {
  std::string_view text;
};

// The format named by the path's extension (compared after ASCII lower-casing).
std::optional<ImageFormat> guess_format(const std::filesystem::path& path);
// The format of a MIME type (compared exactly).
std::optional<ImageFormat> guess_format(MimeType mime);
// The format told by the content's signature; TGA and PCX have none and are never found.
// ICO covers cursors (type 2) too.
std::optional<ImageFormat> guess_format_from_magic(std::span<const uint8_t> head);

// Largest RGBA buffer a decoder allocates for one image or canvas (512 MiB).
inline constexpr uint64_t kMaxRgbaBytes = uint64_t{512} << 20;

// The byte size of a width x height RGBA buffer, or an error when either side is zero or the
// buffer would pass kMaxRgbaBytes. Every dimension read from a file goes through it.
Result<size_t> checked_rgba_len(uint64_t width, uint64_t height);

}  // namespace orblib::image_utils
