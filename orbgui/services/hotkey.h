// Global hotkeys by name: the text form of a shortcut ("Control+Alt+Space") and its safety
// check, the process-wide registry of each name's text and live registration, and the
// operations that register, suspend and remove a named hotkey from any thread. The grabbing
// itself is the main thread's `GlobalHotkeyFacility`, installed once by
// `init_hotkey_service`; other threads reach it through main-queue jobs.
//
//   init_hotkey_service(std::move(facility));              // main thread, at start-up
//   set_hotkey_action_handler([](uint32_t id, HotkeyState s) { ... });
//   auto r = register_global_hotkey("summon", "Control+Alt+Space").wait();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orbgui/platform/global_hotkey.h"
#include "orbgui/utils/answer_slot.h"
#include "orblib/common/error.h"

namespace orbgui {

// The text as a combination: "+"-joined tokens compared without regard to case, all but the
// last modifiers. Nothing for a text that does not parse (an empty or unknown token).
std::optional<HotKey> parse_hotkey(std::string_view text);
// `parse_hotkey`, then refused without a modifier, for a lock or modifier key, and for a
// typing key without Control or Super (it would type text).
std::optional<HotKey> parse_safe_hotkey(std::string_view text);
// The recorder's form: modifiers as "Shift+", "Control+", "Alt+", "Super+", then the code name.
std::string hotkey_text(HotKey key);

class HotkeyRegistry {
 public:
  struct Entry {
    std::string text;  // empty after removal
    uint32_t id = 0;   // 0: nothing registered
  };
  // Empty text and 0 for a name without an entry.
  static Entry get(std::string_view name);
  // Creates the entry when missing, replaces the text only when one is given, sets the id.
  static void set(std::string_view name, std::optional<std::string_view> text, uint32_t id);
  // The text, or nothing when it is empty or the name has no entry.
  static std::optional<std::string> key_text(std::string_view name);
};

// The answer of a hotkey operation; a job dropped unrun answers "the global hotkey job was
// dropped".
template <class T>
class HotkeyReply {
 public:
  explicit HotkeyReply(AnswerReceiver<orblib::Result<T>> rx) : rx_(std::move(rx)) {}
  static HotkeyReply ready(orblib::Result<T> r) {
    auto [tx, rx] = make_answer_slot<orblib::Result<T>>();
    tx.answer(std::move(r));
    return HotkeyReply(std::move(rx));
  }
  bool is_ready() const { return rx_.is_closed(); }
  // Blocks until answered; not on the main thread while the job is queued there.
  orblib::Result<T> wait() { return settle(rx_.wait()); }
  AnswerReceiver<orblib::Result<T>>& receiver() { return rx_; }

  static orblib::Result<T> settle(std::optional<orblib::Result<T>> got) {
    if (!got) return std::unexpected(orblib::Error("the global hotkey job was dropped"));
    return std::move(*got);
  }

 private:
  AnswerReceiver<orblib::Result<T>> rx_;
};

// Installs the facility on the main thread and marks the service initialised; refused
// elsewhere ("global hotkey service must be initialized on main thread") and the second time.
orblib::Result<void> init_hotkey_service(std::unique_ptr<GlobalHotkeyFacility> facility);
bool hotkey_service_initialized();
// Tests: drops the facility (main thread) and clears the flag and the registry.
void reset_hotkey_service_for_tests();

// The process-wide handler the facility's events reach, with the id and press or release.
void set_hotkey_action_handler(std::function<void(uint32_t id, HotkeyState state)> handler);

HotkeyReply<void> register_global_hotkey(std::string_view name, std::string_view text);
HotkeyReply<void> unregister_global_hotkey(std::string_view name);
// Removes the registration and keeps the text, which it answers when not empty.
HotkeyReply<std::optional<std::string>> suspend_global_hotkey(std::string_view name);
// `unregister_global_hotkey` without waiting: only the not-initialised error is reported.
orblib::Result<void> unregister_hotkey_by_name(std::string_view name);

}  // namespace orbgui
