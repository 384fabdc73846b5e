#include "orbgui/platform/main_loop.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "orbgui/platform/interrupt.h"
#include "orbgui/platform/platform_queries.h"
#include "orblib/common/fatal.h"

namespace orbgui {

namespace {

std::atomic<MainLoop*> g_process_loop{nullptr};

constexpr size_t kAppWakeSlot = 0;
constexpr size_t kSignalSlot = 1;
constexpr size_t kJobsSlot = 2;
constexpr size_t kFirstSourceSlot = 3;

class FdSource final : public MainLoopSource {
 public:
  FdSource(int fd, short events, std::move_only_function<void(short)> on_ready)
      : fd_(fd), events_(events), on_ready_(std::move(on_ready)) {}
  int fd() const override { return fd_; }
  SourceWait prepare() override { return SourceWait{.events = events_}; }
  void dispatch(short revents) override { on_ready_(revents); }

 private:
  int fd_;
  short events_;
  std::move_only_function<void(short)> on_ready_;
};

}  // namespace

std::string_view shell_event_name(ShellEventKind kind) {
  switch (kind) {
    case ShellEventKind::NewEvents:
      return "NewEvents";
    case ShellEventKind::WindowEvent:
      return "WindowEvent";
    case ShellEventKind::DeviceEvent:
      return "DeviceEvent";
    case ShellEventKind::UserWakeUp:
      return "UserWakeUp";
    case ShellEventKind::Suspended:
      return "Suspended";
    case ShellEventKind::Resumed:
      return "Resumed";
    case ShellEventKind::AboutToWait:
      return "AboutToWait";
    case ShellEventKind::LoopExiting:
      return "LoopExiting";
    case ShellEventKind::MemoryWarning:
      return "MemoryWarning";
  }
  return "?";
}

MainLoop::MainLoop() : owner_tid_(::gettid()) {}

MainLoop::~MainLoop() = default;

MainLoop& MainLoop::create_process_loop() {
  ORB_ASSERT(is_main_thread(), "the event loop must be created on the main thread");
  static std::atomic<bool> created{false};
  ORB_ASSERT(!created.exchange(true), "the event loop can be created only once per process");
  auto* loop = new MainLoop();
  install_interrupt_signals(loop->signal_wake());
  g_process_loop.store(loop, std::memory_order_release);
  return *loop;
}

MainLoop* MainLoop::process_loop() {
  return g_process_loop.load(std::memory_order_acquire);
}

bool MainLoop::is_loop_thread() const {
  return ::gettid() == owner_tid_;
}

MainLoop::SourceId MainLoop::add_source(std::unique_ptr<MainLoopSource> source) {
  ORB_ASSERT(is_loop_thread(), "main loop sources are added on the loop thread");
  const SourceId id = next_source_id_++;
  sources_.push_back(Entry{id, std::move(source)});
  return id;
}

MainLoop::SourceId MainLoop::add_fd(int fd, short events,
                                    std::move_only_function<void(short)> on_ready) {
  return add_source(std::make_unique<FdSource>(fd, events, std::move(on_ready)));
}

void MainLoop::remove_source(SourceId id) {
  ORB_ASSERT(is_loop_thread(), "main loop sources are removed on the loop thread");
  for (auto& e : sources_) {
    if (e.id == id) e.removed = true;
  }
}

void MainLoop::deliver(const ShellEvent& ev) {
  ORB_ASSERT(sink_ != nullptr, "MainLoop::deliver outside an iteration");
  sink_->on_shell_event(ev);
}

bool MainLoop::post_job(Job job) {
  {
    auto g = jobs_.lock();
    if (!g->open) {
      g.unlock();
      return false;  // `job` and what it holds go here, outside the lock
    }
    g->queue.push_back(std::move(job));
  }
  jobs_wake_.signal();
  return true;
}

void MainLoop::set_jobs_open(bool open) {
  std::deque<Job> dropped;
  {
    auto g = jobs_.lock();
    g->open = open;
    if (!open) dropped.swap(g->queue);
  }
}

void MainLoop::run(ShellEventSink& sink) {
  exit_ = false;
  iterate(sink, /*wait=*/false, /*first=*/true);
  while (!exit_) iterate(sink, /*wait=*/true, /*first=*/false);
  sink.on_shell_event({ShellEventKind::LoopExiting});
}

void MainLoop::run_iteration(ShellEventSink& sink, bool wait) {
  iterate(sink, wait, /*first=*/false);
}

void MainLoop::iterate(ShellEventSink& sink, bool wait, bool first) {
  ORB_ASSERT(is_loop_thread(), "the main loop runs on its own thread");
  ORB_ASSERT(sink_ == nullptr, "the main loop does not nest");
  sink_ = &sink;

  const size_t n_sources = sources_.size();
  pollfds_.resize(kFirstSourceSlot + n_sources);
  pollfds_[kAppWakeSlot] = {app_wake_.fd(), POLLIN, 0};
  pollfds_[kSignalSlot] = {signal_wake_.fd(), POLLIN, 0};
  pollfds_[kJobsSlot] = {jobs_wake_.fd(), POLLIN, 0};
  int timeout = wait ? -1 : 0;
  ready_now_.assign(n_sources, 0);
  for (size_t i = 0; i < n_sources; ++i) {
    auto& e = sources_[i];
    pollfd& p = pollfds_[kFirstSourceSlot + i];
    p = {-1, 0, 0};
    if (e.removed) continue;
    const SourceWait w = e.source->prepare();
    p = {e.source->fd(), w.events, 0};
    ready_now_[i] = w.ready_now ? 1 : 0;
    if (w.ready_now) timeout = 0;
    if (w.timeout_ms >= 0 && (timeout < 0 || w.timeout_ms < timeout)) timeout = w.timeout_ms;
  }
  const int n = ::poll(pollfds_.data(), pollfds_.size(), timeout);
  if (n < 0) {
    // EINTR: a signal arrived (the interrupt's own eventfd is then ready next time).
    ORB_ASSERT(errno == EINTR, "poll failed: {}", std::strerror(errno));
    for (auto& p : pollfds_) p.revents = 0;
  }

  sink.on_shell_event({ShellEventKind::NewEvents});
  if (first) sink.on_shell_event({ShellEventKind::Resumed});
  for (size_t i = 0; i < n_sources; ++i) {
    const short revents = pollfds_[kFirstSourceSlot + i].revents;
    // A dispatch may add sources (appended behind) or remove any; index and flag stay valid.
    if (sources_[i].removed || (revents == 0 && ready_now_[i] == 0)) continue;
    sources_[i].source->dispatch(revents);
  }
  if (pollfds_[kAppWakeSlot].revents != 0) {
    app_wake_.clear();
    sink.on_shell_event({ShellEventKind::UserWakeUp});
  }
  if (pollfds_[kSignalSlot].revents != 0) {
    signal_wake_.clear();
    interrupt_handlers().fire();
  }
  if (pollfds_[kJobsSlot].revents != 0) {
    jobs_wake_.clear();
    run_jobs();
  }
  sink.on_shell_event({ShellEventKind::AboutToWait});

  std::erase_if(sources_, [](const Entry& e) { return e.removed; });
  sink_ = nullptr;
}

void MainLoop::run_jobs() {
  // The jobs queued when the wake was taken; those they post run in the next iteration.
  std::deque<Job> batch;
  batch.swap(jobs_.lock()->queue);
  for (auto& job : batch) {
    job();
    job = nullptr;
  }
}

}  // namespace orbgui
