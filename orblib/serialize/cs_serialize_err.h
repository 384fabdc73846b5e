// The error of const-size and varint coding. A plain value: nothing here logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orblib/common/error.h"
#include "orblib/serialize/compact_int_err.h"

namespace orblib {

struct CSSerializeErr {
  enum class Kind : uint8_t {
    UnexpectedBufEnd = 0,   // type: what was being written
    UnexpectedDataEnd = 1,  // type: what was being read
    UnexpectedByte = 2,     // type and byte
    TryFromPrimitive = 3,   // text
    CompactIntError = 4,    // compact_int
    Msg = 5,                // text
  };

  explicit CSSerializeErr(Kind k) : kind(k) {}

  Kind kind;
  std::string type;  // full type name (kinds 0 to 2)
  uint8_t byte = 0;  // kind 2
  std::string text;  // kinds 3 and 5
  CompactIntErr compact_int = CompactIntErr::Kind::SerializeBufLen;  // kind 4

  static CSSerializeErr unexpected_buf_end(std::string_view type_name);
  static CSSerializeErr unexpected_data_end(std::string_view type_name);
  static CSSerializeErr unexpected_byte(std::string_view type_name, uint8_t byte);
  static CSSerializeErr try_from_primitive(std::string text);
  static CSSerializeErr compact_int_error(CompactIntErr e);
  static CSSerializeErr msg(std::string text);

  // The text of TryFromPrimitive for an enumeration value that names no variant.
  static CSSerializeErr no_discriminant(std::string_view enum_name, uint64_t value);

  std::string to_string() const;
  // `UnexpectedByte("bool", 2)`, `CompactIntError(VarintIllegalData)`.
  void debug_fmt(std::string& out) const;
  // The wrapped CompactIntErr for CompactIntError, otherwise null.
  const CompactIntErr* source() const {
    return kind == Kind::CompactIntError ? &compact_int : nullptr;
  }
  friend bool operator==(const CSSerializeErr&, const CSSerializeErr&) = default;
};

}  // namespace orblib
