// A desktop entry's Exec value split into an argument vector, the way the Desktop Entry
// rules quote it, with the field codes expanded for a launch that passes no files. No shell
// is involved: characters a shell reserves are plain text here.
//
//   ExecFields f{.name = "Vim", .icon = "gvim", .entry_path =
//   "/usr/share/applications/vim.desktop"}; auto argv = split_exec("vim %F", f);   // ["vim"]
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orblib/common/error.h"

namespace tarnoli::system_apps::app_scanner {

// What the field codes %c, %i and %k stand for.
struct ExecFields {
  std::string_view name;
  std::string_view icon;        // %i gives "--icon" and this, only when it is not empty
  std::string_view entry_path;  // %k
};

// `exec` is the value after the key-file unescape. Refuses an unterminated quote, a trailing
// backslash and an unknown field code, with the reason as the message. %f %F %u %U and the
// deprecated %d %D %n %N %v %m are dropped, and an argument made of them alone is removed.
orblib::Result<std::vector<std::string>> split_exec(std::string_view exec,
                                                    const ExecFields& fields);

}  // namespace tarnoli::system_apps::app_scanner
