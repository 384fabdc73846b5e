// WebP animation decoding through libwebp's animation decoder, which demuxes the frames and
// composes them onto the canvas itself. A still WebP plays as one frame.
#pragma once

#include <memory>
#include <span>

#include "orblib/io/reader.h"
#include "orblib/utils/image/frame_iterator.h"

namespace orblib::image_utils {

// Reads all of `reader` (libwebp demuxes from memory) and returns the frame iterator.
Result<std::unique_ptr<FrameIterator>> open_webp_decoder(std::unique_ptr<io::Reader> reader);
// The same over bytes that outlive the iterator.
Result<std::unique_ptr<FrameIterator>> open_webp_decoder(std::span<const uint8_t> bytes);

}  // namespace orblib::image_utils
