#include "orblib/task/combinators.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "orblib/sync/data_notifier.h"
#include "orblib/task/block_on.h"
#include "orblib/task/task.h"
#include "orblib/task/timer.h"
#include "orblib/test_support/test_waker.h"

namespace orblib {
namespace {

using namespace std::chrono_literals;
using test_support::TestCx;

// A leaf that is ready at once with its value, counting its polls.
struct ReadyLeaf {
  int value;
  int* polls;
  Poll<int> poll(Context&) {
    ++*polls;
    return value;
  }
};

Future<std::string> text_after_yield(std::string s) {
  auto yield = task::yield_now();
  co_await yield;
  co_return s;
}

// A gate a test opens by hand; its waiters count their polls.
struct Gate {
  bool open = false;
  int polls = 0;
  std::optional<Waker> waker;
};
struct GateWait {
  Gate* g;
  Poll<void> poll(Context& cx) {
    ++g->polls;
    if (g->open) return kReady;
    g->waker = cx.waker();
    return kPending;
  }
};
Future<void> through(Gate* g) {
  GateWait w{g};
  co_await w;
}

TEST(Select, FirstReadyBranchWinsAndLosersAreDestroyed) {
  DataNotifier<int> never;
  TestCx t;
  auto s = select(never.wait(), text_after_yield("late"), task::sleep_for(1h));
  EXPECT_TRUE(s.poll(t.cx).is_pending());
  EXPECT_EQ(never.waiter_count(), 1u);
  auto p = s.poll(t.cx);  // the yield is over now
  ASSERT_TRUE(p.is_ready());
  auto out = p.take();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->index(), 1u);
  EXPECT_EQ(std::get<1>(*out), "late");
  EXPECT_EQ(never.waiter_count(), 0u);  // the losing wait deregistered
  EXPECT_EQ(t.target.refs(), 1);        // and so did the timer
}

TEST(Select, DisabledBranchesAreNeverPolledAndAllDisabledGivesNone) {
  int polls_a = 0, polls_b = 0;
  TestCx t;
  auto s = select(branch(ReadyLeaf{1, &polls_a}, false), ReadyLeaf{2, &polls_b});
  auto p = s.poll(t.cx);
  ASSERT_TRUE(p.is_ready());
  EXPECT_EQ(p.value()->index(), 1u);
  EXPECT_EQ(polls_a, 0);
  auto none = select(branch(ReadyLeaf{1, &polls_a}, false), branch(task::yield_now(), false));
  auto q = none.poll(t.cx);
  ASSERT_TRUE(q.is_ready());
  EXPECT_FALSE(q.value().has_value());
  EXPECT_EQ(polls_a, 0);
}

TEST(Select, BranchesArePolledInAVaryingOrder) {
  int pa = 0, pb = 0, pc = 0;
  int wins[3] = {0, 0, 0};
  TestCx t;
  for (int i = 0; i < 300; ++i) {
    auto s = select(ReadyLeaf{0, &pa}, ReadyLeaf{1, &pb}, ReadyLeaf{2, &pc});
    auto p = s.poll(t.cx);
    ++wins[p.value()->index()];
  }
  // Each of three always-ready branches wins some of the time.
  EXPECT_GT(wins[0], 0);
  EXPECT_GT(wins[1], 0);
  EXPECT_GT(wins[2], 0);
}

TEST(Select, InsideATaskWithTimers) {
  auto r = block_on([]() -> Future<size_t> {
    auto s = select(task::sleep_for(1h), task::sleep_for(2ms));
    auto out = co_await s;
    co_return out->index();
  }());
  EXPECT_EQ(r, 1u);
}

TEST(Join, WaitsForAllOperandsInOrder) {
  auto [a, b, c] = block_on([]() -> Future<std::tuple<std::string, Unit, int>> {
    auto all = join(text_after_yield("a"), task::sleep_for(1ms),
                    task::spawn([]() -> Future<int> { co_return 7; }()));
    auto out = co_await all;
    co_return out;
  }());
  EXPECT_EQ(a, "a");
  EXPECT_EQ(b, Unit{});
  EXPECT_EQ(c, 7);
  std::vector<Future<std::string>> fs;
  for (const char* s : {"x", "y", "z"}) fs.push_back(text_after_yield(s));
  auto all = block_on(into_future(join_all(std::move(fs))));
  EXPECT_EQ(all, (std::vector<std::string>{"x", "y", "z"}));
}

TEST(JoinAll, AWakePollsOnlyTheChildItWoke) {
  constexpr size_t kChildren = 64;
  std::vector<Gate> gates(kChildren);
  std::vector<Future<void>> fs;
  for (auto& g : gates) fs.push_back(through(&g));
  auto all = join_all(std::move(fs));
  TestCx t;
  EXPECT_TRUE(all.poll(t.cx).is_pending());
  auto total = [&] {
    int n = 0;
    for (auto& g : gates) n += g.polls;
    return n;
  };
  EXPECT_EQ(total(), 64);
  gates[5].open = true;
  gates[5].waker->wake_by_ref();
  EXPECT_EQ(t.target.wakes(), 1);  // the child's wake reaches the parent
  EXPECT_TRUE(all.poll(t.cx).is_pending());
  EXPECT_EQ(total(), 65);
  EXPECT_TRUE(all.poll(t.cx).is_pending());  // a spurious poll polls nobody
  EXPECT_EQ(total(), 65);
  for (auto& g : gates) {
    g.open = true;
    if (g.waker) std::exchange(g.waker, std::nullopt)->wake_by_ref();
  }
  auto p = all.poll(t.cx);
  ASSERT_TRUE(p.is_ready());
  EXPECT_EQ(p.value().size(), kChildren);
  EXPECT_EQ(total(), 128);
}

}  // namespace
}  // namespace orblib
