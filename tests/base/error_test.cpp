// Errors keep their identity through wraps and joins, and typed errors are
// found again; these are what every caller's error handling rests on.
#include "base/error.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

const Error ErrA = errors::New("a: failed");
const Error ErrB = errors::New("b: failed");

struct Wrapped {
  std::string what;
  Error cause;
  std::string message() const { return what + ": " + cause.message(); }
  Error unwrap() const { return cause; }
};

struct MatchesA {
  std::string message() const { return "custom"; }
  bool is(const Error& target) const { return target == ErrA; }
};

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_TRUE(errors::is(e, Error()));
  EXPECT_FALSE(errors::is(e, ErrA));
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  Error same = errors::New("a: failed");
  EXPECT_EQ(same.message(), ErrA.message());
  EXPECT_FALSE(errors::is(same, ErrA));
  EXPECT_TRUE(errors::is(ErrA, ErrA));
}

TEST(Error, JoinHasOneLinePerFailureAndMatchesEach) {
  Error j = errors::join(ErrA, Error(), ErrB);
  EXPECT_EQ(j.message(), "a: failed\nb: failed");
  EXPECT_TRUE(errors::is(j, ErrA));
  EXPECT_TRUE(errors::is(j, ErrB));
  EXPECT_FALSE(errors::join(Error(), Error()));
}

TEST(Error, TypedErrorsAreFoundThroughJoinsAndUnwrap) {
  Error w = errors::make(Wrapped{"open", ErrB});
  Error j = errors::join(ErrA, w);
  ASSERT_NE(errors::as<Wrapped>(j), nullptr);
  EXPECT_EQ(errors::as<Wrapped>(j)->what, "open");
  EXPECT_TRUE(errors::is(j, ErrB));
  EXPECT_EQ(errors::as<MatchesA>(j), nullptr);
  EXPECT_TRUE(errors::is(errors::make(MatchesA{}), ErrA));
  EXPECT_FALSE(errors::is(errors::make(MatchesA{}), ErrB));
}

TEST(Error, CollectorKeepsTheFirstFailure) {
  errors::Collector c;
  EXPECT_FALSE(c.joined());
  c.add(Error());
  c.add(ErrB);
  c.add(ErrA);
  EXPECT_EQ(c.first(), ErrB);
  EXPECT_EQ(c.joined().message(), "b: failed\na: failed");
}

TEST(Error, SystemErrorsMatchTheStandardOnes) {
  struct Case {
    Error err;
    Error want;
  } cases[] = {
      {errnoError(ENOENT, "open"), os::ErrNotExist},
      {errnoError(EEXIST), os::ErrExist},
      {errnoError(EACCES), os::ErrPermission},
      {win32Error(2), os::ErrNotExist},
      {win32Error(3), os::ErrNotExist},
      {win32Error(183), os::ErrExist},
      {win32Error(5), os::ErrPermission},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(errors::is(c.err, c.want)) << c.err.message();
    EXPECT_FALSE(errors::is(c.err, io::ErrEOF)) << c.err.message();
  }
  EXPECT_EQ(errors::as<SystemError>(errnoError(ENOENT, "open"))->code, ENOENT);
  EXPECT_EQ(errnoError(ENOENT, "open").message().rfind("open: ", 0), 0u);
}

}  // namespace
}  // namespace kovra
