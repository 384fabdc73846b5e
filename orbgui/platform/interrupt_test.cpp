#include "orbgui/platform/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "orbgui/platform/main_loop.h"

namespace orbgui {
namespace {

TEST(InterruptHandlers, RunOnceInOrderAndRefuseHandlersAfterTheSignal) {
  InterruptHandlers h;
  std::vector<std::string> ran;
  auto a = orblib::make_listener_token();
  auto b = orblib::make_listener_token();
  EXPECT_TRUE(h.add(a, [&] { ran.push_back("a1"); }));
  EXPECT_TRUE(h.add(b, [&] { ran.push_back("b"); }));
  EXPECT_TRUE(h.add(a, [&] { ran.push_back("a2"); }));
  h.fire();
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b", "a2"}));
  h.fire();  // nothing is left to run
  EXPECT_EQ(ran.size(), 3u);
  EXPECT_FALSE(h.add(a, [&] { ran.push_back("late"); }));
  EXPECT_EQ(h.size(), 0u);
}

TEST(InterruptHandlers, DroppingTheRegistrationRemovesEveryHandlerOfItsToken) {
  InterruptHandlers& h = interrupt_handlers();
  int ran = 0;
  auto keep = orblib::make_listener_token();
  auto gone = orblib::make_listener_token();
  ASSERT_TRUE(h.add(keep, [&] { ++ran; }));
  ASSERT_TRUE(h.add(gone, [&] { ran += 10; }));
  ASSERT_TRUE(h.add(gone, [&] { ran += 100; }));
  InterruptRegistration kept(keep);
  { InterruptRegistration dropped(gone); }
  EXPECT_EQ(h.size(), 1u);
  kept.reset();
  EXPECT_EQ(h.size(), 0u);
  EXPECT_EQ(ran, 0);
}

// The real signal: the handler only writes the loop's eventfd; the loop runs the handlers.
TEST(InterruptHandlers, SigtermRunsTheHandlersOnTheMainLoop) {
  MainLoop* loop = MainLoop::process_loop();
  ASSERT_NE(loop, nullptr);
  InterruptHandlers& h = interrupt_handlers();
  h.reset();
  int ran = 0;
  auto token = orblib::make_listener_token();
  ASSERT_TRUE(h.add(token, [&] { ++ran; }));
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(h.fired());
  EXPECT_EQ(ran, 0);  // not inside the signal handler
  struct : ShellEventSink {
    void on_shell_event(const ShellEvent&) override {}
  } sink;
  loop->run_iteration(sink, /*wait=*/true);
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(h.add(token, [] {}));  // too late: the signal has come
  h.reset();                          // a later test may raise it again
}

}  // namespace
}  // namespace orbgui
