/*
 * One spin lock guards both the shared collection objects and the record of which box is held as
 * whose part. find_or_insert serves the typed lookup and intern templates through untyped pointers
 * plus a type tag, while claim keeps two maps that mirror each other. Objects that may be
 * destroyed by a call are moved into locals that outlive the lock guard, so their destructors run
 * after the lock is released.
 */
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
    // The type key goes into the top 16 bits, which 64-bit user addresses normally leave alike. A
    // collision only costs time, because equality compares both fields.
    return std::hash<uintptr_t>{}(p ^ (static_cast<uintptr_t>(k.type_key) << 48));
  }
};

struct Entry {
  std::shared_ptr<DBBox> box;  // keeps the key's identity from being reused
  // The address of the handle type's kTypeTag. Casting obj back from void is valid only when this
  // matches.
  const void* type;
  std::shared_ptr<void> obj;
};

using Map = std::unordered_map<Key, Entry, KeyHash>;

// A part and the (owner, role, item) that names it; both boxes are kept, so neither
// identity is reused while the claim is recorded.
struct HolderKey {
  const DBBox* owner;
  PartRole role;
  uint32_t item;
  friend bool operator==(const HolderKey&, const HolderKey&) = default;
};
struct HolderKeyHash {
  size_t operator()(const HolderKey& k) const {
    const auto p = reinterpret_cast<uintptr_t>(k.owner);
    // The 32-bit item shifted by 24 ends at bit 55, so it does not overlap the role, which starts
    // at bit 56.
    return std::hash<uintptr_t>{}(p ^ (static_cast<uintptr_t>(k.role) << 56) ^
                                  (static_cast<uintptr_t>(k.item) << 24));
  }
};
struct Claim {
  std::shared_ptr<DBBox> owner;
  std::shared_ptr<DBBox> part;
  PartRole role;
  uint32_t item;
};

// Every value in by_holder is also a key in by_part, whose Claim owns both boxes and so keeps the
// raw pointers valid. A change to one map must be matched in the other.
struct Registry {
  Map colls;
  std::unordered_map<const DBBox*, Claim> by_part;
  std::unordered_map<HolderKey, const DBBox*, HolderKeyHash> by_holder;
};

orblib::TinyLockRaw<Registry>& registry() {
  // The registry is allocated once and not freed, so it stays usable while other static objects
  // are being destroyed.
  static auto* r = new orblib::TinyLockRaw<Registry>();
  return *r;
}

}  // namespace

namespace detail {

Found find_or_insert(const std::shared_ptr<DBBox>& box, uint16_t key, const void* type,
                     std::shared_ptr<void> given) {
  // The entry dropped by a reset goes outside the lock.
  std::shared_ptr<void> keep;
  auto reg = registry().lock();
  Map* map = &reg->colls;
  const Key k{box.get(), key};
  auto it = map->find(k);
  if (it != map->end()) {
    if (it->second.type != type) return {nullptr, true};
    // The first object registered wins; the caller's one is parked in keep, which was declared
    // before the guard and so dies after it.
    keep = std::move(given);
    return {it->second.obj, false};
  }
  // A null object means a plain lookup, which must not insert.
  if (!given) return {nullptr, false};
  map->emplace(k, Entry{box, type, given});
  return {std::move(given), false};
}

DBErr duplicated() {
  return DBErr::err(orblib::Error("Type key duplicated"));
}

}  // namespace detail

std::optional<PartHolder> claim(const std::shared_ptr<DBBox>& owner, PartRole role, uint32_t item,
                                const std::shared_ptr<DBBox>& part) {
  // A claim let go is dropped outside the lock.
  std::optional<Claim> old;
  auto reg = registry().lock();
  const HolderKey hk{owner.get(), role, item};
  if (auto it = reg->by_part.find(part.get()); it != reg->by_part.end()) {
    const Claim& c = it->second;
    // Repeating the same claim is not a conflict, so a collection can be opened again.
    if (c.owner == owner && c.role == role && c.item == item) return std::nullopt;
    return PartHolder{c.owner->id(), c.role, c.item};
  }
  if (auto it = reg->by_holder.find(hk); it != reg->by_holder.end()) {
    // The find is used unchecked because both maps are updated together under the lock.
    auto pit = reg->by_part.find(it->second);
    old = std::move(pit->second);
    reg->by_part.erase(pit);
    it->second = part.get();
  } else {
    reg->by_holder.emplace(hk, part.get());
  }
  reg->by_part.emplace(part.get(), Claim{owner, part, role, item});
  return std::nullopt;
}

std::string_view role_name(PartRole role) {
  switch (role) {
    case PartRole::FreeSlotMap:
      return "free-slot map";
    case PartRole::RowIndex:
      return "row index";
    case PartRole::FreeInfoMap:
      return "free-information map";
    case PartRole::SchemaItem:
      return "item";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast.
  return "part";
}

void reset_for_tests() {
  Registry old;
  {
    // The swap empties the registry under the lock; the old contents are destroyed after this
    // block ends.
    auto reg = registry().lock();
    std::swap(old, *reg);
  }
}

// Counts collection entries only, not part claims.
size_t size() {
  return registry().lock()->colls.size();
}

}  // namespace orbdb::collection_rw_lock
