// The dialogs scene of orb-ui-demo (dialogs_scene.cpp).
#pragma once

#include <string>

namespace orbgui {

// Writes the dialog scenes beside `out`; 0 on success.
int run_dialogs(const std::string& out);

}  // namespace orbgui
