#include "orbdb/db_types/db_err.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "orblib/common/debug_text.h"
#include "orblib/io/reader.h"

namespace orbdb {

namespace {

// The serializer names as their errors show them.
constexpr std::string_view kFixedBinName = "fixbin";
constexpr std::string_view kSelfDescName = "Pot";

constexpr std::string_view kVariantNames[] = {
    "Err",
    "LogicErr",
    "UnmatchedMagicNum",
    "InvalidDBType",
    "InvalidDBCfg",
    "IOErr",
    "FromUtf8Error",
    "DBDestoried",
    "SerializeErr",
    "FixedBinSerErr",
    "CSSerializeErr",
    "CompactIntErr",
    "DBDataErr",
    "DBDataDirty",
    "DBBpxPartVersion",
    "InvalidRange",
    "DBVerImcompatible",
    "WrongBoxType",
    "ValueNotFound",
    "KeyNotExist",
    "NotReady",
    "InvalidOpt",
    "InvalidParam",
    "UnmatchedMeta",
    "BoxDataTypeNotMatch",
    "ErrMsg",
    "PathAlreadyExist",
    "PathNotFound",
    "PathTypeNotMatch",
    "UnexpectedEmptyPath",
    "BoxAlreadyInited",
    "PosNotInPartsRange",
    "DataChangedOnIter",
    "TryFromPrimitive",
    "DevBitWithErr",
    "PosIdxOverflow",
    "ResOccupied",
    "SelfDescSerError",
};
static_assert(std::size(kVariantNames) == 38);

// The payload's Display text.
std::string payload_text(const DBErr::Payload& p) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::same_as<V, std::monostate>) {
          return {};
        } else if constexpr (std::same_as<V, DBErr::StaticText>) {
          return std::string(v.text);
        } else if constexpr (std::same_as<V, std::string>) {
          return v;
        } else if constexpr (std::same_as<V, DBErr::TypePair>) {
          return fmt::format("{}, {}", v.first, v.second);
        } else {
          return v.to_string();
        }
      },
      p);
}

}  // namespace

std::string IoError::to_string() const {
  return orblib::io::os_error(code).message;
}

void IoError::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "Os").field("code", code).field("message", std::strerror(code)).finish();
}

IoError IoError::last() {
  return IoError{errno};
}

void FromUtf8Err::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "FromUtf8Error")
      .field("bytes", bytes)
      .field("valid_up_to", error.valid_up_to)
      .finish();
}

std::string_view DBErr::text() const {
  if (const auto* s = std::get_if<StaticText>(&payload_)) return s->text;
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return {};
}

std::string DBErr::to_string() const {
  const std::string p = payload_text(payload_);
  switch (kind_) {
    case Kind::Err:
      return fmt::format("Err: {}", p);
    case Kind::LogicErr:
      return fmt::format("DB logic err: {}", p);
    case Kind::UnmatchedMagicNum:
      return "Unknown format, selected file is not db file.";
    case Kind::InvalidDBType:
      return fmt::format("Unsupported db type: {}", p);
    case Kind::InvalidDBCfg:
      return fmt::format("Invalid db config: {}", p);
    case Kind::IOErr:
      return fmt::format("DB io err: {}", p);
    case Kind::FromUtf8Error:
      return fmt::format("FromUtf8Error err: {}", p);
    case Kind::DBDestoried:
      return "DB already destoried";
    case Kind::SerializeErr:
      return fmt::format("DB data serialize err: {}", p);
    case Kind::FixedBinSerErr:
      return fmt::format("DB {} serialize err: {}", kFixedBinName, p);
    case Kind::CSSerializeErr:
      return fmt::format("DB const size serialize err: {}", p);
    case Kind::CompactIntErr:
      return fmt::format("Compact int err: {}", p);
    case Kind::DBDataErr:
      return fmt::format("DB data err: {}", p);
    case Kind::DBDataDirty:
      return "DB data is dirty and need reload";
    case Kind::DBBpxPartVersion:
      return "DB box parts edit version changed.";
    case Kind::InvalidRange:
      return "Operation param range is invalid.";
    case Kind::DBVerImcompatible:
      return "DB data version imcompatible.";
    case Kind::WrongBoxType:
      return "Read or write on wrong data type.";
    case Kind::ValueNotFound:
      return fmt::format("Value not found: {}", p);
    case Kind::KeyNotExist:
      return "Key or index of collection not exist.";
    case Kind::NotReady:
      return fmt::format("{} is not ready.", p);
    case Kind::InvalidOpt:
      return fmt::format("Invalid option: {}", p);
    case Kind::InvalidParam:
      return fmt::format("Invalid method param: {}", p);
    case Kind::UnmatchedMeta:
      return fmt::format(
          "Encounter meta data that dosen't match current db options or db version: {}", p);
    case Kind::BoxDataTypeNotMatch:
      return "Box data type not matched when init collection";
    case Kind::ErrMsg:
      return fmt::format("err msg: {}", p);
    case Kind::PathAlreadyExist:
      return fmt::format("Cannot create schema item with exist path: {}", p);
    case Kind::PathNotFound:
      return "DB Path not found.";
    case Kind::PathTypeNotMatch:
      return "DB Path found but type not match.";
    case Kind::UnexpectedEmptyPath:
      return "Unexpected empty path as parameter.";
    case Kind::BoxAlreadyInited: {
      const auto& [existing, requested] = std::get<TypePair>(payload_);
      return fmt::format(
          "Cannot init box which has been inited with data type {} and cannot init with new "
          "type {}.",
          existing, requested);
    }
    case Kind::PosNotInPartsRange:
      return "Failed to seek pos on storage part list.";
    case Kind::DataChangedOnIter:
      return "Data changed during using iterator.";
    case Kind::TryFromPrimitive:
      return fmt::format("TryFromPrimitive err: {}", p);
    case Kind::DevBitWithErr:
      return fmt::format("Unable to process data within device bitwith: {}", p);
    case Kind::PosIdxOverflow:
      return fmt::format("Pos or idx convert overflowed: {}", p);
    case Kind::ResOccupied:
      return fmt::format("Try access on occupied resource: {}", p);
    case Kind::SelfDescSerError:
      return fmt::format("{} error: {}", kSelfDescName, p);
  }
  return {};
}

void DBErr::debug_fmt(std::string& out) const {
  const std::string_view name = kVariantNames[static_cast<size_t>(kind_)];
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::same_as<V, std::monostate>) {
          out += name;
        } else if constexpr (std::same_as<V, DBErr::StaticText>) {
          orblib::DebugTuple(out, name).field(v.text).finish();
        } else if constexpr (std::same_as<V, DBErr::TypePair>) {
          orblib::DebugTuple(out, name).field(v.first).field(v.second).finish();
        } else if constexpr (std::same_as<V, orblib::Error>) {
          orblib::DebugTuple(out, name).field(v.message()).finish();
        } else if constexpr (std::same_as<V, FixedBinErr> || std::same_as<V, SelfDescSerErr>) {
          orblib::DebugTuple(out, name).field(v.message).finish();
        } else {
          orblib::DebugTuple(out, name).field(v).finish();
        }
      },
      payload_);
}

}  // namespace orbdb
