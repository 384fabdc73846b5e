// The seam under a database: the storage unit interface the engine reaches its file through,
// and StorageIo, the one way the engine uses a unit.
//
// A unit offers the file's primitives as the system gives them: reads, one gathered write
// that may land short, length changes and two kinds of sync. FileStorage is the real file;
// tests put a unit in memory or one that injects faults (failed, short and torn writes,
// failed syncs and reads, a crash) in its place.
//
// StorageIo adds what every caller needs on top: ranges checked against the length, writes
// that land whole, and write errors kept for the next sync (the kernel's own habit: a failed
// write-back is reported by fsync), so a flush that wrote them never reaches its commit point.
//
//   StorageIo io(std::make_unique<FileStorage>(ORB_TRY(FileStorage::lock(path))));
//   ORB_TRY(io.set_len(4096));
//   io.write(0, bytes);
//   ORB_TRY(io.sync());
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orbdb/db_types/db_err.h"

namespace orbdb {

class StorageUnit {
 public:
  // Data: the written bytes and whatever reading them back needs (fdatasync). Full: the
  // file's other metadata too (fsync).
  enum class Sync : uint8_t { Data, Full };

  virtual ~StorageUnit() = default;
  // The unit's name in messages (the file's path).
  virtual const std::string& name() const = 0;
  virtual uint64_t len() const = 0;
  // Copies buf.size() bytes from pos; the range lies inside the unit. IOErr when the medium
  // fails.
  virtual DBResult<void> read(uint64_t pos, std::span<uint8_t> buf) const = 0;
  // One gathered write of the buffers, back to back from pos (inside the unit): the bytes
  // that landed, possibly fewer than asked, or IOErr.
  virtual DBResult<uint64_t> write(uint64_t pos, std::span<const iovec> bufs) = 0;
  // Changes the length; new bytes read as zeros. No sync.
  virtual DBResult<void> set_len(uint64_t new_len) = 0;
  virtual DBResult<void> sync(Sync kind) = 0;
};

class StorageIo {
 public:
  struct Piece {
    uint64_t pos;
    std::span<const uint8_t> data;
  };

  explicit StorageIo(std::unique_ptr<StorageUnit> unit);

  StorageUnit& unit() { return *unit_; }
  // Hands the unit back (nothing may be pending: no write error, no sync owed).
  std::unique_ptr<StorageUnit> unit_ptr() && { return std::move(unit_); }
  const StorageUnit& unit() const { return *unit_; }
  uint64_t len() const { return unit_->len(); }
  const std::string& name() const { return unit_->name(); }

  // A range past the end is a broken invariant: callers check against len() first.
  DBResult<void> read(uint64_t pos, std::span<uint8_t> buf) const;
  // Whole writes (short ones are continued); a failure is kept for the next sync.
  void write(uint64_t pos, std::span<const uint8_t> data);
  // Many pieces in their order; consecutive pieces that follow each other in the file go
  // out together in one gathered write (sort them by position to make the most of it).
  void write_gather(std::span<const Piece> pieces);
  DBResult<void> set_len(uint64_t new_len);
  // Makes every written byte durable, and the length: a kept write error first; a data sync
  // when the length has not changed since the last full sync, else a full one.
  DBResult<void> sync();

  // A sync run elsewhere (on a blocking thread): begin_sync reports a kept write error or
  // gives the kind; end_sync takes the unit's answer.
  DBResult<StorageUnit::Sync> begin_sync() const;
  DBResult<void> end_sync(StorageUnit::Sync kind, DBResult<void> r);

  // Every file byte at or past this position reads as zeros: past the unit's length when it
  // was opened, and never written since (growth fills with zeros).
  uint64_t zeros_from() const { return written_end_; }

 private:
  void check_range(uint64_t pos, uint64_t n, const char* op) const;
  void write_run(uint64_t pos, std::vector<iovec>& iov);

  std::unique_ptr<StorageUnit> unit_;
  int write_errno_ = 0;          // of the first failed write, reported by every later sync
  uint64_t synced_len_ = ~0ull;  // the length at the last full sync; none yet
  uint64_t written_end_ = 0;     // the unit's length when opened, or the end of a later write
};

}  // namespace orbdb
