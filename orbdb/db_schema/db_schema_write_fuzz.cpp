// Fuzz target: a whole database image, loaded as an application loads its file, then every
// collection its schemas name opened by its box's type and changed once (a row pushed and
// one removed, a key inserted, an element appended), an item made, and the change
// committed and flushed; the image is then loaded again and walked again. Nothing may
// crash, hang or allocate without bound, and a commit on an image the load accepted must
// leave an image that loads. The seeds are small databases of every collection kind.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "orbdb/db/db.h"
#include "orbdb/db_collections/db_btree_map/btree_map/btree_map_editor.h"
#include "orbdb/db_collections/db_btree_map/btree_map/data_info.h"
#include "orbdb/db_collections/db_btree_map/db_const_size_btree_map.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_collections/db_compact_int_cluster_list/db_compact_int_cluster_list.h"
#include "orbdb/db_collections/db_fixed_bytes_list/db_fixed_bytes_list.h"
#include "orbdb/db_collections/db_loose_list/db_loose_list.h"
#include "orbdb/db_collections/db_varint_stack/db_varint_stack.h"
#include "orbdb/db_collections/types/collection_rw_lock.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/db_schema/db_schema.h"
#include "orbdb/test_support/mem_storage.h"
#include "orblib/common/fatal.h"
#include "orblib/common/try.h"
#include "orblib/task/block_on.h"

namespace {

using namespace orbdb;
using orblib::block_on;
using Bytes = std::vector<uint8_t>;
using Loose = DBLooseListCoreWithMeta<loose_list::MInfo<>>;
using FixedList = DBFixedBytesListWithMeta<DBBtreeDataInfo>;

// A damaged schema may name itself or its parent: the walk keeps to a depth and a count.
constexpr int kMaxDepth = 4;
constexpr int kMaxItems = 64;

DBResult<void> write_bytes_list(DBContextWriteView& v, const BoxRef& box) {
  const BytesListCore list = ORB_TRY(block_on(BytesListLoose::load(v, box)));
  auto ed = ORB_TRY(block_on(BytesListCoreEditor::open(list, v)));
  (void)ORB_TRY(block_on(ed.get(v, 0)));
  ORB_TRY(block_on(ed.push(v, Bytes(9, 1))));
  ORB_TRY(block_on(ed.push(v, Bytes(300, 2))));
  ORB_TRY(block_on(ed.remove(v, 0)));
  return block_on(ed.save(v));
}

DBResult<void> write_loose(DBContextWriteView& v, const BoxRef& box) {
  // The caller's element size is the record's: read it, within the limit the open keeps.
  std::array<uint8_t, 4> b{};
  if (auto r = block_on(db_box::read(box, v, 12, b)); !r) return {};
  const uint32_t size =
      uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  if (size == 0 || size > 4096) return {};
  const Loose list = ORB_TRY(block_on(Loose::open(v, box, size)));
  auto g = ORB_TRY(block_on(list.lock(v)));
  (void)ORB_TRY(block_on(g.get(v, 0)));
  ORB_TRY(block_on(g.push(v, Bytes(size, 3), 3)));
  ORB_TRY(block_on(g.remove(v, 0)));
  return block_on(g.save(v));
}

template <class S>
DBResult<void> write_map(DBContextWriteView& v, const DBBTreeMapRaw<S>& map) {
  auto ed = ORB_TRY(block_on(BTreeMapEditor<S>::open_locked(v, map)));
  if constexpr (S::kPair) {
    ORB_TRY(block_on(ed.insert_pair(v, 1u << 20, 7)));
  } else {
    ORB_TRY(block_on(ed.insert(v, 1u << 20)));
  }
  if (ORB_TRY(block_on(ed.seek_first(v)))) ORB_TRY(block_on(ed.remove_current(v)));
  return block_on(ed.finish(v));
}

DBResult<void> write_fixed(DBContextWriteView& v, const BoxRef& box) {
  if (auto set = block_on(DBConstSizeBTreeMap<SetShape>::load(v, box))) {
    return write_map(v, *set);
  }
  if (auto pair = block_on(DBConstSizeBTreeMap<PairShape>::load(v, box))) {
    return write_map(v, *pair);
  }
  const FixedList list = ORB_TRY(block_on(FixedList::open(v, box)));
  auto g = ORB_TRY(block_on(list.lock(v)));
  const uint64_t size = g.info().elem_size;
  if (size == 0 || size > 4096) return {};
  const std::vector<Bytes> pieces(1, Bytes(static_cast<size_t>(size), 4));
  ORB_TRY(block_on(FixedList::push(g, v, pieces)));
  return block_on(FixedList::save(g, v));
}

DBResult<void> write_cluster(DBContextWriteView& v, const BoxRef& box) {
  const DBCompactIntClusterList list = ORB_TRY(block_on(DBCompactIntClusterList::open(v, box)));
  auto g = ORB_TRY(block_on(list.lock(v)));
  const SchemaMata w = g.meta();
  const std::array<ClusterPair, 1> pair{ClusterPair{1, 1}};
  ORB_TRY(block_on(DBCompactIntClusterList::push(g, v, pair, w)));
  return block_on(DBCompactIntClusterList::List::save(g, v));
}

DBResult<void> write_stack(DBContextWriteView& v, const BoxRef& box) {
  const DBVarintStack st = ORB_TRY(block_on(DBVarintStack::open(v, box)));
  auto g = block_on(st.lock());
  (void)ORB_TRY(block_on(g.pop(v)));
  return block_on(g.flush(v));
}

DBResult<void> write_item(DBContextWriteView& v, const BoxRef& box) {
  switch (block_on(db_box::data_type(box, v))) {
    case DBBoxDataType::BytesList:
      return write_bytes_list(v, box);
    case DBBoxDataType::LooseList:
      return write_loose(v, box);
    case DBBoxDataType::FixedBytesList:
      return write_fixed(v, box);
    case DBBoxDataType::ClusterList:
      return write_cluster(v, box);
    case DBBoxDataType::VarintStack:
      return write_stack(v, box);
    default:
      return {};
  }
}

DBResult<void> walk(DBContextWriteView& v, const DBSchema& s, int depth, int& budget) {
  for (const auto& [seg, item] : ORB_TRY(block_on(s.items(v)))) {
    if (--budget < 0) return {};
    if (item.kind == kSchemaItemSchema) {
      if (depth + 1 >= kMaxDepth) continue;
      const DBSchema sub = ORB_TRY(block_on(s.open_schema(v, seg)));
      ORB_TRY(walk(v, sub, depth + 1, budget));
      continue;
    }
    const SchemaItemBox box = ORB_TRY(block_on(s.get_or_create_item(v, seg)));
    ORB_TRY(write_item(v, box.box));
  }
  return {};
}

// Every collection changed and an item made in one context, committed when all of it went
// through (else dropped).
DBResult<void> change_all(const DBRef& db) {
  DBContextWrite ctx = block_on(db->new_write_ctx());
  std::optional<DBContextWriteView> view(block_on(ctx.lock()));
  const DBSchema root = ORB_TRY(DBSchema::root(*db));
  int budget = kMaxItems;
  ORB_TRY(walk(*view, root, 0, budget));
  ORB_TRY(block_on(root.get_or_create_item(*view, DBPathSeg("fuzz"))));
  view.reset();
  return block_on(ctx.commit());
}

// A dropped context's abort runs on the runtime: the database closes once it has.
void close(DBRef db) {
  for (int i = 0; i < 10000; ++i) {
    if (db->ctx_ids().lock_blocking()->used.empty() && db.use_count() == 1) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  db.reset();
  collection_rw_lock::reset_for_tests();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  collection_rw_lock::reset_for_tests();
  auto bytes = std::make_shared<Bytes>(data, data + size);
  auto db =
      block_on(ORBDBWith::load(DBOptions{}, std::make_unique<test_support::MemStorage>(bytes)));
  if (!db) return 0;
  const bool committed = change_all(*db).has_value() && block_on((*db)->sync_locked()).has_value();
  close(std::move(*db));
  if (!committed) return 0;
  auto again =
      block_on(ORBDBWith::load(DBOptions{}, std::make_unique<test_support::MemStorage>(bytes)));
  ORB_ASSERT(again.has_value(), "a commit on a loaded image left one that does not load");
  (void)change_all(*again);
  close(std::move(*again));
  return 0;
}
