// The storage unit of a single-file database: owns the file, holds an exclusive advisory
// lock on it while the database is open, and keeps the whole file mapped read-only, so reads
// are memory copies; writes go through the page cache (pwritev: no page faults, and a full
// disk is an error, not a signal) and only `sync` reaches the disk.
//   auto unit = ORB_TRY(FileStorage::lock(path));
//   StorageIo io(std::make_unique<FileStorage>(std::move(unit)));
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>

#include "orbdb/db_storage/storage_unit.h"
#include "orbdb/db_types/db_err.h"

namespace orbdb {

class FileStorage final : public StorageUnit {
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
  ~FileStorage() override;

  const std::string& name() const override { return path_; }
  uint64_t len() const override { return len_; }
  // A memory copy from the mapping.
  DBResult<void> read(uint64_t pos, std::span<uint8_t> buf) const override;
  // One pwritev into the page cache (the mapping shows it).
  DBResult<uint64_t> write(uint64_t pos, std::span<const iovec> bufs) override;
  // Changes the file length and the mapping with it (no sync); new bytes are written as
  // zeros (no hole, so later data syncs there allocate nothing). On failure the unit keeps
  // its old length and mapping; when even the old file length cannot
  // be restored, the unit refuses every later set_len and sync. A file over the size limit
  // or a full disk is IOErr with the system's error.
  DBResult<void> set_len(uint64_t new_len) override;
  // fdatasync or fsync.
  DBResult<void> sync(Sync kind) override;
  // Syncs that reached the disk so far, in every unit of the process:
  // benchmarks and tests count the syncs a flush forces.
  static uint64_t sync_count();

  const std::string& path() const { return path_; }
  // Direct view of the mapping, for tests and diagnostics.
  std::span<const uint8_t> bytes() const { return {map_, static_cast<size_t>(len_)}; }

 private:
  FileStorage(std::string path, int fd, uint8_t* map, uint64_t len)
      : path_(std::move(path)), map_(map), len_(len), fd_(fd) {}
  void release();

  std::string path_;
  uint8_t* map_ = nullptr;  // null when len_ is 0; always len_ bytes otherwise
  uint64_t len_ = 0;
  int fd_ = -1;
  bool unusable_ = false;  // the file length and the mapping could not be brought back in line
};

}  // namespace orbdb
