// Protects the URL reading the update origin rule stands on: scheme, host,
// port and path are split where an HTTP client would split them, escapes are
// decoded exactly once, and malformed authorities are refused rather than
// guessed at.
#include "selfupdate/url.h"

#include <gtest/gtest.h>

namespace kovra::selfupdate {
namespace {

TEST(URLTest, SplitsAbsoluteURLs) {
  struct Case {
    std::string raw, scheme, host, hostname, path, escapedPath, query;
    bool user, fragment;
  };
  const Case cases[] = {
      {"HTTPS://Updates.Example.com/updates/zuzi/", "https", "Updates.Example.com",
       "Updates.Example.com", "/updates/zuzi/", "/updates/zuzi/", "", false, false},
      {"https://h:8443/a%20b/x.exe", "https", "h:8443", "h", "/a b/x.exe", "/a%20b/x.exe", "", false,
       false},
      {"https://h/a%2Fb", "https", "h", "h", "/a/b", "/a%2Fb", "", false, false},
      {"https://[::1]:443/p", "https", "[::1]:443", "::1", "/p", "/p", "", false, false},
      {"https://[fe80::1%25en0]:8443/p", "https", "[fe80::1%en0]:8443", "fe80::1%en0", "/p", "/p", "", false, false},
      {"http://[::ffff:192.0.2.1]/", "http", "[::ffff:192.0.2.1]", "::ffff:192.0.2.1", "/", "/", "", false, false},
      {"http://[1:2:3:4:5:6:7:8]/", "http", "[1:2:3:4:5:6:7:8]", "1:2:3:4:5:6:7:8", "/", "/", "", false, false},
      {"http://[1::]/", "http", "[1::]", "1::", "/", "/", "", false, false},
      {"https://u:p@h/x?q=1#frag", "https", "h", "h", "/x", "/x", "q=1", true, true},
      {"https://h", "https", "h", "h", "", "", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto url = ParseURL(c.raw);
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(url->Scheme, c.scheme);
    EXPECT_EQ(url->Host, c.host);
    EXPECT_EQ(url->Hostname(), c.hostname);
    EXPECT_EQ(url->Path, c.path);
    EXPECT_EQ(url->EscapedPath(), c.escapedPath);
    EXPECT_EQ(url->RawQuery, c.query);
    EXPECT_EQ(url->HasUser, c.user);
    EXPECT_EQ(url->HasFragment, c.fragment);
  }
}

TEST(URLTest, RefusesMalformedText) {
  const char* cases[] = {
      "https://h:80x/p",       // port with a letter
      "https://[::1/p",        // unclosed IP literal
      "https://[::1]x/p",      // junk after the literal
      // Brackets hold an IPv6 address only; the host read from anything else
      // would differ between readers ("a" here, "a]:8080b" by the last ']').
      "https://[a]:8080b]:/p",
      "https://[::1]:80]:/p",
      "https://[192.0.2.1]/p",          // IPv4 is not written in brackets
      "https://[1:2:3:4:5:6:7:8:9]/p",  // nine groups
      "https://[1::2::3]/p",            // two elisions
      "https://[12345::]/p",            // a group of five digits
      "https://[::1.2.3]/p",            // three octets
      "https://[]/p",
      "https://[::%251]:[::1]/p",       // a zone holding brackets and colons
      "https://[fe80::1%25]/p",         // an empty zone
      "https://[::%1]/p",               // a zone without its escaped percent
      "https://[fe80::1%25%41]/p",      // an escape in a zone
      "https://h/%zz",         // broken escape
      "https://h/%4",          // truncated escape
      "https://h%41/p",        // escaped ASCII in a host hides delimiters
      "https://a b/p",         // space in a host
      "https://h/p\nq",        // control character
      "://h/p",                // empty scheme
      "1a:b",                  // not a scheme, so a colon in the first path segment
  };
  for (const char* raw : cases) EXPECT_FALSE(ParseURL(raw)) << raw;
}

TEST(URLTest, ResolvesAgainstTheBaseDirectory) {
  struct Case {
    std::string base, want;
  };
  const Case cases[] = {
      {"https://h/updates/zuzi/", "https://h/updates/zuzi/latest.json"},
      {"https://h/updates/zuzi/index.html", "https://h/updates/zuzi/latest.json"},
      {"https://h/a/./b/../c/", "https://h/a/c/latest.json"},
      {"https://h:8443/a%20b/", "https://h:8443/a%20b/latest.json"},
  };
  for (const Case& c : cases) {
    auto base = ParseURL(c.base);
    ASSERT_TRUE(base);
    EXPECT_EQ(ResolvePathReference(*base, "latest.json").String(), c.want) << c.base;
  }
}

TEST(URLTest, StringWritesTheParsedForm) {
  for (const char* raw : {"https://h/updates/zuzi/x.exe", "https://h:1/a%20b?x=1#f", "https://[::1]:8/p"}) {
    auto url = ParseURL(raw);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->String(), raw);
  }
}

TEST(URLTest, DotSegments) {
  EXPECT_TRUE(HasDotSegment("/a/../b"));
  EXPECT_TRUE(HasDotSegment("/a/."));
  EXPECT_TRUE(HasDotSegment(".."));
  EXPECT_FALSE(HasDotSegment("/a/..b/.c/x.exe"));
  EXPECT_FALSE(HasDotSegment("/updates/zuzi/"));
}

}  // namespace
}  // namespace kovra::selfupdate
