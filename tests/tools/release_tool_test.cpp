// Protects the release signer's round trip through the real binary: a key it
// generates signs descriptors that the client library parses and verifies, and
// it refuses a tampered descriptor, a wrong executable or a foreign origin
// with the client's own error text and exit code 1 (usage errors exit 2).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "selfupdate/descriptor.h"
#include "tool_run.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

using tooltest::readFile;
using tooltest::ToolRun;
using tooltest::writeFile;

// Each test gets a fresh temporary directory from SetUp, and TearDown deletes it; keygen writes
// its key there and sign always reads release.key from there, so the default keygen has to run
// before sign.
class ReleaseToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer
    // ending in six X's; if it fails, the ASSERT ends SetUp and the test body is skipped.
    std::string pattern = (fs::temp_directory_path() / "kovra-release-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // Runs the tool with the arguments; standard output and error go to files.
  ToolRun tool(const std::vector<std::string>& args) {
    return tooltest::runTool(KOVRA_RELEASE_TOOL, args, dir_);
  }

  // A fresh key; returns the public key as hex.
  std::string keygen(const std::string& name = "release.key") {
    ToolRun r = tool({"keygen", path(name).string()});
    EXPECT_EQ(r.code, 0) << r.err;
    // The tool prints 64 hex characters (a 32-byte public key) and a newline, so 65 bytes; substr
    // keeps only the hex.
    EXPECT_EQ(r.out.size(), 65u);
    return r.out.substr(0, 64);
  }

  // Signs exe with the key; the descriptor text.
  std::string sign(const std::string& exe, const std::string& version = "0.9.0.1",
                   const std::string& url = "https://updates.example.com/updates/zuzi/kovra-zuzi.exe") {
    // The fixed --published-at makes the descriptor text reproducible; the test that checks
    // re-encoding against the tool's output depends on this.
    ToolRun r = tool({"sign", "--key", path("release.key").string(), "--version", version, "--url", url,
                  "--published-at=2026-05-04T03:02:01Z", path(exe).string()});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }

  fs::path dir_;
};

TEST_F(ReleaseToolTest, SignedDescriptorIsWhatTheClientAccepts) {
  const std::string pubHex = keygen();
  const std::string keyText = readFile(path("release.key"));
  // 129 bytes are 64 hex characters of seed, then 64 of public key, then a newline.
  ASSERT_EQ(keyText.size(), 129u);
  EXPECT_EQ(keyText.back(), '\n');
  EXPECT_EQ(keyText.substr(64, 64), pubHex);  // seed, then public key
  // Masking with perms::all keeps only the permission bits, and they must be exactly owner read
  // and write (0600).
  EXPECT_EQ(fs::status(path("release.key")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // An existing key file is never overwritten.
  ToolRun again = tool({"keygen", path("release.key").string()});
  EXPECT_EQ(again.code, 1);
  EXPECT_FALSE(again.err.empty());
  EXPECT_EQ(readFile(path("release.key")), keyText);

  // 200000 non-empty bytes pass the size bound that refuses empty.exe below.
  const std::string exe(200000, 'M');
  writeFile(path("app.exe"), exe);
  const std::string json = sign("app.exe");
  ASSERT_TRUE(json.ends_with("}\n"));

  // The client library's view of the same bytes.
  auto d = selfupdate::ParseDescriptor(json.substr(0, json.size() - 1));
  ASSERT_TRUE(d) << d.error().Message();
  auto pub = hex::Decode(pubHex);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(d->Verify(*pub).Ok());
  EXPECT_EQ(d->Version, "0.9.0.1");
  EXPECT_EQ(d->Size, 200000);
  EXPECT_EQ(d->SHA256, hex::Encode(crypto::Sha256(crypto::View(exe))));
  EXPECT_EQ(d->PublishedAt, "2026-05-04T03:02:01Z");
  // Re-encoding the parsed descriptor gives the signer's exact bytes, so signer and client share
  // one canonical form.
  EXPECT_EQ(json, *selfupdate::EncodeDescriptor(*d) + "\n");

  writeFile(path("latest.json"), json);
  // The base URL matches the origin and directory of the signed download URL, so the origin check
  // passes; an empty stderr means verify printed no warnings.
  ToolRun ok = tool({"verify", "--key", pubHex, "--base-url", "https://updates.example.com/updates/zuzi",
                 path("latest.json").string(), path("app.exe").string()});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.err, "");

  // Without --published-at the time is now, in UTC, to the second.
  ToolRun fresh = tool({"sign", "--key", path("release.key").string(), "--version", "0.9.0.2", "--url",
                    "https://updates.example.com/updates/zuzi/k.exe", path("app.exe").string()});
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  auto now = selfupdate::ParseDescriptor(fresh.out);
  ASSERT_TRUE(now);
  // 20 characters is the form YYYY-MM-DDTHH:MM:SSZ: whole seconds, no fraction, UTC suffix.
  EXPECT_EQ(now->PublishedAt.size(), 20u) << now->PublishedAt;
  auto when = ParseRFC3339(now->PublishedAt);
  ASSERT_TRUE(when);
  // A one-minute margin covers slow runs between signing and this check.
  EXPECT_LT(std::chrono::abs(SystemClock().Now() - *when), std::chrono::minutes(1));
}

TEST_F(ReleaseToolTest, RefusesWithTheClientsErrorText) {
  const std::string pubHex = keygen();
  const std::string otherHex = keygen("other.key");
  writeFile(path("app.exe"), std::string(4096, 'A'));
  const std::string json = sign("app.exe");
  // The hash of the original 4096 'A' bytes, which is the value the descriptor signs.
  const std::string sha = hex::Encode(crypto::Sha256(crypto::View(std::string(4096, 'A'))));

  std::string tampered = json;
  // Replacing the version with one of the same length leaves the JSON valid, but the signature no
  // longer matches.
  tampered.replace(tampered.find("0.9.0.1"), 7, "0.9.0.9");
  writeFile(path("tampered.json"), tampered);
  writeFile(path("latest.json"), json);
  // Two descriptors in a row: the first one parses, and everything after it is trailing data.
  writeFile(path("twice.json"), json + json);
  std::string sameSize(4096, 'A');
  // Same size, one byte changed, so the size check passes and only the hash comparison fails.
  sameSize[100] = 'B';
  writeFile(path("patched.exe"), sameSize);
  // The expected text reports 4097 bytes, not 5000: the check counts one byte past the signed size
  // of 4096 and stops there.
  writeFile(path("longer.exe"), std::string(5000, 'A'));
  const std::string patchedSha = hex::Encode(crypto::Sha256(crypto::View(sameSize)));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // An empty err checks only the exit code, because the message for a missing file is not fixed
  // here.
  const Case cases[] = {
      {{path("tampered.json").string()}, "selfupdate: descriptor signature is invalid"},
      {{path("latest.json").string(), "--key", otherHex}, "selfupdate: descriptor signature is invalid"},
      {{path("twice.json").string()}, "selfupdate: descriptor has trailing data"},
      {{path("latest.json").string(), path("patched.exe").string()},
       "selfupdate: executable hash or size does not match the descriptor: sha256 " + patchedSha +
           ", signed sha256 " + sha},
      {{path("latest.json").string(), path("longer.exe").string()},
       "selfupdate: size is outside the allowed bound: downloaded 4097 bytes, signed size 4096"},
      {{"--base-url", "https://updates.example.com:444/updates/zuzi/", path("latest.json").string()},
       "selfupdate: descriptor download URL is outside the pinned update origin: updates.example.com is not "
       "https://updates.example.com:444"},
      {{"--base-url", "https://updates.example.com/updates/", path("missing.json").string()}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"verify"};
    // Cases that supply their own --key, such as the other key, do not also get pubHex, so each
    // run has exactly one --key.
    if (std::find(c.args.begin(), c.args.end(), "--key") == c.args.end()) {
      args.insert(args.end(), {"--key", pubHex});
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun r = tool(args);
    EXPECT_EQ(r.code, 1) << c.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err + "\n");
    }
  }

  // The signer refuses what the client would refuse, with the same text.
  writeFile(path("empty.exe"), "");
  // The signer applies the client's validation before it writes anything, so each refusal leaves
  // stdout empty.
  const Case signCases[] = {
      {{"--version", "0.9", "--url", "https://h/x.exe", path("app.exe").string()},
       "selfupdate: descriptor version is invalid: selfupdate: version must have four numeric components"},
      {{"--version", "0.9.0.1", "--url", "https://h/x.exe?v=1", path("app.exe").string()},
       "selfupdate: descriptor url must not contain credentials, a query or a fragment"},
      {{"--version", "0.9.0.1", "--url", "https://h/x.exe", path("empty.exe").string()},
       "selfupdate: size is outside the allowed bound: descriptor executable size 0"},
      {{"--version", "0.9.0.1", "--url", "https://h/x.exe", "--published-at", "yesterday",
        path("app.exe").string()},
       "selfupdate: descriptor published_at is not RFC3339"},
  };
  for (const Case& c : signCases) {
    std::vector<std::string> args{"sign", "--key", path("release.key").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun r = tool(args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ReleaseToolTest, UsageErrorsExitTwo) {
  // In order: no command, an unknown command, keygen without a path, sign without --key, an
  // unknown flag, --key without a value, and too many positional arguments.
  const std::vector<std::string> cases[] = {
      {},
      {"publish"},
      {"keygen"},
      {"sign", "--version", "1.2.3.4", "--url", "https://h/x.exe", "x.exe"},
      {"sign", "--key", "k", "--version", "1.2.3.4", "--url", "https://h/x.exe", "--colour", "red", "x.exe"},
      {"verify", "--key"},
      {"verify", "--key", "00", "a.json", "b.exe", "c"},
  };
  for (const auto& args : cases) {
    ToolRun r = tool(args);
    // args[0] labels the failure; the empty case is labeled "" because there is no element to
    // index.
    EXPECT_EQ(r.code, 2) << (args.empty() ? "" : args[0]);
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
}

}  // namespace
}  // namespace kovra
