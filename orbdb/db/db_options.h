// The tuning values a database is opened with, and their validated form kept by the open
// database. Nothing of them is stored in the file: every open passes them again.
#pragma once

#include <cstdint>
#include <optional>

#include "orbdb/db_structure/db_head.h"
#include "orbdb/db_types/db_err.h"

namespace orbdb {

struct DBSettings;

struct DBOptions {
  // Delay after the last commit before the idle clean runs; absent: never.
  std::optional<uint64_t> idle_clean_ms;
  // Factor of the rearrange pass (clamped there to 0.1..0.9, 0.5 when absent).
  std::optional<float> rearrange_factor;
  // Growth headroom: extra room is this ratio times the new size, halved. At least 0.5.
  double free_space_ratio = 0.5;
  // Byte limit of the write cache; 0 means 16 MiB.
  uint32_t cache_size_limit = 0;
  // Page size of the write cache, a power of two.
  uint16_t cache_p_size = 128;
  // When set, a length change that still fits the box's chunks keeps them.
  bool keep_space = false;

  // Refuses values the engine cannot work with and derives the page values.
  DBResult<DBSettings> validate(const DBHeadInfo& head) const;
};

struct DBSettings {
  DBOptions options;  // cache_size_limit is never 0 here
  DBHeadInfo head;
  uint64_t page_mask = 0;         // pos & page_mask: start of the page holding pos
  uint64_t page_offset_mask = 0;  // pos & page_offset_mask: offset inside the page
  uint8_t page_shift = 0;         // pos >> page_shift: page number
};

}  // namespace orbdb
