#include "orblib/io/mem_reader.h"

#include <algorithm>
#include <cstring>

namespace orblib::types_detail {

io::IoResult<uint64_t> seek_in(uint64_t& pos, uint64_t len, io::SeekFrom to) {
  int64_t base = 0;
  switch (to.origin) {
    case io::SeekOrigin::Start:
      if (to.offset < 0)
        return std::unexpected(
            io::IoError{io::IoError::Kind::InvalidInput, "invalid seek to a negative position"});
      pos = static_cast<uint64_t>(to.offset);
      return pos;
    case io::SeekOrigin::End:
      base = static_cast<int64_t>(len);
      break;
    case io::SeekOrigin::Current:
      base = static_cast<int64_t>(pos);
      break;
  }
  int64_t next;
  if (__builtin_add_overflow(base, to.offset, &next) || next < 0)
    return std::unexpected(io::IoError{io::IoError::Kind::InvalidInput,
                                       "invalid seek to a negative or overflowing position"});
  pos = static_cast<uint64_t>(next);
  return pos;
}

size_t read_at(std::span<const uint8_t> bytes, uint64_t& pos, std::span<uint8_t> buf) {
  if (pos >= bytes.size()) return 0;
  const size_t n = std::min<uint64_t>(bytes.size() - pos, buf.size());
  if (n > 0) std::memcpy(buf.data(), bytes.data() + pos, n);
  pos += n;
  return n;
}

}  // namespace orblib::types_detail
