// A system-wide key combination and the facility that grabs it. The facility lives on the
// main thread (the X11 one grabs on the root window); the hotkey layer above keeps names,
// texts and owners, and reaches the facility only through this interface.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace orbgui {

// Modifier bits of a hotkey.
namespace hotkey_mods {
inline constexpr uint8_t kShift = 1;
inline constexpr uint8_t kControl = 2;
inline constexpr uint8_t kAlt = 4;
inline constexpr uint8_t kSuper = 8;
}  // namespace hotkey_mods

struct HotKey {
  uint8_t mods = 0;  // hotkey_mods bits
  uint8_t code = 0;  // a physical key code of key_code.h
  friend bool operator==(const HotKey&, const HotKey&) = default;
};

enum class HotkeyState : uint8_t { Pressed, Released };

class GlobalHotkeyFacility {
 public:
  virtual ~GlobalHotkeyFacility() = default;
  // Grabs the combination for the whole session; its registration id (never 0) or the
  // facility's error text.
  virtual std::expected<uint32_t, std::string> register_hotkey(HotKey key) = 0;
  virtual std::expected<void, std::string> unregister_hotkey(uint32_t id) = 0;
  // Called on the main thread with the registration id of every press and release.
  virtual void set_event_handler(std::move_only_function<void(uint32_t, HotkeyState)> handler) = 0;
};

}  // namespace orbgui
