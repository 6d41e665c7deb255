// Protects the invite issuer's round trip through the real binary: a key it
// generates signs tokens that the client library verifies, its own verify
// reports what the client sees, and refusals carry the client's error text
// with exit code 1 (usage errors exit 2).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "session/invite.h"
#include "ssh/keys.h"
#include "tool_run.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

// A fixed issue time in Unix seconds; sign's --issued-at and verify's --now are given relative to
// it, so the expiry checks need no clock.
constexpr std::int64_t kIat = 1'800'000'000;

using tooltest::readFile;
using tooltest::ToolRun;
using tooltest::writeFile;

class InviteToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kovra-invite-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, so afterwards pattern names the
    // created directory.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    crypto::Ed25519Seed seed;
    // A seed of one repeated byte gives the same operator key on every run.
    seed.fill(0x44);
    operatorKey_ = ssh::PublicKey::FromEd25519(crypto::Ed25519FromSeed(seed).Pub);
    writeFile(path("operator.pub"), ssh::AuthorizedKeyLine(operatorKey_, "anna@desk") + "\n");
    nonce_ = Bytes(32, 0x6b);
    nonce_[31] = 0x01;
    // Unpadded URL-safe base64, the form the tool takes on --nonce; a padded form is refused
    // further down.
    nonceText_ = base64::Encode(nonce_, base64::RawUrl);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload is used so that a failed removal does not throw in teardown.
    fs::remove_all(dir_, ec);
  }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // Runs the tool with the arguments; standard output and error go to files.
  ToolRun tool(const std::vector<std::string>& args) {
    return tooltest::runTool(KOVRA_INVITE_TOOL, args, dir_);
  }

  // A fresh issuer key; returns the public key as hex.
  std::string keygen(const std::string& name = "issuer.key") {
    ToolRun r = tool({"keygen", path(name).string()});
    EXPECT_EQ(r.code, 0) << r.err;
    // 64 hex characters for a 32-byte public key, plus a line feed.
    EXPECT_EQ(r.out.size(), 65u);
    return r.out.substr(0, 64);
  }

  std::vector<std::string> signArgs(const std::vector<std::string>& extra = {},
                                    const std::string& scopes = "files,terminal") const {
    // A non-ASCII operator name, so the checks below see it pass through signing and verifying
    // unchanged.
    std::vector<std::string> a = {"sign", "--key", path("issuer.key").string(), "--nonce", nonceText_,
                                  "--name", "Анна", "--operator-key", path("operator.pub").string(),
                                  "--scopes", scopes};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  fs::path dir_;
  ssh::PublicKey operatorKey_;
  Bytes nonce_;
  std::string nonceText_;
};

TEST_F(InviteToolTest, SignedTokenIsWhatTheClientAccepts) {
  const std::string pubHex = keygen();
  // The key file: created 0600, seed then public key in hex, a line feed.
  struct stat st{};
  ASSERT_EQ(::stat(path("issuer.key").c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string keyText = readFile(path("issuer.key"));
  // 64 hex characters of seed, 64 of public key and one line feed make 129.
  ASSERT_EQ(keyText.size(), 129u);
  EXPECT_EQ(keyText.substr(64), pubHex + "\n");
  auto seed = hex::Decode(keyText.substr(0, 64));
  ASSERT_TRUE(seed.has_value());
  crypto::Ed25519Seed seedArr;
  std::copy(seed->begin(), seed->end(), seedArr.begin());
  // Deriving the key from the stored seed must give the printed public key, so the two halves of
  // the file belong together.
  EXPECT_EQ(hex::Encode(crypto::Ed25519FromSeed(seedArr).Pub), pubHex);

  // --ttl 5m puts the expiry 300 seconds after kIat, as checked below.
  ToolRun signed_ = tool(signArgs({"--id", "inv-7", "--ttl", "5m", "--issued-at", std::to_string(kIat)}));
  ASSERT_EQ(signed_.code, 0) << signed_.err;
  ASSERT_TRUE(signed_.out.ends_with("\n"));
  // The token is the output without its trailing line feed.
  const std::string token = signed_.out.substr(0, signed_.out.size() - 1);

  // The client library accepts it under the printed key.
  auto pub = hex::Decode(pubHex);
  ASSERT_TRUE(pub.has_value());
  // Checked one second after issue, well inside the five-minute lifetime.
  auto invite = session::VerifyInvite(*pub, token, nonce_, FromUnix(kIat + 1));
  ASSERT_TRUE(invite.has_value()) << invite.error().Message();
  EXPECT_EQ(invite->Info.ID, "inv-7");
  EXPECT_EQ(invite->Info.OperatorName, "Анна");
  EXPECT_TRUE(ssh::SameKey(invite->OperatorKey, operatorKey_));
  // The scopes were given as files,terminal and come back with terminal first, in the JSON as
  // well.
  EXPECT_EQ(invite->Info.Scopes, (std::vector<session::Scope>{session::ScopeTerminal, session::ScopeFiles}));
  EXPECT_EQ(invite->Info.ExpiresAt, FromUnix(kIat + 300));

  // The tool's own verify reports the same, as one JSON line.
  ToolRun checked = tool({"verify", "--issuer", pubHex, "--nonce", nonceText_, "--now",
                          std::to_string(kIat + 1), token});
  ASSERT_EQ(checked.code, 0) << checked.err;
  // The fields come in this fixed order; the fingerprint and times are built with the library's
  // own formatting, and stderr stays empty.
  EXPECT_EQ(checked.out, "{\"id\":\"inv-7\",\"operator_name\":\"Анна\",\"operator_key_fingerprint\":\"" +
                             ssh::FingerprintSHA256(operatorKey_) +
                             "\",\"scopes\":[\"terminal\",\"files\"],\"issued_at\":\"" +
                             FormatRFC3339(FromUnix(kIat)) + "\",\"expires_at\":\"" +
                             FormatRFC3339(FromUnix(kIat + 300)) + "\"}\n");
  EXPECT_EQ(checked.err, "");
}

// Without --id, --ttl or --issued-at, the two runs get different IDs, the first starting with
// inv-, and a 300-second lifetime issued at the current time; 60 seconds bounds how long ago that
// time may be.
TEST_F(InviteToolTest, DefaultsGiveAFreshIdAndFiveMinutesFromNow) {
  const std::string pubHex = keygen();
  ToolRun a = tool(signArgs());
  ToolRun b = tool(signArgs());
  ASSERT_EQ(a.code, 0) << a.err;
  ASSERT_EQ(b.code, 0) << b.err;
  auto pub = hex::Decode(pubHex);
  auto ia = session::VerifyInvite(*pub, a.out.substr(0, a.out.size() - 1), nonce_);
  auto ib = session::VerifyInvite(*pub, b.out.substr(0, b.out.size() - 1), nonce_);
  ASSERT_TRUE(ia.has_value()) << ia.error().Message();
  ASSERT_TRUE(ib.has_value()) << ib.error().Message();
  EXPECT_NE(ia->Info.ID, ib->Info.ID);
  EXPECT_TRUE(ia->Info.ID.starts_with("inv-"));
  EXPECT_EQ(ia->Info.ExpiresAt - ia->Info.IssuedAt, std::chrono::seconds(300));
  EXPECT_LE(SystemClock().Now() - ia->Info.IssuedAt, std::chrono::seconds(60));
}

TEST_F(InviteToolTest, RefusalsCarryTheClientsTextAndExitOne) {
  const std::string pubHex = keygen();
  // A second issuer key, so that the "other issuer" case holds a valid token under the wrong key.
  const std::string otherHex = keygen("other.key");
  // Issued at kIat with the default five-minute lifetime, so --now kIat + 300 in the first case is
  // exactly the expiry and already counts as expired.
  ToolRun signed_ = tool(signArgs({"--issued-at", std::to_string(kIat)}));
  ASSERT_EQ(signed_.code, 0) << signed_.err;
  const std::string token = signed_.out.substr(0, signed_.out.size() - 1);
  // The same 32 bytes as nonce_ but without its changed last byte: a valid nonce for another
  // launch.
  const std::string otherNonce = base64::Encode(Bytes(32, 0x6b), base64::RawUrl);
  // Two copies of the operator's key line, for the "two key lines" case.
  writeFile(path("two.pub"), readFile(path("operator.pub")) + readFile(path("operator.pub")));
  // The right length for a key file, 128 characters and a line feed, but not hex.
  writeFile(path("broken.key"), std::string(128, 'z') + "\n");

  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"expired", {"verify", "--issuer", pubHex, "--nonce", nonceText_, "--now", std::to_string(kIat + 300), token},
       "session: invite expired"},
      {"other launch", {"verify", "--issuer", pubHex, "--nonce", otherNonce, "--now", std::to_string(kIat), token},
       "session: invite rejected: invite is not bound to this launch"},
      {"other issuer", {"verify", "--issuer", otherHex, "--nonce", nonceText_, "--now", std::to_string(kIat), token},
       "session: invite rejected: signature"},
      {"issued in the future", {"verify", "--issuer", pubHex, "--nonce", nonceText_, "--now", std::to_string(kIat - 61), token},
       "session: invite rejected: invite is issued in the future"},
      {"truncated token", {"verify", "--issuer", pubHex, "--nonce", nonceText_, token.substr(0, 40)},
       "session: invite rejected: token framing"},
      {"duplicate scope", signArgs({}, "terminal,terminal"),
       "session: invite rejected: duplicate scope \"terminal\""},
      {"unknown scope", signArgs({}, "terminal,Files"), "session: invite rejected: unknown scope \"Files\""},
      {"lifetime over ten minutes", signArgs({"--ttl", "10m1s"}), "session: invite rejected: invite lifetime exceeds 10m0s"},
      {"short nonce", {"sign", "--key", path("issuer.key").string(), "--nonce", "AAAA", "--name", "Анна",
                       "--operator-key", path("operator.pub").string(), "--scopes", "files"},
       "session: invite rejected: device nonce must be 32 bytes"},
      {"name with a blank in front", {"sign", "--key", path("issuer.key").string(), "--nonce", nonceText_, "--name",
                                      " Анна", "--operator-key", path("operator.pub").string(), "--scopes", "files"},
       "session: invite rejected: operator name has surrounding whitespace"},
      {"two key lines", {"sign", "--key", path("issuer.key").string(), "--nonce", nonceText_, "--name", "Анна",
                         "--operator-key", path("two.pub").string(), "--scopes", "files"},
       "session: invite rejected: operator key must be one exact line"},
      {"invalid id", signArgs({"--id", "inv 7"}), "session: invite rejected: invite id must be visible ASCII"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ToolRun r = tool(tc.args);
    // Each case is refused with exit code 1, empty stdout, and stderr holding exactly the client's
    // message and a line feed.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, tc.err + "\n");
    EXPECT_EQ(r.out, "");
  }

  // The tool's own refusals: an existing key file is never overwritten, a
  // broken key file and a malformed nonce are named.
  const std::string before = readFile(path("issuer.key"));
  // keygen on an existing file exits 1 and leaves the file's bytes as they were.
  ToolRun again = tool({"keygen", path("issuer.key").string()});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(readFile(path("issuer.key")), before);
  ToolRun broken = tool({"sign", "--key", path("broken.key").string(), "--nonce", nonceText_, "--name", "A",
                         "--operator-key", path("operator.pub").string(), "--scopes", "files"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_TRUE(broken.err.starts_with("kovra-invite: key file")) << broken.err;
  // Appending '=' makes the nonce padded base64, which is refused with the tool's own
  // "kovra-invite: --nonce" message rather than a client one.
  ToolRun padded = tool({"verify", "--issuer", pubHex, "--nonce", nonceText_ + "=", token});
  EXPECT_EQ(padded.code, 1);
  EXPECT_TRUE(padded.err.starts_with("kovra-invite: --nonce")) << padded.err;
}

TEST_F(InviteToolTest, UsageErrorsExitTwo) {
  // A key file exists, so the sign cases exit 2 because of their arguments, not because of a
  // missing key.
  keygen();
  // In order: no command, an unknown command, keygen without a path and with too many, sign
  // without --scopes, with an unknown flag, with --scopes twice, with an extra argument, verify
  // without a token, and verify with --nonce missing its value.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"issue"},
      {"keygen"},
      {"keygen", "a", "b"},
      {"sign", "--key", path("issuer.key").string(), "--nonce", nonceText_, "--name", "A", "--operator-key",
       path("operator.pub").string()},  // no --scopes
      signArgs({"--color", "red"}),
      signArgs({"--scopes", "files"}),
      signArgs({"extra"}),
      {"verify", "--issuer", "00", "--nonce", nonceText_},
      {"verify", "--issuer", "00", "--nonce"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ToolRun r = tool(args);
    EXPECT_EQ(r.code, 2) << r.err;
    // Each usage error prints a usage text on stderr and nothing on stdout.
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace kovra
