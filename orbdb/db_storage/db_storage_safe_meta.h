// The duplicated meta block: the pointers that change at every flush, kept twice at file
// offset 16 with a `spare` byte naming the copy the next update overwrites. An update writes
// the spare copy and syncs, then flips `spare` and syncs again, so a crash at any moment
// leaves one intact copy that the flag names: the reader gets the complete old or the
// complete new value, never a mix. There is no checksum; the choice rests on `spare` alone.
#pragma once

#include <array>
#include <cstdint>

#include "orbdb/db_storage/storage_manager/storage_manager_single/types.h"
#include "orbdb/db_storage/storage_unit.h"
#include "orbdb/db_types/db_err.h"

namespace orbdb {

// Where the write-cache backup of a flush in progress lies: backup area index and length.
struct CacheWritePtrs {
  uint8_t area = 0;
  uint64_t len = 0;  // 0 (with area 0) when there is none
  ORB_CONST_SIZE_FIELDS(area, len)
  ORB_DEBUG_FIELDS(CacheWritePtrs, area, len)
  friend bool operator==(const CacheWritePtrs&, const CacheWritePtrs&) = default;
};

// Where the record-list backup of a flush in progress lies.
struct BakPtrs {
  uint8_t area = 0;
  uint32_t len = 0;
  ORB_CONST_SIZE_FIELDS(area, len)
  ORB_DEBUG_FIELDS(BakPtrs, area, len)
  friend bool operator==(const BakPtrs&, const BakPtrs&) = default;
};

// One meta copy, 42 bytes.
struct MetaCopy {
  CacheWritePtrs cache;
  BakPtrs bak;
  SSingleHeadPtrs head;
  ORB_CONST_SIZE_FIELDS(cache, bak, head)
  ORB_DEBUG_FIELDS(MetaCopy, cache, bak, head)
  friend bool operator==(const MetaCopy&, const MetaCopy&) = default;
};

// The meta block, 85 bytes: copy 0, spare, copy 1.
struct SafeMetaDup {
  static constexpr uint64_t kPos = 16;

  MetaCopy copy0;
  bool spare = false;  // the copy the next update overwrites; the other one is valid
  MetaCopy copy1;
  ORB_CONST_SIZE_FIELDS(copy0, spare, copy1)
  friend bool operator==(const SafeMetaDup&, const SafeMetaDup&) = default;

  // A block whose two copies both hold v, spare 0 (a new database).
  static SafeMetaDup uniform(const MetaCopy& v) { return {v, false, v}; }
  // spare 0: copy 1; spare 1: copy 0.
  const MetaCopy& valid() const { return spare ? copy0 : copy1; }
  // The two-phase update at `pos` (always 16): spare copy, sync, flip, sync. An error ends
  // it; the block in memory keeps what the steps before did.
  DBResult<void> write(StorageIo& io, uint64_t pos, const MetaCopy& v);
  // The same update in halves, for a caller that makes the syncs itself: stage writes v into
  // the spare copy (sync next), flip makes that copy the valid one (sync next).
  void stage(StorageIo& io, uint64_t pos, const MetaCopy& v);
  void flip(StorageIo& io, uint64_t pos);
  // The whole block in one write, without the two-phase rule (only when creating).
  void write_whole(StorageIo& io, uint64_t pos) const;
};

}  // namespace orbdb

namespace orblib {
ORB_PRIMITIVE_TYPE_NAME(orbdb::CacheWritePtrs, "orbdb::db_cache::db_cache_write::CacheWritePtrs");
ORB_PRIMITIVE_TYPE_NAME(orbdb::BakPtrs, "orbdb::db::db_bak::BakPtrs");
ORB_PRIMITIVE_TYPE_NAME(orbdb::MetaCopy,
                        "(orbdb::db_cache::db_cache_write::CacheWritePtrs, orbdb::db::db_bak::"
                        "BakPtrs, orbdb::db_storage::storage_manager::storage_manager_single::"
                        "types::SSingleHeadPtrs)");
ORB_PRIMITIVE_TYPE_NAME(orbdb::SafeMetaDup, "orbdb::db_storage::db_storage_safe_meta::SafeMetaDup");
}  // namespace orblib
