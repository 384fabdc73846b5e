// The shortcut recorder's row: its label ("Recording…", "No shortcut set" or the shortcut),
// "Record" while not recording, and "Clear". The recorder rebuilds it whole after each change
// of its state and drops the previous one.
//
//   RecorderRowState s{std::string("Control+Space"), false};
//   replace_recorder_row(slot, *node, build_shared_text_row(s, start_recording, clear));
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "orbgui/ui/ui_widget/ui_widget.h"

namespace orbgui {

namespace recorder_row_texts {
inline constexpr uint32_t kRecord = 12;
inline constexpr uint32_t kClear = 46;
inline constexpr uint32_t kRecording = 54;  // "Recording… press a shortcut (Esc to cancel)"
inline constexpr uint32_t kNoShortcut = 59;
}  // namespace recorder_row_texts

// A copy of the recorder's shared state, taken under its lock.
struct RecorderRowState {
  std::optional<std::string> shortcut;
  bool recording = false;
};

UiWidgetBox build_shared_text_row(const RecorderRowState& st, std::function<void()> on_record,
                                  std::function<void()> on_clear);
// Puts `row` in place of the recorder's content and marks its node for a structural update.
void replace_recorder_row(UiWidgetBox& content, UiNode& node, UiWidgetBox row);

}  // namespace orbgui
