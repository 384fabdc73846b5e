// The entries of B-tree map nodes in both map shapes: u64 keys with no leaf value (the set
// shape) or with a u64 leaf value ordered by (key, value) (the pair shape). Everything that
// differs between trunk and leaf nodes is a TrunkOrLeaf.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "orbdb/db_types/db_err.h"
#include "orblib/common/fatal.h"

namespace orbdb {

struct SetShape {
  static constexpr bool kPair = false;
  using Leaf = std::monostate;
  static constexpr uint32_t kValueSize = 0;
};
struct PairShape {
  static constexpr bool kPair = true;
  using Leaf = uint64_t;
  static constexpr uint32_t kValueSize = 8;
};

template <class S>
concept BTreeShape = std::same_as<S, SetShape> || std::same_as<S, PairShape>;

inline constexpr std::string_view kWrongBranch = "call on wrong branch of TrunkOrLeaf";

// A trunk form (tag 0) or a leaf form (tag 1); a link may also be absent (separators).
template <class T, class L>
class TrunkOrLeaf {
 public:
  enum class Tag : uint8_t { Trunk = 0, Leaf = 1, None = 2 };
  constexpr TrunkOrLeaf() = default;
  static constexpr TrunkOrLeaf trunk(T v) { return TrunkOrLeaf(Tag::Trunk, v, L{}); }
  static constexpr TrunkOrLeaf leaf(L v) { return TrunkOrLeaf(Tag::Leaf, T{}, v); }
  static constexpr TrunkOrLeaf none() { return TrunkOrLeaf(Tag::None, T{}, L{}); }
  // The form that matches a node kind.
  static constexpr TrunkOrLeaf of(bool is_leaf, T t, L l) { return is_leaf ? leaf(l) : trunk(t); }

  constexpr Tag tag() const { return tag_; }
  constexpr bool is_trunk() const { return tag_ == Tag::Trunk; }
  constexpr bool is_leaf() const { return tag_ == Tag::Leaf; }
  DBResult<T> as_trunk() const {
    if (!is_trunk()) return std::unexpected(DBErr::db_data_err(std::string(kWrongBranch)));
    return t_;
  }
  DBResult<L> as_leaf() const {
    if (!is_leaf()) return std::unexpected(DBErr::db_data_err(std::string(kWrongBranch)));
    return l_;
  }
  // For values whose form the node kind already fixes: the wrong form is a broken invariant.
  const T& trunk_value() const {
    ORB_ASSERT(is_trunk(), "{}", kWrongBranch);
    return t_;
  }
  const L& leaf_value() const {
    ORB_ASSERT(is_leaf(), "{}", kWrongBranch);
    return l_;
  }
  T& trunk_mut() { return t_; }
  L& leaf_mut() { return l_; }
  friend constexpr bool operator==(const TrunkOrLeaf&, const TrunkOrLeaf&) = default;

 private:
  constexpr TrunkOrLeaf(Tag tag, T t, L l) : tag_(tag), t_(t), l_(l) {}
  Tag tag_ = Tag::None;
  T t_{};
  [[no_unique_address]] L l_{};
};

// One entry of a node. In the set shape a present extra is a presence bit only (value 0).
template <BTreeShape S>
struct BTreeEntry {
  using Link = TrunkOrLeaf<uint64_t, typename S::Leaf>;
  uint64_t key = 0;
  Link link;  // child node id in trunk nodes, leaf value in leaves, none in separators
  std::optional<uint64_t> extra;
  friend bool operator==(const BTreeEntry&, const BTreeEntry&) = default;

  static BTreeEntry trunk(uint64_t key, uint64_t child, std::optional<uint64_t> extra = {}) {
    return {key, Link::trunk(child), extra};
  }
  static BTreeEntry leaf(uint64_t key, typename S::Leaf v = {},
                         std::optional<uint64_t> extra = {}) {
    return {key, Link::leaf(v), extra};
  }

  // The leaf value as a number (0 in the set shape).
  static uint64_t leaf_u64(const typename S::Leaf& v) {
    if constexpr (S::kPair) {
      return v;
    } else {
      return 0;
    }
  }

  // Orders a target against an entry: by key, then (pair shape, target with an extra) by the
  // target's value against the entry's leaf value in a leaf, else against its extra.
  static std::strong_ordering compare(const BTreeEntry& target, const BTreeEntry& entry,
                                      bool leaf) {
    if (target.key != entry.key) return target.key <=> entry.key;
    if constexpr (!S::kPair) {
      if (target.extra && leaf) (void)entry.link.leaf_value();
      return std::strong_ordering::equal;
    } else {
      if (!target.extra) return std::strong_ordering::equal;
      if (leaf) return *target.extra <=> entry.link.leaf_value();
      if (entry.extra) return *target.extra <=> *entry.extra;
      return std::strong_ordering::equal;
    }
  }

  // The search target or trunk separator of an entry: no link; with `leaf_value` the extra
  // carries the entry's leaf value (the entry must be a leaf entry), else its own extra.
  static DBResult<BTreeEntry> separator(const BTreeEntry& entry, bool leaf_value) {
    BTreeEntry out{entry.key, Link::none(), entry.extra};
    if (leaf_value) {
      auto v = entry.link.as_leaf();
      if (!v) return std::unexpected(std::move(v).error());
      out.extra = leaf_u64(*v);
    }
    return out;
  }
};

}  // namespace orbdb
