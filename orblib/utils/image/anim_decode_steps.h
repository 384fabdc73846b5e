// The decoder side of an animated image's playback: the opened frame decoder with the source
// it can be reopened from, the current frame and the frame counters, and the two blocking
// steps the decode task runs on them (next frame; seek to frame n). Everything here is
// guarded by its own mutex, held only by these steps, so that the owner setting a command
// never waits for a frame to decode.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "orblib/utils/image/anim_image_decoder.h"

namespace orblib::image_utils {

// The delay given with an empty frame (seek to frame 0).
inline constexpr uint64_t kEmptyFrameDelayNs = 100'000'000;

// How long a frame stays up: delays under 20 ms count as 100 ms, as common viewers do, so
// a file of zero delays cannot make playback spin.
constexpr uint64_t anim_frame_pause_ns(uint64_t delay_ns) {
  return delay_ns < 20'000'000 ? 100'000'000 : delay_ns;
}

class AnimDecodeSteps {
 public:
  AnimDecodeSteps(std::unique_ptr<FrameIterator> decoder, ImageSource source, AnimKind kind)
      : decoder_(std::move(decoder)), source_(std::move(source)), kind_(kind) {}

  // Blocking. Decodes the next frame; a frame becomes the current one and counts.
  FrameStep play_step();
  // Blocking. Makes frame n (counted from 1) the current one, reopening the decoder when n
  // lies behind the frames decoded so far. Errors: the reopen's, the codec's, or
  // "Frame {n} not available (total frames: {count})"; frames decoded on the way stay.
  std::optional<FrameStepError> seek_step(uint64_t n);
  // The current frame, or an empty one (no pixels, 100 ms) before the first.
  AnimFrame current_frame();
  // Blocking. Opens the decoder again from the start, for playing the animation once more.
  Result<void> reopen();

 private:
  Result<void> reopen_locked();

  std::mutex mu_;
  std::unique_ptr<FrameIterator> decoder_;  // null once its frames ran out
  ImageSource source_;
  AnimKind kind_;
  std::optional<AnimFrame> current_;
  uint64_t next_index_ = 0;  // frames decoded since the decoder was opened
  uint64_t decoded_ = 0;     // frames decoded
};

}  // namespace orblib::image_utils
