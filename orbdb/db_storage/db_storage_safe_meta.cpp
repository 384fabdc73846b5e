#include "orbdb/db_storage/db_storage_safe_meta.h"

#include "orblib/common/try.h"

namespace orbdb {

void SafeMetaDup::stage(StorageIo& io, uint64_t pos, const MetaCopy& v) {
  (spare ? copy1 : copy0) = v;
  write_whole(io, pos);
}

void SafeMetaDup::flip(StorageIo& io, uint64_t pos) {
  // Only the flag byte differs from what is on disk now: it lands old or new, and either way
  // both copies are intact.
  spare = !spare;
  write_whole(io, pos);
}

DBResult<void> SafeMetaDup::write(StorageIo& io, uint64_t pos, const MetaCopy& v) {
  stage(io, pos, v);
  ORB_TRY(io.sync());
  flip(io, pos);
  ORB_TRY(io.sync());
  return {};
}

void SafeMetaDup::write_whole(StorageIo& io, uint64_t pos) const {
  io.write(pos, orblib::cs::to_bytes(*this));
}

}  // namespace orbdb
