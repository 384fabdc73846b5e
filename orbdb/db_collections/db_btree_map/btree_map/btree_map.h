// The paged B-tree map collection: one box holding a fixed bytes list with meta whose meta
// record is the map's data info and whose element i is the chunk of node id i. Every opener
// of a box shares one DBBTreeMapInner (registry key 3) over one node store (key 5).
//
//   auto map = co_await DBBTreeMapRaw<SetShape>::load(ctx, box);
//   auto ed = co_await BTreeMapEditor<SetShape>::open_locked(ctx, *map);   // editing
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "orbdb/db_collections/db_btree_map/btree_map/data_info.h"
#include "orbdb/db_collections/db_btree_map/tree_types.h"
#include "orbdb/db_collections/db_fixed_bytes_list/db_fixed_bytes_list.h"
#include "orbdb/db_collections/types/collection_rw_lock.h"
#include "orbdb/db_context/box_ops.h"
#include "orblib/serialize/const_size_serialize.h"

namespace orbdb {

// The extra meta of a bidirectional map: the box id of its second map.
template <class M>
struct BidiMapMeta {
  uint32_t other_box = 0;
  ORB_CONST_SIZE_FIELDS(other_box)
  friend bool operator==(const BidiMapMeta&, const BidiMapMeta&) = default;
};

// The data info followed by an extra meta record M (nothing for std::monostate).
template <class M>
struct DBBtreeDataInfoWithMeta {
  DBBtreeDataInfo data;
  M meta{};
  ORB_CONST_SIZE_FIELDS(data, meta)
  friend bool operator==(const DBBtreeDataInfoWithMeta&, const DBBtreeDataInfoWithMeta&) = default;

  std::vector<uint8_t> to_bytes() const {
    const auto a = orblib::cs::to_bytes(*this);
    return {a.begin(), a.end()};
  }
  static DBResult<DBBtreeDataInfoWithMeta> from_bytes(std::span<const uint8_t> b) {
    auto r = orblib::cs::deserialize_from<DBBtreeDataInfoWithMeta>(b);
    if (!r) return std::unexpected(DBErr(std::move(r).error()));
    return *r;
  }
};

using BTreeStoreMeta = DBBtreeDataInfoWithMeta<std::monostate>;
using BTreeNodeStore = DBFixedBytesListWithMeta<BTreeStoreMeta>;

// The smallest chunk a map is created with.
inline constexpr uint32_t kMinChunkSize = 256;
inline constexpr uint8_t kMaxHeight = 64;

// The data info a stored map may hold: DBDataErr for settings that would break the editor
// (a divisor of 0, a root outside the node store, widths the codec does not know).
inline DBResult<void> check_data_info(const DBBtreeDataInfo& d, uint32_t elem_size,
                                      uint64_t elem_count, uint32_t value_size) {
  auto bad = [](std::string_view what) {
    return std::unexpected(DBErr::db_data_err(fmt::format("btree map data info: {}", what)));
  };
  if (d.chunk_size < kMinChunkSize) return bad("chunk size below 256");
  if (d.chunk_size != elem_size) return bad("chunk size differs from the node size");
  if (d.key_size != 8) return bad("key size not 8");
  if (d.value_size != value_size) return bad("value size of another shape");
  if (d.height > kMaxHeight) return bad("height above 64");
  if (d.height > 0 && d.root >= elem_count) return bad("root outside the node store");
  return {};
}

// The zero-size marker of the map shape in Debug output.
template <BTreeShape S>
struct ShapeMarker {
  void debug_fmt(std::string& out) const {
    out += S::kPair ? "PhantomData<(u64, u64)>" : "PhantomData<(u64, ())>";
  }
};

// The shared state of one map: its node store and the shape marker.
template <BTreeShape S>
struct DBBTreeMapInner {
  explicit DBBTreeMapInner(BTreeNodeStore d) : data(std::move(d)) {}
  BTreeNodeStore data;
  void debug_fmt(std::string& out) const {
    orblib::DebugStruct(out, "DBBTreeMapInner")
        .field("data", data)
        .field("_t", ShapeMarker<S>{})
        .finish();
  }
};

template <BTreeShape S>
class DBBTreeMapRaw {
 public:
  using Inner = DBBTreeMapInner<S>;
  explicit DBBTreeMapRaw(SingletonColl<Inner> inner) : inner_(std::move(inner)) {}
  const SingletonColl<Inner>& inner() const { return inner_; }
  const BTreeNodeStore& store() const { return inner_->data; }
  void debug_fmt(std::string& out) const {
    orblib::DebugStruct(out, "DBBTreeMapRaw").field("inner", inner_).finish();
  }

  // An empty map in the box (data type FixedBytesList), registered under (box, 3).
  static orblib::Future<DBResult<DBBTreeMapRaw>> create(DBContextWriteView& ctx,
                                                        const std::shared_ptr<DBBox>& box,
                                                        const DBBtreeDataInfo& info) {
    const BTreeStoreMeta meta{info, {}};  // lives in this frame while create runs
    auto cf = BTreeNodeStore::create(ctx, box, info.chunk_size, meta, {});
    auto store = co_await cf;
    if (!store) co_return std::unexpected(std::move(store).error());
    co_return wrap(box, std::move(*store));
  }

  // The registered map of the box, else the one stored in it.
  template <BoxContext C>
  static orblib::Future<DBResult<DBBTreeMapRaw>> load(C& ctx, const std::shared_ptr<DBBox>& box) {
    auto found = collection_rw_lock::lookup<Inner>(box, kBTreeMapKey);
    if (!found) co_return std::unexpected(std::move(found).error());
    if (*found) co_return DBBTreeMapRaw(std::move(**found));
    auto of = BTreeNodeStore::open(ctx, box);
    auto store = co_await of;
    if (!store) co_return std::unexpected(std::move(store).error());
    co_return wrap(box, std::move(*store));
  }

 private:
  static DBResult<DBBTreeMapRaw> wrap(const std::shared_ptr<DBBox>& box, BTreeNodeStore store) {
    auto in = collection_rw_lock::intern(
        SingletonColl<Inner>(std::make_shared<Inner>(std::move(store))), box, kBTreeMapKey);
    if (!in) return std::unexpected(std::move(in).error());
    return DBBTreeMapRaw(std::move(*in));
  }
  SingletonColl<Inner> inner_;
};

}  // namespace orbdb

namespace orblib {
ORB_PRIMITIVE_TYPE_NAME(
    orbdb::BTreeStoreMeta,
    "orbdb::db_collections::db_btree_map::btree_map::DBBtreeDataInfoWithMeta<()>");
ORB_PRIMITIVE_TYPE_NAME(orbdb::BidiMapMeta<std::monostate>,
                        "orbdb::db_collections::db_bidi_btree_map::bidi_map::BidiMapMeta<()>");
ORB_PRIMITIVE_TYPE_NAME(orbdb::DBBtreeDataInfoWithMeta<orbdb::BidiMapMeta<std::monostate>>,
                        "orbdb::db_collections::db_btree_map::btree_map::DBBtreeDataInfoWithMeta<"
                        "orbdb::db_collections::db_bidi_btree_map::bidi_map::BidiMapMeta<()>>");
}  // namespace orblib
