// The launcher's two global hotkeys, "summon" and "window-switch": registering them from the
// settings and the import, restoring the stored ones at start-up, and the window-switch key
// binding (which modifier the switcher's key listener watches, which key cycles).
//
// Two grammars meet here and stay apart: the hotkey service's text ("Control+KeyA", checked
// by `orbgui::parse_safe_hotkey`) and `parse_key_name`'s looser names ("ctrl + a" has no key;
// "Cmd+Space" does).
//
//   auto r = co_await register_window_switch_hotkey_f;   // see register_window_switch_hotkey
//   auto b = window_switch_key_binding();                // read by the key listener
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orblib/common/error.h"
#include "orblib/task/future.h"

namespace tarnoli::gui::hotkey {

inline constexpr std::string_view kSummonHotkeyName = "summon";
inline constexpr std::string_view kWindowSwitchHotkeyName = "window-switch";

// Command is Super on Linux.
enum class SwitchModifier : uint8_t { Alt = 0, Command = 1, Control = 2, Shift = 3 };

struct WindowSwitchKeyBinding {
  SwitchModifier modifier = SwitchModifier::Alt;
  int16_t key = -1;  // a key code of orbgui/platform/key_code.h; -1: none
  bool is_none() const { return key < 0; }
  friend bool operator==(const WindowSwitchKeyBinding&, const WindowSwitchKeyBinding&) = default;
};

// Pieces split on "+", trimmed and lower-cased (an empty last piece counts); the last
// modifier named wins, the first recognised key wins. No modifier, or no key: none.
WindowSwitchKeyBinding parse_key_name(std::string_view text);

// The process-wide binding, guarded by a spin flag (the key listener reads it off the main
// thread). None until a window-switch hotkey is restored or registered.
void set_window_switch_key_binding(std::optional<WindowSwitchKeyBinding> binding);
WindowSwitchKeyBinding window_switch_key_binding();

// Registers "summon" and, on success, stores the text.
orblib::Future<orblib::Result<void>> register_summon_hotkey(std::string text);
// Registers the stored text; a failure is logged, nothing is stored.
orblib::Future<void> restore_summon_hotkey(std::string text);
// Checks the text with both grammars, stores it, registers it; the binding follows only
// while a window-switch hotkey is stored.
orblib::Future<orblib::Result<void>> register_window_switch_hotkey(std::string text);
// The start-up form: an unsafe text is ignored; the binding is set even when the
// registration fails, so the key listener still works.
orblib::Future<void> restore_window_switch_hotkey(std::string text, WindowSwitchKeyBinding binding);
// After a recording ends: registers the text that was there before, failure logged.
orblib::Future<void> restore_window_switch_hotkey_task(std::string text);
// Registers "summon" without waiting for the outcome; none leaves the registration alone.
void apply_summon_hotkey_text(std::optional<std::string_view> text);

}  // namespace tarnoli::gui::hotkey
