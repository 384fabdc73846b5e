// winswitch's real-panel mode (real_panel.cpp).
#pragma once

#include <string>

struct PanelOptions {
  bool panel = false;
  bool xvfb = false;
  int windows = 6;
  std::string shot;
};

// Runs the switcher with the launcher's panel window until Ctrl+C, or one driven switch with
// a shot; the process's exit code.
int run_real_panel(const std::string& hotkey, const PanelOptions& opts);
