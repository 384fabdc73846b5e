#include "orbdb/db_structure/db_head.h"

#include "orbdb/db_storage/db_storage_safe_meta.h"
#include "orbdb/db_storage/file_storage.h"
#include "orbdb/db_storage/storage_manager/storage_manager_single/storage_manager_single.h"
#include "orblib/common/try.h"

namespace orbdb {

namespace {
constexpr size_t kHeadAndMeta = 16 + 85;
}  // namespace

DBResult<std::pair<DBHeadInfo, SafeMetaDup>> read_db_head(const FileStorage& unit) {
  const auto bytes = unit.bytes();
  if (bytes.empty()) {
    return std::unexpected(
        DBErr::err_msg("Cannot load db on total empty (not inited) data source"));
  }
  if (bytes.size() >= 4 && ORB_TRY(orblib::cs::deserialize_from<uint32_t>(bytes)) != DB_MAGIC) {
    return std::unexpected(DBErr(DBErr::Kind::UnmatchedMagicNum));
  }
  if (bytes.size() < kFixedHeadSize) {
    return std::unexpected(DBErr::db_data_err(
        fmt::format("db file of {} bytes is shorter than its head region", bytes.size())));
  }
  auto head = ORB_TRY(orblib::cs::deserialize_from<DBHeadInfo>(bytes));
  auto meta =
      ORB_TRY(orblib::cs::deserialize_from<SafeMetaDup>(bytes.subspan(16, kHeadAndMeta - 16)));
  if (head.storage_ty != DBStorageType::Single) {
    return std::unexpected(DBErr::invalid_db_type("Unmatched storage type"));
  }
  if (head.safe_ty != SafeMetaType::Dup) {
    return std::unexpected(DBErr::invalid_db_type("Unmatched safe type"));
  }
  return std::pair{head, meta};
}

DBResult<void> check_head_meta(const FileStorage& unit) {
  const auto meta =
      ORB_TRY(orblib::cs::deserialize_from<HeadMeta>(unit.bytes().subspan(kHeadMetaPos)));
  if (meta != HeadMeta{}) return std::unexpected(DBErr::unmatched_meta(orblib::to_debug(meta)));
  return {};
}

void write_head_meta(FileStorage& unit) {
  unit.write(kHeadMetaPos, orblib::cs::to_bytes(HeadMeta{}));
}

void write_db_head(FileStorage& unit, const DBHeadInfo& head) {
  unit.write(0, orblib::cs::to_bytes(head));
}

DBResult<DBRootInfo> read_root_info(const DBStorageSingle& storage, const BoxParts& root) {
  constexpr size_t n = orblib::cs::size_of<DBRootInfo>;
  if (root.capacity() < n) {
    return std::unexpected(DBErr::db_data_err("db root box is shorter than its root record"));
  }
  std::array<uint8_t, n> buf;
  storage.read(root, 0, buf);
  return ORB_TRY(orblib::cs::deserialize_from<DBRootInfo>(buf));
}

}  // namespace orbdb
