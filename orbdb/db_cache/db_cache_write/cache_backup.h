// The undo records a flush writes before it changes anything in place, and their restore at
// open:
//  - the write-cache backup: per changed box, the old bytes of every cached page that
//    differs from the file (only the range between the common prefix and suffix);
//  - the list-box backup: the old bytes of the changed pages of the box-record list.
//
// Write-cache backup record: BakChunkType byte 0, body length (LEB128 u64), body. The body
// is one section per box: a 13-byte header (u32 first chunk index, u8 page shift, u64
// payload length) and entries: a LEB128 v; odd v: a whole page at (v >> 1) << shift; even
// v: position v >> 1 and a LEB128 length; then the old bytes.
// List-box backup record: pieces of BakPieceType byte 0, LEB128 u32 position, LEB128 u32
// length, the old bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orbdb/db_storage/storage_manager/storage_manager_single/storage_manager_single.h"
#include "orbdb/db_structure/box_page_store.h"
#include "orbdb/db_types/db_err.h"

namespace orbdb {

// The 13-byte header of one box's section.
struct CacheBakSection {
  uint32_t first_index = 0;
  uint8_t page_shift = 0;
  uint64_t len = 0;  // payload bytes after the header
  ORB_CONST_SIZE_FIELDS(first_index, page_shift, len)
};

class CacheBackupWriter {
 public:
  CacheBackupWriter(uint8_t page_shift, size_t reserve);
  // Appends the section of one box: the old bytes, below stored_len, of each cached page
  // that differs from what the box's storage holds.
  DBResult<void> add_box(const DBStorageSingle& sm, const BoxParts& parts, uint64_t stored_len,
                         const BoxPageStore& cached);
  // No section was added.
  bool empty() const { return buf_.size() == kHeaderRoom; }
  // The record: its header placed to end where the body begins.
  std::span<const uint8_t> finish();

 private:
  static constexpr size_t kHeaderRoom = 9;  // BakChunkType and up to 8 bytes of body length
  uint8_t shift_;
  std::vector<uint8_t> buf_;  // 9 bytes left free for the header, then the body
  std::vector<uint8_t> page_;
};

// The list-box backup of the pages of `pages` that lie below `capacity` (the list box's
// storage capacity before this flush grew it) and differ from storage.
DBResult<std::vector<uint8_t>> build_list_backup(const DBStorageSingle& sm, const BoxParts& parts,
                                                 uint64_t capacity, const BoxPageStore& pages);

// The writes that put the old bytes back, added to `plan`. Everything is checked against the
// boxes' capacities: a damaged record is DBDataErr (or the decoding errors), never an access
// past a box.
DBResult<void> plan_cache_restore(const DBStorageSingle& sm, std::span<const uint8_t> record,
                                  RecoveryPlan& plan);
DBResult<void> plan_list_restore(const DBStorageSingle& sm, const BoxParts& list_parts,
                                 std::span<const uint8_t> record, RecoveryPlan& plan);

}  // namespace orbdb

namespace orblib {
ORB_PRIMITIVE_TYPE_NAME(orbdb::CacheBakSection,
                        "orbdb::db_cache::db_cache_write::types::CacheBakSection");
}  // namespace orblib
