#include "orbdb/db/db_open.h"

#include "orbdb/db_cache/db_cache_write/cache_backup.h"
#include "orblib/common/try.h"

namespace orbdb {

namespace {

// The first `len` bytes of backup area `area`, checked against the restored area list.
DBResult<std::vector<uint8_t>> read_area(const DBStorageSingle& sm, uint8_t area, uint64_t len) {
  const auto& list = sm.bak_list();
  if (area >= list.size() || list[area].shift == 0 ||
      len > (static_cast<uint64_t>(list[area].positions.size()) << list[area].shift)) {
    return std::unexpected(DBErr::db_data_err("meta block names a missing backup area"));
  }
  std::vector<uint8_t> out(static_cast<size_t>(len));
  sm.read_backup(area, 0, out);
  return out;
}

}  // namespace

DBResult<OpenedStorage> open_storage(const DBOptions& options, std::string path) {
  FileStorage unit = ORB_TRY(FileStorage::lock(std::move(path)));
  auto [head, meta] = ORB_TRY(read_db_head(unit));
  DBSettings settings = ORB_TRY(options.validate(head));
  ORB_TRY(check_head_meta(unit));
  const MetaCopy valid = meta.valid();
  DBStorageSingle sm = ORB_TRY(
      DBStorageSingle::open(std::move(unit), valid.head, settings.options.free_space_ratio));
  if (valid.cache.len != 0) {
    const auto record = ORB_TRY(read_area(sm, valid.cache.area, valid.cache.len));
    ORB_TRY(restore_cache_backup(sm, record));
  }
  BoxParts root_parts = ORB_TRY(sm.parts_of(head.root_box));
  const DBRootInfo root = ORB_TRY(read_root_info(sm, root_parts));
  BoxParts list_parts = ORB_TRY(sm.parts_of(root.box_list_index));
  if (valid.bak.len != 0) {
    const auto record = ORB_TRY(read_area(sm, valid.bak.area, valid.bak.len));
    ORB_TRY(restore_list_backup(sm, list_parts, record));
  }
  const bool undone = valid.head.backup_pos != 0 || valid.cache.len != 0 || valid.bak.len != 0;
  if (undone) {
    // Durable restore first, then a meta block that names nothing: from here on the backup
    // chunks are free space like any other.
    ORB_TRY(sm.unit().sync());
    SSingleHeadPtrs ptrs = sm.head_ptrs();
    ptrs.backup_pos = 0;
    sm.set_head_ptrs(ptrs);
    sm.clear_bak_list();
    MetaCopy clean;
    clean.head = ptrs;
    ORB_TRY(meta.write(sm.unit(), SafeMetaDup::kPos, clean));
  }
  return OpenedStorage{std::move(settings),   std::move(sm),         meta,  root,
                       std::move(root_parts), std::move(list_parts), undone};
}

}  // namespace orbdb
