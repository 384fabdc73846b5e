// The app core on its own, without a display server: four threads post 10,000 RunWithApp
// closures each and the main thread checks every sender's order; timed events due in 1, 5
// and 20 ms are measured for lateness while the timer thread is idle, focused and fast
// polling; ten debounced window events give one; then three stand-in windows closed by
// three racing threads end the run with one Exit.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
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

constexpr int kSenders = 4;
constexpr uint32_t kPostsPerSender = 10'000;
constexpr int kSamplesPerDelay = 40;

class StandInNative final : public NativeWindow {
 public:
  bool is_key() const override { return false; }
  bool is_visible() const override { return true; }
  bool is_minimized() const override { return false; }
  void order_front() override {}
  void focus() override {}
};

struct Report {
  std::mutex m;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard l(m);
    lines.push_back(std::move(s));
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

class DemoApp final : public UiApp {
 public:
  Report report;
  std::atomic<int> exits_sent{0};

  std::string debug_text() const override { return "DemoApp"; }

  void on_resumed(const AppCtxRef& ctx, bool) override {
    check_sender_order();
    measure_timer_lateness();
    debounce();
    close_three_windows(ctx);
  }
  bool can_close_window(const AppCtxRef&, WindowId) override {
    close_barrier_.arrive_and_wait();  // the three closing threads meet here
    return true;
  }
  bool quit_on_last_window_closed(const AppCtxRef&) override {
    ++exits_sent;
    return true;
  }
  void on_exit(const AppCtxRef& ctx) override {
    report.add(
        fmt::format("close: 3 stand-in windows closed by 3 racing threads -> {} Exit; "
                    "{} windows left; the loop ended",
                    exits_sent.load(), ctx->window_ids().size()));
    std::lock_guard l(report.m);
    for (const auto& line : report.lines) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

 private:
  // Runs `fn` on the main thread and waits for it.
  template <class F>
  static auto on_main(F fn) {
    return run_with_reply(
               [fn = std::move(fn)](ActiveEventLoop&, const AppCtxRef&) mutable { return fn(); })
        .wait();
  }

  void check_sender_order() {
    // Only the main thread touches these.
    auto next = std::make_shared<std::vector<uint32_t>>(kSenders, 0);
    auto out_of_order = std::make_shared<std::vector<uint32_t>>(kSenders, 0);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([s, next, out_of_order] {
        for (uint32_t i = 0; i < kPostsPerSender; ++i) {
          send_app_event(
              app_ev::RunWithApp{[s, i, next, out_of_order](ActiveEventLoop&, const AppCtxRef&) {
                if ((*next)[s] != i) ++(*out_of_order)[s];
                (*next)[s] = i + 1;
              }});
        }
      });
    }
    for (auto& t : senders) t.join();
    // Queued behind every post: when it runs, all have been handled.
    on_main([] { return true; });
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    report.add(fmt::format("order: {} senders x {} RunWithApp, handled in {:.1f} ms", kSenders,
                           kPostsPerSender, ms));
    for (int s = 0; s < kSenders; ++s) {
      report.add(fmt::format("  sender {}: {} handled, {}", s, (*next)[s],
                             (*out_of_order)[s] == 0
                                 ? "in order"
                                 : fmt::format("{} OUT OF ORDER", (*out_of_order)[s])));
    }
  }

  void measure_timer_lateness() {
    TimerService& ts = timer_service();
    report.add("timer lateness (ms; due time to handling on the main thread):");
    report.add(fmt::format("  {:<10} {:>6} {:>5} {:>7} {:>7} {:>7}", "state", "due", "n", "p50",
                           "p99", "max"));
    std::mt19937 rng(20);
    for (const char* state : {"idle", "focused", "fast-poll"}) {
      const bool focused = std::string(state) == "focused";
      ts.set_window_activity(focused, focused);
      std::atomic<bool> polling{std::string(state) == "fast-poll"};
      std::thread poller([&] {
        while (polling) {
          ts.ui_time_now();  // keeps a fast-poll window open, as animating code does
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
      for (uint64_t delay_ms : {1, 5, 20}) {
        std::vector<double> late;
        for (int k = 0; k < kSamplesPerDelay; ++k) {
          // Land at a different point of the thread's cycle each time.
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
          auto [tx, rx] = make_answer_slot<double>();
          const uint64_t due = ts.clock_now() + delay_ms * 1000;
          ts.post_at(due, app_ev::RunWithApp{[due, tx = std::move(tx)](ActiveEventLoop&,
                                                                       const AppCtxRef&) mutable {
                       tx.answer(static_cast<double>(monotonic_now() - due) / 1000.0);
                     }});
          if (auto v = rx.wait()) late.push_back(*v);
        }
        report.add(fmt::format("  {:<10} {:>4}ms {:>5} {:>7.3f} {:>7.3f} {:>7.3f}", state, delay_ms,
                               late.size(), percentile(late, 0.5), percentile(late, 0.99),
                               percentile(late, 1.0)));
      }
      polling = false;
      poller.join();
    }
    ts.set_window_activity(false, false);
  }

  void debounce() {
    TimerService& ts = timer_service();
    constexpr WindowId kWindow = 99;
    auto fired = std::make_shared<std::atomic<int>>(0);
    auto [tx, rx] = make_answer_slot<std::pair<int, uint64_t>>();
    auto shared_tx = std::make_shared<AnswerSender<std::pair<int, uint64_t>>>(std::move(tx));
    uint64_t last_request = 0;
    for (int i = 0; i < 10; ++i) {
      last_request = ts.clock_now();
      ts.schedule_window_event(
          2, kWindow, app_ev::RunWithApp{[i, fired, shared_tx](ActiveEventLoop&, const AppCtxRef&) {
            ++*fired;
            shared_tx->answer({i, monotonic_now()});
          }});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    shared_tx.reset();
    const auto got = rx.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing else follows
    if (!got) {
      report.add("debounce: no event");
      return;
    }
    report.add(fmt::format(
        "debounce: 10 requests 5 ms apart -> {} event (request #{}), "
        "{:.1f} ms after the last request",
        fired->load(), got->first + 1, static_cast<double>(got->second - last_request) / 1000.0));
  }

  void close_three_windows(const AppCtxRef& ctx) {
    for (WindowId id : {1, 2, 3}) {
      AppWindow::State st;
      st.native_window = std::make_shared<StandInNative>();
      ctx->insert_window(std::make_shared<AppWindow>(id, false, false, std::move(st)));
    }
    for (WindowId id : {1, 2, 3}) close_windows_async(ctx, id);
  }

  std::barrier<> close_barrier_{3};
};

}  // namespace

int main() {
  orbgui::create_event_loop();
  AppCtxRef ctx = AppCtxRef::create(AppCtxInit{std::make_unique<DemoApp>(), "", nullptr, nullptr});
  std::printf("app_core_demo: locale %s\n", ctx->lock().lock()->locale.c_str());
  orbgui::run_app(ctx);
  return 0;
}
