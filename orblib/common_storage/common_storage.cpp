#include "orblib/common_storage/common_storage.h"

#include <cstring>

namespace orblib {

Future<io::IoResult<void>> MemStorage::read_at(uint64_t pos, std::span<uint8_t> buf) {
  if (pos > bytes_.size() || buf.size() > bytes_.size() - pos) {
    co_return std::unexpected(io::IoError::unexpected_eof());
  }
  if (!buf.empty()) std::memcpy(buf.data(), bytes_.data() + pos, buf.size());
  co_return io::IoResult<void>{};
}

Future<io::IoResult<void>> MemStorage::ensure_len(uint64_t len) {
  if (len <= bytes_.size()) co_return io::IoResult<void>{};
  if (!growable_) {
    co_return std::unexpected(
        io::IoError{io::IoError::Kind::InvalidInput, "read-only store cannot grow"});
  }
  owned_.resize(len);
  bytes_ = owned_;
  co_return io::IoResult<void>{};
}

}  // namespace orblib
