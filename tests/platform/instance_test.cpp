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
    name_ = u"Local\\KOVRA.Zuzi.Test." + toUtf16(std::to_string(currentPid())).value() + u"." +
            toUtf16(testing::UnitTest::GetInstance()->current_test_info()->name()).value();
#ifndef _WIN32
    // Each test gets its own runtime folder so that nothing outside the test
    // (a real instance, a parallel test) shares its lock files.
    char dir[] = "/tmp/kovra-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    oldRuntime_ = lookupEnv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(setEnv("XDG_RUNTIME_DIR", dir_).ok());
#endif
  }
  void TearDown() override {
#ifndef _WIN32
    setEnv("XDG_RUNTIME_DIR", oldRuntime_).ignore();
    std::system(("rm -rf '" + dir_ + "'").c_str());
#endif
  }

  std::u16string name_;
  std::string dir_;
  std::optional<std::string> oldRuntime_;
};

TEST_F(NamedMutexTest, OneHolderAtATimeAndTheNameIsFreedOnClose) {
  CreatedMutex first = createNamedMutex(name_);
  ASSERT_TRUE(first.err.ok()) << first.err.message();
  ASSERT_TRUE(first.mutex.valid());

  // A second creation while the first is held: a handle to the existing
  // object together with "already exists", exactly like the Win32 call.
  CreatedMutex second = createNamedMutex(name_);
  ASSERT_FALSE(second.err.ok());
  EXPECT_TRUE(isAlreadyExists(second.err)) << second.err.message();
  EXPECT_TRUE(second.mutex.valid());
  second.mutex.close();
  EXPECT_FALSE(second.mutex.valid());

  // Another name is independent.
  CreatedMutex other = createNamedMutex(name_ + u".other");
  EXPECT_TRUE(other.err.ok()) << other.err.message();

  // Closing the loser's handle must not have freed the name...
  CreatedMutex third = createNamedMutex(name_);
  EXPECT_TRUE(isAlreadyExists(third.err)) << third.err.message();
  third.mutex.close();

  // ...closing the holder's does; a moved-from owner holds nothing.
  NamedMutex moved = std::move(first.mutex);
  EXPECT_FALSE(first.mutex.valid());
  moved.close();
  moved.close();  // idempotent
  CreatedMutex again = createNamedMutex(name_);
  EXPECT_TRUE(again.err.ok()) << again.err.message();
  EXPECT_TRUE(again.mutex.valid());
}

TEST_F(NamedMutexTest, ANulInTheNameIsRefused) {
  const CreatedMutex got = createNamedMutex(std::u16string(u"Local\\a\0b", 9));
  EXPECT_FALSE(got.err.ok());
  EXPECT_FALSE(isAlreadyExists(got.err));
}

#ifndef _WIN32
TEST_F(NamedMutexTest, TheLockFileLivesInTheRuntimeFolderOrPerUserInTemp) {
  CreatedMutex held = createNamedMutex(u"Local\\KOVRA.Zuzi.Preview.SingleInstance.v1");
  ASSERT_TRUE(held.err.ok()) << held.err.message();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/Local_KOVRA.Zuzi.Preview.SingleInstance.v1.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  held.mutex.close();

  // Without a runtime folder: the temporary folder, with the user id in the name.
  const std::optional<std::string> oldTmp = lookupEnv("TMPDIR");
  ASSERT_TRUE(setEnv("XDG_RUNTIME_DIR", std::nullopt).ok());
  ASSERT_TRUE(setEnv("TMPDIR", dir_ + "/").ok());
  CreatedMutex inTemp = createNamedMutex(u"Local\\x y");
  setEnv("TMPDIR", oldTmp).ignore();
  ASSERT_TRUE(inTemp.err.ok()) << inTemp.err.message();
  EXPECT_EQ(::stat((dir_ + "/Local_x_y." + std::to_string(::getuid()) + ".lock").c_str(), &st), 0);
}

TEST_F(NamedMutexTest, AFolderThatCannotHoldTheLockIsAnotherFailure) {
  ASSERT_TRUE(setEnv("XDG_RUNTIME_DIR", dir_ + "/missing").ok());
  const CreatedMutex got = createNamedMutex(name_);
  ASSERT_FALSE(got.err.ok());
  EXPECT_FALSE(got.mutex.valid());
  EXPECT_FALSE(isAlreadyExists(got.err));
  EXPECT_TRUE(errors::is(got.err, os::ErrNotExist)) << got.err.message();
}

TEST_F(NamedMutexTest, AChildProcessDoesNotKeepTheLock) {
  CreatedMutex held = createNamedMutex(name_);
  ASSERT_TRUE(held.err.ok()) << held.err.message();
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
  held.mutex.close();
  CreatedMutex again = createNamedMutex(name_);
  child.kill();
  EXPECT_TRUE(again.err.ok()) << again.err.message();
}
#endif

}  // namespace
}  // namespace kovra::platform
