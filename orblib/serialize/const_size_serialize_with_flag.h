// A const-size value with flag bits in the top of its last byte. The flag travels as the
// masked byte itself (0x80 set, 0 clear for one bit), not as 1 and 0. The loose lists store
// their rows as CSSerializeWithFlg<CSSerializeTrim<4, u64>>: a 31-bit value and one flag.
#pragma once

#include <fmt/format.h>

#include "orblib/serialize/const_size_serialize.h"
#include "orblib/serialize/const_size_serialize_trim.h"

namespace orblib {

template <ConstSizeSerialize T, uint8_t FlgBits = 1>
requires(FlgBits >= 1 && FlgBits <= 8 && CSCodec<T>::SIZE > 0) struct CSSerializeWithFlg {
  static constexpr uint8_t FLG_BITS = FlgBits;
  static constexpr uint8_t kFlagMask = static_cast<uint8_t>(0xFF << (8 - FlgBits));

  T value{};
  uint8_t flags = 0;  // only the bits of kFlagMask count
  friend bool operator==(const CSSerializeWithFlg&, const CSSerializeWithFlg&) = default;
};

template <class T, uint8_t B>
struct TypeName<CSSerializeWithFlg<T, B>> {
  static std::string_view name() {
    static const std::string n =
        fmt::format("orblib::serialize::const_size_serialize_with_flag::CSSerializeWithFlg<{}>",
                    type_name<T>());
    return n;
  }
};

template <class T, uint8_t B>
struct CSCodec<CSSerializeWithFlg<T, B>> {
  using Self = CSSerializeWithFlg<T, B>;
  static constexpr size_t SIZE = CSCodec<T>::SIZE;

  static CSResult<void> serialize_to(const Self& v, std::span<uint8_t> out) {
    if (out.size() != SIZE)
      return std::unexpected(CSSerializeErr::unexpected_buf_end(type_name<Self>()));
    if (auto r = CSCodec<T>::serialize_to(v.value, out); !r) return r;
    uint8_t& last = out[SIZE - 1];
    if ((last & Self::kFlagMask) != 0) {
      return std::unexpected(CSSerializeErr::msg(fmt::format(
          "CSSerializeWithFlg serialize on {} (FLG_BITS: {}) overflowed, not all flag bit is 0: {}",
          type_name<T>(), B, last)));
    }
    last |= v.flags & Self::kFlagMask;
    return {};
  }

  static CSResult<Self> deserialize_from(std::span<const uint8_t> in) {
    if (in.size() < SIZE)
      return std::unexpected(CSSerializeErr::unexpected_data_end(type_name<Self>()));
    std::array<uint8_t, SIZE> bytes;
    std::memcpy(bytes.data(), in.data(), SIZE);
    Self v;
    v.flags = bytes[SIZE - 1] & Self::kFlagMask;
    bytes[SIZE - 1] &= static_cast<uint8_t>(~Self::kFlagMask);
    auto inner = CSCodec<T>::deserialize_from(bytes);
    if (!inner) return std::unexpected(std::move(inner).error());
    v.value = std::move(*inner);
    return v;
  }
};

}  // namespace orblib
