// The hash, MAC, stream-cipher and key-agreement primitives produce the
// published answers (FIPS 180, RFC 4231, RFC 8439, RFC 7748, the GCM
// vectors), so a wrong libgcrypt mode, IV layout or byte order shows here.
#include <gtest/gtest.h>

#include <string>

#include "crypto/crypto.h"
#include "hex.h"

namespace kovra::crypto {
namespace {

using testing::hex;
using testing::unhex;
using testing::unhexArray;

// Each case pairs an algorithm and input with the expected digest as hex text, compared as strings
// with hex() of the computed result.
struct HashCase {
  HashAlgo algo;
  std::string input;
  std::string digest;
};

// Each algorithm gets the empty input, where padding fills a block with no data. The 56-byte
// SHA-256 input needs two blocks: 56 data bytes plus the 0x80 marker and the 8-byte length come to
// 65, past one 64-byte block.
const HashCase kHashCases[] = {
    {HashAlgo::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {HashAlgo::Sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {HashAlgo::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {HashAlgo::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {HashAlgo::Sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {HashAlgo::Sha512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {HashAlgo::Sha512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
};

TEST(Hash, OneShotAndIncrementalMatchFips180) {
  for (const auto& c : kHashCases) {
    SCOPED_TRACE(c.input);
    std::string oneShot;
    // There is no default case, so an algorithm added to the table but not here leaves oneShot
    // empty and the comparison below fails instead of passing silently.
    switch (c.algo) {
      case HashAlgo::Sha1:
        oneShot = hex(Sha1(View(c.input)));
        break;
      case HashAlgo::Sha256:
        oneShot = hex(Sha256(View(c.input)));
        break;
      case HashAlgo::Sha512:
        oneShot = hex(Sha512(View(c.input)));
        break;
    }
    EXPECT_EQ(oneShot, c.digest);

    // Byte by byte, so a hasher that loses buffered partial blocks fails.
    Hasher h(c.algo);
    // One byte per Update call. No input here reaches a full 64-byte (SHA-1/256) or 128-byte
    // (SHA-512) block, so every byte is still buffered when Finish runs.
    for (char ch : c.input) h.Update(View(std::string_view(&ch, 1)));
    // Finish runs on the moved-to hasher, so the move must carry the buffered bytes and running
    // state; h is not used after this.
    Hasher moved = std::move(h);
    EXPECT_EQ(hex(moved.Finish()), c.digest);
  }
}

TEST(Hmac, Rfc4231Cases) {
  struct Case {
    Bytes key;
    Bytes data;
    std::string mac;
  };
  Bytes key4;
  // key4 holds the 25 bytes 1, 2, …, 25. The uint8_t counter stops at 26, well inside its range.
  for (std::uint8_t i = 1; i <= 25; ++i) key4.push_back(i);
  const Case cases[] = {
      {Bytes(20, 0x0b), unhex("4869205468657265"),  // "Hi There"
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {unhex("4a656665"), unhex("7768617420646f2079612077616e7420666f72206e6f7468696e673f"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, Bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // Case 6: a key longer than the block is hashed first.
      {Bytes(131, 0xaa),
       Bytes(View("Test Using Larger Than Block-Size Key - Hash Key First").begin(),
             View("Test Using Larger Than Block-Size Key - Hash Key First").end()),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // An empty key is legal HMAC and must not be refused.
      {Bytes(), Bytes(), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // Only HMAC-SHA-256 is checked, so each expected MAC is 32 bytes (64 hex characters).
  for (const auto& c : cases) {
    EXPECT_EQ(hex(HmacSha256(c.key, c.data)), c.mac);
  }
}

// The text is 114 characters. The array's terminating NUL is not part of the message.
const char kSunscreen[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

TEST(ChaCha20, Rfc8439BlockAndEncryption) {
  Bytes key;
  // The key is the 32 bytes 0x00, 0x01, …, 0x1f.
  for (std::uint8_t i = 0; i < 32; ++i) key.push_back(i);
  auto cipher = ChaCha20::Create(key);
  // ASSERT stops the test here, so cipher is never dereferenced when Create fails.
  ASSERT_TRUE(cipher.has_value());

  // The RFC's 96-bit nonce and 32-bit counter map onto the 64/64 layout:
  // the nonce's first word becomes the counter's high half.
  struct Case {
    std::uint64_t nonce;
    // In the first case the nonce's first word, bytes 00 00 00 09, read little-endian gives
    // 0x09000000. That sits above block counter 1 as 0x0900000000000001. In the second case the
    // high half is 0.
    std::uint64_t counter;
    Bytes input;
    std::string output;
  };
  std::string_view text(kSunscreen);
  // The first case encrypts 64 zero bytes, so the output is the raw keystream of one block.
  const Case cases[] = {
      // 2.3.2: one block of keystream (nonce 00000009 0000004a 00000000, counter 1).
      {0x0000004a00000000, 0x0900000000000001, Bytes(64, 0),
       "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
       "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
      // 2.4.2: 114 bytes across two blocks and a partial one.
      {0x0000004a00000000, 1, Bytes(text.begin(), text.end()),
       "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
       "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
       "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
       "5af90bbf74a35be6b40b8eedf2785e42874d"},
  };
  for (const auto& c : cases) {
    // Twice: the second run proves a new nonce/counter discards keystream
    // left over from the previous call.
    for (int round = 0; round < 2; ++round) {
      // A fresh copy each round, because XorStream rewrites the buffer in place.
      Bytes data = c.input;
      ASSERT_TRUE(cipher->XorStream(c.nonce, c.counter, data).Ok());
      EXPECT_EQ(hex(data), c.output);
    }
  }
}

TEST(Poly1305, Rfc8439Vector) {
  // A 32-byte one-time key; the expected tag is 16 bytes.
  auto key = unhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  EXPECT_EQ(hex(Poly1305(key, View("Cryptographic Forum Research Group"))), "a8061dc1305136c6c22b8baf0c0127a9");
}

TEST(X25519, Rfc7748Vectors) {
  // 5.2: arbitrary scalars (clamped inside) and a u-coordinate whose top bit
  // is set and must be ignored.
  struct Case {
    std::string scalar, u, out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    // unhexArray<32> yields the fixed-size arrays X25519 takes; both inputs here are 32 bytes.
    auto out = X25519(unhexArray<32>(c.scalar), unhexArray<32>(c.u));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(hex(*out), c.out);
  }

  // 5.2 iterated: k, u <- X25519(k, u), k.
  X25519Key k{9}, u{9};
  for (int i = 1; i <= 1000; ++i) {
    auto r = X25519(k, u);
    ASSERT_TRUE(r.has_value());
    // The order matters: u takes the old k before k is replaced by the result. Assigning k first
    // would feed the result in as both arguments on the next round.
    u = k;
    k = *r;
    // The first round and the 1000th are checked, so an early error is reported where it starts.
    if (i == 1) {
      EXPECT_EQ(hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellmanAndFreshKeysAgree) {
  auto alice = unhexArray<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = unhexArray<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // Each public key is derived from a fixed private key; both must match the expected values
  // before the shared secret is checked in both directions.
  auto alicePub = X25519PublicFromPrivate(alice);
  auto bobPub = X25519PublicFromPrivate(bob);
  EXPECT_EQ(hex(alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bobPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex(X25519(alice, bobPub).value()), shared);
  EXPECT_EQ(hex(X25519(bob, alicePub).value()), shared);

  // Two fresh key pairs. The checks rest on the generator giving distinct keys and a public key
  // consistent with X25519PublicFromPrivate.
  auto a = X25519Generate();
  auto b = X25519Generate();
  EXPECT_NE(a.Priv, b.Priv);
  EXPECT_EQ(a.Pub, X25519PublicFromPrivate(a.Priv));
  EXPECT_EQ(X25519(a.Priv, b.Pub).value(), X25519(b.Priv, a.Pub).value());
}

TEST(X25519, LowOrderPeerKeysAreRefused) {
  // A random scalar. The comment below says every clamped scalar maps these points to zero, so the
  // choice does not matter.
  auto priv = X25519Generate().Priv;
  // u = 0 and u = 1 (order 4), and p + 1 which reduces to 1: every clamped
  // scalar sends them to zero.
  const X25519Key lowOrder[] = {
      X25519Key{},
      X25519Key{1},
      unhexArray<32>("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
  };
  for (const auto& u : lowOrder) {
    auto r = X25519(priv, u);
    ASSERT_FALSE(r.has_value()) << hex(u);
    // The error must be ErrLowOrderPoint specifically, not just any failure.
    EXPECT_TRUE(errors::Is(r.error(), ErrLowOrderPoint));
  }
}

TEST(AesGcm, PublishedVectorsFor256BitKeys) {
  struct Case {
    std::string key, nonce, plaintext, aad, ciphertext, tag;
  };
  // 64 hex characters make a 32-byte key and 24 make a 12-byte nonce. k16 is also 32 bytes.
  const std::string zeroKey(64, '0'), zeroNonce(24, '0');
  const std::string k16 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const Case cases[] = {
      // Cases 13 and 14 of the published GCM test vectors.
      {zeroKey, zeroNonce, "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {zeroKey, zeroNonce, std::string(32, '0'), "", "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      // Test case 16: AAD and a partial last block.
      {k16, "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    // An empty hex string yields empty Bytes, so the first case seals nothing with no AAD.
    Bytes key = unhex(c.key), nonce = unhex(c.nonce), pt = unhex(c.plaintext), aad = unhex(c.aad);
    auto sealed = Aes256GcmSeal(key, nonce, pt, aad);
    ASSERT_TRUE(sealed.has_value());
    // Seal returns the ciphertext followed by the 16-byte tag. With empty plaintext the output is
    // the tag alone. In the last case the 60-byte plaintext is 3 full blocks plus 12 bytes, and
    // the 20-byte AAD is 16 plus 4.
    EXPECT_EQ(hex(*sealed), c.ciphertext + c.tag);
    // Opening the sealed bytes with the same key, nonce and AAD must give back exactly the
    // plaintext.
    auto opened = Aes256GcmOpen(key, nonce, *sealed, aad);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, pt);
  }
}

TEST(Util, ConstantTimeEqualComparesWholeValues) {
  struct Case {
    Bytes a, b;
    bool equal;
  };
  // The length cases matter: {1,2} against {1,2,3} agrees on every shared byte, so a comparison
  // over the shorter length alone would wrongly report equal.
  const Case cases[] = {
      {{}, {}, true},
      {{1, 2, 3}, {1, 2, 3}, true},
      {{0, 2, 3}, {1, 2, 3}, false},
      {{1, 2, 3}, {1, 2, 4}, false},
      {{1, 2}, {1, 2, 3}, false},
      {{1, 2, 3}, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << hex(c.a) << " vs " << hex(c.b);
}

TEST(Util, RandomBytesAreFreshEachCall) {
  // Two 32-byte draws equal by chance, or all zero, are vanishingly unlikely (about 2^-256). A
  // failure here means the source is not producing fresh bytes.
  Bytes a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(32, 0));
}

}  // namespace
}  // namespace kovra::crypto
