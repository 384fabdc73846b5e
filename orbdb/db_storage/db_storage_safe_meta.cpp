#include "orbdb/db_storage/db_storage_safe_meta.h"

#include "orblib/common/try.h"

namespace orbdb {

orblib::Result<void> SafeMetaDup::write(FileStorage& unit, uint64_t pos, const MetaCopy& v) {
  (spare ? copy1 : copy0) = v;
  write_whole(unit, pos);
  ORB_TRY(unit.sync());
  // Only the flag byte differs from what is on disk now: it lands old or new, and either way
  // both copies are intact.
  spare = !spare;
  write_whole(unit, pos);
  ORB_TRY(unit.sync());
  return {};
}

void SafeMetaDup::write_whole(FileStorage& unit, uint64_t pos) const {
  unit.write(pos, orblib::cs::to_bytes(*this));
}

}  // namespace orbdb
