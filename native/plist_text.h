// Parser of the old-style text property-list form: dictionaries, arrays, quoted and unquoted
// strings, <hex data>, comments, the braceless top-level dictionary of .strings files, UTF-8 or
// UTF-16 with a byte-order mark, and GNUstep's typed values (<*I…>, <*R…>, <*BY>, <*BN>, <*D…>),
// which give the text form the integers, reals, booleans and dates of the other two.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "native/plist_value.h"

namespace orbhost {

// The parsed value, or a message such as "unexpected ',' at line 3". Nesting is bounded by
// kPlistMaxDepth; the caller bounds the size.
std::expected<PlistValue, std::string> parse_text_plist(std::span<const uint8_t> bytes);

}  // namespace orbhost
