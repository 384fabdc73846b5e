/*
 * Drives the playback steps over small GIFs in which each frame has one solid colour, so the first
 * pixel tells which frame is current. The tests play to the end and reopen, seek in both
 * directions and past the end, and make a reopen fail. Seek targets count from 1 but the fixture's
 * colours from 0, so frame n shows colour n - 1.
 */
#include "orblib/utils/image/anim_decode_steps.h"

#include <gtest/gtest.h>

#include <fstream>

#include "orblib/utils/image/test_support/image_fixtures.h"

namespace orblib::image_utils {
namespace {

AnimDecodeSteps open_steps(int frames) {
  auto src = ImageSource::shared_bytes(
      std::make_shared<const std::vector<uint8_t>>(test::solid_frames_gif(2, 2, frames)));
  // The decoder is opened before src is moved into the steps, which keep the source for later
  // reopens.
  auto dec = anim_decoder_open(src, false).value();
  return AnimDecodeSteps(std::move(dec), std::move(src), AnimKind::Gif);
}

test::Rgb first_pixel(const AnimFrame& f) {
  return {(*f.pixels)[0], (*f.pixels)[1], (*f.pixels)[2]};
}

TEST(AnimDecodeSteps, PlayStepsMakeEachFrameCurrentUntilTheEnd) {
  auto steps = open_steps(3);
  EXPECT_TRUE(steps.current_frame().pixels->empty());
  // Before the first decode there is no current frame, so the stand-by frame with
  // kEmptyFrameDelayNs is returned; its pixel pointer is set, which makes the dereference above
  // valid.
  EXPECT_EQ(steps.current_frame().delay_ns, 100'000'000u);
  for (int i = 0; i < 3; ++i) {
    FrameStep s = steps.play_step();
    ASSERT_TRUE(std::holds_alternative<AnimFrame>(s));
    EXPECT_EQ(first_pixel(steps.current_frame()), test::solid_frames_colour(i));
  }
  EXPECT_TRUE(std::holds_alternative<FrameStepEnd>(steps.play_step()));
  // The exhausted decoder was dropped: playing again ends at once, the last frame stays.
  EXPECT_TRUE(std::holds_alternative<FrameStepEnd>(steps.play_step()));
  EXPECT_EQ(first_pixel(steps.current_frame()), test::solid_frames_colour(2));
  // Until the owner reopens it.
  ASSERT_TRUE(steps.reopen().has_value());
  // Reopening cleared the current frame and the counters, so this step decodes the first frame
  // again.
  ASSERT_TRUE(std::holds_alternative<AnimFrame>(steps.play_step()));
  EXPECT_EQ(first_pixel(steps.current_frame()), test::solid_frames_colour(0));
}

TEST(AnimDecodeSteps, SeekingBackReopensAndSeekingPastTheEndNamesTheCount) {
  auto steps = open_steps(5);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(std::holds_alternative<AnimFrame>(steps.play_step()));
  // Frame 2 lies behind: reopen and decode two frames.
  EXPECT_EQ(steps.seek_step(2), std::nullopt);
  EXPECT_EQ(first_pixel(steps.current_frame()), test::solid_frames_colour(1));
  // Forward from there without a reopen.
  EXPECT_EQ(steps.seek_step(4), std::nullopt);
  EXPECT_EQ(first_pixel(steps.current_frame()), test::solid_frames_colour(3));
  // Four frames are decoded by now, so the seek decodes the fifth and then meets the end, which
  // yields the count of 5.
  auto err = steps.seek_step(7);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "Frame 7 not available (total frames: 5)");
  // The frames decoded on the way remain the current ones.
  EXPECT_EQ(first_pixel(steps.current_frame()), test::solid_frames_colour(4));
  // Frame 0 reopens and leaves no current frame.
  EXPECT_EQ(steps.seek_step(0), std::nullopt);
  EXPECT_TRUE(steps.current_frame().pixels->empty());
}

TEST(AnimDecodeSteps, AFailedReopenIsTheSeeksError) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "anim_steps";
  std::filesystem::create_directories(dir);
  const auto path = dir / "gone.gif";
  const auto gif = test::solid_frames_gif(2, 2, 3);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(gif.data()), static_cast<long>(gif.size()));
  auto src = ImageSource::path(path);
  AnimDecodeSteps steps(anim_decoder_open(src, false).value(), src, AnimKind::Gif);
  // Two frames have to be decoded first: a seek to 1 reopens only because 1 is less than 2.
  ASSERT_TRUE(std::holds_alternative<AnimFrame>(steps.play_step()));
  ASSERT_TRUE(std::holds_alternative<AnimFrame>(steps.play_step()));
  // The file goes away only after the decoder was opened and used, so the failure can come from
  // nothing but the reopen inside the seek.
  std::filesystem::remove(path);
  auto err = steps.seek_step(1);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, path.string() + ": No such file or directory");
}

}  // namespace
}  // namespace orblib::image_utils
