// The storage unit under a single-file database: owns the file, holds an exclusive advisory
// lock on it while the database is open, and keeps the whole file mapped read-only, so reads
// are memory copies; writes go through the page cache (pwrite: no page faults, and a full
// disk is an error, not a signal) and only `sync` reaches the disk.
//   auto unit = ORB_TRY(FileStorage::lock(path));
//   unit.set_len(4096); unit.write(0, bytes); unit.sync();
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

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
  // Writes data into the file at pos (through the page cache, which the mapping shows); the
  // same range rule as read. A failure surfaces at the next sync.
  void write(uint64_t pos, std::span<const uint8_t> data);
  // One piece of a gathered write.
  struct Piece {
    uint64_t pos;
    std::span<const uint8_t> data;
  };
  // Writes many pieces in their order; consecutive pieces that follow each other in the file
  // go out together, in few calls into the kernel (sort them by position to make the most of
  // it). Counts as one write for the crash simulation (a torn one lands the first bytes).
  void write_gather(std::span<const Piece> pieces);
  // Changes the file length and the mapping with it (no sync); new bytes read as zeros. On
  // failure the unit keeps its old length and mapping; when even the old file length cannot
  // be restored, the unit refuses every later set_len and sync.
  orblib::Result<void> set_len(uint64_t new_len);
  // Makes every written byte durable, and the file length (fsync).
  orblib::Result<void> sync();
  // Syncs that reached the disk so far, in every unit of the process:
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
  void write_through(uint64_t pos, std::span<const uint8_t> data);
  void write_vec(uint64_t pos, std::span<iovec> iov);
  void check_range(uint64_t pos, size_t n, const char* op) const;

  std::string path_;
  uint8_t* map_ = nullptr;  // null when len_ is 0; always len_ bytes otherwise
  uint64_t len_ = 0;
  int fd_ = -1;
  int write_errno_ = 0;    // of the first failed write, reported by every later sync
  bool unusable_ = false;  // the file length and the mapping could not be brought back in line
};

}  // namespace orbdb
