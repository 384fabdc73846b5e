/*
 * Hands the run to the shared test runner and returns its result as the exit code.
 */
#include "orbgui/test_support/app_test_support.h"

int main(int argc, char** argv) {
  return orbgui::test_support::run_tests(argc, argv);
}
