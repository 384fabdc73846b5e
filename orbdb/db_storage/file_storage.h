// The storage unit under a single-file database: owns the file, holds an exclusive advisory
// lock on it while the database is open, and keeps the whole file mapped, so reads and writes
// are memory copies and only `sync` (and `set_len`, which syncs first) reaches the disk.
//   auto unit = ORB_TRY(FileStorage::lock(path));
//   unit.set_len(4096); unit.write(0, bytes); unit.sync();
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "orbdb/db_types/db_err.h"
#include "orblib/common/error.h"

namespace orbdb {

// Crash simulation for tests: once armed, the process ends at once (_exit(kFaultExitCode))
// inside the (ops + 1)-th write or sync from then on; a write cut this way lands only its
// first `torn_bytes` bytes. Used in forked children to show what a crash at any point leaves
// in the file.
struct FileStorageFault {
  static constexpr int kFaultExitCode = 77;
  static void arm(uint64_t ops, size_t torn_bytes = 0);
  static void disarm();
};

class FileStorage {
 public:
  // Opens (creating with mode 0600 when absent) and locks the file, and maps it whole.
  // Fails with ResOccupied "Failed to lock db file: {path}" when another open holds the lock,
  // at once, without waiting; with IOErr when the file cannot be opened, read or mapped.
  static DBResult<FileStorage> lock(std::string path);

  FileStorage(FileStorage&& other) noexcept;
  FileStorage& operator=(FileStorage&& other) noexcept;
  FileStorage(const FileStorage&) = delete;
  FileStorage& operator=(const FileStorage&) = delete;
  // Unlocks (a failure is logged), unmaps and closes.
  ~FileStorage();

  // Copies buf.size() bytes from file position pos. The range must lie inside the file: a
  // range past the end is a broken invariant (callers check against len() first).
  void read(uint64_t pos, std::span<uint8_t> buf) const;
  // Copies data into the file at pos; the same range rule as read.
  void write(uint64_t pos, std::span<const uint8_t> data);
  // Syncs, changes the file length and maps the file again; new bytes read as zeros. On
  // failure the unit keeps its old length and mapping; when even the old file length cannot
  // be restored, the unit refuses every later set_len and sync.
  orblib::Result<void> set_len(uint64_t new_len);
  // Makes every written byte durable (msync, then fsync).
  orblib::Result<void> sync();
  // Syncs that reached the disk so far, in every unit of the process (set_len's included):
  // benchmarks and tests count the syncs a flush forces.
  static uint64_t sync_count();

  uint64_t len() const { return len_; }
  const std::string& path() const { return path_; }
  // Direct view of the mapping, for tests and diagnostics.
  std::span<const uint8_t> bytes() const { return {map_, static_cast<size_t>(len_)}; }

 private:
  FileStorage(std::string path, int fd, uint8_t* map, uint64_t len)
      : path_(std::move(path)), map_(map), len_(len), fd_(fd) {}
  void release();
  void check_range(uint64_t pos, size_t n, const char* op) const;

  std::string path_;
  uint8_t* map_ = nullptr;  // null when len_ is 0; always len_ bytes otherwise
  uint64_t len_ = 0;
  int fd_ = -1;
  bool unusable_ = false;  // the file length and the mapping could not be brought back in line
};

}  // namespace orbdb
