// The process-wide registry that gives every opener of one collection the same shared
// object: a map from (box, type key) to one SingletonColl, guarded by a spin lock held for
// one lookup or insertion only. A box is named by the identity of its shared DBBox record;
// an entry holds that record, so the identity is never reused by another box while the
// entry lives (for the process). Nothing an entry holds keeps a database alive.
//
// It also knows which boxes the open collections hold as parts (a loose list's free-slot
// map, a bytes list's row index and free-information map, a schema's items): a record that
// names a box another collection already holds is damage, and opening it would let two
// collections edit one box (a shared map's editor waits for itself).
//
//   auto got = collection_rw_lock::intern(SingletonColl(std::make_shared<Inner>(...)), box,
//                                         kFixedBytesListKey);   // DBResult<SingletonColl<Inner>>
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "orbdb/db_structure/db_box.h"
#include "orbdb/db_types/db_err.h"
#include "orblib/common/debug_text.h"

namespace orbdb {

// The type keys of the collections' shared objects.
inline constexpr uint16_t kLooseListKey = 0;
inline constexpr uint16_t kBytesListCoreKey = 2;
inline constexpr uint16_t kBTreeMapKey = 3;
inline constexpr uint16_t kFixedBytesListKey = 5;
inline constexpr uint16_t kBoxWithMetaKey = 8;

// A shared handle to a registered collection object; copies share it.
template <class T>
class SingletonColl {
 public:
  explicit SingletonColl(std::shared_ptr<T> v) : v_(std::move(v)) {}
  T& operator*() const { return *v_; }
  T* operator->() const { return v_.get(); }
  const std::shared_ptr<T>& ptr() const { return v_; }
  friend bool operator==(const SingletonColl& a, const SingletonColl& b) { return a.v_ == b.v_; }
  void debug_fmt(std::string& out) const {
    orblib::DebugStruct(out, "SingletonColl").field("v", *v_).finish();
  }

 private:
  std::shared_ptr<T> v_;
};

namespace collection_rw_lock {

namespace detail {
// One address per handle type: the type identity stored with an entry.
template <class T>
inline constexpr char kTypeTag = 0;

struct Found {
  std::shared_ptr<void> obj;
  bool other_type = false;
};
// Under the registry's lock: the entry's object (or other_type), else inserts `given` when
// it is set and returns it.
Found find_or_insert(const std::shared_ptr<DBBox>& box, uint16_t key, const void* type,
                     std::shared_ptr<void> given);
DBErr duplicated();
}  // namespace detail

// The registered handle, nothing when the key is free, "Type key duplicated" when an
// object of another type is registered under it.
template <class T>
DBResult<std::optional<SingletonColl<T>>> lookup(const std::shared_ptr<DBBox>& box, uint16_t key) {
  auto f = detail::find_or_insert(box, key, &detail::kTypeTag<T>, nullptr);
  if (f.other_type) return std::unexpected(detail::duplicated());
  if (!f.obj) return std::optional<SingletonColl<T>>{};
  return std::optional(SingletonColl<T>(std::static_pointer_cast<T>(std::move(f.obj))));
}

// Registers `given` when the key is free; otherwise drops it and returns the registered
// handle (or "Type key duplicated").
template <class T>
DBResult<SingletonColl<T>> intern(SingletonColl<T> given, const std::shared_ptr<DBBox>& box,
                                  uint16_t key) {
  auto f = detail::find_or_insert(box, key, &detail::kTypeTag<T>, given.ptr());
  if (f.other_type) return std::unexpected(detail::duplicated());
  return SingletonColl<T>(std::static_pointer_cast<T>(std::move(f.obj)));
}

// What a box is to the collection whose record names it.
enum class PartRole : uint8_t { FreeSlotMap, RowIndex, FreeInfoMap, SchemaItem };

struct PartHolder {
  BoxId owner = 0;
  PartRole role = PartRole::FreeSlotMap;
  uint32_t item = 0;  // tells a schema's items apart, else 0
  friend bool operator==(const PartHolder&, const PartHolder&) = default;
};

// Records that the record of the collection in `owner` names `part` in a role (and lets go
// of the box it named there before: a converted index). Returns the holder already
// recorded when it is another one; then nothing changes.
std::optional<PartHolder> claim(const std::shared_ptr<DBBox>& owner, PartRole role, uint32_t item,
                                const std::shared_ptr<DBBox>& part);

// "the free-slot map" and so on, for messages.
std::string_view role_name(PartRole role);

// Forgets every entry: for tests that reuse boxes across cases.
void reset_for_tests();
// Entries held.
size_t size();

}  // namespace collection_rw_lock
}  // namespace orbdb
