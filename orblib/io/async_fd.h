// Non-blocking file descriptors on the runtime's epoll reactor, and the async read and
// write interfaces over them.
//
//   auto [rd, wr] = *io::pipe();
//   uint8_t buf[64];
//   auto read = rd.read(buf);
//   auto n = co_await read;                   // IoResult<size_t>; 0 at the end of input
//
// A descriptor is shared by its `AsyncFd` and the read and write futures made from it, so
// a future stays valid when the `AsyncFd` is moved or dropped; the descriptor is closed
// when the last of them goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "orblib/io/reader.h"
#include "orblib/task/future.h"
#include "orblib/task/poll.h"
#include "orblib/task/reactor.h"

namespace orblib::io {

// An asynchronous byte source. `poll_read` reads what is there (pending when nothing is,
// with `w` queued for the source's next readiness), 0 at the end of input. A caller keeps
// one waiter per pending read.
class AsyncRead {
 public:
  virtual ~AsyncRead() = default;
  virtual Poll<IoResult<size_t>> poll_read(Context& cx, std::span<uint8_t> buf,
                                           task::IoWaiter& w) = 0;
};

namespace detail {
// One registered descriptor: deregistered and closed when the last holder goes.
struct FdShared {
  FdShared(int f, uint64_t t, std::shared_ptr<task::IoReadiness> r)
      : fd(f), token(t), ready(std::move(r)) {}
  FdShared(const FdShared&) = delete;
  FdShared& operator=(const FdShared&) = delete;
  ~FdShared();
  Poll<IoResult<size_t>> poll_read(Context& cx, std::span<uint8_t> buf, task::IoWaiter& w);
  Poll<IoResult<size_t>> poll_write(Context& cx, std::span<const uint8_t> buf, task::IoWaiter& w);
  const int fd;
  const uint64_t token;
  const std::shared_ptr<task::IoReadiness> ready;
};
}  // namespace detail

// The future of one read of some bytes into a buffer the caller keeps alive.
class [[nodiscard]] ReadSome {
 public:
  ReadSome(std::shared_ptr<detail::FdShared> fd, std::span<uint8_t> buf)
      : fd_(std::move(fd)), buf_(buf) {}
  Poll<IoResult<size_t>> poll(Context& cx) { return fd_->poll_read(cx, buf_, waiter_); }

 private:
  std::shared_ptr<detail::FdShared> fd_;
  std::span<uint8_t> buf_;
  task::IoWaiter waiter_;
};

// The future of one write of some bytes from a buffer the caller keeps alive.
class [[nodiscard]] WriteSome {
 public:
  WriteSome(std::shared_ptr<detail::FdShared> fd, std::span<const uint8_t> buf)
      : fd_(std::move(fd)), buf_(buf) {}
  Poll<IoResult<size_t>> poll(Context& cx) { return fd_->poll_write(cx, buf_, waiter_); }

 private:
  std::shared_ptr<detail::FdShared> fd_;
  std::span<const uint8_t> buf_;
  task::IoWaiter waiter_;
};

// Owns a descriptor, switched to non-blocking and registered with the reactor.
class AsyncFd final : public AsyncRead {
 public:
  // Takes ownership of `fd` (closed on failure too).
  static IoResult<AsyncFd> adopt(int fd);

  AsyncFd(AsyncFd&& o) noexcept = default;
  AsyncFd& operator=(AsyncFd&& o) noexcept = default;
  ~AsyncFd() override = default;

  Poll<IoResult<size_t>> poll_read(Context& cx, std::span<uint8_t> buf, task::IoWaiter& w) override;
  Poll<IoResult<size_t>> poll_write(Context& cx, std::span<const uint8_t> buf, task::IoWaiter& w);
  // Ready once the descriptor reports readable (or hung up), without reading; the value
  // names the readiness seen, for `clear_readable` when it proves stale.
  Poll<uint64_t> poll_readable(Context& cx, task::IoWaiter& w);
  void clear_readable(uint64_t tick);

  ReadSome read(std::span<uint8_t> buf) const { return ReadSome(fd_, buf); }
  WriteSome write(std::span<const uint8_t> buf) const { return WriteSome(fd_, buf); }
  // Writes every byte, waiting for room as needed.
  Future<IoResult<void>> write_all(std::span<const uint8_t> buf) const;

  // -1 once closed.
  int fd() const { return fd_ ? fd_->fd : -1; }
  // Lets go of the descriptor: it is deregistered and closed now, or when the last read
  // or write future made from it goes.
  void close() { fd_.reset(); }

 private:
  explicit AsyncFd(std::shared_ptr<detail::FdShared> fd) : fd_(std::move(fd)) {}
  std::shared_ptr<detail::FdShared> fd_;
};

// A pipe: {read end, write end}, both non-blocking and close-on-exec.
IoResult<std::pair<AsyncFd, AsyncFd>> pipe();

}  // namespace orblib::io
