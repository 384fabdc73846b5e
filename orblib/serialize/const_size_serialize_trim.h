// An integer kept in its low N bytes: the stored form is the first N bytes of its
// little-endian encoding. Writing refuses a value whose dropped bytes are not all zero.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orblib/serialize/const_size_serialize.h"

namespace orblib {

// N is below sizeof(T), so at least one byte is dropped and the overflow check in the codec has
// something to test.
template <size_t N, std::unsigned_integral T>
requires(N < sizeof(T)) struct CSSerializeTrim {
  // May hold a value too wide for N bytes; that shows only when it is written.
  T value = 0;
  friend bool operator==(const CSSerializeTrim&, const CSSerializeTrim&) = default;
};

template <size_t N, class T>
struct TypeName<CSSerializeTrim<N, T>> {
  static std::string_view name() {
    // Static, so the returned view stays valid; the text is built once for each N and T.
    static const std::string n = fmt::format(
        "orblib::serialize::const_size_serialize_trim::CSSerializeTrim<{}, {}>", N, type_name<T>());
    return n;
  }
};

template <size_t N, class T>
struct CSCodec<CSSerializeTrim<N, T>> {
  static constexpr size_t SIZE = N;

  static CSResult<void> serialize_to(const CSSerializeTrim<N, T>& v, std::span<uint8_t> out) {
    if (out.size() != SIZE) {
      return std::unexpected(
          CSSerializeErr::unexpected_buf_end(type_name<CSSerializeTrim<N, T>>()));
    }
    std::array<uint8_t, sizeof(T)> full{};
    cs_detail::store_le(v.value, full.data());
    // The dropped bytes are tested before the copy, so a refused value leaves out untouched. With
    // N = 4, 1 << 32 fails at full[4].
    for (size_t i = N; i < sizeof(T); ++i) {
      if (full[i] != 0) {
        return std::unexpected(CSSerializeErr::msg(fmt::format(
            "CSSerializeStrim serialize on {} (SIZE: {}) overflowed, not all trimed byte is 0: "
            "[{}]",
            type_name<T>(), N, fmt::join(full, ", "))));
      }
    }
    std::memcpy(out.data(), full.data(), N);
    return {};
  }

  static CSResult<CSSerializeTrim<N, T>> deserialize_from(std::span<const uint8_t> in) {
    if (in.size() < SIZE) {
      return std::unexpected(
          CSSerializeErr::unexpected_data_end(type_name<CSSerializeTrim<N, T>>()));
    }
    // The zero fill supplies the dropped high bytes, so a value read here can always be written
    // again.
    std::array<uint8_t, sizeof(T)> full{};
    std::memcpy(full.data(), in.data(), N);
    return CSSerializeTrim<N, T>{cs_detail::load_le<T>(full.data())};
  }
};

}  // namespace orblib
