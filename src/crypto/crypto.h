// Cryptography for KOVRA Zuzi: a thin facade over libgcrypt.
//
// Every function initialises libgcrypt on first use (once, thread-safe) with
// its log output silenced. Keys and secrets live in fixed-size arrays;
// callers wipe them with Wipe() when done. Nothing here throws.
//
// Free functions are safe to call from any thread. An object (Hasher,
// Aes256Gcm, ChaCha20, ChaChaPoly) belongs to one thread at a time: a
// transport keeps one per direction. Functions that cannot fail on valid
// input return plain values; libgcrypt failing there (out of memory, a
// library that cannot initialise) is a broken invariant and ends the process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kovra::crypto {

inline ByteView View(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Initialises libgcrypt (idempotent). Returns an error when the library is
// too old or fails its self-tests; every other function calls it.
Error Init();

// ---- Random ----------------------------------------------------------------
// Fills out from the CSPRNG. Never fails once Init() succeeded.
void RandomBytes(std::span<std::uint8_t> out);
Bytes RandomBytes(std::size_t n);

// ---- Comparison and wiping -------------------------------------------------
// Compares the whole length of both without early exit. Different lengths
// compare unequal (the length itself is not secret).
bool ConstantTimeEqual(ByteView a, ByteView b);
// Overwrites memory in a way the optimiser cannot drop.
void Wipe(std::span<std::uint8_t> data);

// ---- Hashes ----------------------------------------------------------------
using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha1Digest Sha1(ByteView data);
Sha256Digest Sha256(ByteView data);
Sha512Digest Sha512(ByteView data);
Sha256Digest HmacSha256(ByteView key, ByteView data);

// Incremental hashing for streams (files, key exchange transcripts).
enum class HashAlgo { Sha1, Sha256, Sha512 };
class Hasher {
 public:
  explicit Hasher(HashAlgo algo);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void Update(ByteView data);
  // The digest (20, 32 or 64 bytes); the hasher may not be used afterwards.
  Bytes Finish();

 private:
  void* handle_ = nullptr;  // gcry_md_hd_t
  HashAlgo algo_;
};

// ---- Ed25519 (RFC 8032, pure, no context) ---------------------------------
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Seed = std::array<std::uint8_t, 32>;
// Seed followed by public key, the 64-byte form that key files hold.
using Ed25519PrivateKey = std::array<std::uint8_t, 64>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

struct Ed25519KeyPair {
  Ed25519PrivateKey Priv;  // seed || public
  Ed25519PublicKey Pub;
};

Ed25519KeyPair Ed25519Generate();
// The public key is derived from the seed as RFC 8032 5.1.5 says.
Ed25519KeyPair Ed25519FromSeed(const Ed25519Seed& seed);
// Checks that the private key's second half is the public key of its seed;
// ErrKeyMismatch otherwise.
Result<Ed25519KeyPair> Ed25519FromPrivate(const Ed25519PrivateKey& priv);
// Signs with the seed half only; the stored public half is never trusted, so
// a corrupted key cannot produce signatures that leak the secret.
Ed25519Signature Ed25519Sign(const Ed25519PrivateKey& priv, ByteView message);
// False for a bad signature, a non-canonical S (S >= L), a signature that is
// not 64 bytes, or a public key that is not a usable curve point: not on the
// curve, non-canonical (y >= p, or x = 0 with the sign bit set), of small
// order, or one of the rare points libgcrypt cannot process (see the .cpp).
// Never ends the process, whatever 32 bytes the key holds.
bool Ed25519Verify(const Ed25519PublicKey& pub, ByteView message, ByteView signature);

// ---- X25519 (RFC 7748) -----------------------------------------------------
using X25519Key = std::array<std::uint8_t, 32>;
struct X25519KeyPair {
  X25519Key Priv;
  X25519Key Pub;
};
X25519KeyPair X25519Generate();
X25519Key X25519PublicFromPrivate(const X25519Key& priv);
// The shared secret; an error for an all-zero result (a low-order peer key).
Result<X25519Key> X25519(const X25519Key& priv, const X25519Key& peerPublic);

// ---- AEAD ------------------------------------------------------------------
// AES-256-GCM with a 32-byte key, a 12-byte nonce and a 16-byte tag appended
// to the output. ErrInvalidSize for another key or nonce length;
// ErrAuthFailed when the tag does not match (or sealed is shorter than one).
Result<Bytes> Aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
Result<Bytes> Aes256GcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);

// Reusable AES-256-GCM context for a transport direction (key set once; each
// call sets its own nonce, so a failed open leaves the context usable).
class Aes256Gcm {
 public:
  static Result<Aes256Gcm> Create(ByteView key);
  static constexpr std::size_t NonceSize = 12;  // bytes
  static constexpr std::size_t TagSize = 16;    // bytes
  ~Aes256Gcm();
  Aes256Gcm(Aes256Gcm&&) noexcept;
  Aes256Gcm& operator=(Aes256Gcm&&) noexcept;
  // Encrypts data in place and writes the 16-byte tag.
  Error Seal(ByteView nonce, ByteView aad, std::span<std::uint8_t> data, std::span<std::uint8_t, 16> tag);
  // Checks the tag and decrypts in place; an error for a bad tag (data then undefined).
  Error Open(ByteView nonce, ByteView aad, std::span<std::uint8_t> data, std::span<const std::uint8_t, 16> tag);

 private:
  Aes256Gcm() = default;
  void* handle_ = nullptr;  // gcry_cipher_hd_t
};

// Raw ChaCha20 (RFC 8439 block function with a 64-bit nonce and 64-bit
// counter, as the SSH chacha20-poly1305@openssh.com construction uses it) and
// Poly1305, for the SSH packet cipher.
class ChaCha20 {
 public:
  // ErrInvalidSize unless the key is 32 bytes.
  static Result<ChaCha20> Create(ByteView key32);
  ~ChaCha20();
  ChaCha20(ChaCha20&&) noexcept;
  ChaCha20& operator=(ChaCha20&&) noexcept;
  // XORs the keystream for (nonce, starting block counter) into data. The
  // nonce goes into the state as 8 big-endian bytes (an SSH sequence number
  // as uint64); the counter occupies state words 12 and 13.
  Error XorStream(std::uint64_t nonce, std::uint64_t counter, std::span<std::uint8_t> data);

 private:
  ChaCha20() = default;
  void* handle_ = nullptr;  // gcry_cipher_hd_t
};
// The one-time Poly1305 authenticator (RFC 8439 2.5) of data under a 32-byte
// key; a key of another length ends the process (a caller's bug).
std::array<std::uint8_t, 16> Poly1305(ByteView key32, ByteView data);

// The SSH chacha20-poly1305@openssh.com packet cipher for one direction: a
// 64-byte key (K_2 main key first, then K_1 header key), the sequence number
// as nonce. Holds its cipher and MAC handles open for its whole life, so a
// packet costs no allocation; not for use by two threads at once.
class ChaChaPoly {
 public:
  // ErrInvalidSize unless the key is 64 bytes.
  static Result<ChaChaPoly> Create(ByteView key64);
  ~ChaChaPoly();
  ChaChaPoly(ChaChaPoly&&) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&&) noexcept;
  static constexpr std::size_t LengthSize = 4;  // bytes
  static constexpr std::size_t TagSize = 16;    // bytes

  // Decrypts only the 4-byte length field.
  Error DecryptLength(std::uint32_t seq, std::span<const std::uint8_t, 4> in, std::span<std::uint8_t, 4> out);
  // packet = length(4) || payload; encrypts in place and writes the 16-byte
  // tag. ErrInvalidSize when packet is shorter than the length field.
  Error Seal(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<std::uint8_t, 16> tag);
  // Verifies the tag over packet (still encrypted, length included), then
  // decrypts in place. ErrAuthFailed leaves packet unchanged.
  Error Open(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<const std::uint8_t, 16> tag);

 private:
  ChaChaPoly() = default;
  void Reset() noexcept;
  void* main_ = nullptr;    // gcry_cipher_hd_t keyed with K_2
  void* header_ = nullptr;  // gcry_cipher_hd_t keyed with K_1
  void* mac_ = nullptr;     // gcry_mac_hd_t, Poly1305, rekeyed per packet
};

// Sentinels.
inline const Error ErrAuthFailed = errors::New("crypto: message authentication failed");
inline const Error ErrLowOrderPoint = errors::New("crypto: x25519 shared secret is zero");
inline const Error ErrInvalidSize = errors::New("crypto: invalid key, nonce or data size");
inline const Error ErrKeyMismatch = errors::New("crypto: ed25519 public key does not match its seed");

}  // namespace kovra::crypto
