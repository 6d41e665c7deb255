/*
 * Provides the per-direction packet protection behind PacketCipher. PlainCipher reads the length
 * in clear and leaves packets untouched. GcmCipher sends the length in clear but authenticates it,
 * and steps its nonce counter after every Seal or Open. ChaChaCipher decrypts the length with the
 * sequence number before the body is read. NewCipher builds a cipher from its name and derived key
 * and IV, whose sizes CipherKeyBytes and CipherIvBytes give. Because GcmCipher keeps its counter
 * inside the object, each instance must see its packets exactly once and in order.
 */
#include "ssh/internal/cipher.h"

#include <array>
#include <cstring>

#include "base/format.h"
#include "crypto/crypto.h"

namespace kovra::ssh::internal {

namespace {

// Big-endian read of the first 4 bytes, so the caller must supply at least 4; e.g. 00 00 01 0C
// gives 268.
std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

class PlainCipher final : public PacketCipher {
 public:
  std::size_t TagBytes() const override { return 0; }
  std::size_t BlockBytes() const override { return 8; }
  // With no encryption, the 4-byte length counts toward the 8-byte alignment.
  bool LengthAligned() const override { return true; }
  Result<std::uint32_t> Length(std::uint32_t, ByteView header) override { return Be32(header.data()); }
  Error Seal(std::uint32_t, std::span<std::uint8_t>, std::span<std::uint8_t>) override { return {}; }
  Error Open(std::uint32_t, std::span<std::uint8_t>, std::span<const std::uint8_t>) override { return {}; }
};

// aes256-gcm@openssh.com: the length travels in clear as additional data; the
// 12-byte nonce is the derived IV whose last 8 bytes count packets.
class GcmCipher final : public PacketCipher {
 public:
  GcmCipher(crypto::Aes256Gcm aead, ByteView iv) : aead_(std::move(aead)) { std::memcpy(iv_.data(), iv.data(), 12); }
  ~GcmCipher() override { crypto::Wipe(iv_); }
  std::size_t TagBytes() const override { return 16; }
  std::size_t BlockBytes() const override { return 16; }
  // The length is additional data rather than ciphertext, so only the part after it is 16-byte
  // aligned.
  bool LengthAligned() const override { return false; }
  Result<std::uint32_t> Length(std::uint32_t, ByteView header) override { return Be32(header.data()); }
  Error Seal(std::uint32_t, std::span<std::uint8_t> packet, std::span<std::uint8_t> tag) override {
    // Encrypts everything after the length in place and writes a 16-byte tag, so tag must hold at
    // least 16 bytes.
    Error err = aead_.Seal(iv_, packet.first(4), packet.subspan(4), std::span<std::uint8_t, 16>(tag.data(), 16));
    // The counter moves even when sealing failed.
    Increment();
    return err;
  }
  Error Open(std::uint32_t, std::span<std::uint8_t> packet, std::span<const std::uint8_t> tag) override {
    Error err = aead_.Open(iv_, packet.first(4), packet.subspan(4), std::span<const std::uint8_t, 16>(tag.data(), 16));
    Increment();
    return err ? ErrBadMac : Error();
  }

 private:
  void Increment() {
    // Bytes 4..11 are a big-endian counter with carry (…00 FF becomes …01 00); bytes 0..3 never
    // change, and all FF wraps to zero.
    for (int i = 11; i >= 4; --i) {
      if (++iv_[i] != 0) break;
    }
  }
  crypto::Aes256Gcm aead_;
  std::array<std::uint8_t, 12> iv_{};
};

class ChaChaCipher final : public PacketCipher {
 public:
  explicit ChaChaCipher(crypto::ChaChaPoly c) : c_(std::move(c)) {}
  std::size_t TagBytes() const override { return 16; }
  std::size_t BlockBytes() const override { return 8; }
  bool LengthAligned() const override { return false; }
  Result<std::uint32_t> Length(std::uint32_t seq, ByteView header) override {
    std::array<std::uint8_t, 4> out{};
    // The sequence number selects the keystream for the length, so each seq must match the packet
    // it decrypts.
    if (Error e = c_.DecryptLength(seq, std::span<const std::uint8_t, 4>(header.data(), 4), out)) return Fail(e);
    return Be32(out.data());
  }
  Error Seal(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<std::uint8_t> tag) override {
    return c_.Seal(seq, packet, std::span<std::uint8_t, 16>(tag.data(), 16));
  }
  Error Open(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<const std::uint8_t> tag) override {
    Error err = c_.Open(seq, packet, std::span<const std::uint8_t, 16>(tag.data(), 16));
    // Every failed open is reported as ErrBadMac.
    return err ? ErrBadMac : Error();
  }

 private:
  crypto::ChaChaPoly c_;
};

}  // namespace

std::unique_ptr<PacketCipher> NewPlainCipher() { return std::make_unique<PlainCipher>(); }

// Any name but chacha yields 32, even one NewCipher rejects.
std::size_t CipherKeyBytes(std::string_view name) { return name == CipherChaCha ? 64 : 32; }
std::size_t CipherIvBytes(std::string_view name) { return name == CipherAesGcm ? 12 : 0; }

Result<std::unique_ptr<PacketCipher>> NewCipher(std::string_view name, ByteView key, ByteView iv) {
  if (name == CipherChaCha) {
    auto c = crypto::ChaChaPoly::Create(key);
    if (!c) return Fail(c.error());
    return std::unique_ptr<PacketCipher>(std::make_unique<ChaChaCipher>(std::move(*c)));
  }
  if (name == CipherAesGcm) {
    if (iv.size() != 12) return Fail(errors::New("ssh: bad gcm iv"));
    auto c = crypto::Aes256Gcm::Create(key);
    if (!c) return Fail(c.error());
    return std::unique_ptr<PacketCipher>(std::make_unique<GcmCipher>(std::move(*c), iv));
  }
  // Names other than the two supported ciphers fail here.
  return Fail(Errorf("ssh: unsupported cipher %q", name));
}

}  // namespace kovra::ssh::internal
