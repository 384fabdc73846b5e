// The database error: one value per failing operation of the database, with the texts its
// callers and users read. Outside the database it travels as orblib::Error (Display text as
// the message).
//   return std::unexpected(DBErr::db_data_err("bad chunk entry"));
//   DBErr::db_data_err("x").to_string()   // "DB data err: x"
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orbdb/db_types/db_box_data_type.h"
#include "orbdb/db_types/db_path.h"
#include "orblib/common/error.h"
#include "orblib/common/utf8.h"
#include "orblib/serialize/compact_int_err.h"
#include "orblib/serialize/cs_serialize_err.h"

namespace orbdb {

// A failed system call: the errno value.
struct IoError {
  int code = 0;
  // The system's text, then " (os error N)".
  std::string to_string() const;
  void debug_fmt(std::string& out) const;
  friend bool operator==(const IoError&, const IoError&) = default;
  // The current errno.
  static IoError last();
};

// Bytes that were expected to be UTF-8 text, kept with the reason they are not.
struct FromUtf8Err {
  std::vector<uint8_t> bytes;
  orblib::utf8::Utf8Error error;
  std::string to_string() const { return error.to_string(); }
  void debug_fmt(std::string& out) const;
  friend bool operator==(const FromUtf8Err&, const FromUtf8Err&) = default;
};

// An error of the fixed binary serializer ("fixbin").
struct FixedBinErr {
  std::string message;
  std::string to_string() const { return message; }
  friend bool operator==(const FixedBinErr&, const FixedBinErr&) = default;
};

// An error of the self-describing compact binary serializer ("Pot").
struct SelfDescSerErr {
  std::string message;
  std::string to_string() const { return message; }
  friend bool operator==(const SelfDescSerErr&, const SelfDescSerErr&) = default;
};

class DBErr {
 public:
  enum class Kind : uint8_t {
    Err = 0,
    LogicErr = 1,
    UnmatchedMagicNum = 2,
    InvalidDBType = 3,
    InvalidDBCfg = 4,
    IOErr = 5,
    FromUtf8Error = 6,
    DBDestoried = 7,
    SerializeErr = 8,
    FixedBinSerErr = 9,
    CSSerializeErr = 10,
    CompactIntErr = 11,
    DBDataErr = 12,
    DBDataDirty = 13,
    DBBpxPartVersion = 14,
    InvalidRange = 15,
    DBVerImcompatible = 16,
    WrongBoxType = 17,
    ValueNotFound = 18,
    KeyNotExist = 19,
    NotReady = 20,
    InvalidOpt = 21,
    InvalidParam = 22,
    UnmatchedMeta = 23,
    BoxDataTypeNotMatch = 24,
    ErrMsg = 25,
    PathAlreadyExist = 26,
    PathNotFound = 27,
    PathTypeNotMatch = 28,
    UnexpectedEmptyPath = 29,
    BoxAlreadyInited = 30,
    PosNotInPartsRange = 31,
    DataChangedOnIter = 32,
    TryFromPrimitive = 33,
    DevBitWithErr = 34,
    PosIdxOverflow = 35,
    ResOccupied = 36,
    SelfDescSerError = 37,
  };

  // Static text is a literal chosen at the failing site; it is kept as a view.
  struct StaticText {
    std::string_view text;
    friend bool operator==(const StaticText&, const StaticText&) = default;
  };
  using TypePair = std::pair<DBBoxDataType, DBBoxDataType>;  // existing, requested
  using Payload = std::variant<std::monostate, orblib::Error, StaticText, std::string, IoError,
                               FromUtf8Err, FixedBinErr, orblib::CSSerializeErr,
                               orblib::CompactIntErr, DBPath, TypePair, SelfDescSerErr>;

  // A variant without payload.
  DBErr(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  // The errors of the layers beneath convert implicitly, so ORB_TRY passes them up.
  DBErr(orblib::CSSerializeErr e)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::CSSerializeErr), payload_(std::move(e)) {}
  DBErr(orblib::Error e)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Err), payload_(std::move(e)) {}

  // ---- one factory per variant with a payload, named after it ----
  static DBErr err(orblib::Error e) { return {Kind::Err, std::move(e)}; }
  static DBErr logic_err(std::string_view s) { return {Kind::LogicErr, StaticText{s}}; }
  static DBErr invalid_db_type(std::string_view s) { return {Kind::InvalidDBType, StaticText{s}}; }
  static DBErr invalid_db_cfg(std::string_view s) { return {Kind::InvalidDBCfg, StaticText{s}}; }
  static DBErr io_err(IoError e) { return {Kind::IOErr, e}; }
  // A codec's failure, with the codec's own text.
  static DBErr io_err_msg(std::string s) { return {Kind::IOErr, std::move(s)}; }
  static DBErr from_utf8_error(FromUtf8Err e) { return {Kind::FromUtf8Error, std::move(e)}; }
  static DBErr serialize_err(std::string s) { return {Kind::SerializeErr, std::move(s)}; }
  static DBErr fixed_bin_ser_err(FixedBinErr e) { return {Kind::FixedBinSerErr, std::move(e)}; }
  static DBErr cs_serialize_err(orblib::CSSerializeErr e) { return DBErr(std::move(e)); }
  static DBErr compact_int_err(orblib::CompactIntErr e) {
    return {Kind::CompactIntErr, std::move(e)};
  }
  static DBErr db_data_err(std::string s) { return {Kind::DBDataErr, std::move(s)}; }
  static DBErr value_not_found(std::string_view s) { return {Kind::ValueNotFound, StaticText{s}}; }
  static DBErr not_ready(std::string_view s) { return {Kind::NotReady, StaticText{s}}; }
  static DBErr invalid_opt(std::string_view s) { return {Kind::InvalidOpt, StaticText{s}}; }
  static DBErr invalid_param(std::string_view s) { return {Kind::InvalidParam, StaticText{s}}; }
  static DBErr unmatched_meta(std::string s) { return {Kind::UnmatchedMeta, std::move(s)}; }
  static DBErr err_msg(std::string s) { return {Kind::ErrMsg, std::move(s)}; }
  static DBErr path_already_exist(DBPath p) { return {Kind::PathAlreadyExist, std::move(p)}; }
  static DBErr path_not_found(DBPath p) { return {Kind::PathNotFound, std::move(p)}; }
  static DBErr path_type_not_match(DBPath p) { return {Kind::PathTypeNotMatch, std::move(p)}; }
  static DBErr box_already_inited(DBBoxDataType existing, DBBoxDataType requested) {
    return {Kind::BoxAlreadyInited, TypePair{existing, requested}};
  }
  static DBErr try_from_primitive(std::string s) { return {Kind::TryFromPrimitive, std::move(s)}; }
  static DBErr dev_bit_with_err(std::string_view s) { return {Kind::DevBitWithErr, StaticText{s}}; }
  static DBErr pos_idx_overflow(std::string_view s) {
    return {Kind::PosIdxOverflow, StaticText{s}};
  }
  static DBErr res_occupied(std::string s) { return {Kind::ResOccupied, std::move(s)}; }
  static DBErr self_desc_ser_error(SelfDescSerErr e) {
    return {Kind::SelfDescSerError, std::move(e)};
  }

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  // The text payload of a variant that carries one (static or owned), else empty.
  std::string_view text() const;

  std::string to_string() const;
  void debug_fmt(std::string& out) const;
  friend bool operator==(const DBErr&, const DBErr&) = default;

 private:
  DBErr(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

template <class T>
using DBResult = std::expected<T, DBErr>;

}  // namespace orbdb
