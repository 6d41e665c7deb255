// Cancellation reaches every descendant with the first cause, deadlines end
// contexts with "deadline exceeded" (never later than a parent's), and an
// WhenDone either runs exactly once or is withdrawn — never both, never
// while a lock is held.
#include "base/context.h"
#include "tests/base/mono_now.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kovra {
namespace {

using namespace std::chrono_literals;

using basetest::now;

// Causes are compared by identity, so a cause made once here can be told apart from
// context::ErrCanceled and from any other error with the same text.
const Error ErrUserLeft = errors::New("test: user left");

TEST(Context, BackgroundIsNeverDone) {
  const Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Cause());
  EXPECT_FALSE(bg.Deadline());
  // Background never ends, so the bounded waits simply time out: WaitFor returns false, and
  // WaitAnyFor returns -1, meaning none of the waited objects fired.
  EXPECT_FALSE(bg.WaitFor(5ms));
  EXPECT_EQ(WaitAnyFor({&bg}, 5ms), -1);

  std::atomic<bool> ran{false};
  AfterFunc af = WhenDone(bg, [&] { ran = true; });
  // Stop returns true only when it withdraws a callback that has not started.
  EXPECT_TRUE(af.Stop()) << "never started and now never will";
  EXPECT_FALSE(af.Stop()) << "a registration ends with the first stop";
  EXPECT_FALSE(ran);
}

TEST(Context, CancelReachesDescendantsWithTheFirstCause) {
  CancelableContext root = WithCancel(Background());
  CancelableContext child = WithCancel(root.Ctx);
  CancelableContext grandchild = WithTimeout(child.Ctx, 1h);
  // The sibling is a second child of root; cancelling it first shows that cancellation runs only
  // downward.
  CancelableContext sibling = WithCancel(root.Ctx);

  sibling.Cancel();
  EXPECT_TRUE(sibling.Ctx.Done());
  EXPECT_FALSE(root.Ctx.Done()) << "a child's cancel must not reach the parent";

  root.CancelWithCause(ErrUserLeft);
  // Only the first cause counts: the second call finds root already cancelled and leaves
  // ErrUserLeft in place for root and every descendant.
  root.CancelWithCause(errors::New("test: later cause"));
  // The grandchild still has most of its one-hour timeout left, so it reports ErrCanceled because
  // its ancestor's cancel arrives first.
  for (const Context* c : {&root.Ctx, &child.Ctx, &grandchild.Ctx}) {
    EXPECT_TRUE(c->Done());
    EXPECT_EQ(c->Err(), context::ErrCanceled);
    EXPECT_EQ(c->Cause(), ErrUserLeft);
    EXPECT_TRUE(c->DoneSignal().IsSet());
  }
  EXPECT_EQ(sibling.Ctx.Cause(), context::ErrCanceled) << "no cause given means ErrCanceled";

  // A child made from a finished parent starts finished.
  CancelableContext late = WithDeadline(root.Ctx, now() + 1h);
  EXPECT_TRUE(late.Ctx.Done());
  EXPECT_EQ(late.Ctx.Cause(), ErrUserLeft);
}

TEST(Context, DeadlineEndsContextAndItsChildren) {
  const MonoTime start = now();
  CancelableContext parent = WithTimeout(Background(), 60ms);
  CancelableContext child = WithCancel(parent.Ctx);
  // WithCancel adds no deadline of its own, so the child's Deadline() is the parent's 60 ms one.
  EXPECT_EQ(child.Ctx.Deadline(), parent.Ctx.Deadline()) << "children inherit the deadline";
  EXPECT_FALSE(child.Ctx.Done());

  // The 10 s bound is far above 60 ms, so it is reached only if the timer never fires; the next
  // check makes sure the deadline did not end the context early.
  EXPECT_TRUE(child.Ctx.WaitFor(10s));
  EXPECT_GE(now() - start, 60ms);
  for (const Context* c : {&parent.Ctx, &child.Ctx}) {
    EXPECT_EQ(c->Err(), context::ErrDeadlineExceeded);
    EXPECT_EQ(c->Cause(), context::ErrDeadlineExceeded);
  }

  CancelableContext past = WithDeadline(Background(), now() - 1s);
  EXPECT_TRUE(past.Ctx.Done()) << "a deadline in the past ends the context at once";
  EXPECT_EQ(past.Ctx.Err(), context::ErrDeadlineExceeded);
}

TEST(Context, DeadlineIsTheEarlierOfParentAndOwn) {
  const MonoTime base = now() + 1h;
  struct Case {
    std::optional<Duration> parent;  // offset from base; none = background
    Duration own;
    Duration want;
  };
  const Case cases[] = {
      {std::nullopt, 5s, 5s},
      {10s, 5s, 5s},
      {5s, 10s, 5s},
      {5s, 5s, 5s},
  };
  for (const Case& c : cases) {
    // With no parent offset the parent is a plain WithCancel context that has no deadline, so the
    // child keeps its own. For example, a parent at base+5s and an own deadline of base+10s give
    // base+5s.
    CancelableContext parent = c.parent ? WithDeadline(Background(), base + *c.parent) : WithCancel(Background());
    CancelableContext child = WithDeadline(parent.Ctx, base + c.own);
    ASSERT_TRUE(child.Ctx.Deadline());
    EXPECT_EQ(*child.Ctx.Deadline(), base + c.want);
  }
  // now() plus Duration::max() would overflow, and the expected result is a deadline held at
  // MonoTime::max().
  EXPECT_EQ(WithTimeout(Background(), Duration::max()).Ctx.Deadline(), MonoTime::max());
}

TEST(Context, ExplicitCancelBeatsALaterDeadline) {
  CancelableContext c = WithTimeout(Background(), 30ms);
  // The cancel comes before the 30 ms deadline. After the 60 ms sleep the deadline has passed too,
  // but the first ending stays: Err is ErrCanceled and not deadline exceeded.
  c.CancelWithCause(ErrUserLeft);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(c.Ctx.Err(), context::ErrCanceled);
  EXPECT_EQ(c.Ctx.Cause(), ErrUserLeft);
}

TEST(Context, WaitAnyWakesOnCancel) {
  CancelableContext c = WithCancel(Background());
  Signal other;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    c.Cancel();
  });
  // WaitAny returns the index of the object that fired. Index 1 is c.Ctx, because `other` is never
  // set.
  EXPECT_EQ(WaitAny({&other, &c.Ctx}, now() + 10s), 1);
  canceller.join();
}

TEST(AfterFunc, RunsOnceOnCancelOrAtOnceWhenAlreadyDone) {
  CancelableContext c = WithCancel(Background());
  std::atomic<int> runs{0};
  std::thread::id ranOn;
  AfterFunc af = WhenDone(c.Ctx, [&] {
    ++runs;
    ranOn = std::this_thread::get_id();
  });
  std::thread canceller([&] { c.Cancel(); });
  const std::thread::id cancellerId = canceller.get_id();
  canceller.join();
  // A second Cancel on a context that is already done must not run the callback again, so runs
  // stays 1.
  c.Cancel();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ranOn, cancellerId) << "runs on the thread that cancels";
  EXPECT_FALSE(af.Stop()) << "already ran";

  // A registration on a context that is already done runs its callback at once on the calling
  // thread, before WhenDone returns. That is why runs is 2 right after.
  AfterFunc late = WhenDone(c.Ctx, [&] {
    ++runs;
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(late.Stop());
}

TEST(AfterFunc, RunsOnTheTimerAtTheDeadline) {
  CancelableContext c = WithTimeout(Background(), 20ms);
  Signal ran;
  AfterFunc af = WhenDone(c.Ctx, [&] { ran.Set(); });
  EXPECT_TRUE(ran.WaitFor(10s));
  EXPECT_EQ(c.Ctx.Err(), context::ErrDeadlineExceeded);
}

// The callback calls back into its own context and registration: this
// deadlocks if any lock is held while it runs.
TEST(AfterFunc, CallbackRunsOutsideEveryLock) {
  CancelableContext c = WithCancel(Background());
  // Declared before WhenDone so the callback can capture it by reference. It is assigned before
  // the cancelling thread starts, so the Stop inside the callback sees this registration.
  AfterFunc self;
  Error seen;
  bool childDone = false;
  bool selfStop = true;
  AfterFunc nestedRan;
  self = WhenDone(c.Ctx, [&] {
    seen = c.Ctx.Err();
    childDone = WithCancel(c.Ctx).Ctx.Done();
    selfStop = self.Stop();
    // Registering on a context that is already done runs the empty callback at once, while still
    // inside the outer callback.
    nestedRan = WhenDone(c.Ctx, [] {});
  });
  std::thread canceller([&] { c.Cancel(); });
  canceller.join();
  EXPECT_EQ(seen, context::ErrCanceled);
  EXPECT_TRUE(childDone);
  EXPECT_FALSE(selfStop) << "stop() from inside the running callback reports it started";
}

// stop() racing with cancel: exactly one of them wins, every time.
TEST(AfterFunc, StopRacingCancelHasOneWinner) {
  // Repeated so that both orders, stop first and cancel first, come up.
  for (int i = 0; i < 200; ++i) {
    CancelableContext c = WithCancel(Background());
    std::atomic<int> runs{0};
    AfterFunc af = WhenDone(c.Ctx, [&] { ++runs; });
    std::thread canceller([&] { c.Cancel(); });
    const bool stopped = af.Stop();
    canceller.join();
    // After join the canceller has finished any callback it started. So a true Stop (withdrawn)
    // must leave 0 runs, and a false Stop must leave exactly 1.
    ASSERT_EQ(stopped ? 0 : 1, runs.load()) << "iteration " << i;
  }
}

// Withdrawing a registration releases what its callback captured, so
// registrations on a long-lived context do not pile up.
TEST(AfterFunc, StopReleasesTheCallback) {
  CancelableContext c = WithCancel(Background());
  auto token = std::make_shared<int>(0);
  {
    AfterFunc af = WhenDone(c.Ctx, [token] {});
    // Two owners: the test's token and the copy held inside the stored callback.
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1) << "destroying the AfterFunc withdraws it";

  AfterFunc moved = WhenDone(c.Ctx, [token] {});
  AfterFunc target = std::move(moved);
  EXPECT_FALSE(moved.Stop()) << "a moved-from registration is empty";
  // The registration moved into target is withdrawn when the empty AfterFunc is assigned over it,
  // releasing the captured token.
  target = AfterFunc();
  EXPECT_EQ(token.use_count(), 1) << "assigning over a registration withdraws it";
}

// Many short deadlines firing while other threads cancel the same contexts
// and make children of them: no race, every context ends exactly once.
TEST(Context, ConcurrentDeadlinesCancelsAndChildren) {
  constexpr int kContexts = 64;
  std::vector<CancelableContext> ctxs;
  // Timeouts are 0, 50, ..., 3150 µs, so deadlines fire throughout while the other threads run,
  // and the first one is already due.
  for (int i = 0; i < kContexts; ++i) ctxs.push_back(WithTimeout(Background(), std::chrono::microseconds(50 * i)));
  std::atomic<int> runs{0};
  Signal allRan;
  std::vector<AfterFunc> afs;
  for (auto& c : ctxs) {
    afs.push_back(WhenDone(c.Ctx, [&] {
      if (++runs == kContexts) allRan.Set();
    }));
  }

  std::thread canceller([&] {
    // Only even-indexed contexts are cancelled, each possibly after its deadline has already
    // fired. Either way it must end once.
    for (int i = 0; i < kContexts; i += 2) ctxs[i].CancelWithCause(ErrUserLeft);
  });
  std::thread spawner([&] {
    for (int i = 0; i < kContexts; ++i) {
      // Each child is destroyed at the end of its iteration, so children are made and dropped
      // while their parents are ending.
      CancelableContext child = WithCancel(ctxs[i].Ctx);
      (void)child.Ctx.Done();
    }
  });
  canceller.join();
  spawner.join();
  for (auto& c : ctxs) {
    ASSERT_TRUE(c.Ctx.WaitFor(10s));
    const Error err = c.Ctx.Err();
    // Which error a context reports depends on whether its cancel or its deadline came first.
    EXPECT_TRUE(err == context::ErrCanceled || err == context::ErrDeadlineExceeded);
  }
  // Callbacks run after done is signalled, so wait for them separately.
  EXPECT_TRUE(allRan.WaitFor(10s));
  EXPECT_EQ(runs.load(), kContexts);
}

}  // namespace
}  // namespace kovra
