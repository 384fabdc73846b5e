// Waits for a condition that other threads make true, checking it every millisecond. Not a
// timed assertion: the generous bound only keeps a broken component from hanging the suite.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orblib::test_support {

template <class Pred>
bool eventually(Pred done, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A thread-safe record of what happened, in order.
class EventLog {
 public:
  void add(std::string s) {
    std::lock_guard l(m_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard l(m_);
    return items_;
  }
  size_t size() {
    std::lock_guard l(m_);
    return items_.size();
  }

 private:
  std::mutex m_;
  std::vector<std::string> items_;
};

}  // namespace orblib::test_support
