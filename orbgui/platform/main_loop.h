// The main loop of the process: one poll() over
//   - an eventfd for posted app events, reported as the UserWakeUp shell event;
//   - an eventfd for main-queue jobs, which run in order after the other sources;
//   - an eventfd the interrupt signal writes, which runs the registered interrupt handlers;
//   - the descriptors other layers register (the X connection, the session bus).
// One iteration: the wait, NewEvents, the ready sources, the main-queue jobs, AboutToWait.
//
//   loop.add_fd(xcb_get_file_descriptor(c), POLLIN, [c](short) { read_x_events(c); });
//   loop.run(sink);                       // until request_exit, then LoopExiting
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "orbgui/platform/shell_event.h"
#include "orbgui/platform/wake_fd.h"
#include "orblib/sync/tiny_lock.h"

namespace orbgui {

// What a registered descriptor asks of the next wait.
struct SourceWait {
  short events = POLLIN;  // poll events to wait for
  // Input already buffered in user space (xcb's event queue): dispatch without waiting.
  bool ready_now = false;
  int timeout_ms = -1;  // the longest the loop may wait on its behalf (sd-bus), -1: no limit
};

// A descriptor another layer hands to the loop. Both calls run on the loop thread.
class MainLoopSource {
 public:
  virtual ~MainLoopSource() = default;
  virtual int fd() const = 0;
  // Before every wait: flush pending output, say what to wait for.
  virtual SourceWait prepare() { return {}; }
  // After the wait, when the descriptor is ready or `ready_now` was asked for; `revents`
  // are poll's (0 when only `ready_now` brought it here).
  virtual void dispatch(short revents) = 0;
};

class MainLoop {
 public:
  using SourceId = uint64_t;
  using Job = std::move_only_function<void()>;

  // A loop owned by the calling thread, its loop thread.
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // The process's loop, created once and on the process's initial thread; a second
  // creation, or one on another thread, ends the program. It is never destroyed.
  static MainLoop& create_process_loop();
  // The process's loop, or null before it exists.
  static MainLoop* process_loop();

  bool is_loop_thread() const;

  // ---- sources (loop thread only) ----
  SourceId add_source(std::unique_ptr<MainLoopSource> source);
  SourceId add_fd(int fd, short events, std::move_only_function<void(short revents)> on_ready);
  // Also from inside a dispatch; the source is destroyed after the current iteration.
  void remove_source(SourceId id);
  // Reports a shell event of a source (the X connection's window events) to the sink of
  // the running iteration. Loop thread, inside a dispatch.
  void deliver(const ShellEvent& ev);

  // ---- wake-ups ----
  WakeFd& app_wake() { return app_wake_; }
  WakeFd& signal_wake() { return signal_wake_; }

  // ---- main-queue jobs (any thread) ----
  // Queues the job for the loop thread, first in first out. False, and the job is dropped
  // on the calling thread, when the queue is closed.
  bool post_job(Job job);
  // Closing drops the queued jobs; the loop closes the queue when a run ends and opens it
  // when one starts.
  void set_jobs_open(bool open);

  // ---- running (loop thread) ----
  // Iterations until `request_exit`; the first reports Resumed right after NewEvents. Ends
  // with LoopExiting. Each run starts with the exit flag clear.
  void run(ShellEventSink& sink);
  // One iteration. With `wait`, blocks until a descriptor is ready; without, takes only
  // what is ready now (tests).
  void run_iteration(ShellEventSink& sink, bool wait);
  // The loop stops after the current iteration. Loop thread.
  void request_exit() { exit_ = true; }
  bool exit_requested() const { return exit_; }

 private:
  struct Entry {
    SourceId id;
    std::unique_ptr<MainLoopSource> source;
    bool removed = false;
  };
  struct Jobs {
    std::deque<Job> queue;
    bool open = true;
  };

  void iterate(ShellEventSink& sink, bool wait, bool first);
  void run_jobs();

  const pid_t owner_tid_;
  WakeFd app_wake_;
  WakeFd jobs_wake_;
  WakeFd signal_wake_;
  orblib::TinyLockRaw<Jobs> jobs_;
  std::vector<Entry> sources_;
  std::vector<pollfd> pollfds_;
  std::vector<uint8_t> ready_now_;  // per source of the current iteration
  SourceId next_source_id_ = 1;
  ShellEventSink* sink_ = nullptr;
  bool exit_ = false;
};

}  // namespace orbgui
