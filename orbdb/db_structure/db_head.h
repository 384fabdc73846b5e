// The file head (bytes 0..16 of every database file) and the root record at the start of the
// root box. Both are written once when the database is created and only read afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "orbdb/db_types/db_err.h"
#include "orblib/serialize/const_size_serialize.h"

namespace orbdb {

// The first four bytes of every database file, little-endian: D3 B9 76 00.
inline constexpr uint32_t DB_MAGIC = 7780819;

enum class DBStorageType : uint8_t { Single = 0, Multi = 1 };
enum class SafeMetaType : uint8_t { None = 0, Dup = 1, Journal = 2 };
enum class DBSchemaType : uint8_t { Tree = 0 };

// Written as 0, 0, 0 and never interpreted.
struct DBVersion {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t patch = 0;
  ORB_CONST_SIZE_FIELDS(major, minor, patch)
  friend bool operator==(const DBVersion&, const DBVersion&) = default;
};

// 16 bytes at file offset 0.
struct DBHeadInfo {
  uint32_t magic = DB_MAGIC;
  DBVersion version;
  uint32_t root_box = 0;  // chunk-table index of the root box's first chunk
  DBStorageType storage_ty = DBStorageType::Single;
  SafeMetaType safe_ty = SafeMetaType::Dup;
  ORB_CONST_SIZE_FIELDS(magic, version, root_box, storage_ty, safe_ty)
  friend bool operator==(const DBHeadInfo&, const DBHeadInfo&) = default;
};

// 13 bytes at offset 0 of the root box's data.
struct DBRootInfo {
  // Chunk-table index of the box-record list's first chunk: the list cannot be looked up in
  // itself.
  uint32_t box_list_index = 0;
  DBSchemaType schema_ty = DBSchemaType::Tree;
  uint32_t schema_box = 0;        // box id of the root schema's item list
  uint32_t schema_names_box = 0;  // box id of the schema-name list
  ORB_CONST_SIZE_FIELDS(box_list_index, schema_ty, schema_box, schema_names_box)
  friend bool operator==(const DBRootInfo&, const DBRootInfo&) = default;
};

class StorageIo;
class DBStorageSingle;
class RecoveryPlan;
class BoxParts;
struct SafeMetaDup;

// The fixed head and the meta block of an existing database, checked in this order: an
// empty file (ErrMsg), the magic (UnmatchedMagicNum), a file shorter than the head region
// (DBDataErr), the encodings (CSSerializeErr), the storage and safe-meta types (InvalidDBType).
DBResult<std::pair<DBHeadInfo, SafeMetaDup>> read_db_head(const StorageIo& io);
// The chunk geometry at offset 101 must be the one this engine builds (UnmatchedMeta).
DBResult<void> check_head_meta(const StorageIo& io);
// Writes the chunk geometry at 101 (the file is at least 105 bytes long).
void write_head_meta(StorageIo& io);
void write_db_head(StorageIo& io, const DBHeadInfo& head);
// The root record from the first 13 bytes of the root box (as `overlay` would leave the
// file); a shorter box is DBDataErr.
DBResult<DBRootInfo> read_root_info(const DBStorageSingle& storage, const BoxParts& root,
                                    const RecoveryPlan& overlay);

}  // namespace orbdb

template <>
struct orblib::CSEnumInfo<orbdb::DBStorageType> {
  static constexpr std::string_view short_name = "DBStorageType";
  static constexpr bool is_valid(uint8_t v) { return v <= 1; }
};
template <>
struct orblib::CSEnumInfo<orbdb::SafeMetaType> {
  static constexpr std::string_view short_name = "SafeMetaType";
  static constexpr bool is_valid(uint8_t v) { return v <= 2; }
};
template <>
struct orblib::CSEnumInfo<orbdb::DBSchemaType> {
  static constexpr std::string_view short_name = "DBSchemaType";
  static constexpr bool is_valid(uint8_t v) { return v == 0; }
};
namespace orblib {
ORB_PRIMITIVE_TYPE_NAME(orbdb::DBStorageType, "orbdb::db_structure::db_head::DBStorageType");
ORB_PRIMITIVE_TYPE_NAME(orbdb::SafeMetaType,
                        "orbdb::db_storage::db_storage_safe_meta::SafeMetaType");
ORB_PRIMITIVE_TYPE_NAME(orbdb::DBSchemaType, "orbdb::db_structure::db_head::DBSchemaType");
ORB_PRIMITIVE_TYPE_NAME(orbdb::DBVersion, "orbdb::db_structure::db_head::DBVersion");
ORB_PRIMITIVE_TYPE_NAME(orbdb::DBHeadInfo, "orbdb::db_structure::db_head::DBHeadInfo");
ORB_PRIMITIVE_TYPE_NAME(orbdb::DBRootInfo, "orbdb::db_structure::db_head::DBRootInfo");
}  // namespace orblib
