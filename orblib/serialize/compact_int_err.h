// The error of all integer and varint coding: big-endian integers of a chosen width, the
// compact-integer structures and the LEB128 varints.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace orblib {

struct CompactIntErr {
  enum class Kind : uint8_t {
    SerializeBufLen = 0,
    DeserializeBufLen = 1,
    ReadBufLen = 2,
    WriteBufLen = 3,
    ReadOverflow = 4,
    WriteOverflow = 5,
    FixedBinErr = 6,  // carries the fixed binary serializer's message
    VarintReadUnexpectedEnd = 7,
    VarintIllegalData = 8,
    VarintWriteUnexpectedEnd = 9,
  };

  Kind kind;
  std::string fixed_bin_err;  // only for FixedBinErr

  constexpr CompactIntErr(Kind k) : kind(k) {}  // NOLINT(google-explicit-constructor)
  static CompactIntErr fixed_bin(std::string message) {
    CompactIntErr e(Kind::FixedBinErr);
    e.fixed_bin_err = std::move(message);
    return e;
  }

  std::string to_string() const;
  void debug_fmt(std::string& out) const;
  friend bool operator==(const CompactIntErr&, const CompactIntErr&) = default;
};

}  // namespace orblib
