// SSH public keys, signers, authorized_keys lines and fingerprints.
//
// Only Ed25519 keys can sign or verify here. Other key types (RSA, DSA,
// ECDSA, security keys, certificates) are parsed far enough to know their
// type, so that callers can refuse them by type instead of misreading them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/crypto.h"
#include "ssh/buffer.h"

namespace kovra::ssh {

inline constexpr std::string_view KeyEd25519 = "ssh-ed25519";
inline constexpr std::string_view KeyRSA = "ssh-rsa";

inline const Error ErrUnknownKeyType = errors::New("ssh: unknown key type");
inline const Error ErrMalformedKey = errors::New("ssh: malformed public key");
inline const Error ErrNoKeyFound = errors::New("ssh: no key found");
inline const Error ErrBadSignature = errors::New("ssh: signature verification failed");
inline const Error ErrKeyCannotVerify = errors::New("ssh: key type cannot verify signatures here");

// A public key: its type name and its wire encoding (RFC 4253 section 6.6).
// Immutable; cheap to copy.
class PublicKey {
 public:
  PublicKey() = default;
  // Parses a wire encoding of any type we recognise. An unknown type is
  // ErrUnknownKeyType; a known type with a bad body is ErrMalformedKey.
  static Result<PublicKey> Parse(ByteView wire);
  static PublicKey FromEd25519(const crypto::Ed25519PublicKey& key);

  const std::string& Type() const { return type_; }
  bool empty() const { return type_.empty(); }
  bool IsEd25519() const { return type_ == KeyEd25519; }
  ByteView Marshal() const { return wire_; }
  // The 32 raw bytes of an Ed25519 key (all zero for other types).
  const crypto::Ed25519PublicKey& Ed25519() const { return ed_; }

  // Checks a signature blob (string format, string signature) over data.
  // Only "ssh-ed25519" keys with "ssh-ed25519" signatures can pass.
  Error Verify(ByteView data, ByteView signatureBlob) const;

 private:
  std::string type_;
  Bytes wire_;
  crypto::Ed25519PublicKey ed_{};
};

// Compares two keys' wire encodings over their whole length without early exit.
bool SameKey(const PublicKey& a, const PublicKey& b);

// "SHA256:" followed by the unpadded standard base64 of the SHA-256 of the
// key's wire encoding, as OpenSSH prints it.
std::string FingerprintSHA256(const PublicKey& key);

// "type base64" and, when comment is not empty, a blank and the comment. No
// line feed.
std::string AuthorizedKeyLine(const PublicKey& key, std::string_view comment = {});

// Something that signs for a public key. Thread-safe.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual const ssh::PublicKey& PublicKey() const = 0;
  // The signature blob: string format name, string signature bytes.
  virtual Result<Bytes> Sign(ByteView data) const = 0;
};

// An Ed25519 signer over a copy of the key pair (wiped when destroyed).
std::shared_ptr<const Signer> NewEd25519Signer(const crypto::Ed25519KeyPair& pair);
// A fresh random Ed25519 key.
std::shared_ptr<const Signer> GenerateEd25519Signer();

// One parsed authorized_keys line.
struct AuthorizedKey {
  std::vector<std::string> Options;  // as written, quotes kept, in order
  std::string Type;                  // the key-type field of the line
  PublicKey Key;
  std::string Comment;  // the rest of the line after the key, trimmed
  std::string Rest;     // everything after the first key line
};

// Parses the first key line of `in`. Blank lines and lines starting with '#'
// before it are skipped; the first other line must be a key line:
// [options] type base64 [comment]. Options are recognised when the line does
// not start with a known key type. The type field must name the same type as
// the encoded key. ErrNoKeyFound when there is no key line at all.
Result<AuthorizedKey> ParseAuthorizedKey(std::string_view in);

}  // namespace kovra::ssh
