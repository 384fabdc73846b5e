#include "orbgui/app/event_loop.h"

#include <atomic>

#include "orblib/common/fatal.h"
#include "orblib/macros/logger.h"
#include "orblib/taskpool/max_worker_task_pool.h"

namespace orbgui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::app::event_loop";

std::atomic<EventLoop*> g_event_loop{nullptr};
thread_local bool t_is_event_loop_thread = false;

}  // namespace

std::expected<void, AppEvent> AppEventChannel::send(AppEvent ev) {
  {
    auto g = state_.lock();
    if (g->closed) {
      g.unlock();
      return std::unexpected(std::move(ev));
    }
    g->queue.push_back(std::move(ev));
  }
  wake_.signal();
  return {};
}

std::vector<AppEvent> AppEventChannel::take_all() {
  std::vector<AppEvent> out;
  out.swap(state_.lock()->queue);
  return out;
}

void AppEventChannel::close() {
  std::vector<AppEvent> dropped;
  {
    auto g = state_.lock();
    g->closed = true;
    dropped.swap(g->queue);
  }
  // `dropped` goes here, outside the lock: closing a reply may wake a task that posts.
}

void AppEventChannel::open() {
  state_.lock()->closed = false;
}

bool AppEventChannel::is_closed() {
  return state_.lock()->closed;
}

EventLoop& create_event_loop() {
  MainLoop& loop = MainLoop::create_process_loop();
  auto channel = std::make_shared<AppEventChannel>(loop.app_wake());
  auto* ev_loop = new EventLoop{loop, channel, EventLoopProxy(channel)};
  t_is_event_loop_thread = true;
  g_event_loop.store(ev_loop, std::memory_order_release);
  return *ev_loop;
}

EventLoop* process_event_loop() {
  return g_event_loop.load(std::memory_order_acquire);
}

bool event_loop_available() {
  return process_event_loop() != nullptr;
}

const EventLoopProxy& event_loop_proxy() {
  EventLoop* loop = process_event_loop();
  if (loop == nullptr) ORB_FATAL("Cannot get ev proxy when not inited");
  return loop->proxy;
}

void send_app_event(AppEvent ev) {
  auto sent = event_loop_proxy().send_event(std::move(ev));
  if (!sent) ORB_ERROR("Unexpected closed event loop");
}

bool is_event_loop_thread() {
  return t_is_event_loop_thread;
}

void post_closure_event(app_ev::AppFn fn) {
  send_app_event(app_ev::RunWithApp{std::move(fn)});
}

void dispatch_off_event_loop(AppEvent ev) {
  if (is_event_loop_thread()) {
    orblib::taskpool::global_pool().spawn(
        [ev = std::move(ev)]() mutable { send_app_event(std::move(ev)); });
  } else {
    send_app_event(std::move(ev));
  }
}

}  // namespace orbgui
