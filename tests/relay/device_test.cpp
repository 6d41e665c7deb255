// A launch's identity passes only with a six-digit code, a bounded
// single-line name, a 32-byte nonce and a plain Ed25519 inner host key line,
// the rules the device and the relay both apply; an endpoint names what its
// login lacks.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "relay/device.h"
#include "ssh/buffer.h"
#include "ssh/keys.h"

namespace kovra::relay {
namespace {

// A seed filled with one byte gives the same key pair on every run, so kHostKey and kHostLine are
// stable across all cases.
crypto::Ed25519KeyPair deviceTestPair(std::uint8_t fill) {
  crypto::Ed25519Seed seed;
  seed.fill(fill);
  return crypto::Ed25519FromSeed(seed);
}

// The comment field on kHostLine lets the cases check that a comment, along with surrounding
// blanks and CRLF, is accepted.
const ssh::PublicKey kHostKey = ssh::PublicKey::FromEd25519(deviceTestPair(0x33).Pub);
const std::string kHostLine = ssh::AuthorizedKeyLine(kHostKey, "relay@example");

// Builds a well-formed ssh-rsa wire blob (type name, exponent bytes 1,0,1, a 64-byte modulus) and
// base64s it into a key line. Parsing then gets past the syntax and fails on the key type alone.
std::string rsaLine() {
  ssh::Buffer b;
  b.String(std::string_view("ssh-rsa")).String(Bytes{1, 0, 1}).String(Bytes(64, 0xc3));
  return "ssh-rsa " + base64::Encode(b.data());
}

TEST(InnerHostKey, LineCheck) {
  const struct {
    const char* name;
    std::string raw;
    Error want;  // empty = accepted
  } cases[] = {
      {"plain line", ssh::AuthorizedKeyLine(kHostKey), Error()},
      {"with blanks and comment", "  " + kHostLine + "\r\n", Error()},
      {"empty", "", ErrInnerHostKeyEmpty},
      {"blanks", " \t\n", ErrInnerHostKeyEmpty},
      {"garbage", "host key", ErrInnerHostKeyLine},
      {"option", "restrict " + kHostLine, ErrInnerHostKeyLine},
      {"trailing second key", kHostLine + "\n" + kHostLine, ErrInnerHostKeyLine},
      {"RSA", rsaLine(), ErrInnerHostKeyType},
  };
  // A default Error is false, so accepted cases must parse and match kHostKey. Every other case
  // must fail with exactly the listed sentinel, not merely wrap it.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto key = ParseInnerHostKey(tc.raw);
    if (!tc.want) {
      ASSERT_TRUE(key.has_value()) << key.error().Message();
      EXPECT_TRUE(ssh::SameKey(*key, kHostKey));
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error(), tc.want);
    }
  }
  // The sentinels' texts are fixed strings, checked here so that user-facing wording changes show
  // up as failures.
  EXPECT_EQ(ErrInnerHostKeyEmpty.Message(), "remote: внутренний SSH host key пуст");
  EXPECT_EQ(ErrInnerHostKeyLine.Message(),
            "remote: внутренний SSH host key не является корректной строкой authorized_keys");
  EXPECT_EQ(ErrInnerHostKeyType.Message(), "remote: внутренний SSH host key должен быть Ed25519");
}

TEST(IdentityRules, ValidateInOrder) {
  // The name carries surrounding blanks and still passes, so blanks around an otherwise valid name
  // are tolerated. The nonce is exactly 32 bytes.
  const Identity good{"042133", "  DESKTOP-7Q2  ", Bytes(32, 9), ssh::AuthorizedKeyLine(kHostKey)};
  const struct {
    const char* name;
    std::function<void(Identity&)> edit;
    Error want;
  } cases[] = {
      {"valid", [](Identity&) {}, Error()},
      {"name of 255 bytes", [](Identity& i) { i.ComputerName = std::string(255, 'n'); }, Error()},
      {"code of five digits", [](Identity& i) { i.PairingCode = "12345"; }, ErrPairingCodeForm},
      {"code of seven digits", [](Identity& i) { i.PairingCode = "1234567"; }, ErrPairingCodeForm},
      {"code with a letter", [](Identity& i) { i.PairingCode = "12345a"; }, ErrPairingCodeForm},
      {"code of full-width digits", [](Identity& i) { i.PairingCode = "１２"; }, ErrPairingCodeForm},
      {"name empty", [](Identity& i) { i.ComputerName = ""; }, ErrComputerName},
      {"name of blanks", [](Identity& i) { i.ComputerName = " \t "; }, ErrComputerName},
      {"name of 256 bytes", [](Identity& i) { i.ComputerName = std::string(256, 'n'); }, ErrComputerName},
      {"name with a line feed", [](Identity& i) { i.ComputerName = "PC\nX"; }, ErrComputerName},
      {"name with a CR", [](Identity& i) { i.ComputerName = "PC\rX"; }, ErrComputerName},
      {"name with a NUL", [](Identity& i) { i.ComputerName = std::string("PC\0X", 4); }, ErrComputerName},
      {"nonce 31 bytes", [](Identity& i) { i.DeviceNonce.pop_back(); }, ErrIdentityNonce},
      {"host key missing", [](Identity& i) { i.HostPublicKey.clear(); }, ErrInnerHostKeyEmpty},
      {"host key RSA", [](Identity& i) { i.HostPublicKey = rsaLine(); }, ErrInnerHostKeyType},
      {"bad code before bad name", [](Identity& i) { i.PairingCode = ""; i.ComputerName = ""; }, ErrPairingCodeForm},
      {"bad nonce before bad key", [](Identity& i) { i.DeviceNonce.clear(); i.HostPublicKey.clear(); }, ErrIdentityNonce},
  };
  // The 255- and 256-byte cases pin the name limit at 255 bytes. Full-width digits fail, so only
  // ASCII digits make a pairing code.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case edits a fresh copy of good, so one case's edit never carries into the next.
    Identity id = good;
    tc.edit(id);
    // The last two cases break two fields at once and expect the earlier one's error. Validate
    // reports the code before the name, and the nonce before the host key.
    EXPECT_EQ(id.Validate(), tc.want) << id.Validate().Message();
  }
  EXPECT_EQ(ErrPairingCodeForm.Message(), "remote: pairing code must be exactly six digits");
  EXPECT_EQ(ErrComputerName.Message(), "remote: computer name is empty or not a bounded single line");
  EXPECT_EQ(ErrIdentityNonce.Message(), "remote: device nonce must be 32 bytes");
}

TEST(Endpoint, NamesWhatTheLoginLacks) {
  // An endpoint with an address, a password and a pinned key validates to a false Error.
  Endpoint good{"127.0.0.1:22", "password", kHostKey};
  EXPECT_FALSE(good.Validate());
  const struct {
    const char* name;
    std::function<void(Endpoint&)> edit;
    const char* text;
  } cases[] = {
      {"no address", [](Endpoint& e) { e.RelayAddress = "  "; }, "remote: relay endpoint is incomplete: no relay address"},
      {"no password", [](Endpoint& e) { e.DeviceToken.clear(); }, "remote: relay endpoint is incomplete: no device password"},
      {"no host key", [](Endpoint& e) { e.RelayHostKey = ssh::PublicKey(); },
       "remote: relay endpoint is incomplete: no pinned relay host key"},
  };
  for (const auto& tc : cases) {
    Endpoint e = good;
    tc.edit(e);
    const Error err = e.Validate();
    // Each failure wraps ErrEndpointIncomplete and appends which part is missing. An address of
    // only blanks counts as missing.
    EXPECT_TRUE(errors::Is(err, ErrEndpointIncomplete)) << tc.name;
    EXPECT_EQ(err.Message(), tc.text) << tc.name;
  }
}

}  // namespace
}  // namespace kovra::relay
