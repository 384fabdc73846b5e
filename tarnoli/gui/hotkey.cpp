/*
 * Turns shortcut texts into global hotkey registrations and into the modifier-and-key pair the
 * window switcher reads. The awaited registrations share one helper coroutine, which waits for the
 * hotkey service's reply; its callers differ in what they store, log or set around it. The pair
 * lives in one process-wide slot behind a spin flag and is read by copy, so a reader off the main
 * thread holds no reference into it. The register functions return a failure to the caller, while
 * the restore functions log it.
 */
#include "tarnoli/gui/hotkey.h"

#include <array>
#include <atomic>
#include <cctype>
#include <vector>

#include "orbgui/platform/key_code.h"
#include "orbgui/services/hotkey.h"
#include "orblib/macros/logger.h"
#include "tarnoli/gui/behavior.h"

namespace tarnoli::gui::hotkey {

namespace {

constexpr std::string_view kLogTarget = "tarnoli::gui::hotkey";

// Works on bytes. The casts to unsigned char are needed because isspace and tolower are undefined
// for negative values, which a signed char holds for bytes above 127. A text of blanks gives an
// empty string.
std::string trimmed_lower(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Compares exactly, so the piece must already be trimmed and lower-case, as parse_key_name passes
// it.
std::optional<SwitchModifier> modifier_of(std::string_view p) {
  if (p == "alt" || p == "option") return SwitchModifier::Alt;
  if (p == "super" || p == "command" || p == "cmd" || p == "meta") return SwitchModifier::Command;
  if (p == "control" || p == "ctrl") return SwitchModifier::Control;
  if (p == "shift") return SwitchModifier::Shift;
  return std::nullopt;
}

// Accepted name -> the key code's standard name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 37> kKeyNames{{
    {"tab", "Tab"},
    {"space", "Space"},
    {"enter", "Enter"},
    {"return", "Enter"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "Backspace"},
    {"delete", "Delete"},
    {"arrowup", "ArrowUp"},
    {"up", "ArrowUp"},
    {"arrowdown", "ArrowDown"},
    {"down", "ArrowDown"},
    {"arrowleft", "ArrowLeft"},
    {"left", "ArrowLeft"},
    {"arrowright", "ArrowRight"},
    {"right", "ArrowRight"},
    {"minus", "Minus"},
    {"equal", "Equal"},
    {"semicolon", "Semicolon"},
    {"quote", "Quote"},
    {"comma", "Comma"},
    {"period", "Period"},
    {"dot", "Period"},
    {"slash", "Slash"},
    {"backslash", "Backslash"},
    {"backquote", "Backquote"},
    {"bracketleft", "BracketLeft"},
    {"leftbracket", "BracketLeft"},
    {"bracketright", "BracketRight"},
    {"rightbracket", "BracketRight"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "PageUp"},
    {"pagedown", "PageDown"},
    {"insert", "Insert"},
    {"capslock", "CapsLock"},
    {"", ""},  // never matches: an empty piece names no key
}};

// Tries the name table first, then the "f", "key" and "digit" forms, all in lower case. A bare
// letter or digit matches none of them: "keya" is a key, "a" is not.
std::optional<uint8_t> key_of(const std::string& p) {
  if (p.empty()) return std::nullopt;
  for (const auto& [name, code] : kKeyNames) {
    if (name == p) return orbgui::key_code_from_name(code);
  }
  // "f12" gives n = 12 and so kF1 + 11. "f0" and "f13" fall outside the range, and the test on
  // p[1] turns away a padded "f01", whose n would be a valid 1.
  if (p.size() >= 2 && p.size() <= 3 && p[0] == 'f') {
    int n = 0;
    for (size_t i = 1; i < p.size(); ++i) {
      if (p[i] < '0' || p[i] > '9') return std::nullopt;
      n = n * 10 + (p[i] - '0');
    }
    if (n < 1 || n > 12 || p[1] == '0') return std::nullopt;
    return static_cast<uint8_t>(orbgui::key_codes::kF1 + n - 1);
  }
  // Lower-casing lost the capital that the standard name needs, so "keya" is rebuilt as "KeyA"
  // before the lookup.
  if (p.size() == 4 && p.starts_with("key") && p[3] >= 'a' && p[3] <= 'z') {
    return orbgui::key_code_from_name(std::string("Key") + static_cast<char>(p[3] - 'a' + 'A'));
  }
  if (p.size() == 6 && p.starts_with("digit") && p[5] >= '0' && p[5] <= '9') {
    return orbgui::key_code_from_name(std::string("Digit") + p[5]);
  }
  return std::nullopt;
}

// Held just for one small struct copy, so a waiting thread spins briefly. Acquire on taking and
// release on clearing make a finished write visible to the next holder.
std::atomic_flag g_binding_spin = ATOMIC_FLAG_INIT;
WindowSwitchKeyBinding g_binding;

// The strings are taken by value so that the coroutine's frame owns them across the suspension.
// `reply` must stay a local for the same reason: `rx` is taken from it and awaited.
orblib::Future<orblib::Result<void>> register_named(std::string name, std::string text) {
  auto reply = orbgui::register_global_hotkey(name, text);
  auto& rx = reply.receiver();
  auto got = co_await rx;
  co_return orbgui::HotkeyReply<void>::settle(std::move(got));
}

}  // namespace

// Every piece is tried as a modifier before it is tried as a key. "Ctrl+Shift+KeyA" sets Control,
// overwrites it with Shift, then takes KeyA, so the result is Shift with KeyA.
WindowSwitchKeyBinding parse_key_name(std::string_view text) {
  std::optional<SwitchModifier> modifier;
  std::optional<uint8_t> key;
  size_t start = 0;
  while (true) {
    const size_t plus = text.find('+', start);
    // For the last piece `plus` is npos and the count is huge; substr cuts it at the end of the
    // text. After a trailing "+", `start` equals the size, which substr still accepts and answers
    // with an empty piece.
    const std::string piece = trimmed_lower(text.substr(start, plus - start));
    if (auto m = modifier_of(piece)) {
      modifier = m;
    } else if (!key) {
      // An unknown piece leaves `key` empty, so a later one can still fill it: "alt+foo+tab" gives
      // Alt with Tab.
      key = key_of(piece);
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!modifier || !key) return {};
  // A uint8_t widens to 0 to 255, so a parsed key can never look like the negative "none" value.
  return {*modifier, static_cast<int16_t>(*key)};
}

void set_window_switch_key_binding(std::optional<WindowSwitchKeyBinding> binding) {
  while (g_binding_spin.test_and_set(std::memory_order_acquire)) {
  }
  // No binding is stored as the default struct, whose key of -1 makes is_none() true.
  g_binding = binding.value_or(WindowSwitchKeyBinding{});
  g_binding_spin.clear(std::memory_order_release);
}

WindowSwitchKeyBinding window_switch_key_binding() {
  while (g_binding_spin.test_and_set(std::memory_order_acquire)) {
  }
  // Copied whole under the flag, so the modifier and the key come from the same write.
  const WindowSwitchKeyBinding b = g_binding;
  g_binding_spin.clear(std::memory_order_release);
  return b;
}

orblib::Future<orblib::Result<void>> register_summon_hotkey(std::string text) {
  auto reg = register_named(std::string(kSummonHotkeyName), text);
  auto r = co_await reg;
  // A refused registration returns before the store, so the text stored earlier stays.
  if (!r) co_return r;
  behavior::set_behavior_hotkey(text);
  co_return orblib::Result<void>{};
}

orblib::Future<void> restore_summon_hotkey(std::string text) {
  auto reg = register_named(std::string(kSummonHotkeyName), text);
  auto r = co_await reg;
  if (!r) ORB_ERROR("Failed to register persisted hotkey `{}`: {}", text, r.error());
}

orblib::Future<orblib::Result<void>> register_window_switch_hotkey(std::string text) {
  const WindowSwitchKeyBinding binding = parse_key_name(text);
  // Catches what the looser grammar cannot bind: "Tab" has no modifier and "ctrl+a" has no key.
  // Both checks come before the store, so a rejected text changes nothing.
  if (binding.is_none()) co_return orblib::make_error("invalid window-switch shortcut `{}`", text);
  if (!orbgui::parse_safe_hotkey(text)) {
    co_return orblib::make_error(
        "invalid or unsafe window-switch shortcut `{}`: needs a modifier plus a real key", text);
  }
  // Stored ahead of the registration: if that fails, the text stays stored and the key binding
  // keeps its earlier value.
  behavior::set_behavior_window_switch_hotkey(text);
  auto reg = register_named(std::string(kWindowSwitchHotkeyName), text);
  auto r = co_await reg;
  if (!r) co_return r;
  // Window switching switched off in the settings keeps the key listener idle.
  const bool active =
      behavior::has_window_switch_hotkey() && behavior::behavior_window_search_enabled();
  // Passing nullopt clears the binding of an earlier hotkey instead of leaving it active.
  set_window_switch_key_binding(active ? std::optional(binding) : std::nullopt);
  co_return orblib::Result<void>{};
}

// The binding is used as passed in and is not derived from `text`. An unsafe text returns early
// and leaves the current binding alone.
orblib::Future<void> restore_window_switch_hotkey(std::string text,
                                                  WindowSwitchKeyBinding binding) {
  if (!orbgui::parse_safe_hotkey(text)) {
    ORB_WARN("Invalid or unsafe persisted window-switch hotkey `{}`; ignoring it", text);
    co_return;
  }
  auto reg = register_named(std::string(kWindowSwitchHotkeyName), text);
  auto r = co_await reg;
  if (!r) ORB_ERROR("Failed to register window-switch hotkey `{}`: {}", text, r.error());
  set_window_switch_key_binding(binding);
}

// Goes through the full registration, so the text is stored again and the binding recomputed,
// unlike in restore_window_switch_hotkey.
orblib::Future<void> restore_window_switch_hotkey_task(std::string text) {
  auto reg = register_window_switch_hotkey(text);
  auto r = co_await reg;
  if (!r) ORB_WARN("Failed to restore window-switch hotkey `{}`: {}", text, r.error());
}

// The reply is discarded, so this can be called from code that is not a coroutine. It does not
// store the text.
void apply_summon_hotkey_text(std::optional<std::string_view> text) {
  if (!text) return;
  (void)orbgui::register_global_hotkey(kSummonHotkeyName, *text);
}

}  // namespace tarnoli::gui::hotkey
