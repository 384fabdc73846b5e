#include "orbdb/common_storage/common_loose_list.h"

#include "orblib/common/try.h"
#include "orblib/serialize/const_size_serialize_with_flag.h"

namespace orbdb {

namespace {

using Cell = orblib::CSSerializeWithFlg<orblib::CSSerializeTrim<4, uint64_t>>;
constexpr uint64_t kInfoSize = 16;
constexpr uint64_t kSlotSize = 18;
constexpr uint64_t kCellSize = 4;
constexpr uint8_t kUsedFlag = 0x80;
// Ids must fit a cell's 31 value bits.
constexpr uint64_t kMaxSlots = 1ull << 31;

uint64_t cell_pos(uint64_t slot) {
  return kInfoSize + kSlotSize * slot;
}

}  // namespace

DBResult<void> StorageLooseListBox::read(uint64_t pos, std::span<uint8_t> buf) {
  if (pos > parts_.capacity() || buf.size() > parts_.capacity() - pos) {
    return std::unexpected(DBErr(DBErr::Kind::InvalidRange));
  }
  return storage_.read(parts_, pos, buf);
}

DBResult<void> StorageLooseListBox::write(uint64_t pos, std::span<const uint8_t> data) {
  if (pos > parts_.capacity() || data.size() > parts_.capacity() - pos) {
    return std::unexpected(DBErr(DBErr::Kind::InvalidRange));
  }
  storage_.write(parts_, pos, data);
  return {};
}

DBResult<void> StorageLooseListBox::resize(uint64_t new_len) {
  // The list box's length is always its capacity.
  parts_ = ORB_TRY(storage_.resize(parts_, parts_.capacity(), new_len));
  return {};
}

uint64_t CachedLooseListBox::capacity() const {
  if (recorded_len_) return *recorded_len_;
  return box_.parts ? box_.parts->capacity() : 0;
}

DBResult<void> CachedLooseListBox::read(uint64_t pos, std::span<uint8_t> buf) {
  if (pos > capacity() || buf.size() > capacity() - pos) {
    return std::unexpected(DBErr(DBErr::Kind::InvalidRange));
  }
  return box_.read_cached(storage_, pos, buf);
}

DBResult<void> CachedLooseListBox::write(uint64_t pos, std::span<const uint8_t> data) {
  if (pos > capacity() || data.size() > capacity() - pos) {
    return std::unexpected(DBErr(DBErr::Kind::InvalidRange));
  }
  return box_.write_cached(storage_, pos, data);
}

DBResult<void> CachedLooseListBox::resize(uint64_t new_len) {
  recorded_len_ = std::max(new_len, capacity());
  return {};
}

uint64_t CachedLooseListReader::capacity() const {
  if (recorded_len_) return *recorded_len_;
  return box_.parts ? box_.parts->capacity() : 0;
}

DBResult<void> CachedLooseListReader::read(uint64_t pos, std::span<uint8_t> buf) {
  if (pos > capacity() || buf.size() > capacity() - pos) {
    return std::unexpected(DBErr(DBErr::Kind::InvalidRange));
  }
  return box_.read_cached(storage_, pos, buf);
}

DBResult<void> CachedLooseListReader::write(uint64_t, std::span<const uint8_t>) {
  return std::unexpected(DBErr::logic_err("box record list written by a reader"));
}

DBResult<void> CachedLooseListReader::resize(uint64_t) {
  return std::unexpected(DBErr::logic_err("box record list written by a reader"));
}

DBResult<CLooseList> CLooseList::load(LooseListBox& box) {
  std::array<uint8_t, kInfoSize> buf{};
  if (box.capacity() < kInfoSize) {
    return std::unexpected(
        orblib::CSSerializeErr::unexpected_data_end(orblib::type_name<CLooseListInfo>()));
  }
  ORB_TRY(box.read(0, buf));
  const auto info = ORB_TRY(orblib::cs::deserialize_from<CLooseListInfo>(buf));
  if (info.used > kMaxSlots || info.free > kMaxSlots - info.used ||
      cell_pos(info.used + info.free) > box.capacity()) {
    return std::unexpected(DBErr::db_data_err(
        fmt::format("Box record list info does not fit its box: {}", orblib::to_debug(info))));
  }
  return CLooseList(box, info);
}

DBResult<std::pair<uint64_t, bool>> CLooseList::read_cell(uint64_t slot) {
  std::array<uint8_t, kCellSize> buf{};
  ORB_TRY(box_.read(cell_pos(slot), buf));
  const Cell c = ORB_TRY(orblib::cs::deserialize_from<Cell>(buf));
  return std::pair{c.value.value, c.flags != 0};
}

DBResult<void> CLooseList::write_cell(uint64_t slot, uint64_t value, bool flag) {
  const Cell c{{value}, static_cast<uint8_t>(flag ? kUsedFlag : 0)};
  return box_.write(cell_pos(slot), orblib::cs::to_bytes(c));
}

DBResult<void> CLooseList::write_record(BoxId slot, const BoxInfoPiece& record) {
  return box_.write(cell_pos(slot) + kCellSize, orblib::cs::to_bytes(record));
}

DBResult<void> CLooseList::write_info() {
  return box_.write(0, orblib::cs::to_bytes(info_));
}

DBResult<std::optional<BoxInfoPiece>> CLooseList::get(BoxId id) {
  if (id >= slots()) return std::nullopt;
  const auto [value, used] = ORB_TRY(read_cell(id));
  if (!used) return std::nullopt;
  std::array<uint8_t, orblib::cs::size_of<BoxInfoPiece>> buf{};
  ORB_TRY(box_.read(cell_pos(id) + kCellSize, buf));
  return ORB_TRY(orblib::cs::deserialize_from<BoxInfoPiece>(buf));
}

DBResult<BoxId> CLooseList::insert(const BoxInfoPiece& record) {
  uint64_t slot;
  if (info_.free > 0) {
    slot = ORB_TRY(read_cell(info_.free - 1)).first;
    // A free-stack entry naming a slot past the list, or one in use, would hand out an id
    // twice: the stored list is damaged.
    if (slot >= slots() || ORB_TRY(read_cell(slot)).second) {
      return std::unexpected(
          DBErr::db_data_err(fmt::format("Box record list free slot {} is invalid", slot)));
    }
    --info_.free;
  } else {
    slot = info_.used;
    if (slot + 1 >= kMaxSlots) return std::unexpected(DBErr::pos_idx_overflow("box id"));
    const uint64_t end = cell_pos(slot + 1);
    if (recorded_len_ < end) {
      ORB_TRY(box_.resize(end));
      recorded_len_ = end;
    }
  }
  ++info_.used;
  const uint64_t value = ORB_TRY(read_cell(slot)).first;
  ORB_TRY(write_cell(slot, value, true));
  ORB_TRY(write_record(static_cast<BoxId>(slot), record));
  ORB_TRY(write_info());
  return static_cast<BoxId>(slot);
}

DBResult<void> CLooseList::remove(BoxId id) {
  if (!ORB_TRY(get(id))) {
    return std::unexpected(DBErr::value_not_found("id not found when remove box"));
  }
  const uint64_t value = ORB_TRY(read_cell(id)).first;
  ORB_TRY(write_cell(id, value, false));
  const bool top_flag = ORB_TRY(read_cell(info_.free)).second;
  ORB_TRY(write_cell(info_.free, id, top_flag));
  ++info_.free;
  --info_.used;
  return write_info();
}

}  // namespace orbdb
