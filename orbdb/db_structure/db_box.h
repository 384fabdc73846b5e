// The record of a box: where its data starts in storage, how long it is and what kind of
// data it holds. Records live in the common loose list, one per box id. Beside it, what the
// database knows of a box in memory (DBBoxState), reachable only by the holder of the
// database lock (a StateKey).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "orbdb/db_storage/storage_manager/storage_manager_single/types.h"
#include "orbdb/db_structure/box_page_store.h"
#include "orbdb/db_types/db_box_data_type.h"
#include "orbdb/db_types/db_err.h"
#include "orblib/serialize/const_size_serialize.h"

namespace orbdb {

// The id of a box: the slot of its record in the common loose list.
using BoxId = uint32_t;
// The id of the special box that holds the list itself: it has no record.
inline constexpr BoxId kNoBoxId = 0xFFFFFFFF;

// 14 bytes: first chunk index (u32), data length (u64), data type (u16).
struct BoxInfoPiece {
  uint32_t first_index = 0;
  uint64_t len = 0;
  DBBoxDataType data_type = DBBoxDataType::None;
  ORB_CONST_SIZE_FIELDS(first_index, len, data_type)
  ORB_DEBUG_FIELDS(BoxInfoPiece, first_index, len, data_type)
  friend bool operator==(const BoxInfoPiece&, const BoxInfoPiece&) = default;
};

class DBStorageSingle;

// Bits of DBBoxState::cache_flags.
inline constexpr uint8_t kCacheInCache = 1 << 0;        // id in changed_boxes, cache_* valid
inline constexpr uint8_t kCacheCreated = 1 << 1;        // created since the last flush
inline constexpr uint8_t kCacheRecordChanged = 1 << 2;  // the record must be rewritten
inline constexpr uint8_t kCacheRemoved = 1 << 3;
// Bits of DBBoxState::ctx_flags.
inline constexpr uint8_t kCtxLocked = 1 << 0;       // write-locked by `owner`
inline constexpr uint8_t kCtxRemove = 1 << 1;       // remove at apply
inline constexpr uint8_t kCtxCreated = 1 << 2;      // created by `owner`
inline constexpr uint8_t kCtxPendingType = 1 << 3;  // pending_type set

// Everything the database knows in memory about one box, behind the box's lock.
struct DBBoxState {
  DBBoxState(std::optional<BoxParts> parts, BoxId id, uint64_t len, uint16_t type,
             uint64_t page_size)
      : pending(page_size),
        cached_pages(page_size),
        parts(std::move(parts)),
        pending_len(len),
        applied_len(len),
        stored_len(len),
        id(id),
        stored_type(type),
        pending_type(type) {}

  BoxPageStore pending;       // pages of the context holding the box's write lock
  BoxPageStore cached_pages;  // pages applied to the write cache, not yet flushed
  uint64_t cache_len = 0;     // length as the write cache records it
  uint16_t cache_type = 0;    // type as the write cache records it
  uint8_t cache_flags = 0;
  std::optional<BoxParts> parts;  // absent once removed
  uint64_t pending_len;
  uint64_t applied_len;  // pending_len as of the last apply
  uint64_t stored_len;   // what storage and the record hold
  uint32_t owner = 0;    // context holding the write lock, while kCtxLocked
  BoxId id;              // kNoBoxId for the list box
  uint16_t stored_type;
  uint16_t pending_type;
  uint8_t ctx_flags = 0;

  // Whether context `ctx` holds the box's write lock.
  bool held_by(uint32_t ctx) const { return (ctx_flags & kCtxLocked) && owner == ctx; }
  // The length every context but the owner sees: the write cache's, unless it records a
  // direct-access type, else storage's.
  uint64_t committed_len() const {
    return (cache_flags & kCacheInCache) && !is_direct_access(cache_type) ? cache_len : stored_len;
  }
  // The type the write cache records when it changed the record, else the stored one.
  uint16_t committed_type() const {
    return (cache_flags & kCacheRecordChanged) ? cache_type : stored_type;
  }
  // The parts, or ErrMsg "Cannot access on removed db box meta".
  DBResult<const BoxParts*> parts_or_err() const;
  // The box's committed bytes, as the write cache holds them: a page in cached_pages, else
  // storage below the stored length; everything past it reads as zeros.
  DBResult<void> read_cached(const DBStorageSingle& storage, uint64_t pos,
                             std::span<uint8_t> buf) const;
  // Writes into cached_pages; a page created here first takes the committed bytes, unless the
  // write covers it whole.
  DBResult<void> write_cached(const DBStorageSingle& storage, uint64_t pos,
                              std::span<const uint8_t> data);
  // Makes [from, to) of the write cache's view read as zeros, with cached pages where storage
  // holds other bytes there (below stored_len); returns the pages it added.
  DBResult<uint64_t> zero_cached(const DBStorageSingle& storage, uint64_t from, uint64_t to);
};

// Proof of holding the database lock: the locked database state owns the only one, so a
// box's state is reached only through the lock's guard.
class StateKey {
 public:
  StateKey(const StateKey&) = delete;
  StateKey& operator=(const StateKey&) = delete;

 private:
  friend struct DBState;
  StateKey() = default;
};

// The shared in-memory record of one box.
class DBBox {
 public:
  static std::shared_ptr<DBBox> create(std::optional<BoxParts> parts, BoxId id, uint64_t len,
                                       DBBoxDataType type, uint64_t page_size) {
    return std::make_shared<DBBox>(std::move(parts), id, len, static_cast<uint16_t>(type),
                                   page_size);
  }
  DBBox(std::optional<BoxParts> parts, BoxId id, uint64_t len, uint16_t type, uint64_t page_size)
      : id_(id), state_(std::move(parts), id, len, type, page_size) {}

  // Never changes.
  BoxId id() const { return id_; }
  DBBoxState& state(StateKey&) { return state_; }
  const DBBoxState& state(const StateKey&) const { return state_; }

 private:
  BoxId id_;
  DBBoxState state_;
};

// Drops a context's pending pages; a big buffer is given back rather than kept.
void discard_pending(BoxPageStore& pending);

// The record of a box from its state: (first index, stored length, stored type); a removed
// box has none (ErrMsg "Cannot access on removed db box meta").
DBResult<BoxInfoPiece> box_info_from(const DBBoxState& box);

}  // namespace orbdb

namespace orblib {
ORB_PRIMITIVE_TYPE_NAME(orbdb::BoxInfoPiece, "orbdb::db_structure::db_box::BoxInfoPiece");
}  // namespace orblib
