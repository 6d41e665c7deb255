// Ed25519 keys and signatures follow RFC 8032: the public key is derived from
// the seed, signatures match the published ones byte for byte, and
// verification accepts exactly the valid, canonical signature.
#include <gtest/gtest.h>

#include <string>

#include "crypto/crypto.h"
#include "hex.h"

namespace kovra::crypto {
namespace {

using testing::hex;
using testing::unhex;
using testing::unhexArray;

struct Vector {
  const char* name;
  std::string seed, pub, message, signature;
};

// RFC 8032 7.1: TEST 1, 2, 3 and TEST SHA(abc).
const Vector kVectors[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"test SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    auto pair = Ed25519FromSeed(unhexArray<32>(v.seed));
    EXPECT_EQ(hex(pair.Pub), v.pub);
    EXPECT_EQ(hex(pair.Priv), v.seed + v.pub);  // the 64-byte form is seed || public

    Bytes message = unhex(v.message);
    auto sig = Ed25519Sign(pair.Priv, message);
    EXPECT_EQ(hex(sig), v.signature);
    EXPECT_TRUE(Ed25519Verify(pair.Pub, message, unhex(v.signature)));

    auto loaded = Ed25519FromPrivate(pair.Priv);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->Pub, pair.Pub);
  }
}

TEST(Ed25519, VerifyRejectsAnyAlteration) {
  const auto& v = kVectors[2];
  const auto pub = unhexArray<32>(v.pub);
  const Bytes message = unhex(v.message);
  const Bytes sig = unhex(v.signature);
  ASSERT_TRUE(Ed25519Verify(pub, message, sig));

  for (std::size_t i = 0; i < sig.size(); ++i) {
    Bytes bad = sig;
    bad[i] ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(pub, message, bad)) << "signature byte " << i;
  }
  Bytes otherMessage = message;
  otherMessage[0] ^= 0x80;
  EXPECT_FALSE(Ed25519Verify(pub, otherMessage, sig));
  EXPECT_FALSE(Ed25519Verify(unhexArray<32>(kVectors[0].pub), message, sig));

  // Truncated, extended and empty signatures; a public key that is no point.
  EXPECT_FALSE(Ed25519Verify(pub, message, ByteView(sig).first(63)));
  Bytes longer = sig;
  longer.push_back(0);
  EXPECT_FALSE(Ed25519Verify(pub, message, longer));
  EXPECT_FALSE(Ed25519Verify(pub, message, Bytes()));
  Ed25519PublicKey notAPoint;
  notAPoint.fill(0xff);
  EXPECT_FALSE(Ed25519Verify(notAPoint, message, sig));
}

TEST(Ed25519, VerifyRejectsNonCanonicalS) {
  // S + L is the same scalar mod L: accepting it would give every signature a
  // second valid form.
  const auto& v = kVectors[0];
  Bytes sig = unhex(v.signature);
  const Bytes order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000000"
                            "0000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(Ed25519Verify(unhexArray<32>(v.pub), Bytes(), sig));
}

// Public keys come from peers. None of these may verify anything, and none
// may take the process down (libgcrypt aborts on short coordinates).
TEST(Ed25519, VerifyRefusesUnusablePublicKeysWithoutCrashing) {
  const struct {
    const char* name;
    const char* key;
  } kKeys[] = {
      {"all zero (y = 0, order 4)", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"y = 0, x negative (order 4)", "0000000000000000000000000000000000000000000000000000000000000080"},
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000"},
      {"identity with the sign bit (x = 0 cannot be negative)",
       "0100000000000000000000000000000000000000000000000000000000000080"},
      {"y = -1 (order 2)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"y = -1 with the sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
      {"order 8, a", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
      {"order 8, b", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"},
      {"order 8, c", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"},
      {"order 8, d", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"},
      {"y = p (non-canonical 0)", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"y = p + 1 (non-canonical identity)", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"y = 2, off the curve", "0200000000000000000000000000000000000000000000000000000000000000"},
      {"y = 3, a point with a short y", "0300000000000000000000000000000000000000000000000000000000000000"},
      {"y below 2^192 with the sign bit", "ffffffffffffffffffffffffffffffffffffffffffffffff0000000000000080"},
      {"a point with x = 2", "3126711e11ef574692935381d2cd2bbab5dd113c4010f91fd7c4dd7b12bf431a"},
      {"the other point with x = 2", "bcd98ee1ee10a8b96d6cac7e2d32d4454a22eec3bfef06e0283b2284ed40bc65"},
      {"a point with x = 6", "aa9239e819ad147f9f634c535d82d85717a872ef0ae6c71c72571510cc4ba362"},
  };
  const auto& v = kVectors[1];
  const Bytes message = unhex(v.message);
  const Bytes realSig = unhex(v.signature);
  // R = identity, S = 0: valid under a small-order key whenever 8 divides
  // the challenge, so a forger's first try.
  Bytes identitySig(64, 0);
  identitySig[0] = 1;
  for (const auto& k : kKeys) {
    SCOPED_TRACE(k.name);
    const auto key = unhexArray<32>(k.key);
    EXPECT_FALSE(Ed25519Verify(key, message, realSig));
    EXPECT_FALSE(Ed25519Verify(key, Bytes(), identitySig));
    EXPECT_FALSE(Ed25519Verify(key, message, identitySig));
  }
}

TEST(Ed25519, ManyFreshKeysVerify) {
  // Half of all points take the sqrt(-1) branch of the key decoding; enough
  // keys to pass through both.
  const Bytes message = unhex("6b6f767261");
  for (int i = 0; i < 32; ++i) {
    auto pair = Ed25519Generate();
    EXPECT_TRUE(Ed25519Verify(pair.Pub, message, Ed25519Sign(pair.Priv, message))) << hex(pair.Pub);
  }
}

TEST(Ed25519, PrivateKeyWithForeignPublicHalf) {
  auto pair = Ed25519FromSeed(unhexArray<32>(kVectors[1].seed));
  Ed25519PrivateKey spliced = pair.Priv;
  auto other = unhexArray<32>(kVectors[0].pub);
  std::copy(other.begin(), other.end(), spliced.begin() + 32);

  auto loaded = Ed25519FromPrivate(spliced);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(errors::Is(loaded.error(), ErrKeyMismatch));

  // Signing trusts only the seed, so the result is still the real signature.
  EXPECT_EQ(hex(Ed25519Sign(spliced, unhex(kVectors[1].message))), kVectors[1].signature);
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
  auto a = Ed25519Generate();
  auto b = Ed25519Generate();
  EXPECT_NE(a.Pub, b.Pub);
  EXPECT_TRUE(Ed25519FromPrivate(a.Priv).has_value());
  Bytes message(1000, 0x5a);
  auto sig = Ed25519Sign(a.Priv, message);
  EXPECT_TRUE(Ed25519Verify(a.Pub, message, sig));
  EXPECT_FALSE(Ed25519Verify(b.Pub, message, sig));
}

}  // namespace
}  // namespace kovra::crypto
