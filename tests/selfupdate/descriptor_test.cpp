// Protects the signed update descriptor: only a descriptor whose every field
// rule holds and whose canonical payload carries a valid release signature is
// accepted; the payload is rebuilt byte-exact whatever the received key order
// or spacing; any change to a signed value breaks the signature; size bounds
// apply before decoding.
#include "selfupdate/descriptor.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "crypto/crypto.h"
#include "selfupdate/config.h"
#include "selfupdate/errors.h"

namespace kovra::selfupdate {
namespace {

// A 64-character lowercase hex digest; only its shape matters to the field rules.
constexpr const char* kSHA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Seed bytes 1, 2, 3 and so on give the same pair on every call, so a descriptor signed in one
// helper verifies against the public half fetched in another.
crypto::Ed25519KeyPair releaseKey() {
  crypto::Ed25519Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  return crypto::Ed25519FromSeed(seed);
}

// Meets every field rule but leaves Signature empty, so tests can sign it or change fields first.
Descriptor validDescriptor() {
  Descriptor d;
  d.Schema = "kovra-zuzi/update-v1";
  d.Version = "0.8.1.0";
  d.Size = 123456;
  d.SHA256 = kSHA;
  d.URL = "https://updates.example.com/updates/zuzi/kovra-zuzi-0.8.1.0.exe";
  d.PublishedAt = "2026-03-01T12:00:00Z";
  return d;
}

// Signs in place with the private half of releaseKey(); EXPECT is used because a fatal assertion
// cannot leave a function that returns a value.
Descriptor signedDescriptor() {
  Descriptor d = validDescriptor();
  EXPECT_TRUE(SignDescriptor(d, releaseKey().Priv).Ok());
  return d;
}

std::string encoded(const Descriptor& d) {
  auto text = EncodeDescriptor(d);
  EXPECT_TRUE(text);
  return *text;
}

// Verifies against the public half of releaseKey(), the pair every signed descriptor here uses.
Error verify(const Descriptor& d) { return d.Verify(releaseKey().Pub); }

TEST(DescriptorTest, CanonicalPayloadIsByteExact) {
  Descriptor d = validDescriptor();
  d.URL = "https://updates.example.com/updates/zuzi/a&b<c>.exe";
  d.PublishedAt = "2026-03-01T12:00:00.123456789+03:00";
  auto payload = d.CanonicalPayload();
  ASSERT_TRUE(payload) << payload.error().Message();
  EXPECT_EQ(*payload,
            R"({"schema":"kovra-zuzi/update-v1","version":"0.8.1.0","size":123456,)"
            R"("sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
            R"("url":"https://updates.example.com/updates/zuzi/a\u0026b\u003cc\u003e.exe",)"
            R"("published_at":"2026-03-01T12:00:00.123456789+03:00"})");

  // CanonicalPayload applies the field rules first, so an out-of-bound size yields ErrSize instead
  // of bytes that could be signed.
  d.Size = 0;
  EXPECT_TRUE(errors::Is(d.CanonicalPayload().error(), ErrSize));
}

TEST(DescriptorTest, SignedDescriptorRoundTrips) {
  const Descriptor d = signedDescriptor();
  // Encoding, decoding and verifying in turn must hand back the same signed values;
  // VerifiedVersion then gives the parsed version.
  auto parsed = ParseDescriptor(encoded(d));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_TRUE(verify(*parsed).Ok());
  EXPECT_EQ(parsed->VerifiedVersion()->String(), "0.8.1.0");

  // Key order, letter case of keys and white space are not signed.
  const std::string shuffled = "\n { \"SIGNATURE\" : \"" + d.Signature + "\",\t\"published_at\":\"" + d.PublishedAt +
                               "\", \"Url\":\"" + d.URL + "\", \"sha256\":\"" + d.SHA256 + "\", \"size\" : " +
                               std::to_string(d.Size) + ", \"version\":\"" + d.Version +
                               "\", \"schema\":\"kovra-zuzi/update-v1\" }\r\n";
  // Keys are matched regardless of case and the payload is rebuilt from the decoded values, so a
  // signature over the canonical bytes still verifies for this reordered text.
  parsed = ParseDescriptor(shuffled);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_TRUE(verify(*parsed).Ok());
}

// Each change keeps every field rule, so parsing succeeds and only the signature check refuses it;
// letter case in the URL and a second spelling of the same instant count as changes because the
// payload carries the text as written.
TEST(DescriptorTest, AnySignedChangeBreaksTheSignature) {
  using Change = void (*)(Descriptor&);
  const std::pair<const char*, Change> changes[] = {
      {"version", [](Descriptor& d) { d.Version = "0.8.1.1"; }},
      {"size", [](Descriptor& d) { d.Size += 1; }},
      {"sha256", [](Descriptor& d) { d.SHA256.back() = '9'; }},
      {"url host case", [](Descriptor& d) { d.URL = "https://Updates.example.com/updates/zuzi/kovra-zuzi-0.8.1.0.exe"; }},
      {"url path case", [](Descriptor& d) { d.URL = "https://updates.example.com/updates/zuzi/kovra-zuzi-0.8.1.0.EXE"; }},
      {"published_at", [](Descriptor& d) { d.PublishedAt = "2026-03-01T12:00:01Z"; }},
      {"same instant, other spelling", [](Descriptor& d) { d.PublishedAt = "2026-03-01T12:00:00.0Z"; }},
  };
  for (const auto& [name, change] : changes) {
    Descriptor d = signedDescriptor();
    change(d);
    auto parsed = ParseDescriptor(encoded(d));
    ASSERT_TRUE(parsed) << name << ": " << parsed.error().Message();
    EXPECT_EQ(verify(*parsed), ErrSignature) << name;
  }

  // A valid signature under another key is still ErrSignature, while a 31-byte key is refused as a
  // configuration fault before any signature check.
  const Descriptor d = signedDescriptor();
  auto other = crypto::Ed25519Generate();
  EXPECT_EQ(d.Verify(other.Pub), ErrSignature);
  const std::uint8_t shortKey[31] = {};
  Error err = d.Verify(shortKey);
  EXPECT_EQ(err.Message(), "selfupdate: update channel is not configured: pinned public key is not Ed25519");
  EXPECT_TRUE(errors::Is(err, ErrNotConfigured));
}

// The size bound runs on the raw bytes: exactly MaxDescriptorSize bytes, padded with spaces, still
// parse, while one byte more, empty input or 70000 braces fail with ErrSize without reaching the
// decoder.
TEST(DescriptorTest, SizeBoundComesBeforeDecoding) {
  const std::string json = encoded(signedDescriptor());
  // Pads with spaces by the difference, so the total is exactly MaxDescriptorSize, which the next
  // line pins at 65536.
  std::string padded = json + std::string(static_cast<std::size_t>(MaxDescriptorSize) - json.size(), ' ');
  ASSERT_EQ(padded.size(), 65536u);
  EXPECT_TRUE(ParseDescriptor(padded));

  const std::string wantText =
      "selfupdate: size is outside the allowed bound: descriptor is empty or larger than 65536 bytes";
  for (const std::string& data : {padded + " ", std::string(), std::string(70000, '{')}) {
    auto parsed = ParseDescriptor(data);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message(), wantText);
    EXPECT_TRUE(errors::Is(parsed.error(), ErrSize));
  }
}

// Decoding takes one object and nothing after it, refuses unknown keys, and accepts size only as a
// whole JSON integer that fits int64; prefixing a key to body yields a valid object with one extra
// member.
TEST(DescriptorTest, DecodingRules) {
  const std::string good = encoded(signedDescriptor());
  const std::string body = good.substr(1);  // without the opening brace
  const std::string invalid = "selfupdate: descriptor JSON is invalid: ";
  struct Case {
    std::string name, data, wantPrefix;
  };
  const Case cases[] = {
      {"second object", good + good, "selfupdate: descriptor has trailing data"},
      {"trailing word", good + " x", "selfupdate: descriptor has trailing data"},
      {"unknown key", R"({"note":"hi",)" + body, invalid + "json: unknown field \"note\""},
      {"fractional size", R"({"size":1.0,)" + body, invalid},
      {"exponent size", R"({"size":1e3,)" + body, invalid},
      {"string size", R"({"size":"5",)" + body, invalid},
      {"size beyond int64", R"({"size":9223372036854775808,)" + body, invalid},
      {"truncated", good.substr(0, good.size() - 2), invalid},
      {"array", "[" + good + "]", invalid},
      {"number schema", R"({"schema":1,)" + body, invalid},
  };
  for (const Case& c : cases) {
    auto parsed = ParseDescriptor(c.data);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_TRUE(parsed.error().Message().starts_with(c.wantPrefix)) << c.name << ": " << parsed.error().Message();
  }
  auto unknown = ParseDescriptor(R"({"note":"hi",)" + body);
  // The unknown-key error is wrapped, so it still matches the JSON library's ErrUnknownField kind.
  EXPECT_TRUE(errors::Is(unknown.error(), json::ErrUnknownField));

  // A repeated key keeps its last value; null leaves a field empty.
  auto parsed = ParseDescriptor(R"({"size":5,"SIZE":123456,)" + body.substr(0, body.size() - 1) + R"(,"Size":123456})");
  // size, SIZE and Size are one key; the last 123456 wins over the first 5, so the signed value is
  // restored and verification passes.
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->Size, 123456);
  EXPECT_TRUE(verify(*parsed).Ok());
  std::string unsigned_ = encoded(validDescriptor());
  // The 14 characters replaced are the signature key with an empty string value; null leaves
  // Signature empty, so the signature rule refuses the parse.
  unsigned_.replace(unsigned_.find(R"("signature":"")"), 14, R"("signature":null)");
  parsed = ParseDescriptor(unsigned_);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Message(), "selfupdate: descriptor signature is invalid: signature is missing");
  // A null after a value is no change at all, as the platform's reader does it.
  parsed = ParseDescriptor(good.substr(0, good.size() - 1) + R"(,"signature":null})");
  ASSERT_TRUE(parsed);
  // The trailing null leaves the earlier signature in place, so verification still passes.
  EXPECT_TRUE(verify(*parsed).Ok());
}

// ValidateFields checks schema, version, size, sha256, url, published_at and signature in that
// order and reports the first failure; the empty schema with zero size shows the schema rule
// winning.
TEST(DescriptorTest, FieldRulesInOrder) {
  const std::string sig64 = signedDescriptor().Signature;
  const std::string notURL = "selfupdate: descriptor url must be an absolute https:// URL";
  const std::string urlExtras = "selfupdate: descriptor url must not contain credentials, a query or a fragment";
  const std::string notExe = "selfupdate: descriptor url must point to an .exe file";
  // The signature must decode from padded base64 to exactly 64 bytes; its 88 characters cut to 84
  // decode to 63 bytes, and those 84 plus AAA= decode to 65.
  const std::string sigLength = "selfupdate: descriptor signature is invalid: signature must be 64 base64-encoded bytes";
  using Change = void (*)(Descriptor&);
  struct Case {
    Change change;
    std::string want;  // empty: accepted
  };
  // Size is accepted from 1 to 134217728 inclusive; an upper-case .EXE passes but a trailing slash
  // or another extension does not, and each replaced sha256 prefix keeps 64 bytes, since É and А
  // take two UTF-8 bytes and the minus sign three.
  const Case cases[] = {
      {[](Descriptor& d) { d.Schema = "kovra-zuzi/update-v2"; },
       "selfupdate: descriptor schema is invalid: got \"kovra-zuzi/update-v2\""},
      {[](Descriptor& d) { d.Schema = ""; d.Size = 0; }, "selfupdate: descriptor schema is invalid: got \"\""},
      {[](Descriptor& d) { d.Version = "0.8.1"; },
       "selfupdate: descriptor version is invalid: selfupdate: version must have four numeric components"},
      {[](Descriptor& d) { d.Size = 0; }, "selfupdate: size is outside the allowed bound: descriptor executable size 0"},
      {[](Descriptor& d) { d.Size = -1; }, "selfupdate: size is outside the allowed bound: descriptor executable size -1"},
      {[](Descriptor& d) { d.Size = 134217729; },
       "selfupdate: size is outside the allowed bound: descriptor executable size 134217729"},
      {[](Descriptor& d) { d.Size = 134217728; }, ""},
      {[](Descriptor& d) { d.Size = 1; }, ""},
      {[](Descriptor& d) { d.SHA256[0] = 'F'; }, "selfupdate: descriptor sha256 must be 64 lowercase hex characters"},
      {[](Descriptor& d) { d.SHA256.pop_back(); }, "selfupdate: descriptor sha256 must be 64 lowercase hex characters"},
      {[](Descriptor& d) { d.SHA256[0] = 'g'; }, "selfupdate: descriptor sha256 is not hex"},
      // 64 bytes either way; a capital outside ASCII still differs from its
      // lowercase form, a lowercase or caseless one is merely not hex.
      {[](Descriptor& d) { d.SHA256.replace(0, 2, "\u00C9"); },  // É
       "selfupdate: descriptor sha256 must be 64 lowercase hex characters"},
      {[](Descriptor& d) { d.SHA256.replace(0, 2, "\u0410"); },  // Cyrillic А
       "selfupdate: descriptor sha256 must be 64 lowercase hex characters"},
      {[](Descriptor& d) { d.SHA256.replace(0, 2, "\u00E9"); }, "selfupdate: descriptor sha256 is not hex"},
      {[](Descriptor& d) { d.SHA256.replace(0, 3, "\u2212"); }, "selfupdate: descriptor sha256 is not hex"},
      {[](Descriptor& d) { d.SHA256[0] = '\xC9'; },  // invalid UTF-8: lowering would rewrite it
       "selfupdate: descriptor sha256 must be 64 lowercase hex characters"},
      {[](Descriptor& d) { d.URL = "http://updates.example.com/x.exe"; }, notURL},
      {[](Descriptor& d) { d.URL = "/updates/zuzi/x.exe"; }, notURL},
      {[](Descriptor& d) { d.URL = "https://updates.example.com/x.exe?download=1"; }, urlExtras},
      {[](Descriptor& d) { d.URL = "https://me@updates.example.com/x.exe"; }, urlExtras},
      {[](Descriptor& d) { d.URL = "https://updates.example.com/x.exe#"; }, urlExtras},
      {[](Descriptor& d) { d.URL = "https://updates.example.com/x.EXE"; }, ""},
      {[](Descriptor& d) { d.URL = "https://updates.example.com/x.exe/"; }, notExe},
      {[](Descriptor& d) { d.URL = "https://updates.example.com/x.msi"; }, notExe},
      {[](Descriptor& d) { d.PublishedAt = "2026-03-01 12:00:00Z"; },
       "selfupdate: descriptor published_at is not RFC3339"},
      {[](Descriptor& d) { d.PublishedAt = "2026-03-01T12:00:00.5+01:00"; }, ""},
      {[](Descriptor& d) { d.PublishedAt = "7756-12-16T06:59:37Z"; },  // beyond 64-bit nanoseconds
       "selfupdate: descriptor published_at is not RFC3339"},
      {[](Descriptor& d) { d.Signature = ""; }, "selfupdate: descriptor signature is invalid: signature is missing"},
      {[](Descriptor& d) { d.Signature = d.Signature.substr(0, 84); }, sigLength},  // 63 bytes
      {[](Descriptor& d) { d.Signature = d.Signature.substr(0, 84) + "AAA="; }, sigLength},  // 65 bytes
      {[](Descriptor& d) { d.Signature = "not base64!"; }, sigLength},
      {[](Descriptor& d) { d.Signature.pop_back(); }, sigLength},  // padding missing
  };
  for (const Case& c : cases) {
    Descriptor d = validDescriptor();
    d.Signature = sig64;
    c.change(d);
    // Each case starts from valid fields with a real signature so a change reaches its own rule;
    // an empty message means accepted, and only signature, size and schema failures carry those
    // error kinds.
    Error err = ValidateFields(d);
    EXPECT_EQ(err.Message(), c.want) << d.Schema << " " << d.Version << " " << d.Size << " " << d.SHA256 << " "
                                     << d.URL << " " << d.PublishedAt << " " << d.Signature;
    EXPECT_EQ(errors::Is(err, ErrSignature), c.want.starts_with("selfupdate: descriptor signature"));
    EXPECT_EQ(errors::Is(err, ErrSize), c.want.starts_with("selfupdate: size"));
    EXPECT_EQ(errors::Is(err, ErrSchema), c.want.starts_with("selfupdate: descriptor schema"));
    // ParseDescriptor applies the same rules to what it decoded.
    auto parsed = ParseDescriptor(encoded(d));
    EXPECT_EQ(parsed ? std::string() : parsed.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace kovra::selfupdate
