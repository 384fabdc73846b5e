#include "orblib/event/task_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orblib/event/task_event_dispatcher.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/eventually.h"

namespace {

using namespace std::chrono_literals;
using orblib::ListenerToken;
using orblib::make_listener_token;
using orblib::task_event_listener;
using orblib::TaskEvent;
using orblib::TaskEventRegistration;
using orblib::TaskSignal;
using orblib::test_support::EventLog;
using orblib::test_support::eventually;

// A latch a listener blocks on until the test lets it go, with a flag saying it got there.
struct Hold {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  void block() {
    std::unique_lock l(m);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
  }
  void wait_entered() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return entered; });
  }
  void release() {
    std::lock_guard l(m);
    released = true;
    cv.notify_all();
  }
};

template <class E, class Call>
TaskEventRegistration<E> listen(const std::shared_ptr<TaskEvent<E>>& ev, Call call) {
  auto token = make_listener_token();
  auto old = ev->lock_listeners()->listeners.insert(token, task_event_listener<E>(std::move(call)));
  EXPECT_EQ(old, nullptr);
  return TaskEventRegistration<E>(ev, token);
}

template <class E>
size_t persistent_count(const std::shared_ptr<TaskEvent<E>>& ev) {
  return ev->lock_listeners()->listeners.size();
}

TEST(TaskEvent, SendWithoutListenersDropsThePayloadAtOnce) {
  auto ev = TaskEvent<std::shared_ptr<int>>::create();
  auto payload = std::make_shared<int>(1);
  ev->send(payload);
  EXPECT_EQ(payload.use_count(), 1);
  EXPECT_FALSE(ev->dispatching());
}

TEST(TaskEvent, ListenersSeeEveryAcceptedEventInOrder) {
  auto ev = TaskEvent<int>::create();
  EventLog seen;
  auto all = listen(ev, [&](const int& v) { seen.add("all " + std::to_string(v)); });
  auto even_token = make_listener_token();
  ev->lock_listeners()->listeners.insert(
      even_token,
      task_event_listener<int>([](const int& v) { return v % 2 == 0; },
                               [&](const int& v) { seen.add("even " + std::to_string(v)); }));
  TaskEventRegistration<int> even(ev, even_token);
  for (int i = 1; i <= 4; ++i) ev->send(i);
  std::vector<std::string> alls, evens;
  for (auto& s : seen.get()) (s.starts_with("all") ? alls : evens).push_back(s);
  EXPECT_EQ(alls, (std::vector<std::string>{"all 1", "all 2", "all 3", "all 4"}));
  EXPECT_EQ(evens, (std::vector<std::string>{"even 2", "even 4"}));
}

TEST(TaskEvent, SendFromInsideACallIsDeliveredAfterItByTheSameThread) {
  auto ev = TaskEvent<int>::create();
  EventLog seen;
  std::vector<std::thread::id> threads;
  auto reg = listen(ev, [&](const int& v) {
    seen.add("begin " + std::to_string(v));
    threads.push_back(std::this_thread::get_id());
    if (v == 1) {
      ev->send(2);
      ev->send(3);
    }
    seen.add("end " + std::to_string(v));
  });
  ev->send(1);
  EXPECT_EQ(seen.get(),
            (std::vector<std::string>{"begin 1", "end 1", "begin 2", "end 2", "begin 3", "end 3"}));
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_FALSE(ev->dispatching());
}

TEST(TaskEvent, SendsFromOtherThreadsDuringADeliveryAreCachedAndDeliveredInOrder) {
  auto ev = TaskEvent<int>::create();
  Hold hold;
  EventLog seen;
  std::atomic<int> delivering{0};
  std::atomic<bool> overlapped{false};
  auto reg = listen(ev, [&](const int& v) {
    if (delivering.fetch_add(1) != 0) overlapped = true;
    if (v == 0) hold.block();
    seen.add(std::to_string(v));
    delivering.fetch_sub(1);
  });
  std::thread deliverer([&] { ev->send(0); });
  hold.wait_entered();
  // Returns at once although a listener is blocked.
  for (int i = 1; i <= 5; ++i) ev->send(i);
  EXPECT_TRUE(ev->dispatching());
  EXPECT_EQ(seen.get().size(), 0u);
  hold.release();
  deliverer.join();
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  EXPECT_FALSE(overlapped.load());
}

TEST(TaskEvent, OneShotListenerIsCalledOnceForTheFirstEventItAccepts) {
  auto ev = TaskEvent<int>::create();
  EventLog seen;
  auto token = make_listener_token();
  ev->lock_listeners()->once_listeners.insert(
      token, task_event_listener<int>([](const int& v) { return v >= 2; },
                                      [&](const int& v) { seen.add(std::to_string(v)); }));
  TaskEventRegistration<int> reg(ev, token);
  for (int i = 1; i <= 3; ++i) ev->send(i);
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"2"}));
  EXPECT_TRUE(ev->lock_listeners()->once_listeners.empty());
  // Its token is released right after the call; only the registration holds it now.
  EXPECT_EQ(token.use_count(), 2);
}

TEST(TaskEvent, RegisteringUnderATakenTokenReplacesTheOldListener) {
  auto ev = TaskEvent<int>::create();
  EventLog seen;
  auto token = make_listener_token();
  auto owned = std::make_shared<int>(0);
  ev->lock_listeners()->listeners.insert(
      token, task_event_listener<int>([&, owned](const int&) { seen.add("old"); }));
  auto old = ev->lock_listeners()->listeners.insert(
      token, task_event_listener<int>([&](const int&) { seen.add("new"); }));
  ASSERT_NE(old, nullptr);
  old.reset();
  EXPECT_EQ(owned.use_count(), 1) << "the replaced listener was not dropped";
  TaskEventRegistration<int> reg(ev, token);
  ev->send(1);
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"new"}));
}

TEST(TaskEvent, DroppedRegistrationRemovesTheListenerFromBothMaps) {
  auto ev = TaskEvent<int>::create();
  EventLog seen;
  auto token = make_listener_token();
  {
    auto l = ev->lock_listeners();
    l->listeners.insert(token, task_event_listener<int>([&](const int&) { seen.add("p"); }));
    l->once_listeners.insert(token, task_event_listener<int>([&](const int&) { seen.add("o"); }));
  }
  std::optional<TaskEventRegistration<int>> reg(std::in_place, ev, token);
  reg.reset();
  ev->send(1);
  EXPECT_TRUE(seen.get().empty());
  auto l = ev->lock_listeners();
  EXPECT_TRUE(l->listeners.empty());
  EXPECT_TRUE(l->once_listeners.empty());
}

// The delivering thread holds the persistent listeners while it calls them; a registration
// dropped meanwhile must not bring its listener back when they are put back.
TEST(TaskEvent, RegistrationDroppedDuringADeliveryStaysRemoved) {
  auto ev = TaskEvent<int>::create();
  EventLog seen;
  std::optional<TaskEventRegistration<int>> victim;
  std::optional<TaskEventRegistration<int>> replaced;
  auto killer = listen(ev, [&](const int& v) {
    if (v == 1) {
      victim.reset();
      // Dropped and registered again under the same token during the delivery: the newer
      // listener stays.
      ListenerToken token = *replaced->token();
      replaced.reset();
      ev->lock_listeners()->listeners.insert(token, task_event_listener<int>([&](const int& w) {
                                               seen.add("late " + std::to_string(w));
                                             }));
      replaced.emplace(ev, token);
    }
  });
  victim.emplace(listen(ev, [&](const int& v) { seen.add("victim " + std::to_string(v)); }));
  replaced.emplace(listen(ev, [&](const int& v) { seen.add("early " + std::to_string(v)); }));
  ev->send(1);
  ev->send(2);
  // For the event being delivered the removed listeners may or may not have run; none of
  // them runs for a later one.
  std::vector<std::string> later;
  for (auto& s : seen.get()) {
    if (s.ends_with(" 2")) later.push_back(s);
  }
  EXPECT_EQ(later, (std::vector<std::string>{"late 2"}));
  EXPECT_EQ(persistent_count(ev), 2u);
}

TEST(TaskEvent, RegistrationDroppedByAnotherThreadDuringADeliveryStaysRemoved) {
  auto ev = TaskEvent<int>::create();
  Hold hold;
  EventLog seen;
  auto blocker = listen(ev, [&](const int& v) {
    if (v == 0) hold.block();
  });
  std::optional<TaskEventRegistration<int>> victim(
      listen(ev, [&](const int& v) { seen.add(std::to_string(v)); }));
  std::thread deliverer([&] { ev->send(0); });
  hold.wait_entered();
  victim.reset();
  ev->send(1);  // cached: delivered after 0, when the victim is gone
  hold.release();
  deliverer.join();
  auto got = seen.get();
  EXPECT_EQ(std::count(got.begin(), got.end(), "1"), 0);
  EXPECT_EQ(persistent_count(ev), 1u);
}

TEST(TaskEvent, ListenerRegisteredDuringACallHearsTheNextEvent) {
  auto ev = TaskEvent<int>::create();
  EventLog seen;
  std::optional<TaskEventRegistration<int>> added;
  auto first = listen(ev, [&](const int& v) {
    if (!added) added.emplace(listen(ev, [&](const int& w) { seen.add(std::to_string(w)); }));
    if (v == 1) ev->send(2);
  });
  ev->send(1);
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"2"}));
  EXPECT_EQ(persistent_count(ev), 2u);
}

TEST(TaskEvent, ManySendersEachPayloadDeliveredOnceByOneThreadAtATime) {
  auto ev = TaskEvent<int>::create();
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<long> sum{0};
  auto reg = listen(ev, [&](const int& v) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    sum.fetch_add(v);
    inside.fetch_sub(1);
  });
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kEach; ++i) ev->send(i);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sum.load(), long{kThreads} * kEach * (kEach + 1) / 2);
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(ev->dispatching());
}

TEST(TaskEvent, SignalSentInPoolReachesListenersWithNothingCachedBefore) {
  auto ev = TaskEvent<TaskSignal>::create();
  std::atomic<int> calls{0};
  std::atomic<bool> on_caller{false};
  const auto caller = std::this_thread::get_id();
  auto reg = listen(ev, [&](const TaskSignal&) {
    if (std::this_thread::get_id() == caller) on_caller = true;
    calls.fetch_add(1);
  });
  ev->send_in_pool({});
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  ev->send_in_pool({});
  ev->send_in_pool({});
  ASSERT_TRUE(eventually([&] { return calls.load() == 3; }));
  EXPECT_FALSE(on_caller.load());
}

TEST(TaskEvent, SignalsSentDuringADeliveryAreCountedAndEachDelivered) {
  auto ev = TaskEvent<TaskSignal>::create();
  Hold hold;
  std::atomic<int> calls{0};
  auto reg = listen(ev, [&](const TaskSignal&) {
    if (calls.fetch_add(1) == 0) hold.block();
  });
  std::thread deliverer([&] { ev->send({}); });
  hold.wait_entered();
  for (int i = 0; i < 10; ++i) ev->send({});
  hold.release();
  deliverer.join();
  EXPECT_EQ(calls.load(), 11);
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::string kStuck = " [orblib::event::task_event] Task event may stucked, already cached ";

TEST(TaskEvent, WarnsOncePerSixtyFourPayloadsCachedBehindABlockedListener) {
  auto ev = TaskEvent<int>::create();
  Hold hold;
  auto reg = listen(ev, [&](const int& v) {
    if (v == 0) hold.block();
  });
  std::thread deliverer([&] { ev->send(0); });
  hold.wait_entered();
  orblib::test_support::StdoutCapture capture;
  for (int i = 1; i <= 63; ++i) ev->send(i);
  const std::string after63 = capture.take();
  ev->send(64);
  const std::string after64 = capture.take();
  for (int i = 65; i <= 128; ++i) ev->send(i);
  const std::string after128 = capture.take();
  hold.release();
  deliverer.join();
  EXPECT_EQ(count_of(after63, kStuck), 0) << after63;
  EXPECT_EQ(count_of(after64, kStuck), 1) << after64;
  EXPECT_EQ(count_of(after64, kStuck + "64\n"), 1) << after64;
  EXPECT_EQ(count_of(after128, kStuck), 1) << after128;
  EXPECT_EQ(count_of(after128, kStuck + "128\n"), 1) << after128;
}

TEST(TaskEventDispatcher, DeliversPostedWorkInOrderIncludingWorkPostedMeanwhile) {
  orblib::TaskEventDispatcher d;
  std::vector<int> order;
  EXPECT_FALSE(d.has_pending());
  d.post([&] {
    order.push_back(1);
    EXPECT_TRUE(d.is_delivering());
    d.post([&] { order.push_back(3); });
  });
  d.post([&] { order.push_back(2); });
  EXPECT_TRUE(d.has_pending());
  EXPECT_FALSE(d.is_delivering());
  d.deliver_now();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(d.has_pending());
  EXPECT_FALSE(d.is_delivering());
}

TEST(TaskEventDispatcher, AnotherThreadsTurnLeavesWorkToTheDeliveringThread) {
  orblib::TaskEventDispatcher d;
  Hold hold;
  std::vector<int> order;
  d.post([&] {
    order.push_back(1);
    hold.block();
  });
  std::thread deliverer([&] { d.deliver_now(); });
  hold.wait_entered();
  d.post([&] { order.push_back(2); });
  d.deliver_now();  // returns at once: the other thread is delivering
  EXPECT_TRUE(d.is_delivering());
  EXPECT_TRUE(d.has_pending());
  EXPECT_EQ(d.push_skipped_turn(10), 1u);
  EXPECT_EQ(d.push_skipped_turn(20), 2u);
  hold.release();
  deliverer.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(d.is_delivering());
  // The skipped turns belonged to the delivery that has ended.
  EXPECT_EQ(d.push_skipped_turn(30), 1u);
}

TEST(TaskEventDispatcher, WarnsAtEverySixtyFourSkippedTurns) {
  orblib::TaskEventDispatcher d;
  orblib::test_support::StdoutCapture capture;
  for (uint64_t i = 1; i <= 130; ++i) ASSERT_EQ(d.push_skipped_turn(i), i);
  const std::string out = capture.take();
  EXPECT_EQ(count_of(out, kStuck), 2) << out;
  EXPECT_EQ(count_of(out, kStuck + "64\n"), 1) << out;
  EXPECT_EQ(count_of(out, kStuck + "128\n"), 1) << out;
}

}  // namespace
