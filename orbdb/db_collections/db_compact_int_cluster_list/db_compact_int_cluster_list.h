// The compact-int cluster list: pairs of u32 in a fixed bytes list, each integer big-endian
// in a width of 1 to 4 bytes shared by the list (the schema keeps its items in one; its
// 2-byte meta record holds the widths). Changing the widths re-encodes every element.
//
//   auto list = co_await DBCompactIntClusterList::open(ctx, box);
//   auto g = co_await list->lock(ctx);
//   co_await DBCompactIntClusterList::push(*g, ctx, pairs, {1, 2});
//   co_await DBCompactIntClusterList::List::save(*g, ctx);
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "orbdb/db_collections/db_fixed_bytes_list/db_fixed_bytes_list.h"
#include "orbdb/db_types/db_err.h"
#include "orblib/task/future.h"

namespace orbdb {

// The schema's meta record: the widths of the first and the second integer.
struct SchemaMata {
  uint8_t w0 = 0;
  uint8_t w1 = 0;
  ORB_CONST_SIZE_FIELDS(w0, w1)
  ORB_DEBUG_FIELDS(SchemaMata, w0, w1)
  friend bool operator==(const SchemaMata&, const SchemaMata&) = default;
};

using ClusterPair = std::pair<uint32_t, uint32_t>;

class DBCompactIntClusterList {
 public:
  using List = DBFixedBytesListWithMeta<SchemaMata>;
  using Guard = List::Guard;

  explicit DBCompactIntClusterList(List list) : list_(std::move(list)) {}
  const List& list() const { return list_; }

  // (a, b) as w0 + w1 bytes, big-endian each; a value too wide for its width is
  // CompactIntErr WriteOverflow.
  static DBResult<std::vector<uint8_t>> encode_pair(ClusterPair p, SchemaMata w);
  // Fewer than w0 + w1 bytes: CompactIntErr DeserializeBufLen.
  static DBResult<ClusterPair> decode_pair(std::span<const uint8_t> bytes, SchemaMata w);
  // Widths of 5 or more, or an element size (when set) other than their sum: DBDataErr.
  static DBResult<void> check_widths(uint32_t elem_size, SchemaMata w);

  // An empty list in a fresh box (type ClusterList) with the widths as its meta record.
  template <BoxContext C>
  static orblib::Future<DBResult<DBCompactIntClusterList>> create(C& ctx,
                                                                  const std::shared_ptr<DBBox>& box,
                                                                  SchemaMata widths);
  template <BoxContext C>
  static orblib::Future<DBResult<DBCompactIntClusterList>> open(C& ctx,
                                                                const std::shared_ptr<DBBox>& box);
  template <BoxContext C>
  orblib::Future<DBResult<Guard>> lock(C& ctx) const {
    return list_.lock(ctx);
  }

  // Appends the pairs encoded with `w`, which must match the list's element size.
  template <BoxContext C>
  static orblib::Future<DBResult<void>> push(Guard& g, C& ctx, std::span<const ClusterPair> pairs,
                                             SchemaMata w);
  // Re-encodes every element from `current` to `next`, order kept; the caller stores the new
  // widths in the meta record. A value that does not fit changes nothing.
  template <BoxContext C>
  static orblib::Future<DBResult<void>> set_widths(Guard& g, C& ctx, SchemaMata next,
                                                   SchemaMata current);
  // Every pair, in stored order.
  template <BoxContext C>
  static orblib::Future<DBResult<std::vector<ClusterPair>>> read_all(Guard& g, C& ctx,
                                                                     SchemaMata w);

 private:
  List list_;
};

}  // namespace orbdb

namespace orblib {
ORB_PRIMITIVE_TYPE_NAME(orbdb::SchemaMata, "orbdb::db_schema::SchemaMata");
}  // namespace orblib
