#include "orbdb/db_collections/types/collection_rw_lock.h"

#include <unordered_map>

#include "orblib/sync/tiny_lock.h"

namespace orbdb::collection_rw_lock {

namespace {

struct Key {
  const DBBox* box;
  uint16_t type_key;
  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyHash {
  size_t operator()(const Key& k) const {
    const auto p = reinterpret_cast<uintptr_t>(k.box);
    return std::hash<uintptr_t>{}(p ^ (static_cast<uintptr_t>(k.type_key) << 48));
  }
};

struct Entry {
  std::shared_ptr<DBBox> box;  // keeps the key's identity from being reused
  const void* type;
  std::shared_ptr<void> obj;
};

using Map = std::unordered_map<Key, Entry, KeyHash>;

orblib::TinyLockRaw<Map>& registry() {
  static auto* r = new orblib::TinyLockRaw<Map>();
  return *r;
}

}  // namespace

namespace detail {

Found find_or_insert(const std::shared_ptr<DBBox>& box, uint16_t key, const void* type,
                     std::shared_ptr<void> given) {
  // The entry dropped by a reset goes outside the lock.
  std::shared_ptr<void> keep;
  auto map = registry().lock();
  const Key k{box.get(), key};
  auto it = map->find(k);
  if (it != map->end()) {
    if (it->second.type != type) return {nullptr, true};
    keep = std::move(given);
    return {it->second.obj, false};
  }
  if (!given) return {nullptr, false};
  map->emplace(k, Entry{box, type, given});
  return {std::move(given), false};
}

DBErr duplicated() {
  return DBErr::err(orblib::Error("Type key duplicated"));
}

}  // namespace detail

void reset_for_tests() {
  Map old;
  {
    auto map = registry().lock();
    old.swap(*map);
  }
}

size_t size() {
  return registry().lock()->size();
}

}  // namespace orbdb::collection_rw_lock
