// The demo's window variant on a private Xvfb: the scene is shown and at least one frame is
// presented.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "orbgui/test_support/x_server.h"

namespace {

using orbgui::test_support::XServer;

TEST(OrbFlexDemo, ShowsTheSceneInAnX11Window) {
  auto server = XServer::start(false);
  if (!server) GTEST_SKIP() << "Xvfb did not start";
  const std::string png =
      (std::filesystem::temp_directory_path() / "orb_flex_demo_x11.png").string();
  const std::string cmd = "DISPLAY=" + server->display() + " " + ORB_FLEX_DEMO_PATH +
                          " --screenshot " + png + " --size 320x400 --x11";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("x11: window 320x400, "), std::string::npos) << out;
  EXPECT_EQ(out.find(" 0 frames"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::exists(png));
  std::filesystem::remove(png);
}

}  // namespace
