#include "orblib/utils/image/anim_img_decode_task.h"

#include <algorithm>

#include "orblib/common/try.h"
#include "orblib/task/timer.h"

namespace orblib::image_utils {

// Every awaited future and leaf below is a named local: with g++ 12, temporaries awaited
// inside a condition corrupted the state they released (a notifier's lock), named locals not.
namespace {

// Ready with true when a change was signalled, false when the timer ran out first.
class WakeOrTimeout {
 public:
  WakeOrTimeout(QueWaiter waiter, task::Sleep sleep)
      : waiter_(std::move(waiter)), sleep_(std::move(sleep)) {}

  Poll<bool> poll(Context& cx) {
    if (waiter_.poll(cx).is_ready()) return true;
    if (sleep_.poll(cx).is_ready()) return false;
    return kPending;
  }

 private:
  QueWaiter waiter_;
  task::Sleep sleep_;
};

struct Snapshot {
  AnimCommand command;
  uint64_t command_seq = 0;
  bool stop = false;
  uint64_t cycle = 0;
};

Snapshot read_control(AnimTaskShared& st) {
  auto g = st.control.lock();
  return {g->command, g->command_seq, g->stop, g->cycle};
}

// Clears the command the task has just carried out, unless the owner set another meanwhile.
void clear_command(AnimTaskShared& st, uint64_t seq) {
  auto g = st.control.lock();
  if (g->command_seq == seq) g->command = {};
}

// Waits until the control changes after `seen`, or until `timeout` (nullopt: no limit).
// True when it changed. The waiter is registered before the cycle is read, so a change
// that lands in between still wakes it.
Future<bool> wait_change(std::shared_ptr<AnimTaskShared> st, uint64_t seen,
                         std::optional<std::chrono::nanoseconds> timeout) {
  for (;;) {
    QueWaiter waiter = st->wake.register_waiter();
    if (read_control(*st).cycle != seen) co_return true;
    if (!timeout) {
      co_await waiter;
      continue;  // look at the cycle again: a wake-up is a hint
    }
    WakeOrTimeout wait(std::move(waiter), task::sleep_for(*timeout));
    const bool woken = co_await wait;
    co_return woken || read_control(*st).cycle != seen;
  }
}

}  // namespace

Future<void> anim_decode_loop(std::shared_ptr<AnimTaskShared> st) {
  for (;;) {
    const Snapshot snap = read_control(*st);
    if (snap.stop) co_return;
    switch (snap.command.kind) {
      case AnimCommandKind::None: {
        auto change = wait_change(st, snap.cycle, std::nullopt);
        co_await change;
        break;
      }

      case AnimCommandKind::ShowFrame: {
        const uint64_t n = snap.command.frame;
        auto seek = task::spawn_blocking([st, n] { return st->steps.seek_step(n); });
        auto err = co_await seek;
        clear_command(*st, snap.command_seq);
        if (err) {
          st->receiver(std::move(*err));
        } else {
          st->receiver(st->steps.current_frame());
        }
        break;
      }

      case AnimCommandKind::Play: {
        auto play = task::spawn_blocking([st] { return st->steps.play_step(); });
        FrameStep step = co_await play;
        if (!std::holds_alternative<AnimFrame>(step)) {
          clear_command(*st, snap.command_seq);
          st->receiver(std::move(step));
          break;
        }
        const auto delay =
            std::chrono::nanoseconds(anim_frame_pause_ns(std::get<AnimFrame>(step).delay_ns));
        st->receiver(std::move(step));
        // The delay runs from the hand-over. A change since the command was read (a new
        // command, a stop, also one made while the frame decoded) ends it at once; the stop
        // flag is also read at least once per stop_check_interval.
        const auto start = task::Clock::now();
        for (;;) {
          if (read_control(*st).stop) co_return;
          const auto elapsed = task::Clock::now() - start;
          if (elapsed >= delay) break;
          const auto slice =
              std::min<std::chrono::nanoseconds>(delay - elapsed, st->options.stop_check_interval);
          auto change = wait_change(st, snap.cycle, slice);
          const bool changed = co_await change;
          if (changed) break;
        }
        break;
      }
    }
  }
}

Result<AnimImgDecodeTask> AnimImgDecodeTask::start(const ImageSource& src, AnimReceiver receiver,
                                                   AnimTaskOptions options) {
  const AnimKind kind = ORB_TRY(anim_kind_probe(src));
  if (kind == AnimKind::None) return make_error("not an animated image");
  auto decoder = ORB_TRY(anim_decoder_open(src, kind == AnimKind::WebP));
  auto shared =
      std::make_shared<AnimTaskShared>(std::move(decoder), src, kind, std::move(receiver), options);
  Task<void> task = task::spawn(anim_decode_loop(shared));
  return AnimImgDecodeTask(std::move(shared), std::move(task));
}

AnimImgDecodeTask& AnimImgDecodeTask::operator=(AnimImgDecodeTask&& o) noexcept {
  if (this != &o) {
    if (st) stop();
    st = std::move(o.st);
    task_ = std::move(o.task_);
  }
  return *this;
}

AnimImgDecodeTask::~AnimImgDecodeTask() {
  if (st) stop();
}

void AnimImgDecodeTask::set(AnimCommand command) {
  {
    auto g = st->control.lock();
    g->command = command;
    ++g->command_seq;
    ++g->cycle;
  }
  st->wake.notify_all();
}

void AnimImgDecodeTask::play() {
  set({AnimCommandKind::Play, 0});
}

void AnimImgDecodeTask::show_frame(uint64_t n) {
  set({AnimCommandKind::ShowFrame, n});
}

void AnimImgDecodeTask::stop() {
  {
    auto g = st->control.lock();
    g->stop = true;
    ++g->cycle;
  }
  st->wake.notify_all();
}

Result<void> AnimImgDecodeTask::reopen() {
  return st->steps.reopen();
}

}  // namespace orblib::image_utils
