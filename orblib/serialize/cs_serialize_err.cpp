/*
 * Builds the errors of const-size coding and turns them into text. Each factory sets the kind and
 * only the fields that kind uses; the rest keep their defaults, which lets the defaulted equality
 * compare whole objects. to_string and debug_fmt then switch on the kind and read just those
 * fields, so a new kind needs a factory and a case in both.
 */
#include "orblib/serialize/cs_serialize_err.h"

#include <fmt/format.h>

#include "orblib/common/debug_text.h"

namespace orblib {

CSSerializeErr CSSerializeErr::unexpected_buf_end(std::string_view type_name) {
  CSSerializeErr e(Kind::UnexpectedBufEnd);
  e.type = type_name;
  return e;
}

CSSerializeErr CSSerializeErr::unexpected_data_end(std::string_view type_name) {
  CSSerializeErr e(Kind::UnexpectedDataEnd);
  e.type = type_name;
  return e;
}

CSSerializeErr CSSerializeErr::unexpected_byte(std::string_view type_name, uint8_t byte) {
  CSSerializeErr e(Kind::UnexpectedByte);
  e.type = type_name;
  e.byte = byte;
  return e;
}

CSSerializeErr CSSerializeErr::try_from_primitive(std::string text) {
  CSSerializeErr e(Kind::TryFromPrimitive);
  e.text = std::move(text);
  return e;
}

// Wraps the lower-level error whole, so source() can hand it out and both text forms can include
// its own.
CSSerializeErr CSSerializeErr::compact_int_error(CompactIntErr err) {
  CSSerializeErr e(Kind::CompactIntError);
  e.compact_int = std::move(err);
  return e;
}

CSSerializeErr CSSerializeErr::msg(std::string text) {
  CSSerializeErr e(Kind::Msg);
  e.text = std::move(text);
  return e;
}

// Takes an unsigned value; the codec of enumerations with a signed underlying type formats the
// same sentence itself to keep the minus sign.
CSSerializeErr CSSerializeErr::no_discriminant(std::string_view enum_name, uint64_t value) {
  return try_from_primitive(
      fmt::format("No discriminant in enum `{}` matches the value `{}`", enum_name, value));
}

std::string CSSerializeErr::to_string() const {
  switch (kind) {
    case Kind::UnexpectedBufEnd:
      return fmt::format("Unexpected end when serialize {} to buffer.", type);
    case Kind::UnexpectedDataEnd:
      return fmt::format("Unexpected end when deserialize {} from data.", type);
    case Kind::UnexpectedByte:
      return fmt::format("Unexpected byte data when deserialize {} from data: {}.", type, byte);
    case Kind::TryFromPrimitive:
      return fmt::format("TryFromPrimitive err: {}", text);
    case Kind::CompactIntError:
      return fmt::format("CompactIntError: {}", compact_int.to_string());
    case Kind::Msg:
      // The full stop is added here, so the text given to msg should not end in one.
      return fmt::format("ConstSizeSerialize error: {}.", text);
  }
  // Reached only if kind holds a value outside the enumeration.
  return {};
}

// Shows the variant name with its raw fields, where to_string gives a sentence: a Msg of "boom"
// becomes Msg("boom").
void CSSerializeErr::debug_fmt(std::string& out) const {
  switch (kind) {
    case Kind::UnexpectedBufEnd:
      DebugTuple(out, "UnexpectedBufEnd").field(type).finish();
      return;
    case Kind::UnexpectedDataEnd:
      DebugTuple(out, "UnexpectedDataEnd").field(type).finish();
      return;
    case Kind::UnexpectedByte:
      DebugTuple(out, "UnexpectedByte").field(type).field(byte).finish();
      return;
    case Kind::TryFromPrimitive:
      DebugTuple(out, "TryFromPrimitive").field(text).finish();
      return;
    case Kind::CompactIntError:
      DebugTuple(out, "CompactIntError").field(compact_int).finish();
      return;
    case Kind::Msg:
      DebugTuple(out, "Msg").field(text).finish();
      return;
  }
}

}  // namespace orblib
