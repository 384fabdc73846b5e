// A random-access byte store with a length, read asynchronously (the store may be a file or
// a database box). The in-memory store is shared read-only; reads past its end fail.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orblib/io/reader.h"
#include "orblib/task/future.h"

namespace orblib {

class CommonStorage {
 public:
  virtual ~CommonStorage() = default;
  virtual uint64_t len() const = 0;
  // Fills `buf` from `pos`; fails with UnexpectedEof when the store ends first.
  virtual Future<io::IoResult<void>> read_at(uint64_t pos, std::span<uint8_t> buf) = 0;
  // Grows the store to at least `len` bytes; a store already that long is unchanged.
  virtual Future<io::IoResult<void>> ensure_len(uint64_t len) = 0;
};

// Bytes in memory: borrowed (embedded read-only data) or owned.
class MemStorage final : public CommonStorage {
 public:
  explicit MemStorage(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  explicit MemStorage(std::vector<uint8_t> owned)
      : owned_(std::move(owned)), bytes_(owned_), growable_(true) {}

  uint64_t len() const override { return bytes_.size(); }
  std::span<const uint8_t> bytes() const { return bytes_; }
  Future<io::IoResult<void>> read_at(uint64_t pos, std::span<uint8_t> buf) override;
  Future<io::IoResult<void>> ensure_len(uint64_t len) override;

 private:
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> bytes_;
  bool growable_ = false;
};

}  // namespace orblib
