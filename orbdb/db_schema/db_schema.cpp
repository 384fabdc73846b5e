#include "orbdb/db_schema/db_schema.h"

#include <fmt/format.h>

#include <unordered_map>

#include "orbdb/db/db.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_collections/db_collection_common/db_collection_common.h"
#include "orbdb/db_context/context_write.h"
#include "orblib/common/try.h"
#include "orblib/common/utf8.h"
#include "orblib/sync/async_lock.h"

namespace orbdb {

namespace {

constexpr CollectionKind kSchemaKind{1};  // a cluster list: boxes of type ClusterList
constexpr SchemaMata kNewWidths{1, 1};

DBErr conflict() {
  return DBErr::res_occupied("Conflict write on box data");
}

// Bytes a u32 needs: 1 up to 255, 2 up to 0xFFFF, 3 up to 0xFFFFFF, else 4.
uint8_t byte_count(uint32_t v) {
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFF) return 3;
  return 4;
}

bool fits(uint32_t v, uint8_t w) {
  return w >= 4 || (v >> (8 * w)) == 0;
}

}  // namespace

struct SchemaState {
  bool loaded = false;                 // `table` holds what the box stores
  uint32_t last_changer = kNoContext;  // the write context that made items last
  SchemaItemTable table;
  std::unordered_map<DBPathSeg, DBSchema> subs;  // sub-schemas opened under this one
};

struct DBSchema::Shared {
  Shared(DBCompactIntClusterList l, BytesListCore n) : list(std::move(l)), names(std::move(n)) {}
  DBCompactIntClusterList list;
  BytesListCore names;
  orblib::AsyncLock<SchemaState> state;
};

namespace {

// An item's box is the collection's, never a part of another one nor another item's.
DBResult<void> claim_item(const DBSchema::Shared& s, DBContextWriteView& ctx,
                          const std::shared_ptr<DBBox>& box) {
  return db_collection_common::claim_part(ctx, "schema", s.list.list().box(),
                                          collection_rw_lock::PartRole::SchemaItem,
                                          static_cast<uint32_t>(box->id()), box);
}

using StateGuard = orblib::AsyncLock<SchemaState>::Guard;

// Reads the items again from the box. Sub-schemas whose item is unchanged stay cached.
orblib::Future<DBResult<void>> reload(DBSchema::Shared& s, SchemaState& st,
                                      DBContextWriteView& ctx) {
  std::vector<ClusterPair> entries;
  {
    auto lf = s.list.lock(ctx);
    auto g = co_await lf;
    if (!g) co_return std::unexpected(std::move(g).error());
    const SchemaMata w = g->meta();
    auto rf = DBCompactIntClusterList::read_all(*g, ctx, w);
    auto r = co_await rf;
    if (!r) co_return std::unexpected(std::move(r).error());
    entries = std::move(*r);
  }
  auto tf = DBSchema::load_items(ctx, entries, s.names);
  auto t = co_await tf;
  if (!t) co_return std::unexpected(std::move(t).error());
  // An item in the schema's own box or in one of the database's own boxes would make a
  // collection of a schema (or a cycle of schemas).
  const auto own = static_cast<uint32_t>(s.list.list().box()->id());
  const DBRootInfo& root = ctx.db().root();
  for (const auto& [key, box_id] : t->entries) {
    if (box_id == own || box_id == root.schema_box || box_id == root.schema_names_box) {
      co_return std::unexpected(DBErr::db_data_err(
          fmt::format("schema in box {}: an item names box {}, a schema's own box", own, box_id)));
    }
  }
  st.table = std::move(*t);
  std::erase_if(st.subs, [&](const auto& kv) {
    auto it = st.table.items.find(kv.first);
    return it == st.table.items.end() || it->second.kind != kSchemaItemSchema ||
           it->second.box_id != kv.second.box_id();
  });
  st.loaded = true;
  co_return DBResult<void>{};
}

// The schema's state for `ctx`, read from the box when it is not loaded or another context
// that changed it has ended.
orblib::Future<DBResult<StateGuard>> lock_state(DBSchema::Shared& s, DBContextWriteView& ctx) {
  auto lf = s.state.lock();
  auto g = co_await lf;
  const uint32_t me = db_box::context_id(ctx);
  if (g->last_changer != kNoContext && g->last_changer != me) {
    auto of = fixed_list_detail::still_open(ctx, g->last_changer);
    const bool open = co_await of;
    if (open) co_return std::unexpected(conflict());
    g->loaded = false;
    g->last_changer = kNoContext;
  }
  if (!g->loaded) {
    auto rf = reload(s, *g, ctx);
    auto r = co_await rf;
    if (!r) co_return std::unexpected(std::move(r).error());
  }
  co_return std::move(g);
}

}  // namespace

DBResult<DBSchema> DBSchema::root(const ORBDBWith& db) {
  const auto& own = db.own_collections();
  if (!own) return std::unexpected(DBErr::not_ready("database opened without its schema"));
  return own->root;
}

BoxId DBSchema::box_id() const {
  return s_->list.list().box()->id();
}

DBSchema DBSchema::over(DBPath path, DBCompactIntClusterList list, BytesListCore names) {
  return DBSchema(std::move(path), std::make_shared<Shared>(std::move(list), std::move(names)));
}

DBPath DBSchema::child_path(const DBPathSeg& seg) const {
  std::vector<DBPathSeg> segs = path_.segs();
  segs.push_back(seg);
  return DBPath(std::move(segs));
}

DBResult<ClusterPair> DBSchema::item_key(uint32_t id, uint32_t value, uint8_t kind, bool named) {
  if (id > kMaxSchemaItemId) return std::unexpected(DBErr::err_msg("DB schema item id overflow"));
  return ClusterPair{id * 4 + (named ? 2u : 0u) + (kind & 1u), value};
}

SchemaMata DBSchema::widths_for(SchemaMata w, ClusterPair entry) {
  if (fits(entry.first, w.w0) && fits(entry.second, w.w1)) return w;
  return SchemaMata{std::max(w.w0, byte_count(entry.first)),
                    std::max(w.w1, byte_count(entry.second))};
}

orblib::Future<DBResult<DBCompactIntClusterList>> DBSchema::init_empty(
    DBContextWriteView& ctx, const std::shared_ptr<DBBox>& box) {
  auto cf = DBCompactIntClusterList::List::create(ctx, box, uint32_t{kNewWidths.w0} + kNewWidths.w1,
                                                  kNewWidths, {}, kSchemaKind);
  auto r = co_await cf;
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return DBCompactIntClusterList(std::move(*r));
}

namespace {

// What a new item is: its segment, its kind, and for a sub-schema the schema made in its box.
struct NewItem {
  ClusterPair entry;
  std::shared_ptr<DBBox> box;
  std::optional<DBCompactIntClusterList> sub_list;
};

// The steps of making an item that change the context, in order: the box, the name row,
// the item list (grown and re-encoded when the new entry needs it), the sub-schema's list.
orblib::Future<DBResult<NewItem>> make_item(DBSchema::Shared& s, DBContextWriteView& ctx,
                                            DBPathSeg seg, uint8_t kind) {
  NewItem item;
  auto bf = ctx.create_box(0);
  auto box = co_await bf;
  if (!box) co_return std::unexpected(std::move(box).error());
  item.box = std::move(*box);
  const auto box_id = static_cast<uint32_t>(item.box->id());
  ORB_CO_TRY(claim_item(s, ctx, item.box));
  if (kind == kSchemaItemCollection) {
    // Marks the box as a schema item no collection has claimed yet.
    auto tf = ctx.set_box_type(item.box, DBBoxDataType::SchemaNone);
    auto t = co_await tf;
    if (!t) co_return std::unexpected(std::move(t).error());
  }
  if (seg.is_name()) {
    auto ef = BytesListCoreEditor::open(s.names, ctx);
    auto ed = co_await ef;
    if (!ed) co_return std::unexpected(std::move(ed).error());
    const std::string& name = seg.name();
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size());
    auto pf = ed->push(ctx, bytes);
    auto row = co_await pf;
    if (!row) co_return std::unexpected(std::move(row).error());
    // Before the row is used: the list's compaction comes with its foreground rearrange.
    auto sf = ed->save(ctx);
    auto saved = co_await sf;
    if (!saved) co_return std::unexpected(std::move(saved).error());
    if (*row > kMaxSchemaItemId) {
      co_return std::unexpected(DBErr::err_msg("DB schema item id overflow"));
    }
    item.entry =
        ORB_CO_TRY(DBSchema::item_key(static_cast<uint32_t>(*row), box_id, kind, /*named=*/true));
  } else {
    item.entry = ORB_CO_TRY(DBSchema::item_key(seg.id(), box_id, kind, /*named=*/false));
  }
  {
    auto lf = s.list.lock(ctx);
    auto g = co_await lf;
    if (!g) co_return std::unexpected(std::move(g).error());
    const SchemaMata cur = g->meta();
    const SchemaMata next = DBSchema::widths_for(cur, item.entry);
    if (!(next == cur)) {
      auto wf = DBCompactIntClusterList::set_widths(*g, ctx, next, cur);
      auto w = co_await wf;
      if (!w) co_return std::unexpected(std::move(w).error());
      g->meta() = next;
      g->set_meta_changed();
    }
    auto pf = DBCompactIntClusterList::push(*g, ctx, std::span(&item.entry, 1), next);
    auto p = co_await pf;
    if (!p) co_return std::unexpected(std::move(p).error());
    auto sf = DBCompactIntClusterList::List::save(*g, ctx);
    auto saved = co_await sf;
    if (!saved) co_return std::unexpected(std::move(saved).error());
  }
  if (kind == kSchemaItemSchema) {
    auto inf = DBSchema::init_empty(ctx, item.box);
    auto list = co_await inf;
    if (!list) co_return std::unexpected(std::move(list).error());
    item.sub_list.emplace(std::move(*list));
  }
  co_return item;
}

// Makes the item of `seg` in a locked, loaded state. Everything that can be refused without
// a change (a taken segment, an id past the key's range, a name that is not UTF-8) is
// checked before the first change, so a refusal leaves no box behind; a failure after it
// poisons the context and leaves the state to be read again.
orblib::Future<DBResult<NewItem>> create_item(DBSchema::Shared& s, SchemaState& st,
                                              DBContextWriteView& ctx, DBPath full, DBPathSeg seg,
                                              uint8_t kind) {
  if (st.table.items.contains(seg)) co_return std::unexpected(DBErr::path_already_exist(full));
  if (seg.is_id()) {
    ORB_CO_TRY(DBSchema::item_key(seg.id(), 0, kind, /*named=*/false));
  } else if (auto v = orblib::utf8::validate(seg.name()); !v) {
    const std::string& n = seg.name();
    co_return std::unexpected(
        DBErr::from_utf8_error(FromUtf8Err{std::vector<uint8_t>(n.begin(), n.end()), v.error()}));
  }
  st.last_changer = db_box::context_id(ctx);
  auto mf = make_item(s, ctx, seg, kind);
  auto made = co_await mf;
  if (!made) {
    db_box::poison(ctx);
    st.loaded = false;
    co_return std::unexpected(std::move(made).error());
  }
  st.table.entries.push_back(made->entry);
  st.table.segs.push_back(seg);
  st.table.items.emplace(seg, SchemaItem{made->entry.second, kind});
  co_return std::move(*made);
}

}  // namespace

orblib::Future<DBResult<DBSchema>> DBSchema::sub_schema(DBContextWriteView& ctx, DBPathSeg seg,
                                                        bool create) const {
  // The parent's lock is held throughout: a sub-schema is loaded or made once, and nobody
  // sees its item before its box holds a schema.
  auto lf = lock_state(*s_, ctx);
  auto g = co_await lf;
  if (!g) co_return std::unexpected(std::move(g).error());
  SchemaState& st = **g;
  if (auto it = st.subs.find(seg); it != st.subs.end()) co_return it->second;
  const DBPath full = child_path(seg);
  auto found = st.table.items.find(seg);
  if (found == st.table.items.end()) {
    if (!create) co_return std::unexpected(DBErr::path_not_found(full));
    auto cf = create_item(*s_, st, ctx, full, seg, kSchemaItemSchema);
    auto made = co_await cf;
    if (!made) co_return std::unexpected(std::move(made).error());
    DBSchema sub = over(full, std::move(*made->sub_list), s_->names);
    {
      // Made by this context: its state is what the box holds once the context commits.
      auto sl = sub.s_->state.lock();
      auto sg = co_await sl;
      sg->loaded = true;
      sg->last_changer = db_box::context_id(ctx);
    }
    st.subs.emplace(seg, sub);
    co_return sub;
  }
  if (found->second.kind != kSchemaItemSchema) {
    co_return std::unexpected(DBErr::path_type_not_match(full));
  }
  auto bf = ctx.get_box(found->second.box_id);
  auto box = co_await bf;
  if (!box) co_return std::unexpected(std::move(box).error());
  ORB_CO_TRY(claim_item(*s_, ctx, *box));
  auto tf = db_collection_common::check_box_type(ctx, *box, kSchemaKind);
  const bool is_schema = co_await tf;
  if (!is_schema) co_return std::unexpected(DBErr(DBErr::Kind::WrongBoxType));
  auto of = DBCompactIntClusterList::open(ctx, *box);
  auto list = co_await of;
  if (!list) co_return std::unexpected(std::move(list).error());
  DBSchema sub = over(full, std::move(*list), s_->names);
  {
    auto sf = lock_state(*sub.s_, ctx);
    auto sg = co_await sf;
    if (!sg) co_return std::unexpected(std::move(sg).error());
  }
  st.subs.emplace(seg, sub);
  co_return sub;
}

orblib::Future<DBResult<DBSchema>> DBSchema::open_schema(DBContextWriteView& ctx,
                                                         DBPathSeg seg) const {
  auto sf = sub_schema(ctx, std::move(seg), /*create=*/true);
  auto r = co_await sf;
  co_return r;
}

orblib::Future<DBResult<SchemaItemBox>> DBSchema::get_or_create_item(DBContextWriteView& ctx,
                                                                     DBPathSeg seg) const {
  auto lf = lock_state(*s_, ctx);
  auto g = co_await lf;
  if (!g) co_return std::unexpected(std::move(g).error());
  SchemaState& st = **g;
  auto found = st.table.items.find(seg);
  if (found != st.table.items.end()) {
    if (found->second.kind != kSchemaItemCollection) {
      co_return std::unexpected(DBErr::path_type_not_match(child_path(seg)));
    }
    const BoxId id = found->second.box_id;
    auto bf = ctx.get_box(id);
    auto box = co_await bf;
    if (!box) co_return std::unexpected(std::move(box).error());
    ORB_CO_TRY(claim_item(*s_, ctx, *box));
    co_return SchemaItemBox{id, std::move(*box)};
  }
  auto cf = create_item(*s_, st, ctx, child_path(seg), seg, kSchemaItemCollection);
  auto made = co_await cf;
  if (!made) co_return std::unexpected(std::move(made).error());
  co_return SchemaItemBox{made->entry.second, std::move(made->box)};
}

orblib::Future<DBResult<SchemaItemBox>> DBSchema::get_or_create_item(DBContextWriteView& ctx,
                                                                     DBPath path) const {
  const auto& segs = path.segs();
  if (segs.empty()) co_return std::unexpected(DBErr(DBErr::Kind::UnexpectedEmptyPath));
  DBSchema at = *this;
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    auto sf = at.sub_schema(ctx, segs[i], /*create=*/false);
    auto next = co_await sf;
    if (!next) co_return std::unexpected(std::move(next).error());
    at = std::move(*next);
  }
  auto gf = at.get_or_create_item(ctx, segs.back());
  auto r = co_await gf;
  co_return r;
}

orblib::Future<DBResult<std::vector<std::pair<DBPathSeg, SchemaItem>>>> DBSchema::items(
    DBContextWriteView& ctx) const {
  auto lf = lock_state(*s_, ctx);
  auto g = co_await lf;
  if (!g) co_return std::unexpected(std::move(g).error());
  const SchemaItemTable& t = (*g)->table;
  std::vector<std::pair<DBPathSeg, SchemaItem>> out;
  out.reserve(t.segs.size());
  for (const DBPathSeg& seg : t.segs) out.emplace_back(seg, t.items.at(seg));
  co_return out;
}

}  // namespace orbdb
