/*
 * Holds the installed main loop, the last activation request and the last user time for the whole
 * process. The loop and the activation each have their own mutex and the user time is atomic, so
 * threads may share them.
 */
#include "native/windows/state.h"

#include <time.h>

#include <atomic>
#include <mutex>

namespace hostwin {
namespace {

std::mutex g_loop_mu;
std::optional<HostLoop> g_loop;

std::mutex g_activation_mu;
int32_t g_activation_pid = 0;
std::optional<uint64_t> g_activation_at;

std::atomic<uint32_t> g_user_time{0};

}  // namespace

std::optional<HostLoop> host_loop() {
  std::lock_guard lock(g_loop_mu);
  return g_loop;
}

uint64_t now_ms() {
  // host_loop hands back a copy and has released its lock by now, so the caller's clock runs
  // without that lock held.
  if (auto loop = host_loop(); loop && loop->now_ms != nullptr) return loop->now_ms(loop->ctx);
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void note_activation(int32_t pid) {
  const uint64_t now = now_ms();
  std::lock_guard lock(g_activation_mu);
  g_activation_pid = pid;
  g_activation_at = now;
}

bool activated_recently(int32_t pid, uint64_t window_ms) {
  const uint64_t now = now_ms();
  std::lock_guard lock(g_activation_mu);
  // The limit is exclusive: with a window of 150, an age of 149 passes and 150 does not. The now
  // >= test keeps the unsigned subtraction from wrapping when the stored time is later, as after a
  // change of clock.
  return g_activation_at && g_activation_pid == pid && now >= *g_activation_at &&
         now - *g_activation_at < window_ms;
}

uint32_t noted_user_time() {
  // Relaxed order is enough because the value stands alone and publishes no other data.
  return g_user_time.load(std::memory_order_relaxed);
}

}  // namespace hostwin

extern "C" void hostwin_set_host_loop(const HostLoop* loop) {
  std::lock_guard lock(hostwin::g_loop_mu);
  if (loop == nullptr) {
    hostwin::g_loop.reset();
  } else {
    hostwin::g_loop = *loop;
  }
}

extern "C" void hostwin_note_user_time(uint32_t server_time) {
  hostwin::g_user_time.store(server_time, std::memory_order_relaxed);
}
