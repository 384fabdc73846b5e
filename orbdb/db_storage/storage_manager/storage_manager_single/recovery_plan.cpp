#include "orbdb/db_storage/storage_manager/storage_manager_single/recovery_plan.h"

#include <algorithm>
#include <cstring>

#include "orblib/common/try.h"

namespace orbdb {

void RecoveryPlan::add(uint64_t pos, std::vector<uint8_t> data) {
  bytes_ += data.size();
  writes_.push_back({pos, std::move(data)});
}

DBResult<void> RecoveryPlan::read(const StorageIo& io, uint64_t pos, std::span<uint8_t> buf) const {
  ORB_TRY(io.read(pos, buf));
  const uint64_t end = pos + buf.size();
  for (const Write& w : writes_) {
    const uint64_t wend = w.pos + w.data.size();
    const uint64_t from = std::max(pos, w.pos);
    const uint64_t to = std::min(end, wend);
    if (from >= to) continue;
    std::memcpy(buf.data() + (from - pos), w.data.data() + (from - w.pos),
                static_cast<size_t>(to - from));
  }
  return {};
}

void RecoveryPlan::apply(StorageIo& io) const {
  for (const Write& w : writes_) io.write(w.pos, w.data);
}

}  // namespace orbdb
