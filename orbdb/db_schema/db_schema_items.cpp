/*
 * Turns the stored entries of a schema into the table that lookups use. load_items collects the
 * ids of the named entries, reads each of those rows from the name list, and passes entries and
 * texts to build_item_table, which reads no box and refuses lists that contradict themselves.
 * Entries, segments and stored order stay aligned, so entries[i] belongs to segs[i].
 */
#include "orbdb/db_schema/db_schema_items.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/db_schema/db_schema.h"
#include "orblib/common/utf8.h"

namespace orbdb {

std::vector<uint32_t> named_item_ids(std::span<const ClusterPair> entries) {
  std::vector<uint32_t> ids;
  for (const auto& [key, value] : entries) {
    // Bit 1 is the named flag: key 22 (5 x 4 + 2) gives id 5, while key 20 has the same id but no
    // text to read.
    if (key & 2) ids.push_back(key >> 2);
  }
  std::sort(ids.begin(), ids.end());
  // unique drops only neighbours, so the sort must come first. Keys 22 and 23 share row 5, which
  // is then read once.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

DBResult<SchemaItemTable> build_item_table(std::span<const ClusterPair> entries,
                                           const std::map<uint32_t, std::vector<uint8_t>>& names) {
  SchemaItemTable table;
  table.entries.assign(entries.begin(), entries.end());
  table.segs.reserve(entries.size());
  table.items.reserve(entries.size());
  std::unordered_set<uint32_t> boxes;
  for (const auto& [key, value] : entries) {
    // Two items in one box would be two collections editing it.
    if (!boxes.insert(value).second) {
      return std::unexpected(DBErr::db_data_err("schema item box stored twice"));
    }
    const uint32_t id = key >> 2;
    const SchemaItem item{value, static_cast<uint8_t>(key & 1)};
    std::optional<DBPathSeg> seg;
    if ((key & 2) == 0) {
      seg.emplace(id);
    } else {
      auto it = names.find(id);
      if (it == names.end()) return std::unexpected(DBErr::db_data_err("schema name not found"));
      const std::vector<uint8_t>& bytes = it->second;
      if (auto v = orblib::utf8::validate(bytes); !v) {
        return std::unexpected(DBErr::from_utf8_error(FromUtf8Err{bytes, v.error()}));
      }
      seg.emplace(std::string(bytes.begin(), bytes.end()));
    }
    // The kind is not part of the segment, so keys 20 and 21 collide here as well.
    if (!table.items.try_emplace(*seg, item).second) {
      return std::unexpected(DBErr::db_data_err("schema item segment stored twice"));
    }
    table.segs.push_back(std::move(*seg));
  }
  return table;
}

template <BoxContext C>
orblib::Future<DBResult<SchemaItemTable>> DBSchema::load_items(C& ctx,
                                                               std::span<const ClusterPair> entries,
                                                               BytesListCore names) {
  std::map<uint32_t, std::vector<uint8_t>> texts;
  const std::vector<uint32_t> ids = named_item_ids(entries);
  if (!ids.empty()) {
    // A schema with numeric segments alone never opens the name list.
    auto ef = BytesListCoreEditor::open(std::move(names), ctx);
    auto ed = co_await ef;
    if (!ed) co_return std::unexpected(std::move(ed).error());
    for (const uint32_t id : ids) {
      auto gf = ed->get(ctx, id);
      auto got = co_await gf;
      if (!got) co_return std::unexpected(std::move(got).error());
      // An absent row is left out here; build_item_table reports it.
      if (*got) texts.emplace(id, std::vector<uint8_t>((*got)->begin(), (*got)->end()));
    }
  }
  co_return build_item_table(entries, texts);
}

// The template's body is in this source file, so other files can link only to the context types
// instantiated here.
template orblib::Future<DBResult<SchemaItemTable>> DBSchema::load_items<DBContext>(
    DBContext&, std::span<const ClusterPair>, BytesListCore);
template orblib::Future<DBResult<SchemaItemTable>> DBSchema::load_items<DBContextWriteView>(
    DBContextWriteView&, std::span<const ClusterPair>, BytesListCore);

}  // namespace orbdb
