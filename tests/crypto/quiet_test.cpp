// libgcrypt never writes to the console on its own: the program may run with
// the user's console attached, and on Windows the entropy gatherer otherwise
// prints a note about disk statistics on first use.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/crypto.h"

namespace kovra::crypto {
namespace {

TEST(Init, FirstUseInAFreshProcessWritesNothingToStderr) {
  // "threadsafe" re-executes the test binary, so the child starts with
  // libgcrypt uninitialised even where fork() would copy our state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RandomBytes(32);
        (void)Ed25519Generate();
        std::fflush(stderr);
        std::_Exit(Init().Ok() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace kovra::crypto
