// Gives a test its own instance-lock namespace where the platform allows it:
// on POSIX a fresh $XDG_RUNTIME_DIR (inherited by child processes), so that
// a real running instance or a parallel test never shares the lock. On
// Windows the mutex name is fixed and session-wide; the CTest resource lock
// "kovra-instance-mutex" serialises the tests that take it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/system.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kovra::testing {

class IsolatedRuntime {
 public:
  IsolatedRuntime() {
#ifndef _WIN32
    char dir[] = "/tmp/kovra-app-test-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = dir;
    saved_ = platform::LookupEnv("XDG_RUNTIME_DIR");
    EXPECT_TRUE(platform::SetEnv("XDG_RUNTIME_DIR", dir_).Ok());
#endif
  }
  ~IsolatedRuntime() {
#ifndef _WIN32
    if (dir_.empty()) return;
    platform::SetEnv("XDG_RUNTIME_DIR", saved_).Ignore();
    std::system(("rm -rf '" + dir_ + "'").c_str());
#endif
  }
  IsolatedRuntime(const IsolatedRuntime&) = delete;
  IsolatedRuntime& operator=(const IsolatedRuntime&) = delete;

  // The runtime folder (POSIX), "" on Windows.
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::optional<std::string> saved_;
};

}  // namespace kovra::testing
