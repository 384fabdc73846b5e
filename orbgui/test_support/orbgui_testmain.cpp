#include <gtest/gtest.h>

#include "orbgui/platform/main_loop.h"

// The process's main loop belongs to the main thread, which runs the tests.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  orbgui::MainLoop::create_process_loop();
  return RUN_ALL_TESTS();
}
