// Vocabulary of the single-file storage manager: chunk classes, chunk-table entries, the
// ordered sets of free and held chunks, a box's parts, the head pointers and the chunk
// geometry recorded in the file head.
//
// Chunk classes: class k (0..5) is 64 << 3k bytes (64 B, 512 B, 4 KiB, 32 KiB, 256 KiB,
// 2 MiB), shift 3k + 6. Class 6 holds zero-size entries: shift 0, no space, no position.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orbdb/db_types/db_err.h"
#include "orblib/common/debug_text.h"
#include "orblib/serialize/const_size_serialize.h"
#include "orblib/serialize/self_compress_data.h"

namespace orbdb {

inline constexpr uint8_t kChunkClasses = 6;      // classes with space
inline constexpr uint8_t kSpareClass = 6;        // zero-size entries
inline constexpr uint8_t kMinShift = 6;          // 64 B
inline constexpr uint8_t kMaxShift = 21;         // 2 MiB
inline constexpr uint32_t kNoNext = 0xFFFFFFFF;  // end of a chain
inline constexpr uint64_t kNoPos = ~0ull;        // the key of entries without a position
inline constexpr uint64_t kFreeFlag = 1ull << 63;
// The fixed head, the meta block and the chunk geometry take bytes 0..105.
inline constexpr uint32_t kFixedHeadSize = 105;
// Bytes of one chunk-table record on disk.
inline constexpr uint32_t kEntrySize = 13;

struct ChunkClass {
  uint8_t shift;
  uint8_t cls;
  friend bool operator==(const ChunkClass&, const ChunkClass&) = default;
};

// The class a box (or file region) of `size` bytes is cut into.
ChunkClass chunk_class_of(uint64_t size);
// The class of a chunk of the given shift (6 for shift 0).
uint8_t class_of_shift(uint8_t shift);
// Whether a shift read from a file is 0 or one of the chunk shifts.
bool is_valid_shift(uint8_t shift);

// One chunk-table record. On disk: shift (u8), next (u32), pos with the free flag (u64).
struct ChunkEntry {
  uint8_t shift = 0;
  uint32_t next = kNoNext;
  uint64_t pos = kFreeFlag;  // bit 63: free; bits 0..62: file offset
  ORB_CONST_SIZE_FIELDS(shift, next, pos)
  ORB_SELF_COMPRESS_FIELDS(shift, next, pos)

  bool is_free() const { return (pos & kFreeFlag) != 0; }
  uint64_t position() const { return pos & ~kFreeFlag; }
  // The key under which sets list the entry: its position, or kNoPos without space.
  uint64_t key() const { return shift == 0 ? kNoPos : position(); }
  uint64_t size() const { return shift == 0 ? 0 : (1ull << shift); }
  // An entry that holds no space and waits in the spare set for reuse.
  static ChunkEntry spare() { return {}; }
  friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
  void debug_fmt(std::string& out) const;
};

// (position, entry index) pairs ordered by position, then index.
class OrderedBoxSet {
 public:
  // A pair already present is logged ("OrderedBoxSet duplicate insertion") and ignored.
  void insert(uint64_t pos, uint32_t idx);
  // Inserts table[idx] under its key; idx past the table is a broken invariant.
  void insert_entry(std::span<const ChunkEntry> table, uint32_t idx);
  bool remove(uint64_t pos, uint32_t idx);
  bool contains(uint64_t pos, uint32_t idx) const { return set_.contains({pos, idx}); }
  std::optional<std::pair<uint64_t, uint32_t>> pop_first();
  void retain(const std::function<bool(uint32_t idx)>& keep);
  size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }
  void clear() { set_.clear(); }
  auto begin() const { return set_.begin(); }
  auto end() const { return set_.end(); }

 private:
  std::set<std::pair<uint64_t, uint32_t>> set_;
};

// The chunks of one box in chain order, with their shift and capacity.
class BoxParts {
 public:
  BoxParts() = default;
  BoxParts(std::vector<std::pair<uint64_t, uint32_t>> parts, uint8_t shift);

  // (position, entry index); the position is kNoPos for a zero-size box.
  const std::vector<std::pair<uint64_t, uint32_t>>& parts() const { return parts_; }
  uint8_t shift() const { return static_cast<uint8_t>(cap_shift_ & 0xFF); }
  uint64_t capacity() const { return cap_shift_ >> 8; }
  // The entry index the box is known by in storage.
  uint32_t first_index() const { return parts_.front().second; }
  friend bool operator==(const BoxParts&, const BoxParts&) = default;

 private:
  friend class DBStorageSingle;
  void push(uint64_t pos, uint32_t idx);
  void pop();
  void recompute();

  std::vector<std::pair<uint64_t, uint32_t>> parts_;
  uint64_t cap_shift_ = 0;  // capacity << 8 | shift
};

// The five head pointers, kept in the meta block.
struct SSingleHeadPtrs {
  uint32_t table_start = kFixedHeadSize;  // file offset of the chunk table
  uint32_t table_bytes = 0;               // table bytes on disk: 13 x entries after a flush
  uint32_t head_size = kFixedHeadSize;    // the head region: fixed head, meta block, table
  uint64_t data_size = 0;                 // the chunk area, from head_size on
  uint64_t backup_pos = 0;                // first chunk of a flush's storage journal, or 0
  ORB_CONST_SIZE_FIELDS(table_start, table_bytes, head_size, data_size, backup_pos)
  ORB_SELF_COMPRESS_FIELDS(table_start, table_bytes, head_size, data_size, backup_pos)
  ORB_DEBUG_FIELDS(SSingleHeadPtrs, table_start, table_bytes, head_size, data_size, backup_pos)
  friend bool operator==(const SSingleHeadPtrs&, const SSingleHeadPtrs&) = default;
};

enum class BoxIndexType : uint8_t { List = 0 };
void debug_fmt(std::string& out, BoxIndexType t);

// The chunk geometry a file was built with, 4 bytes at file offset 101.
struct HeadMeta {
  BoxIndexType box_index_ty = BoxIndexType::List;
  uint8_t chunk_seperate_ind = 3;  // classes are 2^3 apart
  uint8_t chunk_ind_levels = 6;    // six classes with space
  uint8_t chunk_min_ind = 6;       // the smallest chunk is 2^6 bytes
  ORB_CONST_SIZE_FIELDS(box_index_ty, chunk_seperate_ind, chunk_ind_levels, chunk_min_ind)
  ORB_DEBUG_FIELDS(HeadMeta, box_index_ty, chunk_seperate_ind, chunk_ind_levels, chunk_min_ind)
  friend bool operator==(const HeadMeta&, const HeadMeta&) = default;
};
inline constexpr uint64_t kHeadMetaPos = 101;

// A chunk moved by head-region growth: its entry and where it was.
struct MovedChunk {
  uint32_t idx;
  uint64_t old_pos;
  friend bool operator==(const MovedChunk&, const MovedChunk&) = default;
};

// A backup area of the write-cache flush: unlinked chunks of one class.
struct BakArea {
  std::vector<uint64_t> positions;
  uint8_t shift = 0;
  friend bool operator==(const BakArea&, const BakArea&) = default;
};

// The 12-byte header of each chunk of a storage journal chain.
struct BackupPieceInfo {
  uint32_t len = 0;        // payload bytes in this chunk
  uint64_t next = kNoPos;  // position of the next chunk; kNoPos on the last
  ORB_CONST_SIZE_FIELDS(len, next)
};

}  // namespace orbdb

template <>
struct orblib::CSEnumInfo<orbdb::BoxIndexType> {
  static constexpr std::string_view short_name = "BoxIndexType";
  static constexpr bool is_valid(uint8_t v) { return v == 0; }
};
namespace orblib {
ORB_PRIMITIVE_TYPE_NAME(
    orbdb::BoxIndexType,
    "orbdb::db_storage::storage_manager::storage_manager_single::types::BoxIndexType");
ORB_PRIMITIVE_TYPE_NAME(
    orbdb::HeadMeta, "orbdb::db_storage::storage_manager::storage_manager_single::types::HeadMeta");
ORB_PRIMITIVE_TYPE_NAME(
    orbdb::SSingleHeadPtrs,
    "orbdb::db_storage::storage_manager::storage_manager_single::types::SSingleHeadPtrs");
ORB_PRIMITIVE_TYPE_NAME(orbdb::BackupPieceInfo,
                        "orbdb::db_storage::storage_manager::storage_manager_single::types::"
                        "BackupPieceInfo");
ORB_PRIMITIVE_TYPE_NAME(
    orbdb::ChunkEntry,
    "orbdb::db_storage::storage_manager::storage_manager_single::types::ChunkEntry");
}  // namespace orblib
