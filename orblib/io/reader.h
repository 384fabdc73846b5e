// The ordinary reader interface that byte consumers (image decoders, parsers) take:
// read, vectored read, read exactly, read to the end or to a text, seek and position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orblib::io {

struct IoError {
  enum class Kind : uint8_t { UnexpectedEof, InvalidData, InvalidInput, Other };
  Kind kind;
  std::string message;

  static IoError unexpected_eof() { return {Kind::UnexpectedEof, "failed to fill whole buffer"}; }
  std::string to_string() const { return message; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

// A failed system call: "<the system's description> (os error N)".
IoError os_error(int err);
// The same as file openers report it, with what failed in front: "<what>: <description>".
IoError os_error_at(std::string_view what, int err);

enum class SeekOrigin : uint8_t { Start, End, Current };
struct SeekFrom {
  SeekOrigin origin;
  int64_t offset;  // from Start it must not be negative
  static SeekFrom start(uint64_t off) { return {SeekOrigin::Start, static_cast<int64_t>(off)}; }
  static SeekFrom end(int64_t off) { return {SeekOrigin::End, off}; }
  static SeekFrom current(int64_t off) { return {SeekOrigin::Current, off}; }
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 at the end.
  virtual IoResult<size_t> read(std::span<uint8_t> buf) = 0;
  // Moves the position; returns the new one.
  virtual IoResult<uint64_t> seek(SeekFrom pos) = 0;

  // Reads into the first non-empty buffer only.
  IoResult<size_t> read_vectored(std::span<const std::span<uint8_t>> bufs);
  // Fills buf completely or fails with UnexpectedEof.
  IoResult<void> read_exact(std::span<uint8_t> buf);
  // Appends everything left; returns the count appended.
  IoResult<size_t> read_to_end(std::vector<uint8_t>& out);
  // Appends everything left as text; on invalid UTF-8 fails and leaves `out` unchanged.
  IoResult<size_t> read_to_string(std::string& out);
  IoResult<uint64_t> stream_position() { return seek(SeekFrom::current(0)); }
  IoResult<void> rewind();
};

}  // namespace orblib::io
