// The packet ciphers fail closed: the SSH chacha20-poly1305 construction and
// AES-256-GCM reject any altered byte, a wrong sequence number or nonce, and
// stay correct across many packets on one long-lived context.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "crypto/crypto.h"
#include "hex.h"

namespace kovra::crypto {
namespace {

using testing::hex;

Bytes patterned(std::size_t n, std::uint8_t salt) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return out;
}

// A packet as the SSH layer lays it out: length(4) || payload.
Bytes sshPacket(std::size_t payload, std::uint8_t salt) {
  Bytes p = patterned(4 + payload, salt);
  p[0] = static_cast<std::uint8_t>(payload >> 24);
  p[1] = static_cast<std::uint8_t>(payload >> 16);
  p[2] = static_cast<std::uint8_t>(payload >> 8);
  p[3] = static_cast<std::uint8_t>(payload);
  return p;
}

using Tag = std::array<std::uint8_t, 16>;

// The construction written out from the stand-alone primitives with fresh
// handles: K_2 (first half) keys the payload and the Poly1305 key (block 0),
// K_1 (second half) the length; payload from block 1; the tag covers the
// encrypted length and payload.
std::pair<Bytes, Tag> referenceSeal(const Bytes& key64, std::uint32_t seq, Bytes packet) {
  auto main = ChaCha20::Create(ByteView(key64).first(32)).value();
  auto header = ChaCha20::Create(ByteView(key64).subspan(32)).value();
  std::array<std::uint8_t, 32> polyKey{};
  EXPECT_TRUE(main.XorStream(seq, 0, polyKey).Ok());
  EXPECT_TRUE(header.XorStream(seq, 0, std::span(packet).first(4)).Ok());
  EXPECT_TRUE(main.XorStream(seq, 1, std::span(packet).subspan(4)).Ok());
  return {packet, Poly1305(polyKey, packet)};
}

TEST(ChaChaPoly, MatchesTheConstructionAcrossManyPackets) {
  const Bytes key = patterned(64, 7);
  auto sender = ChaChaPoly::Create(key);
  auto receiver = ChaChaPoly::Create(key);
  ASSERT_TRUE(sender.has_value() && receiver.has_value());

  struct Step {
    std::uint32_t seq;
    std::size_t payload;
  };
  // Empty payload, block edges, a full 32 KiB packet, sequence wrap-around.
  const Step steps[] = {{0, 0}, {1, 1}, {2, 60}, {3, 64}, {4, 65}, {5, 32768}, {6, 1000}, {0xffffffff, 17}, {0, 3}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.seq);
    const Bytes plain = sshPacket(s.payload, static_cast<std::uint8_t>(s.seq));
    auto [wantCipher, wantTag] = referenceSeal(key, s.seq, plain);

    Bytes packet = plain;
    Tag tag{};
    ASSERT_TRUE(sender->Seal(s.seq, packet, tag).Ok());
    ASSERT_EQ(hex(packet), hex(wantCipher));
    ASSERT_EQ(hex(tag), hex(wantTag));

    std::array<std::uint8_t, 4> length{};
    ASSERT_TRUE(receiver->DecryptLength(s.seq, std::span<const std::uint8_t, 4>(packet.data(), 4), length).Ok());
    EXPECT_EQ(hex(length), hex(ByteView(plain).first(4)));
    ASSERT_TRUE(receiver->Open(s.seq, packet, tag).Ok());
    EXPECT_EQ(packet, plain);
  }
}

TEST(ChaChaPoly, AnyTamperedByteOrWrongSequenceFails) {
  const Bytes key = patterned(64, 99);
  auto sender = ChaChaPoly::Create(key).value();
  auto receiver = ChaChaPoly::Create(key).value();
  const Bytes plain = sshPacket(44, 3);
  Bytes sealed = plain;
  Tag tag{};
  ASSERT_TRUE(sender.Seal(42, sealed, tag).Ok());

  for (std::size_t i = 0; i < sealed.size() + tag.size(); ++i) {
    Bytes packet = sealed;
    Tag t = tag;
    if (i < packet.size()) {
      packet[i] ^= 0x20;
    } else {
      t[i - packet.size()] ^= 0x20;
    }
    const Bytes before = packet;
    Error err = receiver.Open(42, packet, t);
    EXPECT_TRUE(errors::Is(err, ErrAuthFailed)) << "byte " << i;
    EXPECT_EQ(packet, before) << "a rejected packet must stay undecrypted, byte " << i;
  }
  for (std::uint32_t seq : {41u, 43u, 0u}) {
    Bytes packet = sealed;
    EXPECT_TRUE(errors::Is(receiver.Open(seq, packet, tag), ErrAuthFailed)) << seq;
  }
  auto swappedKey = patterned(64, 99);
  std::rotate(swappedKey.begin(), swappedKey.begin() + 32, swappedKey.end());
  auto swapped = ChaChaPoly::Create(swappedKey).value();
  Bytes packet = sealed;
  EXPECT_TRUE(errors::Is(swapped.Open(42, packet, tag), ErrAuthFailed));

  // Failures leave the receiver usable for the genuine packet.
  packet = sealed;
  ASSERT_TRUE(receiver.Open(42, packet, tag).Ok());
  EXPECT_EQ(packet, plain);
}

TEST(ChaChaPoly, RefusesWrongSizes) {
  EXPECT_TRUE(errors::Is(ChaChaPoly::Create(Bytes(32, 1)).error(), ErrInvalidSize));
  EXPECT_TRUE(errors::Is(ChaChaPoly::Create(Bytes(65, 1)).error(), ErrInvalidSize));
  auto c = ChaChaPoly::Create(Bytes(64, 1)).value();
  Bytes shortPacket(3, 0);
  Tag tag{};
  EXPECT_TRUE(errors::Is(c.Seal(0, shortPacket, tag), ErrInvalidSize));
  EXPECT_TRUE(errors::Is(c.Open(0, shortPacket, tag), ErrAuthFailed));
}

TEST(AesGcm, ReusableContextRoundTripsAndRejectsTampering) {
  const Bytes key = patterned(32, 5);
  auto ctx = Aes256Gcm::Create(key);
  ASSERT_TRUE(ctx.has_value());
  const Bytes aad = patterned(13, 1);

  for (std::uint8_t n = 0; n < 4; ++n) {
    Bytes nonce(12, n);
    const Bytes plain = patterned(100 + n * 50, n);
    Bytes data = plain;
    std::array<std::uint8_t, 16> tag{};
    ASSERT_TRUE(ctx->Seal(nonce, aad, data, tag).Ok());
    // Same result as the one-shot form, so the context carries no state over.
    Bytes sealed = data;
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    EXPECT_EQ(sealed, Aes256GcmSeal(key, nonce, plain, aad).value());

    Bytes bad = data;
    bad[n] ^= 1;
    EXPECT_TRUE(errors::Is(ctx->Open(nonce, aad, bad, tag), ErrAuthFailed));
    ASSERT_TRUE(ctx->Open(nonce, aad, data, tag).Ok());
    EXPECT_EQ(data, plain);
  }

  const Bytes nonce(12, 9);
  const Bytes sealed = Aes256GcmSeal(key, nonce, patterned(40, 2), aad).value();
  struct Case {
    const char* name;
    Bytes key, nonce, sealed, aad;
  };
  Bytes flippedBody = sealed, flippedTag = sealed, otherNonce = nonce, otherAad = aad;
  flippedBody[0] ^= 0x80;
  flippedTag.back() ^= 0x01;
  otherNonce[11] ^= 1;
  otherAad.push_back(0);
  const Case cases[] = {
      {"ciphertext", key, nonce, flippedBody, aad},
      {"tag", key, nonce, flippedTag, aad},
      {"nonce", key, otherNonce, sealed, aad},
      {"aad", key, nonce, sealed, otherAad},
      {"key", patterned(32, 6), nonce, sealed, aad},
      {"truncated", key, nonce, Bytes(sealed.begin(), sealed.begin() + 15), aad},
  };
  for (const auto& c : cases) {
    auto opened = Aes256GcmOpen(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(opened.error(), ErrAuthFailed)) << c.name;
  }
}

TEST(AesGcm, RefusesWrongKeyAndNonceSizes) {
  EXPECT_TRUE(errors::Is(Aes256Gcm::Create(Bytes(16, 0)).error(), ErrInvalidSize));
  EXPECT_TRUE(errors::Is(Aes256GcmSeal(Bytes(32, 0), Bytes(8, 0), Bytes(), Bytes()).error(), ErrInvalidSize));
  EXPECT_TRUE(errors::Is(Aes256GcmOpen(Bytes(32, 0), Bytes(16, 0), Bytes(16, 0), Bytes()).error(), ErrInvalidSize));
}

}  // namespace
}  // namespace kovra::crypto
