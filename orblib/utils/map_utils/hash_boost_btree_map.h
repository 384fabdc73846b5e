// HashBoostBTreeMap: an ordered map for keys that are expensive to compare. Entries are
// ordered by a 64-bit hash of the key first and by the key only among equal hashes, so a
// lookup compares full keys only for the entries that share its hash (normally one).
// Iteration runs in hash order; nothing is ever rehashed.
//
// HashBoostCache builds the process-wide caches of shared resources on it (decoded images,
// icons): a map behind a tiny lock whose entries leave when the last outside handle to
// their resource is released.
//
//   static auto* cache = new orblib::HashBoostCache<IconKey, Icon>();
//   if (auto h = cache->get(key)) return *h;
//   return cache->insert(key, load_icon(key));
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "orblib/sync/tiny_lock.h"
#include "orblib/utils/map_utils/fnv1a.h"

namespace orblib {

template <class K, class V, class Hash = Fnv1aKeyHash, class Less = std::less<K>>
class HashBoostBTreeMap {
 public:
  struct HashedKey {
    uint64_t hash;
    K key;
  };

 private:
  // A search position: the hash with a key, or the hash alone, which sorts before every
  // key of that hash.
  struct Probe {
    uint64_t hash;
    const K* key;
  };
  struct Order {
    using is_transparent = void;
    static bool lt(uint64_t ha, const K* ka, uint64_t hb, const K* kb) {
      if (ha != hb) return ha < hb;
      if (ka == nullptr) return kb != nullptr;
      if (kb == nullptr) return false;
      return Less{}(*ka, *kb);
    }
    bool operator()(const HashedKey& a, const HashedKey& b) const {
      return lt(a.hash, &a.key, b.hash, &b.key);
    }
    bool operator()(const HashedKey& a, const Probe& b) const {
      return lt(a.hash, &a.key, b.hash, b.key);
    }
    bool operator()(const Probe& a, const HashedKey& b) const {
      return lt(a.hash, a.key, b.hash, &b.key);
    }
  };
  using Tree = std::map<HashedKey, V, Order>;

 public:
  using const_iterator = typename Tree::const_iterator;

  static uint64_t hash_of(const K& key) { return Hash{}(key); }

  // The value stored under a key equal to `key`, copied (a new reference for shared
  // handles), or nullopt.
  std::optional<V> get(const K& key) const {
    const V* v = find(key);
    if (v == nullptr) return std::nullopt;
    return *v;
  }

  // Walks the entries of the key's hash from (hash, none); stops at the first greater hash.
  const V* find(const K& key) const {
    const uint64_t h = hash_of(key);
    for (auto it = tree_.lower_bound(Probe{h, nullptr}); it != tree_.end(); ++it) {
      if (it->first.hash != h) return nullptr;
      if (!Less{}(it->first.key, key) && !Less{}(key, it->first.key)) return &it->second;
    }
    return nullptr;
  }

  // Stores the value under (hash of the key, key); returns the value it replaced.
  std::optional<V> insert(K key, V value) {
    const uint64_t h = hash_of(key);
    auto it = tree_.find(Probe{h, &key});
    if (it != tree_.end()) return std::exchange(it->second, std::move(value));
    tree_.emplace(HashedKey{h, std::move(key)}, std::move(value));
    return std::nullopt;
  }

  // Removes the entry of an equal key; returns its value.
  std::optional<V> remove(const K& key) {
    auto it = tree_.find(Probe{hash_of(key), &key});
    if (it == tree_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    tree_.erase(it);
    return out;
  }

  // Removes the first entry of hash `h` whose value satisfies `pred` (an identity test
  // when the key is not at hand); returns whether one was removed.
  template <class Pred>
  bool remove_in_hash(uint64_t h, Pred&& pred) {
    for (auto it = tree_.lower_bound(Probe{h, nullptr}); it != tree_.end(); ++it) {
      if (it->first.hash != h) return false;
      if (pred(std::as_const(it->second))) {
        tree_.erase(it);
        return true;
      }
    }
    return false;
  }

  // Removes every entry for which `pred(key, value)` holds, handing each value to `out`.
  template <class Pred, class Out>
  void remove_if(Pred&& pred, Out&& out) {
    for (auto it = tree_.begin(); it != tree_.end();) {
      if (pred(std::as_const(it->first.key), std::as_const(it->second))) {
        out(std::move(it->second));
        it = tree_.erase(it);
      } else {
        ++it;
      }
    }
  }

  size_t len() const { return tree_.size(); }
  bool is_empty() const { return tree_.empty(); }
  void clear() { tree_.clear(); }
  const_iterator begin() const { return tree_.begin(); }
  const_iterator end() const { return tree_.end(); }

 private:
  Tree tree_;
};

// A process-wide cache of shared resources keyed by K. A handle counts as a holder of its
// resource; when the last handle outside the map is released, the entry leaves the map
// and the resource is marked removed. Lookups, inserts and removals hold the map's tiny
// lock for the length of one walk.
template <class K, class R, class Hash = Fnv1aKeyHash, class Less = std::less<K>>
class HashBoostCache {
  struct Res {
    Res(R v, uint64_t h) : value(std::move(v)), key_hash(h) {}
    R value;
    uint64_t key_hash;
    // Handles outside the map. Raised only under the map's lock, so a release that brings
    // it to zero can tell, under the lock, whether a lookup took a new handle meanwhile.
    std::atomic<uint64_t> handles{0};
    std::atomic<bool> removed{false};
  };
  using Map = HashBoostBTreeMap<K, std::shared_ptr<Res>, Hash, Less>;

 public:
  class Handle {
   public:
    Handle(const Handle& o) : cache_(o.cache_), res_(o.res_) {
      res_->handles.fetch_add(1, std::memory_order_relaxed);
    }
    Handle(Handle&& o) noexcept = default;
    Handle& operator=(Handle o) noexcept {
      std::swap(cache_, o.cache_);
      std::swap(res_, o.res_);
      return *this;
    }
    ~Handle() {
      if (res_) cache_->release(*res_);
    }

    const R& operator*() const { return res_->value; }
    const R* operator->() const { return &res_->value; }
    // Set once the resource's entry has left the map.
    bool removed() const { return res_->removed.load(std::memory_order_acquire); }
    // The hash of the entry's key, and the resource's identity.
    uint64_t hash() const { return res_->key_hash; }
    const void* identity() const { return res_.get(); }
    // The same resource (identity, not equal value).
    friend bool operator==(const Handle& a, const Handle& b) { return a.res_ == b.res_; }

   private:
    friend class HashBoostCache;
    // Takes one count that the caller already added.
    Handle(HashBoostCache* cache, std::shared_ptr<Res> res) : cache_(cache), res_(std::move(res)) {}
    HashBoostCache* cache_;
    std::shared_ptr<Res> res_;
  };

  HashBoostCache() = default;
  HashBoostCache(const HashBoostCache&) = delete;
  HashBoostCache& operator=(const HashBoostCache&) = delete;

  // A new handle to the resource cached under an equal key, or nullopt.
  std::optional<Handle> get(const K& key) {
    auto g = map_.lock();
    const std::shared_ptr<Res>* res = g->find(key);
    if (res == nullptr) return std::nullopt;
    (*res)->handles.fetch_add(1, std::memory_order_relaxed);
    return Handle(this, *res);
  }

  // Caches the resource under the key and returns the first handle to it. A resource
  // cached under an equal key before leaves the map and is marked removed.
  Handle insert(K key, R value) {
    auto res = std::make_shared<Res>(std::move(value), Map::hash_of(key));
    res->handles.store(1, std::memory_order_relaxed);
    std::optional<std::shared_ptr<Res>> old;
    {
      auto g = map_.lock();
      old = g->insert(std::move(key), res);
      if (old) (*old)->removed.store(true, std::memory_order_release);
    }
    return Handle(this, std::move(res));
  }

  // Takes every entry out whose (key, resource) satisfies `pred` and marks it removed, so
  // that its handles no longer touch the map; the entries are released after the lock.
  template <class Pred>
  size_t remove_where(Pred&& pred) {
    std::vector<std::shared_ptr<Res>> gone;
    {
      auto g = map_.lock();
      g->remove_if([&](const K& k, const std::shared_ptr<Res>& r) { return pred(k, r->value); },
                   [&](std::shared_ptr<Res> r) {
                     r->removed.store(true, std::memory_order_release);
                     gone.push_back(std::move(r));
                   });
    }
    return gone.size();
  }

  size_t len() { return map_.lock()->len(); }

 private:
  void release(Res& res) {
    if (res.handles.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (res.removed.load(std::memory_order_acquire)) return;
    auto g = map_.lock();
    if (res.handles.load(std::memory_order_acquire) != 0 ||
        res.removed.load(std::memory_order_acquire)) {
      return;
    }
    res.removed.store(true, std::memory_order_release);
    g->remove_in_hash(res.key_hash, [&](const std::shared_ptr<Res>& v) { return v.get() == &res; });
  }

  TinyLockRaw<Map> map_;
};

}  // namespace orblib
