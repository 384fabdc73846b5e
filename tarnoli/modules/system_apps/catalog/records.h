// The app catalogue's stored records, in the self-describing encoding (orblib/serialize/pot.h):
// one IconCacheEntry per row of the icon-cache list, and the extra-folder list as the value
// of its type in the app's stored-value registry (orbdb PottedTys), next to a unit-valued
// type registered before it. Every record is a map keyed by field names.
//
//   IconCacheEntry       {"app_path": text, "icon_mtime": uint (smallest width),
//                         "webp": sequence of u8 atoms (not a bytes atom)}
//   ExtraDirList         {"dirs": [{"path": text, "recursive": bool, "show_latest": bool,
//                                   "bookmark": Base64 text, "" when empty}]}
//   SystemAppsUnit       the unit special atom
//
// Reading: keys in any order, unknown keys skipped with their values, a repeated key, a
// missing required key, a wrong kind or bytes after the value fail. A missing "bookmark" is
// an empty one; a bookmark may also be a sequence of integers 0-255.
//
//   auto reg = orbdb::PottedTys::create();
//   ORB_TRY(register_system_apps_types(*reg));          // unit in row 0, the list in row 1
//   std::vector<uint8_t> row = ORB_TRY(entry.serialize());
//   auto back = IconCacheEntry::deserialize(row);       // PotResult<IconCacheEntry>
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orbdb/db_app_utils/potted_tys.h"
#include "orblib/common/error.h"
#include "orblib/serialize/pot.h"

namespace tarnoli::system_apps {

struct IconCacheEntry {
  std::string app_path;
  uint64_t icon_mtime = 0;
  std::vector<uint8_t> webp;  // empty: no icon could be made

  // A path that is not UTF-8 cannot be written.
  orblib::Result<std::vector<uint8_t>> serialize() const;
  static orblib::pot::PotResult<IconCacheEntry> deserialize(std::span<const uint8_t> bytes);
  friend bool operator==(const IconCacheEntry&, const IconCacheEntry&) = default;
};

struct ExtraDirCfg {
  std::string path;
  bool recursive = true;
  bool show_latest = true;
  std::vector<uint8_t> bookmark;  // the folder's token (orbgui/app_utils/bookmark.h), or empty
  friend bool operator==(const ExtraDirCfg&, const ExtraDirCfg&) = default;
};

struct ExtraDirList {
  static constexpr orbdb::PottedKey kPottedKey{0x7a3e'51c0'2b9d'4f18, 0x9e04'6d2a'c5b3'0001};
  std::vector<ExtraDirCfg> dirs;

  orblib::Result<std::vector<uint8_t>> serialize() const;
  static orblib::pot::PotResult<ExtraDirList> deserialize(std::span<const uint8_t> bytes);
  friend bool operator==(const ExtraDirList&, const ExtraDirList&) = default;
};

// Registered before the list and read by nothing: it keeps row 0.
struct SystemAppsUnit {
  static constexpr orbdb::PottedKey kPottedKey{0x7a3e'51c0'2b9d'4f18, 0x9e04'6d2a'c5b3'0000};
  orblib::Result<std::vector<uint8_t>> serialize() const;
  static orblib::pot::PotResult<SystemAppsUnit> deserialize(std::span<const uint8_t> bytes);
  friend bool operator==(SystemAppsUnit, SystemAppsUnit) = default;
};

inline constexpr uint32_t kUnitRow = 0;
inline constexpr uint32_t kExtraDirListRow = 1;

// The two types in their rows, in that order.
orblib::Result<void> register_system_apps_types(orbdb::PottedTys& registry);

// The registry's codecs over type-erased values: another type is "PottedTys type not match".
orblib::Result<std::vector<uint8_t>> extra_dir_list_encode(const orbdb::PottedValue& value);
orblib::Result<orbdb::PottedValue> extra_dir_list_decode(std::span<const uint8_t> bytes);
orblib::Result<std::vector<uint8_t>> unit_value_encode(const orbdb::PottedValue& value);
orblib::Result<orbdb::PottedValue> unit_value_decode(std::span<const uint8_t> bytes);

// A "bookmark" value: Base64 text (canonical padding, no trailing bits), or a sequence of
// integers 0-255 of any width or sign; anything else fails.
orblib::pot::PotResult<std::vector<uint8_t>> bookmark_bytes_or_base64(const orblib::pot::Value& v);

}  // namespace tarnoli::system_apps
