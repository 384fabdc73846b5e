/*
 * Drives the host loop's functions with a local main loop, the shared timer service and a pipe as
 * the descriptor. Both parts use the same callback, which counts its calls and checks the thread
 * it runs on.
 */
#include "tarnoli/windows_management/frontmost_watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "orbgui/platform/main_loop.h"
#include "orbgui/timer/timer_service.h"

namespace windows_management {
namespace {

struct NoEvents final : orbgui::ShellEventSink {
  void on_shell_event(const orbgui::ShellEvent&) override {}
};

struct Seen {
  orbgui::MainLoop* loop;
  int calls = 0;
  bool on_loop_thread = true;
};

void note(void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  ++seen->calls;
  // Once false, the flag stays false, so one call on a wrong thread is still seen at the end of
  // the test.
  seen->on_loop_thread = seen->on_loop_thread && seen->loop->is_loop_thread();
}

TEST(FrontmostWatcherLoop, DescriptorsAndDelaysCallBackOnTheLoopThread) {
  orbgui::MainLoop loop;
  orbgui::timer_thread_entry();
  const HostLoop host = host_loop_over(loop, orbgui::timer_service());
  NoEvents sink;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);

  Seen ready{&loop};
  host.add_fd(host.ctx, fds[0], note, &ready);
  // The callback never reads this byte, so the pipe stays readable. That gives the passes after
  // `remove_fd` their meaning: a source still registered would fire again.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  loop.run_iteration(sink, /*wait=*/true);
  EXPECT_EQ(ready.calls, 1);
  host.remove_fd(host.ctx, fds[0]);
  // These passes must not wait, since no event is expected that would end the wait.
  loop.run_iteration(sink, /*wait=*/false);
  loop.run_iteration(sink, /*wait=*/false);
  EXPECT_EQ(ready.calls, 1) << "a removed descriptor is not read again";

  // A delay runs on the timer thread and comes back as a main-queue job.
  Seen later{&loop};
  host.run_later(host.ctx, 5, note, &later);
  while (later.calls == 0) loop.run_iteration(sink, /*wait=*/true);
  EXPECT_EQ(later.calls, 1);
  EXPECT_TRUE(ready.on_loop_thread);
  EXPECT_TRUE(later.on_loop_thread);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace windows_management
