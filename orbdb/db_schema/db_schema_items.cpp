#include "orbdb/db_schema/db_schema_items.h"

#include <string>

#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"
#include "orblib/common/utf8.h"

namespace orbdb {

template <BoxContext C>
orblib::Future<DBResult<SchemaItemTable>> DBSchema::load_items(C& ctx,
                                                               std::span<const ClusterPair> entries,
                                                               BytesListCore names) {
  auto ef = BytesListCoreEditor::open(std::move(names), ctx);
  auto ed = co_await ef;
  if (!ed) co_return std::unexpected(std::move(ed).error());
  SchemaItemTable table;
  table.entries.assign(entries.begin(), entries.end());
  for (const auto& [key, value] : table.entries) {
    const uint32_t id = key >> 2;
    const SchemaItem item{value, static_cast<uint8_t>(key & 1)};
    if ((key & 2) == 0) {
      table.items.try_emplace(DBPathSeg(id), item);
      continue;
    }
    auto gf = ed->get(ctx, id);
    auto got = co_await gf;
    if (!got) co_return std::unexpected(std::move(got).error());
    if (!*got) co_return std::unexpected(DBErr::db_data_err("schema name not found"));
    const std::span<const uint8_t> bytes = **got;
    if (auto v = orblib::utf8::validate(bytes); !v) {
      co_return std::unexpected(
          DBErr::from_utf8_error(FromUtf8Err{{bytes.begin(), bytes.end()}, v.error()}));
    }
    table.items.try_emplace(DBPathSeg(std::string(bytes.begin(), bytes.end())), item);
  }
  co_return table;
}

template orblib::Future<DBResult<SchemaItemTable>> DBSchema::load_items<DBContext>(
    DBContext&, std::span<const ClusterPair>, BytesListCore);
template orblib::Future<DBResult<SchemaItemTable>> DBSchema::load_items<DBContextWriteView>(
    DBContextWriteView&, std::span<const ClusterPair>, BytesListCore);

}  // namespace orbdb
