// The entry point's rules, in-process with stand-in mode bodies: the command
// line selects exactly one mode; the instance lock admits one holder, is held
// for exactly as long as a mode body runs, is never taken for a rejected
// command line or the version, and can be handed away and taken back through
// the current-release cell without leaking or double-releasing it.
#include "app/app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isolated_runtime.h"
#include "platform/system.h"

namespace kovra::app {
namespace {

using Args = std::vector<std::string>;

// True when the instance lock is free right now (taking and dropping it).
bool lockIsFree() {
  Result<ReleaseFn> probe = AcquireSingleInstance();
  if (!probe) return false;
  (*probe)();
  return true;
}

TEST(ParseMode, SelectsExactlyOneModeOrRefuses) {
  const struct {
    Args args;
    std::optional<Mode> want;
  } cases[] = {
      {{}, Mode::Window},
      {{"--selfcheck"}, Mode::Selfcheck},
      {{"--version"}, Mode::Version},
      {{"--check-updates"}, Mode::CheckUpdates},
      {{"--Version"}, std::nullopt},
      {{"-version"}, std::nullopt},
      {{"--version "}, std::nullopt},
      {{"--version=1"}, std::nullopt},
      {{""}, std::nullopt},
      {{"--selfcheck", "--selfcheck"}, std::nullopt},
      {{"--version", "x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result<Mode> got = ParseMode(c.args);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(ParseMode, UsageErrorQuotesTheWholeArgumentList) {
  const Result<Mode> got = ParseMode(Args{"--selfcheck", "a\"b\\", "уже\t"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "допустимы только запуск без аргументов (окно согласия), --selfcheck (лабораторная самопроверка), "
            "--version (версия) или --check-updates (проверка обновлений); получено: "
            "[\"--selfcheck\" \"a\\\"b\\\\\" \"уже\\t\"]");
}

class InstanceTest : public ::testing::Test {
 protected:
  testing::IsolatedRuntime runtime_;
};

TEST_F(InstanceTest, OneHolderAndReleaseFreesTheName) {
  Result<ReleaseFn> first = AcquireSingleInstance();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const Result<ReleaseFn> second = AcquireSingleInstance();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), ErrAlreadyRunning);
  EXPECT_EQ(second.error().Message(), "another KOVRA Zuzi preview instance is already running");
  // The refused attempt must not have kept anything alive.
  (*first)();
  (*first)();  // idempotent
  EXPECT_TRUE(lockIsFree());
}

#ifndef _WIN32
TEST_F(InstanceTest, OtherFailuresAreWrappedAndKeepTheirCause) {
  ASSERT_TRUE(platform::SetEnv("XDG_RUNTIME_DIR", runtime_.dir() + "/missing").Ok());
  const Result<ReleaseFn> got = AcquireSingleInstance();
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(errors::Is(got.error(), ErrAlreadyRunning));
  EXPECT_TRUE(errors::Is(got.error(), os::ErrNotExist));
  EXPECT_TRUE(got.error().Message().starts_with("instance mutex: open " + runtime_.dir() + "/missing/"))
      << got.error().Message();
}
#endif

TEST(ReleaseCell, HandsTheLockAwayAndTakesItBackWithoutDoubleRelease) {
  int firstReleases = 0, secondReleases = 0;
  {
    ReleaseCell cell([&] { ++firstReleases; });
    cell.ReleaseForUpdate();
    cell.ReleaseForUpdate();  // the cell now holds a no-op
    EXPECT_EQ(firstReleases, 1);

    const Error refused = errors::New("busy");
    EXPECT_EQ(cell.Reacquire([&]() -> Result<ReleaseFn> { return Fail(refused); }), refused);
    cell.FinalRelease();  // still the no-op: nothing released twice
    EXPECT_EQ(firstReleases, 1);

    EXPECT_TRUE(cell.Reacquire([&]() -> Result<ReleaseFn> { return ReleaseFn([&] { ++secondReleases; }); }).Ok());
    EXPECT_EQ(secondReleases, 0);
  }  // the final release on the way out
  EXPECT_EQ(firstReleases, 1);
  EXPECT_EQ(secondReleases, 1);
}

// Counts calls to the stand-in bodies and lets a test look inside them.
struct Bodies {
  int gui = 0, selfcheck = 0, updates = 0;
  int exitCode = 0;
  std::function<void(ReleaseForUpdateFn, ReacquireFn)> insideGui;
  std::function<void()> insideConsoleMode;

  ModeBodies make() {
    return ModeBodies{
        .RunGUI =
            [this](ReleaseForUpdateFn release, ReacquireFn reacquire) {
              ++gui;
              if (insideGui) insideGui(release, reacquire);
              return exitCode;
            },
        .RunSelfcheck =
            [this] {
              ++selfcheck;
              if (insideConsoleMode) insideConsoleMode();
              return exitCode;
            },
        .RunManualUpdateCheck =
            [this] {
              ++updates;
              if (insideConsoleMode) insideConsoleMode();
              return exitCode;
            },
    };
  }
};

using RunTest = InstanceTest;

TEST_F(RunTest, ConsoleModesRunTheirBodyUnderTheLockAndReleaseItAfter) {
  for (const char* arg : {"--selfcheck", "--check-updates"}) {
    SCOPED_TRACE(arg);
    Bodies bodies;
    bodies.exitCode = 7;  // whatever the body returns is the exit code
    bool heldInside = false;
    bodies.insideConsoleMode = [&] { heldInside = !lockIsFree(); };
    EXPECT_EQ(app::Run(Args{arg}, "0.8.0.6", bodies.make()), 7);
    EXPECT_EQ(bodies.selfcheck + bodies.updates, 1);
    EXPECT_EQ(bodies.gui, 0);
    EXPECT_TRUE(heldInside);
    EXPECT_TRUE(lockIsFree());
  }
}

TEST_F(RunTest, WindowModeCanHandTheLockToASuccessorAndTakeItBack) {
  Bodies bodies;
  bodies.insideGui = [&](ReleaseForUpdateFn releaseForUpdate, ReacquireFn reacquire) {
    EXPECT_FALSE(lockIsFree());
    releaseForUpdate();
    // The successor (a new executable) starts and holds the lock.
    Result<ReleaseFn> successor = AcquireSingleInstance();
    ASSERT_TRUE(successor.has_value()) << successor.error().Message();
    // Taking it back while the successor runs fails and changes nothing.
    EXPECT_EQ(reacquire(), ErrAlreadyRunning);
    // The successor failed to start and exited: we take the lock back.
    (*successor)();
    EXPECT_TRUE(reacquire().Ok());
    EXPECT_FALSE(lockIsFree());
  };
  EXPECT_EQ(app::Run(Args{}, "0.8.0.6", bodies.make()), 0);
  EXPECT_EQ(bodies.gui, 1);
  EXPECT_TRUE(lockIsFree());  // the reacquired lock was released at the end
}

TEST_F(RunTest, AHandedAwayLockIsNotReleasedOnTheSuccessorsBehalf) {
  Bodies bodies;
  Result<ReleaseFn> successor = Fail(Error());
  bodies.insideGui = [&](ReleaseForUpdateFn releaseForUpdate, ReacquireFn) {
    releaseForUpdate();
    successor = AcquireSingleInstance();
  };
  EXPECT_EQ(app::Run(Args{}, "0.8.0.6", bodies.make()), 0);
  ASSERT_TRUE(successor.has_value()) << successor.error().Message();
  EXPECT_FALSE(lockIsFree());  // still the successor's
  (*successor)();
}

TEST_F(RunTest, RejectedCommandLinesAndTheVersionRunNoBodyAndTakeNoLock) {
  Result<ReleaseFn> other = AcquireSingleInstance();  // another instance is running
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  const struct {
    Args args;
    std::string version;
    int want;
  } cases[] = {
      {{"--bogus"}, "0.8.0.6", ExitRejected},
      {{"--selfcheck", "x"}, "0.8.0.6", ExitRejected},
      {{"--version"}, "0.8.0.6", ExitSuccess},
      {{"--version"}, "0.8.0", ExitFailure},
      {{"--selfcheck"}, "0.8.0.6", ExitRejected},  // lock taken by the other instance
      {{"--check-updates"}, "0.8.0.6", ExitRejected},
#ifndef _WIN32
      // Windows would show a modal box here; the end-to-end test covers it natively.
      {{}, "0.8.0.6", ExitRejected},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.version);
    Bodies bodies;
    EXPECT_EQ(app::Run(c.args, c.version, bodies.make()), c.want);
    EXPECT_EQ(bodies.gui + bodies.selfcheck + bodies.updates, 0);
  }
  // The other instance's lock survived every refused start.
  EXPECT_FALSE(lockIsFree());
  (*other)();
  EXPECT_TRUE(lockIsFree());
}

}  // namespace
}  // namespace kovra::app
