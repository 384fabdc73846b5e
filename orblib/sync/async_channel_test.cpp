#include "orblib/sync/async_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orblib/task/block_on.h"
#include "orblib/task/task.h"
#include "orblib/test_support/test_waker.h"

namespace orblib {
namespace {

using test_support::TestCx;

TEST(AsyncChannel, DrainsQueuedItemsThenReportsTheEnd) {
  auto [tx, rx] = async_channel<std::string>();
  block_on([](AsyncSender<std::string> tx) -> Future<void> {
    auto a = tx.send("a");
    EXPECT_TRUE(co_await a);
    auto b = tx.send("b");
    EXPECT_TRUE(co_await b);
  }(std::move(tx)));  // the last sender goes here
  auto got = block_on([](AsyncReceiver<std::string> rx) -> Future<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto recv = rx.recv();
      auto item = co_await recv;
      if (!item) break;
      out.push_back(*item);
    }
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(AsyncChannel, SendFailsWithoutReceiverAndWaitingReceiverWakesOnLastSender) {
  {
    auto [tx, rx] = async_channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(block_on(into_future(tx.send(1))));
    EXPECT_TRUE(tx.is_closed());
  }
  auto [tx, rx] = async_channel<int>();
  TestCx a;
  auto r = rx.recv();
  EXPECT_TRUE(r.poll(a.cx).is_pending());
  { auto gone = std::move(tx); }
  EXPECT_EQ(a.target.wakes(), 1);
  auto p = r.poll(a.cx);
  ASSERT_TRUE(p.is_ready());
  EXPECT_FALSE(p.value().has_value());
}

TEST(AsyncChannel, AReceiveOutlivesEveryHandle) {
  auto [tx, rx] = async_channel<int>();
  EXPECT_TRUE(tx.try_send(7));
  auto r = rx.recv();
  {
    auto gone_rx = std::move(rx);
    auto gone_tx = std::move(tx);
  }
  TestCx a;
  auto p = r.poll(a.cx);
  ASSERT_TRUE(p.is_ready());
  EXPECT_EQ(p.value(), std::optional<int>(7));
}

TEST(AsyncChannel, CountingSignalsWaitForRoomAndWakeTheSender) {
  auto [tx, rx] = async_channel<Unit>(2);
  TestCx s, r;
  EXPECT_TRUE(tx.try_send(Unit{}));
  EXPECT_TRUE(tx.try_send(Unit{}));
  EXPECT_FALSE(tx.try_send(Unit{}));
  auto third = tx.send(Unit{});
  EXPECT_TRUE(third.poll(s.cx).is_pending());
  EXPECT_EQ(rx.pending(), 2u);
  auto r1 = rx.recv();
  EXPECT_TRUE(r1.poll(r.cx).is_ready());
  EXPECT_EQ(s.target.wakes(), 1);  // room again
  auto p = third.poll(s.cx);
  ASSERT_TRUE(p.is_ready());
  EXPECT_TRUE(p.value());
  EXPECT_EQ(rx.pending(), 2u);
}

TEST(AsyncChannel, TwoWaitingReceiversBothGetAnItem) {
  auto [tx, rx] = async_channel<int>();
  auto rx2 = rx;
  TestCx a, b;
  auto ra = rx.recv();
  auto rb = rx2.recv();
  EXPECT_TRUE(ra.poll(a.cx).is_pending());
  EXPECT_TRUE(rb.poll(b.cx).is_pending());
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_EQ(a.target.wakes(), 1);
  EXPECT_EQ(b.target.wakes(), 1);
  auto pa = ra.poll(a.cx);
  auto pb = rb.poll(b.cx);
  ASSERT_TRUE(pa.is_ready() && pb.is_ready());
  EXPECT_EQ(*pa.value() + *pb.value(), 3);
}

TEST(AsyncChannel, ManyProducersOneConsumerAcrossThreads) {
  auto [tx, rx] = async_channel<int>(8);
  std::vector<Task<void>> producers;
  for (int p = 0; p < 6; ++p)
    producers.push_back(task::spawn([](AsyncSender<int> tx, int p) -> Future<void> {
      for (int i = 0; i < 300; ++i) {
        auto send = tx.send(p * 1000 + i);
        co_await send;
      }
    }(tx, p)));
  { auto gone = std::move(tx); }
  const int64_t sum = block_on([](AsyncReceiver<int> rx) -> Future<int64_t> {
    int64_t s = 0;
    for (;;) {
      auto recv = rx.recv();
      auto v = co_await recv;
      if (!v) break;
      s += *v;
    }
    co_return s;
  }(std::move(rx)));
  int64_t want = 0;
  for (int p = 0; p < 6; ++p)
    for (int i = 0; i < 300; ++i) want += p * 1000 + i;
  EXPECT_EQ(sum, want);
}

TEST(AsyncChannel, ChangesBecomeTicksUntilTheNotifierCloses) {
  CycleNotifier n;
  auto [tx, rx] = async_channel<Unit>();
  auto fwd = task::spawn(forward_changes(std::move(*n.listen()), std::move(tx)));
  n.notify();
  n.notify();
  const size_t ticks = block_on([](AsyncReceiver<Unit> rx, CycleNotifier* n) -> Future<size_t> {
    size_t count = 0;
    auto first = rx.recv();
    EXPECT_TRUE(co_await first);  // at least one tick for the two changes
    ++count;
    n->close();
    for (;;) {  // ends: the forwarder dropped its sender
      auto recv = rx.recv();
      auto tick = co_await recv;
      if (!tick) break;
      ++count;
    }
    co_return count;
  }(std::move(rx), &n));
  EXPECT_GE(ticks, 1u);
  EXPECT_LE(ticks, 2u);
}

}  // namespace
}  // namespace orblib
