// Storage units for tests, behind the engine's storage seam:
//  - MemStorage: a unit in memory, its bytes shared with the test (they outlive the unit);
//  - FaultUnit: wraps another unit and injects faults where its FaultPlan says: the Nth
//    I/O fails (later ones succeed), a short write, and a crash, after which nothing
//    reaches the medium and what was written since the last sync is kept, dropped or torn
//    at sector granularity (a process crash keeps it, a power loss need not).
//
//   auto bytes = std::make_shared<std::vector<uint8_t>>();
//   auto plan = std::make_shared<FaultPlan>();
//   plan->fail_at = 12;
//   auto unit = std::make_unique<FaultUnit>(std::make_unique<MemStorage>(bytes), plan);
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orbdb/db_storage/storage_manager/storage_manager_single/storage_manager_single.h"
#include "orbdb/db_storage/storage_unit.h"

namespace orbdb::test_support {

class MemStorage final : public StorageUnit {
 public:
  explicit MemStorage(std::shared_ptr<std::vector<uint8_t>> bytes, std::string name = "mem")
      : bytes_(std::move(bytes)), name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  uint64_t len() const override { return bytes_->size(); }
  DBResult<void> read(uint64_t pos, std::span<uint8_t> buf) const override;
  DBResult<uint64_t> write(uint64_t pos, std::span<const iovec> bufs) override;
  DBResult<void> set_len(uint64_t new_len) override;
  DBResult<void> sync(Sync) override { return {}; }

 private:
  std::shared_ptr<std::vector<uint8_t>> bytes_;
  std::string name_;
};

// The real file at `path`, opened and locked (a broken invariant when it cannot be), as a
// unit and as the engine uses it.
std::unique_ptr<StorageUnit> file_unit(const std::string& path);
StorageIo file_io(const std::string& path);
// Every byte of a unit.
std::vector<uint8_t> bytes_of(const StorageIo& io);
// A storage manager over a hand-made chunk table: `unit` grown to file_len, the table
// written at p.table_start, loaded with the head pointers p.
DBResult<DBStorageSingle> storage_with_table(std::unique_ptr<StorageUnit> unit,
                                             const std::vector<ChunkEntry>& table,
                                             const SSingleHeadPtrs& p, uint64_t file_len);

enum class CrashMode : uint8_t {
  Keep,  // unsynced writes stay (the process died, the page cache did not)
  Drop,  // unsynced writes and length changes are lost
  Tear,  // each 512-byte sector of an unsynced write is kept or lost, by a seeded draw
};

// What the fault unit does, and what it saw. I/O operations are counted from 0 in the order
// they reach the unit: reads, writes, length changes and syncs alike.
struct FaultPlan {
  std::optional<uint64_t> fail_at;  // this operation fails with `fail_errno`
  int fail_errno = EIO;
  bool fail_reads = true;            // reads count as failure points (else they only count)
  std::optional<uint64_t> short_at;  // this write lands only half its bytes (at least one)
  std::optional<uint64_t> crash_at;  // this operation and every later one do nothing
  CrashMode crash_mode = CrashMode::Keep;
  size_t torn_bytes = 0;       // a write cut by the crash lands this many bytes first
  uint64_t len_limit = ~0ull;  // growing past it fails with ENOSPC: a full disk
  uint64_t tear_seed = 1;

  bool log_writes = false;  // keep (operation, position) of every write in write_log
  std::vector<std::pair<uint64_t, uint64_t>> write_log;

  uint64_t ops = 0;  // operations seen so far
  bool crashed = false;
  bool failed = false;  // fail_at was reached
  uint64_t syncs = 0;   // syncs that reached the medium
};

class FaultUnit final : public StorageUnit {
 public:
  FaultUnit(std::unique_ptr<StorageUnit> inner, std::shared_ptr<FaultPlan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}
  const std::string& name() const override { return inner_->name(); }
  // After a crash, the length the process knew (the medium's may be shorter).
  uint64_t len() const override { return plan_->crashed ? crash_len_ : inner_->len(); }
  DBResult<void> read(uint64_t pos, std::span<uint8_t> buf) const override;
  DBResult<uint64_t> write(uint64_t pos, std::span<const iovec> bufs) override;
  DBResult<void> set_len(uint64_t new_len) override;
  DBResult<void> sync(Sync kind) override;

 private:
  // The write landing whole or in part, its old bytes kept for a crash.
  DBResult<uint64_t> land(uint64_t pos, std::span<const iovec> bufs, uint64_t n);
  // Whether this operation is cut: the crash point (applied now) or a crash before.
  bool cut(uint64_t op);
  void crash();

  struct Undo {
    uint64_t pos;
    std::vector<uint8_t> old;  // what the unit held there before the write
  };
  std::unique_ptr<StorageUnit> inner_;
  std::shared_ptr<FaultPlan> plan_;
  std::vector<Undo> unsynced_;          // writes since the last sync, oldest first
  std::optional<uint64_t> synced_len_;  // the length at the last sync, when it changed since
  uint64_t crash_len_ = 0;
};

}  // namespace orbdb::test_support
