// The folder picker of the extra-folders setting: the platform's folder chooser (the desktop
// portal, else zenity), then the chosen folder's bookmark token.
//
//   std::string json = co_await pick_directory_json();
//   // {"path":"/opt/apps","bookmark_b64":"T1JCSw..."}, or "{}" when nothing was chosen
#pragma once

#include <string>

#include "orblib/task/future.h"

namespace tarnoli::system_apps {

// Awaits the chooser, which runs on the main thread: from the main thread itself it would
// wait on its own loop, so there it answers "{}" with a Warn. A token that cannot be made
// gives an empty "bookmark_b64".
orblib::Future<std::string> pick_directory_json();

}  // namespace tarnoli::system_apps
