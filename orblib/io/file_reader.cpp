#include "orblib/io/file_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orblib::io {

IoResult<std::unique_ptr<FileReader>> FileReader::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error_at(path.native(), errno));
  return std::unique_ptr<FileReader>(new FileReader(fd));
}

FileReader::~FileReader() {
  ::close(fd_);
}

IoResult<size_t> FileReader::read(std::span<uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error_at("read", errno));
  }
}

IoResult<uint64_t> FileReader::seek(SeekFrom pos) {
  int whence = SEEK_SET;
  switch (pos.origin) {
    case SeekOrigin::Start:
      if (pos.offset < 0) {
        return std::unexpected(
            IoError{IoError::Kind::InvalidInput, "invalid seek to a negative position"});
      }
      break;
    case SeekOrigin::End:
      whence = SEEK_END;
      break;
    case SeekOrigin::Current:
      whence = SEEK_CUR;
      break;
  }
  const off_t at = ::lseek(fd_, pos.offset, whence);
  if (at < 0) return std::unexpected(os_error_at("seek", errno));
  return static_cast<uint64_t>(at);
}

}  // namespace orblib::io
