// The full open of a database: the storage (db/db.cpp), then the database's own
// collections, the root schema's item list and the schema-name list. It lives with the
// schema because those are collections, which the storage layer beneath cannot name.
#include "orbdb/db/db.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"
#include "orbdb/db_collections/db_collection_common/db_collection_common.h"
#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/db_schema/db_schema.h"
#include "orbdb/db_storage/file_storage.h"
#include "orblib/common/try.h"
#include "orblib/task/task.h"

namespace orbdb {

namespace {

constexpr CollectionKind kSchemaListKind{1};

// An empty root schema and an empty name list (the default list settings) in the two boxes
// the storage made for them, through one write context that is committed here: the first
// flush then writes them with the rest of the new file.
orblib::Future<DBResult<std::shared_ptr<DBOwnCollections>>> create_own(
    const std::shared_ptr<ORBDBWith>& db) {
  auto cf = db->new_write_ctx();
  DBContextWrite ctx = co_await cf;
  std::optional<DBCompactIntClusterList> list;
  std::optional<BytesListCore> names;
  {
    auto lf = ctx.lock();
    DBContextWriteView v = co_await lf;
    auto sbf = v.get_box(db->root().schema_box);
    auto schema_box = co_await sbf;
    if (!schema_box) co_return std::unexpected(std::move(schema_box).error());
    auto inf = DBSchema::init_empty(v, *schema_box);
    auto l = co_await inf;
    if (!l) co_return std::unexpected(std::move(l).error());
    list.emplace(std::move(*l));
    auto nbf = v.get_box(db->root().schema_names_box);
    auto names_box = co_await nbf;
    if (!names_box) co_return std::unexpected(std::move(names_box).error());
    auto nf = BytesListLoose::create(v, *names_box, BytesListCfg{});
    auto n = co_await nf;
    if (!n) co_return std::unexpected(std::move(n).error());
    names.emplace(std::move(*n));
  }
  auto mf = ctx.commit();
  auto committed = co_await mf;
  ORB_CO_TRY(std::move(committed));
  co_return std::make_shared<DBOwnCollections>(
      DBOwnCollections{DBSchema::over(DBPath{}, std::move(*list), *names), *names});
}

// The root schema's item list and the name list, opened from their boxes; the items are
// read when the root schema is first used.
orblib::Future<DBResult<std::shared_ptr<DBOwnCollections>>> load_own(
    const std::shared_ptr<ORBDBWith>& db) {
  auto lf = DBContext::lock(db);
  DBContext ctx = co_await lf;
  auto sbf = ctx.get_box(db->root().schema_box);
  auto schema_box = co_await sbf;
  if (!schema_box) co_return std::unexpected(std::move(schema_box).error());
  auto tf = db_collection_common::check_box_type(ctx, *schema_box, kSchemaListKind);
  const bool is_schema = co_await tf;
  if (!is_schema) co_return std::unexpected(DBErr(DBErr::Kind::WrongBoxType));
  auto of = DBCompactIntClusterList::open(ctx, *schema_box);
  auto list = co_await of;
  if (!list) co_return std::unexpected(std::move(list).error());
  auto nbf = ctx.get_box(db->root().schema_names_box);
  auto names_box = co_await nbf;
  if (!names_box) co_return std::unexpected(std::move(names_box).error());
  auto nf = BytesListLoose::load(ctx, *names_box);
  auto names = co_await nf;
  if (!names) co_return std::unexpected(std::move(names).error());
  co_return std::make_shared<DBOwnCollections>(
      DBOwnCollections{DBSchema::over(DBPath{}, std::move(*list), *names), *names});
}

}  // namespace

orblib::Future<DBResult<std::shared_ptr<ORBDBWith>>> ORBDBWith::create(DBOptions options,
                                                                       std::string path) {
  auto job = orblib::task::spawn_blocking(
      [p = std::move(path)]() mutable { return FileStorage::lock(std::move(p)); });
  auto unit = co_await job;
  if (!unit) co_return std::unexpected(std::move(unit).error());
  auto cf = create(options, std::make_unique<FileStorage>(std::move(*unit)));
  auto r = co_await cf;
  co_return r;
}

orblib::Future<DBResult<std::shared_ptr<ORBDBWith>>> ORBDBWith::create(
    DBOptions options, std::unique_ptr<StorageUnit> unit) {
  std::shared_ptr<ORBDBWith> db = ORB_CO_TRY(create_storage(options, std::move(unit)));
  auto of = create_own(db);
  auto own = co_await of;
  if (!own) co_return std::unexpected(std::move(own).error());
  db->own_ = std::move(*own);
  db->start_rearrange();
  auto sf = db->sync_locked();
  auto synced = co_await sf;
  ORB_CO_TRY(std::move(synced));
  co_return db;
}

orblib::Future<DBResult<std::shared_ptr<ORBDBWith>>> ORBDBWith::load(DBOptions options,
                                                                     std::string path) {
  auto job = orblib::task::spawn_blocking(
      [p = std::move(path)]() mutable { return FileStorage::lock(std::move(p)); });
  auto unit = co_await job;
  if (!unit) co_return std::unexpected(std::move(unit).error());
  auto lf = load(options, std::make_unique<FileStorage>(std::move(*unit)));
  auto r = co_await lf;
  co_return r;
}

orblib::Future<DBResult<std::shared_ptr<ORBDBWith>>> ORBDBWith::load(
    DBOptions options, std::unique_ptr<StorageUnit> unit) {
  auto of = open_storage(options, std::move(unit));
  auto opened = co_await of;
  if (!opened) co_return std::unexpected(std::move(opened).error());
  std::shared_ptr<ORBDBWith> db = std::move(*opened);
  auto lf = load_own(db);
  auto own = co_await lf;
  if (!own) co_return std::unexpected(std::move(own).error());
  db->own_ = std::move(*own);
  db->start_rearrange();
  co_return db;
}

}  // namespace orbdb
