// A font file mapped read-only. Paths come from fontconfig or from the cache file, so the open
// never blocks (O_NONBLOCK) and only a regular, non-empty file that fits the address space is
// mapped: a FIFO, a device, a directory or an empty file is an error, never a hang.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace orbgui {

class MappedFile {
 public:
  // The error text is the system's ("No such file or directory (os error 2)") or names the
  // kind of file that was refused.
  static std::expected<std::shared_ptr<const MappedFile>, std::string> open(
      const std::string& path);

  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  const std::string& path() const { return path_; }

 private:
  MappedFile(std::string path, const uint8_t* data, size_t size)
      : path_(std::move(path)), data_(data), size_(size) {}
  std::string path_;
  const uint8_t* data_;
  size_t size_;
};

// "<strerror> (os error N)".
std::string os_error_text(int err);

}  // namespace orbgui
