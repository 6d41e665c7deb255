// The named lock admits one holder per name at a time, reports a second
// holder as "already exists" (distinct from any other failure), and frees the
// name when the holder closes it; on POSIX the lock file sits in the per-user
// runtime folder and is never inherited by child processes.
#include "platform/instance.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/system.h"
#include "platform/utf16.h"
#include "tests/support/process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace kovra::platform {
namespace {

#ifdef _WIN32
using Pid = unsigned long;
Pid currentPid() { return ::GetCurrentProcessId(); }
#else
using Pid = pid_t;
Pid currentPid() { return ::getpid(); }
#endif

class NamedMutexTest : public testing::Test {
 protected:
  void SetUp() override {
    name_ = u"Local\\KOVRA.Zuzi.Test." + ToUtf16(std::to_string(currentPid())).value() + u"." +
            ToUtf16(testing::UnitTest::GetInstance()->current_test_info()->name()).value();
#ifndef _WIN32
    // Each test gets its own runtime folder so that nothing outside the test
    // (a real instance, a parallel test) shares its lock files.
    char dir[] = "/tmp/kovra-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    oldRuntime_ = LookupEnv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(SetEnv("XDG_RUNTIME_DIR", dir_).Ok());
#endif
  }
  void TearDown() override {
#ifndef _WIN32
    SetEnv("XDG_RUNTIME_DIR", oldRuntime_).Ignore();
    std::system(("rm -rf '" + dir_ + "'").c_str());
#endif
  }

  std::u16string name_;
  std::string dir_;
  std::optional<std::string> oldRuntime_;
};

TEST_F(NamedMutexTest, OneHolderAtATimeAndTheNameIsFreedOnClose) {
  CreatedMutex first = CreateNamedMutex(name_);
  ASSERT_TRUE(first.Err.Ok()) << first.Err.Message();
  ASSERT_TRUE(first.Mutex.Valid());

  // A second creation while the first is held: a handle to the existing
  // object together with "already exists", exactly like the Win32 call.
  CreatedMutex second = CreateNamedMutex(name_);
  ASSERT_FALSE(second.Err.Ok());
  EXPECT_TRUE(IsAlreadyExists(second.Err)) << second.Err.Message();
  EXPECT_TRUE(second.Mutex.Valid());
  second.Mutex.Close();
  EXPECT_FALSE(second.Mutex.Valid());

  // Another name is independent.
  CreatedMutex other = CreateNamedMutex(name_ + u".other");
  EXPECT_TRUE(other.Err.Ok()) << other.Err.Message();

  // Closing the loser's handle must not have freed the name...
  CreatedMutex third = CreateNamedMutex(name_);
  EXPECT_TRUE(IsAlreadyExists(third.Err)) << third.Err.Message();
  third.Mutex.Close();

  // ...closing the holder's does; a moved-from owner holds nothing.
  NamedMutex moved = std::move(first.Mutex);
  EXPECT_FALSE(first.Mutex.Valid());
  moved.Close();
  moved.Close();  // idempotent
  CreatedMutex again = CreateNamedMutex(name_);
  EXPECT_TRUE(again.Err.Ok()) << again.Err.Message();
  EXPECT_TRUE(again.Mutex.Valid());
}

TEST_F(NamedMutexTest, ANulInTheNameIsRefused) {
  const CreatedMutex got = CreateNamedMutex(std::u16string(u"Local\\a\0b", 9));
  EXPECT_FALSE(got.Err.Ok());
  EXPECT_FALSE(IsAlreadyExists(got.Err));
}

#ifndef _WIN32
TEST_F(NamedMutexTest, TheLockFileLivesInTheRuntimeFolderOrPerUserInTemp) {
  CreatedMutex held = CreateNamedMutex(u"Local\\KOVRA.Zuzi.Preview.SingleInstance.v1");
  ASSERT_TRUE(held.Err.Ok()) << held.Err.Message();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/Local_KOVRA.Zuzi.Preview.SingleInstance.v1.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  held.Mutex.Close();

  // Without a runtime folder: the temporary folder, with the user id in the name.
  const std::optional<std::string> oldTmp = LookupEnv("TMPDIR");
  ASSERT_TRUE(SetEnv("XDG_RUNTIME_DIR", std::nullopt).Ok());
  ASSERT_TRUE(SetEnv("TMPDIR", dir_ + "/").Ok());
  CreatedMutex inTemp = CreateNamedMutex(u"Local\\x y");
  SetEnv("TMPDIR", oldTmp).Ignore();
  ASSERT_TRUE(inTemp.Err.Ok()) << inTemp.Err.Message();
  EXPECT_EQ(::stat((dir_ + "/Local_x_y." + std::to_string(::getuid()) + ".lock").c_str(), &st), 0);
}

TEST_F(NamedMutexTest, AFolderThatCannotHoldTheLockIsAnotherFailure) {
  ASSERT_TRUE(SetEnv("XDG_RUNTIME_DIR", dir_ + "/missing").Ok());
  const CreatedMutex got = CreateNamedMutex(name_);
  ASSERT_FALSE(got.Err.Ok());
  EXPECT_FALSE(got.Mutex.Valid());
  EXPECT_FALSE(IsAlreadyExists(got.Err));
  EXPECT_TRUE(errors::Is(got.Err, os::ErrNotExist)) << got.Err.Message();
}

TEST_F(NamedMutexTest, AChildProcessDoesNotKeepTheLock) {
  CreatedMutex held = CreateNamedMutex(name_);
  ASSERT_TRUE(held.Err.Ok()) << held.Err.Message();
  // A child started while the lock is held (like the shell of a session)
  // outlives our release of it. The close-on-exec pipe reports the exec: until
  // then the child legitimately shares every descriptor.
  int execed[2];
  ASSERT_EQ(::pipe2(execed, O_CLOEXEC), 0);
  testsupport::ProcessSpec spec;
  spec.argv = {"/bin/sleep", "5"};
  testsupport::Process child(std::move(spec));
  ::close(execed[1]);
  ASSERT_TRUE(child.started()) << child.startError();
  char byte;
  ASSERT_EQ(::read(execed[0], &byte, 1), 0);
  ::close(execed[0]);
  held.Mutex.Close();
  CreatedMutex again = CreateNamedMutex(name_);
  child.kill();
  EXPECT_TRUE(again.Err.Ok()) << again.Err.Message();
}
#endif

}  // namespace
}  // namespace kovra::platform
