#include "orbgui/text/font_db/mapped_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace orbgui {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::expected<std::shared_ptr<const MappedFile>, std::string> MappedFile::open(
    const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  std::string err;
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (::fstat(fd, &st) != 0) {
    err = os_error_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
  } else if (st.st_size <= 0) {
    err = "empty file";
  } else if (static_cast<uint64_t>(st.st_size) > std::numeric_limits<size_t>::max() / 2) {
    err = "file too large to map";
  } else {
    size = static_cast<size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      err = os_error_text(errno);
    } else {
      data = static_cast<const uint8_t*>(p);
    }
  }
  ::close(fd);
  if (data == nullptr) return std::unexpected(std::move(err));
  return std::shared_ptr<const MappedFile>(new MappedFile(path, data, size));
}

MappedFile::~MappedFile() {
  ::munmap(const_cast<uint8_t*>(data_), size_);
}

}  // namespace orbgui
