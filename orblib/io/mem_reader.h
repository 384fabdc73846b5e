// In-memory readers over byte buffers: a borrowed span, or a shared buffer kept alive by
// the reader. The position may be moved past the end; reads there return 0 bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orblib/io/reader.h"

namespace orblib {

namespace types_detail {
io::IoResult<uint64_t> seek_in(uint64_t& pos, uint64_t len, io::SeekFrom to);
size_t read_at(std::span<const uint8_t> bytes, uint64_t& pos, std::span<uint8_t> buf);
}  // namespace types_detail

// Reads a byte sequence that outlives the reader.
class SliceReader final : public io::Reader {
 public:
  explicit SliceReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  io::IoResult<size_t> read(std::span<uint8_t> buf) override {
    return types_detail::read_at(bytes_, pos_, buf);
  }
  io::IoResult<uint64_t> seek(io::SeekFrom to) override {
    return types_detail::seek_in(pos_, bytes_.size(), to);
  }
  uint64_t position() const { return pos_; }

 private:
  std::span<const uint8_t> bytes_;
  uint64_t pos_ = 0;
};

// Reads a reference-counted buffer, which it keeps alive.
class SharedBytesReader final : public io::Reader {
 public:
  explicit SharedBytesReader(std::shared_ptr<const std::vector<uint8_t>> bytes)
      : bytes_(std::move(bytes)) {}
  io::IoResult<size_t> read(std::span<uint8_t> buf) override {
    return types_detail::read_at(view(), pos_, buf);
  }
  io::IoResult<uint64_t> seek(io::SeekFrom to) override {
    return types_detail::seek_in(pos_, view().size(), to);
  }
  uint64_t position() const { return pos_; }

 private:
  std::span<const uint8_t> view() const {
    return bytes_ ? std::span<const uint8_t>(*bytes_) : std::span<const uint8_t>{};
  }
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  uint64_t pos_ = 0;
};

}  // namespace orblib
