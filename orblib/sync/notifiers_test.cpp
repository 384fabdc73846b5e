#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orblib/common/debug_text.h"
#include "orblib/sync/cancel_flag.h"
#include "orblib/sync/change_notifier.h"
#include "orblib/sync/cycle_notifier.h"
#include "orblib/sync/data_notifier.h"
#include "orblib/sync/mrc.h"
#include "orblib/sync/waker_slot.h"
#include "orblib/task/block_on.h"
#include "orblib/task/task.h"
#include "orblib/test_support/test_waker.h"

namespace orblib {
namespace {

using test_support::TestCx;

TEST(DataNotifier, FirstValueWinsAndLateWaitsResolveAtOnce) {
  DataNotifier<std::string> n;
  TestCx a;
  auto w1 = n.wait();
  EXPECT_TRUE(w1.poll(a.cx).is_pending());
  EXPECT_TRUE(n.notify("first"));
  EXPECT_EQ(a.target.wakes(), 1);
  EXPECT_FALSE(n.notify("second"));
  EXPECT_EQ(a.target.wakes(), 1);
  auto p = w1.poll(a.cx);
  ASSERT_TRUE(p.is_ready());
  EXPECT_EQ(p.value(), "first");
  TestCx b;
  auto w2 = n.wait();
  auto q = w2.poll(b.cx);
  ASSERT_TRUE(q.is_ready());
  EXPECT_EQ(q.value(), "first");
  EXPECT_EQ(*n.lock().value(), "first");
  EXPECT_EQ(to_debug(n), "DataNotifier { data: .. }");
}

TEST(DataNotifier, DroppedWaitLeavesNoEntry) {
  DataNotifier<> n;
  TestCx a;
  {
    auto w = n.wait();
    EXPECT_TRUE(w.poll(a.cx).is_pending());
    EXPECT_TRUE(w.poll(a.cx).is_pending());  // re-registers, one entry
    EXPECT_EQ(n.waiter_count(), 1u);
  }
  EXPECT_EQ(n.waiter_count(), 0u);
  EXPECT_EQ(a.target.refs(), 1);
  EXPECT_EQ(n.lock().value(), nullptr);
  n.notify();
  EXPECT_EQ(a.target.wakes(), 0);
}

TEST(DataNotifier, WaitersOnOtherThreadsAllSeeTheValue) {
  DataNotifier<int> n;
  std::vector<Task<int>> ts;
  for (int i = 0; i < 8; ++i)
    ts.push_back(task::spawn([](DataNotifier<int> n) -> Future<int> {
      auto wait = n.wait();
      const int v = co_await wait;
      co_return v;
    }(n)));
  std::thread([n]() mutable { n.notify(41); }).join();
  int sum = block_on([](std::vector<Task<int>> ts) -> Future<int> {
    int s = 0;
    for (auto& t : ts) s += co_await t;
    co_return s;
  }(std::move(ts)));
  EXPECT_EQ(sum, 8 * 41);
}

TEST(CycleNotifier, ChangesBetweenCallsResolveTheNextCallOnce) {
  CycleNotifier n;
  auto l = n.listen();
  ASSERT_TRUE(l);
  n.notify();
  n.notify();
  TestCx a;
  {
    auto c = l->changed();
    auto p = c.poll(a.cx);
    ASSERT_TRUE(p.is_ready());
    EXPECT_TRUE(p.value());
  }
  auto c2 = l->changed();
  EXPECT_TRUE(c2.poll(a.cx).is_pending());
  n.notify();
  EXPECT_EQ(a.target.wakes(), 1);
  auto p2 = c2.poll(a.cx);
  ASSERT_TRUE(p2.is_ready());
  EXPECT_TRUE(p2.value());
}

TEST(CycleNotifier, AChangeDuringADroppedWaitIsNotLost) {
  CycleNotifier n;
  auto l = n.listen();
  TestCx a;
  {
    auto c = l->changed();
    EXPECT_TRUE(c.poll(a.cx).is_pending());
    n.notify();
  }  // dropped without seeing it
  auto c = l->changed();
  auto p = c.poll(a.cx);
  ASSERT_TRUE(p.is_ready());
  EXPECT_TRUE(p.value());
}

TEST(CycleNotifier, DroppingTheOwnerWakesListenersWithFalse) {
  auto n = std::make_unique<CycleNotifier>();
  auto l1 = n->listen();
  auto l2 = n->listen();
  TestCx a, b;
  auto c1 = l1->changed();
  auto c2 = l2->changed();
  EXPECT_TRUE(c1.poll(a.cx).is_pending());
  EXPECT_TRUE(c2.poll(b.cx).is_pending());
  CycleNotifier moved = std::move(*n);
  EXPECT_FALSE(moved.listen() == std::nullopt);
  n.reset();  // a moved-from owner closes nothing
  EXPECT_EQ(a.target.wakes(), 0);
  { CycleNotifier gone = std::move(moved); }
  EXPECT_EQ(a.target.wakes(), 1);
  EXPECT_EQ(b.target.wakes(), 1);
  auto p1 = c1.poll(a.cx);
  ASSERT_TRUE(p1.is_ready());
  EXPECT_FALSE(p1.value());
  auto again = l1->changed();
  auto p3 = again.poll(a.cx);
  ASSERT_TRUE(p3.is_ready());
  EXPECT_FALSE(p3.value());
}

TEST(CycleNotifier, AWaitOutlivesTheListenerItCameFrom) {
  CycleNotifier n;
  auto l = n.listen();
  TestCx a;
  auto c = l->changed();
  EXPECT_TRUE(c.poll(a.cx).is_pending());
  CycleListener moved = std::move(*l);
  l.reset();
  n.notify();
  EXPECT_EQ(a.target.wakes(), 1);
  auto p = c.poll(a.cx);
  ASSERT_TRUE(p.is_ready());
  EXPECT_TRUE(p.value());
  EXPECT_EQ(moved.last_seen(), 1u);  // the move kept what the wait saw
  {
    auto gone = moved.changed();
    EXPECT_TRUE(gone.poll(a.cx).is_pending());
    EXPECT_EQ(n.waiter_count(), 1u);
  }
  EXPECT_EQ(n.waiter_count(), 0u);
}

TEST(CycleNotifier, ListenerNeverMissesTheLastChange) {
  CycleNotifier n;
  std::atomic<int> value{0};
  auto l = n.listen();
  auto t = task::spawn([](CycleListener l, std::atomic<int>* v) -> Future<int> {
    int seen = 0;
    // A missed last change would leave this loop waiting forever.
    while (seen != 2000) {
      auto changed = l.changed();
      const bool open = co_await changed;
      if (!open) break;
      seen = v->load();
    }
    co_return seen;
  }(std::move(*l), &value));
  std::thread producer([&] {
    for (int i = 1; i <= 2000; ++i) {
      value.store(i);
      n.notify();
    }
  });
  producer.join();
  EXPECT_EQ(block_on(into_future(std::move(t))), 2000);
  n.close();
  EXPECT_FALSE(n.listen());
}

TEST(Mrc, ReleasesTheInnerPointerExactlyOnce) {
  auto inner = std::make_shared<int>(5);
  std::weak_ptr<int> weak = inner;
  {
    auto a = Mrc<std::shared_ptr<int>>::create(std::move(inner));
    auto b = a.clone();
    EXPECT_EQ(a.total_units(), 56u);
    { auto c = b.clone(); }
    EXPECT_EQ(a.total_units(), 56u);
    b.merge(a);  // the primary mark and the units move to b
    EXPECT_TRUE(b.primary());
    EXPECT_EQ(b.held(), 56u);
    EXPECT_EQ(a.held(), 0u);
    { auto dropped = std::move(a); }  // holds nothing: keeps nothing alive, frees nothing
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(*b.get(), 5);
  }
  EXPECT_TRUE(weak.expired());
}

TEST(Mrc, AMergedAwayHandleIsEmpty) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto inner = std::make_shared<int>(5);
  std::weak_ptr<int> weak = inner;
  auto a = Mrc<std::shared_ptr<int>>::create(std::move(inner));
  auto b = a.clone();
  a.merge(b);
  EXPECT_FALSE(b);
  EXPECT_TRUE(a);
  { auto dropped = std::move(a); }  // held every unit: the record goes
  EXPECT_TRUE(weak.expired());
  // The merged-away handle neither keeps nor reaches the freed record.
  EXPECT_DEATH((void)b.get(), "reading an empty Mrc");
}

TEST(CancelFlag, ListenersAndOwnerDrop) {
  {
    CancelFlag f;
    f.cancel();
    EXPECT_FALSE(f.listen());  // already cancelled
  }
  auto [owner, job] = cancel_flag_pair();
  auto l = job.listen();
  ASSERT_TRUE(l);
  TestCx a;
  EXPECT_TRUE(l->poll(a.cx).is_pending());
  { CancelFlag copy = job; }  // a job handle going away changes nothing
  EXPECT_FALSE(job.is_cancelled());
  { auto gone = std::move(owner); }
  EXPECT_TRUE(job.is_cancelled());
  EXPECT_EQ(a.target.wakes(), 1);
  EXPECT_TRUE(l->poll(a.cx).is_ready());
}

TEST(CancelFlag, CancelFromAnotherThreadIsNeverMissed) {
  for (int i = 0; i < 50; ++i) {
    auto [owner, job] = cancel_flag_pair();
    std::thread canceller([o = std::move(owner)]() mutable { o.cancel(); });
    block_on([](CancelFlag job) -> Future<void> {
      auto l = job.listen();
      if (l) co_await *l;
    }(job));
    canceller.join();
    EXPECT_TRUE(job.is_cancelled());
  }
  auto [owner, job] = cancel_flag_pair();
  std::thread t([&job] { job.wait_blocking(); });
  owner.cancel();
  t.join();
}

TEST(WakerSlot, ValueDroppedByAnotherThreadWakesTheTask) {
  WakerSlot<int> slot;
  TestCx a;
  EXPECT_TRUE(slot.poll(a.cx).is_pending());
  std::thread([slot]() mutable { slot.set(7); }).join();
  EXPECT_EQ(a.target.wakes(), 1);
  auto p = slot.poll(a.cx);
  ASSERT_TRUE(p.is_ready());
  EXPECT_EQ(p.value(), 7);
  EXPECT_TRUE(slot.poll(a.cx).is_pending());  // taken out
}

TEST(ChangeNotifier, GuardsUnregisterAndReplacedCallbacksAreDropped) {
  ChangeNotifier<uint64_t> n;
  std::vector<uint64_t> got;
  auto g1 = n.listen([&](uint64_t id) { got.push_back(id); });
  auto g2 = n.listen([&](uint64_t id) { got.push_back(id * 10); });
  EXPECT_LT(g1.id(), g2.id());
  n.notify(3);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint64_t>{3, 30}));
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> weak = token;
  n.add_listener(g2.id(), [t = std::move(token)](uint64_t) {});
  EXPECT_TRUE(weak.expired() == false);
  n.add_listener(g2.id(), [](uint64_t) {});  // replaces: the old callback is dropped
  EXPECT_TRUE(weak.expired());
  { auto gone = std::move(g1); }
  got.clear();
  n.notify(4);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(n.listener_count(), 1u);
  g2.reset();
  EXPECT_EQ(n.listener_count(), 0u);
}

TEST(ChangeNotifier, RemovalWaitsForARunningCallbackAndCallsNeverOverlap) {
  ChangeNotifier<int> n;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto alive = std::make_shared<int>(0);
  auto g = n.listen([&, alive](int) {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    entered.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++*alive;  // would touch freed state if the removal did not wait
    finished.store(true);
    inside.fetch_sub(1);
  });
  std::weak_ptr<int> weak = alive;
  alive.reset();
  std::thread t1([&] { n.notify(1); });
  std::thread t2([&] { n.notify(2); });
  while (!entered.load()) std::this_thread::yield();
  g.reset();
  // The call that was running has finished, and its captures are gone with it.
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(weak.expired());
  t1.join();
  t2.join();
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(ChangeNotifier, ACallbackMayRemoveItselfAndNotifyAgain) {
  ChangeNotifier<int> n;
  std::vector<int> got;
  std::optional<ChangeNotifier<int>::Guard> g;
  g.emplace(n.listen([&](int v) {
    got.push_back(v);
    if (v == 1) n.notify(2);  // nested: runs at once on this thread
    if (v == 2) g->reset();
  }));
  n.notify(1);
  n.notify(3);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_EQ(n.listener_count(), 0u);
}

}  // namespace
}  // namespace orblib
