// Typed records in one bytes list: each registered value type owns a fixed row of the list
// and is known by a 128-bit key the type declares (kPottedKey). The registry keeps the
// current value of each type; set writes that value, in the type's own self-describing
// encoding (orblib/serialize/pot.h), into its row and announces the change from the worker
// pool.
//
//   struct ExtraDirs {
//     static constexpr PottedKey kPottedKey{0x5f2c'0d1e'9a40'11ee, 0x8c3a'0242'ac12'0002};
//     std::vector<uint8_t> serialize() const;
//   };
//   auto reg = PottedTys::create();
//   reg->register_type<ExtraDirs>(3);
//   reg->set_cfg(ExtraDirs{...});
//   co_await reg->set<ExtraDirs>(list, view);   // row 3; then one PottedTysChange event
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"
#include "orblib/common/error.h"
#include "orblib/event/task_event.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"

namespace orbdb {

class DBContextWriteView;
class PottedTys;

struct PottedKey {
  uint64_t hi = 0;
  uint64_t lo = 0;
  friend auto operator<=>(const PottedKey&, const PottedKey&) = default;
};

// A value type the registry can keep: its key, and its encoding (plain bytes, or a result
// when encoding can fail).
template <class T>
concept PottedType = requires(const T& v) {
  { T::kPottedKey } -> std::convertible_to<PottedKey>;
  v.serialize();
};

// Published after a set: the registry, the row and the type's key.
struct PottedTysChange {
  std::shared_ptr<PottedTys> registry;
  uint32_t id = 0;
  PottedKey key;
};

inline constexpr std::string_view kPottedNotRegistered = "PottedTys set on not exist id";
inline constexpr std::string_view kPottedNoValue = "Config value not set";

class PottedTys : public std::enable_shared_from_this<PottedTys> {
 public:
  static std::shared_ptr<PottedTys> create() { return std::shared_ptr<PottedTys>(new PottedTys()); }
  // The process-wide channel of change events.
  static const std::shared_ptr<orblib::TaskEvent<PottedTysChange>>& changes();

  // T keeps row `id`; a key or a row that is taken already is refused.
  template <PottedType T>
  orblib::Result<void> register_type(uint32_t id) {
    return register_key(T::kPottedKey, id, &kTag<T>);
  }
  // The current value of T (registered or not).
  template <PottedType T>
  void set_cfg(T value) {
    auto v = cfgs_.lock();
    (*v)[T::kPottedKey] = Cfg{&kTag<T>, std::make_shared<const T>(std::move(value))};
  }
  // The current value of T; none when unset or when another type holds its key.
  template <PottedType T>
  std::shared_ptr<const T> find_cfg() const {
    auto v = cfgs_.lock();
    auto it = v->find(T::kPottedKey);
    if (it == v->end() || it->second.tag != &kTag<T>) return nullptr;
    return std::static_pointer_cast<const T>(it->second.value);
  }
  // find_cfg, or "Config value not set".
  template <PottedType T>
  orblib::Result<std::shared_ptr<const T>> get_cfg() const {
    auto v = find_cfg<T>();
    if (!v) return std::unexpected(orblib::Error(std::string(kPottedNoValue)));
    return v;
  }

  // Writes T's current value into its row of `list` (rows before it that do not exist yet
  // are made empty), then queues the change event on the worker pool. An unregistered type
  // is "PottedTys set on not exist id" and changes nothing.
  template <PottedType T>
  orblib::Future<orblib::Result<void>> set(BytesListCore list, DBContextWriteView& ctx) {
    auto id = registered(T::kPottedKey, &kTag<T>);
    if (!id) co_return std::unexpected(std::move(id).error());
    auto value = get_cfg<T>();
    if (!value) co_return std::unexpected(std::move(value).error());
    orblib::Result<std::vector<uint8_t>> bytes = (*value)->serialize();
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    auto wf = write_row(std::move(list), ctx, *id, std::move(*bytes));
    auto w = co_await wf;
    if (!w) co_return std::unexpected(orblib::Error(w.error()));
    changes()->send_in_pool(PottedTysChange{shared_from_this(), *id, T::kPottedKey});
    co_return orblib::Result<void>{};
  }

 private:
  template <class T>
  static constexpr char kTag = 0;  // one address per type: what a key's type is checked by

  struct Reg {
    uint32_t id;
    const void* tag;
  };
  struct Cfg {
    const void* tag = nullptr;
    std::shared_ptr<const void> value;
  };

  PottedTys() = default;

  orblib::Result<void> register_key(PottedKey key, uint32_t id, const void* tag);
  orblib::Result<uint32_t> registered(PottedKey key, const void* tag) const;
  // Row `id` of the list set to `bytes`, the missing rows up to it pushed empty first.
  static orblib::Future<DBResult<void>> write_row(BytesListCore list, DBContextWriteView& ctx,
                                                  uint32_t id, std::vector<uint8_t> bytes);

  mutable orblib::TinyLockRaw<std::map<PottedKey, Reg>> regs_;
  mutable orblib::TinyLockRaw<std::map<PottedKey, Cfg>> cfgs_;
};

}  // namespace orbdb
