#include "orblib/serialize/compact_int_err.h"

#include "orblib/common/debug_text.h"

namespace orblib {

namespace {
// The fixed binary serializer's name as its errors show it.
constexpr std::string_view kFixedBinName = "fixbin";
}  // namespace

std::string CompactIntErr::to_string() const {
  switch (kind) {
    case Kind::SerializeBufLen:
      return "serialize compact int struct to wrong buf len.";
    case Kind::DeserializeBufLen:
      return "deserialize compact int struct with wrong buf len.";
    case Kind::ReadBufLen:
      return "read int value as bg bytes from wrong buf len.";
    case Kind::WriteBufLen:
      return "write int value as bg bytes to wrong buf len.";
    case Kind::ReadOverflow:
      return "try Read int from bytes with len which will cause value overflow.";
    case Kind::WriteOverflow:
      return "try write int to bytes with len which will cause value overflow.";
    case Kind::FixedBinErr:
      return std::string(kFixedBinName) + " err: " + fixed_bin_err;
    case Kind::VarintReadUnexpectedEnd:
      return "reach unexpected end when read varint";
    case Kind::VarintIllegalData:
      return "reach illegal data when read varint";
    case Kind::VarintWriteUnexpectedEnd:
      return "reach buf end when write varint";
  }
  return {};
}

void CompactIntErr::debug_fmt(std::string& out) const {
  static constexpr std::string_view kNames[] = {
      "SerializeBufLen",   "DeserializeBufLen",       "ReadBufLen",  "WriteBufLen",
      "ReadOverflow",      "WriteOverflow",           "FixedBinErr", "VarintReadUnexpectedEnd",
      "VarintIllegalData", "VarintWriteUnexpectedEnd"};
  const std::string_view name = kNames[static_cast<size_t>(kind)];
  if (kind == Kind::FixedBinErr) {
    DebugTuple(out, name).field(fixed_bin_err).finish();
  } else {
    out += name;
  }
}

}  // namespace orblib
