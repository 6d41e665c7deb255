// A Once runs its operation a single time; concurrent callers wait for it
// and every caller gets the same result. A failed (thrown) run is not
// recorded, so the next caller tries again.
#include "base/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/signal.h"

namespace kovra {
namespace {

using namespace std::chrono_literals;

// A distinct error value, so each caller's result can be told apart from a default-constructed
// Error.
const Error ErrStopFailed = errors::New("test: stop failed");

TEST(Once, ConcurrentCallersWaitAndShareTheResult) {
  Once<Error> once;
  Signal entered, release;
  std::atomic<int> runs{0};
  // The operation counts its runs, announces through entered that it has started, then blocks on
  // release, so every other caller arrives while the first run is still in progress.
  auto op = [&] {
    ++runs;
    entered.Set();
    release.Wait();
    return ErrStopFailed;
  };

  std::vector<Error> results(4);
  std::vector<std::thread> callers;
  callers.emplace_back([&] { results[0] = once.Call(op); });
  // The other three callers start only after the first run has entered op, so they must wait on
  // that run rather than start one of their own.
  ASSERT_TRUE(entered.WaitFor(10s));
  for (int i = 1; i < 4; ++i) callers.emplace_back([&, i] { results[i] = once.Call(op); });

  // The sleep lets the three later callers block inside Call; while op is held, Done is false and
  // a 10ms Wait comes back empty.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(once.Done());
  EXPECT_FALSE(once.Wait(std::chrono::steady_clock::now() + 10ms)) << "still running";
  release.Set();
  for (auto& t : callers) t.join();

  EXPECT_EQ(runs.load(), 1);
  for (const Error& e : results) EXPECT_EQ(e, ErrStopFailed);
  EXPECT_TRUE(once.Done());
  EXPECT_EQ(once.Call([] { return Error(); }), ErrStopFailed) << "later callers get the first result";
  EXPECT_EQ(once.Wait(std::nullopt), ErrStopFailed);
}

TEST(Once, WaitWithoutARunReturnsAtOnce) {
  Once<Result<int>> once;
  // On a Once that never ran, Wait returns an empty value at once instead of blocking, even with
  // no deadline.
  EXPECT_FALSE(once.Wait(std::nullopt));
  EXPECT_EQ(*once.Call([] { return Result<int>(42); }), 42);
  EXPECT_EQ(**once.Wait(std::nullopt), 42);
}

TEST(Once, AThrownRunIsRetriedByTheNextCaller) {
  Once<int> once;
  // The exception passes through Call and no result is stored, so the next Call runs and stores 7;
  // the operation returning 8 never runs.
  EXPECT_THROW(once.Call([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_FALSE(once.Done());
  EXPECT_EQ(once.Call([] { return 7; }), 7);
  EXPECT_EQ(once.Call([] { return 8; }), 7);
}

TEST(OnceDeathTest, CallingItselfAbortsInsteadOfDeadlocking) {
  // A re-entrant Call from inside its own operation must end the process; the empty pattern
  // accepts any death message.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Once<int> once;
        once.Call([&] { return once.Call([] { return 1; }); });
      },
      "");
}

}  // namespace
}  // namespace kovra
