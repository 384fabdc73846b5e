#include "orbgui/platform/platform_queries.h"

#include <gtest/gtest.h>

#include <thread>

namespace orbgui {
namespace {

TEST(PlatformQueries, OnlyTheInitialThreadIsTheMainThread) {
  EXPECT_TRUE(is_main_thread());  // gtest runs tests on the process's initial thread
  bool other = true;
  std::thread([&] { other = is_main_thread(); }).join();
  EXPECT_FALSE(other);
}

TEST(PlatformQueries, OnlyAContainerHomeIsSandboxedAndABareProgramIsNoBundle) {
  EXPECT_TRUE(is_sandboxed_home("/Users/u/Library/Containers/app.id/Data"));
  EXPECT_FALSE(is_sandboxed_home("/home/u"));
  EXPECT_FALSE(is_sandboxed_home("/home/u/Library/Containersx/"));
  EXPECT_FALSE(is_sandboxed_home(""));
  EXPECT_FALSE(is_sandboxed());
  EXPECT_FALSE(is_app_bundle());
}

TEST(PlatformQueries, AnApplicationIconReachesTheShellAndMismatchedPixelsAreRefused) {
  int seen = 0;
  uint32_t width = 0;
  set_application_icon_listener([&](const ApplicationIcon& icon) {
    ++seen;
    width = icon.width;
  });
  const std::vector<uint8_t> px(2 * 3 * 4, 0xff);
  set_application_icon(px, 2, 3);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(width, 2u);
  set_application_icon(std::span(px).first(5), 2, 3);  // 5 bytes for 6 pixels
  set_application_icon({}, 0, 0);
  EXPECT_EQ(seen, 1);
  ASSERT_TRUE(application_icon().has_value());
  EXPECT_EQ(application_icon()->height, 3u);
  set_application_icon_listener([](const ApplicationIcon&) {});
}

}  // namespace
}  // namespace orbgui
