// Playback of one animated image: an async task that decodes frames on the runtime's
// blocking threads, hands each frame with its delay to a receiver, and waits the delay before
// the next, reacting at once to a new command and within a second to a stop.
//
//   auto anim = ORB_TRY(AnimImgDecodeTask::start(src, [](FrameStep ev) { ... }));
//   anim.play();          // frames, then the end
//   anim.show_frame(3);   // frame 3 (from 1), or "Frame 3 not available (total frames: 2)"
//   anim.stop();          // also done when `anim` is dropped
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "orblib/sync/que_notifier.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/task.h"
#include "orblib/utils/image/anim_decode_steps.h"

namespace orblib::image_utils {

// Given every event of the playback: a frame, the end of the frames, or an error message.
// Called from the decode task, one event at a time, with no lock of the playback held.
using AnimReceiver = std::move_only_function<void(FrameStep)>;

enum class AnimCommandKind : uint8_t { None, Play, ShowFrame };

struct AnimCommand {
  AnimCommandKind kind = AnimCommandKind::None;
  uint64_t frame = 0;  // of ShowFrame, counted from 1
};

// What the owner sets and the decode task reads; held under the tiny lock for a copy only.
struct AnimControl {
  AnimCommand command;
  uint64_t command_seq = 0;  // + 1 per command set, so the task clears only the one it ran
  bool stop = false;
  uint64_t cycle = 0;  // + 1 per change the task must look at
};

struct AnimTaskOptions {
  // Longest wait between two looks at the stop flag while a frame's delay runs.
  std::chrono::nanoseconds stop_check_interval = std::chrono::seconds(1);
};

// The state shared by the owner and the decode task.
struct AnimTaskShared {
  AnimTaskShared(std::unique_ptr<FrameIterator> decoder, ImageSource source, AnimKind kind,
                 AnimReceiver r, AnimTaskOptions o)
      : steps(std::move(decoder), std::move(source), kind), receiver(std::move(r)), options(o) {}

  TinyLockRaw<AnimControl> control;
  // The decoder side, behind its own lock: a command never waits for a decode.
  AnimDecodeSteps steps;
  AnimReceiver receiver;  // touched by the decode task only
  QueNotifier wake;       // notified after every change of `control`
  AnimTaskOptions options;
};

class AnimImgDecodeTask {
 public:
  // Probes and opens the source and spawns the decode task, which waits for a command.
  // Errors: the source's or the codec's, or "not an animated image".
  static Result<AnimImgDecodeTask> start(const ImageSource& src, AnimReceiver receiver,
                                         AnimTaskOptions options = {});

  AnimImgDecodeTask(AnimImgDecodeTask&&) noexcept = default;
  AnimImgDecodeTask& operator=(AnimImgDecodeTask&&) noexcept;
  // Stops the task.
  ~AnimImgDecodeTask();

  // Decode and deliver frames one after another, each after the previous frame's delay.
  void play();
  // Deliver frame n (from 1; 0 gives an empty frame).
  void show_frame(uint64_t n);
  // The task ends at its next look at the flag.
  void stop();
  // Blocking. Opens the decoder again, so that a played-out animation can play once more.
  Result<void> reopen();

  // The decode task's handle; awaiting it waits for the task to end.
  Task<void>& task() { return task_; }

  std::shared_ptr<AnimTaskShared> st;

 private:
  AnimImgDecodeTask(std::shared_ptr<AnimTaskShared> shared, Task<void> task)
      : st(std::move(shared)), task_(std::move(task)) {}
  void set(AnimCommand command);

  Task<void> task_;
};

// The decode task's loop over a shared state; `AnimImgDecodeTask::start` spawns it.
Future<void> anim_decode_loop(std::shared_ptr<AnimTaskShared> st);

}  // namespace orblib::image_utils
