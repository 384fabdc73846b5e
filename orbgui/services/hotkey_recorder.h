// The key handling of the shortcut recorder: while recording, each key press builds a
// candidate from the held modifiers and the key's code name; releasing that key, losing the
// focus, or the window losing key status commits it. The row it shows and the toasts come
// from the widget layer, reached through `RecorderHost`.
//
//   HotKeyRecorder rec(host, "Control+Alt+Space");
//   rec.set_on_change([](const std::string& text) { register_global_hotkey("summon", text); });
//   rec.set_recording(true);
//   rec.key_pressed(key_codes::kSpace, hotkey_mods::kControl | hotkey_mods::kAlt);
//   rec.key_released(key_codes::kSpace);   // commits "Control+Alt+Space"
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "orblib/sync/tiny_lock.h"

namespace orbgui {

class RecorderHost {
 public:
  virtual ~RecorderHost() = default;
  // An info toast with a framework text key, shown for `seconds`.
  virtual void show_info_toast(uint32_t text_key, uint32_t seconds) = 0;
  // Rebuilds the recorder's row from its current state.
  virtual void rebuild_row() = 0;
};

namespace recorder_texts {
// "Invalid shortcut: Shift/Alt + a letter/number would just type text. ..."
inline constexpr uint32_t kInvalidShortcut = 19;
inline constexpr uint32_t kAlreadySet = 40;  // "Already set this shortcut"
inline constexpr uint32_t kToastSeconds = 3;
}  // namespace recorder_texts

class HotKeyRecorder {
 public:
  HotKeyRecorder(RecorderHost& host, std::string current);

  void set_on_change(std::function<void(const std::string&)> cb) { on_change_ = std::move(cb); }
  void set_on_recording_change(std::function<void(bool)> cb) { on_recording_ = std::move(cb); }
  // Calls the recording-change callback only when the flag changes.
  void set_recording(bool recording);
  bool recording() const { return recording_; }
  const std::string& current() const { return current_; }
  const std::optional<std::string>& candidate() const { return candidate_; }

  // `mods` are hotkey_mods bits of the modifiers held with the key.
  void key_pressed(uint8_t code, uint8_t mods);
  void key_released(uint8_t code);
  void focus_lost();
  // A window-state change that changed the focus; `window_is_key` after it.
  void window_focus_changed(bool window_is_key);

  // Takes the pending text (none: nothing happens) and checks, stores and announces it.
  void commit_pending();

 private:
  void commit_candidate();

  RecorderHost& host_;
  std::string current_;
  bool recording_ = false;
  std::optional<std::string> candidate_;
  uint8_t candidate_key_ = 0;
  orblib::TinyLockRaw<std::optional<std::string>> pending_;
  std::function<void(const std::string&)> on_change_;
  std::function<void(bool)> on_recording_;
};

}  // namespace orbgui
