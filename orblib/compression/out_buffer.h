// Appending to a byte vector from codecs that write into raw memory: hands out writable
// space past the bytes kept so far, growing the vector geometrically, and cuts the vector
// back to the kept bytes when done (also when a codec fails midway).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace orblib::compression_detail {

class OutBuffer {
 public:
  explicit OutBuffer(std::vector<uint8_t>& out) : out_(out), used_(out.size()) {}
  ~OutBuffer() { out_.resize(used_); }
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;

  // At least `min` writable bytes after the kept ones.
  std::span<uint8_t> space(size_t min) {
    min = std::max<size_t>(min, 1);  // never a null data pointer
    // Growing by half of what is kept bounds the zero-filled excess to a third of the output.
    if (out_.size() - used_ < min) out_.resize(used_ + std::max(min, used_ / 2));
    return std::span(out_).subspan(used_);
  }
  void commit(size_t n) { used_ += n; }
  size_t used() const { return used_; }

 private:
  std::vector<uint8_t>& out_;
  size_t used_;
};

}  // namespace orblib::compression_detail
