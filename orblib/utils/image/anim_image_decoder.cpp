/*
 * Recognises animated images by their leading bytes, opens the matching codec over a buffered
 * reader and turns codec results into playback steps. Probing and opening each take their own
 * reader from the source, so the probe uses up none of the decoder's input. The decoder pointer
 * carries the end state: it becomes null when the frames run out.
 */
#include "orblib/utils/image/anim_image_decoder.h"

#include <array>
#include <cstring>

#include "orblib/common/try.h"
#include "orblib/utils/image/buf_reader.h"
#include "orblib/utils/image/gif_decoder.h"
#include "orblib/utils/image/webp_decoder.h"

namespace orblib::image_utils {

namespace {

// Enough for "RIFF" + size + "WEBP"; GIF needs only the first four.
constexpr size_t kProbeLen = 12;

}  // namespace

Result<AnimKind> anim_kind_probe(const ImageSource& src) {
  auto reader = ORB_TRY(src.open_reader());
  std::array<uint8_t, kProbeLen> head{};
  auto read = reader->read_exact(head);
  if (!read) return std::unexpected(Error(read.error()));
  if (std::memcmp(head.data(), "GIF8", 4) == 0) return AnimKind::Gif;
  // Bytes 4 to 7 hold the RIFF size, which differs between files and is not compared.
  if (std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WEBP", 4) == 0) {
    return AnimKind::WebP;
  }
  return AnimKind::None;
}

Result<std::unique_ptr<FrameIterator>> anim_decoder_open(const ImageSource& src, bool webp) {
  auto reader = std::make_unique<BufReader>(ORB_TRY(src.open_reader()));
  return webp ? open_webp_decoder(std::move(reader)) : open_gif_decoder(std::move(reader));
}

FrameStep anim_frame_step(std::unique_ptr<FrameIterator>& decoder) {
  if (!decoder) return FrameStepEnd{};
  auto next = decoder->next();
  if (!next) return FrameStepError{fmt::format("decode error: {}", next.error())};
  // The outer result carries a codec error, the inner optional the end of the frames.
  if (!*next) {
    decoder.reset();
    return FrameStepEnd{};
  }
  CodecFrame& f = **next;
  return AnimFrame{f.width, f.height,
                   std::make_shared<const std::vector<uint8_t>>(std::move(f.rgba)),
                   f.delay.to_nanos()};
}

}  // namespace orblib::image_utils
