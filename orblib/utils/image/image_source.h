// Where an image's bytes come from: a shared buffer, a static slice, a reader factory or a
// file path. Copying a source shares the buffer, copies the slice or path, or asks the
// factory for a copy of itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orblib/common/error.h"
#include "orblib/io/reader.h"

namespace orblib::image_utils {

class ImageSource;

// What makes two sources the same picture for the decode caches: a path by its text, shared
// bytes by the buffer's address, static bytes by address and length, and a factory by the
// shared source object that holds it (`holder`). The file behind a path is not checked.
struct ImageSourceId {
  uint8_t kind = 0;  // 0 shared bytes, 1 static bytes, 2 factory, 3 path
  uintptr_t addr = 0;
  size_t len = 0;
  std::string path;
  friend auto operator<=>(const ImageSourceId&, const ImageSourceId&) = default;
  friend bool operator==(const ImageSourceId&, const ImageSourceId&) = default;
  uint64_t hash() const;
};

// Produces fresh readers over one image. A factory whose reader comes from asynchronous work
// blocks in `open` until the reader is ready.
class ReaderFactory {
 public:
  virtual ~ReaderFactory() = default;
  virtual Result<std::unique_ptr<io::Reader>> open() = 0;
  virtual std::unique_ptr<ReaderFactory> clone() const = 0;
};

class ImageSource {
 public:
  using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;
  struct StaticBytes {
    std::span<const uint8_t> bytes;  // lives for the whole run
  };

  static ImageSource shared_bytes(SharedBytes bytes) { return ImageSource(Kind(std::move(bytes))); }
  static ImageSource static_bytes(std::span<const uint8_t> bytes) {
    return ImageSource(Kind(StaticBytes{bytes}));
  }
  static ImageSource factory(std::unique_ptr<ReaderFactory> f) {
    return ImageSource(Kind(std::move(f)));
  }
  static ImageSource path(std::filesystem::path p) { return ImageSource(Kind(std::move(p))); }

  ImageSource(const ImageSource& other);
  ImageSource& operator=(const ImageSource& other);
  ImageSource(ImageSource&&) noexcept = default;
  ImageSource& operator=(ImageSource&&) noexcept = default;

  // A fresh reader positioned at the start of the image.
  Result<std::unique_ptr<io::Reader>> open_reader() const;
  // The bytes when they are already in memory (shared or static), without a copy.
  std::optional<std::span<const uint8_t>> in_memory() const;
  // The source's identity; `holder` names a factory source (the shared object it lives in).
  ImageSourceId identity(const void* holder) const;
  // The path of a path source.
  const std::filesystem::path* file_path() const {
    return std::get_if<std::filesystem::path>(&kind_);
  }

 private:
  using Kind =
      std::variant<SharedBytes, StaticBytes, std::unique_ptr<ReaderFactory>, std::filesystem::path>;
  explicit ImageSource(Kind kind) : kind_(std::move(kind)) {}
  Kind kind_;
};

}  // namespace orblib::image_utils
