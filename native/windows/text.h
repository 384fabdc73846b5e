// Text read from other clients' properties: checked UTF-8, Latin-1 and COMPOUND_TEXT
// decoding, and JSON string escaping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hostwin::text {

bool valid_utf8(std::string_view s);
// The longest prefix of `s` that ends on a whole UTF-8 sequence (a read cut mid-character).
std::string_view cut_to_whole_chars(std::string_view s);
std::string latin1_to_utf8(std::string_view s);
// COMPOUND_TEXT limited to ASCII, the Latin-1 right half and UTF-8 segments (ESC % G);
// bytes of any other designation are dropped and counted in `dropped`.
std::string compound_text_to_utf8(std::string_view s, size_t& dropped);
// Appends `s` (valid UTF-8) as a quoted JSON string.
void append_json_string(std::string& out, std::string_view s);

}  // namespace hostwin::text
