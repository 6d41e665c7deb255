// Packet protection for one direction: the unencrypted form used before the
// first key exchange, aes256-gcm@openssh.com and chacha20-poly1305@openssh.com.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ssh/buffer.h"

namespace kovra::ssh::internal {

inline constexpr std::string_view CipherChaCha = "chacha20-poly1305@openssh.com";
inline constexpr std::string_view CipherAesGcm = "aes256-gcm@openssh.com";

// The whole packet (length field excluded) may not exceed this (bytes).
inline constexpr std::size_t MaxPacketBytes = 256 * 1024;

inline const Error ErrPacketTooLarge = errors::New("ssh: packet too large");
inline const Error ErrBadPacketLength = errors::New("ssh: invalid packet length");
inline const Error ErrBadPadding = errors::New("ssh: invalid packet padding");
inline const Error ErrBadMac = errors::New("ssh: message authentication code did not verify");

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;
  // Bytes of the packet that must be present before the length is known.
  virtual std::size_t HeaderBytes() const { return 4; }
  virtual std::size_t TagBytes() const = 0;
  // Alignment of the encrypted part (bytes).
  virtual std::size_t BlockBytes() const = 0;
  // Whether the 4-byte length counts toward the alignment.
  virtual bool LengthAligned() const = 0;
  // The packet length (excluding itself and the tag) from the first 4 bytes.
  virtual Result<std::uint32_t> Length(std::uint32_t seq, ByteView header) = 0;
  // packet = length(4) || padlen || payload || padding; tag follows it.
  virtual Error Seal(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<std::uint8_t> tag) = 0;
  virtual Error Open(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<const std::uint8_t> tag) = 0;
};

std::unique_ptr<PacketCipher> NewPlainCipher();
// key: 64 bytes for chacha, 32 for gcm; iv: 12 bytes for gcm (unused for chacha).
Result<std::unique_ptr<PacketCipher>> NewCipher(std::string_view name, ByteView key, ByteView iv);
std::size_t CipherKeyBytes(std::string_view name);
std::size_t CipherIvBytes(std::string_view name);

}  // namespace kovra::ssh::internal
