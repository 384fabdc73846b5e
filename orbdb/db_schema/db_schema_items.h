// A schema's item table, built from its stored item list and the database's list of
// schema names. An entry is (key, box id) with key = item id x 4 + 2 x named + kind; a
// named item's text is the row of the name list at its item id.
//
//   auto table = build_item_table(entries, names);   // names: row -> text, for named ids
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "orbdb/db_collections/db_compact_int_cluster_list/db_compact_int_cluster_list.h"
#include "orbdb/db_types/db_err.h"
#include "orbdb/db_types/db_path.h"

namespace orbdb {

inline constexpr uint8_t kSchemaItemCollection = 0;
inline constexpr uint8_t kSchemaItemSchema = 1;
// Item ids are 30 bits: the key keeps the two low bits for the named flag and the kind.
inline constexpr uint32_t kMaxSchemaItemId = 0x3FFFFFFF;

struct SchemaItem {
  uint32_t box_id = 0;
  uint8_t kind = 0;  // kSchemaItemSchema or kSchemaItemCollection
  friend bool operator==(const SchemaItem&, const SchemaItem&) = default;
};

struct SchemaItemTable {
  std::vector<ClusterPair> entries;  // as stored
  std::vector<DBPathSeg> segs;       // the segment of each entry
  std::unordered_map<DBPathSeg, SchemaItem> items;
};

// The ids of the named entries, each once, in ascending order: the rows the table needs.
std::vector<uint32_t> named_item_ids(std::span<const ClusterPair> entries);

// The table of `entries`; `names` holds the text of each named id (absent: no such row).
// A named id without its row is DBDataErr "schema name not found", a name that is not
// UTF-8 FromUtf8Error, and a segment stored twice DBDataErr: every lookup must name one
// item.
DBResult<SchemaItemTable> build_item_table(std::span<const ClusterPair> entries,
                                           const std::map<uint32_t, std::vector<uint8_t>>& names);

}  // namespace orbdb
