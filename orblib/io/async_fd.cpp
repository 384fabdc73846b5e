#include "orblib/io/async_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "orblib/task/runtime.h"

namespace orblib::io {

namespace detail {

FdShared::~FdShared() {
  task::global_runtime().reactor().deregister_fd(fd, token);
  ::close(fd);
}

Poll<IoResult<size_t>> FdShared::poll_read(Context& cx, std::span<uint8_t> buf, task::IoWaiter& w) {
  for (;;) {
    auto r = ready->poll_ready(cx, task::IoReadiness::kRead, w);
    if (r.is_pending()) return kPending;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return IoResult<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ready->clear_ready(task::IoReadiness::kRead, r.value());
      continue;
    }
    return IoResult<size_t>(std::unexpected(os_error(errno)));
  }
}

Poll<IoResult<size_t>> FdShared::poll_write(Context& cx, std::span<const uint8_t> buf,
                                            task::IoWaiter& w) {
  for (;;) {
    auto r = ready->poll_ready(cx, task::IoReadiness::kWrite, w);
    if (r.is_pending()) return kPending;
    const ssize_t n = ::write(fd, buf.data(), buf.size());
    if (n >= 0) return IoResult<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ready->clear_ready(task::IoReadiness::kWrite, r.value());
      continue;
    }
    return IoResult<size_t>(std::unexpected(os_error(errno)));
  }
}

}  // namespace detail

namespace {

Future<IoResult<void>> write_all_on(std::shared_ptr<detail::FdShared> fd,
                                    std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    WriteSome write(fd, buf);
    auto n = co_await write;
    if (!n) co_return std::unexpected(n.error());
    buf = buf.subspan(*n);
  }
  co_return IoResult<void>();
}

}  // namespace

IoResult<AsyncFd> AsyncFd::adopt(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  int err = 0;
  auto reg = task::global_runtime().reactor().register_fd(fd, &err);
  if (!reg) {
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  return AsyncFd(std::make_shared<detail::FdShared>(fd, reg->token, std::move(reg->readiness)));
}

Poll<IoResult<size_t>> AsyncFd::poll_read(Context& cx, std::span<uint8_t> buf, task::IoWaiter& w) {
  ORB_ASSERT(fd_ != nullptr, "reading a closed descriptor");
  return fd_->poll_read(cx, buf, w);
}

Poll<IoResult<size_t>> AsyncFd::poll_write(Context& cx, std::span<const uint8_t> buf,
                                           task::IoWaiter& w) {
  ORB_ASSERT(fd_ != nullptr, "writing a closed descriptor");
  return fd_->poll_write(cx, buf, w);
}

Poll<uint64_t> AsyncFd::poll_readable(Context& cx, task::IoWaiter& w) {
  ORB_ASSERT(fd_ != nullptr, "waiting on a closed descriptor");
  return fd_->ready->poll_ready(cx, task::IoReadiness::kRead, w);
}

void AsyncFd::clear_readable(uint64_t tick) {
  fd_->ready->clear_ready(task::IoReadiness::kRead, tick);
}

Future<IoResult<void>> AsyncFd::write_all(std::span<const uint8_t> buf) const {
  ORB_ASSERT(fd_ != nullptr, "writing a closed descriptor");
  return write_all_on(fd_, buf);
}

IoResult<std::pair<AsyncFd, AsyncFd>> pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(os_error(errno));
  auto rd = AsyncFd::adopt(fds[0]);
  if (!rd) {
    ::close(fds[1]);
    return std::unexpected(rd.error());
  }
  auto wr = AsyncFd::adopt(fds[1]);
  if (!wr) return std::unexpected(wr.error());
  return std::pair<AsyncFd, AsyncFd>(std::move(*rd), std::move(*wr));
}

}  // namespace orblib::io
