// Fixed-size binary records: every type has a constant byte size SIZE, writes itself into
// exactly SIZE bytes and reads itself from the first SIZE bytes of a slice. Integers and
// floats are little-endian, bool is one byte (0 or 1), enumerations are their integer
// value, and a record is its fields in declaration order with no padding, tag or length.
//
//   struct BoxInfoPiece {
//     uint32_t id; uint64_t pos; DBBoxDataType ty;
//     ORB_CONST_SIZE_FIELDS(id, pos, ty)
//   };
//   template <> struct orblib::TypeName<BoxInfoPiece> { ... };   // names it in errors
//   auto bytes = orblib::cs::to_bytes(piece);                    // std::array<uint8_t, 14>
//   auto back = orblib::cs::deserialize_from<BoxInfoPiece>(bytes);
//
// An enumeration takes part once it specialises CSEnumInfo (its short name, used in the
// TryFromPrimitive text, and the test for its valid values) and TypeName.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "orblib/common/debug_text.h"
#include "orblib/common/fatal.h"
#include "orblib/common/type_name.h"
#include "orblib/serialize/cs_serialize_err.h"

namespace orblib {

template <class T>
using CSResult = std::expected<T, CSSerializeErr>;

ORB_PRIMITIVE_TYPE_NAME(std::monostate, "()");

// The coding of one type; specialised below for primitives, enumerations and records.
template <class T>
struct CSCodec;

// Enumerations with an integer representation specialise this:
//   template <> struct CSEnumInfo<CompressMethod> {
//     static constexpr std::string_view short_name = "CompressMethod";
//     static constexpr bool is_valid(uint8_t v) { return v <= 5; }
//   };
template <class E>
struct CSEnumInfo;

template <class T>
concept ConstSizeSerialize = requires(const T& v, std::span<uint8_t> out,
                                      std::span<const uint8_t> in) {
  { CSCodec<T>::SIZE } -> std::convertible_to<size_t>;
  { CSCodec<T>::serialize_to(v, out) } -> std::same_as<CSResult<void>>;
  { CSCodec<T>::deserialize_from(in) } -> std::same_as<CSResult<T>>;
};

namespace cs {

template <ConstSizeSerialize T>
inline constexpr size_t size_of = CSCodec<T>::SIZE;

// Writes v into `out`, which must be exactly SIZE bytes (otherwise UnexpectedBufEnd).
template <ConstSizeSerialize T>
CSResult<void> serialize_to(const T& v, std::span<uint8_t> out) {
  if (out.size() != size_of<T>)
    return std::unexpected(CSSerializeErr::unexpected_buf_end(type_name<T>()));
  return CSCodec<T>::serialize_to(v, out);
}

// Reads a value from the first SIZE bytes of `data`; the rest is ignored. Shorter data fails
// with UnexpectedDataEnd naming T, before any field is read.
template <ConstSizeSerialize T>
CSResult<T> deserialize_from(std::span<const uint8_t> data) {
  return CSCodec<T>::deserialize_from(data);
}

// The SIZE bytes of v. A value that cannot be written is a broken invariant of the caller.
template <ConstSizeSerialize T>
std::array<uint8_t, size_of<T>> to_bytes(const T& v) {
  std::array<uint8_t, size_of<T>> out{};
  auto r = CSCodec<T>::serialize_to(v, out);
  if (!r) ORB_FATAL("to_bytes failed: {}", to_debug(r.error()));
  return out;
}

// Grows `buf` by SIZE bytes and writes v into the new tail.
template <ConstSizeSerialize T>
CSResult<void> append(std::vector<uint8_t>& buf, const T& v) {
  const size_t start = buf.size();
  buf.resize(start + size_of<T>);
  return CSCodec<T>::serialize_to(v, std::span(buf).subspan(start, size_of<T>));
}

// Integer and float writers: `out` must be exactly the value's width.
CSResult<void> write_u8(std::span<uint8_t> out, uint8_t v);
CSResult<void> write_u16(std::span<uint8_t> out, uint16_t v);
CSResult<void> write_u32(std::span<uint8_t> out, uint32_t v);
CSResult<void> write_u64(std::span<uint8_t> out, uint64_t v);
CSResult<void> write_f32(std::span<uint8_t> out, float v);

}  // namespace cs

namespace cs_detail {

template <class T>
void store_le(T v, uint8_t* p) {
  using U = std::make_unsigned_t<T>;
  auto u = static_cast<U>(v);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

template <class T>
T load_le(const uint8_t* p) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  return static_cast<T>(u);
}

template <class T>
concept Record = requires(const T& c, T& m) {
  c.orb_cs_fields();
  m.orb_cs_fields();
};

template <class Tuple>
struct FieldsSize;
template <class... Fs>
struct FieldsSize<std::tuple<Fs...>> {
  static constexpr size_t value = (CSCodec<std::remove_cvref_t<Fs>>::SIZE + ... + 0);
};

}  // namespace cs_detail

// Integers (bool aside).
template <class T>
requires(std::is_integral_v<T> && !std::same_as<T, bool>) struct CSCodec<T> {
  static constexpr size_t SIZE = sizeof(T);
  static CSResult<void> serialize_to(T v, std::span<uint8_t> out) {
    if (out.size() != SIZE)
      return std::unexpected(CSSerializeErr::unexpected_buf_end(type_name<T>()));
    cs_detail::store_le(v, out.data());
    return {};
  }
  static CSResult<T> deserialize_from(std::span<const uint8_t> in) {
    if (in.size() < SIZE)
      return std::unexpected(CSSerializeErr::unexpected_data_end(type_name<T>()));
    return cs_detail::load_le<T>(in.data());
  }
};

template <class T>
requires std::is_floating_point_v<T>
struct CSCodec<T> {
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  static constexpr size_t SIZE = sizeof(T);
  static CSResult<void> serialize_to(T v, std::span<uint8_t> out) {
    if (out.size() != SIZE)
      return std::unexpected(CSSerializeErr::unexpected_buf_end(type_name<T>()));
    cs_detail::store_le(std::bit_cast<Bits>(v), out.data());
    return {};
  }
  static CSResult<T> deserialize_from(std::span<const uint8_t> in) {
    if (in.size() < SIZE)
      return std::unexpected(CSSerializeErr::unexpected_data_end(type_name<T>()));
    return std::bit_cast<T>(cs_detail::load_le<Bits>(in.data()));
  }
};

template <>
struct CSCodec<bool> {
  static constexpr size_t SIZE = 1;
  static CSResult<void> serialize_to(bool v, std::span<uint8_t> out) {
    ORB_ASSERT(!out.empty(), "bool serialized into an empty slice");
    out[0] = v ? 1 : 0;
    return {};
  }
  static CSResult<bool> deserialize_from(std::span<const uint8_t> in) {
    if (in.empty()) return std::unexpected(CSSerializeErr::unexpected_data_end(type_name<bool>()));
    if (in[0] > 1)
      return std::unexpected(CSSerializeErr::unexpected_byte(type_name<bool>(), in[0]));
    return in[0] == 1;
  }
};

template <>
struct CSCodec<std::monostate> {
  static constexpr size_t SIZE = 0;
  static CSResult<void> serialize_to(std::monostate, std::span<uint8_t>) { return {}; }
  static CSResult<std::monostate> deserialize_from(std::span<const uint8_t>) {
    return std::monostate{};
  }
};

template <class E>
requires(std::is_enum_v<E>&& requires { CSEnumInfo<E>::short_name; }) struct CSCodec<E> {
  using U = std::underlying_type_t<E>;
  static constexpr size_t SIZE = sizeof(U);
  static CSResult<void> serialize_to(E v, std::span<uint8_t> out) {
    return CSCodec<U>::serialize_to(static_cast<U>(v), out);
  }
  static CSResult<E> deserialize_from(std::span<const uint8_t> in) {
    if (in.size() < SIZE)
      return std::unexpected(CSSerializeErr::unexpected_data_end(type_name<E>()));
    const U raw = cs_detail::load_le<U>(in.data());
    if (!CSEnumInfo<E>::is_valid(raw)) {
      if constexpr (std::is_signed_v<U>) {
        return std::unexpected(CSSerializeErr::try_from_primitive(
            fmt::format("No discriminant in enum `{}` matches the value `{}`",
                        CSEnumInfo<E>::short_name, static_cast<int64_t>(raw))));
      } else {
        return std::unexpected(CSSerializeErr::no_discriminant(CSEnumInfo<E>::short_name, raw));
      }
    }
    return static_cast<E>(raw);
  }
};

// Records: the fields listed by ORB_CONST_SIZE_FIELDS, at running offsets.
template <cs_detail::Record T>
struct CSCodec<T> {
  using Fields = decltype(std::declval<const T&>().orb_cs_fields());
  static constexpr size_t SIZE = cs_detail::FieldsSize<Fields>::value;

  static CSResult<void> serialize_to(const T& v, std::span<uint8_t> out) {
    if (out.size() != SIZE)
      return std::unexpected(CSSerializeErr::unexpected_buf_end(type_name<T>()));
    CSResult<void> r;
    size_t off = 0;
    std::apply(
        [&](const auto&... f) {
          // The first failing field ends the write; earlier fields stay written.
          ((r.has_value() ? (r = write_field(f, out, off)) : r), ...);
        },
        v.orb_cs_fields());
    return r;
  }

  static CSResult<T> deserialize_from(std::span<const uint8_t> in) {
    if (in.size() < SIZE)
      return std::unexpected(CSSerializeErr::unexpected_data_end(type_name<T>()));
    T v{};
    CSResult<void> r;
    size_t off = 0;
    std::apply([&](auto&... f) { ((r.has_value() ? (r = read_field(f, in, off)) : r), ...); },
               v.orb_cs_fields());
    if (!r) return std::unexpected(std::move(r).error());
    return v;
  }

 private:
  template <class F>
  static CSResult<void> write_field(const F& f, std::span<uint8_t> out, size_t& off) {
    constexpr size_t n = CSCodec<F>::SIZE;
    auto r = CSCodec<F>::serialize_to(f, out.subspan(off, n));
    off += n;
    return r;
  }
  template <class F>
  static CSResult<void> read_field(F& f, std::span<const uint8_t> in, size_t& off) {
    constexpr size_t n = CSCodec<F>::SIZE;
    auto r = CSCodec<F>::deserialize_from(in.subspan(off, n));
    off += n;
    if (!r) return std::unexpected(std::move(r).error());
    f = std::move(*r);
    return {};
  }
};

}  // namespace orblib

// Inside a struct: declares its const-size layout as the listed fields, in order.
#define ORB_CONST_SIZE_FIELDS(...) \
  auto orb_cs_fields() const {     \
    return std::tie(__VA_ARGS__);  \
  }                                \
  auto orb_cs_fields() {           \
    return std::tie(__VA_ARGS__);  \
  }
