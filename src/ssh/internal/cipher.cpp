#include "ssh/internal/cipher.h"

#include <array>
#include <cstring>

#include "base/format.h"
#include "crypto/crypto.h"

namespace kovra::ssh::internal {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

class PlainCipher final : public PacketCipher {
 public:
  std::size_t tagBytes() const override { return 0; }
  std::size_t blockBytes() const override { return 8; }
  bool lengthAligned() const override { return true; }
  Result<std::uint32_t> length(std::uint32_t, ByteView header) override { return be32(header.data()); }
  Error seal(std::uint32_t, std::span<std::uint8_t>, std::span<std::uint8_t>) override { return {}; }
  Error open(std::uint32_t, std::span<std::uint8_t>, std::span<const std::uint8_t>) override { return {}; }
};

// aes256-gcm@openssh.com: the length travels in clear as additional data; the
// 12-byte nonce is the derived IV whose last 8 bytes count packets.
class GcmCipher final : public PacketCipher {
 public:
  GcmCipher(crypto::Aes256Gcm aead, ByteView iv) : aead_(std::move(aead)) { std::memcpy(iv_.data(), iv.data(), 12); }
  ~GcmCipher() override { crypto::wipe(iv_); }
  std::size_t tagBytes() const override { return 16; }
  std::size_t blockBytes() const override { return 16; }
  bool lengthAligned() const override { return false; }
  Result<std::uint32_t> length(std::uint32_t, ByteView header) override { return be32(header.data()); }
  Error seal(std::uint32_t, std::span<std::uint8_t> packet, std::span<std::uint8_t> tag) override {
    Error err = aead_.seal(iv_, packet.first(4), packet.subspan(4), std::span<std::uint8_t, 16>(tag.data(), 16));
    increment();
    return err;
  }
  Error open(std::uint32_t, std::span<std::uint8_t> packet, std::span<const std::uint8_t> tag) override {
    Error err = aead_.open(iv_, packet.first(4), packet.subspan(4), std::span<const std::uint8_t, 16>(tag.data(), 16));
    increment();
    return err ? ErrBadMac : Error();
  }

 private:
  void increment() {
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
  std::size_t tagBytes() const override { return 16; }
  std::size_t blockBytes() const override { return 8; }
  bool lengthAligned() const override { return false; }
  Result<std::uint32_t> length(std::uint32_t seq, ByteView header) override {
    std::array<std::uint8_t, 4> out{};
    if (Error e = c_.decryptLength(seq, std::span<const std::uint8_t, 4>(header.data(), 4), out)) return fail(e);
    return be32(out.data());
  }
  Error seal(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<std::uint8_t> tag) override {
    return c_.seal(seq, packet, std::span<std::uint8_t, 16>(tag.data(), 16));
  }
  Error open(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<const std::uint8_t> tag) override {
    Error err = c_.open(seq, packet, std::span<const std::uint8_t, 16>(tag.data(), 16));
    return err ? ErrBadMac : Error();
  }

 private:
  crypto::ChaChaPoly c_;
};

}  // namespace

std::unique_ptr<PacketCipher> newPlainCipher() { return std::make_unique<PlainCipher>(); }

std::size_t cipherKeyBytes(std::string_view name) { return name == CipherChaCha ? 64 : 32; }
std::size_t cipherIvBytes(std::string_view name) { return name == CipherAesGcm ? 12 : 0; }

Result<std::unique_ptr<PacketCipher>> newCipher(std::string_view name, ByteView key, ByteView iv) {
  if (name == CipherChaCha) {
    auto c = crypto::ChaChaPoly::create(key);
    if (!c) return fail(c.error());
    return std::unique_ptr<PacketCipher>(std::make_unique<ChaChaCipher>(std::move(*c)));
  }
  if (name == CipherAesGcm) {
    if (iv.size() != 12) return fail(errors::New("ssh: bad gcm iv"));
    auto c = crypto::Aes256Gcm::create(key);
    if (!c) return fail(c.error());
    return std::unique_ptr<PacketCipher>(std::make_unique<GcmCipher>(std::move(*c), iv));
  }
  return fail(errorf("ssh: unsupported cipher %q", name));
}

}  // namespace kovra::ssh::internal
