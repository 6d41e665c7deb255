// A BoundedQueue never holds more than its capacity, delivers every item
// exactly once in order, keeps queued items poppable after close, and
// releases every blocked caller on close, cancellation or deadline.
#include "base/queue.h"
#include "tests/base/mono_now.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace kovra {
namespace {

using namespace std::chrono_literals;

using basetest::now;
// Far enough away that reaching this deadline means a hang rather than an intended timeout.
MonoTime soon() { return now() + 10s; }

TEST(BoundedQueue, FifoWithinCapacity) {
  // Move-only items show whether a refused push consumed its item.
  BoundedQueue<std::unique_ptr<int>> q(2);
  EXPECT_FALSE(q.Ready());
  EXPECT_TRUE(q.TryPush(std::make_unique<int>(1)));
  EXPECT_TRUE(q.Ready());
  // Push returns a falsy Error on success; with capacity 2 and one item queued, the second fits
  // without waiting.
  EXPECT_FALSE(q.Push(std::make_unique<int>(2), soon()));

  auto third = std::make_unique<int>(3);
  EXPECT_FALSE(q.TryPush(std::move(third)));
  ASSERT_NE(third, nullptr) << "a refused item stays with the caller";
  // The queue is full, so Push waits out the 20ms deadline and leaves both the item and the size
  // untouched.
  EXPECT_EQ(q.Push(std::move(third), now() + 20ms), context::ErrDeadlineExceeded);
  EXPECT_EQ(q.size(), 2u);

  // Items come out in push order, 1 before 2; the second dereference reaches the int inside the
  // unique_ptr.
  EXPECT_EQ(**q.TryPop(), 1);
  auto second = q.Pop(soon());
  ASSERT_TRUE(second);
  EXPECT_EQ(**second, 2);
  EXPECT_FALSE(q.TryPop());
  EXPECT_EQ(q.Pop(now() + 20ms).error(), context::ErrDeadlineExceeded);

  BoundedQueue<int> zero(0);
  // A requested capacity of 0 is raised to 1.
  EXPECT_EQ(zero.Capacity(), 1u) << "capacity 0 would block every push forever";
}

TEST(BoundedQueue, CloseKeepsQueuedItemsThenReportsClosed) {
  BoundedQueue<int> q(4);
  ASSERT_TRUE(q.TryPush(1));
  ASSERT_TRUE(q.TryPush(2));
  // Only the call that actually closes the queue returns true, and Ready stays true while items
  // remain.
  EXPECT_TRUE(q.Close());
  EXPECT_FALSE(q.Close());
  EXPECT_TRUE(q.Ready());

  // After close, pushes are refused but queued items still come out in order: Pop yields 1, Drain
  // takes the rest, then Pop reports ErrClosed.
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Push(3, soon()), queue::ErrClosed);
  EXPECT_EQ(*q.Pop(soon()), 1);
  EXPECT_EQ(q.Drain(), std::vector<int>{2});
  EXPECT_EQ(q.Pop(soon()).error(), queue::ErrClosed);
  EXPECT_EQ(q.Pop(now() - 1s).error(), queue::ErrClosed) << "closed wins over a passed deadline";
}

// Whatever a caller is blocked on, close, cancellation and the deadline each
// release it with the matching error.
TEST(BoundedQueue, BlockedCallersAreReleased) {
  enum class Op { Pop, Push };
  enum class By { Close, Cancel, Deadline };
  struct Case {
    Op op;
    By by;
    Error want;
  };
  const Case cases[] = {
      {Op::Pop, By::Close, queue::ErrClosed},
      {Op::Push, By::Close, queue::ErrClosed},
      {Op::Pop, By::Cancel, context::ErrCanceled},
      {Op::Push, By::Cancel, context::ErrCanceled},
      {Op::Pop, By::Deadline, context::ErrDeadlineExceeded},
      {Op::Push, By::Deadline, context::ErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    // Labels each case as op*10+by, e.g. Push ended by Deadline traces as 12.
    SCOPED_TRACE(static_cast<int>(c.op) * 10 + static_cast<int>(c.by));
    // With capacity 1, Pop blocks on the empty queue; for Push the single slot is filled first so
    // the push blocks.
    BoundedQueue<int> q(1);
    if (c.op == Op::Push) {
      ASSERT_TRUE(q.TryPush(0));
    }
    CancelableContext ctx = WithCancel(Background());
    // Only the Deadline cases get a short deadline; the others get one far off, so only close or
    // cancel can end them in time.
    const std::optional<MonoTime> deadline =
        c.by == By::Deadline ? std::optional<MonoTime>(now() + 30ms) : std::optional<MonoTime>(soon());
    Error got;
    std::thread blocked([&] {
      got = c.op == Op::Pop ? q.Pop(ctx.Ctx, deadline).error() : q.Push(1, ctx.Ctx, deadline);
    });
    // Gives the thread time to block before the queue is closed or the context canceled.
    std::this_thread::sleep_for(10ms);
    if (c.by == By::Close) q.Close();
    if (c.by == By::Cancel) ctx.Cancel();
    blocked.join();
    EXPECT_EQ(got, c.want);
  }
}

TEST(BoundedQueue, AvailableWorkWinsOverAnEndedContext) {
  BoundedQueue<int> q(1);
  CancelableContext ctx = WithCancel(Background());
  ctx.Cancel();
  // Even with a canceled context, Push succeeds when there is room and Pop succeeds when an item
  // is waiting; only the empty queue reports ErrCanceled.
  EXPECT_FALSE(q.Push(7, ctx.Ctx)) << "room was available";
  EXPECT_EQ(*q.Pop(ctx.Ctx), 7);
  EXPECT_EQ(q.Pop(ctx.Ctx).error(), context::ErrCanceled);
}

TEST(BoundedQueue, WaitAnySeesItemsAndClose) {
  BoundedQueue<int> a(1), b(1);
  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(b.TryPush(5));
  });
  // WaitAny returns the index of the first ready queue: b after the producer's push, then a once
  // closed.
  EXPECT_EQ(WaitAny({&a, &b}, soon()), 1);
  producer.join();
  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    a.Close();
  });
  EXPECT_EQ(WaitAny({&a}, soon()), 0);
  closer.join();
}

// Producers and consumers racing through a small queue, closed once the
// producers are done: every item arrives exactly once, each producer's items
// in order.
TEST(BoundedQueue, ManyProducersAndConsumers) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 400;
  // Capacity 3 against 1600 items keeps producers blocking and retrying throughout.
  BoundedQueue<int> q(3);
  std::vector<std::vector<int>> seen(kConsumers);
  std::vector<std::thread> producers, consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      for (;;) {
        // Consumer 0 uses the deadline-only Pop and the others the context overload, so both paths
        // race.
        Result<int> item = c == 0 ? q.Pop(soon()) : q.Pop(Background(), soon());
        if (!item) {
          EXPECT_EQ(item.error(), queue::ErrClosed);
          return;
        }
        seen[c].push_back(*item);
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Producer p owns items p*400 to p*400+399, so item/400 recovers it: 1203 comes from
        // producer 3.
        const int item = p * kPerProducer + i;
        // Even items use blocking Push, odd items spin on TryPush; copy survives a refusal because
        // a refused item stays with the caller.
        if (i % 2 == 0) {
          ASSERT_FALSE(q.Push(item, soon()));
        } else {
          int copy = item;
          while (!q.TryPush(copy)) std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  // Closing only after every producer has joined means no push is refused; consumers drain the
  // rest and then see ErrClosed.
  q.Close();
  for (auto& t : consumers) t.join();

  std::vector<int> all;
  for (const auto& s : seen) {
    std::vector<int> last(kProducers, -1);
    for (int item : s) {
      const int p = item / kPerProducer;
      // Within one consumer, each producer's items must rise, as FIFO delivery implies.
      EXPECT_LT(last[p], item) << "per-producer order";
      last[p] = item;
    }
    all.insert(all.end(), s.begin(), s.end());
  }
  // The sorted union must equal 0 to 1599 exactly, so no item was lost or delivered twice.
  std::sort(all.begin(), all.end());
  std::vector<int> want(kProducers * kPerProducer);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(all, want);
}

}  // namespace
}  // namespace kovra
