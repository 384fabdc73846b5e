// Integer and float conversions with a defined result for every input.
//   sat_cast<To>(v):     clamps to To's range; NaN becomes 0 (a plain C++ cast of an
//                        out-of-range float is undefined behaviour).
//   checked_cast<To>(v): the value when it fits exactly, otherwise nullopt.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace orblib {

template <class T>
concept Arithmetic = std::is_arithmetic_v<T> && !std::same_as<T, bool>;

template <Arithmetic To, Arithmetic From>
constexpr To sat_cast(From v) {
  if constexpr (std::is_floating_point_v<To>) {
    return static_cast<To>(v);
  } else if constexpr (std::is_floating_point_v<From>) {
    if (std::isnan(v)) return 0;
    // Compare in long double so the bounds of 64-bit targets are exact.
    const long double x = v;
    if (x <= static_cast<long double>(std::numeric_limits<To>::min()))
      return std::numeric_limits<To>::min();
    if (x >= static_cast<long double>(std::numeric_limits<To>::max()))
      return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  } else {
    if (std::cmp_less(v, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    if (std::cmp_greater(v, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  }
}

template <std::integral To, std::integral From>
constexpr std::optional<To> checked_cast(From v) {
  if (!std::in_range<To>(v)) return std::nullopt;
  return static_cast<To>(v);
}

// Saturating arithmetic on unsigned and signed integers.
template <std::integral T>
constexpr T sat_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) {
    if constexpr (std::is_signed_v<T>)
      return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    return std::numeric_limits<T>::max();
  }
  return r;
}

template <std::integral T>
constexpr T sat_sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) {
    if constexpr (std::is_signed_v<T>)
      return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    return std::numeric_limits<T>::min();
  }
  return r;
}

template <std::integral T>
constexpr T sat_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) {
    if constexpr (std::is_signed_v<T>)
      return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    return std::numeric_limits<T>::max();
  }
  return r;
}

// x * num / den rounded down, saturating where the quotient leaves u64 (den > 0).
inline uint64_t mul_div_sat(uint64_t x, uint64_t num, uint64_t den) {
  uint64_t p = 0;
  if (!__builtin_mul_overflow(x, num, &p)) return p / den;
  return sat_cast<uint64_t>(static_cast<long double>(x) * num / den);
}

// `v` rounded up to a multiple of `align`, a power of two; nullopt when that overflows.
constexpr std::optional<uint64_t> round_up_pow2(uint64_t v, uint64_t align) {
  uint64_t r;
  if (__builtin_add_overflow(v, align - 1, &r)) return std::nullopt;
  return r & ~(align - 1);
}

}  // namespace orblib
