// The update descriptor ("latest.json"): the signed description of one
// published release, its strict reading, its canonical signed payload and its
// Ed25519 verification.
//
// The signature covers the canonical payload rebuilt from the parsed fields,
// never the received bytes, so the key order and white space of the received
// JSON do not matter while any change to a signed value does. The release
// signer (tools/kovra-release) builds the payload with the same function.
//
// Thread-safety: values and pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/crypto.h"
#include "selfupdate/version.h"

namespace kovra::selfupdate {

inline constexpr const char* DescriptorSchema = "kovra-zuzi/update-v1";

struct Descriptor {
  std::string Schema;       // "schema"
  std::string Version;      // "version", four-part text
  std::int64_t Size = 0;    // "size", bytes of the executable
  std::string SHA256;       // "sha256", 64 lowercase hex characters
  std::string URL;          // "url", https download address
  std::string PublishedAt;  // "published_at", RFC 3339
  std::string Signature;    // "signature", standard base64 of 64 bytes

  // The signed bytes: the fields without the signature as compact JSON in
  // the order schema, version, size, sha256, url, published_at. Fails with
  // the first field rule that does not hold.
  Result<std::string> CanonicalPayload() const;

  // Checks the key length (ErrNotConfigured), every field rule and the pure
  // Ed25519 signature over the canonical payload. A mismatch is ErrSignature
  // itself.
  [[nodiscard]] Error Verify(std::span<const std::uint8_t> publicKey) const;

  // ParseVersion of the Version field.
  Result<selfupdate::Version> VerifiedVersion() const;
};

// A validated, not yet verified descriptor from raw bytes: at most
// MaxDescriptorSize bytes (checked before decoding), exactly one JSON object
// with only the seven keys (matched without regard to letter case, the last of
// repeated keys wins, null leaves a field empty), an integer "size", nothing
// but white space after it, and every field rule.
Result<Descriptor> ParseDescriptor(std::string_view data);

// The field rules without the signature, first failure wins.
[[nodiscard]] Error ValidateCommonFields(const Descriptor& d);
// ValidateCommonFields, then the signature must be 64 bytes of standard base64.
[[nodiscard]] Error ValidateFields(const Descriptor& d);
// An https URL with a host, no credentials, query or fragment, path ending in ".exe".
[[nodiscard]] Error ValidateExecutableURL(std::string_view raw);

// Whether an executable of `size` bytes with the given SHA-256 (lowercase
// hex) is the one d describes: a size other than the signed one matches
// ErrSize ("downloaded %d bytes, signed size %d"), a hash other than the
// signed one ErrHash ("sha256 %s, signed sha256 %s"; compared in constant
// time).
[[nodiscard]] Error CheckExecutable(const Descriptor& d, std::int64_t size, std::string_view sha256Hex);

// For the release signer: signs d's canonical payload with the release key
// and stores the signature (standard base64) in d. Fails when a field rule
// does not hold, so nothing unverifiable is ever signed.
[[nodiscard]] Error SignDescriptor(Descriptor& d, const crypto::Ed25519PrivateKey& privateKey);
// The published form: the payload keys in canonical order, then "signature".
Result<std::string> EncodeDescriptor(const Descriptor& d);

}  // namespace kovra::selfupdate
