#include "orblib/utils/image/buf_reader.h"

#include <algorithm>
#include <cstring>

#include "orblib/common/fatal.h"

namespace orblib::image_utils {

BufReader::BufReader(std::unique_ptr<io::Reader> inner, size_t capacity)
    : inner_(std::move(inner)), buf_(capacity) {
  ORB_ASSERT(inner_ != nullptr && capacity > 0, "BufReader needs a reader and a buffer");
}

io::IoResult<size_t> BufReader::read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  if (pos_ == end_) {
    // A request at least as large as the buffer gains nothing from a copy through it.
    if (buf.size() >= buf_.size()) return inner_->read(buf);
    auto n = inner_->read(buf_);
    if (!n) return n;
    pos_ = 0;
    end_ = *n;
    if (end_ == 0) return 0;
  }
  const size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

io::IoResult<uint64_t> BufReader::seek(io::SeekFrom to) {
  if (to.origin == io::SeekOrigin::Current) {
    // The inner reader stands past the buffered bytes.
    const auto buffered = static_cast<int64_t>(end_ - pos_);
    if (__builtin_sub_overflow(to.offset, buffered, &to.offset)) {
      return std::unexpected(io::IoError{io::IoError::Kind::InvalidInput, "seek offset overflows"});
    }
  }
  auto at = inner_->seek(to);
  if (at) pos_ = end_ = 0;
  return at;
}

}  // namespace orblib::image_utils
