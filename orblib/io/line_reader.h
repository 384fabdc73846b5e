// Reads an asynchronous byte stream into a growing buffer and hands it out in pieces that
// end at a newline, with a length limit. A piece may hold more than one line: bytes left
// after a newline are searched again only when more input arrives or the input ends.
//
//   LineReader lines(std::make_unique<io::AsyncFd>(std::move(out)), 0);
//   for (;;) {
//     auto read = lines.read_new_bytes();
//     auto n = co_await read;                             // error or length
//     if (!n || !*n) break;                               // error, or end of input
//     consume(lines.buffer().first(**n));
//     lines.consume(**n);
//   }
//
// The future borrows the reader: the reader must outlive it and stay where it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "orblib/io/async_fd.h"
#include "orblib/task/poll.h"

namespace orblib::io {

class LineReader {
 public:
  // Where a piece ends when a read brings newlines: through the first of the newly read
  // bytes, or through the last of the whole accumulation (so nothing complete waits for
  // later input).
  enum class Split : uint8_t { FirstNewline, LastNewline };

  // The size of one read when none is given.
  static constexpr size_t kReadBufferSize = 8192;
  // The longest accumulation without a newline when the limit given is 0.
  static constexpr size_t kDefaultLimit = 32768;

  // The future of `read_new_bytes`: the length of the next piece at the start of the
  // buffer; none at the end of input with nothing accumulated; or the read error.
  class [[nodiscard]] ReadNewBytes {
   public:
    explicit ReadNewBytes(LineReader& r) : r_(r) {}
    Poll<IoResult<std::optional<size_t>>> poll(Context& cx);

   private:
    LineReader& r_;
    task::IoWaiter waiter_;
    bool done_ = false;
  };

  // `read_size` bounds one read; a reader of a fast source gives a larger one to make fewer
  // reads and fewer pieces.
  LineReader(std::unique_ptr<AsyncRead> source, size_t limit, Split split = Split::FirstNewline,
             size_t read_size = kReadBufferSize)
      : source_(std::move(source)),
        read_size_(read_size == 0 ? kReadBufferSize : read_size),
        limit_(limit == 0 ? kDefaultLimit : limit),
        split_(split) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  ReadNewBytes read_new_bytes() { return ReadNewBytes(*this); }
  // The accumulated bytes; a piece handed out is at its start.
  std::span<const uint8_t> buffer() const { return {data_.get() + start_, end_ - start_}; }
  // Takes the first `n` bytes out (the caller does so after each piece).
  void consume(size_t n);
  size_t limit() const { return limit_; }

 private:
  // Makes room for one read after the accumulated bytes.
  void reserve_read();

  std::unique_ptr<AsyncRead> source_;
  // Reads land straight after the accumulated bytes, which run from `start_` to `end_`;
  // consumed bytes only move `start_`, and the rest moves to the front when room runs out.
  // Left uninitialised: every byte is written by a read before it is handed out.
  std::unique_ptr<uint8_t[]> data_;
  size_t cap_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t read_size_;
  size_t limit_;
  Split split_;
};

}  // namespace orblib::io
