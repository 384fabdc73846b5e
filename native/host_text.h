// The module's own text helpers: the UTF-8 check, Base64, and the handles that carry results
// out through the C allocator. The module links nothing of ours, so these stay here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/orbhost.h"

namespace orbhost {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool utf8_valid(std::string_view s);

// A string argument by the interface's rule: null, empty or ill-formed gives "".
std::string_view arg_string(const char* ptr, size_t len);
std::span<const uint8_t> arg_bytes(const uint8_t* ptr, size_t len);

// Standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::span<const uint8_t> bytes);
// Strict decoding of base64_encode's form; nullopt on any other character or a bad length.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

// New allocations from the C allocator holding exactly these bytes; an allocation that fails
// gives an empty handle.
HostStringHandle make_string(std::string_view text);
HostBytesHandle make_bytes(std::span<const uint8_t> bytes);

// Appends the code point as UTF-8 (a surrogate or a value past U+10FFFF becomes U+FFFD).
void append_utf8(std::string& out, uint32_t cp);

}  // namespace orbhost
