#include "orbdb/db_structure/db_head.h"

#include "orbdb/db_storage/db_storage_safe_meta.h"
#include "orbdb/db_storage/storage_manager/storage_manager_single/storage_manager_single.h"
#include "orblib/common/try.h"

namespace orbdb {

namespace {
constexpr size_t kHeadAndMeta = 16 + 85;
}  // namespace

DBResult<std::pair<DBHeadInfo, SafeMetaDup>> read_db_head(const StorageIo& io) {
  const uint64_t len = io.len();
  if (len == 0) {
    return std::unexpected(
        DBErr::err_msg("Cannot load db on total empty (not inited) data source"));
  }
  std::array<uint8_t, kHeadAndMeta> bytes{};
  ORB_TRY(io.read(
      0, std::span(bytes).first(static_cast<size_t>(std::min<uint64_t>(len, kHeadAndMeta)))));
  if (len >= 4 && ORB_TRY(orblib::cs::deserialize_from<uint32_t>(bytes)) != DB_MAGIC) {
    return std::unexpected(DBErr(DBErr::Kind::UnmatchedMagicNum));
  }
  if (len < kFixedHeadSize) {
    return std::unexpected(DBErr::db_data_err(
        fmt::format("db file of {} bytes is shorter than its head region", len)));
  }
  auto head = ORB_TRY(orblib::cs::deserialize_from<DBHeadInfo>(bytes));
  auto meta = ORB_TRY(
      orblib::cs::deserialize_from<SafeMetaDup>(std::span(bytes).subspan(16, kHeadAndMeta - 16)));
  if (head.storage_ty != DBStorageType::Single) {
    return std::unexpected(DBErr::invalid_db_type("Unmatched storage type"));
  }
  if (head.safe_ty != SafeMetaType::Dup) {
    return std::unexpected(DBErr::invalid_db_type("Unmatched safe type"));
  }
  return std::pair{head, meta};
}

DBResult<void> check_head_meta(const StorageIo& io) {
  std::array<uint8_t, orblib::cs::size_of<HeadMeta>> bytes;
  ORB_TRY(io.read(kHeadMetaPos, bytes));
  const auto meta = ORB_TRY(orblib::cs::deserialize_from<HeadMeta>(bytes));
  if (meta != HeadMeta{}) return std::unexpected(DBErr::unmatched_meta(orblib::to_debug(meta)));
  return {};
}

void write_head_meta(StorageIo& io) {
  io.write(kHeadMetaPos, orblib::cs::to_bytes(HeadMeta{}));
}

void write_db_head(StorageIo& io, const DBHeadInfo& head) {
  io.write(0, orblib::cs::to_bytes(head));
}

DBResult<DBRootInfo> read_root_info(const DBStorageSingle& storage, const BoxParts& root,
                                    const RecoveryPlan& overlay) {
  constexpr size_t n = orblib::cs::size_of<DBRootInfo>;
  if (root.capacity() < n) {
    return std::unexpected(DBErr::db_data_err("db root box is shorter than its root record"));
  }
  std::array<uint8_t, n> buf;
  std::vector<StorageIo::Piece> pieces;
  storage.file_pieces(root, 0, buf, pieces);
  for (const auto& p : pieces) {
    ORB_TRY(overlay.read(
        storage.unit(), p.pos,
        std::span(buf).subspan(static_cast<size_t>(p.data.data() - buf.data()), p.data.size())));
  }
  return ORB_TRY(orblib::cs::deserialize_from<DBRootInfo>(buf));
}

}  // namespace orbdb
