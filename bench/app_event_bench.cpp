// App events against the floor: a raw eventfd ping-pong between two threads, then the same
// round trip through the app core (a worker posts RunWithApp, the closure answers on a raw
// eventfd the worker waits on), the one-way latency from post to handling, the throughput of
// four senders, and the lateness of timed events due in 1, 5 and 20 ms while the timer
// thread is idle, focused and fast polling. One run, plain output; use a Release build.
//
//   build/release/bench/app_event_bench [--quick]
#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/app_runner.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/timer/clock.h"
#include "orbgui/timer/timer_service.h"

namespace {

using namespace orbgui;
using Clock = std::chrono::steady_clock;

int g_round_trips = 20'000;
int g_one_way = 5'000;
int g_throughput_per_sender = 250'000;
int g_timer_samples = 150;

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

struct Stats {
  double p50, p99, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double p) {
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  };
  return {at(0.5), at(0.99), v.back()};
}

int make_efd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC);  // blocking reads: the waiting thread sleeps
  if (fd < 0) std::abort();
  return fd;
}
void efd_put(int fd) {
  const uint64_t one = 1;
  if (::write(fd, &one, sizeof one) != sizeof one) std::abort();
}
void efd_take(int fd) {
  uint64_t v;
  if (::read(fd, &v, sizeof v) != sizeof v) std::abort();
}

Stats raw_ping_pong() {
  const int ping = make_efd(), pong = make_efd();
  std::thread echo([&] {
    for (int i = 0; i < g_round_trips + 100; ++i) {
      efd_take(ping);
      efd_put(pong);
    }
  });
  std::vector<double> rt;
  for (int i = 0; i < g_round_trips + 100; ++i) {
    const auto t0 = Clock::now();
    efd_put(ping);
    efd_take(pong);
    if (i >= 100) rt.push_back(us_since(t0));  // the first hundred warm up
  }
  echo.join();
  ::close(ping);
  ::close(pong);
  return stats(rt);
}

Stats app_round_trip() {
  const int pong = make_efd();
  std::vector<double> rt;
  for (int i = 0; i < g_round_trips + 100; ++i) {
    const auto t0 = Clock::now();
    send_app_event(
        app_ev::RunWithApp{[pong](ActiveEventLoop&, const AppCtxRef&) { efd_put(pong); }});
    efd_take(pong);
    if (i >= 100) rt.push_back(us_since(t0));
  }
  ::close(pong);
  return stats(rt);
}

Stats app_one_way() {
  const int back = make_efd();
  std::vector<double> lat(static_cast<size_t>(g_one_way));
  std::mt19937 rng(7);
  for (int i = 0; i < g_one_way; ++i) {
    // Let the main thread go back to its wait, as it would between real posts.
    std::this_thread::sleep_for(std::chrono::microseconds(50 + rng() % 200));
    const auto t0 = Clock::now();
    double* slot = &lat[static_cast<size_t>(i)];
    send_app_event(app_ev::RunWithApp{[t0, slot, back](ActiveEventLoop&, const AppCtxRef&) {
      *slot = us_since(t0);
      efd_put(back);
    }});
    efd_take(back);
  }
  ::close(back);
  return stats(lat);
}

double app_throughput() {
  constexpr int kSenders = 4;
  const int done = make_efd();
  auto handled = std::make_shared<std::atomic<int64_t>>(0);
  const int64_t total = int64_t{kSenders} * g_throughput_per_sender;
  const auto t0 = Clock::now();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, handled] {
      for (int i = 0; i < g_throughput_per_sender; ++i) {
        send_app_event(
            app_ev::RunWithApp{[handled, total, done](ActiveEventLoop&, const AppCtxRef&) {
              if (handled->fetch_add(1, std::memory_order_relaxed) + 1 == total) efd_put(done);
            }});
      }
    });
  }
  for (auto& t : senders) t.join();
  efd_take(done);
  const double secs = us_since(t0) / 1e6;
  ::close(done);
  return static_cast<double>(total) / secs;
}

struct Lateness {
  std::string state;
  uint64_t due_ms;
  Stats s;
};

std::vector<Lateness> timer_lateness() {
  TimerService& ts = timer_service();
  std::vector<Lateness> out;
  std::mt19937 rng(11);
  const int back = make_efd();
  for (const std::string state : {"idle", "focused", "fast-poll"}) {
    ts.set_window_activity(state == "focused", state == "focused");
    std::atomic<bool> polling{state == "fast-poll"};
    std::thread poller([&] {
      while (polling) {
        ts.ui_time_now();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    for (uint64_t due_ms : {1, 5, 20}) {
      std::vector<double> late(static_cast<size_t>(g_timer_samples));
      for (int k = 0; k < g_timer_samples; ++k) {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
        double* slot = &late[static_cast<size_t>(k)];
        const uint64_t due = ts.clock_now() + due_ms * 1000;
        ts.post_at(due, app_ev::RunWithApp{[due, slot, back](ActiveEventLoop&, const AppCtxRef&) {
                     *slot = static_cast<double>(monotonic_now() - due);
                     efd_put(back);
                   }});
        efd_take(back);
      }
      out.push_back({state, due_ms, stats(late)});
    }
    polling = false;
    poller.join();
  }
  ts.set_window_activity(false, false);
  ::close(back);
  return out;
}

class BenchApp final : public UiApp {
 public:
  std::string debug_text() const override { return "BenchApp"; }
  void on_resumed(const AppCtxRef&, bool) override {
    // This start-hook thread is the worker that posts.
    const Stats raw = raw_ping_pong();
    const Stats ours = app_round_trip();
    const Stats one_way = app_one_way();
    const double rate = app_throughput();
    const std::vector<Lateness> late = timer_lateness();

    std::printf("app_event_bench (us; p50 / p99 / max)\n");
    std::printf("  raw eventfd ping-pong round trip   %8.2f %8.2f %9.2f   (%d round trips)\n",
                raw.p50, raw.p99, raw.max, g_round_trips);
    std::printf("  RunWithApp round trip              %8.2f %8.2f %9.2f   (x%.2f / x%.2f of raw)\n",
                ours.p50, ours.p99, ours.max, ours.p50 / raw.p50, ours.p99 / raw.p99);
    std::printf("  RunWithApp one way, post->handled  %8.2f %8.2f %9.2f   (%d posts)\n",
                one_way.p50, one_way.p99, one_way.max, g_one_way);
    std::printf("  4 senders -> main thread           %.2f M events/s (%d each)\n", rate / 1e6,
                g_throughput_per_sender);
    std::printf("timer lateness (ms; due time to handling on the main thread, %d each)\n",
                g_timer_samples);
    std::printf("  %-10s %6s %8s %8s %8s\n", "state", "due", "p50", "p99", "max");
    for (const auto& l : late) {
      std::printf("  %-10s %4llums %8.3f %8.3f %8.3f\n", l.state.c_str(),
                  static_cast<unsigned long long>(l.due_ms), l.s.p50 / 1000, l.s.p99 / 1000,
                  l.s.max / 1000);
    }
    std::fflush(stdout);
    (void)event_loop_proxy().send_event(app_ev::Exit{});
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--quick") == 0) {
    g_round_trips = 2000;
    g_one_way = 500;
    g_throughput_per_sender = 20'000;
    g_timer_samples = 20;
  }
  create_event_loop();
  AppCtxRef ctx =
      AppCtxRef::create(AppCtxInit{std::make_unique<BenchApp>(), "en-US", nullptr, nullptr});
  run_app(ctx);
  return 0;
}
