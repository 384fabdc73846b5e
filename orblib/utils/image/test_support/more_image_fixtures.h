// Fixtures of the further still formats: TIFF and OpenEXR written by their libraries (through
// a temporary file), QOI by qoi.h, ICO and XPM by hand.
#pragma once

#include <cstdint>
#include <vector>

namespace orblib::image_utils::test {

// RGBA 8-bit, unassociated alpha, one strip a row.
std::vector<uint8_t> encode_tiff(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba);
std::vector<uint8_t> encode_qoi(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba);
// Half-float RGBA (linear) with its data window starting at (x0, y0).
std::vector<uint8_t> encode_exr(uint32_t w, uint32_t h, const std::vector<float>& rgba, int x0 = 0,
                                int y0 = 0);

// The bitmap of one ICO entry: a BITMAPINFOHEADER of the doubled height, the palette (bpp
// <= 8: the distinct colours of `rgba`, which must fit), the colour rows bottom-up and the AND
// mask (set where alpha < 128). A 32-bit entry stores alpha unless `zero_alpha`.
std::vector<uint8_t> ico_bmp_entry(uint32_t w, uint32_t h, int bpp,
                                   const std::vector<uint8_t>& rgba, bool zero_alpha = false);
struct IcoEntrySpec {
  uint32_t width, height;  // as the directory states them (256 is written as 0)
  int bpp;
  std::vector<uint8_t> data;  // a PNG file or an ico_bmp_entry
};
std::vector<uint8_t> encode_ico(const std::vector<IcoEntrySpec>& entries, uint16_t type = 1);
// What an ICO bitmap entry of bpp < 32 decodes to: colour kept, alpha from the mask.
std::vector<uint8_t> ico_masked(std::vector<uint8_t> rgba);

// XPM 3 text with two characters a pixel, colours as "#RRGGBB" and "None" for alpha 0 (the
// colour of a transparent pixel is dropped).
std::vector<uint8_t> encode_xpm(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba);

}  // namespace orblib::image_utils::test
