// Cancellation reaches every descendant with the first cause, deadlines end
// contexts with "deadline exceeded" (never later than a parent's), and an
// afterFunc either runs exactly once or is withdrawn — never both, never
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

const Error ErrUserLeft = errors::New("test: user left");

TEST(Context, BackgroundIsNeverDone) {
  const Context bg = background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.cause());
  EXPECT_FALSE(bg.deadline());
  EXPECT_FALSE(bg.waitFor(5ms));
  EXPECT_EQ(waitAnyFor({&bg}, 5ms), -1);

  std::atomic<bool> ran{false};
  AfterFunc af = afterFunc(bg, [&] { ran = true; });
  EXPECT_TRUE(af.stop()) << "never started and now never will";
  EXPECT_FALSE(af.stop()) << "a registration ends with the first stop";
  EXPECT_FALSE(ran);
}

TEST(Context, CancelReachesDescendantsWithTheFirstCause) {
  CancelableContext root = withCancel(background());
  CancelableContext child = withCancel(root.ctx);
  CancelableContext grandchild = withTimeout(child.ctx, 1h);
  CancelableContext sibling = withCancel(root.ctx);

  sibling.cancel();
  EXPECT_TRUE(sibling.ctx.done());
  EXPECT_FALSE(root.ctx.done()) << "a child's cancel must not reach the parent";

  root.cancelWithCause(ErrUserLeft);
  root.cancelWithCause(errors::New("test: later cause"));
  for (const Context* c : {&root.ctx, &child.ctx, &grandchild.ctx}) {
    EXPECT_TRUE(c->done());
    EXPECT_EQ(c->err(), context::ErrCanceled);
    EXPECT_EQ(c->cause(), ErrUserLeft);
    EXPECT_TRUE(c->doneSignal().isSet());
  }
  EXPECT_EQ(sibling.ctx.cause(), context::ErrCanceled) << "no cause given means ErrCanceled";

  // A child made from a finished parent starts finished.
  CancelableContext late = withDeadline(root.ctx, now() + 1h);
  EXPECT_TRUE(late.ctx.done());
  EXPECT_EQ(late.ctx.cause(), ErrUserLeft);
}

TEST(Context, DeadlineEndsContextAndItsChildren) {
  const MonoTime start = now();
  CancelableContext parent = withTimeout(background(), 60ms);
  CancelableContext child = withCancel(parent.ctx);
  EXPECT_EQ(child.ctx.deadline(), parent.ctx.deadline()) << "children inherit the deadline";
  EXPECT_FALSE(child.ctx.done());

  EXPECT_TRUE(child.ctx.waitFor(10s));
  EXPECT_GE(now() - start, 60ms);
  for (const Context* c : {&parent.ctx, &child.ctx}) {
    EXPECT_EQ(c->err(), context::ErrDeadlineExceeded);
    EXPECT_EQ(c->cause(), context::ErrDeadlineExceeded);
  }

  CancelableContext past = withDeadline(background(), now() - 1s);
  EXPECT_TRUE(past.ctx.done()) << "a deadline in the past ends the context at once";
  EXPECT_EQ(past.ctx.err(), context::ErrDeadlineExceeded);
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
    CancelableContext parent = c.parent ? withDeadline(background(), base + *c.parent) : withCancel(background());
    CancelableContext child = withDeadline(parent.ctx, base + c.own);
    ASSERT_TRUE(child.ctx.deadline());
    EXPECT_EQ(*child.ctx.deadline(), base + c.want);
  }
  EXPECT_EQ(withTimeout(background(), Duration::max()).ctx.deadline(), MonoTime::max());
}

TEST(Context, ExplicitCancelBeatsALaterDeadline) {
  CancelableContext c = withTimeout(background(), 30ms);
  c.cancelWithCause(ErrUserLeft);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(c.ctx.err(), context::ErrCanceled);
  EXPECT_EQ(c.ctx.cause(), ErrUserLeft);
}

TEST(Context, WaitAnyWakesOnCancel) {
  CancelableContext c = withCancel(background());
  Signal other;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  EXPECT_EQ(waitAny({&other, &c.ctx}, now() + 10s), 1);
  canceller.join();
}

TEST(AfterFunc, RunsOnceOnCancelOrAtOnceWhenAlreadyDone) {
  CancelableContext c = withCancel(background());
  std::atomic<int> runs{0};
  std::thread::id ranOn;
  AfterFunc af = afterFunc(c.ctx, [&] {
    ++runs;
    ranOn = std::this_thread::get_id();
  });
  std::thread canceller([&] { c.cancel(); });
  const std::thread::id cancellerId = canceller.get_id();
  canceller.join();
  c.cancel();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ranOn, cancellerId) << "runs on the thread that cancels";
  EXPECT_FALSE(af.stop()) << "already ran";

  AfterFunc late = afterFunc(c.ctx, [&] {
    ++runs;
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(late.stop());
}

TEST(AfterFunc, RunsOnTheTimerAtTheDeadline) {
  CancelableContext c = withTimeout(background(), 20ms);
  Signal ran;
  AfterFunc af = afterFunc(c.ctx, [&] { ran.set(); });
  EXPECT_TRUE(ran.waitFor(10s));
  EXPECT_EQ(c.ctx.err(), context::ErrDeadlineExceeded);
}

// The callback calls back into its own context and registration: this
// deadlocks if any lock is held while it runs.
TEST(AfterFunc, CallbackRunsOutsideEveryLock) {
  CancelableContext c = withCancel(background());
  AfterFunc self;
  Error seen;
  bool childDone = false;
  bool selfStop = true;
  AfterFunc nestedRan;
  self = afterFunc(c.ctx, [&] {
    seen = c.ctx.err();
    childDone = withCancel(c.ctx).ctx.done();
    selfStop = self.stop();
    nestedRan = afterFunc(c.ctx, [] {});
  });
  std::thread canceller([&] { c.cancel(); });
  canceller.join();
  EXPECT_EQ(seen, context::ErrCanceled);
  EXPECT_TRUE(childDone);
  EXPECT_FALSE(selfStop) << "stop() from inside the running callback reports it started";
}

// stop() racing with cancel: exactly one of them wins, every time.
TEST(AfterFunc, StopRacingCancelHasOneWinner) {
  for (int i = 0; i < 200; ++i) {
    CancelableContext c = withCancel(background());
    std::atomic<int> runs{0};
    AfterFunc af = afterFunc(c.ctx, [&] { ++runs; });
    std::thread canceller([&] { c.cancel(); });
    const bool stopped = af.stop();
    canceller.join();
    ASSERT_EQ(stopped ? 0 : 1, runs.load()) << "iteration " << i;
  }
}

// Withdrawing a registration releases what its callback captured, so
// registrations on a long-lived context do not pile up.
TEST(AfterFunc, StopReleasesTheCallback) {
  CancelableContext c = withCancel(background());
  auto token = std::make_shared<int>(0);
  {
    AfterFunc af = afterFunc(c.ctx, [token] {});
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1) << "destroying the AfterFunc withdraws it";

  AfterFunc moved = afterFunc(c.ctx, [token] {});
  AfterFunc target = std::move(moved);
  EXPECT_FALSE(moved.stop()) << "a moved-from registration is empty";
  target = AfterFunc();
  EXPECT_EQ(token.use_count(), 1) << "assigning over a registration withdraws it";
}

// Many short deadlines firing while other threads cancel the same contexts
// and make children of them: no race, every context ends exactly once.
TEST(Context, ConcurrentDeadlinesCancelsAndChildren) {
  constexpr int kContexts = 64;
  std::vector<CancelableContext> ctxs;
  for (int i = 0; i < kContexts; ++i) ctxs.push_back(withTimeout(background(), std::chrono::microseconds(50 * i)));
  std::atomic<int> runs{0};
  Signal allRan;
  std::vector<AfterFunc> afs;
  for (auto& c : ctxs) {
    afs.push_back(afterFunc(c.ctx, [&] {
      if (++runs == kContexts) allRan.set();
    }));
  }

  std::thread canceller([&] {
    for (int i = 0; i < kContexts; i += 2) ctxs[i].cancelWithCause(ErrUserLeft);
  });
  std::thread spawner([&] {
    for (int i = 0; i < kContexts; ++i) {
      CancelableContext child = withCancel(ctxs[i].ctx);
      (void)child.ctx.done();
    }
  });
  canceller.join();
  spawner.join();
  for (auto& c : ctxs) {
    ASSERT_TRUE(c.ctx.waitFor(10s));
    const Error err = c.ctx.err();
    EXPECT_TRUE(err == context::ErrCanceled || err == context::ErrDeadlineExceeded);
  }
  // Callbacks run after done is signalled, so wait for them separately.
  EXPECT_TRUE(allRan.waitFor(10s));
  EXPECT_EQ(runs.load(), kContexts);
}

}  // namespace
}  // namespace kovra
