// Stored records read from JSON in both forms their writer's serializer accepts: an object
// whose members are found by name (any order, unknown members skipped) or an array of the
// values in declaration order. The errors carry the texts these records have always been
// refused with ("missing field `x`", "invalid length 2, expected struct X with 3 elements").
//
//   auto j = ORB_TRY(json_record::parse(text, {"path"}));
//   auto f = ORB_TRY(json_record::fields(j, "Item", {"path", "size"}));
//   auto size = ORB_TRY(json_record::integer<uint32_t>(*f[1], "u32"));
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "orblib/common/error.h"

namespace orbgui::json_record {

using nlohmann::json;

// The value as such messages name it: "integer `3`", "string \"a\"", "sequence", "map".
std::string describe(const json& v);

// Nesting (arrays and objects) allowed in any JSON the program reads from a file or an
// import: far above any real record, far below what exhausts the parser's stack or memory.
inline constexpr size_t kMaxJsonDepth = 64;

// Refuses text nested deeper than kMaxJsonDepth, in one pass over the bytes and before
// anything is built: a parse of a 16 MiB run of brackets takes seconds and a gigabyte.
// Brackets inside strings do not count; whether the text is JSON at all is the parser's to say.
orblib::Result<void> check_depth(std::string_view text);

// Where `parse` looks for a member named twice: the top-level object only, or every object
// of the document (records nested in records, whose DOM would keep only the later value).
enum class DuplicateScope : uint8_t { TopLevel, EveryObject };

// Parses `text` (depth checked first); a member named in `unique` that occurs twice in one
// object within `scope` is refused with "duplicate field `x`".
orblib::Result<json> parse(std::string_view text, std::initializer_list<const char*> unique = {},
                           DuplicateScope scope = DuplicateScope::TopLevel);

// The values of a record's fields in declaration order, from either form.
orblib::Result<std::vector<const json*>> fields(const json& v, std::string_view name,
                                                std::initializer_list<const char*> keys);

// An integer that fits T; `expected` names T in the messages ("u8", "i32").
template <class T>
orblib::Result<T> integer(const json& v, std::string_view expected) {
  if (!v.is_number_integer()) {
    return orblib::make_error("invalid type: {}, expected {}", describe(v), expected);
  }
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return orblib::make_error("invalid value: integer `{}`, expected {}", u, expected);
    }
    return static_cast<T>(u);
  }
  const int64_t i = v.get<int64_t>();
  if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
    return orblib::make_error("invalid value: integer `{}`, expected {}", i, expected);
  }
  return static_cast<T>(i);
}

}  // namespace orbgui::json_record
