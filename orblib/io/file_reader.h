// A reader over a file opened read-only, for consumers of the io::Reader interface.
#pragma once

#include <filesystem>
#include <memory>

#include "orblib/io/reader.h"

namespace orblib::io {

class FileReader final : public Reader {
 public:
  // Opens `path` read-only; the error names the path and the system's reason.
  static IoResult<std::unique_ptr<FileReader>> open(const std::filesystem::path& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  IoResult<size_t> read(std::span<uint8_t> buf) override;
  IoResult<uint64_t> seek(SeekFrom pos) override;

 private:
  explicit FileReader(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace orblib::io
