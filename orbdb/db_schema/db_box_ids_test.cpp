// Stored box ids that name a box another collection holds. A committed database (two loose
// lists, a bytes list and a sub-schema with a loose list of its own) gets one stored id
// changed; the load, or the open of the collection whose record holds the id, must refuse
// it with DBDataErr naming that collection. Before the check, a name list whose row index
// shared the data list's free-slot map loaded, and its first write never returned.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "orbdb/db_collections/db_btree_map/btree_map/btree_map_editor.h"
#include "orbdb/db_collections/db_btree_map/btree_map/data_info.h"
#include "orbdb/db_collections/db_btree_map/db_const_size_btree_map.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_collections/db_fixed_bytes_list/db_fixed_bytes_list.h"
#include "orbdb/db_collections/db_loose_list/db_loose_list.h"
#include "orbdb/db_collections/types/collection_rw_lock.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/db_schema/db_schema.h"
#include "orbdb/test_support/alloc_cap.h"
#include "orbdb/test_support/box_ctx.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"
#include "orbdb/test_support/raw_file.h"
#include "orblib/common/try.h"
#include "orblib/task/block_on.h"

namespace orbdb {
namespace {

using orblib::block_on;
using test_support::WriteBoxCtx;
using Bytes = std::vector<uint8_t>;
using Loose = DBLooseListCoreWithMeta<loose_list::MInfo<>>;
using FixedList = DBFixedBytesListWithMeta<DBBtreeDataInfo>;

Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

uint32_t u32_of(const DBRef& db, BoxId box, size_t at) {
  const Bytes b = test_support::read_box(db, box).value();
  return uint32_t{b.at(at)} | uint32_t{b.at(at + 1)} << 8 | uint32_t{b.at(at + 2)} << 16 |
         uint32_t{b.at(at + 3)} << 24;
}

// Record fields: a loose list's free-slot map; a bytes list's own box, row index and map.
constexpr size_t kIndexBox = 8;
constexpr size_t kOwnBox = 17;
constexpr size_t kRowIndex = 21;
constexpr size_t kFreeInfoMap = 25;

// The fixture's boxes, by what they hold.
struct Boxes {
  BoxId names, names_rows, names_fmap, a, b, c, d, e;
  uint32_t index_of(BoxId list, const DBRef& db) const { return u32_of(db, list, kIndexBox); }
};

class BoxIdsTest : public ::testing::Test {
 protected:
  void TearDown() override { collection_rw_lock::reset_for_tests(); }
  std::unique_ptr<StorageUnit> unit() { return std::make_unique<test_support::MemStorage>(bytes_); }

  // Items "a", "b" (loose lists), "c" (a bytes list), "d" (a sub-schema holding the loose
  // list "e"), "f" (a set map) and "g" (a fixed bytes list), rows in each, committed.
  Boxes make(DBRef& db) {
    db = test_support::create_on(unit()).value();
    Boxes x{};
    x.names = db->root().schema_names_box;
    WriteBoxCtx w(db);
    auto& v = w.ctx();
    const DBSchema root = DBSchema::root(*db).value();
    auto loose_at = [&](const DBSchema& s, const char* name) {
      auto box = block_on(s.get_or_create_item(v, DBPathSeg(name))).value().box;
      auto list = block_on(Loose::create(v, box, 16)).value();
      auto g = block_on(list.lock(v)).value();
      EXPECT_TRUE(block_on(g.push(v, Bytes(16, 1), 1)));
      EXPECT_TRUE(block_on(g.save(v)));
      return box->id();
    };
    x.a = loose_at(root, "a");
    x.b = loose_at(root, "b");
    {
      auto list =
          block_on(BytesListLoose::open(v, root, DBPath({DBPathSeg("c")}), BytesListCfg{})).value();
      auto ed = block_on(BytesListCoreEditor::open(list, v)).value();
      EXPECT_TRUE(block_on(ed.push(v, Bytes(40, 7))));
      EXPECT_TRUE(block_on(ed.save(v)));
    }
    x.c = block_on(root.get_or_create_item(v, DBPathSeg("c"))).value().id;
    const DBSchema d = block_on(root.open_schema(v, DBPathSeg("d"))).value();
    x.d = d.box_id();
    x.e = loose_at(d, "e");
    {
      auto box = block_on(root.get_or_create_item(v, DBPathSeg("f"))).value().box;
      auto map = block_on(DBConstSizeBTreeMap<SetShape>::create_default(v, box)).value();
      auto ed = block_on(BTreeMapEditor<SetShape>::open_locked(v, map)).value();
      for (uint64_t k = 0; k < 50; ++k) EXPECT_TRUE(block_on(ed.insert(v, k * 3)));
      EXPECT_TRUE(block_on(ed.finish(v)));
    }
    {
      auto box = block_on(root.get_or_create_item(v, DBPathSeg("g"))).value().box;
      auto list = block_on(FixedList::create(v, box, 8, DBBtreeDataInfo{}, {})).value();
      auto g = block_on(list.lock(v)).value();
      const std::vector<Bytes> pieces(3, Bytes(8, 5));
      EXPECT_TRUE(block_on(FixedList::push(g, v, pieces)));
      EXPECT_TRUE(block_on(FixedList::save(g, v)));
    }
    EXPECT_TRUE(w.commit());
    x.names_rows = u32_of(db, x.names, kRowIndex);
    x.names_fmap = u32_of(db, x.names, kFreeInfoMap);
    return x;
  }

  std::shared_ptr<std::vector<uint8_t>> bytes_ = std::make_shared<std::vector<uint8_t>>();
};

// Opens every collection the schemas name and writes one change to each, then makes an
// item: what a module's first use of the database does. Committed only when all of it
// went through; else the context is dropped.
DBResult<void> open_and_write_all(const DBRef& db) {
  DBContextWrite ctx = block_on(db->new_write_ctx());
  std::optional<DBContextWriteView> view(block_on(ctx.lock()));
  auto& v = *view;
  const DBSchema root = ORB_TRY(DBSchema::root(*db));
  // A damaged item may name a schema above it: the walk keeps to the fixture's depth.
  std::function<DBResult<void>(const DBSchema&, int)> walk = [&](const DBSchema& s,
                                                                 int depth) -> DBResult<void> {
    for (const auto& [seg, it] : ORB_TRY(block_on(s.items(v)))) {
      if (it.kind == kSchemaItemSchema) {
        if (depth < 2) ORB_TRY(walk(ORB_TRY(block_on(s.open_schema(v, seg))), depth + 1));
        continue;
      }
      const auto box = ORB_TRY(block_on(s.get_or_create_item(v, seg))).box;
      const std::string name = seg.to_string();
      if (name == "f") {
        auto map = ORB_TRY(block_on(DBConstSizeBTreeMap<SetShape>::load(v, box)));
        auto ed = ORB_TRY(block_on(BTreeMapEditor<SetShape>::open_locked(v, map)));
        ORB_TRY(block_on(ed.insert(v, 1000)));
        ORB_TRY(block_on(ed.remove(v, 3)));
        ORB_TRY(block_on(ed.finish(v)));
      } else if (name == "g") {
        auto list = ORB_TRY(block_on(FixedList::open(v, box)));
        auto g = ORB_TRY(block_on(list.lock(v)));
        const std::vector<Bytes> pieces(1, Bytes(8, 6));
        ORB_TRY(block_on(FixedList::push(g, v, pieces)));
        ORB_TRY(block_on(FixedList::save(g, v)));
      } else if (name == "c") {
        const BytesListCore list = ORB_TRY(block_on(BytesListLoose::load(v, box)));
        auto ed = ORB_TRY(block_on(BytesListCoreEditor::open(list, v)));
        ORB_TRY(block_on(ed.push(v, Bytes(30, 3))));
        ORB_TRY(block_on(ed.save(v)));
      } else if (block_on(db_box::data_type(box, v)) != DBBoxDataType::SchemaNone) {
        const Loose list = ORB_TRY(block_on(Loose::open(v, box, 16)));
        auto g = ORB_TRY(block_on(list.lock(v)));
        ORB_TRY(block_on(g.push(v, Bytes(16, 2), 2)));
        ORB_TRY(block_on(g.remove(v, 0)));
        ORB_TRY(block_on(g.save(v)));
      }
    }
    return {};
  };
  ORB_TRY(walk(root, 0));
  ORB_TRY(block_on(root.get_or_create_item(v, DBPathSeg("new"))));
  view.reset();
  return block_on(ctx.commit());
}

TEST_F(BoxIdsTest, AnIdOfABoxAnotherCollectionHoldsIsRefusedNamingTheCollection) {
  struct Case {
    const char* name;
    // The box and position of the id, and the id written there.
    std::function<BoxId(const Boxes&)> box;
    size_t at;
    std::function<uint32_t(const Boxes&, const DBRef&)> id;
    std::string text;  // a part of the message
    bool at_load;
  };
  auto box_of = [](BoxId Boxes::*f) { return [f](const Boxes& x) { return x.*f; }; };
  const std::vector<Case> cases = {
      {"the name list's row index shares the data list's free-slot map", box_of(&Boxes::names_rows),
       kIndexBox, [](const Boxes& x, const DBRef& db) { return x.index_of(x.names, db); },
       "loose list in box {rows}: its free-slot map names box {id}, already the free-slot map of "
       "box {names}",
       true},
      {"a list's free-slot map is another list's", box_of(&Boxes::b), kIndexBox,
       [](const Boxes& x, const DBRef& db) { return x.index_of(x.a, db); },
       "loose list in box {b}: its free-slot map names box {id}, already the free-slot map of box "
       "{a}",
       false},
      {"a list in a sub-schema shares a root list's map", box_of(&Boxes::e), kIndexBox,
       [](const Boxes& x, const DBRef& db) { return x.index_of(x.a, db); },
       "loose list in box {e}: its free-slot map names box {id}, already the free-slot map of box "
       "{a}",
       false},
      {"a list's free-slot map is its own box", box_of(&Boxes::a), kIndexBox,
       [](const Boxes& x, const DBRef&) { return x.a; }, "names box {id}, its own box", false},
      {"a list's free-slot map is the name list", box_of(&Boxes::a), kIndexBox,
       [](const Boxes& x, const DBRef&) { return x.names; }, "one of the database's own boxes",
       false},
      {"a list's free-slot map is the name list's map", box_of(&Boxes::a), kIndexBox,
       [](const Boxes& x, const DBRef&) { return x.names_fmap; },
       "already the free-information map of box {names}", false},
      {"a bytes list's row index is a loose list item", box_of(&Boxes::c), kRowIndex,
       [](const Boxes& x, const DBRef&) { return x.a; },
       "bytes list in box {c}: its row index names box {id}, already the item of box 0", false},
      {"a bytes list's map is the name list's", box_of(&Boxes::c), kFreeInfoMap,
       [](const Boxes& x, const DBRef&) { return x.names_fmap; },
       "bytes list in box {c}: its free-information map names box {id}, already the "
       "free-information map of box {names}",
       false},
      {"a bytes list's row index is the name list's", box_of(&Boxes::c), kRowIndex,
       [](const Boxes& x, const DBRef&) { return x.names_rows; }, "already the row index of box",
       false},
      {"a bytes list names another box as its own", box_of(&Boxes::c), kOwnBox,
       [](const Boxes& x, const DBRef&) { return x.a; }, "BytesList box ids damaged", false},
      {"a loose list's map is a bytes list's row index's map", box_of(&Boxes::a), kIndexBox,
       [](const Boxes& x, const DBRef& db) { return x.index_of(u32_of(db, x.c, kRowIndex), db); },
       "its free-slot map names box {id}, already the free-slot map of box {a}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes_ = std::make_shared<std::vector<uint8_t>>();
    DBRef db;
    const Boxes x = make(db);
    const uint32_t id = c.id(x, db);
    {
      WriteBoxCtx w(db);
      auto box = block_on(w.ctx().get_box(c.box(x))).value();
      ASSERT_TRUE(block_on(w.ctx().write_box(box, c.at, le32(id))));
      ASSERT_TRUE(w.commit());
    }
    ASSERT_TRUE(block_on(db->sync_locked()));
    test_support::wait_contexts_done(db);
    db.reset();
    collection_rw_lock::reset_for_tests();
    std::string want = c.text;
    auto fill = [&](const char* key, uint64_t v) {
      for (size_t p; (p = want.find(key)) != std::string::npos;)
        want.replace(p, std::strlen(key), std::to_string(v));
    };
    fill("{rows}", x.names_rows);
    fill("{names}", x.names);
    fill("{id}", id);
    fill("{a}", x.a);
    fill("{b}", x.b);
    fill("{c}", x.c);
    fill("{e}", x.e);
    auto loaded = test_support::load_on(unit());
    DBErr got = DBErr::Kind::Err;
    if (!loaded) {
      EXPECT_TRUE(c.at_load) << loaded.error().to_string();
      got = loaded.error();
    } else {
      EXPECT_FALSE(c.at_load);
      auto r = open_and_write_all(*loaded);
      ASSERT_FALSE(r);
      got = r.error();
      test_support::wait_contexts_done(*loaded);
    }
    EXPECT_EQ(got.kind(), DBErr::Kind::DBDataErr) << got.to_string();
    EXPECT_NE(got.to_string().find(want), std::string::npos)
        << got.to_string() << "\nwant: " << want;
  }
}

// Schema entries: an item's box must be the item's alone.
TEST_F(BoxIdsTest, SchemaItemsNamingAnotherItemsOrAnOwnBoxAreRefused) {
  struct Case {
    const char* name;
    bool in_sub;  // the entry goes into "d"'s list, else the root's
    std::function<uint32_t(const Boxes&, const DBRef&)> box;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"two root items in one box", false, [](const Boxes& x, const DBRef&) { return x.a; },
       "schema item box stored twice"},
      {"a root item in the name list's box", false,
       [](const Boxes& x, const DBRef&) { return x.names; }, "a schema's own box"},
      {"a sub-schema item in its own schema's box", true,
       [](const Boxes& x, const DBRef&) { return x.d; }, "a schema's own box"},
      {"a sub-schema item in a root item's box", true,
       [](const Boxes& x, const DBRef&) { return x.a; }, "already the item of box 0"},
      {"a sub-schema item in the root schema", true,
       [](const Boxes&, const DBRef& db) { return db->root().schema_box; }, "a schema's own box"},
      {"a root item in a list's free-slot map", false,
       [](const Boxes& x, const DBRef& db) { return x.index_of(x.a, db); },
       "already the free-slot map of box"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes_ = std::make_shared<std::vector<uint8_t>>();
    DBRef db;
    const Boxes x = make(db);
    const uint32_t target = c.box(x, db);
    {
      WriteBoxCtx w(db);
      auto& v = w.ctx();
      auto box = block_on(v.get_box(c.in_sub ? x.d : db->root().schema_box)).value();
      auto list = block_on(DBCompactIntClusterList::open(v, box)).value();
      auto g = block_on(list.lock(v)).value();
      const SchemaMata wd = g.meta();
      const std::vector<ClusterPair> entry = {{60 * 4, target}};
      auto pushed = block_on(DBCompactIntClusterList::push(g, v, entry, wd));
      ASSERT_TRUE(pushed) << pushed.error().to_string();
      ASSERT_TRUE(block_on(DBCompactIntClusterList::List::save(g, v)));
      ASSERT_TRUE(w.commit());
    }
    ASSERT_TRUE(block_on(db->sync_locked()));
    test_support::wait_contexts_done(db);
    db.reset();
    collection_rw_lock::reset_for_tests();
    DBRef loaded = test_support::load_on(unit()).value();
    auto r = open_and_write_all(loaded);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DBErr::Kind::DBDataErr) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
    test_support::wait_contexts_done(loaded);
  }
}

// ---- the damage loop over collection metadata and stored ids ---------------------------

uint64_t env_or(const char* name, uint64_t dflt) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : dflt;
}

// A stored id: where it sits in the file (the bytes of one field, in field order) and
// whether it is big-endian (a schema entry) or little-endian (a collection record).
struct IdField {
  BoxId box;
  std::vector<uint64_t> pos;
  bool big_endian;
};

struct IdsLayout {
  std::vector<BoxId> ids;       // every box the file holds
  std::vector<IdField> fields;  // every stored id of a collection record or schema entry
  std::vector<uint64_t> meta;   // file positions of every byte of the collections' records
};

IdsLayout layout_of(const Bytes& file) {
  IdsLayout out;
  DBRef db = test_support::load_on(
                 std::make_unique<test_support::MemStorage>(std::make_shared<Bytes>(file)))
                 .value();
  const test_support::RawFile f{file};
  for (BoxId id = 0; id < 200; ++id) {
    auto type = test_support::box_type(db, id);
    if (!type) continue;
    out.ids.push_back(id);
    const Bytes b = test_support::read_box(db, id).value();
    const uint32_t first = f.u32(f.record_pos(static_cast<uint32_t>(id)));
    auto at = [&](uint64_t off) { return f.box_pos(first, off); };
    auto field = [&](uint64_t off, uint32_t width, bool be) {
      IdField x{id, {}, be};
      for (uint32_t i = 0; i < width; ++i) x.pos.push_back(at(off + i));
      out.fields.push_back(std::move(x));
    };
    size_t meta = 0;
    switch (*type) {
      case DBBoxDataType::BytesList:
        meta = 47;
        for (const uint64_t off : {8, 17, 21, 25}) field(off, 4, false);
        break;
      case DBBoxDataType::LooseList:
      case DBBoxDataType::FlexLooseList:
        meta = 17;
        field(8, 4, false);
        break;
      case DBBoxDataType::ClusterList: {
        // The schema's item list: entries of (key, box id) after its 22-byte records.
        const uint32_t w0 = b.at(20), w1 = b.at(21), es = w0 + w1;
        uint64_t count = 0;
        for (int i = 7; i >= 0; --i) count = count << 8 | b.at(4 + static_cast<size_t>(i));
        meta = std::min<size_t>(b.size(), 22 + count * es);
        for (uint64_t i = 0; 22 + (i + 1) * es <= b.size() && i < count; ++i)
          field(22 + i * es + w0, w1, true);
        break;
      }
      default:
        meta = 52;  // a fixed bytes list's record and a map's data info
        break;
    }
    for (size_t off = 0; off < std::min(meta, b.size()); ++off) out.meta.push_back(at(off));
  }
  test_support::wait_contexts_done(db);
  return out;
}

Bytes with_id(Bytes file, const IdField& f, uint32_t id) {
  for (size_t i = 0; i < f.pos.size(); ++i) {
    const size_t shift = 8 * (f.big_endian ? f.pos.size() - 1 - i : i);
    file.at(f.pos[i]) = static_cast<uint8_t>(shift < 32 ? id >> shift : 0);
  }
  return file;
}

enum class Outcome : uint8_t { Refused, ReadErr, Consistent };

// Load, write one change to every collection and commit, reload and do it again. A file the
// load accepted must stay loadable after a commit (or the commit must fail); `lost` names
// the case when it does not.
Outcome cycle(const Bytes& file, const std::string& name, std::vector<std::string>& lost) {
  auto bytes = std::make_shared<Bytes>(file);
  collection_rw_lock::reset_for_tests();
  auto db = test_support::load_on(std::make_unique<test_support::MemStorage>(bytes));
  if (!db) return Outcome::Refused;
  const auto first = open_and_write_all(*db);
  if (first) (void)block_on((*db)->sync_locked());
  test_support::wait_contexts_done(*db);
  db->reset();
  if (!first) return Outcome::ReadErr;
  collection_rw_lock::reset_for_tests();
  auto again = test_support::load_on(std::make_unique<test_support::MemStorage>(bytes));
  if (!again) {
    lost.push_back(name + ": " + again.error().to_string());
    return Outcome::Refused;
  }
  const auto second = open_and_write_all(*again);
  test_support::wait_contexts_done(*again);
  return second ? Outcome::Consistent : Outcome::ReadErr;
}

//   ORB_DAMAGE_CASES (random flips, default 2000), ORB_DAMAGE_MS (time bound, default 10000).
TEST_F(BoxIdsTest, DamagedIdsAndRecordsLoadCommitAndReloadOrAreRefused) {
  DBRef db;
  (void)make(db);
  ASSERT_TRUE(block_on(db->sync_locked()));
  test_support::wait_contexts_done(db);
  db.reset();
  const Bytes base = *bytes_;
  const IdsLayout lay = layout_of(base);
  ASSERT_GE(lay.ids.size(), 14u);
  ASSERT_GE(lay.fields.size(), 16u);
  std::vector<std::string> lost;
  ASSERT_EQ(cycle(base, "base", lost), Outcome::Consistent);

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(env_or("ORB_DAMAGE_MS", 10000));
  std::map<Outcome, int> ids, flips;
  // Every stored id set to every other box's id: a sweep of the fixture's fixed size, whole on
  // any machine (the checks below count its cases); the time bound trims the flips alone.
  for (const IdField& f : lay.fields) {
    for (const BoxId to : lay.ids) {
      const Bytes file = with_id(base, f, static_cast<uint32_t>(to));
      if (file == base) continue;
      test_support::AllocCap cap(file.size() + (16 << 20));
      ++ids[cycle(file, fmt::format("box {} id at {} set to {}", f.box, f.pos[0], to), lost)];
    }
  }
  // Bits flipped inside the records.
  std::mt19937_64 rng(44);
  const uint64_t cases = env_or("ORB_DAMAGE_CASES", 2000);
  uint64_t n = 0;
  for (; n < cases && std::chrono::steady_clock::now() < deadline; ++n) {
    Bytes file = base;
    std::string name = "flips";
    for (uint64_t i = 0, k = 1 + rng() % 3; i < k; ++i) {
      const uint64_t at = lay.meta[rng() % lay.meta.size()];
      const auto bit = static_cast<uint8_t>(rng() % 8);
      file[at] ^= static_cast<uint8_t>(1u << bit);
      name += fmt::format(" {}:{}", at, bit);
    }
    test_support::AllocCap cap(file.size() + (16 << 20));
    ++flips[cycle(file, name, lost)];
  }
  collection_rw_lock::reset_for_tests();
  for (const std::string& l : lost) ADD_FAILURE() << "a commit left the file unloadable: " << l;
  const int id_cases = ids[Outcome::Refused] + ids[Outcome::ReadErr] + ids[Outcome::Consistent];
  EXPECT_GT(id_cases, 100);
  // An id naming another collection's box is seen, wherever it points.
  EXPECT_GT(ids[Outcome::Refused] + ids[Outcome::ReadErr], id_cases / 2);
  std::printf(
      "stored ids: %d cases, refused %d, read error %d, consistent %d; record flips: %llu cases, "
      "refused %d, read error %d, consistent %d; unloadable after a commit %zu\n",
      id_cases, ids[Outcome::Refused], ids[Outcome::ReadErr], ids[Outcome::Consistent],
      static_cast<unsigned long long>(n), flips[Outcome::Refused], flips[Outcome::ReadErr],
      flips[Outcome::Consistent], lost.size());
}

// Writes the seeds of db_schema_write_fuzz into $ORB_FUZZ_SEED_DIR: an empty database, the
// fixture, and the fixture whose name list's row index shares the data list's map.
TEST_F(BoxIdsTest, DISABLED_WritesTheSchemaWriteFuzzSeeds) {
  const char* dir = std::getenv("ORB_FUZZ_SEED_DIR");
  ASSERT_NE(dir, nullptr);
  auto save = [&](const char* name) {
    std::FILE* f = std::fopen(fmt::format("{}/{}", dir, name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes_->data(), 1, bytes_->size(), f), bytes_->size());
    std::fclose(f);
  };
  auto settle = [&](DBRef& db) {
    ASSERT_TRUE(block_on(db->sync_locked()));
    test_support::wait_contexts_done(db);
    db.reset();
    collection_rw_lock::reset_for_tests();
  };
  {
    DBRef db = test_support::create_on(unit()).value();
    settle(db);
    save("empty.db");
  }
  bytes_ = std::make_shared<std::vector<uint8_t>>();
  DBRef db;
  const Boxes x = make(db);
  settle(db);
  save("collections.db");
  db = test_support::load_on(unit()).value();
  const uint32_t shared = x.index_of(x.names, db);
  {
    WriteBoxCtx w(db);
    auto box = block_on(w.ctx().get_box(x.names_rows)).value();
    ASSERT_TRUE(block_on(w.ctx().write_box(box, kIndexBox, le32(shared))));
    ASSERT_TRUE(w.commit());
  }
  settle(db);
  save("shared-free-slot-map.db");
}

}  // namespace
}  // namespace orbdb
