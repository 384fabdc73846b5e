// The common loose list: the records of all boxes, in slots that are reused. A box's id is
// the slot of its record. Freed slots form a stack kept in the cells' value bits, while the
// cells' flags say which slots hold a record, so the list never needs a separate free list
// and never holds more slots than the most boxes that existed at once.
//
// Layout of the list's box:
//   [0, 16)            CLooseListInfo: used (u64), free (u64)
//   16 + 18 i, 4 bytes cell i: a 31-bit value V[i] and the flag "slot i holds a record"
//   20 + 18 i, 14 bytes record i (BoxInfoPiece)
// V[0] .. V[free - 1] is the stack of free slot numbers.
//
// Every operation runs with the common loose list's lock held, and reads the handle anew.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "orbdb/db_storage/storage_manager/storage_manager_single/storage_manager_single.h"
#include "orbdb/db_structure/db_box.h"
#include "orbdb/db_types/db_err.h"

namespace orbdb {

struct CLooseListInfo {
  uint64_t used = 0;  // slots holding a record
  uint64_t free = 0;  // free slots
  ORB_CONST_SIZE_FIELDS(used, free)
  ORB_DEBUG_FIELDS(CLooseListInfo, used, free)
  friend bool operator==(const CLooseListInfo&, const CLooseListInfo&) = default;
};

// The bytes of the box that holds the list (the special box: no id, type SpBox, its length
// always its capacity). The database reaches them through its write cache; the storage
// form below goes straight to the file.
class LooseListBox {
 public:
  virtual ~LooseListBox() = default;
  virtual DBResult<void> read(uint64_t pos, std::span<uint8_t> buf) = 0;
  virtual DBResult<void> write(uint64_t pos, std::span<const uint8_t> data) = 0;
  // The bytes the box holds now.
  virtual uint64_t capacity() const = 0;
  // Makes the box hold at least new_len bytes, keeping its bytes.
  virtual DBResult<void> resize(uint64_t new_len) = 0;
};

// The list box read and written directly through the storage manager.
class StorageLooseListBox final : public LooseListBox {
 public:
  StorageLooseListBox(DBStorageSingle& storage, BoxParts& parts)
      : storage_(storage), parts_(parts) {}
  DBResult<void> read(uint64_t pos, std::span<uint8_t> buf) override;
  DBResult<void> write(uint64_t pos, std::span<const uint8_t> data) override;
  uint64_t capacity() const override { return parts_.capacity(); }
  DBResult<void> resize(uint64_t new_len) override;

 private:
  DBStorageSingle& storage_;
  BoxParts& parts_;
};

// The list box read and written through its page store (the database's way): changes stay
// in memory until a flush writes them with a backup. A growth only raises the recorded
// length; the flush resizes the storage to it.
class CachedLooseListBox final : public LooseListBox {
 public:
  CachedLooseListBox(DBBoxState& box, const DBStorageSingle& storage,
                     std::optional<uint64_t>& recorded_len)
      : box_(box), storage_(storage), recorded_len_(recorded_len) {}
  DBResult<void> read(uint64_t pos, std::span<uint8_t> buf) override;
  DBResult<void> write(uint64_t pos, std::span<const uint8_t> data) override;
  uint64_t capacity() const override;
  DBResult<void> resize(uint64_t new_len) override;

 private:
  DBBoxState& box_;
  const DBStorageSingle& storage_;
  std::optional<uint64_t>& recorded_len_;  // none: taken from the parts' capacity
};

// The list box read through its page store by a reader of the committed state: the same bytes
// as CachedLooseListBox, and no changes (LogicErr).
class CachedLooseListReader final : public LooseListBox {
 public:
  CachedLooseListReader(const DBBoxState& box, const DBStorageSingle& storage,
                        const std::optional<uint64_t>& recorded_len)
      : box_(box), storage_(storage), recorded_len_(recorded_len) {}
  DBResult<void> read(uint64_t pos, std::span<uint8_t> buf) override;
  DBResult<void> write(uint64_t, std::span<const uint8_t>) override;
  uint64_t capacity() const override;
  DBResult<void> resize(uint64_t) override;

 private:
  const DBBoxState& box_;
  const DBStorageSingle& storage_;
  const std::optional<uint64_t>& recorded_len_;
};

class CLooseList {
 public:
  // Reads the list's info at offset 0 of its box. An info that claims more slots than the
  // box holds is DBDataErr.
  static DBResult<CLooseList> load(LooseListBox& box);

  const CLooseListInfo& info() const { return info_; }
  // The record of a box id; none when the id is past the slots or its slot is free.
  DBResult<std::optional<BoxInfoPiece>> get(BoxId id);
  // Stores a new record and returns its id: the last freed slot, or a new one at the end.
  DBResult<BoxId> insert(const BoxInfoPiece& record);
  // Frees the slot of a box id (ValueNotFound when it holds no record) and pushes it on
  // the free stack.
  DBResult<void> remove(BoxId id);
  // Rewrites the record of a box that has one.
  DBResult<void> write_record(BoxId slot, const BoxInfoPiece& record);

  DBResult<std::pair<uint64_t, bool>> read_cell(uint64_t slot);
  DBResult<void> write_cell(uint64_t slot, uint64_t value, bool flag);
  DBResult<void> write_info();

 private:
  CLooseList(LooseListBox& box, CLooseListInfo info)
      : box_(box), info_(info), recorded_len_(box.capacity()) {}
  uint64_t slots() const { return info_.used + info_.free; }

  LooseListBox& box_;
  CLooseListInfo info_;
  uint64_t recorded_len_;
};

}  // namespace orbdb

namespace orblib {
ORB_PRIMITIVE_TYPE_NAME(orbdb::CLooseListInfo,
                        "orbdb::common_storage::common_loose_list::CLooseListInfo");
}  // namespace orblib
