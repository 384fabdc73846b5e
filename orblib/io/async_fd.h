// Non-blocking file descriptors on the runtime's epoll reactor, and the async read and
// write interfaces over them.
//
//   auto [rd, wr] = *io::pipe();
//   uint8_t buf[64];
//   auto n = co_await rd.read(buf);           // IoResult<size_t>; 0 at the end of input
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

// An error from the system, as "<description> (os error N)".
IoError os_error(int err);

class AsyncRead;

// The future of one read.
class ReadSome {
 public:
  ReadSome(AsyncRead& src, std::span<uint8_t> buf) : src_(src), buf_(buf) {}
  Poll<IoResult<size_t>> poll(Context& cx);

 private:
  AsyncRead& src_;
  std::span<uint8_t> buf_;
};

// An asynchronous byte source. `poll_read` reads what is there (pending when nothing is,
// with the waker stored), 0 at the end of input.
class AsyncRead {
 public:
  virtual ~AsyncRead() = default;
  virtual Poll<IoResult<size_t>> poll_read(Context& cx, std::span<uint8_t> buf) = 0;
  ReadSome read(std::span<uint8_t> buf) { return ReadSome(*this, buf); }
};

class AsyncFd;

// The future of one write of some bytes.
class WriteSome {
 public:
  WriteSome(AsyncFd& fd, std::span<const uint8_t> buf) : fd_(fd), buf_(buf) {}
  Poll<IoResult<size_t>> poll(Context& cx);

 private:
  AsyncFd& fd_;
  std::span<const uint8_t> buf_;
};

// Owns a descriptor, switched to non-blocking and registered with the reactor.
class AsyncFd final : public AsyncRead {
 public:
  // Takes ownership of `fd` (closed on failure too).
  static IoResult<AsyncFd> adopt(int fd);

  AsyncFd(AsyncFd&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), token_(o.token_), ready_(std::move(o.ready_)) {}
  AsyncFd& operator=(AsyncFd&& o) noexcept;
  ~AsyncFd() override { close(); }

  Poll<IoResult<size_t>> poll_read(Context& cx, std::span<uint8_t> buf) override;
  Poll<IoResult<size_t>> poll_write(Context& cx, std::span<const uint8_t> buf);
  // Ready once the descriptor reports readable (or hung up), without reading; the value
  // names the readiness seen, for `clear_readable` when it proves stale.
  Poll<uint64_t> poll_readable(Context& cx);
  void clear_readable(uint64_t tick);

  WriteSome write(std::span<const uint8_t> buf) { return WriteSome(*this, buf); }
  // Writes every byte, waiting for room as needed.
  Future<IoResult<void>> write_all(std::span<const uint8_t> buf);

  int fd() const { return fd_; }
  // Deregisters and closes now.
  void close();

 private:
  AsyncFd(int fd, uint64_t token, std::shared_ptr<task::IoReadiness> ready)
      : fd_(fd), token_(token), ready_(std::move(ready)) {}
  int fd_;
  uint64_t token_;
  std::shared_ptr<task::IoReadiness> ready_;
};

// A pipe: {read end, write end}, both non-blocking and close-on-exec.
IoResult<std::pair<AsyncFd, AsyncFd>> pipe();

}  // namespace orblib::io
