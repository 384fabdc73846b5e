// Physical key codes: one byte per key, in the order of the code sections of the W3C UI
// Events standard (writing-system keys, functional keys, control pad, arrows, numpad,
// function row, media, legacy, F1-F35), named by the standard's code values. The window
// shell maps each X keycode here through the keycode's XKB key name, so the table does not
// depend on the server's keycode numbering; the hotkey layer reads the same table backwards.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace orbgui {

// The number of named key codes; bytes at or above it have no name.
inline constexpr uint8_t kKeyCodeCount = 194;

// A few codes other layers name directly.
namespace key_codes {
inline constexpr uint8_t kDigit0 = 5;
inline constexpr uint8_t kKeyA = 19;
inline constexpr uint8_t kSpace = 62;
inline constexpr uint8_t kArrowDown = 79;
inline constexpr uint8_t kNumLock = 83;
inline constexpr uint8_t kEscape = 114;
inline constexpr uint8_t kEject = 127;
inline constexpr uint8_t kLaunchApp1 = 128;
inline constexpr uint8_t kF1 = 159;
inline constexpr uint8_t kF35 = 193;
}  // namespace key_codes

// The code's standard name; "Unidentified" for a byte at or above kKeyCodeCount.
std::string_view key_code_str(uint8_t code);

// Writes the key's name into `out` and returns the iterator past it.
template <class Out>
Out key_code_name(uint8_t code, Out out) {
  return fmt::format_to(out, "{}", key_code_str(code));
}

// The code of a standard name, or none.
std::optional<uint8_t> key_code_from_name(std::string_view name);

// The code of an XKB key name (`AC01`, `RTRN`, `FK01`, `I172`), or none for keys without one.
std::optional<uint8_t> key_code_from_xkb_name(std::string_view xkb_name);

}  // namespace orbgui
