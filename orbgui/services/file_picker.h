// The native open and save dialogs: the desktop portal's file chooser, else zenity when it
// is installed (run from an argument vector), else nothing and a log line. Called from any
// thread; the work runs on the main thread and the answer comes back asynchronously.
//
//   auto rx = file_picker_open("Import settings");
//   std::optional<std::string> path = rx.wait().value_or(std::nullopt);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orbgui/utils/answer_slot.h"

namespace orbgui {

// `parent`: the X window the dialog belongs to, 0 for none.
AnswerReceiver<std::optional<std::string>> file_picker_open(std::string_view title,
                                                            uint32_t parent = 0);
// A folder: the portal's OpenFile with "directory", or zenity --directory.
AnswerReceiver<std::optional<std::string>> file_picker_open_directory(std::string_view title,
                                                                      uint32_t parent = 0);
AnswerReceiver<std::optional<std::string>> file_picker_save(
    std::string_view title, std::optional<std::string_view> file_name, uint32_t parent = 0);

}  // namespace orbgui
