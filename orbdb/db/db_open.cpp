#include "orbdb/db/db_open.h"

#include "orbdb/db_cache/db_cache_write/cache_backup.h"
#include "orblib/common/try.h"

namespace orbdb {

namespace {

// The first `len` bytes of backup area `area` as the plan leaves them, checked against the
// restored area list and the file.
DBResult<std::vector<uint8_t>> read_area(const DBStorageSingle& sm, const RecoveryPlan& plan,
                                         uint8_t area, uint64_t len) {
  const auto& list = sm.bak_list();
  if (area >= list.size() || list[area].shift == 0 || len > sm.unit().len() ||
      len > (static_cast<uint64_t>(list[area].positions.size()) << list[area].shift)) {
    return std::unexpected(DBErr::db_data_err("meta block names a missing backup area"));
  }
  std::vector<uint8_t> out(static_cast<size_t>(len));
  const BakArea& a = list[area];
  const uint64_t chunk = uint64_t{1} << a.shift;
  for (uint64_t off = 0; off < len; off += chunk) {
    const uint64_t n = std::min(chunk, len - off);
    ORB_TRY(plan.read(sm.unit(), a.positions[static_cast<size_t>(off >> a.shift)],
                      std::span(out).subspan(static_cast<size_t>(off), static_cast<size_t>(n))));
  }
  return out;
}

}  // namespace

DBResult<OpenedStorage> open_storage(const DBOptions& options, std::unique_ptr<StorageUnit> unit) {
  StorageIo probe_io(std::move(unit));
  auto [head, meta] = ORB_TRY(read_db_head(probe_io));
  DBSettings settings = ORB_TRY(options.validate(head));
  ORB_TRY(check_head_meta(probe_io));
  const MetaCopy valid = meta.valid();
  const double ratio = settings.options.free_space_ratio;

  // The storage journal: moved chunks back, old table entries back, old head pointers.
  RecoveryPlan plan;
  std::optional<StorageUndo> undo;
  if (valid.head.backup_pos != 0) {
    undo = ORB_TRY(DBStorageSingle::read_undo(probe_io, valid.head));
    ORB_TRY(DBStorageSingle::plan_undo(probe_io, *undo, plan));
  }
  const SSingleHeadPtrs head_ptrs = undo ? undo->head : valid.head;
  DBStorageSingle sm =
      ORB_TRY(DBStorageSingle::load(std::move(probe_io).unit_ptr(), head_ptrs, ratio, plan));
  if (undo) sm.set_bak_list(std::move(undo->bak_list));
  if (valid.cache.len != 0) {
    const auto record = ORB_TRY(read_area(sm, plan, valid.cache.area, valid.cache.len));
    ORB_TRY(plan_cache_restore(sm, record, plan));
  }
  BoxParts root_parts = ORB_TRY(sm.record_parts(head.root_box));
  const DBRootInfo root = ORB_TRY(read_root_info(sm, root_parts, plan));
  BoxParts list_parts = ORB_TRY(sm.record_parts(root.box_list_index));
  if (valid.bak.len != 0) {
    const auto record = ORB_TRY(read_area(sm, plan, valid.bak.area, valid.bak.len));
    ORB_TRY(plan_list_restore(sm, list_parts, record, plan));
  }
  const bool undone = valid.head.backup_pos != 0 || valid.cache.len != 0 || valid.bak.len != 0;
  if (undone) {
    // Everything checked: now the writes. Durable restore first, then a meta block that
    // names nothing: from here on the backup chunks are free space like any other.
    plan.apply(sm.unit());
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
