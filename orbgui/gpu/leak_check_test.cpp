// The leak checker of the AddressSanitizer build at the end of a process that opened Mesa's
// driver and closed it again: the driver leaves no report, and a leak of ours still fails
// the process. The check runs at exit, so each case is a process of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "orbgui/test_support/gpu_fixture.h"
#include "orblib/test_support/child_process.h"

extern char** environ;

namespace orbgui::gpu {
namespace {

constexpr std::string_view kPlantEnv = "ORB_TEST_PLANT_LEAK=";

// Dropped through a volatile slot, so no copy of the pointer is left where the checker looks.
void* volatile g_slot = nullptr;
[[gnu::noinline]] void plant_leak() {
  g_slot = std::malloc(40);
  g_slot = nullptr;
}

// Run by the next test in a process of its own.
TEST(LeakCheckChild, DISABLED_OpensAndClosesTheDriver) {
  {
    auto g = test_support::new_headless_device();
    ASSERT_NE(g.device, nullptr);
  }  // the last instance of the display: eglTerminate
  if (std::getenv("ORB_TEST_PLANT_LEAK") != nullptr) plant_leak();
}

orblib::test_support::ChildResult run_child(bool plant) {
  return orblib::test_support::run_in_child([plant] {
    ::dup2(STDOUT_FILENO, STDERR_FILENO);  // the report goes to standard error
    std::string asan = "ASAN_OPTIONS=";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with(asan)) {
        asan = std::string(entry) + ":";
      } else if (!entry.starts_with(kPlantEnv)) {
        env.emplace_back(entry);
      }
    }
    env.push_back(asan + "detect_leaks=1");  // whatever the caller's options say
    if (plant) env.push_back(std::string(kPlantEnv) + "1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=LeakCheckChild.DISABLED_OpensAndClosesTheDriver";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), disabled.data(), nullptr};
    ::execve(self, argv, envp.data());
    std::_Exit(127);
  });
}

TEST(LeakCheck, TheDriverLeavesNoReportAndALeakOfOursFails) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the leak checker comes with AddressSanitizer";
#endif
  const auto clean = run_child(false);
  EXPECT_EQ(clean.exit_code, 0) << clean.out;
  EXPECT_EQ(clean.out.find("LeakSanitizer"), std::string::npos) << clean.out;

  const auto planted = run_child(true);
  EXPECT_NE(planted.exit_code, 0) << planted.out;
  EXPECT_NE(planted.out.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos)
      << planted.out;
  EXPECT_NE(planted.out.find("plant_leak"), std::string::npos) << planted.out;
  // Ours alone: nothing of the driver's beside it.
  EXPECT_NE(planted.out.find("SUMMARY: AddressSanitizer: 40 byte(s) leaked in 1 allocation(s)."),
            std::string::npos)
      << planted.out;
}

}  // namespace
}  // namespace orbgui::gpu
