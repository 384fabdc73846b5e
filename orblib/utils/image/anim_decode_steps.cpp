/*
 * Runs the blocking playback steps of an animation, each under the same mutex. Playing advances by
 * one frame, while seeking decodes forward until the count of frames since the last open reaches
 * the target. That count alone decides whether a seek can go on or must reopen first.
 */
#include "orblib/utils/image/anim_decode_steps.h"

#include "orblib/common/try.h"

namespace orblib::image_utils {

FrameStep AnimDecodeSteps::play_step() {
  std::lock_guard lock(mu_);
  FrameStep step = anim_frame_step(decoder_);
  if (const auto* f = std::get_if<AnimFrame>(&step)) {
    current_ = *f;
    ++next_index_;
    ++decoded_;
  }
  return step;
}

// The caller holds mu_, which one thread cannot lock twice. The frame and counters are reset only
// after the open succeeded.
Result<void> AnimDecodeSteps::reopen_locked() {
  decoder_ = ORB_TRY(anim_decoder_open(source_, kind_ == AnimKind::WebP));
  current_.reset();
  next_index_ = 0;
  decoded_ = 0;
  return {};
}

Result<void> AnimDecodeSteps::reopen() {
  std::lock_guard lock(mu_);
  return reopen_locked();
}

std::optional<FrameStepError> AnimDecodeSteps::seek_step(uint64_t n) {
  std::lock_guard lock(mu_);
  if (n < decoded_) {
    if (auto r = reopen_locked(); !r) return FrameStepError{r.error().message()};
  }
  for (uint64_t i = decoded_; i < n; ++i) {
    FrameStep step = anim_frame_step(decoder_);
    if (auto* err = std::get_if<FrameStepError>(&step)) return std::move(*err);
    if (std::holds_alternative<FrameStepEnd>(step)) {
      // Here i frames came before the end, so i is the total: seeking 7 among five frames stops at
      // i = 5.
      return FrameStepError{fmt::format("Frame {} not available (total frames: {})", n, i)};
    }
    current_ = std::get<AnimFrame>(std::move(step));
    next_index_ = decoded_ = i + 1;
  }
  return std::nullopt;
}

AnimFrame AnimDecodeSteps::current_frame() {
  std::lock_guard lock(mu_);
  if (current_) return *current_;
  return AnimFrame{0, 0, std::make_shared<const std::vector<uint8_t>>(), kEmptyFrameDelayNs};
}

}  // namespace orblib::image_utils
