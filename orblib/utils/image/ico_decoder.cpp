// ICO and CUR files: a directory of entries, each a PNG file or a headerless BMP (a
// BITMAPINFOHEADER with the doubled height of the colour rows plus the 1-bit AND mask).
#include <algorithm>
#include <cstring>
#include <optional>

#include "orblib/common/try.h"
#include "orblib/utils/image/more_decoders.h"

namespace orblib::image_utils {

namespace {

std::unexpected<Error> ico_error(std::string_view message) {
  return make_error("ICO: {}", message);
}

// Reads little-endian with no bounds check, so callers must first make sure that at + 1 lies
// inside the span. The bytes 0x10 0x20 give 0x2010.
uint16_t ico_u16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
// Each byte is widened to 32 unsigned bits before its shift; as a promoted int, a top byte of 0x80
// or more would be shifted into the sign bit.
uint32_t ico_u32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// One directory entry after decoding: a stored side of 0 has already become 256, and `offset`
// counts from the start of the file.
struct IcoEntry {
  uint32_t width, height, bit_count, size, offset;
};

// Every extent (header, palette, colour rows, mask rows) is checked against the data before the
// pixel loops, which then index raw pointers. Only the palette index is left to check pixel by
// pixel, because it comes from the pixel data itself.
Result<RgbaImage> decode_ico_bmp(std::span<const uint8_t> d) {
  if (d.size() < 40) return ico_error("truncated bitmap header");
  const uint32_t header_len = ico_u32(d, 0);
  // The header states its own length, and the palette or masks are looked for after that length,
  // so headers longer than 40 bytes are stepped over whole.
  if (header_len < 40 || header_len > d.size()) return ico_error("bad bitmap header size");
  const auto width = static_cast<int32_t>(ico_u32(d, 4));
  const auto doubled = static_cast<int32_t>(ico_u32(d, 8));
  const uint16_t bpp = ico_u16(d, 14);
  const uint32_t compression = ico_u32(d, 16);
  const uint32_t colours_used = ico_u32(d, 32);
  // The height counts the colour rows and the mask rows.
  if (width <= 0 || doubled <= 1) {
    return make_error("ICO: bad bitmap size {}x{}", width, doubled);
  }
  const auto w = static_cast<uint32_t>(width);
  // An odd height rounds down, so 65 gives 32 rows; having refused 1 and below, h is at least 1.
  const auto h = static_cast<uint32_t>(doubled) / 2;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32)
    return make_error("ICO: unsupported bit depth {}", bpp);
  // BI_BITFIELDS with the standard masks is how some writers label 32-bit entries.
  if (compression != 0 && !(compression == 3 && bpp == 32))
    return make_error("ICO: unsupported bitmap compression {}", compression);
  const size_t len = ORB_TRY(checked_rgba_len(w, h));

  size_t pos = header_len;
  uint32_t palette_len = 0;
  if (bpp <= 8) {
    const uint32_t max_colours = 1u << bpp;
    // Zero colours used stands for the full palette of the depth, 16 entries at 4 bits. A smaller
    // count moves the start of the pixel rows, as they follow the palette directly.
    palette_len = colours_used == 0 ? max_colours : colours_used;
    if (palette_len > max_colours) return make_error("ICO: {} palette colours", colours_used);
  } else if (compression == 3) {
    pos += 12;  // the three masks after the header
  }
  const size_t palette_at = pos;
  pos += size_t{palette_len} * 4;
  // Rows are padded to 4 bytes: 5 pixels at 24 bits are 120 bits, and (120 + 31) / 32 * 4 = 16
  // bytes. The 64-bit product matters, since the widest accepted row at 32 bits a pixel would wrap
  // in 32.
  const uint64_t stride = (uint64_t{w} * bpp + 31) / 32 * 4;
  const uint64_t mask_stride = (uint64_t{w} + 31) / 32 * 4;
  const uint64_t colour_end = pos + stride * h;
  const bool has_mask = colour_end + mask_stride * h <= d.size();
  // Only a 32-bit entry may come without its mask. Its stored alpha is then kept as it is, even
  // when it is zero throughout.
  if (colour_end > d.size() || (!has_mask && bpp != 32)) return ico_error("truncated bitmap");
  const size_t mask_at = static_cast<size_t>(colour_end);

  RgbaImage out{w, h, std::vector<uint8_t>(len)};
  bool any_alpha = false;
  for (uint32_t y = 0; y < h; ++y) {
    // Rows are stored bottom-up.
    const uint8_t* row = d.data() + pos + (h - 1 - y) * stride;
    uint8_t* px = out.pixels.data() + size_t{y} * w * 4;
    for (uint32_t x = 0; x < w; ++x, px += 4) {
      if (bpp <= 8) {
        const uint32_t bit = x * bpp;
        // The leftmost pixel sits in the highest bits: at 4 bits, x = 1 gives bit 4 and a shift of
        // 8 - 4 - 4 = 0, the low half of byte 0.
        const uint32_t index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // A palette shorter than the depth allows leaves some indices without an entry, and
        // reading one would take pixel data for a colour.
        if (index >= palette_len) return make_error("ICO: palette index {} out of range", index);
        const uint8_t* c = d.data() + palette_at + index * 4;
        px[0] = c[2], px[1] = c[1], px[2] = c[0], px[3] = 255;
      } else {
        const uint8_t* c = row + x * (bpp / 8);
        px[0] = c[2], px[1] = c[1], px[2] = c[0];
        px[3] = bpp == 32 ? c[3] : 255;
        any_alpha |= bpp == 32 && c[3] != 0;
      }
    }
  }
  // A 32-bit entry with any alpha carries its own; otherwise the mask's set bits are clear.
  if (has_mask && !(bpp == 32 && any_alpha)) {
    // The mask has the same bottom-up order but its own stride, and it overwrites the alpha
    // written by the first pass.
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* row = d.data() + mask_at + (h - 1 - y) * mask_stride;
      uint8_t* px = out.pixels.data() + size_t{y} * w * 4;
      for (uint32_t x = 0; x < w; ++x) {
        const bool clear = (row[x / 8] >> (7 - x % 8)) & 1;
        px[x * 4 + 3] = clear ? 0 : 255;
      }
    }
  }
  return out;
}

}  // namespace

Result<RgbaImage> decode_ico(std::span<const uint8_t> bytes) {
  if (bytes.size() < 6) return ico_error("truncated header");
  const uint16_t type = ico_u16(bytes, 2);
  if (ico_u16(bytes, 0) != 0 || (type != 1 && type != 2)) return ico_error("not an icon file");
  const uint16_t count = ico_u16(bytes, 4);
  if (count == 0) return ico_error("no images");
  // The header takes 6 bytes and each entry 16, so a file of two images needs at least 38.
  if (6 + size_t{count} * 16 > bytes.size()) return ico_error("truncated directory");
  // The entry of largest area, then of highest bit depth; the first of equals.
  std::optional<IcoEntry> best;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = 6 + i * 16;
    IcoEntry e{bytes[at] == 0 ? 256u : bytes[at], bytes[at + 1] == 0 ? 256u : bytes[at + 1],
               ico_u16(bytes, at + 6), ico_u32(bytes, at + 8), ico_u32(bytes, at + 12)};
    if (!best || uint64_t{e.width} * e.height > uint64_t{best->width} * best->height ||
        (uint64_t{e.width} * e.height == uint64_t{best->width} * best->height &&
         e.bit_count > best->bit_count)) {
      best = e;
    }
  }
  // `best` is set here because the count is not zero. The sum is taken in 64 bits, where two
  // 32-bit fields cannot wrap, and the minimum of 8 bytes keeps the signature comparison below
  // inside the data.
  if (uint64_t{best->offset} + best->size > bytes.size() || best->size < 8) {
    return make_error("ICO: image data ({} bytes at {}) past the end of the file", best->size,
                      best->offset);
  }
  const auto data = bytes.subspan(best->offset, best->size);
  if (std::memcmp(data.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
    auto png = decode_still_image(data, ImageFormat::Png);
    // A failure inside the embedded PNG is reported again under the ICO prefix, so the message
    // names the outer file's format.
    if (!png) return ico_error(png.error().message());
    return png;
  }
  return decode_ico_bmp(data);
}

}  // namespace orblib::image_utils
