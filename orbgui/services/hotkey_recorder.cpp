/*
 * Turns key presses into a shortcut text in two stages: a press fills `candidate_`, and releasing
 * that key or losing the focus moves it to `pending_`, which `commit_pending` then checks. Presses
 * pass the loose `parse_hotkey` and commits the stricter `parse_safe_hotkey`, so Shift with A
 * becomes a candidate and is refused with a toast only on release. An accepted or unchanged text
 * ends the recording, while a refused one leaves it running.
 */
#include "orbgui/services/hotkey_recorder.h"

#include "orbgui/platform/key_code.h"
#include "orbgui/services/hotkey.h"

namespace orbgui {

HotKeyRecorder::HotKeyRecorder(RecorderHost& host, std::string current)
    : host_(host), current_(std::move(current)) {}

void HotKeyRecorder::set_recording(bool recording) {
  if (recording_ == recording) return;
  recording_ = recording;
  if (!recording) candidate_.reset();
  if (on_recording_) on_recording_(recording);
}

void HotKeyRecorder::key_pressed(uint8_t code, uint8_t mods) {
  if (!recording_) return;
  if (code == key_codes::kEscape && mods == 0) {
    set_recording(false);
    host_.rebuild_row();
    return;
  }
  const std::string text = hotkey_text(HotKey{mods, code});
  if (!parse_hotkey(text)) return;
  candidate_ = text;
  candidate_key_ = code;
}

void HotKeyRecorder::key_released(uint8_t code) {
  if (!recording_ || !candidate_ || code != candidate_key_) return;
  commit_candidate();
}

void HotKeyRecorder::focus_lost() {
  if (!recording_) return;
  commit_candidate();
  // A refused text leaves the flag on, so it is cleared here; after an accepted one this call
  // returns early.
  set_recording(false);
}

void HotKeyRecorder::window_focus_changed(bool window_is_key) {
  if (!recording_ || window_is_key) return;
  commit_candidate();
  set_recording(false);
}

void HotKeyRecorder::commit_candidate() {
  if (!candidate_) return;
  *pending_.lock() = std::exchange(candidate_, std::nullopt);
  commit_pending();
}

void HotKeyRecorder::commit_pending() {
  // The lock lasts only for this statement, so the host and callback calls below run without it.
  std::optional<std::string> text = std::exchange(*pending_.lock(), std::nullopt);
  if (!text) return;
  if (!parse_safe_hotkey(*text)) {
    host_.show_info_toast(recorder_texts::kInvalidShortcut, recorder_texts::kToastSeconds);
    return;
  }
  if (*text == current_) {
    set_recording(false);
    host_.rebuild_row();
    host_.show_info_toast(recorder_texts::kAlreadySet, recorder_texts::kToastSeconds);
    return;
  }
  current_ = *text;
  set_recording(false);
  host_.rebuild_row();
  if (on_change_) on_change_(current_);
}

}  // namespace orbgui
