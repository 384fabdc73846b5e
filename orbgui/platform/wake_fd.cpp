#include "orbgui/platform/wake_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "orblib/common/fatal.h"

namespace orbgui {

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  ORB_ASSERT(fd_ >= 0, "eventfd failed: {}", std::strerror(errno));
}

WakeFd::~WakeFd() {
  ::close(fd_);
}

void WakeFd::signal() {
  if (signaled_.exchange(true, std::memory_order_seq_cst)) return;
  const uint64_t one = 1;
  // Only a counter overflow could fail, and the reader resets the counter on every clear.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void WakeFd::clear() {
  // Read first, then reopen the flag: a signal that lands in between finds the flag still
  // set and writes nothing, but what it announces was queued before and is taken by the
  // caller's drain, which follows.
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
  signaled_.store(false, std::memory_order_seq_cst);
}

}  // namespace orbgui
