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
#include <vector>

#include "orbgui/platform/dbus/file_portal.h"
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

// What a caller asks of the open or save panel; each optional part is set only when given.
struct FilePanelRequest {
  struct Filter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
  };
  std::vector<Filter> filters;
  std::optional<std::string> directory;
  std::optional<std::string> file_name;  // skipped unless valid UTF-8
  std::optional<std::string> title;      // none: the panel's default title
};

// The panel for `request` (`save`: a save panel).
dbus::PortalRequest build_file_panel(const FilePanelRequest& request, bool save,
                                     uint32_t parent = 0);
// Shows a panel built by build_file_panel.
AnswerReceiver<std::optional<std::string>> file_panel_show(dbus::PortalRequest panel);
// zenity's argument vector for the panel: a filter per entry ("NAME | *.a *.b", a '|' in
// the name made '/'), --filename=DIR/NAME (DIR/ alone without a name), --title only when
// the panel has one.
std::vector<std::string> zenity_file_argv(const dbus::PortalRequest& panel);

}  // namespace orbgui
