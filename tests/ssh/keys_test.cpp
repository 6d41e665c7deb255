// Protects key handling: Ed25519 keys encode and fingerprint exactly as
// OpenSSH does; authorized_keys lines report options, type, key, comment and
// trailing data separately; other key types are recognised by type and never
// mistaken for Ed25519; signatures verify only for the right key and data.
#include <gtest/gtest.h>

#include "ssh/keys.h"

namespace kovra::ssh {
namespace {

// Made by ssh-keygen; its fingerprint as `ssh-keygen -l` prints it.
constexpr std::string_view kEd25519Line =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFjR4z6CAUdXysE7VDCJfXCKK22thMZtkU5FMC/PE90d fixture@kovra";
constexpr std::string_view kEd25519Fingerprint = "SHA256:jaYQt0Tdum0NiIr4hTNABJYLTZNKS8WBf7ghLMcPV7M";
// Used both as a key that must parse without being taken for Ed25519 and, after an Ed25519 line,
// as trailing text that must come back untouched in Rest.
constexpr std::string_view kRsaLine =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQCi6hiISWShpzrC9jYAS4pteX4r7iyMJIuCsOU0zsEqSFULVvqd+zewprRpp1qZ56WBw0DM+"
    "TdZiz+16/xT0UEcqN5IVftSQT7McKA25BLziUAkEQNeb19hy6tSQ3yzLdvk4I5SjGOuOxMvi1+ARq8h8aTT9fJcgTUM6KLj9FurSQ== root@vm";
constexpr std::string_view kEcdsaLine =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBM2CX/Y18ONlr2mNLanT/zwerdY3VCMIcgqI1aC8v0D0"
    "59lS2rFGmEsofj3P4vtLIIWiaxcHoNuA0rlMb+cEUb8= root@vm";

TEST(AuthorizedKeys, FieldsAreReportedSeparately) {
  // rfind(' ') finds the space before the comment, so keyPart is the type and base64 key with no
  // comment; every case below is built from it and must parse to the same key.
  std::string keyPart = std::string(kEd25519Line.substr(0, kEd25519Line.rfind(' ')));
  struct Case {
    std::string line;
    std::vector<std::string> options;
    std::string comment;
    std::string rest;
  };
  // Leading and trailing whitespace with CRLF is dropped, comment and blank lines before the key
  // are skipped, a comment keeps its inner spaces, a quoted option keeps its comma, and only the
  // first key line is parsed, with everything after its newline kept verbatim in Rest.
  const Case cases[] = {
      {std::string(kEd25519Line), {}, "fixture@kovra", ""},
      {keyPart, {}, "", ""},
      {"  " + keyPart + "  \r\n", {}, "", ""},
      {"# a comment\n\n" + keyPart + " two words", {}, "two words", ""},
      {"command=\"echo a, b\",no-pty " + keyPart + " c", {"command=\"echo a, b\"", "no-pty"}, "c", ""},
      {keyPart + "\n" + std::string(kRsaLine) + "\n", {}, "", std::string(kRsaLine) + "\n"},
  };
  for (const auto& c : cases) {
    auto k = ParseAuthorizedKey(c.line);
    ASSERT_TRUE(k.has_value()) << c.line << ": " << k.error().Message();
    EXPECT_EQ(k->Type, "ssh-ed25519");
    EXPECT_TRUE(k->Key.IsEd25519());
    EXPECT_EQ(k->Options, c.options) << c.line;
    EXPECT_EQ(k->Comment, c.comment) << c.line;
    EXPECT_EQ(k->Rest, c.rest) << c.line;
    // One fingerprint for every case shows that options, comment and trailing lines never reach
    // the key bytes.
    EXPECT_EQ(FingerprintSHA256(k->Key), kEd25519Fingerprint);
  }
}

TEST(AuthorizedKeys, OtherTypesAreRecognisedAndBadLinesRefused) {
  for (auto line : {kRsaLine, kEcdsaLine}) {
    auto k = ParseAuthorizedKey(line);
    ASSERT_TRUE(k.has_value()) << line;
    EXPECT_FALSE(k->Key.IsEd25519());
    // The reported type is the line's first word, so each non-Ed25519 key keeps its own name.
    EXPECT_EQ(k->Key.Type(), line.substr(0, line.find(' ')));
    // Such keys parse but cannot check signatures: even empty data and signature give
    // ErrKeyCannotVerify rather than ErrBadSignature.
    EXPECT_TRUE(errors::Is(k->Key.Verify(ByteView(), ByteView()), ErrKeyCannotVerify));
  }
  // Offset 12 skips "ssh-ed25519 " and the length stops before the comment's space, leaving just
  // the base64 key.
  std::string blob = std::string(kEd25519Line.substr(12, kEd25519Line.rfind(' ') - 12));
  struct Bad {
    std::string line;
    Error want;
  };
  const Bad bad[] = {
      {"", ErrNoKeyFound},
      {"# only a comment\n", ErrNoKeyFound},
      {"ssh-ed25519", ErrNoKeyFound},
      {"ssh-rsa " + blob, ErrMalformedKey},                 // the line's type disagrees with the key
      {"ssh-ed25519 " + blob.substr(1), ErrMalformedKey},   // not base64
      {"ssh-foo " + blob, ErrNoKeyFound},  // an unknown first word reads as options
      {"no-pty ssh-foo " + blob, ErrUnknownKeyType},
      {"no-pty,\"unterminated " + std::string(kEd25519Line), ErrNoKeyFound},
  };
  for (const auto& c : bad) {
    auto k = ParseAuthorizedKey(c.line);
    ASSERT_FALSE(k.has_value()) << c.line;
    EXPECT_TRUE(errors::Is(k.error(), c.want)) << c.line << ": " << k.error().Message();
  }
}

TEST(PublicKeyWire, RefusesBadBodies) {
  auto good = ParseAuthorizedKey(kEd25519Line);
  ASSERT_TRUE(good.has_value());
  Bytes wire(good->Key.Marshal().begin(), good->Key.Marshal().end());
  Bytes longer = wire;
  longer.push_back(0);
  Bytes shortKey = wire;
  // The wire form ends with a four-byte big-endian length and the 32 key bytes, so size - 33 is
  // the low byte of that length; 31 then disagrees with the 32 bytes that follow.
  shortKey[shortKey.size() - 33] = 31;  // the key's length says 31 bytes
  Buffer unknown;
  unknown.String("ssh-foo").String("x");
  // Refused in turn: one byte too many, the length mismatch, one byte missing, and a well-formed
  // body of an unknown type.
  for (const Bytes& w : {longer, shortKey, Bytes(wire.begin(), wire.end() - 1), unknown.Take()}) {
    EXPECT_FALSE(PublicKey::Parse(w).has_value());
  }
  auto back = PublicKey::Parse(wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(SameKey(*back, good->Key));
  // Marshal, Parse and AuthorizedKeyLine together reproduce the fixture line byte for byte when
  // given its comment.
  EXPECT_EQ(AuthorizedKeyLine(*back, "fixture@kovra"), kEd25519Line);
}

TEST(Signers, SignatureVerifiesOnlyForItsKeyAndData) {
  auto a = GenerateEd25519Signer();
  auto b = GenerateEd25519Signer();
  Bytes data = {1, 2, 3};
  auto sig = a->Sign(data);
  ASSERT_TRUE(sig.has_value());
  // Verify returns an Error that is empty on success, hence EXPECT_FALSE.
  EXPECT_FALSE(a->PublicKey().Verify(data, *sig));
  EXPECT_TRUE(errors::Is(b->PublicKey().Verify(data, *sig), ErrBadSignature));
  Bytes other = {1, 2, 4};
  EXPECT_TRUE(errors::Is(a->PublicKey().Verify(other, *sig), ErrBadSignature));
  Bytes tampered = *sig;
  // Flipping the lowest bit of the last byte changes the signature by one bit.
  tampered.back() ^= 1;
  EXPECT_TRUE(errors::Is(a->PublicKey().Verify(data, tampered), ErrBadSignature));
  EXPECT_FALSE(SameKey(a->PublicKey(), b->PublicKey()));
}

}  // namespace
}  // namespace kovra::ssh
