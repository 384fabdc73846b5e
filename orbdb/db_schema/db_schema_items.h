// A schema's item table, built from its stored item list and the database's list of
// schema names. An entry is (key, box id) with key = item id x 4 + 2 x named + kind; a
// named item's text is the row of the name list at its item id.
//
//   auto pairs = co_await DBCompactIntClusterList::read_all(g, ctx, widths);
//   auto table = co_await DBSchema::load_items(ctx, *pairs, names);
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"
#include "orbdb/db_collections/db_compact_int_cluster_list/db_compact_int_cluster_list.h"
#include "orbdb/db_types/db_path.h"

namespace orbdb {

struct SchemaItem {
  uint32_t box_id = 0;
  uint8_t kind = 0;  // 1: a sub-schema, 0: a collection
  friend bool operator==(const SchemaItem&, const SchemaItem&) = default;
};

struct SchemaItemTable {
  std::vector<ClusterPair> entries;  // as stored
  std::unordered_map<DBPathSeg, SchemaItem> items;
};

class DBSchema {
 public:
  // The table of `entries`, in stored order (the first of two entries for one segment
  // wins). A named item without its name row is DBDataErr "schema name not found"; a name
  // that is not UTF-8 is FromUtf8Error.
  template <BoxContext C>
  static orblib::Future<DBResult<SchemaItemTable>> load_items(C& ctx,
                                                              std::span<const ClusterPair> entries,
                                                              BytesListCore names);
};

}  // namespace orbdb
