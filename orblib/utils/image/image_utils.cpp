/*
 * Tells image formats apart and limits the size of pixel buffers. Names, extensions and MIME types
 * come from one constant table scanned in order, while signatures are tested by a separate chain
 * of comparisons. A new format therefore needs a table row and, if it has a signature, a test in
 * that chain. A lookup without a match gives nullopt or a placeholder name, whereas the size check
 * returns an error with the dimensions.
 */
#include "orblib/utils/image/image_utils.h"

#include <array>
#include <cstring>
#include <string>

namespace orblib::image_utils {

namespace {

// Extensions are stored in lower case without the dot, as the path lookup compares them after
// preparing its text that way.
struct FormatInfo {
  ImageFormat format;
  std::string_view name;
  std::array<std::string_view, 4> extensions;
  std::array<std::string_view, 4> mime_types;
};

// Empty strings pad the fixed-size lists.
constexpr std::array<FormatInfo, 17> kFormats{{
    {ImageFormat::Png, "PNG", {"png", "apng"}, {"image/png"}},
    {ImageFormat::Jpeg, "JPEG", {"jpg", "jpeg", "jfif"}, {"image/jpeg"}},
    {ImageFormat::Gif, "GIF", {"gif"}, {"image/gif"}},
    {ImageFormat::WebP, "WebP", {"webp"}, {"image/webp"}},
    {ImageFormat::Pnm,
     "PNM",
     {"pbm", "pam", "ppm", "pgm"},
     {"image/x-portable-bitmap", "image/x-portable-graymap", "image/x-portable-pixmap",
      "image/x-portable-anymap"}},
    {ImageFormat::Tiff, "TIFF", {"tif", "tiff"}, {"image/tiff"}},
    {ImageFormat::Tga, "TGA", {"tga"}, {"image/x-targa", "image/x-tga"}},
    {ImageFormat::Dds, "DDS", {"dds"}, {"image/vnd-ms.dds"}},
    {ImageFormat::Bmp, "BMP", {"bmp"}, {"image/bmp"}},
    {ImageFormat::Ico, "ICO", {"ico", "cur"}, {"image/x-icon", "image/vnd.microsoft.icon"}},
    {ImageFormat::Hdr, "HDR", {"hdr"}, {"image/vnd.radiance"}},
    {ImageFormat::OpenExr, "OpenEXR", {"exr"}, {"image/x-exr"}},
    {ImageFormat::Farbfeld, "Farbfeld", {"ff"}, {}},
    {ImageFormat::Avif, "AVIF", {"avif"}, {"image/avif"}},
    {ImageFormat::Qoi, "QOI", {"qoi"}, {"image/x-qoi"}},
    {ImageFormat::Pcx, "PCX", {"pcx"}, {"image/vnd.zbrush.pcx", "image/x-pcx"}},
    {ImageFormat::Xpm, "XPM", {"xpm"}, {"image/x-xpixmap"}},
}};

// The length test comes first, so a head shorter than the signature is simply no match and memcmp
// stays in range.
bool starts_with(std::span<const uint8_t> head, std::string_view sig, size_t at = 0) {
  return head.size() >= at + sig.size() &&
         std::memcmp(head.data() + at, sig.data(), sig.size()) == 0;
}

}  // namespace

std::string_view format_name(ImageFormat format) {
  for (const auto& f : kFormats) {
    if (f.format == format) return f.name;
  }
  return "unknown";
}

std::optional<ImageFormat> guess_format(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // The extension keeps its dot: "x." gives "." and a name without one gives an empty string, and
  // both stop here.
  if (ext.size() < 2) return std::nullopt;
  ext.erase(0, 1);
  for (char& c : ext) {
    // Lower-cased by hand for A to Z only, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& f : kFormats) {
    for (auto e : f.extensions) {
      if (!e.empty() && e == ext) return f.format;
    }
  }
  return std::nullopt;
}

std::optional<ImageFormat> guess_format(MimeType mime) {
  // An empty text would equal the padding in the first row's list and come back as PNG.
  if (mime.text.empty()) return std::nullopt;
  for (const auto& f : kFormats) {
    for (auto m : f.mime_types) {
      if (m == mime.text) return f.format;
    }
  }
  return std::nullopt;
}

// The sv suffix keeps the NUL bytes inside a signature. As a plain C string, the icon signature
// would end at its first byte, become empty and match everything.
std::optional<ImageFormat> guess_format_from_magic(std::span<const uint8_t> head) {
  using namespace std::string_view_literals;
  if (starts_with(head, "\x89PNG\r\n\x1a\n"sv)) return ImageFormat::Png;
  if (starts_with(head, "\xff\xd8\xff"sv)) return ImageFormat::Jpeg;
  if (starts_with(head, "GIF87a"sv) || starts_with(head, "GIF89a"sv)) return ImageFormat::Gif;
  // RIFF is a container shared with other formats such as WAVE, so the tag at byte 8 decides;
  // bytes 4 to 7 hold a length and are skipped.
  if (starts_with(head, "RIFF"sv) && starts_with(head, "WEBP"sv, 8)) return ImageFormat::WebP;
  if (starts_with(head, "II*\0"sv) || starts_with(head, "MM\0*"sv)) return ImageFormat::Tiff;
  if (starts_with(head, "BM"sv)) return ImageFormat::Bmp;
  if (starts_with(head, "\0\0\1\0"sv) || starts_with(head, "\0\0\2\0"sv)) return ImageFormat::Ico;
  if (starts_with(head, "#?RADIANCE"sv) || starts_with(head, "#?RGBE"sv)) return ImageFormat::Hdr;
  if (starts_with(head, "\x76\x2f\x31\x01"sv)) return ImageFormat::OpenExr;
  if (starts_with(head, "farbfeld"sv)) return ImageFormat::Farbfeld;
  if (starts_with(head, "qoif"sv)) return ImageFormat::Qoi;
  if (starts_with(head, "DDS "sv)) return ImageFormat::Dds;
  if (starts_with(head, "/* XPM */"sv)) return ImageFormat::Xpm;
  if (starts_with(head, "ftypavif"sv, 4) || starts_with(head, "ftypavis"sv, 4))
    return ImageFormat::Avif;
  // A letter and a digit alone would match much plain text, so white space must follow: "P6\n"
  // passes, "P8 " and "P6x" do not.
  if (head.size() >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7' &&
      (head[2] == ' ' || head[2] == '\t' || head[2] == '\n' || head[2] == '\r')) {
    return ImageFormat::Pnm;
  }
  return std::nullopt;
}

// The limit is divided by 4 instead of multiplying the sides by 4, which allows 134217728 pixels:
// 8192 x 16384 just fits, and one more row is refused.
Result<size_t> checked_rgba_len(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) return make_error("image has no pixels ({}x{})", width, height);
  // Each side is checked alone first so that the product cannot wrap.
  if (width > kMaxRgbaBytes / 4 || height > kMaxRgbaBytes / 4 ||
      width * height > kMaxRgbaBytes / 4) {
    return make_error("image is too large ({}x{})", width, height);
  }
  return static_cast<size_t>(width * height * 4);
}

}  // namespace orblib::image_utils
