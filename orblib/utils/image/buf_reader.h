// A reader that reads its inner reader in blocks, so that codecs asking for a few bytes at a
// time do not reach the file for each of them.
#pragma once

#include <memory>
#include <vector>

#include "orblib/io/reader.h"

namespace orblib::image_utils {

class BufReader final : public io::Reader {
 public:
  // The decoders' buffer size.
  static constexpr size_t kDefaultCapacity = 8192;

  explicit BufReader(std::unique_ptr<io::Reader> inner, size_t capacity = kDefaultCapacity);

  io::IoResult<size_t> read(std::span<uint8_t> buf) override;
  // Drops the buffered bytes; a seek from the current position accounts for them.
  io::IoResult<uint64_t> seek(io::SeekFrom pos) override;

  size_t capacity() const { return buf_.size(); }

 private:
  std::unique_ptr<io::Reader> inner_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;  // next unread byte in buf_
  size_t end_ = 0;  // end of the valid bytes in buf_
};

}  // namespace orblib::image_utils
