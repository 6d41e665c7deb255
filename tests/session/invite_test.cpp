// Invite tokens are accepted only when they are exactly what an issuer with
// the pinned key signed for this launch and are valid now: every limit, the
// order of checks (the first failing check decides the text), the signed
// bytes, the strict payload reading and the time window are pinned here.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "session/invite.h"
#include "ssh/buffer.h"
#include "ssh/keys.h"

namespace kovra::session {
namespace {

// Unix seconds used as the issuance time both by claims() and by the hand-built payload(), so the
// signer path and the raw-payload path describe the same instant.
constexpr std::int64_t kIat = 1'800'000'000;  // 2027-01-15
const Time kT = FromUnix(kIat);
// kNow is 10 s after issuance and inside the 300 s lifetime both claims() and payload() use, so
// verify() with its default time accepts an unaltered token.
const Time kNow = kT + std::chrono::seconds(10);

// Every seed byte gets the same value, so each key pair is the same on every run; issuer and
// operator use different fill values and therefore different keys.
crypto::Ed25519KeyPair fixedPair(std::uint8_t fill) {
  crypto::Ed25519Seed seed;
  seed.fill(fill);
  return crypto::Ed25519FromSeed(seed);
}

// Token parts and the nonce field are encoded as unpadded URL-safe base64; padded or
// standard-alphabet forms are refused in the tests below, so helpers must use RawUrl.
std::string b64url(ByteView data) { return base64::Encode(data, base64::RawUrl); }
std::string b64url(std::string_view data) { return base64::Encode(data, base64::RawUrl); }

// Every ErrInviteRejected refusal carries this fixed prefix, so each case lists only its reason
// and the comparison still checks the whole message.
std::string rejectedText(std::string_view reason) {
  return "session: invite rejected: " + std::string(reason);
}

// A wire-encoded key of any type, as an authorized_keys line.
std::string keyLine(std::string_view type, const std::vector<Bytes>& fields,
                    std::string_view comment = {}) {
  // Writes the type name and then each field through ssh::Buffer, so key lines of types the
  // validator refuses (RSA, certificate, security key) can be built without real key material; the
  // type appears both as the line's first word and inside the blob.
  ssh::Buffer b;
  b.String(type);
  for (const auto& f : fields) b.String(ByteView(f));
  std::string line = std::string(type) + " " + base64::Encode(b.data());
  if (!comment.empty()) line += " " + std::string(comment);
  return line;
}

class InviteTest : public ::testing::Test {
 protected:
  // issuer.Priv signs in sign() and signRaw(); issuer.Pub is the pinned key verify() passes, so
  // any token signed elsewhere fails at the signature.
  const crypto::Ed25519KeyPair issuer = fixedPair(0x11);
  const crypto::Ed25519KeyPair operatorPair = fixedPair(0x22);
  // The parsed invite's key and fingerprint are compared against this value, so it must come from
  // the same public half as operatorLine.
  const ssh::PublicKey operatorKey = ssh::PublicKey::FromEd25519(operatorPair.Pub);
  const std::string operatorLine = ssh::AuthorizedKeyLine(operatorKey, "anna@desk");
  // 32 bytes, the only nonce length the validator accepts; the same bytes are the expected nonce
  // in verify(), so a launch mismatch only arises where a test changes one side.
  const Bytes nonce = Bytes(32, 0x5a);

  // A baseline that passes every claim rule with a 300 s lifetime; scopes are listed files before
  // terminal so tests can show the payload keeps claim order while Info lists the canonical order.
  Claims claims() const {
    Claims c;
    c.InviteID = "inv-0001";
    c.DeviceNonce = nonce;
    c.OperatorName = "Анна Смирнова";
    c.OperatorSSHKey = operatorLine;
    c.Scopes = {ScopeFiles, ScopeTerminal};
    c.IssuedAt = kT;
    c.ExpiresAt = kT + std::chrono::seconds(300);
    return c;
  }

  // Uses EXPECT because ASSERT macros need a void function; on failure it returns an empty token,
  // which verify() then refuses as "invite token length", so the test still fails.
  std::string sign(const Claims& c) const {
    auto token = SignInvite(issuer.Priv, c);
    EXPECT_TRUE(token.has_value()) << token.error().Message();
    return token.value_or("");
  }

  // A token over arbitrary payload bytes with a valid issuer signature, for
  // the checks that come after the signature.
  std::string signRaw(std::string_view payload) const {
    // The signature is made over InviteSigningInput of whatever bytes are given, so the token
    // passes the signature check and the test reaches payload parsing, claim rules, the launch
    // binding and the time window.
    const auto sig = crypto::Ed25519Sign(issuer.Priv, InviteSigningInput(payload));
    return std::string(InviteTokenPrefix) + b64url(payload) + "." + b64url(sig);
  }

  // The payload JSON with fields replaced textually ("name" -> raw JSON).
  std::string payload(const std::vector<std::pair<std::string, std::string>>& over = {},
                      std::string_view extra = {}) const {
    // Default fields in signing order; the name and scope list deliberately differ from claims(),
    // and scopes here are terminal, files, chrome.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"v", "1"},
        {"id", "\"inv-0001\""},
        {"nonce", "\"" + b64url(nonce) + "\""},
        {"name", "\"Anna\""},
        {"key", "\"" + operatorLine + "\""},
        {"scopes", "[\"terminal\",\"files\",\"chrome\"]"},
        {"iat", std::to_string(kIat)},
        {"exp", std::to_string(kIat + 300)},
    };
    // An override replaces the value of every field with that key; a key not in the table is
    // appended, which is how unknown keys are produced, and an override value that itself contains
    // a second "name":... pair produces duplicate keys.
    for (const auto& [k, v] : over) {
      bool found = false;
      for (auto& f : fields) {
        if (f.first == k) {
          f.second = v;
          found = true;
        }
      }
      if (!found) fields.emplace_back(k, v);
    }
    std::string out = "{";
    for (const auto& [k, v] : fields) {
      // The marker drops the field entirely, used for a missing version or nonce.
      if (v == "<omit>") continue;
      // out.size() > 1 means something follows the opening brace, so commas go only between
      // fields.
      if (out.size() > 1) out += ",";
      out += "\"" + k + "\":" + v;
    }
    // The extra text goes after the closing brace, to test trailing white space and trailing data.
    return out + "}" + std::string(extra);
  }

  // now defaults to kNow, 10 s into the default window; ValidityWindow and ZeroTimeMeansNow pass
  // other instants.
  Result<Invite> verify(std::string_view token, Time now = kNow) const {
    return VerifyInvite(issuer.Pub, token, nonce, now);
  }
};

// ---- Round trip and exact bytes ---------------------------------------------

TEST_F(InviteTest, SignedInviteVerifiesWithScopesInCanonicalOrder) {
  // claims() lists files then terminal; Info.Scopes must come back as terminal then files.
  auto invite = verify(sign(claims()));
  ASSERT_TRUE(invite.has_value()) << invite.error().Message();
  EXPECT_EQ(invite->Info.ID, "inv-0001");
  EXPECT_EQ(invite->Info.OperatorName, "Анна Смирнова");
  EXPECT_EQ(invite->Info.OperatorKeyFingerprint, ssh::FingerprintSHA256(operatorKey));
  EXPECT_EQ(invite->Info.Scopes, (std::vector<Scope>{ScopeTerminal, ScopeFiles}));
  EXPECT_EQ(invite->Info.IssuedAt, kT);
  EXPECT_EQ(invite->Info.ExpiresAt, kT + std::chrono::seconds(300));
  EXPECT_TRUE(ssh::SameKey(invite->OperatorKey, operatorKey));
  // With terminal as 1, files as 2 and chrome as 4 (as the ScopeSet test shows), terminal plus
  // files is 3.
  EXPECT_EQ(invite->Scopes.Bits(), 3);
  EXPECT_TRUE(invite->Scopes.Has(ScopeFiles));
  EXPECT_FALSE(invite->Scopes.Has(ScopeChrome));
}

TEST_F(InviteTest, TokenCarriesTheExactPayloadSignedOverTheHeaderedInput) {
  const std::string token = sign(claims());
  // The prefix is 21 bytes, which is why substr(21) leaves payload and signature.
  ASSERT_TRUE(token.starts_with("kovra-help-invite-v1."));
  const std::string rest = token.substr(21);
  const auto dot = rest.find('.');
  ASSERT_NE(dot, std::string::npos);
  auto payload = base64::DecodeToString(rest.substr(0, dot), base64::RawUrl);
  auto sig = base64::Decode(rest.substr(dot + 1), base64::RawUrl);
  ASSERT_TRUE(payload && sig);

  // Key order of the table, scopes in the claims' order, integer times.
  EXPECT_EQ(*payload, "{\"v\":1,\"id\":\"inv-0001\",\"nonce\":\"" + b64url(nonce) +
                          "\",\"name\":\"Анна Смирнова\",\"key\":\"" + operatorLine +
                          "\",\"scopes\":[\"files\",\"terminal\"],\"iat\":1800000000,\"exp\":1800000300}");

  // 28-byte context, a zero byte, the length as 8 big-endian bytes, payload.
  Bytes input;
  // 28 bytes of context; with the zero byte and 8 length bytes the header adds 37 bytes, checked
  // below.
  const std::string context = "kovra-zuzi/session/invite/v1";
  input.insert(input.end(), context.begin(), context.end());
  input.push_back(0);
  const std::uint64_t n = payload->size();
  // Big-endian from the top byte down; a 300-byte payload would give seven zero bytes... rather,
  // bytes 00 00 00 00 00 00 01 2C.
  for (int i = 7; i >= 0; --i) input.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  input.insert(input.end(), payload->begin(), payload->end());
  ASSERT_EQ(input.size(), payload->size() + 37);
  EXPECT_EQ(InviteSigningInput(*payload), input);
  // The token's signature verifies over this headered input, not over the bare payload bytes.
  EXPECT_TRUE(crypto::Ed25519Verify(issuer.Pub, input, *sig));
}

TEST(DeviceNonce, IsFreshAndThirtyTwoBytes) {
  // Two calls must give different values; a 32-byte random collision is not a realistic outcome.
  auto a = NewDeviceNonce();
  auto b = NewDeviceNonce();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

// ---- Claims validation --------------------------------------------------------

TEST_F(InviteTest, ClaimsRulesAndTheirOrder) {
  // Alias used by the key-length cases to pad the line to an exact byte count.
  const std::string ed25519Line = operatorLine;
  struct Case {
    const char* name;
    std::function<void(Claims&)> edit;
    std::string want;  // "" = valid
  };
  // A key line of another type; the expected refusal is the Ed25519 rule, so such a line gets past
  // parsing and option checks first.
  const auto rsa = keyLine("ssh-rsa", {Bytes{1, 0, 1}, Bytes(64, 0xc3)});
  // The certificate and security-key lines carry this key's public bytes, so only their type
  // decides the refusal.
  const auto cert = keyLine("ssh-ed25519-cert-v01@openssh.com",
                            {Bytes(32, 1), Bytes(operatorPair.Pub.begin(), operatorPair.Pub.end())});
  const auto sk = keyLine("sk-ssh-ed25519@openssh.com",
                          {Bytes(operatorPair.Pub.begin(), operatorPair.Pub.end()),
                           Bytes{'s', 's', 'h', ':'}});
  // Worked limits: 128 '~' bytes pass and 129 fail, so '~' counts as visible ASCII; 64 two-byte
  // Cyrillic letters make exactly 128 bytes, so the name limit counts bytes; the line plus a blank
  // plus padding reaches 1024 or 1025 bytes; 600 s passes while 600 s plus 1 ns fails, so the
  // lifetime bound is inclusive at nanosecond precision; ZeroTime reads as absent while Time{}
  // reads as out of range.
  const std::vector<Case> cases = {
      {"valid", [](Claims&) {}, ""},
      // Invite id.
      {"id empty", [](Claims& c) { c.InviteID = ""; }, "invite id length"},
      {"id 128 bytes", [](Claims& c) { c.InviteID = std::string(128, '~'); }, ""},
      {"id 129 bytes", [](Claims& c) { c.InviteID = std::string(129, 'a'); }, "invite id length"},
      {"id with a blank", [](Claims& c) { c.InviteID = "inv 1"; }, "invite id must be visible ASCII"},
      {"id with DEL", [](Claims& c) { c.InviteID = "inv\x7f"; }, "invite id must be visible ASCII"},
      {"id not ASCII", [](Claims& c) { c.InviteID = "инв"; }, "invite id must be visible ASCII"},
      // Device nonce.
      {"nonce 31 bytes", [](Claims& c) { c.DeviceNonce.pop_back(); }, "device nonce must be 32 bytes"},
      {"nonce 33 bytes", [](Claims& c) { c.DeviceNonce.push_back(0); }, "device nonce must be 32 bytes"},
      // Operator name.
      {"name empty", [](Claims& c) { c.OperatorName = ""; }, "operator name length"},
      {"name 128 bytes", [](Claims& c) { c.OperatorName.clear(); for (int i = 0; i < 64; ++i) c.OperatorName += "й"; }, ""},
      {"name 129 bytes", [](Claims& c) { c.OperatorName = std::string(129, 'x'); }, "operator name length"},
      {"name not UTF-8", [](Claims& c) { c.OperatorName = "Ann\xff"; }, "operator name is not UTF-8"},
      {"name leading blank", [](Claims& c) { c.OperatorName = " Ann"; }, "operator name has surrounding whitespace"},
      {"name trailing no-break space", [](Claims& c) { c.OperatorName = "Ann\u00a0"; },
       "operator name has surrounding whitespace"},
      {"name with a zero-width joiner", [](Claims& c) { c.OperatorName = "An\u200dn"; },
       "operator name contains invisible or control characters"},
      {"name with a tab inside", [](Claims& c) { c.OperatorName = "An\tn"; },
       "operator name contains invisible or control characters"},
      {"name with a C1 control", [](Claims& c) { c.OperatorName = "An\u009fn"; },
       "operator name contains invisible or control characters"},
      {"name with a line separator", [](Claims& c) { c.OperatorName = "An\u2028n"; },
       "operator name contains invisible or control characters"},
      {"name with a paragraph separator", [](Claims& c) { c.OperatorName = "An\u2029n"; },
       "operator name contains invisible or control characters"},
      {"name with an inner blank", [](Claims& c) { c.OperatorName = "Anna S."; }, ""},
      // Operator key.
      {"key empty", [](Claims& c) { c.OperatorSSHKey = ""; }, "operator key line length"},
      {"key 1025 bytes", [&](Claims& c) { c.OperatorSSHKey = ed25519Line + " " + std::string(1024 - ed25519Line.size(), 'c'); },
       "operator key line length"},
      {"key 1024 bytes", [&](Claims& c) { c.OperatorSSHKey = ed25519Line + " " + std::string(1023 - ed25519Line.size(), 'c'); }, ""},
      {"key without comment", [&](Claims& c) { c.OperatorSSHKey = ssh::AuthorizedKeyLine(operatorKey); }, ""},
      {"key with a leading blank", [&](Claims& c) { c.OperatorSSHKey = " " + ed25519Line; },
       "operator key must be one exact line"},
      {"key with a final line feed", [&](Claims& c) { c.OperatorSSHKey = ed25519Line + "\n"; },
       "operator key must be one exact line"},
      {"key followed by a second key line", [&](Claims& c) { c.OperatorSSHKey = ed25519Line + "\n" + ed25519Line; },
       "operator key must be one exact line"},
      {"key with an inner CR", [&](Claims& c) { c.OperatorSSHKey = ssh::AuthorizedKeyLine(operatorKey) + " a\rb"; },
       "operator key must be one exact line"},
      {"key not a key line", [](Claims& c) { c.OperatorSSHKey = "ssh-ed25519 not-base64!"; },
       "operator key is not an authorized_keys line"},
      {"key with a command option", [&](Claims& c) { c.OperatorSSHKey = "command=\"/bin/true\" " + ed25519Line; },
       "operator key options are not allowed"},
      {"key RSA", [&](Claims& c) { c.OperatorSSHKey = rsa; }, "operator key must be a plain Ed25519 key"},
      {"key certificate", [&](Claims& c) { c.OperatorSSHKey = cert; }, "operator key must be a plain Ed25519 key"},
      {"key security key", [&](Claims& c) { c.OperatorSSHKey = sk; }, "operator key must be a plain Ed25519 key"},
      // Scopes.
      {"scopes empty", [](Claims& c) { c.Scopes.clear(); }, "at least one scope is required"},
      {"scope twice", [](Claims& c) { c.Scopes = {ScopeTerminal, ScopeChrome, ScopeTerminal}; },
       "duplicate scope \"terminal\""},
      {"scope capitalised", [](Claims& c) { c.Scopes = {Scope("Terminal")}; }, "unknown scope \"Terminal\""},
      {"scope unknown after known", [](Claims& c) { c.Scopes = {ScopeFiles, Scope("shell\n")}; },
       "unknown scope \"shell\\n\""},
      {"all three scopes", [](Claims& c) { c.Scopes = {ScopeChrome, ScopeFiles, ScopeTerminal}; }, ""},
      // Times.
      {"issued not given", [](Claims& c) { c.IssuedAt = ZeroTime; }, "invite times are required"},
      {"expiry not given", [](Claims& c) { c.ExpiresAt = ZeroTime; }, "invite times are required"},
      {"issued at the epoch", [](Claims& c) { c.IssuedAt = Time{}; }, "invite times are out of range"},
      {"issued within the epoch's first second", [](Claims& c) { c.IssuedAt = Time{} + std::chrono::milliseconds(500); },
       "invite times are out of range"},
      {"issued before the epoch", [](Claims& c) { c.IssuedAt = FromUnix(-5); }, "invite times are out of range"},
      {"expiry equals issuance", [](Claims& c) { c.ExpiresAt = c.IssuedAt; }, "invite expiry must follow issuance"},
      {"expiry before issuance", [](Claims& c) { c.ExpiresAt = c.IssuedAt - std::chrono::seconds(1); },
       "invite expiry must follow issuance"},
      {"lifetime exactly 600 s", [](Claims& c) { c.ExpiresAt = c.IssuedAt + std::chrono::seconds(600); }, ""},
      {"lifetime 600 s and 1 ns", [](Claims& c) { c.ExpiresAt = c.IssuedAt + std::chrono::seconds(600) + std::chrono::nanoseconds(1); },
       "invite lifetime exceeds 10m0s"},
      {"lifetime 601 s", [](Claims& c) { c.ExpiresAt = c.IssuedAt + std::chrono::seconds(601); },
       "invite lifetime exceeds 10m0s"},
      // The first failing check decides.
      {"bad id before bad nonce", [](Claims& c) { c.InviteID = ""; c.DeviceNonce.clear(); }, "invite id length"},
      {"bad name before bad key", [](Claims& c) { c.OperatorName = ""; c.OperatorSSHKey = ""; }, "operator name length"},
      {"bad key before bad scopes", [](Claims& c) { c.OperatorSSHKey = "x"; c.Scopes.clear(); },
       "operator key is not an authorized_keys line"},
      {"bad scopes before bad times", [](Claims& c) { c.Scopes.clear(); c.IssuedAt = ZeroTime; },
       "at least one scope is required"},
  };
  // Each case edits a fresh copy of the baseline, so edits never leak between cases.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Claims c = claims();
    tc.edit(c);
    Error err = ValidateClaims(c);
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      // What validates also signs and verifies.
      if (!err) {
        // Verified one second after issuance, which lies inside the window of every accepted case
        // here.
        auto invite = verify(sign(c), c.IssuedAt + std::chrono::seconds(1));
        EXPECT_TRUE(invite.has_value()) << invite.error().Message();
      }
      continue;
    }
    EXPECT_EQ(err.Message(), rejectedText(tc.want));
    EXPECT_TRUE(errors::Is(err, ErrInviteRejected));
    // The signer runs the same checks first.
    auto token = SignInvite(issuer.Priv, c);
    // The signer returns the same text as ValidateClaims, so claim rules run before anything is
    // signed.
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().Message(), rejectedText(tc.want));
  }
}

TEST(InviteScopes, SetIsListedInCanonicalOrder) {
  // Input order is chrome then terminal; bits 4 and 1 give 5 and the list comes back terminal
  // first.
  auto set = ParseScopes({ScopeChrome, ScopeTerminal});
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->Bits(), 5);
  EXPECT_EQ(set->List(), (std::vector<Scope>{ScopeTerminal, ScopeChrome}));
  EXPECT_EQ(ScopeSet(7).List(), (std::vector<Scope>{ScopeTerminal, ScopeFiles, ScopeChrome}));
  // A trailing blank makes the name unknown, so BitOf returns 0 rather than the files bit.
  EXPECT_EQ(ScopeSet::BitOf(Scope("files ")), 0);
}

// ---- Signing ----------------------------------------------------------------

TEST_F(InviteTest, SignerRefusals) {
  // The issuer key length comes before the claims.
  Claims bad = claims();
  // Claims are also invalid, yet the key error is reported, so the issuer key is checked before
  // the claims.
  bad.InviteID = "";
  auto token = SignInvite(ByteView(issuer.Pub), bad);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), rejectedText("issuer private key must be Ed25519"));

  // Valid instants within one Unix second give iat == exp.
  Claims sub = claims();
  // 200 ms and 900 ms after kT pass the claim rules (expiry follows issuance, 700 ms lifetime),
  // but whole-second encoding gives iat == exp, so only the signer refuses.
  sub.IssuedAt = kT + std::chrono::milliseconds(200);
  sub.ExpiresAt = kT + std::chrono::milliseconds(900);
  token = SignInvite(issuer.Priv, sub);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), rejectedText("invite lifetime is below one second"));

  // Across a second boundary the seconds are rounded down.
  sub.ExpiresAt = kT + std::chrono::milliseconds(1100);
  // iat rounds down to kIat and exp (1100 ms) to kIat + 1, a one-second lifetime; verifying at kT
  // lands inside it.
  auto invite = verify(sign(sub), kT);
  ASSERT_TRUE(invite.has_value()) << invite.error().Message();
  EXPECT_EQ(invite->Info.IssuedAt, kT);
  EXPECT_EQ(invite->Info.ExpiresAt, kT + std::chrono::seconds(1));
}

TEST_F(InviteTest, PayloadAndTokenSizeLimits) {
  // Each '<' in the key's comment costs 6 payload bytes ("\u003c") and 'c' one,
  // so the payload size can be set to the byte.
  auto withComment = [&](std::size_t lt, std::size_t plain) {
    // Each '<' is one byte in the key line but six in the payload, so a 3072-byte payload fits
    // inside the 1024-byte key line limit.
    Claims c = claims();
    c.OperatorSSHKey = ssh::AuthorizedKeyLine(operatorKey, std::string(lt, '<') + std::string(plain, 'c'));
    return c;
  };
  auto payloadSize = [&](const Claims& c) {
    const std::string token = sign(c);
    const auto rest = std::string_view(token).substr(InviteTokenPrefix.size());
    return base64::Decode(rest.substr(0, rest.find('.')), base64::RawUrl)->size();
  };
  // Worked size: withComment(lt, plain) yields base − 1 + 6·lt + plain = base − 1 + 3072 − base +
  // 1 = 3072 bytes.
  const std::size_t base = payloadSize(withComment(0, 1));  // blank and one 'c'
  const std::size_t lt = (3072 - base - 100) / 6;
  const std::size_t plain = 3072 - base + 1 - 6 * lt;  // at least 100

  Claims at = withComment(lt, plain);
  ASSERT_LE(at.OperatorSSHKey.size(), MaxOperatorKeyBytes);
  // A 3072-byte payload is allowed but its token (4204 bytes) is not.
  auto token = SignInvite(issuer.Priv, at);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), rejectedText("invite token is oversized"));

  // 3073 bytes would also make an oversized token, but the payload message is reported, so payload
  // size is checked before token size.
  token = SignInvite(issuer.Priv, withComment(lt, plain + 1));
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), rejectedText("invite payload is oversized"));

  // The largest payload whose token fits: 2991 bytes, a token of 4096.
  Claims fits = withComment(lt, plain - (3072 - 2991));
  auto big = SignInvite(issuer.Priv, fits);
  ASSERT_TRUE(big.has_value()) << big.error().Message();
  EXPECT_EQ(big->size(), 4096u);
  EXPECT_TRUE(verify(*big).has_value());
  token = SignInvite(issuer.Priv, withComment(lt, plain - (3072 - 2992)));
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), rejectedText("invite token is oversized"));
}

// ---- Verification order ----------------------------------------------------

TEST_F(InviteTest, VerificationChecksInOrder) {
  const std::string good = sign(claims());
  const std::string prefix(InviteTokenPrefix);
  const auto dot = good.find('.', prefix.size());
  const std::string goodPayload = good.substr(prefix.size(), dot - prefix.size());
  const std::string goodSig = good.substr(dot + 1);
  std::string flipped = good;
  // The last character carries the final signature bits; switching between these two letters
  // changes data but still decodes strictly, so the refusal comes from the signature check.
  flipped.back() = flipped.back() == 'A' ? 'Q' : 'A';  // keeps the unused bits zero

  // A token of exactly 4096 bytes that frames and decodes, and fails only at
  // the signature: the length limit lets it through.
  const std::string exact = prefix + std::string(3988, 'A') + "." + std::string(86, 'A');
  // 21 + 3988 + 1 + 86 = 4096; the 'A' runs decode to 2991 and 64 zero bytes, which frame and
  // decode correctly.
  ASSERT_EQ(exact.size(), 4096u);

  // The expected reasons follow the check order: length, prefix, framing, payload decoding,
  // signature framing, signature; line breaks still count toward length, and a payload part of
  // only line breaks fails at decoding, not at framing.
  const struct {
    const char* name;
    std::string token;
    std::string want;
  } cases[] = {
      {"empty", "", "invite token length"},
      {"4097 bytes", exact + "A", "invite token length"},
      {"4097 bytes of line breaks", good + std::string(4097 - good.size(), '\n'), "invite token length"},
      {"4096 bytes examined", exact, "signature"},
      {"shorter than the prefix", "kovra-help", "token prefix"},
      {"other version", "kovra-help-invite-v2." + goodPayload + "." + goodSig, "token prefix"},
      {"prefix case", "KOVRA-help-invite-v1." + goodPayload + "." + goodSig, "token prefix"},
      {"one part", prefix + goodPayload, "token framing"},
      {"three parts", good + ".AAAA", "token framing"},
      {"empty payload part", prefix + "." + goodSig, "token framing"},
      {"empty signature part", prefix + goodPayload + ".", "token framing"},
      {"payload padding", prefix + "YQ==." + goodSig, "token payload"},
      {"payload standard alphabet", prefix + "a+/a." + goodSig, "token payload"},
      {"payload trailing bits", prefix + "YR." + goodSig, "token payload"},
      {"payload only line breaks", prefix + "\r\n." + goodSig, "token payload"},
      {"signature 63 bytes", prefix + goodPayload + "." + b64url(Bytes(63, 1)), "token signature framing"},
      {"signature 65 bytes", prefix + goodPayload + "." + b64url(Bytes(65, 1)), "token signature framing"},
      {"signature padded", prefix + goodPayload + "." + base64::Encode(Bytes(64, 1), base64::Url),
       "token signature framing"},
      {"signature altered", flipped, "signature"},
      {"payload of another token", prefix + b64url(payload()) + "." + goodSig, "signature"},
  };
  // Every verifier refusal must also match ErrInviteRejected, whatever its reason.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto invite = verify(tc.token);
    ASSERT_FALSE(invite.has_value());
    EXPECT_EQ(invite.error().Message(), rejectedText(tc.want));
    EXPECT_TRUE(errors::Is(invite.error(), ErrInviteRejected));
  }

  // The key and nonce arguments come before the token.
  auto r = VerifyInvite(ByteView(issuer.Priv), good, nonce, kNow);
  EXPECT_EQ(r.error().Message(), rejectedText("pinned issuer key must be Ed25519"));
  // An empty token with a 31-byte nonce reports the nonce, so both arguments are checked before
  // the token length.
  r = VerifyInvite(issuer.Pub, "", Bytes(31, 0), kNow);
  EXPECT_EQ(r.error().Message(), rejectedText("expected device nonce must be 32 bytes"));
  r = VerifyInvite(issuer.Pub, "", Bytes(32, 0), kNow);
  EXPECT_EQ(r.error().Message(), rejectedText("invite token length"));
}

TEST_F(InviteTest, LineBreaksInsideTheTokenAreSkipped) {
  const std::string good = sign(claims());
  std::string wrapped;
  // The i > 30 guard keeps breaks out of the 21-byte prefix (index 0 would otherwise qualify);
  // breaks then follow indexes 40, 80 and on, and the token still verifies, so they are removed
  // before decoding.
  for (std::size_t i = 0; i < good.size(); ++i) {
    wrapped += good[i];
    if (i > 30 && i % 40 == 0) wrapped += "\r\n";
  }
  auto invite = verify(wrapped);
  EXPECT_TRUE(invite.has_value()) << invite.error().Message();
}

TEST_F(InviteTest, StrictPayloadReading) {
  // Every key in a different letter case and a single files scope; it is accepted, so keys match
  // without regard to case.
  const std::string folded =
      "{\"V\":1,\"ID\":\"inv-0001\",\"Nonce\":\"" + b64url(nonce) + "\",\"NAME\":\"Anna\",\"kEy\":\"" +
      operatorLine + "\",\"Scopes\":[\"files\"],\"IAT\":" + std::to_string(kIat) +
      ",\"Exp\":" + std::to_string(kIat + 300) + "}";
  // Folded duplicates count as one key and the later one wins; unknown keys are reported before
  // trailing data; a null payload or null version reads as an unsupported version; a null scope
  // element reads as an empty name; claim rules run after nonce decoding but before the
  // launch-binding comparison.
  const struct {
    const char* name;
    std::string payload;
    std::string want;      // "" = accepted
    std::string wantName;  // when accepted
  } cases[] = {
      {"as written", payload(), "", "Anna"},
      {"keys in any letter case", folded, "", "Anna"},
      {"trailing white space", payload({}, " \r\n\t"), "", "Anna"},
      {"last duplicate wins", payload({{"name", "\"Eve\",\"name\":\"Anna\""}}), "", "Anna"},
      {"exact and folded duplicates", payload({{"name", "\"Eve\",\"Name\":\"Bob\""}}), "", "Bob"},
      {"unknown key", payload({{"note", "1"}}), "payload encoding", ""},
      {"key with a blank", payload({{"name ", "\"x\""}}), "payload encoding", ""},
      {"second value after the object", payload({}, "{}"), "trailing payload data", ""},
      {"garbage after the object", payload({}, "x"), "trailing payload data", ""},
      {"unknown key and trailing data", payload({{"x", "1"}}, "{}"), "payload encoding", ""},
      {"not an object", "[1]", "payload encoding", ""},
      {"cut short", payload().substr(0, 40), "payload encoding", ""},
      {"version as a string", payload({{"v", "\"1\""}}), "payload encoding", ""},
      {"version 1.0", payload({{"v", "1.0"}}), "payload encoding", ""},
      {"iat as a float", payload({{"iat", "1.8e9"}}), "payload encoding", ""},
      {"scopes not a list", payload({{"scopes", "\"terminal\""}}), "payload encoding", ""},
      {"version 2", payload({{"v", "2"}}), "unsupported version", ""},
      {"version missing", payload({{"v", "<omit>"}}), "unsupported version", ""},
      {"version null", payload({{"v", "null"}}), "unsupported version", ""},
      {"null payload", "null", "unsupported version", ""},
      {"nonce 31 bytes", payload({{"nonce", "\"" + b64url(Bytes(31, 0x5a)) + "\""}}),
       "device nonce encoding", ""},
      {"nonce padded", payload({{"nonce", "\"" + base64::Encode(nonce, base64::Url) + "\""}}),
       "device nonce encoding", ""},
      {"nonce missing", payload({{"nonce", "<omit>"}}), "device nonce encoding", ""},
      {"claims checked after the nonce", payload({{"id", "\"\""}}), "invite id length", ""},
      {"scopes null", payload({{"scopes", "null"}}), "at least one scope is required", ""},
      {"scopes duplicated", payload({{"scopes", "[\"terminal\",\"terminal\"]"}}),
       "duplicate scope \"terminal\"", ""},
      {"scope capitalised", payload({{"scopes", "[\"Terminal\"]"}}), "unknown scope \"Terminal\"", ""},
      {"scope null element", payload({{"scopes", "[\"files\",null]"}}), "unknown scope \"\"", ""},
      {"key with an option", payload({{"key", "\"no-pty " + operatorLine + "\""}}),
       "operator key options are not allowed", ""},
      {"claims before the launch binding",
       payload({{"id", "\"a b\""}, {"nonce", "\"" + b64url(Bytes(32, 1)) + "\""}}),
       "invite id must be visible ASCII", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every payload carries a valid signature, so only payload reading and later checks decide the
    // result.
    auto invite = verify(signRaw(tc.payload));
    if (tc.want.empty()) {
      ASSERT_TRUE(invite.has_value()) << invite.error().Message();
      EXPECT_EQ(invite->Info.OperatorName, tc.wantName);
      continue;
    }
    ASSERT_FALSE(invite.has_value());
    EXPECT_EQ(invite.error().Message(), rejectedText(tc.want));
  }
}

TEST_F(InviteTest, NonceMustMatchOverItsWholeLength) {
  const std::string token = sign(claims());
  // Flipping the first, a middle and the last byte each fails, so the comparison covers all 32
  // bytes.
  for (std::size_t at : {0u, 15u, 31u}) {
    SCOPED_TRACE(at);
    Bytes other = nonce;
    other[at] ^= 0x01;
    auto invite = VerifyInvite(issuer.Pub, token, other, kNow);
    ASSERT_FALSE(invite.has_value());
    EXPECT_EQ(invite.error().Message(), rejectedText("invite is not bound to this launch"));
  }
}

TEST_F(InviteTest, ValidityWindow) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // signRaw skips the signer's own checks, so the verifier's time rules are reached with values
  // the signer would refuse.
  auto times = [&](std::int64_t iat, std::int64_t exp) {
    return signRaw(payload({{"iat", std::to_string(iat)}, {"exp", std::to_string(exp)}}));
  };
  // Issuance up to 60 s ahead of now is accepted and 61 s is not; 1 ns before expiry passes and
  // expiry itself fails; extreme values hit the range, lifetime or future rule instead of
  // overflowing, and the value named year one reads as an absent time.
  const struct {
    const char* name;
    std::string token;
    Time now;
    std::string want;  // "" accepted, "expired" for ErrInviteExpired
  } cases[] = {
      {"lifetime 600 s", times(kIat, kIat + 600), kNow, ""},
      {"lifetime 601 s", times(kIat, kIat + 601), kNow, "invite lifetime exceeds 10m0s"},
      {"expiry equals issuance", times(kIat, kIat), kNow, "invite expiry must follow issuance"},
      {"issued 59 s ahead", times(kIat, kIat + 300), kT - std::chrono::seconds(59), ""},
      {"issued 60 s ahead", times(kIat, kIat + 300), kT - std::chrono::seconds(60), ""},
      {"issued 61 s ahead", times(kIat, kIat + 300), kT - std::chrono::seconds(61), "invite is issued in the future"},
      {"1 ns before expiry", times(kIat, kIat + 300), kT + std::chrono::seconds(300) - std::chrono::nanoseconds(1), ""},
      {"at expiry", times(kIat, kIat + 300), kT + std::chrono::seconds(300), "expired"},
      {"long after expiry", times(kIat, kIat + 300), kT + std::chrono::hours(24), "expired"},
      {"iat 0", times(0, 300), kNow, "invite times are out of range"},
      {"iat negative", times(-1, 300), kNow, "invite times are out of range"},
      {"exp smallest", times(kIat, std::numeric_limits<std::int64_t>::min()), kNow, "invite times are out of range"},
      {"iat is year one", times(-62135596800, kIat), kNow, "invite times are required"},
      {"exp far beyond the clock's range", times(kIat, kMax), kNow, "invite lifetime exceeds 10m0s"},
      {"both far beyond the clock's range", times(kMax - 300, kMax), kNow, "invite is issued in the future"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto invite = verify(tc.token, tc.now);
    if (tc.want.empty()) {
      EXPECT_TRUE(invite.has_value()) << invite.error().Message();
    } else if (tc.want == "expired") {
      ASSERT_FALSE(invite.has_value());
      EXPECT_EQ(invite.error(), ErrInviteExpired);
      EXPECT_EQ(invite.error().Message(), "session: invite expired");
      EXPECT_FALSE(errors::Is(invite.error(), ErrInviteRejected));
    } else {
      ASSERT_FALSE(invite.has_value());
      EXPECT_EQ(invite.error().Message(), rejectedText(tc.want));
    }
  }
}

TEST_F(InviteTest, ZeroTimeMeansNow) {
  Claims c = claims();
  // The token is built around the real clock because ZeroTime as now makes VerifyInvite read the
  // current time.
  c.IssuedAt = SystemClock().Now() - std::chrono::seconds(5);
  c.ExpiresAt = c.IssuedAt + std::chrono::seconds(120);
  EXPECT_TRUE(verify(sign(c), ZeroTime).has_value());
  // Issued 305 s ago with a 120 s lifetime, it expired 185 s ago, so the current-time reading
  // yields ErrInviteExpired.
  c.IssuedAt -= std::chrono::seconds(300);
  c.ExpiresAt = c.IssuedAt + std::chrono::seconds(120);
  auto late = verify(sign(c), ZeroTime);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), ErrInviteExpired);
}

}  // namespace
}  // namespace kovra::session
