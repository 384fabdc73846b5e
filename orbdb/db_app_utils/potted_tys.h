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
//   co_await reg->load(list, view);               // at open: every registered row decoded
//
// A type that declares `static R deserialize(std::span<const uint8_t>)` (R has value() and
// error().to_string(), as a PotResult) can be read back by `load`.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_iter.h"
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

// A type `load` can read back: its stored bytes decode into a value or a failure with a text.
template <class T>
concept PottedDecodable = PottedType<T> && requires(std::span<const uint8_t> b) {
  { T::deserialize(b).has_value() } -> std::convertible_to<bool>;
  { T::deserialize(b).error().to_string() } -> std::convertible_to<std::string>;
  { std::move(*T::deserialize(b)) } -> std::convertible_to<T>;
};

// A value as the registry holds it: its type's identity and the value behind it.
struct PottedValue {
  const void* tag = nullptr;
  std::shared_ptr<const void> value;
};

// Published after a set: the registry, the row and the type's key.
struct PottedTysChange {
  std::shared_ptr<PottedTys> registry;
  uint32_t id = 0;
  PottedKey key;
};

inline constexpr std::string_view kPottedNotRegistered = "PottedTys set on not exist id";
inline constexpr std::string_view kPottedNoValue = "Config value not set";
inline constexpr std::string_view kPottedTypeMismatch = "PottedTys type not match";

class PottedTys : public std::enable_shared_from_this<PottedTys> {
 public:
  static std::shared_ptr<PottedTys> create() { return std::shared_ptr<PottedTys>(new PottedTys()); }
  // The process-wide channel of change events.
  static const std::shared_ptr<orblib::TaskEvent<PottedTysChange>>& changes();

  // T keeps row `id`; a key or a row that is taken already is refused. A decodable type
  // gets its decoder, which `load` uses.
  template <PottedType T>
  orblib::Result<void> register_type(uint32_t id) {
    Decoder decode = nullptr;
    if constexpr (PottedDecodable<T>) decode = &decode_erased<T>;
    return register_key(T::kPottedKey, id, &kTag<T>, decode);
  }

  // The type-erased form of T's values, and T's value back out of it (none for another type).
  template <PottedType T>
  static PottedValue erase(T value) {
    return PottedValue{&kTag<T>, std::make_shared<const T>(std::move(value))};
  }
  template <PottedType T>
  static std::shared_ptr<const T> unerase(const PottedValue& v) {
    if (v.tag != &kTag<T>) return nullptr;
    return std::static_pointer_cast<const T>(v.value);
  }

  // Reads every row of `list` that a decodable registered type owns into the registry's
  // values. Rows of other types (or of none) are left alone, and an empty row is a type
  // whose row was only padded, so it keeps no value. A row that does not decode fails the
  // whole load with the decoder's text and changes no value.
  template <BoxContext C>
  orblib::Future<orblib::Result<void>> load(BytesListCore list, C& ctx) {
    auto itf = list.val_iter(ctx);
    auto it = co_await itf;
    if (!it) co_return std::unexpected(orblib::Error(it.error()));
    const std::map<uint32_t, std::pair<PottedKey, Reg>> by_row = regs_by_row();
    std::vector<std::pair<PottedKey, Cfg>> found;
    while (true) {
      auto nf = it->next(ctx);
      auto n = co_await nf;
      if (!n) co_return std::unexpected(orblib::Error(n.error()));
      if (!*n) break;
      const auto& [row, bytes] = **n;
      if (row > UINT32_MAX || bytes.empty()) continue;
      auto r = by_row.find(static_cast<uint32_t>(row));
      if (r == by_row.end() || r->second.second.decode == nullptr) continue;
      auto value = r->second.second.decode(bytes);
      if (!value) co_return std::unexpected(std::move(value).error());
      found.emplace_back(r->second.first, Cfg{r->second.second.tag, std::move(*value)});
    }
    auto v = cfgs_.lock();
    for (auto& [key, cfg] : found) (*v)[key] = std::move(cfg);
    co_return orblib::Result<void>{};
  }
  // The current value of T (registered or not).
  template <PottedType T>
  void set_cfg(T value) {
    auto v = cfgs_.lock();
    (*v)[T::kPottedKey] = Cfg{&kTag<T>, std::make_shared<const T>(std::move(value))};
  }
  // Forgets T's current value (a failed store puts back "none"); its row stays as stored.
  template <PottedType T>
  void clear_cfg() {
    auto v = cfgs_.lock();
    v->erase(T::kPottedKey);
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

  using Decoder = orblib::Result<std::shared_ptr<const void>> (*)(std::span<const uint8_t>);
  struct Reg {
    uint32_t id;
    const void* tag;
    Decoder decode = nullptr;
  };

  template <PottedDecodable T>
  static orblib::Result<std::shared_ptr<const void>> decode_erased(std::span<const uint8_t> b) {
    auto r = T::deserialize(b);
    if (!r) return std::unexpected(orblib::Error(r.error().to_string()));
    return std::shared_ptr<const void>(std::make_shared<const T>(std::move(*r)));
  }
  struct Cfg {
    const void* tag = nullptr;
    std::shared_ptr<const void> value;
  };

  PottedTys() = default;

  orblib::Result<void> register_key(PottedKey key, uint32_t id, const void* tag, Decoder decode);
  std::map<uint32_t, std::pair<PottedKey, Reg>> regs_by_row() const;
  orblib::Result<uint32_t> registered(PottedKey key, const void* tag) const;
  // Row `id` of the list set to `bytes`, the missing rows up to it pushed empty first.
  static orblib::Future<DBResult<void>> write_row(BytesListCore list, DBContextWriteView& ctx,
                                                  uint32_t id, std::vector<uint8_t> bytes);

  mutable orblib::TinyLockRaw<std::map<PottedKey, Reg>> regs_;
  mutable orblib::TinyLockRaw<std::map<PottedKey, Cfg>> cfgs_;
};

}  // namespace orbdb
