// Animated GIF and WebP images: tell an animation from its first bytes, open a frame decoder
// over an 8 KiB buffered reader, and step through its frames.
//
//   auto kind = ORB_TRY(anim_kind_probe(src));
//   if (kind != AnimKind::None) {
//     auto dec = ORB_TRY(anim_decoder_open(src, kind == AnimKind::WebP));
//     FrameStep step = anim_frame_step(dec);  // a frame, the end, or an error
//   }
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "orblib/utils/image/frame_iterator.h"
#include "orblib/utils/image/image_source.h"

namespace orblib::image_utils {

enum class AnimKind : uint8_t { None, Gif, WebP };

// One decoded frame as the players see it; the pixels are shared, never changed.
struct AnimFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  std::shared_ptr<const std::vector<uint8_t>> pixels;  // RGBA, width x height x 4 bytes
  uint64_t delay_ns = 0;
};

struct FrameStepEnd {};
struct FrameStepError {
  std::string message;
};
// What one step gives: a frame, the end of the frames, or an error message.
using FrameStep = std::variant<AnimFrame, FrameStepEnd, FrameStepError>;

// Reads the first 12 bytes of the source: "GIF8" gives Gif; "RIFF", 4 size bytes, "WEBP"
// gives WebP; anything else None. A source that cannot be opened or is shorter than 12
// bytes gives the reader's error.
Result<AnimKind> anim_kind_probe(const ImageSource& src);

// Opens the source again and the WebP (webp set) or GIF decoder over a BufReader on it.
Result<std::unique_ptr<FrameIterator>> anim_decoder_open(const ImageSource& src, bool webp);

// The next frame of `decoder`. When the frames run out the decoder is dropped (set to null)
// and every later step gives the end; a codec error gives "decode error: {}" and leaves the
// decoder in place.
FrameStep anim_frame_step(std::unique_ptr<FrameIterator>& decoder);

}  // namespace orblib::image_utils
