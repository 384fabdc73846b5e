// One B-tree node in memory (its entries and their geometry) and its chunk: exactly
// chunk_size bytes, big-endian integers. A compact chunk stores every integer as a delta
// from a per-node base in the fewest whole bytes that hold the node's range; a presence
// bitmap byte precedes each group of 8 entries when some entry carries an extra; below the
// root-only height the count is a flag (full) or an LEB128 of the free slots written
// backwards from the chunk's last byte.
//
//   auto info = BTreeNodeInfo<SetShape>::from_entries(entries, data_info, true);
//   auto chunk = BTreeNode<SetShape>::encode(data_info, info, entries);   // DBResult<bytes>
//   auto node = BTreeNode<SetShape>::decode(*chunk, data_info);           // DBDataErr if damaged
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "orbdb/db_collections/db_btree_map/btree_map/data_info.h"
#include "orbdb/db_collections/db_btree_map/tree_types.h"
#include "orbdb/db_types/db_err.h"

namespace orbdb {

template <BTreeShape S>
struct BTreeNodeInfo {
  using Entry = BTreeEntry<S>;
  using Value = TrunkOrLeaf<uint64_t, typename S::Leaf>;
  static constexpr uint32_t kWidthLen = 1;
  static constexpr uint32_t kFullKeyLen = 8;
  static constexpr uint32_t kFullExtraLen = 8;

  bool compact = false;
  bool leaf = false;
  bool has_extras = false;
  uint64_t key_min = UINT64_MAX;
  uint64_t key_max = 0;
  Value value_min;
  Value value_max;
  uint64_t extra_min = UINT64_MAX;  // pair shape, over the present extras
  uint64_t extra_max = 0;
  uint32_t key_width = 0;
  TrunkOrLeaf<uint32_t, uint32_t> value_width;
  uint32_t extra_width = 0;
  uint32_t key_size = 8;
  uint32_t value_size = S::kValueSize;
  friend bool operator==(const BTreeNodeInfo&, const BTreeNodeInfo&) = default;

  static BTreeNodeInfo initial(const DBBtreeDataInfo& info, bool leaf);
  // Widens the ranges by one entry of the node's kind (compact), or notes its extra.
  void add_entry(const Entry& e);
  // Widens the widths to the ranges; widths never shrink here.
  void finish();
  static BTreeNodeInfo from_entries(std::span<const Entry> entries, const DBBtreeDataInfo& info,
                                    bool leaf);
  uint64_t header_size() const;
  // Entries that fit in a chunk of `len` bytes, and the bytes left over.
  std::pair<uint64_t, uint64_t> capacity(uint64_t len) const;

  // The node kind's value width, and the stride of one entry.
  uint32_t vwidth() const { return leaf ? value_width.leaf_value() : value_width.trunk_value(); }
  uint32_t stride() const { return key_width + extra_width + vwidth(); }
  uint64_t vmin() const { return num(value_min); }
  uint64_t vmax() const { return num(value_max); }
  uint64_t num(const Value& v) const {
    return leaf ? Entry::leaf_u64(v.leaf_value()) : v.trunk_value();
  }
};

template <BTreeShape S>
struct BTreeNode {
  using Entry = BTreeEntry<S>;
  using Info = BTreeNodeInfo<S>;
  Info info;
  std::vector<Entry> entries;

  // A chunk of exactly chunk_size bytes for entries that `info` describes; more entries than
  // the capacity (or none) is InvalidParam.
  static DBResult<std::vector<uint8_t>> encode(const DBBtreeDataInfo& data, const Info& info,
                                               std::span<const Entry> entries);
  // The same into `out`, which must be chunk_size bytes long.
  static DBResult<void> encode_into(const DBBtreeDataInfo& data, const Info& info,
                                    std::span<const Entry> entries, std::span<uint8_t> out);
  // A node from a chunk; every inconsistency of the bytes (or of the data info's layout
  // fields) is DBDataErr, a damaged count trailer CompactIntErr. Reads nothing outside it.
  static DBResult<BTreeNode> decode(std::span<const uint8_t> chunk, const DBBtreeDataInfo& data);

  // (i, exact) with entries[i] <= target < entries[i + 1]; the target must not sort before
  // the first entry.
  static std::pair<size_t, bool> search(std::span<const Entry> entries, const Entry& target,
                                        bool leaf);
  static std::pair<size_t, bool> search(std::span<const Entry> entries, const Entry& target) {
    return search(entries, target, true);
  }
};

extern template struct BTreeNodeInfo<SetShape>;
extern template struct BTreeNodeInfo<PairShape>;
extern template struct BTreeNode<SetShape>;
extern template struct BTreeNode<PairShape>;

}  // namespace orbdb
