#include "orbdb/db_collections/db_compact_int_cluster_list/db_compact_int_cluster_list.h"

#include <fmt/format.h>

namespace orbdb {

namespace {

using orblib::CompactIntErr;

DBErr cint(CompactIntErr::Kind k) {
  return DBErr::compact_int_err(CompactIntErr(k));
}

bool fits(uint32_t v, uint8_t w) {
  return w >= 4 || v < (uint32_t{1} << (8 * w));
}

void put(uint8_t* p, uint32_t v, uint8_t w) {
  for (uint8_t i = 0; i < w; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (w - 1 - i)));
}

uint32_t get(const uint8_t* p, uint8_t w) {
  uint32_t v = 0;
  for (uint8_t i = 0; i < w; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

DBResult<std::vector<uint8_t>> DBCompactIntClusterList::encode_pair(ClusterPair p, SchemaMata w) {
  if (w.w0 > 4 || w.w1 > 4) return std::unexpected(cint(CompactIntErr::Kind::WriteOverflow));
  if (!fits(p.first, w.w0) || !fits(p.second, w.w1)) {
    return std::unexpected(cint(CompactIntErr::Kind::WriteOverflow));
  }
  std::vector<uint8_t> out(size_t{w.w0} + w.w1);
  put(out.data(), p.first, w.w0);
  put(out.data() + w.w0, p.second, w.w1);
  return out;
}

DBResult<ClusterPair> DBCompactIntClusterList::decode_pair(std::span<const uint8_t> bytes,
                                                           SchemaMata w) {
  if (w.w0 > 4 || w.w1 > 4) return std::unexpected(cint(CompactIntErr::Kind::ReadOverflow));
  if (bytes.size() < size_t{w.w0} + w.w1) {
    return std::unexpected(cint(CompactIntErr::Kind::DeserializeBufLen));
  }
  return ClusterPair{get(bytes.data(), w.w0), get(bytes.data() + w.w0, w.w1)};
}

DBResult<void> DBCompactIntClusterList::check_widths(uint32_t elem_size, SchemaMata w) {
  if (w.w0 > 4 || w.w1 > 4) {
    return std::unexpected(
        DBErr::db_data_err(fmt::format("compact int width above 4: {}, {}", w.w0, w.w1)));
  }
  const uint32_t sum = uint32_t{w.w0} + w.w1;
  if (elem_size != 0 && elem_size != sum) {
    return std::unexpected(DBErr::db_data_err(
        fmt::format("wrong compact int element size: {}, size in info: {}", sum, elem_size)));
  }
  return {};
}

template <BoxContext C>
orblib::Future<DBResult<DBCompactIntClusterList>> DBCompactIntClusterList::create(
    C& ctx, const std::shared_ptr<DBBox>& box, SchemaMata widths) {
  auto cf = List::create(ctx, box, 0, widths, {}, CollectionKind{1});
  auto r = co_await cf;
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return DBCompactIntClusterList(std::move(*r));
}

template <BoxContext C>
orblib::Future<DBResult<DBCompactIntClusterList>> DBCompactIntClusterList::open(
    C& ctx, const std::shared_ptr<DBBox>& box) {
  auto of = List::open(ctx, box);
  auto r = co_await of;
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return DBCompactIntClusterList(std::move(*r));
}

template <BoxContext C>
orblib::Future<DBResult<void>> DBCompactIntClusterList::push(Guard& g, C& ctx,
                                                             std::span<const ClusterPair> pairs,
                                                             SchemaMata w) {
  if (auto c = check_widths(g.info().elem_size, w); !c) co_return std::unexpected(c.error());
  std::vector<std::vector<uint8_t>> pieces;
  pieces.reserve(pairs.size());
  for (const ClusterPair& p : pairs) {
    auto e = encode_pair(p, w);
    if (!e) co_return std::unexpected(std::move(e).error());
    pieces.push_back(std::move(*e));
  }
  auto pf = List::push(g, ctx, pieces);
  auto r = co_await pf;
  co_return r;
}

template <BoxContext C>
orblib::Future<DBResult<void>> DBCompactIntClusterList::set_widths(Guard& g, C& ctx,
                                                                   SchemaMata next,
                                                                   SchemaMata current) {
  if (next == current) co_return DBResult<void>{};
  if (auto c = check_widths(g.info().elem_size, current); !c) {
    co_return std::unexpected(c.error());
  }
  if (auto c = check_widths(0, next); !c) co_return std::unexpected(c.error());
  auto rf = List::read_items(g, ctx, 0, g.info().elem_count);
  auto rows = co_await rf;
  if (!rows) co_return std::unexpected(std::move(rows).error());
  // Everything is re-encoded before the list changes, so a value that does not fit the new
  // widths leaves it as it was.
  std::vector<std::vector<uint8_t>> pieces;
  pieces.reserve(rows->len());
  for (size_t i = 0; i < rows->len(); ++i) {
    auto p = decode_pair(rows->row(i), current);
    if (!p) co_return std::unexpected(std::move(p).error());
    auto e = encode_pair(*p, next);
    if (!e) co_return std::unexpected(std::move(e).error());
    pieces.push_back(std::move(*e));
  }
  auto cf = List::clear(g, ctx);
  auto r1 = co_await cf;
  if (!r1) co_return r1;
  if (auto r = List::set_elem_size(g, uint32_t{next.w0} + next.w1); !r) co_return r;
  auto pf = List::push(g, ctx, pieces);
  auto r = co_await pf;
  co_return r;
}

template <BoxContext C>
orblib::Future<DBResult<std::vector<ClusterPair>>> DBCompactIntClusterList::read_all(Guard& g,
                                                                                     C& ctx,
                                                                                     SchemaMata w) {
  if (auto c = check_widths(g.info().elem_size, w); !c) co_return std::unexpected(c.error());
  auto rf = List::read_items(g, ctx, 0, g.info().elem_count);
  auto rows = co_await rf;
  if (!rows) co_return std::unexpected(std::move(rows).error());
  std::vector<ClusterPair> out;
  out.reserve(rows->len());
  for (size_t i = 0; i < rows->len(); ++i) {
    auto p = decode_pair(rows->row(i), w);
    if (!p) co_return std::unexpected(std::move(p).error());
    out.push_back(*p);
  }
  co_return out;
}

#define ORB_CLUSTER_LIST_FOR(C)                                                                  \
  template orblib::Future<DBResult<DBCompactIntClusterList>> DBCompactIntClusterList::create<C>( \
      C&, const std::shared_ptr<DBBox>&, SchemaMata);                                            \
  template orblib::Future<DBResult<DBCompactIntClusterList>> DBCompactIntClusterList::open<C>(   \
      C&, const std::shared_ptr<DBBox>&);                                                        \
  template orblib::Future<DBResult<void>> DBCompactIntClusterList::push<C>(                      \
      Guard&, C&, std::span<const ClusterPair>, SchemaMata);                                     \
  template orblib::Future<DBResult<void>> DBCompactIntClusterList::set_widths<C>(                \
      Guard&, C&, SchemaMata, SchemaMata);                                                       \
  template orblib::Future<DBResult<std::vector<ClusterPair>>>                                    \
  DBCompactIntClusterList::read_all<C>(Guard&, C&, SchemaMata);
ORB_CLUSTER_LIST_FOR(DBContext)
ORB_CLUSTER_LIST_FOR(DBContextWriteView)
#undef ORB_CLUSTER_LIST_FOR

}  // namespace orbdb
