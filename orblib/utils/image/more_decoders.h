// Decoders of the still formats beyond the common web ones: ICO and cursors (PNG or BMP
// entries, read here), TIFF (libtiff), QOI (qoi.h), OpenEXR (tone-mapped like HDR) and XPM
// (libXpm, after our own check of its header). Each checks the declared size against the RGBA
// budget before anything is allocated for the pixels. `decode_still_image` dispatches here;
// the icon-theme scan calls `decode_xpm` directly.
#pragma once

#include <cstdint>
#include <span>

#include "orblib/utils/image/still_image.h"

namespace orblib::image_utils {

Result<RgbaImage> decode_ico(std::span<const uint8_t> bytes);
Result<RgbaImage> decode_tiff(std::span<const uint8_t> bytes);
Result<RgbaImage> decode_qoi(std::span<const uint8_t> bytes);
Result<RgbaImage> decode_exr(std::span<const uint8_t> bytes);
// An XPM 3 file ("/* XPM */" and a C array of strings). Colours are "#" hex forms, "None"
// (transparent) or names from X11's rgb.txt; an unknown name, or every name when rgb.txt is
// missing, gives black and one warning per image.
Result<RgbaImage> decode_xpm(std::span<const uint8_t> bytes);

// The tone conversion of high-dynamic-range samples to 8 bits that HDR files get: gamma 2.2
// for colour, linear alpha, clamped (NaN and negatives to 0).
uint8_t hdr_colour_to_u8(float linear);
uint8_t hdr_alpha_to_u8(float alpha);

}  // namespace orblib::image_utils
