// The build configuration accepts exactly the documented forms of the four
// settings (reporting the first broken rule with its Russian text and the
// CMake option to set), the pairing code is uniform over six digits, and
// every launch makes a fresh inner host key.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "remote/config.h"
#include "ssh/buffer.h"
#include "ssh/keys.h"

namespace kovra::remote {
namespace {

// Every configuration error message starts with this prefix. The tests compare the prefix plus the
// expected Russian text, so changing the prefix changes every expected message below.
const std::string kPrefix = "remote: build is not configured: ";

// Derives an Ed25519 pair from a seed whose bytes all equal fill, so the same fill gives the same
// key on every run.
crypto::Ed25519KeyPair fixedPair(std::uint8_t fill) {
  crypto::Ed25519Seed seed;
  seed.fill(fill);
  return crypto::Ed25519FromSeed(seed);
}

// The relay host key used as the valid input throughout. It is built once at static initialisation
// from the fixed seed.
const crypto::Ed25519KeyPair kHost = fixedPair(0x33);
const ssh::PublicKey kHostKey = ssh::PublicKey::FromEd25519(kHost.Pub);
// The authorized_keys form of the host key, with "relay@example" as its comment. It is the
// accepted input for both the host-key and issuer parsers.
const std::string kHostLine = ssh::AuthorizedKeyLine(kHostKey, "relay@example");

// Builds an "ssh-rsa" line from a wire blob (type name, exponent bytes 1,0,1, and 64 bytes of
// 0xc3). It is used only to check that a key of a type other than Ed25519 is refused. Callers use
// substr(8) to drop the "ssh-rsa " prefix and keep the base64 blob.
std::string rsaLine() {
  ssh::Buffer b;
  b.String(std::string_view("ssh-rsa")).String(Bytes{1, 0, 1}).String(Bytes(64, 0xc3));
  return "ssh-rsa " + base64::Encode(b.data());
}

// ---- Build settings ----------------------------------------------------------

TEST(BuildConfig, ValidValuesAreNormalised) {
  const Bytes issuer(32, 0xab);
  // Surrounding blanks are trimmed from the address and the host key line, and the port "0022"
  // loses its leading zeros. The token keeps its trailing space, because tokens are taken
  // verbatim.
  auto config = BuildConfigFromValues(" relay.example.com:0022\t", "s3cret token ",
                                      hex::Encode(issuer), "  " + kHostLine + "\n");
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  EXPECT_EQ(config->RelayAddress, "relay.example.com:22");
  EXPECT_EQ(config->DeviceToken, "s3cret token ");
  EXPECT_EQ(config->Issuer, issuer);
  EXPECT_TRUE(ssh::SameKey(config->RelayHostKey, kHostKey));
  // These durations are not among the inputs, so they are the defaults BuildConfigFromValues fills
  // in: 10 s dial, 15 s handshake, 10 s request.
  EXPECT_EQ(config->DialTimeout, std::chrono::seconds(10));
  EXPECT_EQ(config->HandshakeTimeout, std::chrono::seconds(15));
  EXPECT_EQ(config->RequestTimeout, std::chrono::seconds(10));
  // Validate returns an Error that is false when nothing is wrong, so a built config must already
  // pass its own validation.
  EXPECT_FALSE(config->Validate());
}

// The four settings are checked in the order address, token, issuer, host key, and only the first
// failure is reported. For example, in the last case the token "a\nb" is also invalid, but the
// malformed address is what the message names. A token of only blanks counts as unset.
TEST(BuildConfig, SettingsAreParsedInOrderAndTheFirstErrorWins) {
  const std::string issuer = hex::Encode(Bytes(32, 1));
  const struct {
    const char* name;
    std::string address, token, issuer, hostKey;
    std::string want;
  } cases[] = {
      {"all empty", "", "", "", "",
       "в сборке не задан адрес ретранслятора. Соберите kovra-zuzi.exe с -DKOVRA_RELAY_ADDRESS=host:port"},
      {"token missing", "relay:22", " ", "", "",
       "в сборке не задан пароль устройства. Соберите kovra-zuzi.exe с -DKOVRA_DEVICE_PASSWORD=..."},
      {"issuer missing", "relay:22", "t", "", "",
       "в сборке не задан публичный ключ издателя приглашений. Соберите kovra-zuzi.exe с "
       "-DKOVRA_ISSUER_PUBLIC_KEY=..."},
      {"host key missing", "relay:22", "t", issuer, "",
       "в сборке не закреплён SSH-ключ ретранслятора. Соберите kovra-zuzi.exe с "
       "-DKOVRA_RELAY_HOST_KEY='ssh-ed25519 ...'"},
      {"bad address before bad token", "relay", "a\nb", "", "",
       "адрес ретранслятора должен быть в форме host:port"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto config = BuildConfigFromValues(tc.address, tc.token, tc.issuer, tc.hostKey);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().Message(), kPrefix + tc.want);
    // Every build error, whichever setting it concerns, must match the ErrNotConfigured sentinel
    // so callers can test for it without parsing text.
    EXPECT_TRUE(errors::Is(config.error(), ErrNotConfigured));
  }
}

// Placeholder-looking values (REPLACE_WITH…, "placeholder", any-case "ChangeMe", ${…}, <…>) are
// reported as unset rather than malformed. Whitespace or control characters anywhere give the
// characters error. Brackets are needed for IPv6 and are dropped around a plain host name. The
// port must be plain decimal in 1..65535 with no sign, and an oversized number such as twenty
// digits yields the port error.
TEST(BuildConfig, RelayAddress) {
  const std::string unset =
      "в сборке не задан адрес ретранслятора. Соберите kovra-zuzi.exe с -DKOVRA_RELAY_ADDRESS=host:port";
  const std::string chars = "адрес ретранслятора содержит недопустимые символы";
  const std::string form = "адрес ретранслятора должен быть в форме host:port";
  const std::string port = "порт ретранслятора должен быть числом от 1 до 65535";
  const struct {
    std::string raw;
    std::string want;  // normalised address, or "!" + error text
  } cases[] = {
      {"relay.example.com:22", "relay.example.com:22"},
      {"  relay.example.com:0022 ", "relay.example.com:22"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"[::1]:22", "[::1]:22"},
      {"[2001:db8::7]:0443", "[2001:db8::7]:443"},
      {"[relay]:22", "relay:22"},
      {"", "!" + unset},
      {" \t\n", "!" + unset},
      {"REPLACE_WITH_RELAY:22", "!" + unset},
      {"relay.placeholder.test:22", "!" + unset},
      {"relay-ChangeMe:22", "!" + unset},
      {"${KOVRA_RELAY}", "!" + unset},
      {"<relay:22>", "!" + unset},
      {"relay host:22", "!" + chars},
      {"relay:2\t2", "!" + chars},
      {std::string("relay\0:22", 9), "!" + chars},
      {"relay\r:22", "!" + chars},
      {"relay", "!" + form},
      {":22", "!" + form},
      {"relay:", "!" + form},
      {"::1:22", "!" + form},
      {"[::1]", "!" + form},
      {"relay:0", "!" + port},
      {"relay:65536", "!" + port},
      {"relay:-1", "!" + port},
      {"relay:+22", "!" + port},
      {"relay:ssh", "!" + port},
      {"relay:99999999999999999999", "!" + port},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    auto address = ParseRelayAddress(tc.raw);
    if (tc.want.starts_with("!")) {
      // gtest evaluates the streamed message only when the assertion fails, that is when a value
      // is present, so dereferencing address here happens only in the case where it holds a value.
      ASSERT_FALSE(address.has_value()) << *address;
      EXPECT_EQ(address.error().Message(), kPrefix + tc.want.substr(1));
      EXPECT_TRUE(errors::Is(address.error(), ErrNotConfigured));
    } else {
      ASSERT_TRUE(address.has_value()) << address.error().Message();
      EXPECT_EQ(*address, tc.want);
    }
  }
}

// The password is not trimmed and has no placeholder rule. It is refused only when it is empty or
// all blanks (unset), or when it contains CR, LF or NUL. A tab inside is accepted.
TEST(BuildConfig, DeviceToken) {
  const std::string unset =
      "в сборке не задан пароль устройства. Соберите kovra-zuzi.exe с -DKOVRA_DEVICE_PASSWORD=...";
  const std::string bad = "пароль устройства содержит недопустимые символы";
  const struct {
    std::string raw;
    std::string want;
  } cases[] = {
      {"Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE=", "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE="},
      {"token ", "token "},
      {" token", " token"},
      {"tab\tinside", "tab\tinside"},
      {"CHANGEME", "CHANGEME"},  // no placeholder rule for the password
      {"", "!" + unset},
      {"   ", "!" + unset},
      {"a\nb", "!" + bad},
      {"a\rb", "!" + bad},
      {std::string("a\0b", 3), "!" + bad},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    auto token = ParseDeviceToken(tc.raw);
    if (tc.want.starts_with("!")) {
      ASSERT_FALSE(token.has_value());
      EXPECT_EQ(token.error().Message(), kPrefix + tc.want.substr(1));
    } else {
      ASSERT_TRUE(token.has_value()) << token.error().Message();
      EXPECT_EQ(*token, tc.want);
    }
  }
}

// An issuer key is accepted in any encoding that decodes to exactly 32 bytes: hex in either case,
// or standard or URL base64 with or without padding and with blanks trimmed. An ssh-ed25519
// authorized_keys line also works. Malformed lines get their own message, distinct from the
// generic form error.
TEST(BuildConfig, IssuerPublicKeyForms) {
  // 0xfb bytes put "+" and "/" in standard base64 and "-" and "_" in URL base64.
  const Bytes key(32, 0xfb);
  // The raw 32-byte public key that an authorized_keys line is expected to reduce to.
  const Bytes hostRaw(kHost.Pub.begin(), kHost.Pub.end());
  const std::string unset =
      "в сборке не задан публичный ключ издателя приглашений. Соберите kovra-zuzi.exe с "
      "-DKOVRA_ISSUER_PUBLIC_KEY=...";
  const std::string form =
      "ключ издателя приглашений должен быть Ed25519 (32 байта в base64/hex или строка ssh-ed25519)";
  const std::string line = "ключ издателя приглашений не является корректной строкой ssh-ed25519";
  const struct {
    const char* name;
    std::string raw;
    Bytes want;    // when accepted
    std::string wantErr;   // when refused
  } cases[] = {
      {"hex", hex::Encode(key), key, ""},
      {"upper-case hex", "FBFBFBFBFBFBFBFBFBFBFBFBFBFBFBFBFBFBFBFBFBFBFBFBFBFBFBFBFBFBFBFB", key, ""},
      {"padded standard base64", base64::Encode(key, base64::Std), key, ""},
      {"43 characters of unpadded base64", base64::Encode(key, base64::RawStd), key, ""},
      {"padded URL base64", base64::Encode(key, base64::Url), key, ""},
      {"unpadded URL base64", " " + base64::Encode(key, base64::RawUrl) + " ", key, ""},
      {"authorized_keys line", kHostLine, hostRaw, ""},
      {"authorized_keys line without comment", ssh::AuthorizedKeyLine(kHostKey), hostRaw, ""},
      {"31 bytes of hex", hex::Encode(Bytes(31, 1)), {}, form},
      {"31 bytes of base64", base64::Encode(Bytes(31, 1)), {}, form},
      {"33 bytes of base64", base64::Encode(Bytes(33, 1)), {}, form},
      {"mixed alphabets", "+" + base64::Encode(key, base64::RawUrl).substr(1), {}, form},
      {"garbage", "not a key at all", {}, form},
      {"line with a second line", kHostLine + "\n" + kHostLine, {}, line},
      {"line with bad base64", "ssh-ed25519 AAAA!", {}, line},
      {"line of another type", "ssh-ed25519 " + rsaLine().substr(8), {}, line},
      {"empty", "", {}, unset},
      {"angle brackets", "<issuer public key>", {}, unset},
      {"template variable", "${ISSUER_KEY}", {}, unset},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = ParseIssuerPublicKey(tc.raw);
    if (tc.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, tc.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), kPrefix + tc.wantErr);
    }
  }
  // A key of another type handed over directly.
  auto rsa = ssh::ParseAuthorizedKey(rsaLine());
  ASSERT_TRUE(rsa.has_value());
  EXPECT_EQ(Ed25519FromSSH(rsa->Key).error().Message(), kPrefix + "ключ должен быть Ed25519");
}

// The relay host key must be a single authorized_keys line with no options, though a trailing
// comment is allowed. "changeme" in any letter case, even as the comment, counts as unset. A
// well-formed non-Ed25519 key gets its own message.
TEST(BuildConfig, RelayHostKey) {
  const std::string unset =
      "в сборке не закреплён SSH-ключ ретранслятора. Соберите kovra-zuzi.exe с "
      "-DKOVRA_RELAY_HOST_KEY='ssh-ed25519 ...'";
  const std::string line = "ключ ретранслятора должен быть одной строкой authorized_keys без параметров";
  const struct {
    const char* name;
    std::string raw;
    std::string wantErr;  // "" = accepted
  } cases[] = {
      {"line with comment", kHostLine, ""},
      {"line with surrounding blanks", "\t" + ssh::AuthorizedKeyLine(kHostKey) + " \n", ""},
      {"empty", "", unset},
      {"angle brackets", "<ssh-ed25519 relay key>", unset},
      {"changeme in lower case", "ssh-ed25519 changeme", unset},
      {"changeme in mixed case", kHostLine + " ChAnGeMe", unset},
      {"option", "no-pty " + kHostLine, line},
      {"second key line", kHostLine + "\n" + kHostLine, line},
      {"not a key", "ssh-ed25519", line},
      {"RSA", rsaLine(), "ключ ретранслятора должен быть Ed25519"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = ParseRelayHostKey(tc.raw);
    if (tc.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // Accepted inputs, with or without a comment or surrounding blanks, must all yield exactly
      // the pinned host key.
      EXPECT_TRUE(ssh::SameKey(*got, kHostKey));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), kPrefix + tc.wantErr);
      EXPECT_TRUE(errors::Is(got.error(), ErrNotConfigured));
    }
  }
}

// Validate checks an already built Config in the same field order as the builder: address, token,
// issuer, host key. In "token empty" the issuer is also cleared, yet the token is named because it
// comes first. An issuer of 31 bytes or a default-constructed PublicKey is reported as not set.
TEST(BuildConfig, ValidateNamesTheFirstMissingValue) {
  Config good;
  good.RelayAddress = "relay:22";
  good.DeviceToken = "t";
  good.Issuer = Bytes(32, 1);
  good.RelayHostKey = kHostKey;
  const struct {
    const char* name;
    std::function<void(Config&)> edit;
    std::string want;
  } cases[] = {
      {"complete", [](Config&) {}, ""},
      {"everything missing", [](Config& c) { c = Config(); }, "адрес ретранслятора не задан"},
      {"address of blanks", [](Config& c) { c.RelayAddress = "  "; }, "адрес ретранслятора не задан"},
      {"token empty", [](Config& c) { c.DeviceToken.clear(); c.Issuer.clear(); }, "пароль устройства не задан"},
      {"issuer 31 bytes", [](Config& c) { c.Issuer.pop_back(); }, "ключ издателя приглашений не задан"},
      {"no relay host key", [](Config& c) { c.RelayHostKey = ssh::PublicKey(); }, "ключ ретранслятора не закреплён"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case edits its own copy, so one case's changes never reach the next.
    Config c = good;
    tc.edit(c);
    Error err = c.Validate();
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), kPrefix + tc.want);
      EXPECT_TRUE(errors::Is(err, ErrNotConfigured));
    }
  }
}

// ---- Pairing code ------------------------------------------------------------

// Hands out scripted chunks, then the scripted end.
class ScriptedReader final : public io::Reader {
 public:
  // Each chunk is returned by separate reads. A read never crosses into the next chunk, so it can
  // return fewer bytes than asked, which exercises the caller's handling of short reads. Once all
  // chunks are used up, every further read fails with end.
  ScriptedReader(std::vector<Bytes> chunks, Error end)
      : chunks_(chunks.begin(), chunks.end()), end_(std::move(end)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (chunks_.empty()) return Fail(end_);
    Bytes& front = chunks_.front();
    const std::size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.begin(), n, buf.begin());
    // Only the delivered prefix is erased. The rest of the chunk is served by the next read.
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) chunks_.pop_front();
    // Counts the bytes actually handed out, so a test can check how many bytes a draw consumed.
    consumed += n;
    return n;
  }
  std::size_t consumed = 0;

 private:
  std::deque<Bytes> chunks_;
  Error end_;
};

// Each draw reads 4 bytes as a big-endian number. Values of 4294000000 (the largest multiple of
// one million below 2^32) or more are drawn again, and the rest give value mod 1000000,
// zero-padded to six digits. For example, 0xfff13d7f = 4293999999 gives 999999, and 0x3b9aca2a =
// 1000000042 gives 000042. EOF before any byte passes through as EOF, EOF in the middle of a word
// becomes unexpected EOF, and other errors are wrapped.
TEST(PairingCode, RejectionSamplingOverScriptedBytes) {
  const Error broken = errors::New("entropy source broken");
  const struct {
    const char* name;
    std::vector<Bytes> chunks;
    Error end;
    std::string want;  // the code, or the error text
    std::size_t consumed;
  } cases[] = {
      {"one million is 000000", {{0x00, 0x0f, 0x42, 0x40}}, io::ErrEOF, "000000", 4},
      {"zero", {{0, 0, 0, 0}}, io::ErrEOF, "000000", 4},
      {"small number is zero-padded", {{0, 0, 0, 7}}, io::ErrEOF, "000007", 4},
      {"largest accepted number", {{0xff, 0xf1, 0x3d, 0x7f}}, io::ErrEOF, "999999", 4},
      {"4294000000 is drawn again", {{0xff, 0xf1, 0x3d, 0x80}, {0x00, 0x01, 0xe2, 0x40}}, io::ErrEOF,
       "123456", 8},
      {"several rejections", {{0xff, 0xff, 0xff, 0xff}, {0xff, 0xf2, 0, 0}, {0x3b, 0x9a, 0xca, 0x2a}},
       io::ErrEOF, "000042", 12},
      {"byte by byte", {{0x00}, {0x0f}, {0x42}, {0x41}}, io::ErrEOF, "000001", 4},
      {"empty source", {}, io::ErrEOF, "remote: generate pairing code: EOF", 0},
      {"cut short", {{0x12, 0x34}}, io::ErrEOF, "remote: generate pairing code: unexpected EOF", 2},
      {"fails after a rejection", {{0xff, 0xff, 0xff, 0xff}}, broken,
       "remote: generate pairing code: entropy source broken", 4},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedReader source(tc.chunks, tc.end);
    auto code = NewPairingCode(&source);
    // A six-character expectation is a code, while error texts are always longer. This is how the
    // two kinds of expectation are told apart.
    if (tc.want.size() == 6) {
      ASSERT_TRUE(code.has_value()) << code.error().Message();
      EXPECT_EQ(*code, tc.want);
    } else {
      ASSERT_FALSE(code.has_value());
      EXPECT_EQ(code.error().Message(), tc.want);
      EXPECT_TRUE(errors::Is(code.error(), tc.end == io::ErrEOF && tc.consumed > 0 ? io::ErrUnexpectedEOF : tc.end));
    }
    EXPECT_EQ(source.consumed, tc.consumed);
  }
  // A null source is refused up front with the sentinel error itself, not a wrapped copy, so
  // equality comparison works.
  auto missing = NewPairingCode(nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ErrPairingSourceRequired);
  EXPECT_EQ(missing.error().Message(), "remote: pairing code source is required");
}

// The default overload draws from the system source. Twenty draws, each accepted by
// Identity::Validate, give some assurance that real codes always have the expected format.
TEST(PairingCode, SystemSourceGivesSixDigits) {
  for (int i = 0; i < 20; ++i) {
    auto code = NewPairingCode();
    ASSERT_TRUE(code.has_value());
    Identity id{*code, "PC", Bytes(32, 0), ssh::AuthorizedKeyLine(kHostKey)};
    EXPECT_FALSE(id.Validate()) << *code;
  }
}

// ---- Inner host key and identity ---------------------------------------------

TEST(InnerHostKey, FreshSignerPerLaunch) {
  // Two consecutive calls must produce different keys, which shows the inner host key is generated
  // fresh each time rather than derived or stored.
  auto a = NewInnerHostSigner();
  auto b = NewInnerHostSigner();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE((*a)->PublicKey().IsEd25519());
  EXPECT_FALSE(ssh::SameKey((*a)->PublicKey(), (*b)->PublicKey()));
  const Bytes data{'k', 'o', 'v', 'r', 'a'};
  auto sig = (*a)->Sign(data);
  ASSERT_TRUE(sig.has_value());
  // Verify returns an Error, so false here means the signature checked out.
  EXPECT_FALSE((*a)->PublicKey().Verify(data, *sig));
  // Its public line is what the identity announces.
  auto parsed = ParseInnerHostKey(ssh::AuthorizedKeyLine((*a)->PublicKey()));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(ssh::SameKey(*parsed, (*a)->PublicKey()));
}

}  // namespace
}  // namespace kovra::remote
