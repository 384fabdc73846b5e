// The schema: the directory that names every collection of a database. Schemas form a tree
// (the root and its sub-schemas); each maps path segments (a name or a number) to items, and
// an item is a sub-schema or a collection that owns one box. Items are made on first use and
// never removed by the schema.
//
//   DBContextWriteView v = co_await ctx.lock();
//   DBSchema root = ORB_CO_TRY(DBSchema::root(v.db()));
//   auto appf = root.open_schema(v, DBPathSeg("tarnoli"));
//   DBSchema app = ORB_CO_TRY(co_await appf);
//   auto itf = app.get_or_create_item(v, DBPathSeg("TaskRunner.tasks"));
//   SchemaItemBox item = ORB_CO_TRY(co_await itf);   // a new item's box has type SchemaNone
//   ... commit the context: the items become durable with it
//
// Stored form: a schema's box holds a compact-int cluster list of (key, box id) entries in
// creation order behind its 2-byte SchemaMata (the two widths: (1, 1) when new, grown when
// an entry needs more, which re-encodes every stored entry); a name is a row of the
// database's schema-name list, and its row index is the item's id.
//
// One shared state per schema, behind an AsyncLock; lock order: a schema, then its
// sub-schema; a schema, then its item list, then the name list. A context that made items is
// the state's last changer: other contexts get ResOccupied "Conflict write on box data"
// while it is open and read the state again from the box once it has ended (it may have
// been dropped). A failed creation poisons the context.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "orbdb/db/db.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"
#include "orbdb/db_collections/db_compact_int_cluster_list/db_compact_int_cluster_list.h"
#include "orbdb/db_schema/db_schema_items.h"
#include "orbdb/db_types/db_path.h"
#include "orblib/task/future.h"

namespace orbdb {

class DBContextWriteView;

// A collection item's box.
struct SchemaItemBox {
  BoxId id = 0;
  std::shared_ptr<DBBox> box;
};

class DBSchema {
 public:
  struct Shared;

  // The root schema of a database; NotReady for a handle opened with open_storage alone.
  static DBResult<DBSchema> root(const ORBDBWith& db);

  const DBPath& path() const { return path_; }
  // The box that holds the schema's item list.
  BoxId box_id() const;
  // The same schema (one shared state): opening a sub-schema twice gives the same one.
  friend bool operator==(const DBSchema& a, const DBSchema& b) { return a.s_ == b.s_; }

  // The sub-schema named by `seg`, made when missing; the same schema for every open while
  // this one lives. PathTypeNotMatch when `seg` names a collection.
  orblib::Future<DBResult<DBSchema>> open_schema(DBContextWriteView& ctx, DBPathSeg seg) const;
  // The box of the collection item named by `seg`, made when missing (its box then has type
  // SchemaNone). PathTypeNotMatch when `seg` names a sub-schema.
  orblib::Future<DBResult<SchemaItemBox>> get_or_create_item(DBContextWriteView& ctx,
                                                             DBPathSeg seg) const;
  // The same at a path from this schema: every segment but the last names an existing
  // sub-schema (PathNotFound otherwise); an empty path is UnexpectedEmptyPath.
  orblib::Future<DBResult<SchemaItemBox>> get_or_create_item(DBContextWriteView& ctx,
                                                             DBPath path) const;
  // Every item with its segment, in creation order.
  orblib::Future<DBResult<std::vector<std::pair<DBPathSeg, SchemaItem>>>> items(
      DBContextWriteView& ctx) const;

  // The stored entry of an item: key = id x 4 + 2 x named + kind, value as given. An id
  // above 0x3FFFFFFF is ErrMsg "DB schema item id overflow".
  static DBResult<ClusterPair> item_key(uint32_t id, uint32_t value, uint8_t kind, bool named);
  // The widths that `widths` must grow to so that `entry` fits (never narrower).
  static SchemaMata widths_for(SchemaMata widths, ClusterPair entry);
  // The table of stored entries, with the texts of the named ones read from `names`.
  template <BoxContext C>
  static orblib::Future<DBResult<SchemaItemTable>> load_items(C& ctx,
                                                              std::span<const ClusterPair> entries,
                                                              BytesListCore names);

  // Makes a new box an empty schema: no entries, widths (1, 1), element size 2.
  static orblib::Future<DBResult<DBCompactIntClusterList>> init_empty(
      DBContextWriteView& ctx, const std::shared_ptr<DBBox>& box);
  // A schema over its opened item list; its items are read on first use.
  static DBSchema over(DBPath path, DBCompactIntClusterList list, BytesListCore names);

 private:
  DBSchema(DBPath path, std::shared_ptr<Shared> s) : path_(std::move(path)), s_(std::move(s)) {}
  // The sub-schema of `seg`: cached, loaded from its item, or (with `create`) made.
  orblib::Future<DBResult<DBSchema>> sub_schema(DBContextWriteView& ctx, DBPathSeg seg,
                                                bool create) const;
  DBPath child_path(const DBPathSeg& seg) const;

  DBPath path_;
  std::shared_ptr<Shared> s_;
};

struct DBOwnCollections {
  DBSchema root;
  BytesListCore names;
};

}  // namespace orbdb
