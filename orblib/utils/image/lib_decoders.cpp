// TIFF, QOI and OpenEXR through their libraries, each fed from memory.
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <ImfThreading.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "orblib/common/try.h"
#include "orblib/utils/image/more_decoders.h"

#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

namespace orblib::image_utils {

uint8_t hdr_colour_to_u8(float linear) {
  if (!(linear > 0.f)) return 0;
  const float z = std::pow(linear, 1.f / 2.2f) * 255.f + 0.5f;
  return z >= 255.f ? 255 : static_cast<uint8_t>(z);
}

uint8_t hdr_alpha_to_u8(float alpha) {
  if (!(alpha > 0.f)) return 0;
  const float z = alpha * 255.f + 0.5f;
  return z >= 255.f ? 255 : static_cast<uint8_t>(z);
}

// ---- TIFF ----

namespace {

struct TiffMemory {
  std::span<const uint8_t> bytes;
  uint64_t pos = 0;
  std::string error;

  static tmsize_t read(thandle_t h, void* out, tmsize_t n) {
    auto* m = static_cast<TiffMemory*>(h);
    if (n <= 0 || m->pos >= m->bytes.size()) return 0;
    const uint64_t k = std::min<uint64_t>(static_cast<uint64_t>(n), m->bytes.size() - m->pos);
    std::memcpy(out, m->bytes.data() + m->pos, k);
    m->pos += k;
    return static_cast<tmsize_t>(k);
  }
  static tmsize_t write(thandle_t, void*, tmsize_t) { return -1; }
  static toff_t seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<TiffMemory*>(h);
    uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->bytes.size() : 0;
    if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
    m->pos = base + off;
    return m->pos;
  }
  static int close(thandle_t) { return 0; }
  static toff_t size(thandle_t h) { return static_cast<TiffMemory*>(h)->bytes.size(); }
  static int map(thandle_t, void**, toff_t*) { return 0; }
  static void unmap(thandle_t, void*, toff_t) {}
  // The first error is the one that explains the failure.
  static int on_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    auto* m = static_cast<TiffMemory*>(user);
    if (m->error.empty()) {
      char buf[256];
      std::vsnprintf(buf, sizeof buf, fmt, ap);
      m->error = buf;
    }
    return 1;
  }
  static int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }
};

std::unexpected<Error> tiff_error(const TiffMemory& m, std::string_view fallback) {
  return make_error("TIFF: {}", m.error.empty() ? fallback : std::string_view(m.error));
}

}  // namespace

Result<RgbaImage> decode_tiff(std::span<const uint8_t> bytes) {
  TiffMemory mem{bytes, 0, {}};
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return make_error("TIFF: out of memory");
  // libtiff's own buffers (strips, tiles, directories) stay inside the pixel budget too.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMaxRgbaBytes));
  TIFFOpenOptionsSetErrorHandlerExtR(opts, &TiffMemory::on_error, &mem);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, &TiffMemory::on_warning, &mem);
  TIFF* tif = TIFFClientOpenExt("memory", "rm", &mem, &TiffMemory::read, &TiffMemory::write,
                                &TiffMemory::seek, &TiffMemory::close, &TiffMemory::size,
                                &TiffMemory::map, &TiffMemory::unmap, opts);
  TIFFOpenOptionsFree(opts);
  if (!tif) return tiff_error(mem, "not a TIFF file");
  struct Closer {
    TIFF* t;
    ~Closer() { TIFFClose(t); }
  } closer{tif};
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h))
    return tiff_error(mem, "no image size");
  const size_t len = ORB_TRY(checked_rgba_len(w, h));
  char why[1024] = "";
  if (!TIFFRGBAImageOK(tif, why)) return make_error("TIFF: {}", why);
  RgbaImage out{w, h, std::vector<uint8_t>(len)};
  // The raster is one uint32 a pixel, R in the low byte: R, G, B, A in memory on the
  // little-endian machines this runs on.
  static_assert(std::endian::native == std::endian::little);
  if (!TIFFReadRGBAImageOriented(tif, w, h, reinterpret_cast<uint32_t*>(out.pixels.data()),
                                 ORIENTATION_TOPLEFT, 1)) {
    return tiff_error(mem, "unreadable image data");
  }
  // libtiff hands back premultiplied colour; a table spares a division a channel.
  static const auto unpremultiply = [] {
    std::vector<uint8_t> t(256 * 256);
    for (unsigned a = 1; a < 256; ++a)
      for (unsigned c = 0; c < 256; ++c)
        t[a * 256 + c] = static_cast<uint8_t>(std::min(255u, (c * 255u + a / 2) / a));
    return t;
  }();
  for (size_t i = 0; i < len; i += 4) {
    const unsigned a = out.pixels[i + 3];
    if (a == 0 || a == 255) continue;
    for (size_t k = 0; k < 3; ++k) out.pixels[i + k] = unpremultiply[a * 256 + out.pixels[i + k]];
  }
  return out;
}

// ---- QOI ----

Result<RgbaImage> decode_qoi(std::span<const uint8_t> bytes) {
  static constexpr uint8_t kEnd[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  if (bytes.size() < QOI_HEADER_SIZE + sizeof kEnd) return make_error("QOI: truncated header");
  if (bytes.size() > INT_MAX) return make_error("QOI: file too large");
  auto be32 = [&](size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
           (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
  };
  if (std::memcmp(bytes.data(), "qoif", 4) != 0) return make_error("QOI: not a QOI file");
  const uint32_t w = be32(4), h = be32(8);
  const size_t len = ORB_TRY(checked_rgba_len(w, h));
  // qoi.h repeats the last pixel where the data runs out; a file cut short lacks the end mark.
  if (std::memcmp(bytes.data() + bytes.size() - sizeof kEnd, kEnd, sizeof kEnd) != 0)
    return make_error("QOI: truncated image data");
  // One byte codes at most a run of 62 pixels: a smaller file lies about its size.
  if (uint64_t{w} * h > (bytes.size() - QOI_HEADER_SIZE - sizeof kEnd) * 62)
    return make_error("QOI: truncated image data ({}x{} in {} bytes)", w, h, bytes.size());
  qoi_desc desc{};
  void* px = qoi_decode(bytes.data(), static_cast<int>(bytes.size()), &desc, 4);
  if (!px) return make_error("QOI: invalid header");
  const auto* p = static_cast<const uint8_t*>(px);
  RgbaImage out{desc.width, desc.height, std::vector<uint8_t>(p, p + len)};
  std::free(px);
  return out;
}

// ---- OpenEXR ----

namespace {

class ExrMemoryStream final : public Imf::IStream {
 public:
  explicit ExrMemoryStream(std::span<const uint8_t> bytes)
      : Imf::IStream("memory"), bytes_(bytes) {}
  bool read(char c[], int n) override {
    if (n < 0 || pos_ > bytes_.size() || static_cast<uint64_t>(n) > bytes_.size() - pos_)
      throw std::runtime_error("unexpected end of file");
    std::memcpy(c, bytes_.data() + pos_, static_cast<size_t>(n));
    pos_ += static_cast<uint64_t>(n);
    return pos_ < bytes_.size();
  }
  uint64_t tellg() override { return pos_; }
  void seekg(uint64_t pos) override { pos_ = pos; }

 private:
  std::span<const uint8_t> bytes_;
  uint64_t pos_ = 0;
};

// The value sizes of the attribute types the library reads by content rather than by their
// stated size: a stated size that differs would leave it reading later bytes as names and
// sizes.
std::optional<uint32_t> exr_fixed_size(std::string_view type) {
  static constexpr std::pair<std::string_view, uint32_t> kSizes[] = {
      {"box2i", 16},
      {"box2f", 16},
      {"chromaticities", 32},
      {"compression", 1},
      {"deepImageState", 1},
      {"double", 8},
      {"envmap", 1},
      {"float", 4},
      {"int", 4},
      {"keycode", 28},
      {"lineOrder", 1},
      {"m33f", 36},
      {"m33d", 72},
      {"m44f", 64},
      {"m44d", 128},
      {"rational", 8},
      {"tiledesc", 9},
      {"timecode", 8},
      {"v2i", 8},
      {"v2f", 8},
      {"v2d", 16},
      {"v3i", 12},
      {"v3f", 12},
      {"v3d", 24},
  };
  for (const auto& [name, size] : kSizes) {
    if (name == type) return size;
  }
  return std::nullopt;
}

uint32_t exr_le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) |
         (uint32_t{b[at + 3]} << 24);
}

// Whether a value of a content-read type fills exactly its stated size, and what it makes
// the library allocate stays within it.
bool exr_value_fits(std::string_view type, std::span<const uint8_t> v) {
  if (auto fixed = exr_fixed_size(type)) return v.size() == *fixed;
  if (type == "chlist") {
    // Entries of a name and 16 bytes, up to an empty name.
    size_t pos = 0;
    while (pos < v.size() && v[pos] != 0) {
      const void* nul = std::memchr(v.data() + pos, 0, v.size() - pos);
      if (!nul) return false;
      pos = static_cast<size_t>(static_cast<const uint8_t*>(nul) - v.data()) + 1 + 16;
    }
    return pos + 1 == v.size();
  }
  if (type == "preview") {
    if (v.size() < 8) return false;
    const uint64_t w = exr_le32(v, 0), h = exr_le32(v, 4);
    return w * h * 4 == v.size() - 8;
  }
  if (type == "stringvector") {
    // Strings of a 4-byte length each.
    size_t pos = 0;
    while (pos < v.size()) {
      if (v.size() - pos < 4) return false;
      const uint32_t len = exr_le32(v, pos);
      pos += 4;
      if (len > v.size() - pos) return false;
      pos += len;
    }
    return true;
  }
  return true;  // read by its stated size (strings, vectors, unknown types)
}

// The headers, walked before the library sees the file: it allocates an attribute by the
// size the file states, and sizes its line tables from the data window. Every attribute must
// fit in the file and the first header's window in the budget. Gives the window's height.
Result<uint64_t> exr_checked_window(std::span<const uint8_t> b) {
  size_t pos = 8;
  auto cstr = [&]() -> std::optional<std::string_view> {
    if (pos >= b.size()) return std::nullopt;
    const auto* start = b.data() + pos;
    const void* nul = std::memchr(start, 0, b.size() - pos);
    if (!nul) return std::nullopt;
    std::string_view s(reinterpret_cast<const char*>(start),
                       static_cast<const uint8_t*>(nul) - start);
    pos += s.size() + 1;
    return s;
  };
  auto le32 = [&](size_t at) { return static_cast<int32_t>(exr_le32(b, at)); };
  const bool multipart = b[5] & 0x10;
  std::optional<uint64_t> height, width;
  uint64_t pixel_bytes = 0;  // of all channels
  uint64_t chunk_rows = 16;  // the library's default method (ZIP) when the header names none
  for (int header = 0;; ++header) {
    bool any = false;
    while (true) {
      const auto name = cstr();
      if (!name) return make_error("OpenEXR: truncated header");
      if (name->empty()) break;
      any = true;
      const auto type = cstr();
      if (!type || pos + 4 > b.size()) return make_error("OpenEXR: truncated header");
      const auto size = static_cast<uint32_t>(le32(pos));
      pos += 4;
      if (size > b.size() - pos) return make_error("OpenEXR: attribute {} past the end", *name);
      if (!exr_value_fits(*type, b.subspan(pos, size)))
        return make_error("OpenEXR: bad {} attribute {}", *type, *name);
      if (header == 0 && *type == "chlist") {
        // Each entry: name, pixel type (u32: 0 uint, 1 half, 2 float), 12 more bytes.
        size_t at = pos;
        while (b[at] != 0) {
          at = static_cast<size_t>(
                   static_cast<const uint8_t*>(std::memchr(b.data() + at, 0, pos + size - at)) -
                   b.data()) +
               1;
          pixel_bytes += exr_le32(b, at) == 1 ? 2 : 4;
          at += 16;
        }
      }
      if (header == 0 && *name == "compression" && size == 1) {
        // Rows a chunk holds, by method: ZIP and PXR24 16; PIZ, B44 and DWAA 32; DWAB 256.
        static constexpr uint8_t kRows[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 255};
        chunk_rows = b[pos] < std::size(kRows) ? (kRows[b[pos]] == 255 ? 256 : kRows[b[pos]]) : 1;
      }
      if (header == 0 && *name == "dataWindow") {
        if (*type != "box2i") return make_error("OpenEXR: bad data window");
        const int64_t x0 = le32(pos), y0 = le32(pos + 4), x1 = le32(pos + 8), y1 = le32(pos + 12);
        if (x1 < x0 || y1 < y0)
          return make_error("OpenEXR: inverted data window ({},{})-({},{})", x0, y0, x1, y1);
        ORB_TRY(checked_rgba_len(static_cast<uint64_t>(x1 - x0 + 1),
                                 static_cast<uint64_t>(y1 - y0 + 1)));
        height = static_cast<uint64_t>(y1 - y0 + 1);
        width = static_cast<uint64_t>(x1 - x0 + 1);
      }
      pos += size;
    }
    // A multi-part file lists its headers up to an empty one.
    if (!multipart || !any) break;
  }
  if (!height) return make_error("OpenEXR: no data window");
  // The library decodes a chunk of rows of every channel into one buffer.
  if (pixel_bytes > kMaxRgbaBytes || *width * pixel_bytes * chunk_rows > kMaxRgbaBytes)
    return make_error("OpenEXR: image is too large ({}x{}, {} bytes a pixel)", *width, *height,
                      pixel_bytes);
  return *height;
}

}  // namespace

Result<RgbaImage> decode_exr(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), "\x76\x2f\x31\x01", 4) != 0)
    return make_error("OpenEXR: not an OpenEXR file");
  const uint64_t height = ORB_TRY(exr_checked_window(bytes));
  // Every chunk (of at most 256 rows) has an 8-byte entry in the offset table the library
  // sizes before it reads: a taller window than the file can hold is a lie.
  if (height / 256 * 8 > bytes.size()) return make_error("OpenEXR: truncated file");
  // Decoding runs on the caller's thread: no pool of the library's own. Tiles stay within
  // a bounded buffer.
  static std::once_flag exr_setup;
  std::call_once(exr_setup, [] {
    Imf::setGlobalThreadCount(0);
    Imf::Header::setMaxTileSize(4096, 4096);
  });
  try {
    ExrMemoryStream stream(bytes);
    Imf::RgbaInputFile file(stream, 0);
    const Imath::Box2i win = file.dataWindow();
    const int64_t x0 = win.min.x, y0 = win.min.y;
    const auto w = static_cast<uint64_t>(int64_t{win.max.x} - x0 + 1);
    const auto h = static_cast<uint64_t>(int64_t{win.max.y} - y0 + 1);
    if (win.max.x < win.min.x || win.max.y < win.min.y)
      return make_error("OpenEXR: inverted data window");
    const size_t len = ORB_TRY(checked_rgba_len(w, h));
    RgbaImage out{static_cast<uint32_t>(w), static_cast<uint32_t>(h), std::vector<uint8_t>(len)};
    // The tone conversion of every half value, made once: a pow a sample would cost more
    // than the decoding.
    struct ToneTables {
      std::vector<uint8_t> colour, alpha;
    };
    static const ToneTables tone = [] {
      ToneTables t{std::vector<uint8_t>(65536), std::vector<uint8_t>(65536)};
      for (uint32_t bits = 0; bits < 65536; ++bits) {
        half v;
        v.setBits(static_cast<unsigned short>(bits));
        t.colour[bits] = hdr_colour_to_u8(static_cast<float>(v));
        t.alpha[bits] = hdr_alpha_to_u8(static_cast<float>(v));
      }
      return t;
    }();
    // A band of rows at a time keeps the half-float buffer small.
    constexpr uint64_t kBand = 16;
    std::vector<Imf::Rgba> band(static_cast<size_t>(w * std::min(h, kBand)));
    for (uint64_t row = 0; row < h; row += kBand) {
      const uint64_t rows = std::min(kBand, h - row);
      const int64_t y = y0 + static_cast<int64_t>(row);
      // The frame buffer's origin is pixel (0, 0) of the window's coordinates.
      // Computed as an integer: it lies outside the band, where no pointer may point.
      auto* origin = reinterpret_cast<Imf::Rgba*>(
          reinterpret_cast<uintptr_t>(band.data()) -
          static_cast<uintptr_t>(x0 + y * static_cast<int64_t>(w)) * sizeof(Imf::Rgba));
      file.setFrameBuffer(origin, 1, static_cast<size_t>(w));
      file.readPixels(static_cast<int>(y), static_cast<int>(y + static_cast<int64_t>(rows) - 1));
      uint8_t* dst = out.pixels.data() + row * w * 4;
      for (size_t i = 0; i < rows * w; ++i, dst += 4) {
        const Imf::Rgba& p = band[i];
        dst[0] = tone.colour[p.r.bits()];
        dst[1] = tone.colour[p.g.bits()];
        dst[2] = tone.colour[p.b.bits()];
        dst[3] = tone.alpha[p.a.bits()];
      }
    }
    return out;
  } catch (const std::exception& e) {
    return make_error("OpenEXR: {}", e.what());
  } catch (...) {
    return make_error("OpenEXR: unreadable file");
  }
}

}  // namespace orblib::image_utils
