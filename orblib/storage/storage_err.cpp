#include "orblib/storage/storage_err.h"

#include <fmt/format.h>

#include "orblib/common/debug_text.h"

namespace orblib {

std::string NumCompactorErr::to_string() const {
  switch (kind) {
    case Kind::CSSerializeErr:
      return fmt::format("Fts const size serialize err: {}",
                         std::get<orblib::CSSerializeErr>(payload));
    case Kind::CompactIntErr:
      return fmt::format("Compact int err: {}", std::get<orblib::CompactIntErr>(payload));
    case Kind::DataErr:
      return fmt::format("Data err: {}", std::get<std::string>(payload));
    case Kind::BitCodingError:
      return fmt::format("BitCodingError: {}", std::get<std::string>(payload));
  }
  return {};
}

void NumCompactorErr::debug_fmt(std::string& out) const {
  static constexpr std::string_view kNames[] = {"CSSerializeErr", "CompactIntErr", "DataErr",
                                                "BitCodingError"};
  DebugTuple t(out, kNames[static_cast<size_t>(kind)]);
  std::visit([&](const auto& p) { t.field(p); }, payload);
  t.finish();
}

std::optional<Error> NumCompactorErr::source() const {
  if (auto* e = std::get_if<orblib::CSSerializeErr>(&payload)) return Error(*e);
  if (auto* e = std::get_if<orblib::CompactIntErr>(&payload)) return Error(*e);
  return std::nullopt;
}

std::optional<Error> StorageErr::source() const {
  if (auto* e = std::get_if<orblib::CSSerializeErr>(&payload)) return Error(*e);
  if (auto* e = std::get_if<orblib::NumCompactorErr>(&payload)) return Error(*e);
  if (auto* e = std::get_if<io::IoError>(&payload)) return Error(e->to_string());
  if (auto* e = std::get_if<Error>(&payload); e && e->cause()) return *e->cause();
  return std::nullopt;
}

std::string StorageErr::to_string() const {
  switch (kind) {
    case Kind::DataErr:
      return fmt::format("Data err: {}", std::get<std::string>(payload));
    case Kind::CSSerializeErr:
      return fmt::format("Fts const size serialize err: {}",
                         std::get<orblib::CSSerializeErr>(payload));
    case Kind::NumCompactorErr:
      return fmt::format("Num compactor err: {}", std::get<orblib::NumCompactorErr>(payload));
    case Kind::IOErr:
      return fmt::format("IO err: {}", std::get<io::IoError>(payload).to_string());
    case Kind::Err:
      return fmt::format("Err: {}", std::get<Error>(payload).message());
  }
  return {};
}

void StorageErr::debug_fmt(std::string& out) const {
  static constexpr std::string_view kNames[] = {"DataErr", "CSSerializeErr", "NumCompactorErr",
                                                "IOErr", "Err"};
  DebugTuple t(out, kNames[static_cast<size_t>(kind)]);
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, io::IoError> || std::is_same_v<P, Error>) {
          t.field(p.to_string());
        } else {
          t.field(p);
        }
      },
      payload);
  t.finish();
}

std::string_view StorageErr::data_text() const {
  if (kind != Kind::DataErr) return {};
  return std::get<std::string>(payload);
}

}  // namespace orblib
