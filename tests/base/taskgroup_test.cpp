// A TaskGroup counts every task it started until the task has returned and
// released what it captured, waits for them with a deadline, refuses work
// once closed, and never lets a thread outlive it.
#include "base/taskgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/context.h"
#include "tests/base/mono_now.h"

namespace kovra {
namespace {

using namespace std::chrono_literals;

using basetest::now;

TEST(TaskGroup, CountsTasksUntilTheyReturnAndReleaseCaptures) {
  TaskGroup group;
  EXPECT_TRUE(group.Wait(now())) << "an empty group is idle";
  Signal release;
  ASSERT_FALSE(group.Go([&release] { release.Wait(); }));
  ASSERT_FALSE(group.Go([] {}));
  EXPECT_GE(group.Running(), 1u);
  EXPECT_FALSE(group.Wait(now() + 20ms));
  EXPECT_FALSE(group.Ready());

  release.Set();
  EXPECT_TRUE(group.WaitFor(10s));
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_TRUE(group.Ready());
}

TEST(TaskGroup, CapturesAreGoneWhenWaitReturns) {
  TaskGroup group;
  auto resource = std::make_shared<int>(0);
  std::weak_ptr<int> watch = resource;
  ASSERT_FALSE(group.Go([held = std::move(resource)] {}));
  ASSERT_TRUE(group.WaitFor(10s));
  EXPECT_TRUE(watch.expired());
}

TEST(TaskGroup, CloseRefusesNewTasksAndLetsRunningOnesFinish) {
  TaskGroup group;
  Signal release;
  std::atomic<bool> finished{false};
  ASSERT_FALSE(group.Go([&] {
    release.Wait();
    finished = true;
  }));
  group.Close();
  group.Close();
  std::atomic<bool> ran{false};
  EXPECT_EQ(group.Go([&] { ran = true; }), taskgroup::ErrClosed);
  release.Set();
  EXPECT_TRUE(group.WaitFor(10s));
  EXPECT_TRUE(finished);
  EXPECT_FALSE(ran);
}

// Destruction joins every task, including ones a task starts while the
// group is going away (those are refused or joined, never lost).
TEST(TaskGroup, DestructionJoinsEveryTask) {
  std::atomic<int> done{0};
  std::atomic<int> started{0};
  {
    TaskGroup group;
    for (int i = 0; i < 8; ++i) {
      ASSERT_FALSE(group.Go([&group, &done, &started, i] {
        ++started;
        if (i % 2) std::this_thread::sleep_for(5ms);
        // Refused (taskgroup::ErrClosed) once destruction began; that is fine.
        group.Go([&done, &started] {
          ++started;
          ++done;
        }).Ignore();
        ++done;
      }));
    }
  }
  EXPECT_EQ(done.load(), started.load()) << "every task that started had returned";
  EXPECT_GE(done.load(), 8);
}

TEST(TaskGroup, WaitAnyWakesWhenIdle) {
  TaskGroup group;
  CancelableContext never = WithCancel(Background());
  ASSERT_FALSE(group.Go([] { std::this_thread::sleep_for(20ms); }));
  EXPECT_EQ(WaitAny({&never.Ctx, &group}, now() + 10s), 1);
}

// A long-lived group running many short tasks in turn joins the finished
// ones as it goes.
TEST(TaskGroup, ManySequentialTasks) {
  TaskGroup group;
  std::atomic<int> runs{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(group.Go([&] { ++runs; }));
    if (i % 50 == 0) {
      ASSERT_TRUE(group.WaitFor(10s));
    }
  }
  ASSERT_TRUE(group.WaitFor(10s));
  EXPECT_EQ(runs.load(), 200);
}

}  // namespace
}  // namespace kovra
