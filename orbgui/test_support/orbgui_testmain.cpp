#include "orbgui/test_support/app_test_support.h"

// Read by LeakSanitizer at start. libxcb-imdkit 1.0.4 (Debian 12) never frees the queue
// entry of a forwarded key (fixed upstream later); nothing of ours can reach it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:xcb_xim_forward_event\n";
}

int main(int argc, char** argv) {
  return orbgui::test_support::run_tests(argc, argv);
}
