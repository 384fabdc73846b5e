// The writes of an open's recovery, gathered before any of them is made: the undo of an
// interrupted flush is read and checked whole against the file as these writes would leave
// it (`read`), and only then written (`apply`). A recovery that finds damage half way
// thus leaves the file exactly as the crash did.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orbdb/db_storage/storage_unit.h"
#include "orbdb/db_types/db_err.h"

namespace orbdb {

class RecoveryPlan {
 public:
  // Plans the bytes `data` at file position pos (inside the file); later writes win.
  void add(uint64_t pos, std::vector<uint8_t> data);
  // The file's bytes at [pos, pos + buf.size()) as the planned writes would leave them.
  DBResult<void> read(const StorageIo& io, uint64_t pos, std::span<uint8_t> buf) const;
  // The planned bytes in total.
  uint64_t bytes() const { return bytes_; }
  bool empty() const { return writes_.empty(); }
  // Writes everything in order (errors surface at the next sync).
  void apply(StorageIo& io) const;

 private:
  struct Write {
    uint64_t pos;
    std::vector<uint8_t> data;
  };
  std::vector<Write> writes_;
  uint64_t bytes_ = 0;
};

}  // namespace orbdb
