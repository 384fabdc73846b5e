// Per-thread park and unpark: a thread parks until another thread unparks it, or until a
// time-out. One wake-up token is kept, so an unpark sent before the thread parks is not
// lost; several unparks before a park still wake it once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orblib {

class ThreadParker {
 public:
  // Waits for the token and consumes it.
  void park() {
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [&] { return token_; });
    token_ = false;
  }
  // Waits for the token at most `timeout`; consumes it when it came.
  void park_timeout(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    cond_.wait_for(lock, timeout, [&] { return token_; });
    token_ = false;
  }
  void unpark() {
    {
      std::lock_guard lock(mutex_);
      token_ = true;
    }
    cond_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool token_ = false;  // guarded by mutex_
};

}  // namespace orblib
