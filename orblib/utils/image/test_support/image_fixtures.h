// Encoders that build image fixtures inside the tests: GIF through giflib, PNG through
// libpng, JPEG through TurboJPEG, WebP (still and animated) through libwebp, and BMP, TGA,
// HDR and PPM through stb_image_write or by hand.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "orblib/utils/image/image_source.h"

namespace orblib::image_utils::test {

// A decoder's input over bytes the test made.
inline ImageSource bytes_source(std::vector<uint8_t> bytes) {
  return ImageSource::shared_bytes(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
}

using Rgb = std::array<uint8_t, 3>;

struct GifFrameSpec {
  uint16_t left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> indexes;  // width x height palette indexes, rows top to bottom
  int disposal = 0;
  int transparent = -1;
  uint16_t delay_cs = 10;
  bool interlace = false;
};

struct GifSpec {
  uint16_t width = 0, height = 0;
  std::vector<Rgb> palette;  // a power of two entries, 2 to 256
  std::vector<GifFrameSpec> frames;
};

std::vector<uint8_t> encode_gif(const GifSpec& desc);
// A GIF of `frames` frames of w x h, frame i filled with palette colour i % 4, delay `delay_cs`.
std::vector<uint8_t> solid_frames_gif(uint16_t w, uint16_t h, int frames, uint16_t delay_cs = 10);
Rgb solid_frames_colour(int frame);

// RGBA pixels of w x h in a pattern that exercises every channel.
std::vector<uint8_t> pattern_rgba(uint32_t w, uint32_t h, bool opaque = false);

std::vector<uint8_t> encode_png(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba);
std::vector<uint8_t> encode_jpeg(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba);
std::vector<uint8_t> encode_webp_lossless(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba);
// A lossless animated WebP; frame i lasts durations_ms[i].
std::vector<uint8_t> encode_webp_anim(uint32_t w, uint32_t h,
                                      const std::vector<std::vector<uint8_t>>& frames,
                                      const std::vector<int>& durations_ms);
std::vector<uint8_t> encode_bmp(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba);
std::vector<uint8_t> encode_tga(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba);
std::vector<uint8_t> encode_hdr(uint32_t w, uint32_t h, const std::vector<float>& rgb);
// A binary PPM (P6) of the RGB channels.
std::vector<uint8_t> encode_ppm(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba);

}  // namespace orblib::image_utils::test
