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

#include "orblib/common/fatal.h"
#include "orblib/common/try.h"
#include "orblib/io/reader.h"
#include "orblib/macros/logger.h"

namespace orbdb {

namespace {

constexpr std::string_view kLogTarget = "orbdb::db_storage::file_storage";

// The file holds the user's grants and commands: readable by its owner only.
constexpr mode_t kFileMode = 0600;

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

// Remaining writes and syncs before a simulated crash; negative when disarmed.
std::atomic<int64_t> g_fault_ops{-1};
std::atomic<size_t> g_fault_torn{0};

// True when this operation is the one the armed fault cuts.
bool fault_hits() {
  if (g_fault_ops.load(std::memory_order_relaxed) < 0) [[likely]]
    return false;
  return g_fault_ops.fetch_sub(1, std::memory_order_relaxed) == 0;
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

void FileStorageFault::arm(uint64_t ops, size_t torn_bytes) {
  g_fault_torn.store(torn_bytes, std::memory_order_relaxed);
  g_fault_ops.store(static_cast<int64_t>(ops), std::memory_order_relaxed);
}

void FileStorageFault::disarm() {
  g_fault_ops.store(-1, std::memory_order_relaxed);
}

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
    : path_(std::move(o.path_)),
      map_(o.map_),
      len_(o.len_),
      fd_(o.fd_),
      write_errno_(o.write_errno_),
      unusable_(o.unusable_) {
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
    write_errno_ = o.write_errno_;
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

void FileStorage::check_range(uint64_t pos, size_t n, const char* op) const {
  ORB_ASSERT(pos <= len_ && n <= len_ - pos,
             "FileStorage::{} out of range: pos {} len {} file len {}", op, pos, n, len_);
}

void FileStorage::read(uint64_t pos, std::span<uint8_t> buf) const {
  check_range(pos, buf.size(), "read");
  if (!buf.empty()) std::memcpy(buf.data(), map_ + pos, buf.size());
}

void FileStorage::write(uint64_t pos, std::span<const uint8_t> data) {
  check_range(pos, data.size(), "write");
  if (fault_hits()) [[unlikely]] {
    const size_t n = std::min(data.size(), g_fault_torn.load(std::memory_order_relaxed));
    write_through(pos, data.first(n));
    ::_exit(FileStorageFault::kFaultExitCode);
  }
  write_through(pos, data);
}

void FileStorage::write_gather(std::span<const Piece> pieces) {
  for (const Piece& p : pieces) check_range(p.pos, p.data.size(), "write");
  if (fault_hits()) [[unlikely]] {
    size_t rest = g_fault_torn.load(std::memory_order_relaxed);
    for (const Piece& p : pieces) {
      const size_t n = std::min(rest, p.data.size());
      write_through(p.pos, p.data.first(n));
      rest -= n;
    }
    ::_exit(FileStorageFault::kFaultExitCode);
  }
  std::vector<iovec> iov;
  size_t i = 0;
  while (i < pieces.size()) {
    // One run of adjacent pieces, at most IOV_MAX of them.
    iov.clear();
    const uint64_t start = pieces[i].pos;
    uint64_t end = start;
    while (i < pieces.size() && pieces[i].pos == end && iov.size() < IOV_MAX) {
      iov.push_back({const_cast<uint8_t*>(pieces[i].data.data()), pieces[i].data.size()});
      end += pieces[i].data.size();
      ++i;
    }
    write_vec(start, iov);
  }
}

void FileStorage::write_vec(uint64_t pos, std::span<iovec> iov) {
  while (!iov.empty()) {
    const ssize_t n =
        ::pwritev(fd_, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (write_errno_ == 0) write_errno_ = n < 0 ? errno : EIO;
      return;
    }
    pos += static_cast<uint64_t>(n);
    size_t done = static_cast<size_t>(n);
    while (!iov.empty() && done >= iov.front().iov_len) {
      done -= iov.front().iov_len;
      iov = iov.subspan(1);
    }
    if (done != 0) {
      iov.front().iov_base = static_cast<uint8_t*>(iov.front().iov_base) + done;
      iov.front().iov_len -= done;
    }
  }
}

void FileStorage::write_through(uint64_t pos, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept for the next sync, which reports it, as the kernel reports a failed
      // write-back; the flush that wrote these bytes then fails before its commit point.
      if (write_errno_ == 0) write_errno_ = n < 0 ? errno : EIO;
      return;
    }
    data = data.subspan(static_cast<size_t>(n));
    pos += static_cast<uint64_t>(n);
  }
}

orblib::Result<void> FileStorage::set_len(uint64_t new_len) {
  if (unusable_) return orblib::make_error("db file storage is unusable after a failed resize");
  if (new_len > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
      new_len > std::numeric_limits<size_t>::max()) {
    return orblib::make_error("invalid input: file length {} is too large", new_len);
  }
  if (new_len == len_) return {};
  // No sync first: the mapping only reads the page cache, so replacing it loses nothing,
  // and the flush syncs where durability matters.
  const uint64_t old_len = len_;
  if (ftruncate_retry(fd_, new_len) != 0)
    return std::unexpected(orblib::Error(orblib::io::os_error(errno)));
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
    return std::unexpected(orblib::Error(orblib::io::os_error(err)));
  }
  if (map_ != nullptr && new_len == 0) ::munmap(map_, static_cast<size_t>(old_len));
  map_ = map;
  len_ = new_len;
  return {};
}

orblib::Result<void> FileStorage::sync() {
  if (unusable_) return orblib::make_error("db file storage is unusable after a failed resize");
  if (fault_hits()) [[unlikely]]
    ::_exit(FileStorageFault::kFaultExitCode);
  if (len_ == 0) return {};
  if (write_errno_ != 0) return std::unexpected(orblib::Error(orblib::io::os_error(write_errno_)));
  int r;
  do {
    r = ::fsync(fd_);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(orblib::Error(orblib::io::os_error(errno)));
  g_sync_count.fetch_add(1, std::memory_order_relaxed);
  return {};
}

uint64_t FileStorage::sync_count() {
  return g_sync_count.load(std::memory_order_relaxed);
}

}  // namespace orbdb
