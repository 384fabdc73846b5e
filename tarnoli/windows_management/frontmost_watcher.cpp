/*
 * Connects the native module's callback table to the main loop and the timer service. The table's
 * functions capture nothing and get their `LoopContext` back through `ctx`. A readable descriptor
 * calls back straight from the loop, while a delay goes from the timer service through the loop's
 * job queue.
 */
#include "tarnoli/windows_management/frontmost_watcher.h"

#include <poll.h>

#include <forward_list>
#include <map>
#include <memory>

#include "orbgui/platform/main_loop.h"
#include "orbgui/timer/timer_service.h"

namespace windows_management {
namespace {

struct LoopContext {
  orbgui::MainLoop* loop;
  orbgui::TimerService* timers;
  std::map<int, orbgui::MainLoop::SourceId> sources;  // loop thread only
};

}  // namespace

HostLoop host_loop_over(orbgui::MainLoop& loop, orbgui::TimerService& timers) {
  // Lives as long as the module may call back: for the process.
  static std::forward_list<LoopContext> contexts;
  // A `forward_list` does not move its elements, so this address stays valid when later calls add
  // more contexts.
  LoopContext* ctx = &contexts.emplace_front(LoopContext{&loop, &timers, {}});
  HostLoop l{};
  l.ctx = ctx;
  l.add_fd = [](void* c, int fd, void (*fn)(void*), void* arg) {
    // The map keeps one source per descriptor, so a descriptor has to be removed before it is
    // added again.
    auto* self = static_cast<LoopContext*>(c);
    self->sources[fd] = self->loop->add_fd(fd, POLLIN, [fn, arg](short) { fn(arg); });
  };
  l.remove_fd = [](void* c, int fd) {
    auto* self = static_cast<LoopContext*>(c);
    auto it = self->sources.find(fd);
    if (it == self->sources.end()) return;
    self->loop->remove_source(it->second);
    self->sources.erase(it);
  };
  l.run_later = [](void* c, uint32_t delay_ms, void (*fn)(void*), void* arg) {
    auto* self = static_cast<LoopContext*>(c);
    // The loop pointer is copied out so that the timer callback does not touch the context, whose
    // map belongs to the loop thread.
    orbgui::MainLoop* loop = self->loop;
    self->timers->add_timed_callback(delay_ms,
                                     [loop, fn, arg] { loop->post_job([fn, arg] { fn(arg); }); });
  };
  return l;
}

void start_frontmost_watcher(void (*callback)(uint64_t key)) {
  // The static's initializer runs once, so later calls go straight to the native start.
  static const bool installed = [] {
    orbgui::timer_thread_entry();
    const HostLoop l = host_loop_over(*orbgui::MainLoop::process_loop(), orbgui::timer_service());
    hostwin_set_host_loop(&l);
    return true;
  }();
  (void)installed;
  hostwin_start_frontmost_watcher(callback);
}

}  // namespace windows_management
