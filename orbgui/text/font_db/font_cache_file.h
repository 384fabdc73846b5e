// The table of installed font faces, which is also the content of the cache file
// "font-cache.bin": the faces in face-number order, the names of the generic families and
// fingerprints of the font files and directories that tell a later start whether fonts
// changed. Encoded as one Pot value: every record a map from field name (a symbol) to value,
// in the declared order. Decoding is strict: a missing, repeated or ill-typed field, a number
// wider than its field or bytes after the value fail the whole file; keys it does not know are
// skipped with their values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orblib/serialize/pot.h"

namespace orbgui {

inline constexpr uint32_t kFontCacheVersion = 3;

// 0 normal, 1 italic, 2 oblique.
inline constexpr uint8_t kFaceStyleNormal = 0;
inline constexpr uint8_t kFaceStyleItalic = 1;
inline constexpr uint8_t kFaceStyleOblique = 2;

struct CachedFace {
  std::string path;
  uint32_t face_index = 0;
  // Typographic family names (name ID 16), else family names (ID 1); the English (United
  // States) one first. Never empty in a built table.
  std::vector<std::string> families;
  uint16_t weight = 400;
  uint8_t style = kFaceStyleNormal;
  uint8_t stretch = 5;  // 1 ultra-condensed .. 9 ultra-expanded

  friend bool operator==(const CachedFace&, const CachedFace&) = default;
};

struct DefaultFamilies {
  std::string serif;
  std::string sans_serif;
  std::string monospace;
  std::string cursive;
  std::string fantasy;
  friend bool operator==(const DefaultFamilies&, const DefaultFamilies&) = default;
};

struct FileFingerprint {
  std::string path;
  uint64_t mtime = 0;  // milliseconds since the epoch; 0 when unreadable
  uint64_t size = 0;
  friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};

struct DirFingerprint {
  std::string path;
  uint64_t mtime = 0;
  friend bool operator==(const DirFingerprint&, const DirFingerprint&) = default;
};

struct FontCacheFile {
  uint32_t version = kFontCacheVersion;
  std::vector<CachedFace> faces;
  DefaultFamilies default_families;
  std::vector<FileFingerprint> file_fingerprints;
  std::vector<DirFingerprint> dir_fingerprints;
  friend bool operator==(const FontCacheFile&, const FontCacheFile&) = default;
};

// A family as a caller asks for it.
struct FamilyQuery {
  enum class Kind : uint8_t {
    Named = 0,
    Serif = 1,
    SansSerif = 2,
    Cursive = 3,
    Fantasy = 4,
    Monospace = 5
  };
  Kind kind = Kind::SansSerif;
  std::string_view name;  // for Named

  static FamilyQuery named(std::string_view n) { return {Kind::Named, n}; }
  static FamilyQuery of(Kind k) { return {k, {}}; }
};

// Family name (exact text) to the face numbers that list it, ascending; a face that lists a
// name twice is there twice.
struct FamilyIndex {
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<uint32_t>, NameHash, std::equal_to<>> by_name;
  static FamilyIndex build(const FontCacheFile& table);
};

std::vector<uint8_t> encode_font_cache(const FontCacheFile& table);
orblib::pot::PotResult<FontCacheFile> decode_font_cache(std::span<const uint8_t> bytes);

}  // namespace orbgui
