// Protects the one address a chrome channel may hand to the browser: every
// refusal names its reason, the first failing rule wins, nothing that could
// read as a switch, a path, hidden text or a second line passes, and an
// accepted address comes back byte for byte as given.
#include "session/chrometarget.h"

#include <gtest/gtest.h>

namespace kovra::session {
namespace {

TEST(ValidateChromeTargetTest, ReasonsAndAcceptance) {
  const std::string longHost(256, 'h');
  const std::string atLimit = "https://example.test/" + std::string(MaxChromeTargetBytes - 21, 'p');
  struct Case {
    std::string raw;
    std::string reason;  // empty: accepted
  } cases[] = {
      {"https://example.test/a?b=c#d", ""},
      {"HTTP://Example.TEST:8080/%41", ""},
      {"http://[::1]:9222/", ""},
      {atLimit, ""},
      {"", "length"},
      {atLimit + "p", "length"},
      {"https://example.test/\r", "surrounding whitespace or invalid UTF-8"},
      {" https://example.test/", "surrounding whitespace or invalid UTF-8"},
      {"https://example.test/\xff", "surrounding whitespace or invalid UTF-8"},
      {"-https://example.test/", "command/flag or path-like value"},
      {"--user-data-dir=/tmp/x", "command/flag or path-like value"},
      {"C:\\Users\\me\\page.html", "command/flag or path-like value"},
      {"https://example.test\\evil/", "command/flag or path-like value"},
      {"https://example.test/a b", "whitespace or control characters"},
      {"https://example.test/\x01", "whitespace or control characters"},
      {"https://exa\xe2\x80\x8bmple.test/", "whitespace or control characters"},  // U+200B, Cf
      {"https://example.test/\xe2\x80\xa8x", "whitespace or control characters"},  // U+2028, Zl
      {"https://example.test/\xe2\x80\xa9x", "whitespace or control characters"},  // U+2029, Zp
      {"example.test/page", "not an absolute URL"},
      {"//example.test/page", "not an absolute URL"},
      {"http:///path", "not an absolute URL"},
      {"https://exa%zzmple/", "not an absolute URL"},
      {"ftp://example.test/", "only http and https are allowed"},
      {"javascript://example.test/%0aalert(1)", "only http and https are allowed"},
      {"https://user:pw@example.test/", "embedded credentials are not allowed"},
      {"https://@example.test/", "embedded credentials are not allowed"},
      {"https://:443/", "host length"},
      {"https://" + longHost + "/", "host length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<std::string> got = ValidateChromeTarget(c.raw);
    if (c.reason.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.raw);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrChromeTargetRejected));
    EXPECT_EQ(got.error().Message(), "session: chrome target rejected: " + c.reason);
  }
  EXPECT_EQ(atLimit.size(), MaxChromeTargetBytes);
  EXPECT_TRUE(ValidateChromeTarget("https://" + std::string(255, 'h') + "/"));
}

}  // namespace
}  // namespace kovra::session
