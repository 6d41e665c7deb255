// Errors keep their identity through wraps and joins, and typed errors are
// found again; these are what every caller's error handling rests on.
#include "base/error.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

// Sentinels made once and compared by identity, so another errors::New with the same text is a
// different error that Is does not match.
const Error ErrA = errors::New("a: failed");
const Error ErrB = errors::New("b: failed");

// A caller-defined error type: Make stores it, Message builds its text from the cause's, and
// Unwrap hands the cause on so that errors::Is can reach ErrB through it.
struct Wrapped {
  std::string what;
  Error cause;
  std::string Message() const { return what + ": " + cause.Message(); }
  Error Unwrap() const { return cause; }
};

// A typed error that defines its own Is; the test below expects errors::Is to consult it, so a
// MatchesA value matches ErrA while sharing nothing with it.
struct MatchesA {
  std::string Message() const { return "custom"; }
  bool Is(const Error& target) const { return target == ErrA; }
};

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.Ok());
  EXPECT_EQ(e.Message(), "");
  // An empty error matches only another empty error, never a real sentinel.
  EXPECT_TRUE(errors::Is(e, Error()));
  EXPECT_FALSE(errors::Is(e, ErrA));
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  Error same = errors::New("a: failed");
  EXPECT_EQ(same.Message(), ErrA.Message());
  EXPECT_FALSE(errors::Is(same, ErrA));
  EXPECT_TRUE(errors::Is(ErrA, ErrA));
}

// Join drops the empty Error in the middle, so two failures give two lines; a join of empties is
// itself empty and tests false.
TEST(Error, JoinHasOneLinePerFailureAndMatchesEach) {
  Error j = errors::Join(ErrA, Error(), ErrB);
  EXPECT_EQ(j.Message(), "a: failed\nb: failed");
  EXPECT_TRUE(errors::Is(j, ErrA));
  EXPECT_TRUE(errors::Is(j, ErrB));
  EXPECT_FALSE(errors::Join(Error(), Error()));
}

// As searches the members of the join and the causes reached through Unwrap, returning null when
// no member has the requested type.
TEST(Error, TypedErrorsAreFoundThroughJoinsAndUnwrap) {
  Error w = errors::Make(Wrapped{"open", ErrB});
  Error j = errors::Join(ErrA, w);
  ASSERT_NE(errors::As<Wrapped>(j), nullptr);
  EXPECT_EQ(errors::As<Wrapped>(j)->what, "open");
  EXPECT_TRUE(errors::Is(j, ErrB));
  EXPECT_EQ(errors::As<MatchesA>(j), nullptr);
  EXPECT_TRUE(errors::Is(errors::Make(MatchesA{}), ErrA));
  EXPECT_FALSE(errors::Is(errors::Make(MatchesA{}), ErrB));
}

// Add ignores the empty error, First keeps ErrB because it was added first, and Joined lists
// failures in the order they were added.
TEST(Error, CollectorKeepsTheFirstFailure) {
  errors::Collector c;
  EXPECT_FALSE(c.Joined());
  c.Add(Error());
  c.Add(ErrB);
  c.Add(ErrA);
  EXPECT_EQ(c.First(), ErrB);
  EXPECT_EQ(c.Joined().Message(), "b: failed\na: failed");
}

TEST(Error, SystemErrorsMatchTheStandardOnes) {
  struct Case {
    Error err;
    Error want;
  } cases[] = {
      {ErrnoError(ENOENT, "open"), os::ErrNotExist},
      {ErrnoError(EEXIST), os::ErrExist},
      {ErrnoError(EACCES), os::ErrPermission},
      {Win32Error(2), os::ErrNotExist},
      {Win32Error(3), os::ErrNotExist},
      {Win32Error(183), os::ErrExist},
      {Win32Error(5), os::ErrPermission},
  };
  // Each system error must match its standard sentinel and must not match an unrelated one such as
  // io::ErrEOF.
  for (const auto& c : cases) {
    EXPECT_TRUE(errors::Is(c.err, c.want)) << c.err.Message();
    EXPECT_FALSE(errors::Is(c.err, io::ErrEOF)) << c.err.Message();
  }
  // As<SystemError> exposes the raw errno as Code; rfind(..., 0) == 0 checks that the message
  // begins with the "open: " operation prefix.
  EXPECT_EQ(errors::As<SystemError>(ErrnoError(ENOENT, "open"))->Code, ENOENT);
  EXPECT_EQ(ErrnoError(ENOENT, "open").Message().rfind("open: ", 0), 0u);
}

}  // namespace
}  // namespace kovra
