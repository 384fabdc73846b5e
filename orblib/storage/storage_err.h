// Errors of the read-only storage columns: NumCompactorErr for number lists, StorageErr for
// column loading and reading. Both wrap the lower errors and name them as their source.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orblib/common/error.h"
#include "orblib/io/reader.h"
#include "orblib/serialize/cs_serialize_err.h"

namespace orblib {

struct NumCompactorErr {
  enum class Kind : uint8_t { CSSerializeErr, CompactIntErr, DataErr, BitCodingError };
  Kind kind;
  // The payload of the variant: CSSerializeErr, CompactIntErr, or the text of the last two.
  std::variant<std::string, orblib::CSSerializeErr, orblib::CompactIntErr> payload;

  static NumCompactorErr data(std::string_view text) { return {Kind::DataErr, std::string(text)}; }
  static NumCompactorErr bit_coding(std::string text) {
    return {Kind::BitCodingError, std::move(text)};
  }
  static NumCompactorErr cs(orblib::CSSerializeErr e) {
    return {Kind::CSSerializeErr, std::move(e)};
  }
  static NumCompactorErr compact_int(orblib::CompactIntErr e) {
    return {Kind::CompactIntErr, std::move(e)};
  }

  std::string to_string() const;
  void debug_fmt(std::string& out) const;
  // The wrapped error of CSSerializeErr and CompactIntErr; none for the texts.
  std::optional<Error> source() const;
  friend bool operator==(const NumCompactorErr&, const NumCompactorErr&) = default;
};

struct StorageErr {
  enum class Kind : uint8_t { DataErr, CSSerializeErr, NumCompactorErr, IOErr, Err };
  Kind kind;
  std::variant<std::string, orblib::CSSerializeErr, orblib::NumCompactorErr, io::IoError, Error>
      payload;

  static StorageErr data(std::string_view text) { return {Kind::DataErr, std::string(text)}; }
  static StorageErr cs(orblib::CSSerializeErr e) { return {Kind::CSSerializeErr, std::move(e)}; }
  static StorageErr num(orblib::NumCompactorErr e) { return {Kind::NumCompactorErr, std::move(e)}; }
  static StorageErr io(io::IoError e) { return {Kind::IOErr, std::move(e)}; }
  static StorageErr err(Error e) { return {Kind::Err, std::move(e)}; }

  std::string to_string() const;
  void debug_fmt(std::string& out) const;
  // The wrapped error of the wrapping variants (for Err, its payload's own cause); none for
  // DataErr.
  std::optional<Error> source() const;
  // The data error's text, or empty for the other variants.
  std::string_view data_text() const;
};

template <class T>
using StorageResult = std::expected<T, StorageErr>;

}  // namespace orblib
