#include "orblib/io/async_fd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orblib/task/runtime.h"

namespace orblib::io {

IoError os_error(int err) {
  return IoError{IoError::Kind::Other, fmt::format("{} (os error {})", std::strerror(err), err)};
}

Poll<IoResult<size_t>> ReadSome::poll(Context& cx) {
  return src_.poll_read(cx, buf_);
}

Poll<IoResult<size_t>> WriteSome::poll(Context& cx) {
  return fd_.poll_write(cx, buf_);
}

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
  return AsyncFd(fd, reg->token, std::move(reg->readiness));
}

AsyncFd& AsyncFd::operator=(AsyncFd&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    token_ = o.token_;
    ready_ = std::move(o.ready_);
  }
  return *this;
}

void AsyncFd::close() {
  if (fd_ < 0) return;
  task::global_runtime().reactor().deregister_fd(fd_, token_);
  ::close(std::exchange(fd_, -1));
  // A waker still stored for this descriptor is dropped with the readiness record.
  ready_.reset();
}

Poll<IoResult<size_t>> AsyncFd::poll_read(Context& cx, std::span<uint8_t> buf) {
  ORB_ASSERT(fd_ >= 0, "reading a closed descriptor");
  for (;;) {
    auto r = ready_->poll_ready(cx, task::IoReadiness::kRead);
    if (r.is_pending()) return kPending;
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return IoResult<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ready_->clear_ready(task::IoReadiness::kRead, r.value());
      continue;
    }
    return IoResult<size_t>(std::unexpected(os_error(errno)));
  }
}

Poll<IoResult<size_t>> AsyncFd::poll_write(Context& cx, std::span<const uint8_t> buf) {
  ORB_ASSERT(fd_ >= 0, "writing a closed descriptor");
  for (;;) {
    auto r = ready_->poll_ready(cx, task::IoReadiness::kWrite);
    if (r.is_pending()) return kPending;
    const ssize_t n = ::write(fd_, buf.data(), buf.size());
    if (n >= 0) return IoResult<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ready_->clear_ready(task::IoReadiness::kWrite, r.value());
      continue;
    }
    return IoResult<size_t>(std::unexpected(os_error(errno)));
  }
}

Poll<uint64_t> AsyncFd::poll_readable(Context& cx) {
  return ready_->poll_ready(cx, task::IoReadiness::kRead);
}

void AsyncFd::clear_readable(uint64_t tick) {
  ready_->clear_ready(task::IoReadiness::kRead, tick);
}

Future<IoResult<void>> AsyncFd::write_all(std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await write(buf);
    if (!n) co_return std::unexpected(n.error());
    buf = buf.subspan(*n);
  }
  co_return IoResult<void>();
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
