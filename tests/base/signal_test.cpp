// A Signal is set exactly once and every waiter wakes after set() has
// completed (so a waiter may destroy it); WaitAny reports the first ready
// source or the deadline and never misses a wake-up.
#include "base/signal.h"
#include "tests/base/mono_now.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace kovra {
namespace {

using namespace std::chrono_literals;

using basetest::now;

TEST(Signal, ExactlyOneSetterWinsAndWaitersSeeIt) {
  Signal s;
  EXPECT_FALSE(s.IsSet());
  EXPECT_FALSE(s.WaitFor(10ms));
  EXPECT_FALSE(s.WaitUntil(now() - 1s));

  std::atomic<int> winners{0};
  std::atomic<int> woke{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      s.Wait();
      ++woke;
    });
  }
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (s.Set()) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(s.IsSet());
  EXPECT_TRUE(s.WaitFor(0ms));
  EXPECT_FALSE(s.Set());
}

// The waiter frees the signal as soon as its wait returns; the setter must
// not touch it afterwards (ASan/TSan turn a violation into a failure).
TEST(Signal, WaiterMayDestroyItAfterWaking) {
  for (int i = 0; i < 120; ++i) {
    auto* s = new Signal;
    std::thread setter([s] { s->Set(); });
    if (i % 3 == 0) {
      s->Wait();
    } else if (i % 3 == 1) {
      while (!s->IsSet()) std::this_thread::yield();
    } else {
      const Waitable* list[] = {s};
      ASSERT_EQ(WaitAny(list, std::nullopt), 0);
    }
    delete s;
    setter.join();
  }
}

TEST(WaitAny, ReportsReadySourceOrDeadline) {
  Signal a, b, c;
  b.Set();
  c.Set();
  EXPECT_EQ(WaitAny({&a, &b, &c}, now() + 1s), 1) << "lowest ready index";
  EXPECT_EQ(WaitAny({nullptr, &c}, std::nullopt), 1) << "null entries are skipped";
  EXPECT_EQ(WaitAny({&b}, now() - 1s), 0) << "a ready source beats a passed deadline";
  EXPECT_EQ(WaitAny({&a}, now() - 1s), -1);
  EXPECT_EQ(WaitAny({nullptr}, std::nullopt), -1) << "nothing to wait for must not hang";

  const MonoTime start = now();
  EXPECT_EQ(WaitAnyFor({&a, nullptr}, 50ms), -1);
  EXPECT_GE(now() - start, 50ms);
  EXPECT_EQ(WaitAnyFor({}, 10ms), -1);
}

TEST(WaitAny, WakesWhenASourceIsSetLater) {
  Signal a, b;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    b.Set();
  });
  EXPECT_EQ(WaitAny({&a, &b}, now() + 10s), 1);
  setter.join();
  // Nothing may stay registered on a source after WaitAny returns: the
  // destructor aborts if a waiter is left behind.
}

// Many WaitAny calls racing with set(): each must return with the signal it
// waited for, never time out.
TEST(WaitAny, NoLostWakeUpsUnderContention) {
  constexpr int kRounds = 60;
  for (int r = 0; r < kRounds; ++r) {
    Signal x, y, same;
    std::vector<std::thread> waiters;
    std::atomic<int> ok{0};
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        // `same` is listed twice: both registrations must be withdrawn.
        if (WaitAny({&x, &same, &same, &y}, now() + 10s) >= 0) ++ok;
      });
    }
    std::thread setter([&, r] { (r % 2 ? x : y).Set(); });
    setter.join();
    for (auto& t : waiters) t.join();
    ASSERT_EQ(ok.load(), 3) << "round " << r;
  }
}

TEST(DeadlineAfter, SaturatesInsteadOfWrapping) {
  EXPECT_EQ(internal::DeadlineAfter(Duration::max()), MonoTime::max());
  const MonoTime clamped = internal::DeadlineAfter(-5s);
  EXPECT_LE(clamped, now()) << "a negative timeout is already over";
  Signal never;
  EXPECT_FALSE(never.WaitFor(-1s));
  EXPECT_EQ(WaitAnyFor({&never}, -1s), -1);
}

}  // namespace
}  // namespace kovra
