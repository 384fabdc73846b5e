// Removing a collection with every box it refers to: a work stack of box ids and a dispatch
// on each box's data type (hash maps, flex loose lists and bidirectional maps name their
// children in their records; bytes lists and loose lists push theirs to be dispatched in
// turn). Boxes are marked removed in the write context and go when it commits.
//
//   co_await db_schema::remove_collection(view, box_id);
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <set>

#include "orbdb/db_collections/db_btree_map/btree_map/btree_map.h"
#include "orbdb/db_context/box_ops.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/db_types/db_box_data_type.h"
#include "orbdb/db_types/db_err.h"
#include "orblib/serialize/const_size_serialize.h"
#include "orblib/task/future.h"
#include "orblib/utils/array_utils/hybrid_vec.h"

namespace orbdb::db_schema {

namespace remove_detail {

inline DBErr data_err(std::string_view what) {
  return DBErr::db_data_err(std::string(what));
}

// Little-endian u32 at `at` of the box.
inline orblib::Future<DBResult<uint32_t>> read_u32(DBContextWriteView& ctx,
                                                   const std::shared_ptr<DBBox>& box, uint64_t at) {
  std::array<uint8_t, 4> b{};
  auto rf = db_box::read(box, ctx, at, b);
  auto r = co_await rf;
  if (!r) co_return std::unexpected(DBErr::err(std::move(r).error()));
  co_return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// The hash map record's bool byte must decode (0 or 1), as the whole record would.
inline orblib::Future<DBResult<void>> check_hash_map_record(DBContextWriteView& ctx,
                                                            const std::shared_ptr<DBBox>& box) {
  std::array<uint8_t, 52> b{};
  auto rf = db_box::read(box, ctx, 0, b);
  auto r = co_await rf;
  if (!r) co_return std::unexpected(DBErr::err(std::move(r).error()));
  if (b[23] > 1) {
    co_return std::unexpected(DBErr(orblib::CSSerializeErr::unexpected_byte("bool", b[23])));
  }
  co_return DBResult<void>{};
}

// The box of a bidirectional map's second tree, from the 36-byte record behind the first
// map's list meta; a record that does not decode (a bool byte above 1) names no box.
inline orblib::Future<DBResult<uint32_t>> bidi_other_box(DBContextWriteView& ctx,
                                                         const std::shared_ptr<DBBox>& box) {
  using Record = DBBtreeDataInfoWithMeta<BidiMapMeta<std::monostate>>;
  static_assert(orblib::cs::size_of<Record> == 36);
  std::array<uint8_t, orblib::cs::size_of<Record>> b{};
  auto rf = db_box::read(box, ctx, 20, b);
  auto r = co_await rf;
  if (!r) co_return std::unexpected(DBErr::err(std::move(r).error()));
  auto rec = Record::from_bytes(b);
  if (!rec) co_return std::unexpected(std::move(rec).error());
  co_return rec->meta.other_box;
}

}  // namespace remove_detail

// Removes the box and, by its data type, every box it names. A box met twice (a record
// naming an earlier box), a box of no collection, and the database's own schema boxes are
// DBDataErr; boxes marked before an error stay marked.
inline orblib::Future<DBResult<void>> remove_collection(DBContextWriteView& ctx, uint32_t id) {
  using T = DBBoxDataType;
  using remove_detail::data_err;
  orblib::HybridVec<uint32_t, 16> stack;
  stack.push(id);
  std::set<uint32_t> seen;
  const auto& root = ctx.db().root();
  auto mark = [&](uint32_t b) -> orblib::Future<DBResult<void>> {
    if (!seen.insert(b).second) co_return std::unexpected(data_err("box removed twice"));
    if (b == root.schema_box || b == root.schema_names_box) {
      co_return std::unexpected(data_err("the database's own box is not a child"));
    }
    auto rf = ctx.remove_box(b);
    auto r = co_await rf;
    co_return r;
  };
  while (auto next = stack.pop()) {
    const uint32_t b = *next;
    auto gf = ctx.get_box(b);
    auto box = co_await gf;
    if (!box) co_return std::unexpected(std::move(box).error());
    auto tf = db_box::data_type(*box, ctx);
    const T type = co_await tf;
    std::array<uint64_t, 2> child_at{};
    size_t children = 0;
    bool loose = false;
    switch (type) {
      case T::None:
        co_return std::unexpected(data_err("None type box should not exist in schema"));
      case T::SpBox:
        co_return std::unexpected(data_err("a special box is not a collection"));
      case T::SchemaNone:
      case T::Binary:
      case T::ClusterList:
      case T::FixedBytesList:
      case T::VarintStack:
      case T::DirectAccessNone:
      case T::DirectAccess:
        break;
      case T::HashMap: {
        auto cf = remove_detail::check_hash_map_record(ctx, *box);
        auto c = co_await cf;
        if (!c) co_return c;
        child_at[children++] = 24;
        break;
      }
      case T::FlexLooseList:
        child_at[children++] = 24;
        child_at[children++] = 20;
        break;
      case T::BytesList: {
        // The free-information map and the row index go through the dispatch themselves.
        for (uint64_t at : {25, 21}) {
          auto rf = remove_detail::read_u32(ctx, *box, at);
          auto c = co_await rf;
          if (!c) co_return std::unexpected(std::move(c).error());
          stack.push(*c);
        }
        loose = true;
        break;
      }
      case T::LooseList:
        loose = true;
        break;
      case T::BTreeBidiMap:
      default: {
        auto of = remove_detail::bidi_other_box(ctx, *box);
        auto other = co_await of;
        if (!other) co_return std::unexpected(std::move(other).error());
        auto mf = mark(*other);
        auto m = co_await mf;
        if (!m) co_return m;
        break;
      }
    }
    for (size_t i = 0; i < children; ++i) {
      auto rf = remove_detail::read_u32(ctx, *box, child_at[i]);
      auto c = co_await rf;
      if (!c) co_return std::unexpected(std::move(c).error());
      auto mf = mark(*c);
      auto m = co_await mf;
      if (!m) co_return m;
    }
    if (loose) {
      auto rf = remove_detail::read_u32(ctx, *box, 8);
      auto c = co_await rf;
      if (!c) co_return std::unexpected(std::move(c).error());
      // An index box of 0 means the list never had free slots: nothing to remove.
      if (*c != 0) stack.push(*c);
    }
    auto mf = mark(b);
    auto m = co_await mf;
    if (!m) co_return m;
  }
  co_return DBResult<void>{};
}

}  // namespace orbdb::db_schema
