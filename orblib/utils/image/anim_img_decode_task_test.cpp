#include "orblib/utils/image/anim_img_decode_task.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "orblib/io/mem_reader.h"
#include "orblib/task/block_on.h"
#include "orblib/utils/image/test_support/image_fixtures.h"

namespace orblib::image_utils {
namespace {

using namespace std::chrono_literals;

// The longest delay a GIF frame can carry: 655.35 s. A test that waits for an event past
// such a delay would hang, so passing proves the delay was cut short.
constexpr uint16_t kEndlessDelayCs = 65535;

// Records the events the decode task delivers; the test thread waits for a count.
class Events {
 public:
  AnimReceiver receiver() {
    return [this](FrameStep ev) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(ev));
      cv_.notify_all();
    };
  }
  // Waits for `n` events in all (a guard of one minute against a hang) and returns them.
  std::vector<FrameStep> wait_for(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FrameStep> events_;
};

using test::bytes_source;

test::Rgb first_pixel(const FrameStep& ev) {
  const auto& px = *std::get<AnimFrame>(ev).pixels;
  return {px[0], px[1], px[2]};
}

void wait_end(AnimImgDecodeTask& anim) {
  block_on_leaf(anim.task());
}

TEST(AnimImgDecodeTask, PlayingGivesEveryFrameThenOneEndAndAgainAnEndAtOnce) {
  Events events;
  auto anim =
      AnimImgDecodeTask::start(bytes_source(test::solid_frames_gif(3, 2, 3, 2)), events.receiver())
          .value();
  anim.play();
  auto got = events.wait_for(4);
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(std::holds_alternative<AnimFrame>(got[static_cast<size_t>(i)]));
    EXPECT_EQ(first_pixel(got[static_cast<size_t>(i)]), test::solid_frames_colour(i));
    EXPECT_EQ(std::get<AnimFrame>(got[static_cast<size_t>(i)]).delay_ns, 20'000'000u);
  }
  EXPECT_TRUE(std::holds_alternative<FrameStepEnd>(got[3]));
  // The decoder was dropped at the end.
  anim.play();
  got = events.wait_for(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<FrameStepEnd>(got[4]));
  // Reopened by the owner, it plays again.
  ASSERT_TRUE(anim.reopen().has_value());
  anim.play();
  got = events.wait_for(9);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(first_pixel(got[5]), test::solid_frames_colour(0));
  EXPECT_TRUE(std::holds_alternative<FrameStepEnd>(got[8]));
  anim.stop();
  wait_end(anim);
}

TEST(AnimImgDecodeTask, ShowFrameSeeksAndNamesMissingFrames) {
  Events events;
  auto anim =
      AnimImgDecodeTask::start(bytes_source(test::solid_frames_gif(2, 2, 5)), events.receiver())
          .value();
  anim.show_frame(7);
  auto got = events.wait_for(1);
  ASSERT_TRUE(std::holds_alternative<FrameStepError>(got[0]));
  EXPECT_EQ(std::get<FrameStepError>(got[0]).message, "Frame 7 not available (total frames: 5)");
  anim.show_frame(2);
  got = events.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(first_pixel(got[1]), test::solid_frames_colour(1));
  anim.show_frame(0);
  got = events.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(std::get<AnimFrame>(got[2]).pixels->empty());
  EXPECT_EQ(std::get<AnimFrame>(got[2]).delay_ns, 100'000'000u);
  anim.stop();
  wait_end(anim);
}

TEST(AnimImgDecodeTask, APlayCommandCutsALongDelayShort) {
  Events events;
  auto anim = AnimImgDecodeTask::start(
                  bytes_source(test::solid_frames_gif(2, 2, 2, kEndlessDelayCs)), events.receiver())
                  .value();
  anim.play();
  ASSERT_EQ(events.wait_for(1).size(), 1u);
  anim.play();
  auto got = events.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(first_pixel(got[1]), test::solid_frames_colour(1));
}

TEST(AnimImgDecodeTask, AStopDuringADelayIsSeenWithoutANotification) {
  Events events;
  // The default look at the stop flag once a second.
  auto anim = AnimImgDecodeTask::start(
                  bytes_source(test::solid_frames_gif(2, 2, 2, kEndlessDelayCs)), events.receiver())
                  .value();
  anim.play();
  ASSERT_EQ(events.wait_for(1).size(), 1u);
  anim.st->control.lock()->stop = true;  // no notify
  wait_end(anim);
  EXPECT_EQ(events.wait_for(1).size(), 1u);
}

TEST(AnimImgDecodeTask, DroppingTheHandleEndsTheTask) {
  Events events;
  auto anim = std::make_optional(
      AnimImgDecodeTask::start(bytes_source(test::solid_frames_gif(2, 2, 2, kEndlessDelayCs)),
                               events.receiver())
          .value());
  anim->play();
  ASSERT_EQ(events.wait_for(1).size(), 1u);
  Task<void> task = std::move(anim->task());
  anim.reset();
  block_on_leaf(task);
  EXPECT_EQ(events.wait_for(1).size(), 1u);
}

TEST(AnimImgDecodeTask, ADecodeErrorStopsPlayingAndTheTaskWaits) {
  Events events;
  const auto gif = test::solid_frames_gif(16, 16, 3, 1);
  auto cut =
      std::vector<uint8_t>(gif.begin(), gif.begin() + static_cast<long>(gif.size() * 6 / 10));
  auto anim = AnimImgDecodeTask::start(bytes_source(cut), events.receiver()).value();
  anim.play();
  auto got = events.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<AnimFrame>(got[0]));
  ASSERT_TRUE(std::holds_alternative<FrameStepError>(got[1]));
  EXPECT_TRUE(std::get<FrameStepError>(got[1]).message.starts_with("decode error: "));
  // The command was cleared: the frame decoded before the error is still the one shown.
  anim.show_frame(1);
  got = events.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(first_pixel(got[2]), test::solid_frames_colour(0));
}

TEST(AnimImgDecodeTask, WebPPlaysThroughTheSameTask) {
  Events events;
  const auto a = test::pattern_rgba(4, 4, true);
  auto b = a;
  b[0] ^= 0xFF;  // the encoder merges identical frames
  const auto webp = test::encode_webp_anim(4, 4, {a, b}, {20, 30});
  auto anim = AnimImgDecodeTask::start(bytes_source(webp), events.receiver()).value();
  anim.play();
  auto got = events.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<AnimFrame>(got[1]).delay_ns, 30'000'000u);
  EXPECT_TRUE(std::holds_alternative<FrameStepEnd>(got[2]));
}

// Readers over shared bytes that stop before byte `gate_at` until the gate opens, so a test
// can hold a decode step in the middle of its work.
class GatedFactory final : public ReaderFactory {
 public:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool reached = false;
  };
  GatedFactory(std::shared_ptr<const std::vector<uint8_t>> bytes, size_t gate_at,
               std::shared_ptr<Gate> gate)
      : bytes_(std::move(bytes)), gate_at_(gate_at), gate_(std::move(gate)) {}

  Result<std::unique_ptr<io::Reader>> open() override {
    return std::unique_ptr<io::Reader>(std::make_unique<GatedReader>(bytes_, gate_at_, gate_));
  }
  std::unique_ptr<ReaderFactory> clone() const override {
    return std::make_unique<GatedFactory>(bytes_, gate_at_, gate_);
  }

 private:
  class GatedReader final : public io::Reader {
   public:
    GatedReader(std::shared_ptr<const std::vector<uint8_t>> bytes, size_t gate_at,
                std::shared_ptr<Gate> gate)
        : inner_(bytes), gate_at_(gate_at), gate_(std::move(gate)) {}
    io::IoResult<size_t> read(std::span<uint8_t> buf) override {
      if (pos_ >= gate_at_) {
        std::unique_lock lock(gate_->mu);
        gate_->reached = true;
        gate_->cv.notify_all();
        gate_->cv.wait(lock, [&] { return gate_->open; });
      } else if (pos_ + buf.size() > gate_at_) {
        buf = buf.first(gate_at_ - pos_);
      }
      auto n = inner_.read(buf);
      if (n) pos_ += *n;
      return n;
    }
    io::IoResult<uint64_t> seek(io::SeekFrom to) override {
      auto at = inner_.seek(to);
      if (at) pos_ = *at;
      return at;
    }

   private:
    SharedBytesReader inner_;
    size_t pos_ = 0;
    size_t gate_at_;
    std::shared_ptr<Gate> gate_;
  };

  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  size_t gate_at_;
  std::shared_ptr<Gate> gate_;
};

TEST(AnimImgDecodeTask, CommandsNeverWaitForADecodeInProgress) {
  Events events;
  auto gif = std::make_shared<const std::vector<uint8_t>>(test::solid_frames_gif(8, 8, 3, 1));
  auto gate = std::make_shared<GatedFactory::Gate>();
  // Past the header and colour table: the first frame's pixel data waits at the gate.
  auto src = ImageSource::factory(std::make_unique<GatedFactory>(gif, 40, gate));
  auto anim = AnimImgDecodeTask::start(src, events.receiver()).value();
  anim.play();
  {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->reached; });
  }
  // The play step is stuck inside the codec. Had it held the command lock, these would spin
  // until the gate opens, which only happens after they return.
  anim.show_frame(2);
  anim.play();
  anim.stop();
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  wait_end(anim);
  EXPECT_LE(events.wait_for(1).size(), 1u);
}

TEST(AnimImgDecodeTask, StillImagesAndBadSourcesSpawnNothing) {
  Events events;
  auto png = AnimImgDecodeTask::start(bytes_source(test::encode_png(1, 1, {0, 0, 0, 255})),
                                      events.receiver());
  ASSERT_FALSE(png.has_value());
  EXPECT_EQ(png.error().message(), "not an animated image");
  EXPECT_FALSE(AnimImgDecodeTask::start(ImageSource::path("/nonexistent/a.gif"), events.receiver())
                   .has_value());
  EXPECT_FALSE(
      AnimImgDecodeTask::start(bytes_source({'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0}),
                               events.receiver())
          .has_value());
}

}  // namespace
}  // namespace orblib::image_utils
