// Go-verb formatting: fixed texts of the program are written with these verbs,
// and users, peers and tests compare the results byte for byte.
#include "base/format.h"

#include <gtest/gtest.h>

#include "base/time.h"

namespace kovra {
namespace {

using namespace std::chrono_literals;

// A type with a String method; %v prints through that method.
struct Versionish {
  std::string String() const { return "0.8.0.6"; }
};

TEST(Format, Verbs) {
  const Error sentinel = errors::New("boom");
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%s|%v|%d|%t", "a", 12, -7, true), "a|12|-7|true"},
      {Format("%q", "a\"b\\c\n\t\x01\x7f"), R"("a\"b\\c\n\t\x01\x7f")"},
      {Format("%q", "привет — ок"), "\"привет — ок\""},
      {Format("%q", std::string("\xff\xfe" "a", 3)), R"("\xff\xfea")"},
      {Format("%q", "\u00a0\u2028\U0001F600"), "\"\\u00a0\\u2028\U0001F600\""},
      {Format("%q", "\u200b"), R"("\u200b")"},
      {Format("%x|%#x|%08X|%X", 255, 255u, 48879, std::string("\x01\xab")), "ff|0xff|0000BEEF|01AB"},
      {Format("%5d|%-5d|%05d|%+d", 42, 42, -42, 3), "   42|42   |-0042|+3"},
      {Format("%%|%s", sentinel), "%|boom"},
      {Format("%v", Error()), "<nil>"},
      {Format("%v", 10min), "10m0s"},
      {Format("%s", 20s), "20s"},
      {Format("%v", Versionish{}), "0.8.0.6"},
      {Format("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Format("%q", std::vector<std::string>{"--a", "b c"}), R"(["--a" "b c"])"},
      {Format("%q", std::vector<std::string>{}), "[]"},
      {Format("%v", 1.5), "1.5"},
      {Format("%v", 1e21), "1e+21"},
  };
  // Each result is compared byte for byte against the expected text.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A wrong type, a missing argument, an extra argument and a lone trailing '%' are each written
// inline as a marker, and the call still returns a string instead of failing.
TEST(Format, MistakesPrintLikeGo) {
  EXPECT_EQ(Format("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Format("%s %s", "a"), "a %!s(MISSING)");
  EXPECT_EQ(Format("%s", "a", 5), "a%!(EXTRA int=5)");
  EXPECT_EQ(Format("%t", 1), "%!t(int=1)");
  EXPECT_EQ(Format("50%"), "50%!(NOVERB)");
}

// %w both inserts the cause's message and records the cause, so Is reaches root through two layers
// and also matches the middle layer e1; a new error with the same text is not matched.
TEST(Errorf, WrapsInsertTextAndKeepIdentityThroughAnyDepth) {
  const Error root = errors::New("root: gone");
  Error e1 = Errorf("layer one: %w", root);
  Error e2 = Errorf("layer two (%d): %w", 2, e1);
  EXPECT_EQ(e2.Message(), "layer two (2): layer one: root: gone");
  EXPECT_TRUE(errors::Is(e2, root));
  EXPECT_TRUE(errors::Is(e2, e1));
  EXPECT_FALSE(errors::Is(e2, errors::New("root: gone")));
}

// Only %w records a cause; %v copies the text alone. Wrapping an empty error writes a %!w(<nil>)
// marker rather than wrapping.
TEST(Errorf, VerbsOtherThanWDoNotWrap) {
  const Error root = errors::New("root");
  Error e = Errorf("plain: %v", root);
  EXPECT_EQ(e.Message(), "plain: root");
  EXPECT_FALSE(errors::Is(e, root));
  EXPECT_EQ(Errorf("x: %w", Error()).Message(), "x: %!w(<nil>)");
}

// Each %w records its own cause, so one error can match two unrelated sentinels.
TEST(Errorf, TwoWrappedCausesMatchBoth) {
  const Error a = errors::New("a"), b = errors::New("b");
  Error e = Errorf("%w and %w", a, b);
  EXPECT_EQ(e.Message(), "a and b");
  EXPECT_TRUE(errors::Is(e, a));
  EXPECT_TRUE(errors::Is(e, b));
}

// Sub-second values take the largest fitting unit (1100ns prints as 1.1µs); once minutes appear,
// zero seconds are still written (10m0s). Duration::min prints in full without overflowing.
TEST(Duration, PrintsTheShortForm) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {20s, "20s"},
      {10min, "10m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 400ms, "1h2m3.4s"},
      {-2s, "-2s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// FromUnix takes seconds and nanoseconds. A fraction is written only when asked for and without
// trailing zeros: 120000000 ns gives ".12", and a zero fraction gives none. 09:39:04 at +03:00 is
// the same instant as 06:39:04Z.
TEST(Time, RFC3339RoundTrip) {
  const Time t = FromUnix(1765867144, 120000000);
  EXPECT_EQ(FormatRFC3339(t), "2025-12-16T06:39:04Z");
  EXPECT_EQ(FormatRFC3339(t, true), "2025-12-16T06:39:04.12Z");
  EXPECT_EQ(FormatRFC3339(FromUnix(0), true), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(FromUnix(-1)), "1969-12-31T23:59:59Z");
  ASSERT_TRUE(ParseRFC3339("2025-12-16T06:39:04.12Z").has_value());
  EXPECT_EQ(*ParseRFC3339("2025-12-16T06:39:04.12Z"), t);
  EXPECT_EQ(*ParseRFC3339("2025-12-16T09:39:04.120+03:00"), t);
  EXPECT_EQ(ToUnix(*ParseRFC3339("2024-02-29T00:00:00Z")), 1709164800);
}

TEST(Time, RFC3339RefusesMalformedText) {
  // The refusals include a date alone, a space separator, month 13, February 29 in a non-leap
  // year, hour 24, second 60, a missing zone, an empty fraction, trailing text, a one-digit offset
  // hour, and a fraction with no zone.
  for (const char* bad : {"", "2025-12-16", "2025-12-16 06:39:04Z", "2025-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2025-12-16T24:00:00Z", "2025-12-16T06:39:60Z",
                          "2025-12-16T06:39:04", "2025-12-16T06:39:04.Z", "2025-12-16T06:39:04Zx",
                          "2025-12-16T06:39:04+3:00", "2025-12-16T06:39:04.1234567890"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

// RFC 3339 puts no bound on the fraction; digits past nanoseconds are cut
// off, so a run of nines stays inside its second (and its day, and its year).
TEST(Time, RFC3339TruncatesLongFractionsToNanoseconds) {
  struct Case {
    const char* text;
    std::int64_t unix, nanos;
  };
  const Case cases[] = {
      {"2025-12-16T06:39:04.1234567890Z", 1765867144, 123456789},
      {"2025-12-16T06:39:04.123456789999999999999Z", 1765867144, 123456789},
      {"2025-12-31T23:59:59.9999999999+00:00", 1767225599, 999999999},
      {"1969-12-31T23:59:59.00000000051Z", -1, 0},
      {"2025-12-16T09:39:04.1000000000000000000000000000000000000001+03:00", 1765867144, 100000000},
  };
  // The last case's 1 in the fortieth fractional place is dropped, leaving exactly 100000000 ns
  // after the +03:00 offset is applied.
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(*t, FromUnix(c.unix, c.nanos)) << c.text;
  }
}

// Now changes only through Advance and Set, and Set may move time backwards (from 105 to 7).
TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock c(FromUnix(100));
  EXPECT_EQ(ToUnix(c.Now()), 100);
  c.Advance(5s);
  EXPECT_EQ(ToUnix(c.Now()), 105);
  c.Set(FromUnix(7));
  EXPECT_EQ(ToUnix(c.Now()), 7);
}

}  // namespace
}  // namespace kovra
