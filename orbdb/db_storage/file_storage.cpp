#include "orbdb/db_storage/file_storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <vector>

#include "orblib/common/fatal.h"
#include "orblib/common/try.h"
#include "orblib/macros/logger.h"

namespace orbdb {

namespace {

constexpr std::string_view kLogTarget = "orbdb::db_storage::file_storage";

// The file holds the user's grants and commands: readable by its owner only.
constexpr mode_t kFileMode = 0600;

DBErr os_error(int code) {
  return DBErr::io_err(IoError{code});
}

// Makes the new directory entry of `path` durable.
void sync_parent_dir(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    ORB_WARN("Failed to open db directory for sync ({}): {}", dir, IoError::last());
    return;
  }
  while (::fsync(dfd) != 0 && errno == EINTR) {
  }
  ::close(dfd);
}

// Opens the file for reading and writing, creating it when it does not exist.
int open_or_create(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    const int created = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (created >= 0) {
      sync_parent_dir(path);
      return created;
    }
    if (errno != EEXIST) return -1;
    // Another process created it between the two opens: open it as an existing file.
  }
}

// Maps len bytes of fd read-write and shared; null for an empty file.
uint8_t* map_file(int fd, uint64_t len, int* err) {
  if (len == 0) return nullptr;
  void* p = ::mmap(nullptr, static_cast<size_t>(len), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    *err = errno;
    return nullptr;
  }
  return static_cast<uint8_t*>(p);
}

std::atomic<uint64_t> g_sync_count{0};

int ftruncate_retry(int fd, uint64_t len) {
  int r;
  do {
    r = ::ftruncate(fd, static_cast<off_t>(len));
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

DBResult<FileStorage> FileStorage::lock(std::string path) {
  const int fd = open_or_create(path);
  if (fd < 0) return std::unexpected(DBErr::io_err(IoError::last()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const IoError e = IoError::last();
    ::close(fd);
    if (e.code == EWOULDBLOCK) {
      return std::unexpected(DBErr::res_occupied(fmt::format("Failed to lock db file: {}", path)));
    }
    return std::unexpected(DBErr::io_err(e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const IoError e = IoError::last();
    ::close(fd);
    return std::unexpected(DBErr::io_err(e));
  }
  const auto len = static_cast<uint64_t>(st.st_size);
  if (len > std::numeric_limits<size_t>::max()) {
    ::close(fd);
    return std::unexpected(DBErr::io_err(IoError{EFBIG}));
  }
  int err = 0;
  uint8_t* map = map_file(fd, len, &err);
  if (len != 0 && map == nullptr) {
    ::close(fd);
    return std::unexpected(DBErr::io_err(IoError{err}));
  }
  return FileStorage(std::move(path), fd, map, len);
}

FileStorage::FileStorage(FileStorage&& o) noexcept
    : path_(std::move(o.path_)), map_(o.map_), len_(o.len_), fd_(o.fd_), unusable_(o.unusable_) {
  o.map_ = nullptr;
  o.len_ = 0;
  o.fd_ = -1;
}

FileStorage& FileStorage::operator=(FileStorage&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    map_ = o.map_;
    len_ = o.len_;
    fd_ = o.fd_;
    unusable_ = o.unusable_;
    o.map_ = nullptr;
    o.len_ = 0;
    o.fd_ = -1;
  }
  return *this;
}

FileStorage::~FileStorage() {
  release();
}

void FileStorage::release() {
  if (fd_ < 0) return;
  if (::flock(fd_, LOCK_UN) != 0) {
    ORB_ERROR("Failed to unlock db file ({}): {}", path_, IoError::last());
  }
  if (map_ != nullptr) ::munmap(map_, static_cast<size_t>(len_));
  ::close(fd_);
  map_ = nullptr;
  len_ = 0;
  fd_ = -1;
}

DBResult<void> FileStorage::read(uint64_t pos, std::span<uint8_t> buf) const {
  // A read past the mapping would be a SIGBUS; StorageIo checks every range first.
  ORB_ASSERT(pos <= len_ && buf.size() <= len_ - pos, "FileStorage::read out of range");
  if (!buf.empty()) std::memcpy(buf.data(), map_ + pos, buf.size());
  return {};
}

DBResult<uint64_t> FileStorage::write(uint64_t pos, std::span<const iovec> bufs) {
  const int count = static_cast<int>(std::min<size_t>(bufs.size(), IOV_MAX));
  for (;;) {
    const ssize_t n = ::pwritev(fd_, bufs.data(), count, static_cast<off_t>(pos));
    if (n >= 0) return static_cast<uint64_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

DBResult<void> FileStorage::set_len(uint64_t new_len) {
  if (unusable_)
    return std::unexpected(DBErr::err_msg("db file storage is unusable after a failed resize"));
  if (new_len > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
      new_len > std::numeric_limits<size_t>::max()) {
    return std::unexpected(os_error(EFBIG));
  }
  if (new_len == len_) return {};
  // No sync first: the mapping only reads the page cache, so replacing it loses nothing,
  // and the flush syncs where durability matters.
  const uint64_t old_len = len_;
  if (ftruncate_retry(fd_, new_len) != 0) return std::unexpected(os_error(errno));
  int err = 0;
  uint8_t* map = nullptr;
  if (map_ != nullptr && new_len != 0) {
    // Resizing in place keeps the pages already mapped.
    void* p =
        ::mremap(map_, static_cast<size_t>(old_len), static_cast<size_t>(new_len), MREMAP_MAYMOVE);
    if (p == MAP_FAILED) {
      err = errno;
    } else {
      map = static_cast<uint8_t*>(p);
    }
  } else {
    map = map_file(fd_, new_len, &err);
  }
  if (new_len != 0 && map == nullptr) {
    // Keep the old mapping and length in line with the file, so nothing can reach past the
    // mapping; when the file cannot be put back, refuse all further resizing and syncing.
    if (ftruncate_retry(fd_, old_len) != 0) unusable_ = true;
    return std::unexpected(os_error(err));
  }
  if (map_ != nullptr && new_len == 0) ::munmap(map_, static_cast<size_t>(old_len));
  map_ = map;
  len_ = new_len;
  // The new bytes are written, not left as a hole: a later data sync of a write there then
  // need not commit a block allocation through the file system's journal (which costs a
  // journal commit on every flush that writes into fresh space, and waits behind other
  // processes' I/O), and a full disk shows here rather than at a sync.
  if (new_len > old_len) {
    static constexpr size_t kBlock = 1 << 20;
    static const std::vector<uint8_t> zeros(kBlock, 0);
    for (uint64_t at = old_len; at < new_len;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, new_len - at));
      const ssize_t w = ::pwrite(fd_, zeros.data(), n, static_cast<off_t>(at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        const int e = w < 0 ? errno : EIO;
        // Back to the old length and mapping, as for a failed remap.
        if (ftruncate_retry(fd_, old_len) != 0) {
          unusable_ = true;
          return std::unexpected(os_error(e));
        }
        if (old_len == 0) {
          ::munmap(map_, static_cast<size_t>(new_len));
          map_ = nullptr;
        } else if (void* p = ::mremap(map_, static_cast<size_t>(new_len),
                                      static_cast<size_t>(old_len), MREMAP_MAYMOVE);
                   p == MAP_FAILED) {
          unusable_ = true;
        } else {
          map_ = static_cast<uint8_t*>(p);
        }
        len_ = old_len;
        return std::unexpected(os_error(e));
      }
      at += static_cast<uint64_t>(w);
    }
  }
  return {};
}

DBResult<void> FileStorage::sync(Sync kind) {
  if (unusable_) {
    return std::unexpected(DBErr::err_msg("db file storage is unusable after a failed resize"));
  }
  if (len_ == 0) return {};
  int r;
  do {
    r = kind == Sync::Data ? ::fdatasync(fd_) : ::fsync(fd_);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(os_error(errno));
  g_sync_count.fetch_add(1, std::memory_order_relaxed);
  return {};
}

uint64_t FileStorage::sync_count() {
  return g_sync_count.load(std::memory_order_relaxed);
}

}  // namespace orbdb
