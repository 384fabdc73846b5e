// The dialogs scene of orb-ui-demo (dialogs_scene.cpp).
#pragma once

#include <string>

namespace orbgui {

// Writes the dialog scenes beside `out`; 0 on success.
int run_dialogs(const std::string& out);
// The region's page in a window on `display` for `ms` (the process loop must exist).
int show_region_in_x11(const char* display, int ms);

}  // namespace orbgui
