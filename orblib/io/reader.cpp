#include "orblib/io/reader.h"

#include <fmt/format.h>

#include <cstring>

#include "orblib/common/utf8.h"

namespace orblib::io {

IoError os_error(int err) {
  return {IoError::Kind::Other, fmt::format("{} (os error {})", std::strerror(err), err)};
}

IoError os_error_at(std::string_view what, int err) {
  return {IoError::Kind::Other, fmt::format("{}: {}", what, std::strerror(err))};
}

IoResult<size_t> Reader::read_vectored(std::span<const std::span<uint8_t>> bufs) {
  for (auto b : bufs) {
    if (!b.empty()) return read(b);
  }
  return read({});
}

IoResult<void> Reader::read_exact(std::span<uint8_t> buf) {
  while (!buf.empty()) {
    auto n = read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::unexpected_eof());
    buf = buf.subspan(*n);
  }
  return {};
}

IoResult<size_t> Reader::read_to_end(std::vector<uint8_t>& out) {
  const size_t start = out.size();
  constexpr size_t kChunk = 8192;
  for (;;) {
    const size_t at = out.size();
    out.resize(at + kChunk);
    auto n = read(std::span(out).subspan(at));
    if (!n) {
      out.resize(at);
      return std::unexpected(n.error());
    }
    out.resize(at + *n);
    if (*n == 0) return out.size() - start;
  }
}

IoResult<size_t> Reader::read_to_string(std::string& out) {
  std::vector<uint8_t> bytes;
  auto n = read_to_end(bytes);
  if (!n) return std::unexpected(n.error());
  if (!utf8::validate(bytes))
    return std::unexpected(
        IoError{IoError::Kind::InvalidData, "stream did not contain valid UTF-8"});
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return bytes.size();
}

IoResult<void> Reader::rewind() {
  auto r = seek(SeekFrom::start(0));
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace orblib::io
