/*
 * Turns WebP bytes into a sequence of full-canvas RGBA frames with delays. Both entry points go
 * through open_over, which builds the decoder on the heap and hands it out only after open() has
 * succeeded. After that each next() call advances libwebp's own decoder by one frame, so frames
 * come strictly in order. The bytes must stay in place as long as the iterator lives.
 */
#include "orblib/utils/image/webp_decoder.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include "orblib/common/try.h"
#include "orblib/utils/image/image_utils.h"

namespace orblib::image_utils {

namespace {

class WebPDecoder final : public FrameIterator {
 public:
  // A non-empty `owned` wins over `bytes`. bytes_ is set from owned_, so owned_ must stay declared
  // before it.
  WebPDecoder(std::vector<uint8_t> owned, std::span<const uint8_t> bytes)
      : owned_(std::move(owned)),
        bytes_(owned_.empty() ? bytes : std::span<const uint8_t>(owned_)) {}
  ~WebPDecoder() override {
    if (dec_) WebPAnimDecoderDelete(dec_);
  }
  // A copy would delete dec_ twice and view the other object's buffer.
  WebPDecoder(const WebPDecoder&) = delete;
  WebPDecoder& operator=(const WebPDecoder&) = delete;

  Result<void> open();
  Result<std::optional<CodecFrame>> next() override;

 private:
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> bytes_;  // libwebp keeps pointers into it
  WebPAnimDecoder* dec_ = nullptr;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  size_t frame_len_ = 0;
  int prev_timestamp_ = 0;
};

Result<void> WebPDecoder::open() {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(bytes_.data(), bytes_.size(), &features);
  if (status != VP8_STATUS_OK)
    return make_error("invalid WebP data (status {})", static_cast<int>(status));
  // The decoder allocates its canvas itself; refuse sizes we would not allocate.
  frame_len_ = ORB_TRY(checked_rgba_len(static_cast<uint32_t>(features.width),
                                        static_cast<uint32_t>(features.height)));
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return make_error("libwebp version mismatch");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data{bytes_.data(), bytes_.size()};
  dec_ = WebPAnimDecoderNew(&data, &options);
  if (!dec_) return make_error("invalid or truncated WebP data");
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(dec_, &info)) return make_error("invalid WebP data");
  width_ = info.canvas_width;
  height_ = info.canvas_height;
  // Computed again from the canvas the decoder reports, because next() copies this many bytes out
  // of its buffer.
  frame_len_ = ORB_TRY(checked_rgba_len(width_, height_));
  return {};
}

Result<std::optional<CodecFrame>> WebPDecoder::next() {
  // The end is a success holding an empty optional, distinct from an error.
  if (!WebPAnimDecoderHasMoreFrames(dec_)) return std::optional<CodecFrame>();
  uint8_t* buf = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(dec_, &buf, &timestamp) || !buf) {
    return make_error("failed to decode WebP frame");
  }
  // Timestamps mark where each frame ends; the delay is the step between them.
  const int delay_ms = timestamp > prev_timestamp_ ? timestamp - prev_timestamp_ : 0;
  // End times 100, 250, 250 give delays of 100, 150 and 0 ms.
  prev_timestamp_ = timestamp;
  // The pixels are copied because buf belongs to the decoder, which reuses it for the next frame.
  CodecFrame frame{width_, height_, std::vector<uint8_t>(buf, buf + frame_len_),
                   DelayRatio{static_cast<uint32_t>(delay_ms), 1}};
  return std::optional<CodecFrame>(std::move(frame));
}

Result<std::unique_ptr<FrameIterator>> open_over(std::vector<uint8_t> owned,
                                                 std::span<const uint8_t> bytes) {
  auto dec = std::make_unique<WebPDecoder>(std::move(owned), bytes);
  ORB_TRY(dec->open());
  return std::unique_ptr<FrameIterator>(std::move(dec));
}

}  // namespace

Result<std::unique_ptr<FrameIterator>> open_webp_decoder(std::unique_ptr<io::Reader> reader) {
  std::vector<uint8_t> bytes;
  auto n = reader->read_to_end(bytes);
  if (!n) return std::unexpected(Error(n.error()));
  // An empty vector tells the constructor to use the borrowed span, so it is refused here.
  if (bytes.empty()) return make_error("invalid WebP data (empty)");
  return open_over(std::move(bytes), {});
}

Result<std::unique_ptr<FrameIterator>> open_webp_decoder(std::span<const uint8_t> bytes) {
  return open_over({}, bytes);
}

}  // namespace orblib::image_utils
