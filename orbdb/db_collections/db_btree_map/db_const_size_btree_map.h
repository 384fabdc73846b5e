// The typed front end that creates and loads B-tree maps of u64 keys and u64 (pair shape)
// or empty (set shape) values, checking the chunk size and the stored key/value sizes.
//
//   auto map = co_await DBConstSizeBTreeMap<SetShape>::create_default(view, box);
//   auto again = co_await DBConstSizeBTreeMap<SetShape>::load(ctx, box);
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "orbdb/db_collections/db_btree_map/btree_map/btree_map.h"

namespace orbdb {

inline constexpr std::string_view kChunkTooSmall = "BTree map chunk size to small";
inline constexpr std::string_view kKeyValueLenMismatch =
    "bytes int btree map key/value length not match";

struct ConstSizeBTreeMapCfg {
  uint32_t chunk_size = 1024;
  bool compact = true;
};

template <BTreeShape S>
class DBConstSizeBTreeMap {
 public:
  using Map = DBBTreeMapRaw<S>;

  // A new, empty map; a chunk size below 256 is InvalidParam and writes nothing.
  static orblib::Future<DBResult<Map>> create(DBContextWriteView& ctx,
                                              const std::shared_ptr<DBBox>& box,
                                              uint32_t chunk_size, bool compact) {
    if (chunk_size < kMinChunkSize) co_return std::unexpected(DBErr::invalid_param(kChunkTooSmall));
    DBBtreeDataInfo info;
    info.chunk_size = chunk_size;
    info.compact = compact;
    info.key_size = 8;
    info.value_size = S::kValueSize;
    auto cf = Map::create(ctx, box, info);
    auto r = co_await cf;
    co_return r;
  }
  static orblib::Future<DBResult<Map>> create_with(DBContextWriteView& ctx,
                                                   const std::shared_ptr<DBBox>& box,
                                                   ConstSizeBTreeMapCfg cfg) {
    auto cf = create(ctx, box, cfg.chunk_size, cfg.compact);
    auto r = co_await cf;
    co_return r;
  }
  static orblib::Future<DBResult<Map>> create_default(DBContextWriteView& ctx,
                                                      const std::shared_ptr<DBBox>& box) {
    auto cf = create_with(ctx, box, ConstSizeBTreeMapCfg{});
    auto r = co_await cf;
    co_return r;
  }

  // The map of the box; key size 8 and the shape's value size, else InvalidParam.
  template <BoxContext C>
  static orblib::Future<DBResult<Map>> load(C& ctx, const std::shared_ptr<DBBox>& box) {
    auto lf = Map::load(ctx, box);
    auto map = co_await lf;
    if (!map) co_return std::unexpected(std::move(map).error());
    auto gf = map->store().lock(ctx);
    auto g = co_await gf;
    if (!g) co_return std::unexpected(std::move(g).error());
    const DBBtreeDataInfo& d = g->meta().data;
    if (d.key_size != 8 || d.value_size != S::kValueSize) {
      co_return std::unexpected(DBErr::invalid_param(kKeyValueLenMismatch));
    }
    co_return std::move(*map);
  }
};

}  // namespace orbdb
