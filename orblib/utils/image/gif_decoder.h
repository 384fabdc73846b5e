// GIF animation decoding: giflib reads the records and the LZW data; the frames are composed
// here onto a canvas of the logical screen's size, following each frame's disposal mode.
#pragma once

#include <memory>

#include "orblib/io/reader.h"
#include "orblib/utils/image/frame_iterator.h"

namespace orblib::image_utils {

// Reads the GIF header from `reader` and returns the frame iterator over it; the error says
// why the data is not a GIF it can play (not a GIF, no screen size, too large a screen).
Result<std::unique_ptr<FrameIterator>> open_gif_decoder(std::unique_ptr<io::Reader> reader);

}  // namespace orblib::image_utils
