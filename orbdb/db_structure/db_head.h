// The file head (bytes 0..16 of every database file) and the root record at the start of the
// root box. Both are written once when the database is created and only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "orbdb/db_types/db_err.h"

namespace orbdb {

// The first four bytes of every database file, little-endian: D3 B9 76 00.
inline constexpr uint32_t DB_MAGIC = 7780819;

enum class DBStorageType : uint8_t { Single = 0, Multi = 1 };
enum class SafeMetaType : uint8_t { None = 0, Dup = 1, Journal = 2 };
enum class DBSchemaType : uint8_t { Tree = 0 };

struct DBHeadInfo {
  static constexpr size_t SIZE = 16;

  uint32_t magic = DB_MAGIC;
  std::array<uint16_t, 3> version{0, 0, 0};  // written as 0, never read
  uint32_t root_box = 0;                     // chunk-table index of the root box's first chunk
  DBStorageType storage_ty = DBStorageType::Single;
  SafeMetaType safe_ty = SafeMetaType::Dup;

  friend bool operator==(const DBHeadInfo&, const DBHeadInfo&) = default;
};

}  // namespace orbdb
