// Variable-length records: fields in declaration order with no tags, lengths or padding.
// u32 and u64 are varints, u8 and bool one byte, an optional value a presence byte (1 or 0)
// followed by the value when present, any other const-size type its SIZE bytes as is, and a
// record its fields one after the other.
//
//   struct HeadMeta {
//     uint32_t ver; uint64_t len; std::optional<uint64_t> backup;
//     ORB_SELF_COMPRESS_FIELDS(ver, len, backup)
//   };
//   std::vector<uint8_t> buf;
//   ORB_TRY(orblib::write_self_compressed(buf, meta));
//   orblib::ReadCursor cur{buf};
//   HeadMeta back = ORB_TRY(orblib::read_self_compressed<HeadMeta>(cur));
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <vector>

#include "orblib/serialize/const_size_serialize.h"
#include "orblib/serialize/varint.h"

namespace orblib {

// A byte slice and a read position inside it.
struct ReadCursor {
  std::span<const uint8_t> data;
  size_t pos = 0;
  std::span<const uint8_t> rest() const { return data.subspan(std::min(pos, data.size())); }
};

template <class T>
struct SCCodec;

template <class T>
concept SelfCompressData = requires(const T& v, std::span<uint8_t> out, ReadCursor& cur) {
  { SCCodec<T>::MAX_SIZE } -> std::convertible_to<size_t>;
  { SCCodec<T>::write(v, out) } -> std::same_as<CSResult<size_t>>;
  { SCCodec<T>::read(cur) } -> std::same_as<CSResult<T>>;
};

namespace sc_detail {

template <class T>
concept Record = requires(const T& c, T& m) {
  c.orb_sc_fields();
  m.orb_sc_fields();
};

template <class Tuple>
struct FieldsMax;
template <class... Fs>
struct FieldsMax<std::tuple<Fs...>> {
  static constexpr size_t value = (SCCodec<std::remove_cvref_t<Fs>>::MAX_SIZE + ... + 0);
};

template <class T>
struct VarintField {
  static constexpr size_t MAX_SIZE = sizeof(T) == 4 ? varint::kMaxLenU32 : varint::kMaxLenU64;
  static CSResult<size_t> write(T v, std::span<uint8_t> out) {
    if constexpr (sizeof(T) == 4) {
      return varint::write_u32(v, out);
    } else {
      return varint::write_u64(v, out);
    }
  }
  static CSResult<T> read(ReadCursor& cur) {
    auto r = [&] {
      if constexpr (sizeof(T) == 4) {
        return varint::read_u32(cur.rest());
      } else {
        return varint::read_u64(cur.rest());
      }
    }();
    if (!r) return std::unexpected(std::move(r).error());
    cur.pos += r->len;
    return r->value;
  }
};

}  // namespace sc_detail

template <>
struct SCCodec<uint32_t> : sc_detail::VarintField<uint32_t> {};
template <>
struct SCCodec<uint64_t> : sc_detail::VarintField<uint64_t> {};

// Every other const-size type (u8, bool, u16, enumerations, fixed records) as its bytes.
template <class T>
requires(ConstSizeSerialize<T> && !std::same_as<T, uint32_t> && !std::same_as<T, uint64_t> &&
         !sc_detail::Record<T>) struct SCCodec<T> {
  static constexpr size_t MAX_SIZE = CSCodec<T>::SIZE;
  static CSResult<size_t> write(const T& v, std::span<uint8_t> out) {
    if (out.size() < MAX_SIZE)
      return std::unexpected(CSSerializeErr::unexpected_buf_end(type_name<T>()));
    if (auto r = CSCodec<T>::serialize_to(v, out.first(MAX_SIZE)); !r) {
      return std::unexpected(std::move(r).error());
    }
    return MAX_SIZE;
  }
  static CSResult<T> read(ReadCursor& cur) {
    auto r = CSCodec<T>::deserialize_from(cur.rest());
    if (!r) return std::unexpected(std::move(r).error());
    cur.pos += MAX_SIZE;
    return r;
  }
};

template <class T>
requires SelfCompressData<T>
struct SCCodec<std::optional<T>> {
  static constexpr size_t MAX_SIZE = 1 + SCCodec<T>::MAX_SIZE;
  static CSResult<size_t> write(const std::optional<T>& v, std::span<uint8_t> out) {
    auto n = SCCodec<bool>::write(v.has_value(), out);
    if (!n || !v) return n;
    auto m = SCCodec<T>::write(*v, out.subspan(*n));
    if (!m) return m;
    return *n + *m;
  }
  static CSResult<std::optional<T>> read(ReadCursor& cur) {
    const size_t start = cur.pos;
    auto present = SCCodec<bool>::read(cur);
    if (!present) return std::unexpected(std::move(present).error());
    if (!*present) return std::optional<T>{};
    auto v = SCCodec<T>::read(cur);
    if (!v) {
      cur.pos = start;
      return std::unexpected(std::move(v).error());
    }
    return std::optional<T>(std::move(*v));
  }
};

template <sc_detail::Record T>
struct SCCodec<T> {
  using Fields = decltype(std::declval<const T&>().orb_sc_fields());
  static constexpr size_t MAX_SIZE = sc_detail::FieldsMax<Fields>::value;

  static CSResult<size_t> write(const T& v, std::span<uint8_t> out) {
    CSResult<size_t> total = 0;
    std::apply(
        [&](const auto&... f) { ((total.has_value() ? (void)add(total, f, out) : (void)0), ...); },
        v.orb_sc_fields());
    return total;
  }

  static CSResult<T> read(ReadCursor& cur) {
    T v{};
    CSResult<void> r;
    std::apply(
        [&](auto&... f) { ((r.has_value() ? (void)(r = read_field(f, cur)) : (void)0), ...); },
        v.orb_sc_fields());
    if (!r) return std::unexpected(std::move(r).error());
    return v;
  }

 private:
  template <class F>
  static void add(CSResult<size_t>& total, const F& f, std::span<uint8_t> out) {
    auto n = SCCodec<F>::write(f, out.subspan(*total));
    if (!n) {
      total = std::unexpected(std::move(n).error());
    } else {
      *total += *n;
    }
  }
  template <class F>
  static CSResult<void> read_field(F& f, ReadCursor& cur) {
    auto r = SCCodec<F>::read(cur);
    if (!r) return std::unexpected(std::move(r).error());
    f = std::move(*r);
    return {};
  }
};

// Appends v's encoding to `buf`. On failure the buffer may hold part of the record past
// its previous length; the caller discards or rewrites it.
template <SelfCompressData T>
CSResult<void> write_self_compressed(std::vector<uint8_t>& buf, const T& v) {
  const size_t start = buf.size();
  buf.resize(start + SCCodec<T>::MAX_SIZE);
  auto n = SCCodec<T>::write(v, std::span(buf).subspan(start));
  if (!n) return std::unexpected(std::move(n).error());
  buf.resize(start + *n);
  return {};
}

// Decodes a T at the cursor and moves the cursor past it. A failing field leaves the
// cursor where that field began.
template <SelfCompressData T>
CSResult<T> read_self_compressed(ReadCursor& cur) {
  return SCCodec<T>::read(cur);
}

}  // namespace orblib

// Inside a struct: declares its self-compressed layout as the listed fields, in order.
#define ORB_SELF_COMPRESS_FIELDS(...) \
  auto orb_sc_fields() const {        \
    return std::tie(__VA_ARGS__);     \
  }                                   \
  auto orb_sc_fields() {              \
    return std::tie(__VA_ARGS__);     \
  }
