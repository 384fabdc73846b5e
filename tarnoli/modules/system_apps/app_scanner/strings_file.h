// The text form of a bundle's InfoPlist.strings: UTF-8, or UTF-16 behind its byte-order
// mark, with block and line comments, quoted or bare keys and quoted values. Only the two
// name keys are kept. (The binary form goes through the property-list bridge instead.)
//
//   auto table = parse_strings_text(bytes, path);   // {"CFBundleName": "Rechner"}
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orblib/common/error.h"

namespace tarnoli::system_apps::app_scanner {

inline constexpr std::string_view kCFBundleName = "CFBundleName";
inline constexpr std::string_view kCFBundleDisplayName = "CFBundleDisplayName";

// One language's names: "CFBundleName" and/or "CFBundleDisplayName" to their text (the text
// form may store an empty text; merging ignores it).
using NameTable = std::map<std::string, std::string, std::less<>>;

// The raw text between a leading double quote and the first closing quote that an even run
// of backslashes precedes; none without a leading quote or a closing one.
std::optional<std::string_view> strings_quoted_token(std::string_view text);

// Decodes and parses a text strings file. The only refusal is an odd byte count after a
// UTF-16 mark: "Invalid UTF-16 content in {path}".
orblib::Result<NameTable> parse_strings_text(std::span<const uint8_t> bytes, std::string_view path);

}  // namespace tarnoli::system_apps::app_scanner
