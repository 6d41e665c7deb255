// Protects the update configuration and the origin rule: a build with a
// missing, placeholder or unsafe update setting has the channel off with a
// hint naming the CMake option, and no executable URL outside the pinned
// https origin directory is ever accepted.
#include "selfupdate/config.h"

#include <gtest/gtest.h>

#include "selfupdate/errors.h"

namespace kovra::selfupdate {
namespace {

// Release key as 64 hex characters, that is 32 bytes; the key test expects its first pair, d7, and
// its last pair, 1a, back as bytes 0 and 31.
constexpr const char* kKeyHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Every refusal in this file is wrapped under this prefix, so each expected message is the prefix
// plus one reason, and each error must also match ErrNotConfigured.
const std::string kNotConfigured = "selfupdate: update channel is not configured: ";

// ParseBaseURL trims white space, lowers the scheme, ends the path with a slash and keeps a port.
// Path holds the decoded path while String() keeps escapes, so a%20b gives Path "/a b/" but
// String() still ends in a%20b/.
TEST(ParseBaseURLTest, AcceptsAndNormalises) {
  struct Case {
    std::string raw, wantPath, wantString;
  };
  const Case cases[] = {
      {"https://updates.example.com/updates/zuzi", "/updates/zuzi/", "https://updates.example.com/updates/zuzi/"},
      {"HTTPS://updates.example.com/updates/zuzi/", "/updates/zuzi/", "https://updates.example.com/updates/zuzi/"},
      {" \t https://h:8443/updates/zuzi/\n", "/updates/zuzi/", "https://h:8443/updates/zuzi/"},
      {"https://h/a%20b", "/a b/", "https://h/a%20b/"},
  };
  for (const Case& c : cases) {
    auto url = ParseBaseURL(c.raw);
    // The text after << is built only when the assertion fails, so error() is reached only when
    // url holds an error, and ASSERT stops before url is dereferenced below.
    ASSERT_TRUE(url) << c.raw << ": " << url.error().Message();
    EXPECT_EQ(url->Path, c.wantPath);
    EXPECT_EQ(url->String(), c.wantString);
  }
}

// Placeholders are grouped with the empty setting, so a build left with a marker gets the hint
// naming the CMake option rather than a complaint about the URL's shape.
TEST(ParseBaseURLTest, RefusesWithTheRightHint) {
  const std::string empty = kNotConfigured +
      "base URL is empty; rebuild with -DKOVRA_UPDATE_BASE_URL=https://updates.example.com/updates/zuzi/";
  const std::string notHTTPS = kNotConfigured + "base URL must be an absolute https:// URL";
  const std::string extras = kNotConfigured + "base URL must not contain credentials, a query or a fragment";
  const std::string noPath = kNotConfigured + "base URL must have an absolute path";
  struct Case {
    std::string raw, want;
  };
  // A host spelled PLACEHOLDER, an angle-bracket marker and an .invalid host in any letter case
  // count as empty; a missing host, missing slashes or a non-numeric port count as not https; a
  // bare ? still counts as a query.
  const Case cases[] = {
      {"", empty},
      {" \n", empty},
      {"https://PLACEHOLDER/updates/zuzi/", empty},
      {"<update base url>", empty},
      {"https://updates.EXAMPLE.invalid/updates/zuzi/", empty},
      {"http://h/updates/zuzi/", notHTTPS},
      {"https:///updates/zuzi/", notHTTPS},
      {"https:h/updates", notHTTPS},
      {"https://h:x/", notHTTPS},
      {"https://u@h/updates/", extras},
      {"https://h/updates/?channel=beta", extras},
      {"https://h/updates/?", extras},
      {"https://h/updates/#top", extras},
      {"https://h", noPath},
  };
  for (const Case& c : cases) {
    auto url = ParseBaseURL(c.raw);
    ASSERT_FALSE(url) << c.raw;
    EXPECT_EQ(url.error().Message(), c.want) << c.raw;
    EXPECT_TRUE(errors::Is(url.error(), ErrNotConfigured));
  }
}

// Hex in either case and surrounding white space are accepted; 62 or 66 characters or a non-hex
// digit give the length message, while an empty value or a marker in angle brackets gets the
// rebuild hint.
TEST(ParseReleasePublicKeyTest, Table) {
  const std::string empty =
      kNotConfigured + "release public key is empty; rebuild with -DKOVRA_RELEASE_PUBLIC_KEY=<64 hex characters>";
  const std::string bad = kNotConfigured + "release public key must be exactly 32 bytes of hex";
  std::string upper = kKeyHex;
  // The cast to unsigned char keeps std::toupper defined for every byte value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string raw, wantErr;
  };
  const Case cases[] = {
      {kKeyHex, ""},
      {upper, ""},
      {std::string(" ") + kKeyHex + "\n", ""},
      {std::string(kKeyHex).substr(0, 62), bad},
      {std::string(kKeyHex) + "ab", bad},
      {std::string(kKeyHex).substr(0, 63) + "g", bad},
      {"", empty},
      {"<release key>", empty},
  };
  for (const Case& c : cases) {
    auto key = ParseReleasePublicKey(c.raw);
    // An empty expected error means the key must parse into the same bytes whichever spelling was
    // given.
    if (c.wantErr.empty()) {
      ASSERT_TRUE(key) << c.raw;
      EXPECT_EQ((*key)[0], 0xd7);
      EXPECT_EQ((*key)[31], 0x1a);
    } else {
      ASSERT_FALSE(key) << c.raw;
      EXPECT_EQ(key.error().Message(), c.wantErr);
      EXPECT_TRUE(errors::Is(key.error(), ErrNotConfigured));
    }
  }
}

// ParseConfig keeps the version text as given, normalises the base URL as ParseBaseURL does and
// fills fixed durations; DescriptorURL appends latest.json to the normalised path, so a base
// without a trailing slash still names the file inside the folder.
TEST(ParseConfigTest, DefaultsAndErrorOrder) {
  auto config = ParseConfig("1.2.3.4", "https://h/updates/zuzi", kKeyHex);
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->Version.String(), "1.2.3.4");
  EXPECT_EQ(config->VersionText, "1.2.3.4");
  EXPECT_EQ(config->BaseURL.Path, "/updates/zuzi/");
  EXPECT_EQ(config->CheckInterval, std::chrono::hours(6));
  EXPECT_EQ(config->StartTimeout, std::chrono::seconds(20));
  EXPECT_EQ(config->PollInterval, std::chrono::milliseconds(100));
  EXPECT_EQ(config->DescriptorTimeout, std::chrono::seconds(15));
  EXPECT_EQ(config->DownloadTimeout, std::chrono::minutes(5));
  EXPECT_EQ(config->DescriptorURL().String(), "https://h/updates/zuzi/latest.json");

  // The version is checked first, then the URL, then the key.
  auto bad = ParseConfig(" 1.2.3.4", "", "");
  ASSERT_FALSE(bad);
  // The leading space makes the version count as empty; its own selfupdate prefix repeats because
  // the whole inner message is inserted, and the equally empty URL and key never show.
  EXPECT_EQ(bad.error().Message(),
            kNotConfigured + "selfupdate: version is empty; rebuild with -DKOVRA_BUILD_VERSION=X.Y.Z.W");
  EXPECT_TRUE(errors::Is(bad.error(), ErrNotConfigured));
  EXPECT_FALSE(errors::Is(bad.error(), ErrVersionEmpty));  // %v inserts the text only

  bad = ParseConfig("1.2.3.4", "http://h/", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), kNotConfigured + "base URL must be an absolute https:// URL");

  // Two hex digits are valid hex but only one byte, so the length message appears, not the rebuild
  // hint.
  bad = ParseConfig("1.2.3.4", "https://h/u/", "00");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), kNotConfigured + "release public key must be exactly 32 bytes of hex");
}

// CheckOrigin needs the origin's scheme, host and port, with the host compared regardless of case,
// refuses credentials, query and fragment, then needs the decoded path under the origin path with
// case kept; messages quote the origin host as written.
TEST(CheckOriginTest, Table) {
  auto origin = ParseBaseURL("https://Updates.example.com/updates/zuzi/");
  ASSERT_TRUE(origin);
  const std::string prefix = "selfupdate: descriptor download URL is outside the pinned update origin: ";
  struct Case {
    std::string raw, wantErr;
  };
  // A path whose decoded form starts with the origin path is still refused when it holds dot
  // segments or an encoded slash; the message quotes the decoded path, so %2e%2e shows as .. and
  // %2F as a slash.
  const Case cases[] = {
      {"https://updates.example.com/updates/zuzi/kovra-zuzi-1.2.3.4.exe", ""},
      {"https://UPDATES.EXAMPLE.COM/updates/zuzi/sub/x.exe", ""},
      {"https://updates.example.com:8443/updates/zuzi/x.exe",
       "updates.example.com:8443 is not https://Updates.example.com"},
      {"http://updates.example.com/updates/zuzi/x.exe", "updates.example.com is not https://Updates.example.com"},
      {"https://evil.example.com/updates/zuzi/x.exe", "evil.example.com is not https://Updates.example.com"},
      {"https://u:p@updates.example.com/updates/zuzi/x.exe", "url has credentials, query or fragment"},
      {"https://updates.example.com/updates/zuzi/x.exe?v=1", "url has credentials, query or fragment"},
      {"https://updates.example.com/updates/zuzi/x.exe#f", "url has credentials, query or fragment"},
      {"https://updates.example.com/updates/x.exe", "path \"/updates/x.exe\" is outside \"/updates/zuzi/\""},
      {"https://updates.example.com/updates/zuzi-old/x.exe",
       "path \"/updates/zuzi-old/x.exe\" is outside \"/updates/zuzi/\""},
      {"https://updates.example.com/Updates/zuzi/x.exe",
       "path \"/Updates/zuzi/x.exe\" is outside \"/updates/zuzi/\""},
      // Paths that begin with the origin's bytes but leave it once a client
      // normalises them.
      {"https://updates.example.com/updates/zuzi/../x.exe",
       "path \"/updates/zuzi/../x.exe\" is outside \"/updates/zuzi/\""},
      {"https://updates.example.com/updates/zuzi/%2e%2e/x.exe",
       "path \"/updates/zuzi/../x.exe\" is outside \"/updates/zuzi/\""},
      {"https://updates.example.com/updates%2Fzuzi/x.exe",
       "path \"/updates/zuzi/x.exe\" is outside \"/updates/zuzi/\""},
      {"https://updates.example.com/%zz", "url is invalid"},
  };
  for (const Case& c : cases) {
    auto url = CheckOrigin(*origin, c.raw);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(url) << c.raw << ": " << url.error().Message();
    } else {
      ASSERT_FALSE(url) << c.raw;
      EXPECT_EQ(url.error().Message(), prefix + c.wantErr);
      // Every refusal, including a URL that fails to parse, matches ErrOrigin under the same
      // prefix.
      EXPECT_TRUE(errors::Is(url.error(), ErrOrigin));
    }
  }
}

TEST(VersionAcceptanceTest, HighWaterAndStaleness) {
  const Version running = *ParseVersion("1.2.0.0");
  EXPECT_EQ(AcceptedVersion(running, "1.3.0.0").String(), "1.3.0.0");
  EXPECT_EQ(AcceptedVersion(running, "1.1.0.0").String(), "1.2.0.0");
  EXPECT_EQ(AcceptedVersion(running, "").String(), "1.2.0.0");
  EXPECT_EQ(AcceptedVersion(running, "garbage").String(), "1.2.0.0");

  EXPECT_TRUE(BelowAccepted(*ParseVersion("1.1.9.9"), running));
  EXPECT_FALSE(BelowAccepted(running, running));

  struct Case {
    std::string published, lastSeen;
    bool stale;
  };
  // StalePublication is true only when both times parse and the publication is strictly earlier as
  // an instant; an empty or unreadable last-seen time never makes it stale, while a millisecond
  // earlier does.
  const Case cases[] = {
      {"2026-01-02T00:00:00Z", "", false},
      {"2026-01-02T00:00:00Z", "not a time", false},
      {"2026-01-02T00:00:00Z", "2026-01-02T00:00:00Z", false},
      {"2026-01-02T00:00:00.5Z", "2026-01-02T00:00:00Z", false},
      {"2026-01-01T23:59:59.999Z", "2026-01-02T00:00:00Z", true},
      // The same instant in another offset is not earlier.
      {"2026-01-02T03:00:00+03:00", "2026-01-02T00:00:00Z", false},
      {"2026-01-02T02:59:59+03:00", "2026-01-02T00:00:00Z", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StalePublication(c.published, c.lastSeen), c.stale) << c.published << " vs " << c.lastSeen;
  }
}

// Each named kind maps to a fixed word; 3 and -1 lie outside the named values and both map to
// unknown.
TEST(CheckKindTest, Names) {
  EXPECT_EQ(String(CheckUpToDate), "up-to-date");
  EXPECT_EQ(String(CheckDownloaded), "downloaded");
  EXPECT_EQ(String(CheckThrottled), "throttled");
  EXPECT_EQ(String(static_cast<CheckKind>(3)), "unknown");
  EXPECT_EQ(String(static_cast<CheckKind>(-1)), "unknown");
}

}  // namespace
}  // namespace kovra::selfupdate
