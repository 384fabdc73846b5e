// The only reader and writer of a B-tree map's nodes. An editor holds the map's node store
// lock from open_locked until it is dropped, loads nodes on demand onto its path (the
// cursor: one node per level, root first) or into its node cache, changes them in memory,
// and writes the changed ones back in runs of consecutive ids when it is flushed.
//
//   auto ed = co_await BTreeMapEditor<SetShape>::open_locked(view, map);   // waits (FIFO)
//   co_await ed->insert(view, 42);
//   co_await ed->finish(view);        // flush, then the node store's records
//
// Sections: node in memory; editor state and opening; node access; navigation; key
// operations; relief; restructuring and id compaction; flush.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orbdb/db_collections/db_btree_map/btree_map/btree_map.h"
#include "orbdb/db_collections/db_btree_map/btree_map/tree_data.h"
#include "orbdb/db_context/box_ops.h"
#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"
#include "orblib/common/fatal.h"
#include "orblib/utils/collection_helper/group_consecutive.h"

namespace orbdb {

inline constexpr std::string_view kLeafChildId = "unexpect to_idx call on leaf val";
inline constexpr std::string_view kTrunkValue = "unexpect to_val call on trunk val";
inline constexpr std::string_view kChunkSizeExceed = "btree map chunk size exceed";

namespace btree_detail {

// Holds a write context's database lock for one step when the context held none, and
// gives back only a lock it took (on every path, failures included).
template <BoxContext C>
class LockScope;

template <>
class LockScope<DBContext> {
 public:
  explicit LockScope(DBContext&) {}
  orblib::Future<void> take() { co_return; }
};

template <>
class LockScope<DBContextWriteView> {
 public:
  explicit LockScope(DBContextWriteView& v) : v_(v) {}
  LockScope(const LockScope&) = delete;
  ~LockScope() {
    if (took_) v_.release_lock();
  }
  orblib::Future<void> take() {
    if (v_.has_guard()) co_return;
    auto lf = v_.ensure_lock();
    co_await lf;
    took_ = true;
  }

 private:
  DBContextWriteView& v_;
  bool took_ = false;
};

inline DBErr damaged(std::string_view what) {
  return DBErr::db_data_err(fmt::format("btree map node damaged: {}", what));
}

}  // namespace btree_detail

// ---- Node in memory ------------------------------------------------------------------

template <BTreeShape S>
struct BTreeMemNode {
  using Entry = BTreeEntry<S>;
  using Info = BTreeNodeInfo<S>;
  static constexpr uint8_t kEntriesChanged = 0x01;
  static constexpr uint8_t kEntriesTaken = 0x02;
  static constexpr uint8_t kSeparatorChanged = 0x04;
  static constexpr uint8_t kNewNode = 0x08;
  static constexpr uint8_t kRenumbered = 0x10;

  std::optional<Info> info;          // absent: recompute from the entries before use
  std::optional<Entry> upper_fence;  // separator that starts the next node of the level
  std::vector<Entry> entries;
  uint64_t node_id = 0;
  uint64_t pos = 0;  // cursor: index of an entry
  bool leaf = false;
  uint8_t change_flags = 0;

  const Entry& entry_at_pos() const {
    ORB_ASSERT(pos < entries.size(), "btree cursor past the node's entries");
    return entries[pos];
  }
  // Inserts at i (at most the entry count), widening a present info.
  void insert_entry(size_t i, Entry e) {
    ORB_ASSERT(i <= entries.size(), "btree entry inserted past the end");
    if (info) {
      info->add_entry(e);
      info->finish();
    }
    entries.insert(entries.begin() + static_cast<ptrdiff_t>(i), std::move(e));
    change_flags |= kEntriesChanged;
  }
  // The fence of the child named at i: the next entry's separator, the node's own fence
  // for the last entry.
  std::optional<Entry> child_upper_fence(size_t i) const {
    if (i + 1 >= entries.size()) return upper_fence;
    return Entry{entries[i + 1].key, Entry::Link::none(), entries[i + 1].extra};
  }
  // More entries than one chunk holds; a stale info is recomputed before saying so.
  bool is_overfull(const DBBtreeDataInfo& d) {
    bool fresh = false;
    if (!info) {
      info = Info::from_entries(entries, d, leaf);
      fresh = true;
    }
    if (!fresh) {
      if (info->capacity(d.chunk_size).first >= entries.size()) return false;
      info = Info::from_entries(entries, d, leaf);
    }
    return info->capacity(d.chunk_size).first < entries.size();
  }
};

enum class ReliefKind : uint8_t { Split, RootSplit, ShiftedLeft };
struct ReliefOutcome {
  ReliefKind kind = ReliefKind::Split;
  uint64_t right = 0;  // the new right node of a split
};

// ---- Editor state and opening --------------------------------------------------------

template <BTreeShape S>
class BTreeMapEditor {
 public:
  using Entry = BTreeEntry<S>;
  using Node = BTreeMemNode<S>;
  using Info = BTreeNodeInfo<S>;
  using Map = DBBTreeMapRaw<S>;
  using Store = BTreeNodeStore;
  // Change flags that make relief after an insert look at a node (all but 0x02, 0x10).
  static constexpr uint8_t kReliefMask = 0xED;

  std::vector<Node> path;
  DBBtreeDataInfo data_info;
  Store::Guard node_store;
  Map map;
  std::unordered_map<uint64_t, Node> node_cache;
  std::unordered_map<uint64_t, uint64_t> parent_map;
  std::set<uint64_t> free_ids;
  std::set<uint64_t> new_ids;
  uint64_t committed_count = 0;
  uint64_t next_id = 0;
  uint64_t flush_threshold_ = 0;

  BTreeMapEditor(Store::Guard g, Map m) : node_store(std::move(g)), map(std::move(m)) {}
  BTreeMapEditor(BTreeMapEditor&&) noexcept = default;

  // Waits (FIFO) for the node store's lock and keeps it for the editor's life; a stored
  // data info that the editor cannot work with is DBDataErr.
  template <BoxContext C>
  static orblib::Future<DBResult<BTreeMapEditor>> open_locked(C& ctx, const Map& map) {
    auto lf = map.store().lock(ctx);
    auto g = co_await lf;
    if (!g) co_return std::unexpected(std::move(g).error());
    BTreeMapEditor ed(std::move(*g), map);
    ed.data_info = ed.node_store.meta().data;
    const auto& mi = ed.node_store.info();
    ORB_CO_TRY(check_data_info(ed.data_info, mi.elem_size, mi.elem_count, S::kValueSize));
    ed.committed_count = mi.elem_count;
    ed.next_id = mi.elem_count;
    ed.flush_threshold_ = flush_threshold(ed.data_info);
    co_return ed;
  }

  // Nodes pending at which editing flushes; the data info has a non-zero chunk size.
  static uint64_t flush_threshold(const DBBtreeDataInfo& d) {
    const uint32_t k = d.key_size;
    const uint32_t v = d.value_size;
    const uint32_t q = (k + v + std::max<uint32_t>(v, 8)) >> 2;
    ORB_ASSERT(q != 0 && d.chunk_size != 0, "btree data info not checked at load");
    return static_cast<uint64_t>((0x280000u / q) / d.chunk_size);
  }

  // ---- Node access -------------------------------------------------------------------

  Store::Guard& store() { return node_store; }

  // The smallest free id, else the next one.
  uint64_t alloc_node_id() {
    uint64_t id;
    if (!free_ids.empty()) {
      id = *free_ids.begin();
      free_ids.erase(free_ids.begin());
    } else {
      id = next_id++;
    }
    new_ids.insert(id);
    return id;
  }
  void release_node_id(uint64_t id) {
    free_ids.insert(id);
    new_ids.erase(id);
    node_cache.erase(id);
    parent_map.erase(id);
  }

  // One node from the node store (InvalidParam past its elements, decode errors as they are).
  template <BoxContext C>
  orblib::Future<DBResult<Node>> read_node(C& ctx, uint64_t id) {
    btree_detail::LockScope<C> ls(ctx);
    auto tf = ls.take();
    co_await tf;
    auto rf = Store::read(node_store, ctx, id, 1);
    auto bytes = co_await rf;
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    auto node = BTreeNode<S>::decode(*bytes, data_info);
    if (!node) co_return std::unexpected(std::move(node).error());
    Node n;
    n.leaf = node->info.leaf;
    n.info = std::move(node->info);
    n.entries = std::move(node->entries);
    n.node_id = id;
    co_return n;
  }

  // The node with the id: on the path (root first), else in the node cache.
  Node* node_mut(uint64_t id) {
    for (auto& n : path) {
      if (n.node_id == id) return &n;
    }
    auto it = node_cache.find(id);
    return it == node_cache.end() ? nullptr : &it->second;
  }

  // ---- Navigation --------------------------------------------------------------------

  static DBResult<uint64_t> child_of(const Entry& e) {
    if (!e.link.is_trunk()) return std::unexpected(DBErr::db_data_err(std::string(kLeafChildId)));
    return e.link.trunk_value();
  }
  bool is_leaf_level(size_t d) const { return d + 1 == data_info.height; }
  // Separator rule: leaf-level separators carry the leaf value once keys repeat.
  bool sep_leaf_flag(size_t d) const { return is_leaf_level(d) && data_info.dup_keys; }
  static std::strong_ordering cmp(const Entry& t, const Entry& e, bool leaf) {
    return Entry::compare(t, e, leaf);
  }

  // Moves the path's levels from d on into the node cache.
  void truncate_path(size_t d) {
    while (path.size() > d) {
      Node n = std::move(path.back());
      path.pop_back();
      const uint64_t id = n.node_id;
      node_cache.insert_or_assign(id, std::move(n));
    }
  }

  // The node from the cache (pos 0, loaded false) or the store (loaded true).
  template <BoxContext C>
  orblib::Future<DBResult<std::pair<Node, bool>>> take_node(C& ctx, uint64_t id) {
    auto it = node_cache.find(id);
    if (it != node_cache.end()) {
      Node n = std::move(it->second);
      node_cache.erase(it);
      n.pos = 0;
      co_return std::pair{std::move(n), false};
    }
    auto rf = read_node(ctx, id);
    auto n = co_await rf;
    if (!n) co_return std::unexpected(std::move(n).error());
    co_return std::pair{std::move(*n), true};
  }

  // A node just read from the store, about to stand at level d: its kind must match the
  // level and its children must be new to the editor (no cycle, no shared child).
  DBResult<void> check_loaded(const Node& n, size_t d) const {
    if (n.leaf != is_leaf_level(d)) return std::unexpected(btree_detail::damaged("kind vs level"));
    if (n.leaf) return {};
    for (const Entry& e : n.entries) {
      const uint64_t c = e.link.trunk_value();
      if (c >= committed_count) return std::unexpected(btree_detail::damaged("child id"));
      if (c == n.node_id || c == data_info.root || free_ids.contains(c)) {
        return std::unexpected(btree_detail::damaged("cycle"));
      }
      for (const Node& p : path) {
        if (p.node_id == c) return std::unexpected(btree_detail::damaged("cycle"));
      }
      auto it = parent_map.find(c);
      if (it != parent_map.end() && it->second != n.node_id) {
        return std::unexpected(btree_detail::damaged("shared child"));
      }
    }
    return {};
  }
  // A loaded node's first entry must equal the parent entry naming it.
  DBResult<void> check_first(const Node& n, size_t d, const Node& parent) const {
    auto sep = Entry::separator(n.entries.front(), sep_leaf_flag(d));
    if (!sep) return std::unexpected(std::move(sep).error());
    if (parent.pos >= parent.entries.size() ||
        cmp(*sep, parent.entries[parent.pos], false) != std::strong_ordering::equal ||
        parent.entries[parent.pos].link.trunk_value() != n.node_id) {
      return std::unexpected(btree_detail::damaged("first key differs from its separator"));
    }
    return {};
  }

  // False for an empty map; else the path holds at least the root.
  template <BoxContext C>
  orblib::Future<DBResult<bool>> ensure_root(C& ctx) {
    if (data_info.height == 0) co_return false;
    if (!path.empty()) co_return true;
    auto tf = take_node(ctx, data_info.root);
    auto got = co_await tf;
    if (!got) co_return std::unexpected(std::move(got).error());
    if (got->second) {
      auto c = check_loaded(got->first, 0);
      if (!c) co_return std::unexpected(std::move(c).error());
    }
    path.push_back(std::move(got->first));
    co_return true;
  }

  // Makes node c the node of level d.
  template <BoxContext C>
  orblib::Future<DBResult<void>> descend_to(C& ctx, size_t d, uint64_t c) {
    if (path.size() > d && path[d].node_id == c) co_return DBResult<void>{};
    truncate_path(d);
    auto tf = take_node(ctx, c);
    auto got = co_await tf;
    if (!got) co_return std::unexpected(std::move(got).error());
    Node n = std::move(got->first);
    const bool loaded = got->second;
    auto keep = [&] {
      if (!loaded) node_cache.insert_or_assign(c, std::move(n));
    };
    if (loaded) {
      auto ch = check_loaded(n, d);
      if (!ch) co_return std::unexpected(std::move(ch).error());
    }
    if (d > 0) {
      Node& p = path[d - 1];
      bool names = false;
      if (p.pos < p.entries.size()) {
        auto child = child_of(p.entries[p.pos]);
        if (!child) {
          keep();
          co_return std::unexpected(std::move(child).error());
        }
        names = *child == c;
      }
      if (!names) {
        auto rec = Entry::separator(n.entries.front(), sep_leaf_flag(d));
        if (!rec) {
          keep();
          co_return std::unexpected(std::move(rec).error());
        }
        p.pos = find_first_of_run(*rec, p.entries, false, data_info.dup_keys);
      }
      if (loaded) {
        auto ch = check_first(n, d, p);
        if (!ch) co_return std::unexpected(std::move(ch).error());
        parent_map[c] = p.node_id;
        n.upper_fence = p.child_upper_fence(p.pos);
      }
    }
    truncate_path(d);
    path.push_back(std::move(n));
    co_return DBResult<void>{};
  }

  // The search index of the record, moved to the first of a run of equal entries when keys
  // repeat. A record before the first entry gives 0.
  static size_t find_first_of_run(const Entry& r, std::span<const Entry> es, bool leaf,
                                  bool dup_keys) {
    if (es.empty() || cmp(r, es.front(), leaf) < 0) return 0;
    auto [i, exact] = BTreeNode<S>::search(es, r, leaf);
    if (!dup_keys || !exact) return i;
    if (i == 0) return 0;
    if (cmp(r, es[i - 1], leaf) != std::strong_ordering::equal) return i;
    size_t lo = 0;
    size_t hi = i;
    while (true) {
      const size_t mid = (lo + hi) / 2;
      if (cmp(r, es[mid], leaf) == std::strong_ordering::equal) {
        if (hi == mid) break;
        hi = mid;
      } else {
        if (lo == mid) break;
        lo = mid;
      }
    }
    return hi;
  }

  static bool in_range(const Node& n, size_t i, const Entry& r, bool leaf) {
    if (i >= n.entries.size()) return false;
    const auto c = cmp(r, n.entries[i], leaf);
    if (c == std::strong_ordering::equal) return true;
    if (c < 0) return false;
    return i + 1 == n.entries.size() || cmp(r, n.entries[i + 1], leaf) < 0;
  }

  static Entry leaf_from(const Entry& r) {
    typename S::Leaf v{};
    if constexpr (S::kPair) {
      if (r.link.is_leaf()) {
        v = r.link.leaf_value();
      } else if (r.extra) {
        v = *r.extra;
      }
    }
    return Entry::leaf(r.key, v);
  }

  // Moves the path to the leaf where the record belongs; true when it lies within that
  // leaf's entries. With insert_missing a record outside them gets a new leaf entry.
  template <BoxContext C>
  orblib::Future<DBResult<bool>> seek(C& ctx, const Entry& r, bool stop_below_first,
                                      bool insert_missing) {
    DBResult<bool> er = data_info.height != 0;
    if (path.empty() && data_info.height != 0) {
      auto ef = ensure_root(ctx);
      er = co_await ef;
    }
    if (!er) co_return std::unexpected(std::move(er).error());
    if (!*er) {
      if (insert_missing) create_spine(r);
      co_return false;
    }
    const size_t last_level = data_info.height - 1u;
    for (size_t d = 0;; ++d) {
      Node& n = path[d];
      const bool leaf = d == last_level;
      if (stop_below_first && cmp(r, n.entries.front(), leaf) < 0) co_return false;
      if (leaf && insert_missing && cmp(r, n.entries.back(), leaf) > 0) {
        n.entries.push_back(leaf_from(r));
        n.pos = n.entries.size() - 1;
        co_return false;
      }
      if (in_range(n, n.pos, r, leaf)) {
      } else if (in_range(n, n.pos + 1, r, leaf)) {
        ++n.pos;
      } else if (cmp(r, n.entries.back(), leaf) < 0) {
        n.pos = cmp(r, n.entries.front(), leaf) < 0
                    ? 0
                    : find_first_of_run(r, n.entries, leaf, data_info.dup_keys);
      } else {
        n.pos = n.entries.size() - 1;
      }
      if (leaf) {
        if (cmp(r, n.entries.front(), leaf) >= 0 && cmp(r, n.entries.back(), leaf) <= 0) {
          co_return true;
        }
        if (insert_missing)
          n.entries.insert(n.entries.begin() + static_cast<ptrdiff_t>(n.pos), leaf_from(r));
        co_return false;
      }
      auto child = child_of(n.entry_at_pos());
      if (!child) co_return std::unexpected(std::move(child).error());
      if (path.size() > d + 1 && path[d + 1].node_id == *child) continue;  // already there
      auto df = descend_to(ctx, d + 1, *child);
      auto dr = co_await df;
      if (!dr) co_return std::unexpected(std::move(dr).error());
    }
  }

  // Makes the path end at node t, descending from the root by t's first entry.
  template <BoxContext C>
  orblib::Future<DBResult<void>> position_at(C& ctx, uint64_t t) {
    bool on_path = false;
    for (auto& n : path) on_path |= n.node_id == t;
    bool loaded = false;
    Entry rec;
    if (on_path || node_cache.contains(t)) {
      const Node& n = *node_mut(t);
      auto s = Entry::separator(n.entries.front(), n.leaf && data_info.dup_keys);
      if (!s) co_return std::unexpected(std::move(s).error());
      rec = *s;
    } else {
      auto rf = read_node(ctx, t);
      auto n = co_await rf;
      if (!n) co_return std::unexpected(std::move(n).error());
      auto s = Entry::separator(n->entries.front(), n->leaf && data_info.dup_keys);
      if (!s) co_return std::unexpected(std::move(s).error());
      rec = *s;
      loaded = true;
      node_cache.insert_or_assign(t, std::move(*n));
    }
    auto ef = ensure_root(ctx);
    auto er = co_await ef;
    if (!er) co_return std::unexpected(std::move(er).error());
    if (!*er) co_return std::unexpected(btree_detail::damaged("node not reachable"));
    for (size_t d = 0;; ++d) {
      if (path[d].node_id == t) {
        truncate_path(d + 1);
        co_return finish_position(d, loaded);
      }
      Node& n = path[d];
      if (n.leaf) co_return std::unexpected(btree_detail::damaged("node not reachable"));
      if (cmp(rec, n.entries.back(), false) >= 0) {
        n.pos = n.entries.size() - 1;
      } else if (cmp(rec, n.entries.front(), false) < 0) {
        n.pos = 0;
      } else {
        n.pos = find_first_of_run(rec, n.entries, false, data_info.dup_keys);
      }
      auto child = child_of(n.entry_at_pos());
      if (!child) co_return std::unexpected(std::move(child).error());
      if (*child == t) {
        truncate_path(d + 1);
        auto it = node_cache.find(t);
        ORB_ASSERT(it != node_cache.end(), "btree node to position at not cached");
        Node tn = std::move(it->second);
        node_cache.erase(it);
        if (loaded) {
          auto ch = check_loaded(tn, d + 1);
          if (!ch) {
            node_cache.insert_or_assign(t, std::move(tn));
            co_return std::unexpected(std::move(ch).error());
          }
        }
        path.push_back(std::move(tn));
        co_return finish_position(d + 1, loaded);
      }
      auto df = descend_to(ctx, d + 1, *child);
      auto dr = co_await df;
      if (!dr) co_return std::unexpected(std::move(dr).error());
    }
  }

  DBResult<void> finish_position(size_t d, bool loaded) {
    if (loaded && d > 0) {
      Node& p = path[d - 1];
      parent_map[path[d].node_id] = p.node_id;
      path[d].upper_fence = p.child_upper_fence(p.pos);
    }
    return {};
  }

  // Nodes for an empty map (or below an incomplete path) holding the record's key.
  void create_spine(const Entry& r) {
    if (data_info.height == 0) data_info.height = 1;
    while (path.size() < data_info.height) {
      const uint64_t c = alloc_node_id();
      if (!path.empty()) {
        Node& a = path.back();
        a.entries[a.pos].link = Entry::Link::trunk(c);
        parent_map[c] = a.node_id;
      } else {
        data_info.root = c;
      }
      Node n;
      n.node_id = c;
      n.leaf = path.size() + 1 == data_info.height;
      n.change_flags = Node::kNewNode;
      Entry e{r.key, {}, {}};
      if (n.leaf) {
        e.link = r.link.is_leaf() ? r.link : Entry::Link::leaf({});
      } else {
        e.link = r.link.is_trunk() ? r.link : Entry::Link::trunk(0);
        if (data_info.dup_keys) e.extra = r.extra;
      }
      n.entries.push_back(e);
      path.push_back(std::move(n));
    }
  }

  // Writes the first key of path[d] into the separators above it.
  // After k went into the leaf at the cursor: marks duplicate keys when a neighbour equals k,
  // moves the cursor to the first copy at a leaf's start, and carries a new first key up.
  DBResult<void> note_inserted_key(uint64_t k) {
    Node& l = path.back();
    const bool dup_before = data_info.dup_keys;
    bool left = false;
    if (!data_info.dup_keys) {
      if (l.pos > 0 && l.entries[l.pos - 1].key == k) {
        data_info.dup_keys = true;
        left = true;
      } else if (l.pos + 1 < l.entries.size() && l.entries[l.pos + 1].key == k) {
        data_info.dup_keys = true;
      }
    }
    if (data_info.height >= 2) {
      const Node& parent = path[path.size() - 2];
      if (l.pos == 1 && !parent.entry_at_pos().extra &&
          (left || (dup_before && l.entries[0].key == k))) {
        l.pos = 0;
      }
      if (l.pos == 0) return propagate_first_key(path.size() - 1);
    }
    return {};
  }

  DBResult<void> propagate_first_key(size_t d) {
    auto k = Entry::separator(path[d].entries.front(), sep_leaf_flag(d));
    if (!k) return std::unexpected(std::move(k).error());
    size_t f = d;
    while (f > 0) {
      --f;
      Node& a = path[f];
      Entry& e = a.entries[a.pos];
      e.key = k->key;
      e.extra = k->extra;
      a.change_flags |= Node::kSeparatorChanged;
      if (a.info) {
        a.info->add_entry(e);
        a.info->finish();
      }
      if (f == 0 || a.pos != 0) break;
    }
    if (d > 0 && path[f].pos != 0) return update_left_fence(path[f], path[f].pos);
    return {};
  }

  // The cached right edge of the subtree left of a.entries[p] ends at a new fence.
  DBResult<void> update_left_fence(const Node& a, size_t p) {
    std::optional<Entry> fence =
        p < a.entries.size()
            ? std::optional(Entry{a.entries[p].key, Entry::Link::none(), a.entries[p].extra})
            : a.upper_fence;
    auto id = child_of(a.entries[p - 1]);
    if (!id) return std::unexpected(std::move(id).error());
    uint64_t cur = *id;
    for (size_t guard = 0; guard <= kMaxHeight; ++guard) {
      auto it = node_cache.find(cur);
      if (it == node_cache.end()) break;
      it->second.upper_fence = fence;
      if (it->second.leaf) break;
      auto next = child_of(it->second.entries.back());
      if (!next) return std::unexpected(std::move(next).error());
      cur = *next;
    }
    return {};
  }

  // Releases the empty last path node and its entry above, and ancestors left empty.
  DBResult<void> unlink_empty_leaf() {
    release_node_id(path.back().node_id);
    path.pop_back();
    while (!path.empty()) {
      Node& a = path.back();
      a.entries.erase(a.entries.begin() + static_cast<ptrdiff_t>(a.pos));
      if (a.entries.empty()) {
        release_node_id(a.node_id);
        path.pop_back();
        continue;
      }
      a.change_flags |= Node::kEntriesTaken;
      if (a.pos > 0) return update_left_fence(a, a.pos);
      if (path.size() == 1) return {};
      return propagate_first_key(path.size() - 1);
    }
    data_info.root = 0;
    data_info.height = 0;
    return {};
  }

  // Moves the path to the first leaf of the subtree at path[f].pos (include_current) or of
  // the next one at that level or above; false when there is none.
  template <BoxContext C>
  orblib::Future<DBResult<bool>> step_to_next_leaf(C& ctx, size_t f, bool include_current) {
    while (true) {
      Node& n = path[f];
      const uint64_t next = include_current ? n.pos : n.pos + 1;
      if (next < n.entries.size()) {
        n.pos = next;
        break;
      }
      if (f == 0) co_return false;
      --f;
      include_current = false;
    }
    truncate_path(f + 1);
    for (size_t d = f + 1; d < data_info.height; ++d) {
      auto child = child_of(path[d - 1].entry_at_pos());
      if (!child) co_return std::unexpected(std::move(child).error());
      auto df = descend_to(ctx, d, *child);
      auto dr = co_await df;
      if (!dr) co_return std::unexpected(std::move(dr).error());
      path[d].pos = 0;
    }
    co_return true;
  }

  // ---- Key operations ----------------------------------------------------------------

  // Adds a key to a set-shape map; true when it was added or when copies of it that
  // followed the reached entry were removed.
  template <BoxContext C>
  orblib::Future<DBResult<bool>> insert(C& ctx, uint64_t k) requires(!S::kPair) {
    const Entry r{k, Entry::Link::none(), {}};
    auto sf = seek(ctx, r, false, true);
    auto in = co_await sf;
    if (!in) co_return std::unexpected(std::move(in).error());
    if (!*in) ++data_info.len;
    bool added = false;
    {
      Node& l = path.back();
      Entry& e = l.entries[l.pos];
      if (e.key == k && *in) {
        if (!e.link.is_leaf())
          co_return std::unexpected(DBErr::db_data_err(std::string(kWrongBranch)));
      } else if (e.key == k) {
        added = true;
        e.link = Entry::Link::leaf({});
        l.change_flags |= Node::kEntriesChanged;
        if (l.info) {
          l.info->add_entry(e);
          l.info->finish();
        }
      } else {
        added = true;
        const size_t idx = (l.pos == 0 && k < l.entries[0].key) ? 0 : l.pos + 1;
        l.pos = idx;
        l.insert_entry(idx, Entry::leaf(k));
        ++data_info.len;
      }
    }
    ORB_CO_TRY(note_inserted_key(k));
    Node& l = path.back();
    // Copies of k can only follow in this leaf or start the next one.
    DBResult<uint64_t> removed = uint64_t{0};
    if ((l.pos + 1 < l.entries.size() && l.entries[l.pos + 1].key == k) ||
        (l.pos + 1 == l.entries.size() && l.upper_fence && l.upper_fence->key == k)) {
      auto rf = remove_following(ctx, k);
      removed = co_await rf;
    }
    if (!removed) co_return std::unexpected(std::move(removed).error());
    if (*removed == 0) {
      for (size_t lvl = path.size(); lvl-- > 0;) {
        if (lvl >= path.size()) continue;
        Node& n = path[lvl];
        if ((n.change_flags & kReliefMask) && n.is_overfull(data_info)) {
          auto of = relieve_overfull(ctx, lvl);
          auto o = co_await of;
          if (!o) co_return std::unexpected(std::move(o).error());
        }
      }
    }
    if (needs_flush()) {
      auto ff = flush(ctx);
      auto fr = co_await ff;
      if (!fr) co_return std::unexpected(std::move(fr).error());
    }
    co_return added || *removed > 0;
  }

  // Removes the copies of k after the reached entry (in its leaf and the leaves after it);
  // the reached entry stays.
  template <BoxContext C>
  orblib::Future<DBResult<uint64_t>> remove_following(C& ctx, uint64_t k) {
    uint64_t removed = 0;
    Node* l = &path.back();
    size_t from = l->pos + 1;
    while (true) {
      size_t to = from;
      while (to < l->entries.size() && l->entries[to].key == k) {
        if (!l->entries[to].link.is_leaf()) {
          co_return std::unexpected(DBErr::db_data_err(std::string(kWrongBranch)));
        }
        ++to;
      }
      const bool to_end = to == l->entries.size();
      const bool more = to_end && l->upper_fence && l->upper_fence->key == k;
      if (to > from) {
        l->entries.erase(l->entries.begin() + static_cast<ptrdiff_t>(from),
                         l->entries.begin() + static_cast<ptrdiff_t>(to));
        removed += to - from;
        data_info.len -= to - from;
        l->change_flags |= Node::kEntriesTaken;
      }
      if (!more || path.size() < 2) break;
      bool moved = false;
      if (l->entries.empty()) {
        ORB_CO_TRY(unlink_empty_leaf());
        if (path.empty()) break;
        auto nf = step_to_next_leaf(ctx, path.size() - 1, true);
        auto nr = co_await nf;
        if (!nr) co_return std::unexpected(std::move(nr).error());
        moved = *nr;
      } else {
        if (from == 0 && path.size() >= 2) ORB_CO_TRY(propagate_first_key(path.size() - 1));
        auto nf = step_to_next_leaf(ctx, path.size() - 2, false);
        auto nr = co_await nf;
        if (!nr) co_return std::unexpected(std::move(nr).error());
        moved = *nr;
      }
      if (!moved) break;
      l = &path.back();
      from = 0;
      if (l->entries.front().key != k) break;
    }
    if (!path.empty() && path.back().entries.empty()) ORB_CO_TRY(unlink_empty_leaf());
    if (!path.empty() && from == 0 && removed > 0 && path.size() >= 2) {
      ORB_CO_TRY(propagate_first_key(path.size() - 1));
    }
    co_return removed;
  }

  // Entries with key k (set shape): the number removed.
  template <BoxContext C>
  orblib::Future<DBResult<uint64_t>> remove(C& ctx, uint64_t k) requires(!S::kPair) {
    const Entry r{k, Entry::Link::none(), {}};
    auto rf = remove_range(ctx, r, r);
    auto n = co_await rf;
    co_return n;
  }

  // Entries from start through end (inclusive; no end: to the last): the number removed.
  template <BoxContext C>
  orblib::Future<DBResult<uint64_t>> remove_range(C& ctx, Entry s, std::optional<Entry> e) {
    auto ef = ensure_root(ctx);
    auto er = co_await ef;
    if (!er) co_return std::unexpected(std::move(er).error());
    if (!*er) co_return uint64_t{0};
    const uint64_t start_len = data_info.len;
    if (data_info.dup_keys && !s.extra) s.extra = 0;
    bool need_seek = true;
    while (data_info.height != 0) {
      if (need_seek) {
        auto sf = seek(ctx, s, false, false);
        auto sr = co_await sf;
        if (!sr) co_return std::unexpected(std::move(sr).error());
      }
      Node& l = path.back();
      size_t p = need_seek ? l.pos : 0;
      const size_t count = l.entries.size();
      if (p < count && cmp(s, l.entries[p], true) > 0) ++p;
      size_t m = count;
      if (!e) {
        m = count;
      } else if (sorts_after(s, *e)) {
        m = p;
      } else if (cmp(*e, l.entries.back(), true) < 0) {
        if (p >= count) {
          m = p;
        } else {
          const auto c = cmp(*e, l.entries[p], true);
          if (c < 0) {
            m = p;
          } else {
            size_t i = p;
            bool exact = true;
            if (c > 0) {
              auto [j, ex] = BTreeNode<S>::search(std::span(l.entries).subspan(p), *e, true);
              i = p + j;
              exact = ex;
            }
            if (exact && data_info.dup_keys && i + 1 < count &&
                cmp(*e, l.entries[i + 1], true) == std::strong_ordering::equal) {
              size_t lo = i;
              size_t hi = count - 1;
              while (true) {
                const size_t mid = (lo + hi) / 2;
                if (cmp(*e, l.entries[mid], true) == std::strong_ordering::equal) {
                  if (lo == mid) break;
                  lo = mid;
                } else {
                  if (hi == mid) break;
                  hi = mid;
                }
              }
              i = lo;
            }
            m = cmp(*e, l.entries[i], true) >= 0 ? i + 1 : i;
          }
        }
      }
      bool cont = false;
      if (m >= count && l.upper_fence && (!e || cmp(*e, *l.upper_fence, false) >= 0)) {
        s = *l.upper_fence;
        cont = true;
      }
      bool unlinked = false;
      if (p < m) {
        data_info.len -= m - p;
        l.entries.erase(l.entries.begin() + static_cast<ptrdiff_t>(p),
                        l.entries.begin() + static_cast<ptrdiff_t>(m));
        l.change_flags |= Node::kEntriesTaken;
        if (l.entries.empty()) {
          ORB_CO_TRY(unlink_empty_leaf());
          unlinked = true;
        } else if (p == 0 && path.size() >= 2) {
          ORB_CO_TRY(propagate_first_key(path.size() - 1));
        }
      }
      auto ff = flush_if_needed(ctx);
      auto fr = co_await ff;
      if (!fr) co_return std::unexpected(std::move(fr).error());
      if (!cont || data_info.height == 0) break;
      // The next leaf: stepped to while the path stands, sought by the fence otherwise.
      need_seek = *fr || path.empty();
      if (!need_seek) {
        auto nf = unlinked ? step_to_next_leaf(ctx, path.size() - 1, true)
                           : (path.size() >= 2 ? step_to_next_leaf(ctx, path.size() - 2, false)
                                               : no_step());
        auto nr = co_await nf;
        if (!nr) co_return std::unexpected(std::move(nr).error());
        if (!*nr) break;
      }
    }
    auto ff = flush_if_needed(ctx);
    auto fr = co_await ff;
    if (!fr) co_return std::unexpected(std::move(fr).error());
    co_return start_len - data_info.len;
  }

  static orblib::Future<DBResult<bool>> no_step() { co_return false; }

  // Start after end: key first, then (pair shape) the values when both carry one.
  static bool sorts_after(const Entry& s, const Entry& e) {
    if (s.key != e.key) return s.key > e.key;
    if constexpr (S::kPair) {
      if (s.extra && e.extra) return *s.extra > *e.extra;
    }
    return false;
  }

  // The path on the first (or last) entry of the map; false when it is empty.
  template <BoxContext C>
  orblib::Future<DBResult<bool>> seek_first(C& ctx) {
    auto ff = flush_if_needed(ctx);
    auto fr = co_await ff;
    if (!fr) co_return std::unexpected(std::move(fr).error());
    auto ef = seek_edge(ctx, false);
    auto r = co_await ef;
    co_return r;
  }
  template <BoxContext C>
  orblib::Future<DBResult<bool>> seek_last(C& ctx) {
    auto ef = seek_edge(ctx, true);
    auto r = co_await ef;
    co_return r;
  }
  template <BoxContext C>
  orblib::Future<DBResult<bool>> seek_edge(C& ctx, bool last) {
    auto ef = ensure_root(ctx);
    auto er = co_await ef;
    if (!er) co_return std::unexpected(std::move(er).error());
    if (!*er) co_return false;
    for (size_t d = 0; d < data_info.height; ++d) {
      if (path.size() > d) {
        const uint64_t want = last ? path[d].entries.size() - 1 : 0;
        if (path[d].pos != want) {
          path[d].pos = want;
          truncate_path(d + 1);
        }
        continue;
      }
      auto child = child_of(path.back().entry_at_pos());
      if (!child) co_return std::unexpected(std::move(child).error());
      auto df = descend_to(ctx, d, *child);
      auto dr = co_await df;
      if (!dr) co_return std::unexpected(std::move(dr).error());
      path[d].pos = last ? path[d].entries.size() - 1 : 0;
    }
    co_return true;
  }

  // The entry at the cursor (after a successful seek).
  const Entry& entry_at_cursor() const { return path.back().entry_at_pos(); }

  // ---- Cursor steps and pair entries -------------------------------------------------

  // A leaf position in front of the leaf's first entry.
  static constexpr uint64_t kBeforeFirst = UINT64_MAX;
  // What the cursor yields: the key (set shape), or the key and its value (pair shape).
  using Item = std::conditional_t<S::kPair, std::pair<uint64_t, uint64_t>, uint64_t>;

  // The entry at the cursor; none past the end, before the first entry or on an empty path.
  DBResult<std::optional<Item>> current() const {
    if (path.empty()) return std::optional<Item>{};
    const Node& l = path.back();
    if (l.pos >= l.entries.size()) return std::optional<Item>{};
    const Entry& e = l.entries[l.pos];
    if (!e.link.is_leaf()) return std::unexpected(DBErr::db_data_err(std::string(kTrunkValue)));
    if constexpr (S::kPair) {
      return std::optional<Item>(Item{e.key, e.link.leaf_value()});
    } else {
      return std::optional<Item>(e.key);
    }
  }
  // As current, but none unless the path reaches the leaf level.
  DBResult<std::optional<Item>> current_at_leaf() const {
    if (data_info.height == 0 || path.size() != data_info.height) return std::optional<Item>{};
    return current();
  }

  // The next entry; false (cursor past the end) after the last one.
  template <BoxContext C>
  orblib::Future<DBResult<bool>> next(C& ctx) {
    if (path.empty()) co_return false;
    {
      Node& l = path.back();
      if (l.pos == kBeforeFirst) {
        l.pos = 0;
        co_return true;
      }
      if (l.pos + 1 < l.entries.size()) {
        ++l.pos;
        co_return true;
      }
    }
    size_t d = path.size() - 1;
    bool found = false;
    while (d > 0) {
      --d;
      if (path[d].pos + 1 < path[d].entries.size()) {
        found = true;
        break;
      }
    }
    if (!found) {
      path.back().pos = path.back().entries.size();
      co_return false;
    }
    ++path[d].pos;
    for (size_t e = d; e + 1 < data_info.height; ++e) {
      auto child = child_of(path[e].entry_at_pos());
      if (!child) co_return std::unexpected(std::move(child).error());
      auto df = descend_to(ctx, e + 1, *child);
      auto dr = co_await df;
      if (!dr) co_return std::unexpected(std::move(dr).error());
      path[e + 1].pos = 0;
    }
    co_return true;
  }

  // The previous entry; false (cursor before the first entry) in front of the first one.
  template <BoxContext C>
  orblib::Future<DBResult<bool>> prev(C& ctx) {
    if (path.empty()) co_return false;
    {
      Node& l = path.back();
      if (l.pos == kBeforeFirst) co_return false;
      if (l.pos != 0) {
        l.pos = std::min<uint64_t>(l.pos, l.entries.size()) - 1;
        co_return true;
      }
      if (path.size() == 1) {
        l.pos = kBeforeFirst;
        co_return false;
      }
    }
    size_t d = path.size() - 1;
    bool found = false;
    while (d > 0) {
      --d;
      if (path[d].pos != 0) {
        found = true;
        break;
      }
    }
    if (!found) {
      path.back().pos = kBeforeFirst;
      co_return false;
    }
    --path[d].pos;
    for (size_t e = d; e + 1 < data_info.height; ++e) {
      auto child = child_of(path[e].entry_at_pos());
      if (!child) co_return std::unexpected(std::move(child).error());
      auto df = descend_to(ctx, e + 1, *child);
      auto dr = co_await df;
      if (!dr) co_return std::unexpected(std::move(dr).error());
      path[e + 1].pos = path[e + 1].entries.size() - 1;
    }
    co_return true;
  }

  // A due flush, with the cursor put back: on its entry, before the first entry when it
  // was there, else (past the end, no path) on the last entry.
  template <BoxContext C>
  orblib::Future<DBResult<void>> flush_keeping_cursor(C& ctx) {
    if (!needs_flush()) co_return DBResult<void>{};
    auto cur = current();
    if (!cur) co_return std::unexpected(std::move(cur).error());
    const bool before_first = !path.empty() && path.back().pos == kBeforeFirst;
    auto ff = flush(ctx);
    auto fr = co_await ff;
    if (!fr) co_return fr;
    if (*cur) {
      Entry r;
      if constexpr (S::kPair) {
        r = Entry{(*cur)->first, Entry::Link::none(), (*cur)->second};
      } else {
        r = Entry{**cur, Entry::Link::none(), uint64_t{0}};
      }
      auto sf = seek(ctx, r, false, false);
      auto sr = co_await sf;
      if (!sr) co_return std::unexpected(std::move(sr).error());
      co_return DBResult<void>{};
    }
    if (before_first) {
      auto ef = seek_edge(ctx, false);
      auto er = co_await ef;
      if (!er) co_return std::unexpected(std::move(er).error());
      if (*er) path.back().pos = kBeforeFirst;
      co_return DBResult<void>{};
    }
    auto lf = seek_last(ctx);
    auto lr = co_await lf;
    if (!lr) co_return std::unexpected(std::move(lr).error());
    co_return DBResult<void>{};
  }

  template <BoxContext C>
  orblib::Future<DBResult<bool>> next_then_flush(C& ctx) {
    auto nf = next(ctx);
    auto r = co_await nf;
    if (!r) co_return r;
    auto ff = flush_keeping_cursor(ctx);
    auto fr = co_await ff;
    if (!fr) co_return std::unexpected(std::move(fr).error());
    co_return *r;
  }
  template <BoxContext C>
  orblib::Future<DBResult<bool>> prev_then_flush(C& ctx) {
    auto pf = prev(ctx);
    auto r = co_await pf;
    if (!r) co_return r;
    auto ff = flush_keeping_cursor(ctx);
    auto fr = co_await ff;
    if (!fr) co_return std::unexpected(std::move(fr).error());
    co_return *r;
  }
  template <BoxContext C>
  orblib::Future<DBResult<bool>> flush_then_seek_last(C& ctx) {
    auto ff = flush_if_needed(ctx);
    auto fr = co_await ff;
    if (!fr) co_return std::unexpected(std::move(fr).error());
    auto lf = seek_last(ctx);
    auto r = co_await lf;
    co_return r;
  }

  // The cursor on the first entry that does not sort before the record, or past the end.
  template <BoxContext C>
  orblib::Future<DBResult<void>> seek_ge(C& ctx, Entry r) {
    auto ff = flush_if_needed(ctx);
    auto fr = co_await ff;
    if (!fr) co_return std::unexpected(std::move(fr).error());
    if (data_info.dup_keys && !r.extra) r.extra = 0;
    auto sf = seek(ctx, r, false, false);
    auto sr = co_await sf;
    if (!sr) co_return std::unexpected(std::move(sr).error());
    if (path.empty()) co_return DBResult<void>{};
    if (cmp(r, entry_at_cursor(), true) > 0) {
      auto nf = next(ctx);
      auto nr = co_await nf;
      if (!nr) co_return std::unexpected(std::move(nr).error());
    }
    co_return DBResult<void>{};
  }
  template <BoxContext C>
  orblib::Future<DBResult<void>> seek_ge_key(C& ctx, uint64_t k) {
    auto sf = seek_ge(ctx, Entry{k, Entry::Link::none(), {}});
    auto r = co_await sf;
    co_return r;
  }

  // Removes up to n entries from the cursor on; with keep_cursor the cursor ends on the
  // entry after the removed ones (or past the end).
  template <BoxContext C>
  orblib::Future<DBResult<uint64_t>> remove_at_cursor(C& ctx, uint64_t n, bool keep_cursor) {
    if (path.empty()) co_return uint64_t{0};
    uint64_t removed = 0;
    while (removed < n && !path.empty()) {
      Node& l = path.back();
      if (l.pos == kBeforeFirst) l.pos = 0;
      if (l.pos >= l.entries.size()) break;
      const uint64_t k = std::min<uint64_t>(l.entries.size() - l.pos, n - removed);
      l.entries.erase(l.entries.begin() + static_cast<ptrdiff_t>(l.pos),
                      l.entries.begin() + static_cast<ptrdiff_t>(l.pos + k));
      data_info.len -= k;
      removed += k;
      if (!l.entries.empty()) {
        l.change_flags |= Node::kEntriesTaken;
        if (l.pos == 0 && data_info.height >= 2) ORB_CO_TRY(propagate_first_key(path.size() - 1));
        if (!keep_cursor && removed >= n) break;
        if (path.back().pos >= path.back().entries.size()) {
          auto nf = next(ctx);
          auto nr = co_await nf;
          if (!nr) co_return std::unexpected(std::move(nr).error());
        }
        continue;
      }
      const bool reposition = keep_cursor || removed < n;
      std::optional<Entry> fence = reposition ? l.upper_fence : std::nullopt;
      ORB_CO_TRY(unlink_empty_leaf());
      auto ff = flush_if_needed(ctx);
      auto fr = co_await ff;
      if (!fr) co_return std::unexpected(std::move(fr).error());
      if (!reposition) continue;
      if (fence) {
        auto sf = seek_ge(ctx, *fence);
        auto sr = co_await sf;
        if (!sr) co_return std::unexpected(std::move(sr).error());
        continue;
      }
      auto lf = seek_last(ctx);
      auto lr = co_await lf;
      if (!lr) co_return std::unexpected(std::move(lr).error());
      auto nf = next_then_flush(ctx);
      auto nr = co_await nf;
      if (!nr) co_return std::unexpected(std::move(nr).error());
      break;
    }
    co_return removed;
  }
  template <BoxContext C>
  orblib::Future<DBResult<bool>> remove_current(C& ctx) {
    auto rf = remove_at_cursor(ctx, 1, false);
    auto r = co_await rf;
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return *r != 0;
  }

  // Adds the pair (k, v) to a pair-shape map; true when it was not there.
  template <BoxContext C>
  orblib::Future<DBResult<bool>> insert_pair(C& ctx, uint64_t k, uint64_t v) requires(S::kPair) {
    const Entry r{k, Entry::Link::leaf(v), v};
    auto sf = seek(ctx, r, false, true);
    auto in = co_await sf;
    if (!in) co_return std::unexpected(std::move(in).error());
    if (!*in) ++data_info.len;
    bool added = false;
    {
      Node& l = path.back();
      Entry& e = l.entries[l.pos];
      const bool equal = cmp(r, e, l.leaf) == std::strong_ordering::equal;
      if (equal && *in) {
        if (!e.link.is_leaf())
          co_return std::unexpected(DBErr::db_data_err(std::string(kWrongBranch)));
        if (e.link.leaf_value() != v) {
          e.link = Entry::Link::leaf(v);
          l.change_flags |= Node::kSeparatorChanged;
          if (l.info) {
            l.info->add_entry(e);
            l.info->finish();
          }
          added = true;
        }
      } else if (equal) {
        e.link = Entry::Link::leaf(v);
        l.change_flags |= Node::kEntriesChanged;
        if (l.info) {
          l.info->add_entry(e);
          l.info->finish();
        }
        added = true;
      } else {
        const size_t idx = (l.pos == 0 && cmp(r, l.entries[0], l.leaf) < 0) ? 0 : l.pos + 1;
        l.pos = idx;
        l.insert_entry(idx, Entry::leaf(k, v));
        ++data_info.len;
        added = true;
      }
    }
    ORB_CO_TRY(note_inserted_key(k));
    for (size_t lvl = path.size(); lvl-- > 0;) {
      if (lvl >= path.size()) continue;
      Node& n = path[lvl];
      if ((n.change_flags & kReliefMask) && n.is_overfull(data_info)) {
        auto of = relieve_overfull(ctx, lvl);
        auto o = co_await of;
        if (!o) co_return std::unexpected(std::move(o).error());
      }
    }
    auto ff = flush_if_needed(ctx);
    auto fr = co_await ff;
    if (!fr) co_return std::unexpected(std::move(fr).error());
    co_return added;
  }

  template <BoxContext C>
  orblib::Future<DBResult<std::optional<uint64_t>>> last(C& ctx) requires(!S::kPair) {
    auto sf = seek_last(ctx);
    auto r = co_await sf;
    if (!r) co_return std::unexpected(std::move(r).error());
    if (!*r) co_return std::optional<uint64_t>{};
    const Entry& e = entry_at_cursor();
    if (!e.link.is_leaf()) co_return std::unexpected(DBErr::db_data_err(std::string(kTrunkValue)));
    co_return std::optional(e.key);
  }

  template <BoxContext C>
  orblib::Future<DBResult<std::optional<uint64_t>>> pop_last(C& ctx) requires(!S::kPair) {
    auto sf = seek_last(ctx);
    auto r = co_await sf;
    if (!r) co_return std::unexpected(std::move(r).error());
    if (!*r) co_return std::optional<uint64_t>{};
    Node& l = path.back();
    if (!l.entries.back().link.is_leaf()) {
      co_return std::unexpected(DBErr::db_data_err(std::string(kTrunkValue)));
    }
    const uint64_t k = l.entries.back().key;
    l.entries.pop_back();
    --data_info.len;
    if (!l.entries.empty()) {
      l.pos = l.entries.size() - 1;
      l.change_flags |= Node::kEntriesTaken;
    } else {
      ORB_CO_TRY(unlink_empty_leaf());
    }
    auto ff = flush_if_needed(ctx);
    auto fr = co_await ff;
    if (!fr) co_return std::unexpected(std::move(fr).error());
    co_return std::optional(k);
  }

  // Whether the key is in the map (a point lookup by seek).
  template <BoxContext C>
  orblib::Future<DBResult<bool>> contains(C& ctx, uint64_t k) {
    const Entry r{k, Entry::Link::none(), {}};
    auto sf = seek(ctx, r, true, false);
    auto in = co_await sf;
    if (!in) co_return std::unexpected(std::move(in).error());
    co_return *in&& entry_at_cursor().key == k;
  }

  // ---- Relief ------------------------------------------------------------------------

  static uint64_t encoded_size(const Info& info, uint64_t n) {
    uint64_t sz = info.header_size();
    if (info.has_extras) sz += (n + 7) / 8;
    return sz + n * info.stride();
  }
  Entry separator_of(const Entry& e, size_t level) const {
    return Entry{e.key, Entry::Link::none(),
                 sep_leaf_flag(level)
                     ? std::optional<uint64_t>(Entry::leaf_u64(e.link.leaf_value()))
                     : e.extra};
  }
  Entry trunk_sep(const Entry& e, size_t level, uint64_t child) const {
    Entry s = separator_of(e, level);
    s.link = Entry::Link::trunk(child);
    return s;
  }

  // Relieves the overfull node at path level d: a shift into its left neighbour, else a
  // split.
  template <BoxContext C>
  orblib::Future<DBResult<ReliefOutcome>> relieve_overfull(C& ctx, size_t d) {
    size_t a = d;
    bool found = false;
    while (a > 0) {
      --a;
      if (path[a].pos > 0) {
        found = true;
        break;
      }
    }
    if (!found) co_return split_node(d);
    std::vector<Node> stack;
    auto stash = [&] {
      for (auto& n : stack) {
        const uint64_t id = n.node_id;
        node_cache.insert_or_assign(id, std::move(n));
      }
      stack.clear();
    };
    for (size_t lv = a + 1; lv <= d; ++lv) {
      const Node& above = lv == a + 1 ? path[a] : stack.back();
      const size_t idx = lv == a + 1 ? path[a].pos - 1 : above.entries.size() - 1;
      auto child = child_of(above.entries[idx]);
      if (!child) {
        stash();
        co_return std::unexpected(std::move(child).error());
      }
      const uint64_t above_id = above.node_id;
      auto fence = above.child_upper_fence(idx);
      auto tf = take_node(ctx, *child);
      auto got = co_await tf;
      if (!got) {
        stash();
        co_return std::unexpected(std::move(got).error());
      }
      if (got->second) {
        auto ch = check_loaded(got->first, lv);
        if (!ch) {
          stash();
          co_return std::unexpected(std::move(ch).error());
        }
        got->first.upper_fence = fence;
      }
      parent_map[*child] = above_id;
      got->first.pos = got->first.entries.size() - 1;
      stack.push_back(std::move(got->first));
    }
    Node& l = stack.back();
    if (!l.info) l.info = Info::from_entries(l.entries, data_info, l.leaf);
    const uint64_t cap = l.info->capacity(data_info.chunk_size).first;
    if (l.entries.size() >= (3 * cap) >> 2) {
      stash();
      co_return split_node(d);
    }
    Node& n = path[d];
    size_t k = 0;
    Info cur = *l.info;
    for (; k < n.entries.size(); ++k) {
      Info copy = cur;
      copy.add_entry(n.entries[k]);
      copy.finish();
      if (encoded_size(copy, l.entries.size() + k + 1) > data_info.chunk_size) break;
      cur = copy;
      if (!n.leaf) {
        const uint64_t c = n.entries[k].link.trunk_value();
        auto it = parent_map.find(c);
        if (it != parent_map.end()) it->second = l.node_id;
      }
    }
    if (k == 0 || k >= n.entries.size()) {
      stash();
      co_return split_node(d);
    }
    l.info = cur;
    l.change_flags |= Node::kEntriesChanged;
    const size_t l_before = l.entries.size();
    for (size_t i = 0; i < k; ++i) l.entries.push_back(std::move(n.entries[i]));
    n.entries.erase(n.entries.begin(), n.entries.begin() + static_cast<ptrdiff_t>(k));
    n.change_flags |= Node::kEntriesTaken;
    n.info.reset();
    const uint64_t p = n.pos;
    std::vector<uint64_t> noted;
    if (p < k) {
      for (auto& s : stack) noted.push_back(s.node_id);
    }
    stash();
    ORB_CO_TRY(propagate_first_key(d));
    if (p >= k) {
      path[d].pos = p - k;
    } else {
      truncate_path(a + 1);
      --path[a].pos;
      for (uint64_t id : noted) {
        auto it = node_cache.find(id);
        ORB_ASSERT(it != node_cache.end(), "shifted-into node not cached");
        path.push_back(std::move(it->second));
        node_cache.erase(it);
      }
      path[d].pos = p + l_before;
    }
    co_return ReliefOutcome{ReliefKind::ShiftedLeft, 0};
  }

  // Splits path[a]: the left keeps ceil(n/2) entries, a new right node takes the rest.
  DBResult<ReliefOutcome> split_node(size_t a) {
    const uint64_t r = alloc_node_id();
    Node& q0 = path[a];
    const size_t n = q0.entries.size();
    const size_t c = n - n / 2;
    if (!q0.leaf) {
      for (size_t i = c; i < n; ++i) {
        auto child = child_of(q0.entries[i]);
        if (!child) return std::unexpected(std::move(child).error());
        auto it = parent_map.find(*child);
        if (it != parent_map.end()) it->second = r;
      }
    }
    Node rn;
    rn.entries.assign(std::make_move_iterator(q0.entries.begin() + static_cast<ptrdiff_t>(c)),
                      std::make_move_iterator(q0.entries.end()));
    q0.entries.resize(c);
    q0.change_flags |= Node::kEntriesTaken;
    const Entry s = separator_of(rn.entries.front(), a);
    bool root_split = false;
    if (a == 0) {
      root_split = true;
      Node root;
      root.entries.push_back(trunk_sep(q0.entries.front(), a, q0.node_id));
      root.entries.push_back(trunk_sep(rn.entries.front(), a, r));
      const uint64_t rid = alloc_node_id();
      data_info.root = rid;
      ++data_info.height;
      root.node_id = rid;
      root.leaf = false;
      root.change_flags = Node::kNewNode;
      root.pos = q0.pos >= c ? 1 : 0;
      parent_map[q0.node_id] = rid;
      parent_map[r] = rid;
      path.insert(path.begin(), std::move(root));
      a = 1;
    }
    Node& q = path[a];
    q.info.reset();
    rn.upper_fence = q.upper_fence;
    rn.node_id = r;
    rn.leaf = q.leaf;
    rn.change_flags = Node::kNewNode;
    q.upper_fence = s;
    const uint64_t p = q.pos;
    if (p < c) {
      node_cache.insert_or_assign(r, std::move(rn));
    } else {
      rn.pos = p - c;
      truncate_path(a);
      path.push_back(std::move(rn));
    }
    parent_map[r] = path[a - 1].node_id;
    if (!root_split) {
      Node& up = path[a - 1];
      Entry sep = s;
      sep.link = Entry::Link::trunk(r);
      up.insert_entry(up.pos + 1, std::move(sep));
      if (p >= c) ++up.pos;
      return ReliefOutcome{ReliefKind::Split, r};
    }
    return ReliefOutcome{ReliefKind::RootSplit, r};
  }

  // ---- Restructuring and id compaction -----------------------------------------------

  // One pass: overflow phase, merge phase (unless skipped), id compaction; `again` when a
  // renumbering may have made a parent overfull.
  template <BoxContext C>
  orblib::Future<DBResult<bool>> restructure(C& ctx, bool skip_merge) {
    auto of = overflow_phase(ctx);
    auto o = co_await of;
    if (!o) co_return std::unexpected(std::move(o).error());
    if (!skip_merge) {
      auto mf = merge_phase(ctx);
      auto m = co_await mf;
      if (!m) co_return std::unexpected(std::move(m).error());
    }
    auto cf = compaction_phase(ctx);
    auto again = co_await cf;
    co_return again;
  }

  template <BoxContext C>
  orblib::Future<DBResult<void>> overflow_phase(C& ctx) {
    std::unordered_set<uint64_t> overfull;
    for (auto& [id, n] : node_cache) {
      if (n.is_overfull(data_info)) overfull.insert(id);
    }
    for (auto& n : path) {
      if (n.is_overfull(data_info)) overfull.insert(n.node_id);
    }
    while (!overfull.empty()) {
      const uint64_t id = *overfull.begin();
      overfull.erase(overfull.begin());
      Node* nm = node_mut(id);
      ORB_ASSERT(nm != nullptr, "overfull btree node not held");
      if (!nm->is_overfull(data_info)) continue;
      std::vector<uint64_t> chain{id};
      for (auto it = parent_map.find(id); it != parent_map.end();
           it = parent_map.find(it->second)) {
        chain.push_back(it->second);
        ORB_ASSERT(chain.size() <= kMaxHeight + 1u, "btree parent chain too long");
      }
      std::reverse(chain.begin(), chain.end());
      for (size_t lv = 0; lv < chain.size(); ++lv) {
        if (path.size() > lv && path[lv].node_id == chain[lv]) continue;
        truncate_path(lv);
        auto it = node_cache.find(chain[lv]);
        ORB_ASSERT(it != node_cache.end(), "btree ancestor not cached");
        Node n = std::move(it->second);
        node_cache.erase(it);
        if (lv > 0) {
          Node& up = path[lv - 1];
          const Entry rec = separator_of(n.entries.front(), lv);
          up.pos = find_first_of_run(rec, up.entries, false, false);
          while (up.pos + 1 < up.entries.size() &&
                 up.entries[up.pos].link.trunk_value() != n.node_id &&
                 up.entries[up.pos + 1].key == rec.key) {
            ++up.pos;
          }
        }
        path.push_back(std::move(n));
      }
      truncate_path(chain.size());
      size_t d = chain.size() - 1;
      uint64_t cur = id;
      while (true) {
        Node* n = node_mut(cur);
        if (n == nullptr || !n->is_overfull(data_info)) {
          if (d == 0) break;
          --d;
          cur = path[d].node_id;
          continue;
        }
        if (path.size() <= d || path[d].node_id != cur) {
          overfull.insert(cur);
          break;
        }
        auto rf = relieve_overfull(ctx, d);
        auto o = co_await rf;
        if (!o) co_return std::unexpected(std::move(o).error());
        if (o->kind == ReliefKind::ShiftedLeft) {
          if (node_mut(cur)->is_overfull(data_info) &&
              (path.size() <= d || path[d].node_id != cur)) {
            truncate_path(d);
            ++path[d - 1].pos;
            auto df = descend_to(ctx, d, cur);
            auto dr = co_await df;
            if (!dr) co_return std::unexpected(std::move(dr).error());
          }
          continue;
        }
        if (o->kind == ReliefKind::RootSplit) ++d;
        overfull.insert(o->right);
        overfull.insert(path[d - 1].node_id);
        if (path.size() > d && path[d].node_id == cur) continue;
        overfull.insert(cur);
        --d;
        cur = path[d].node_id;
      }
    }
    co_return DBResult<void>{};
  }

  // The ids of the root and of every node linked under it in parent_map, one list per
  // level from the root down; children in the order their links were found.
  std::vector<std::vector<uint64_t>> linked_levels() const {
    std::unordered_map<uint64_t, std::vector<uint64_t>> children;
    for (const auto& [child, parent] : parent_map) children[parent].push_back(child);
    std::vector<std::vector<uint64_t>> levels{{data_info.root}};
    while (levels.size() <= kMaxHeight) {
      std::vector<uint64_t> next;
      for (uint64_t id : levels.back()) {
        auto it = children.find(id);
        if (it != children.end()) next.insert(next.end(), it->second.begin(), it->second.end());
      }
      if (next.empty()) break;
      levels.push_back(std::move(next));
    }
    return levels;
  }

  // The bytes a node of n entries under `info` takes; a stride of 0 counts as 1, as the
  // capacity does, so a size within the chunk always means an entry count within it.
  static uint64_t fit_size(const Info& info, uint64_t n) {
    uint64_t sz = info.header_size();
    if (info.has_extras) sz += (n + 7) / 8;
    return sz + n * std::max<uint64_t>(info.stride(), 1);
  }

  // How many of the candidates, from the front, a node holding `present` entries under
  // `info` can take within `limit` bytes, and its info after taking them. Never more than
  // the room left, so a node that takes entries is not overfull afterwards.
  static std::pair<Info, uint64_t> fit_count(const Info& info, uint64_t present,
                                             std::span<const Entry> cands, uint64_t limit) {
    Info cur = info;
    if (info.compact) {
      uint64_t i = 0;
      for (; i < cands.size(); ++i) {
        Info copy = cur;
        copy.add_entry(cands[i]);
        copy.finish();
        if (fit_size(copy, present + i + 1) > limit) break;
        cur = copy;
      }
      return {cur, i};
    }
    for (const Entry& e : cands) cur.add_entry(e);
    const uint64_t cap = cur.capacity(limit).first;
    const uint64_t room = cap > present ? cap - present : 0;
    return {cur, std::min<uint64_t>(cands.size(), room)};
  }

  // Lets nodes that lost entries and hold less than half a chunk take the leading entries
  // of their right neighbour, releases neighbours (and ancestors) left empty, and lowers a
  // root with a single entry. Afterwards the path is empty.
  template <BoxContext C>
  orblib::Future<DBResult<void>> merge_phase(C& ctx) {
    auto levels = linked_levels();
    truncate_path(0);
    while (!levels.empty()) {
      if (levels.back().empty()) {
        levels.pop_back();
        continue;
      }
      const size_t depth = levels.size() - 1;
      const uint64_t id = levels.back().back();
      levels.back().pop_back();
      auto it = node_cache.find(id);
      if (it == node_cache.end() || !(it->second.change_flags & Node::kEntriesTaken)) continue;
      Node& n0 = it->second;
      if (!n0.info) n0.info = Info::from_entries(n0.entries, data_info, n0.leaf);
      const Info copy = *n0.info;
      const uint64_t figure = n0.entries.size();
      if (fit_size(copy, figure) >= data_info.chunk_size / 2) continue;
      if (depth == 0) {
        if (id == data_info.root) {
          auto cf = collapse_root(ctx);
          auto cr = co_await cf;
          if (!cr) co_return cr;
        }
        continue;
      }
      auto rf = right_neighbour(ctx, id, depth, levels);
      auto rr = co_await rf;
      if (!rr) co_return std::unexpected(std::move(rr).error());
      if (!*rr) continue;
      const uint64_t rid = **rr;
      Node* rn = &node_cache.at(rid);
      uint64_t k = fit_count(copy, figure, rn->entries, data_info.chunk_size).second;
      if (k < rn->entries.size()) {
        if (!rn->info) rn->info = Info::from_entries(rn->entries, data_info, rn->leaf);
        const uint64_t h = copy.header_size();
        const uint64_t w = std::max<uint64_t>(copy.stride(), 1);
        const uint64_t w2 = std::max<uint64_t>(rn->info->stride(), 1);
        const uint64_t room = data_info.chunk_size > h ? data_info.chunk_size - h : 0;
        const uint64_t cap_n = room / w;
        const uint64_t cap_r = room / w2;
        const uint64_t b = cap_n >= cap_r + 1 ? (cap_n - cap_r) >> 1 : 0;
        const uint64_t limit =
            std::min<uint64_t>(data_info.chunk_size, (figure + b) * copy.stride() + h);
        k = fit_count(copy, figure, rn->entries, limit).second;
      }
      if (k == 0) {
        node_cache.at(id).info = copy;
        continue;
      }
      std::vector<Entry> moved(
          std::make_move_iterator(rn->entries.begin()),
          std::make_move_iterator(rn->entries.begin() + static_cast<ptrdiff_t>(k)));
      rn->entries.erase(rn->entries.begin(), rn->entries.begin() + static_cast<ptrdiff_t>(k));
      std::optional<Entry> fence;
      if (!rn->entries.empty()) {
        rn->change_flags |= Node::kEntriesTaken;
        rn->info.reset();
        fence = separator_of(rn->entries.front(), depth);
        auto pf = position_at(ctx, rid);
        auto pr = co_await pf;
        if (!pr) co_return pr;
        ORB_CO_TRY(propagate_first_key(path.size() - 1));
        truncate_path(0);
      } else {
        fence = rn->upper_fence;
        auto uf = unlink_merged(ctx, rid);
        auto ur = co_await uf;
        if (!ur) co_return ur;
      }
      Node& n = node_cache.at(id);
      n.info = fit_count(copy, figure, moved, data_info.chunk_size).first;
      if (!n.leaf) {
        for (const Entry& e : moved) {
          auto c = child_of(e);
          if (!c) co_return std::unexpected(std::move(c).error());
          auto pit = parent_map.find(*c);
          if (pit != parent_map.end()) pit->second = id;
        }
      }
      n.entries.insert(n.entries.end(), std::make_move_iterator(moved.begin()),
                       std::make_move_iterator(moved.end()));
      n.upper_fence = fence;
      // Still under half, N may take from its new right neighbour: it comes next again.
      levels[depth].push_back(id);
    }
    co_return DBResult<void>{};
  }

  // The index of the entry of `parent` that names `child`.
  static size_t child_index(const Node& parent, uint64_t child) {
    for (size_t i = 0; i < parent.entries.size(); ++i) {
      const Entry& e = parent.entries[i];
      if (e.link.is_trunk() && e.link.trunk_value() == child) return i;
    }
    ORB_FATAL("btree child not named by its parent");
  }

  // A cached node, loaded from the store (and checked) when it is not; `below` names it
  // in `parent` at index i.
  template <BoxContext C>
  orblib::Future<DBResult<void>> cache_child(C& ctx, uint64_t c, size_t depth, const Node* parent,
                                             size_t i) {
    if (node_cache.contains(c)) co_return DBResult<void>{};
    auto tf = take_node(ctx, c);
    auto got = co_await tf;
    if (!got) co_return std::unexpected(std::move(got).error());
    Node n = std::move(got->first);
    auto ch = check_loaded(n, depth);
    if (!ch) co_return ch;
    if (parent != nullptr) n.upper_fence = parent->child_upper_fence(i);
    node_cache.insert_or_assign(c, std::move(n));
    co_return DBResult<void>{};
  }

  // The node right of `id` at its level (loaded into the cache with its ancestors below the
  // common one, each added to its level list), or none for the last node of the level.
  template <BoxContext C>
  orblib::Future<DBResult<std::optional<uint64_t>>> right_neighbour(
      C& ctx, uint64_t id, size_t depth, std::vector<std::vector<uint64_t>>& levels) {
    uint64_t cur = id;
    size_t d = depth;
    size_t idx = 0;
    uint64_t up = 0;
    while (true) {
      auto pit = parent_map.find(cur);
      if (pit == parent_map.end()) co_return std::optional<uint64_t>{};  // cur is the root
      up = pit->second;
      auto uit = node_cache.find(up);
      ORB_ASSERT(uit != node_cache.end(), "btree parent not cached");
      idx = child_index(uit->second, cur);
      --d;
      if (idx + 1 < uit->second.entries.size()) break;
      cur = up;
    }
    ++idx;
    while (d < depth) {
      const Node& x = node_cache.at(up);
      auto c = child_of(x.entries[idx]);
      if (!c) co_return std::unexpected(std::move(c).error());
      const bool fresh = !node_cache.contains(*c);
      auto cf = cache_child(ctx, *c, d + 1, &x, idx);
      auto cr = co_await cf;
      if (!cr) co_return std::unexpected(std::move(cr).error());
      if (fresh || !parent_map.contains(*c)) {
        parent_map[*c] = up;
        while (levels.size() <= d + 1) levels.emplace_back();
        levels[d + 1].push_back(*c);
      }
      up = *c;
      idx = 0;
      ++d;
    }
    co_return std::optional<uint64_t>(up);
  }

  // Releases a neighbour that gave all its entries away, and every ancestor left empty by
  // it; a surviving ancestor whose first entry went hands its new first key upwards.
  template <BoxContext C>
  orblib::Future<DBResult<void>> unlink_merged(C& ctx, uint64_t rid) {
    uint64_t cur = rid;
    while (true) {
      auto pit = parent_map.find(cur);
      ORB_ASSERT(pit != parent_map.end(), "emptied btree node without a parent");
      const uint64_t up = pit->second;
      release_node_id(cur);
      auto uit = node_cache.find(up);
      ORB_ASSERT(uit != node_cache.end(), "btree parent not cached");
      Node& p = uit->second;
      const size_t i = child_index(p, cur);
      p.entries.erase(p.entries.begin() + static_cast<ptrdiff_t>(i));
      // The parent lost an entry: it may take its neighbour's entries in this phase too.
      p.change_flags |= Node::kEntriesChanged | Node::kEntriesTaken;
      p.info.reset();
      if (p.entries.empty()) {
        cur = up;
        continue;
      }
      if (i == 0 && up != data_info.root) {
        auto pf = position_at(ctx, up);
        auto pr = co_await pf;
        if (!pr) co_return pr;
        ORB_CO_TRY(propagate_first_key(path.size() - 1));
        truncate_path(0);
      }
      co_return DBResult<void>{};
    }
  }

  // Lowers the tree while its root holds a single entry, keeping the leaf level.
  template <BoxContext C>
  orblib::Future<DBResult<void>> collapse_root(C& ctx) {
    uint64_t root = data_info.root;
    uint8_t removed = 0;
    while (removed + 1 < data_info.height) {
      auto it = node_cache.find(root);
      ORB_ASSERT(it != node_cache.end(), "btree root not cached");
      if (it->second.entries.size() > 1) break;
      auto c = child_of(it->second.entries.front());
      if (!c) co_return std::unexpected(std::move(c).error());
      auto cf = cache_child(ctx, *c, removed + 1u, nullptr, 0);
      auto cr = co_await cf;
      if (!cr) co_return cr;
      release_node_id(root);
      parent_map.erase(*c);
      root = *c;
      ++removed;
    }
    if (removed == 0) co_return DBResult<void>{};
    data_info.root = root;
    data_info.height = static_cast<uint8_t>(data_info.height - removed);
    Node& r = node_cache.at(root);
    r.upper_fence.reset();
    // The count of a node is stored only below the root-only height: rewrite it.
    r.change_flags |= Node::kEntriesChanged;
    r.info.reset();
    co_return DBResult<void>{};
  }

  template <BoxContext C>
  orblib::Future<DBResult<bool>> compaction_phase(C& ctx) {
    const uint64_t used = next_id - free_ids.size();
    bool again = false;
    std::unordered_set<uint64_t> recheck;
    uint64_t holes =
        static_cast<uint64_t>(std::distance(free_ids.begin(), free_ids.lower_bound(used)));
    for (uint64_t x = used; x < next_id && holes > 0; ++x) {
      if (free_ids.contains(x)) continue;
      ORB_ASSERT(!free_ids.empty(), "btree id compaction without a free id");
      const uint64_t n = *free_ids.begin();
      free_ids.erase(free_ids.begin());
      if (recheck.erase(x)) recheck.insert(n);
      // x joins the free ids once it is renumbered: reaching it checks its parent's
      // children against them.
      auto rf = relocate_node(ctx, x, n, recheck, again);
      auto r = co_await rf;
      if (!r) co_return std::unexpected(std::move(r).error());
      free_ids.insert(x);
      --holes;
    }
    if (!recheck.empty()) {
      truncate_path(0);
      for (uint64_t id : recheck) {
        auto it = node_cache.find(id);
        ORB_ASSERT(it != node_cache.end() && it->second.info, "rechecked btree node not cached");
        if (it->second.info->capacity(data_info.chunk_size).first < it->second.entries.size()) {
          it->second.info.reset();
        }
      }
    }
    co_return again;
  }

  // Gives node o the id n, rewriting its parent's entry.
  template <BoxContext C>
  orblib::Future<DBResult<void>> relocate_node(C& ctx, uint64_t o, uint64_t n,
                                               std::unordered_set<uint64_t>& recheck, bool& again) {
    auto pf = position_at(ctx, o);
    auto pr = co_await pf;
    if (!pr) co_return std::unexpected(std::move(pr).error());
    Node& node = path.back();
    node.node_id = n;
    node.change_flags |= Node::kRenumbered;
    new_ids.erase(o);
    if (!node.leaf) {
      for (const Entry& e : node.entries) {
        auto c = child_of(e);
        if (!c) co_return std::unexpected(std::move(c).error());
        auto it = parent_map.find(*c);
        if (it != parent_map.end()) it->second = n;
      }
    }
    if (path.size() == 1) {
      data_info.root = n;
      co_return DBResult<void>{};
    }
    auto it = parent_map.find(o);
    ORB_ASSERT(it != parent_map.end(), "renumbered btree node without a parent");
    const uint64_t parent = it->second;
    parent_map.erase(it);
    parent_map[n] = parent;
    Node& up = path[path.size() - 2];
    Entry& e = up.entries[up.pos];
    e.link = Entry::Link::trunk(n);
    if (!up.info) up.info = Info::from_entries(up.entries, data_info, up.leaf);
    up.info->add_entry(e);
    up.info->finish();
    up.change_flags |= Node::kSeparatorChanged;
    recheck.insert(up.node_id);
    again = true;
    co_return DBResult<void>{};
  }

  // ---- Flush -------------------------------------------------------------------------

  bool needs_flush() const {
    const uint64_t free = free_ids.size();
    const uint64_t live = next_id - free;
    const uint64_t pending = std::min(std::min(free, live) + node_cache.size(), live);
    return pending >= flush_threshold_;
  }

  template <BoxContext C>
  orblib::Future<DBResult<bool>> flush_if_needed(C& ctx) {
    if (!needs_flush()) co_return false;
    auto ff = flush(ctx);
    auto r = co_await ff;
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return true;
  }

  // Restructures, writes every changed node at the element of its id (runs of consecutive
  // ids: overwrite, then append), cuts the store at the smallest free id and brings the
  // store's data info up to date. Afterwards the editor holds no node.
  template <BoxContext C>
  orblib::Future<DBResult<void>> flush(C& ctx) {
    btree_detail::LockScope<C> ls(ctx);
    auto tf = ls.take();
    co_await tf;
    auto ff = flush_locked(ctx);
    auto r = co_await ff;
    co_return db_box::poison_on_err(ctx, std::move(r));
  }

  template <BoxContext C>
  orblib::Future<DBResult<void>> flush_locked(C& ctx) {
    if (data_info.height == 0) {
      if (!(data_info == node_store.meta().data)) {
        node_store.meta().data = data_info;
        node_store.set_meta_changed();
        committed_count = 0;
      }
      if (node_store.info().elem_count != 0) {
        auto cf = Store::clear(node_store, ctx);
        auto cr = co_await cf;
        if (!cr) co_return std::unexpected(std::move(cr).error());
        committed_count = 0;
      }
      next_id = committed_count;
      free_ids.clear();
      co_return DBResult<void>{};
    }
    bool skip_merge = false;
    while (true) {
      auto rf = restructure(ctx, skip_merge);
      auto again = co_await rf;
      if (!again) co_return std::unexpected(std::move(again).error());
      skip_merge = true;
      if (!*again) break;
    }
    truncate_path(0);
    std::vector<Node> changed;
    for (auto& [id, n] : node_cache) {
      if (n.change_flags != 0) changed.push_back(std::move(n));
    }
    node_cache.clear();
    std::sort(changed.begin(), changed.end(),
              [](const Node& a, const Node& b) { return a.node_id < b.node_id; });
    auto runs = orblib::collection_helper::group_consecutive(
        std::move(changed), [](const Node& n) { return n.node_id; });
    for (auto& run : runs) {
      std::vector<std::vector<uint8_t>> chunks;
      chunks.reserve(run.size());
      for (Node& n : run) {
        if (!n.info) {
          n.info = Info::from_entries(n.entries, data_info, n.leaf);
          ORB_ASSERT(n.info->capacity(data_info.chunk_size).first >= n.entries.size(), "{}",
                     kChunkSizeExceed);
        }
        auto enc = BTreeNode<S>::encode(data_info, *n.info, n.entries);
        if (!enc) co_return std::unexpected(std::move(enc).error());
        chunks.push_back(std::move(*enc));
      }
      const uint64_t first = run.front().node_id;
      const uint64_t over =
          first < committed_count ? std::min<uint64_t>(run.size(), committed_count - first) : 0;
      if (over > 0) {
        auto wf = Store::write(node_store, ctx, first, std::span(chunks).first(over));
        auto wr = co_await wf;
        if (!wr) co_return std::unexpected(std::move(wr).error());
      }
      if (over < chunks.size()) {
        committed_count += chunks.size() - over;
        auto pf = Store::push(node_store, ctx, std::span(chunks).subspan(over));
        auto pr = co_await pf;
        if (!pr) co_return std::unexpected(std::move(pr).error());
      }
    }
    new_ids.clear();
    parent_map.clear();
    if (!free_ids.empty()) {
      const uint64_t m = *free_ids.begin();
      if (committed_count > m) {
        auto sf = Store::swap_remove(node_store, ctx, m, committed_count - m);
        auto sr = co_await sf;
        if (!sr) co_return std::unexpected(std::move(sr).error());
        committed_count = m;
      }
      free_ids.clear();
    }
    if (!(data_info == node_store.meta().data)) {
      node_store.meta().data = data_info;
      node_store.set_meta_changed();
    }
    next_id = committed_count;
    co_return DBResult<void>{};
  }

  // Flush, then the node store's records.
  template <BoxContext C>
  orblib::Future<DBResult<void>> finish(C& ctx) {
    auto ff = flush(ctx);
    auto r = co_await ff;
    if (!r) co_return r;
    btree_detail::LockScope<C> ls(ctx);
    auto tf = ls.take();
    co_await tf;
    auto sf = Store::save(node_store, ctx);
    auto s = co_await sf;
    co_return s;
  }
  // finish, then the editor ends (its lock with it).
  template <BoxContext C>
  static orblib::Future<DBResult<void>> close(C& ctx, BTreeMapEditor ed) {
    auto ff = ed.finish(ctx);
    auto r = co_await ff;
    co_return r;
  }
};

}  // namespace orbdb
