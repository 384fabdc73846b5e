// The module's own tree of a parsed property list, one form for all three encodings, so the
// conversion to JSON and the limits on what a hostile file may hold live in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orbhost {

// Input past this size is refused before parsing; an Info.plist is a few kilobytes.
inline constexpr size_t kPlistMaxBytes = size_t{8} << 20;
// Containers nested deeper than this are refused; real files nest a handful of levels.
inline constexpr int kPlistMaxDepth = 256;
// A parsed tree holds at most this many values, a shared binary object counted once per
// reference (libplist builds a node for each).
inline constexpr uint64_t kPlistMaxNodes = uint64_t{1} << 18;

struct PlistValue;
struct PlistDictEntry;
// Vectors of a type completed below: std::pair (and so a vector of pairs) may not hold an
// incomplete type, so the entry is a struct of its own.
struct PlistArray : std::vector<PlistValue> {
  using vector::vector;
};
// Entries in file order; dict_finish leaves one per key.
struct PlistDict : std::vector<PlistDictEntry> {
  using vector::vector;
};

// Seconds since 2001-01-01T00:00:00Z.
struct PlistDate {
  double seconds = 0;
};
struct PlistData {
  std::vector<uint8_t> bytes;
};
// The object reference of keyed archives; it has no JSON form.
struct PlistUid {
  uint64_t value = 0;
};

struct PlistValue {
  std::variant<std::string, int64_t, uint64_t, double, bool, PlistDate, PlistData, PlistUid,
               PlistArray, PlistDict>
      v;
};

struct PlistDictEntry {
  std::string first;
  PlistValue second;
};

// Drops the entries whose key comes again later, so the last value of a key wins; linear in
// the size, for dictionaries built by appending.
void dict_finish(PlistDict& dict);
const PlistValue* dict_find(const PlistDict& dict, std::string_view key);

// Any of the three forms (XML, binary, old-style text including the braceless form of .strings
// files); the error is the parser's description. Enforces the size and depth limits.
std::expected<PlistValue, std::string> parse_plist(std::span<const uint8_t> bytes);

}  // namespace orbhost
