// A whole small database damaged: its schema tree (a sub-schema by name, one by number
// inside it, keys two bytes wide), the name list and a collection of every kind the system
// makes, committed to a file, then copies of that file with flipped bits, extreme fields,
// cut ends and zeroed pages are loaded, every schema is listed, every collection read and
// one item made, in a context that is dropped. Each copy gives an answer (an error, or data)
// under an allocation cap; none crashes, aborts or hangs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "orbdb/db_collections/db_btree_map/btree_map/btree_map_editor.h"
#include "orbdb/db_collections/db_btree_map/btree_map/data_info.h"
#include "orbdb/db_collections/db_btree_map/db_const_size_btree_map.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_iter.h"
#include "orbdb/db_collections/db_fixed_bytes_list/db_fixed_bytes_list.h"
#include "orbdb/db_collections/db_loose_list/db_loose_list.h"
#include "orbdb/db_collections/types/collection_rw_lock.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/db_schema/db_schema.h"
#include "orbdb/test_support/alloc_cap.h"
#include "orbdb/test_support/damage.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"
#include "orbdb/test_support/raw_file.h"
#include "orblib/common/try.h"
#include "orblib/task/block_on.h"

namespace orbdb {
namespace {

using orblib::block_on;
using namespace test_support;
using Bytes = std::vector<uint8_t>;
using FixedList = DBFixedBytesListWithMeta<DBBtreeDataInfo>;
using Loose = DBLooseListCoreWithMeta<loose_list::MInfo<>>;

// What an item holds, as the fixture made it.
enum class Coll : uint8_t { BytesList, PairMap, SetMap, Loose, Fixed, Empty };

const std::map<std::string, Coll>& kinds() {
  static const auto* k = new std::map<std::string, Coll>{
      {"tasks", Coll::BytesList}, {"icons", Coll::BytesList}, {"top", Coll::BytesList},
      {"70", Coll::PairMap},      {"free", Coll::SetMap},     {"slots", Coll::Loose},
      {"71", Coll::Fixed},        {"3", Coll::BytesList}};
  return *k;
}

Bytes text_value(uint8_t seed, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("tarnoli icons "[(i / 5 + seed) % 14]);
  return b;
}

void fill_bytes_list(DBContextWriteView& v, const BytesListCore& list, bool text, int rows) {
  auto ed = block_on(BytesListCoreEditor::open(list, v)).value();
  for (int i = 0; i < rows; ++i) {
    const auto seed = static_cast<uint8_t>(i);
    const size_t n = static_cast<size_t>(3 + i * 173 % 2600);
    ASSERT_TRUE(block_on(ed.push(v, text ? text_value(seed, n) : pattern(seed, n))));
  }
  for (uint64_t i = 1; i < static_cast<uint64_t>(rows); i += 5)
    ASSERT_TRUE(block_on(ed.remove(v, i)));
  ASSERT_TRUE(block_on(ed.save(v)));
}

// The fixture's file bytes.
Bytes make_fixture() {
  auto bytes = std::make_shared<Bytes>();
  {
    DBRef db = create_on(std::make_unique<MemStorage>(bytes)).value();
    std::optional<DBContextWrite> ctx = block_on(db->new_write_ctx());
    {
      auto v = block_on(ctx->lock());
      const DBSchema root = DBSchema::root(*db).value();
      const DBSchema app = block_on(root.open_schema(v, DBPathSeg("tarnoli"))).value();
      const DBSchema deep = block_on(app.open_schema(v, DBPathSeg(2u))).value();
      auto list_at = [&](const DBSchema& s, DBPathSeg seg, uint8_t method) {
        BytesListCfg cfg;
        cfg.compress_method = method;
        return block_on(BytesListLoose::open(v, s, DBPath({std::move(seg)}), cfg)).value();
      };
      fill_bytes_list(v, list_at(app, DBPathSeg("tasks"), 0), false, 30);
      fill_bytes_list(v, list_at(app, DBPathSeg("icons"), 4), true, 20);
      fill_bytes_list(v, list_at(root, DBPathSeg("top"), 4), false, 8);
      fill_bytes_list(v, list_at(deep, DBPathSeg(3u), 0), true, 6);
      {
        auto box = block_on(app.get_or_create_item(v, DBPathSeg(70u))).value().box;
        auto map = block_on(DBConstSizeBTreeMap<PairShape>::create_default(v, box)).value();
        auto ed = block_on(BTreeMapEditor<PairShape>::open_locked(v, map)).value();
        for (uint64_t k = 0; k < 400; ++k) block_on(ed.insert_pair(v, k * 7, k)).value();
        block_on(ed.finish(v)).value();
      }
      {
        auto box = block_on(app.get_or_create_item(v, DBPathSeg("free"))).value().box;
        auto map = block_on(DBConstSizeBTreeMap<SetShape>::create_default(v, box)).value();
        auto ed = block_on(BTreeMapEditor<SetShape>::open_locked(v, map)).value();
        for (uint64_t k = 0; k < 400; ++k) block_on(ed.insert(v, k * 13)).value();
        block_on(ed.finish(v)).value();
      }
      {
        auto box = block_on(app.get_or_create_item(v, DBPathSeg("slots"))).value().box;
        auto list = block_on(Loose::create(v, box, 16)).value();
        auto g = block_on(list.lock(v)).value();
        for (uint8_t i = 0; i < 60; ++i) block_on(g.push(v, Bytes(16, i), i % 100)).value();
        for (uint64_t i = 0; i < 60; i += 3) block_on(g.remove(v, i)).value();
        block_on(g.save(v)).value();
      }
      {
        auto box = block_on(app.get_or_create_item(v, DBPathSeg(71u))).value().box;
        auto list = block_on(FixedList::create(v, box, 24, DBBtreeDataInfo{}, {})).value();
        auto g = block_on(list.lock(v)).value();
        std::vector<Bytes> pieces;
        for (uint8_t i = 0; i < 30; ++i) pieces.push_back(pattern(i, 24));
        block_on(FixedList::push(g, v, pieces)).value();
        block_on(FixedList::save(g, v)).value();
      }
      // Items nothing has claimed, with ids past 64: the keys are two bytes wide.
      for (uint32_t id = 100; id < 110; ++id) {
        block_on(app.get_or_create_item(v, DBPathSeg(id))).value();
      }
      block_on(v.apply_and_sync()).value();
    }
    block_on(ctx->commit()).value();
    ctx.reset();
    block_on(db->sync_locked()).value();
    wait_contexts_done(db);
  }
  collection_rw_lock::reset_for_tests();
  return *bytes;
}

// ---- reading everything ---------------------------------------------------------------

template <class S>
DBResult<void> read_map(DBContextWriteView& v, const BoxRef& box, std::string& out) {
  auto map = ORB_TRY(block_on(DBConstSizeBTreeMap<S>::load(v, box)));
  auto ed = ORB_TRY(block_on(BTreeMapEditor<S>::open_locked(v, map)));
  uint64_t n = 0, sum = 0;
  // A damaged map may hold more items than the file has bytes for: the walk is bounded.
  for (bool more = ORB_TRY(block_on(ed.seek_first(v))); more && n < 100000;
       more = ORB_TRY(block_on(ed.next(v)))) {
    auto cur = ORB_TRY(ed.current());
    if (!cur) break;
    if constexpr (S::kPair) {
      sum += cur->first * 3 + cur->second;
    } else {
      sum += *cur;
    }
    ++n;
  }
  out += fmt::format(" map {} {}", n, sum);
  return {};
}

DBResult<void> read_bytes_list(DBContextWriteView& v, const BoxRef& box, std::string& out) {
  const BytesListCore list = ORB_TRY(block_on(BytesListLoose::load(v, box)));
  uint64_t n = 0, sum = 0;
  {
    auto it = ORB_TRY(block_on(list.val_iter(v)));
    while (auto r = ORB_TRY(block_on(it.next(v)))) {
      for (const uint8_t b : r->second) sum = sum * 31 + b;
      sum += r->first;
      ++n;
    }
  }
  auto ed = ORB_TRY(block_on(BytesListCoreEditor::open(list, v)));
  for (uint64_t i = 0; i < n + 3; ++i) {
    if (auto g = ORB_TRY(block_on(ed.get(v, i)))) sum += g->size();
  }
  out += fmt::format(" list {} {}", n, sum);
  return {};
}

DBResult<void> read_collection(DBContextWriteView& v, Coll kind, const BoxRef& box,
                               std::string& out) {
  switch (kind) {
    case Coll::BytesList:
      return read_bytes_list(v, box, out);
    case Coll::PairMap:
      return read_map<PairShape>(v, box, out);
    case Coll::SetMap:
      return read_map<SetShape>(v, box, out);
    case Coll::Loose: {
      auto list = ORB_TRY(block_on(Loose::open(v, box, 16)));
      auto g = ORB_TRY(block_on(list.lock(v)));
      uint64_t live = 0;
      for (uint64_t i = 0; i < std::min<uint64_t>(g.count(), 100000) + 2; ++i) {
        live += ORB_TRY(block_on(g.get(v, i))) ? 1 : 0;
      }
      out += fmt::format(" loose {}", live);
      return {};
    }
    case Coll::Fixed: {
      auto list = ORB_TRY(block_on(FixedList::open(v, box)));
      auto g = ORB_TRY(block_on(list.lock(v)));
      const uint64_t n = std::min<uint64_t>(g.info().elem_count, 100000);
      const Bytes all = ORB_TRY(block_on(FixedList::read(g, v, 0, n)));
      uint64_t sum = 0;
      for (const uint8_t b : all) sum = sum * 31 + b;
      out += fmt::format(" fixed {} {}", n, sum);
      return {};
    }
    case Coll::Empty:
      out += fmt::format(" type {}", block_on(db_box::data_type(box, v)));
      return {};
  }
  return {};
}

// A damaged item may name its own schema's box, so the walk stops at the fixture's depth.
constexpr int kMaxDepth = 3;

DBResult<void> walk(DBContextWriteView& v, const DBSchema& s, int depth, std::string& out) {
  const auto items = ORB_TRY(block_on(s.items(v)));
  for (const auto& [seg, item] : items) {
    out += fmt::format("\n{}{} box {} kind {}:", std::string(depth * 2, ' '), seg.to_string(),
                       item.box_id, item.kind);
    if (item.kind == kSchemaItemSchema) {
      if (depth + 1 >= kMaxDepth) continue;
      const DBSchema sub = ORB_TRY(block_on(s.open_schema(v, seg)));
      ORB_TRY(walk(v, sub, depth + 1, out));
      continue;
    }
    const SchemaItemBox box = ORB_TRY(block_on(s.get_or_create_item(v, seg)));
    auto k = kinds().find(seg.to_string());
    ORB_TRY(read_collection(v, k == kinds().end() ? Coll::Empty : k->second, box.box, out));
  }
  return {};
}

// Everything the database holds, as text; then a new item by name, which appends to the
// name list and re-encodes nothing: a change the damaged lists must take or refuse.
DBResult<std::string> read_all(const DBRef& db) {
  std::string out;
  auto ctx = block_on(db->new_write_ctx());
  auto v = block_on(ctx.lock());
  const DBSchema root = ORB_TRY(DBSchema::root(*db));
  ORB_TRY(walk(v, root, 0, out));
  const DBSchema app = ORB_TRY(block_on(root.open_schema(v, DBPathSeg("tarnoli"))));
  ORB_TRY(block_on(app.get_or_create_item(v, DBPathSeg("a new one"))));
  return out;
}

enum class Answer : uint8_t { Refused, ReadErr, Same, Differs };

Answer answer(const Bytes& file, const std::string& want) {
  collection_rw_lock::reset_for_tests();
  auto db = load_on(std::make_unique<MemStorage>(std::make_shared<Bytes>(file)));
  if (!db) return Answer::Refused;
  auto got = read_all(*db);
  wait_contexts_done(*db);
  if (!got) return Answer::ReadErr;
  return *got == want ? Answer::Same : Answer::Differs;
}

// Byte `off` of every box the fixture recorded, as file positions: damage aimed at the
// schema's lists and the collections rather than at the storage's own structures.
std::vector<uint64_t> box_bytes(const Bytes& file) {
  const RawFile f{file};
  std::vector<uint64_t> out;
  for (BoxId id = 0;; ++id) {
    uint64_t first = 0, len = 0;
    try {
      first = f.u32(f.record_pos(id));
      len = f.u64(f.record_pos(id) + 4);
    } catch (const std::exception&) {
      break;
    }
    if (first == 0xFFFFFFFF || len == 0 || len > file.size()) {
      if (id > 400) break;
      continue;
    }
    for (uint64_t off = 0; off < len; off += 1 + off / 8) {
      try {
        out.push_back(f.box_pos(static_cast<uint32_t>(first), off));
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return out;
}

uint64_t env_or(const char* name, uint64_t dflt) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : dflt;
}

//   ORB_DAMAGE_CASES (default 1000), ORB_DAMAGE_MS (time bound, default 10000).
TEST(DBFullDamageTest, EveryDamagedCopyLoadsListsAndReadsOrFails) {
  const Bytes base = make_fixture();
  std::string want;
  {
    auto db = load_on(std::make_unique<MemStorage>(std::make_shared<Bytes>(base))).value();
    want = read_all(db).value();
    wait_contexts_done(db);
  }
  EXPECT_NE(want.find("tarnoli box"), std::string::npos) << want;
  EXPECT_NE(want.find("map 400"), std::string::npos) << want;
  ASSERT_EQ(answer(base, want), Answer::Same) << "the fixture reads back whole";

  const std::vector<uint64_t> aims = box_bytes(base);
  ASSERT_GT(aims.size(), 1000u);
  const uint64_t cases = env_or("ORB_DAMAGE_CASES", 1000);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(env_or("ORB_DAMAGE_MS", 10000));
  std::mt19937_64 rng(41);
  auto pick = [&](uint64_t n) { return rng() % n; };
  std::map<Answer, int> by;
  uint64_t n = 0;
  // The time bound trims a long run on a slow or loaded machine, never below the cases the
  // checks below count on.
  constexpr uint64_t kMinCases = 101;
  for (; n < cases && (n < kMinCases || std::chrono::steady_clock::now() < deadline); ++n) {
    Damage d;
    const uint64_t what = pick(10);
    if (what < 6) {  // bits of the boxes
      for (uint64_t i = 0, k = 1 + pick(3); i < k; ++i) {
        d.edits.push_back(
            {Damage::Edit::Flip, aims[pick(aims.size())], static_cast<uint8_t>(pick(8)), {}});
      }
    } else if (what < 8) {  // a field of a box set to a value no reader may trust
      static constexpr uint64_t kValues[] = {0, 1, 0xFF, 0xFFFF, 0xFFFFFFFF, ~0ull, 1ull << 40};
      uint64_t val = kValues[pick(std::size(kValues))];
      Bytes b(1 + pick(8));
      for (auto& c : b) {
        c = static_cast<uint8_t>(val);
        val >>= 8;
      }
      d.edits.push_back({Damage::Edit::Set, aims[pick(aims.size())], 0, b});
    } else if (what == 8) {
      d.edits.push_back({Damage::Edit::Truncate, base.size() / 2 + pick(base.size() / 2), 0, {}});
    } else {
      d.edits.push_back({Damage::Edit::Zero, aims[pick(aims.size())] & ~uint64_t{4095}, 0, {}});
    }
    const Bytes file = d.apply(base);
    AllocCap cap(file.size() + (16 << 20));
    ++by[answer(file, want)];
  }
  collection_rw_lock::reset_for_tests();
  EXPECT_GE(n, std::min(cases, kMinCases));
  // Most damage inside the boxes is seen: a flipped bit of a record, a key or a block.
  EXPECT_GT(by[Answer::Refused] + by[Answer::ReadErr], static_cast<int>(n / 5));
  std::printf("damaged databases: %llu cases, refused %d, read error %d, same %d, differs %d\n",
              static_cast<unsigned long long>(n), by[Answer::Refused], by[Answer::ReadErr],
              by[Answer::Same], by[Answer::Differs]);
}

}  // namespace
}  // namespace orbdb
