// The rearrange pass's decision: when enough of a database file is reclaimable to compact it.
// The maintenance tasks themselves are ORBDBWith's (db.h; db_maintenance.cpp).
#pragma once

#include <optional>

#include "orbdb/db_storage/storage_manager/storage_manager_single/storage_manager_single.h"

namespace orbdb {

// The factor of a rearrange pass: the option clamped to 0.1..0.9, 0.5 when absent.
float rearrange_factor(std::optional<float> option);
// Whether a file is worth compacting: at least `factor` of its managed size would be
// reclaimed by packing every chunk in use.
bool rearrange_due(const DBStorageSingle::SpaceUse& use, float factor);

}  // namespace orbdb
