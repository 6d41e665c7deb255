#include "selfupdate/descriptor.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "crypto/crypto.h"
#include "selfupdate/config.h"
#include "selfupdate/errors.h"
#include "selfupdate/url.h"

namespace kovra::selfupdate {
namespace {

constexpr std::size_t kSHA256HexLength = 64;
constexpr std::size_t kSignatureLength = 64;

// True when lowering s would leave it unchanged: valid UTF-8 (lowering
// rewrites invalid bytes as U+FFFD) without a capital or titlecase letter,
// ASCII or not. Other non-hex characters are left to the hex check.
bool isLowerStable(std::string_view s) {
  if (!utf8::valid(s)) return false;
  while (!s.empty()) {
    const utf8::Decoded d = utf8::decodeRune(s);
    if (unicode::changesWhenLowercased(d.rune)) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// The signature's bytes, strictly decoded (canonical standard base64 only).
Result<crypto::Ed25519Signature> decodeSignature(std::string_view text) {
  auto bytes = base64::decode(text, base64::Std);
  if (!bytes || bytes->size() != kSignatureLength) {
    return fail(errorf("%w: signature must be 64 base64-encoded bytes", ErrSignature));
  }
  crypto::Ed25519Signature sig{};
  std::copy(bytes->begin(), bytes->end(), sig.begin());
  return sig;
}

}  // namespace

Error validateExecutableURL(std::string_view raw) {
  auto url = parseURL(raw);
  if (!url || url->Scheme != "https" || url->Host.empty()) {
    return errors::New("selfupdate: descriptor url must be an absolute https:// URL");
  }
  if (url->HasUser || !url->RawQuery.empty() || url->ForceQuery || url->HasFragment) {
    return errors::New("selfupdate: descriptor url must not contain credentials, a query or a fragment");
  }
  if (!endsWithFold(url->Path, ".exe")) {
    return errors::New("selfupdate: descriptor url must point to an .exe file");
  }
  return {};
}

Error validateCommonFields(const Descriptor& d) {
  if (d.Schema != DescriptorSchema) return errorf("%w: got %q", ErrSchema, d.Schema);
  if (auto version = ParseVersion(d.Version); !version) {
    return errorf("selfupdate: descriptor version is invalid: %w", version.error());
  }
  if (d.Size < 1 || d.Size > MaxExecutableSize) {
    return errorf("%w: descriptor executable size %d", ErrSize, d.Size);
  }
  if (d.SHA256.size() != kSHA256HexLength || !isLowerStable(d.SHA256)) {
    return errors::New("selfupdate: descriptor sha256 must be 64 lowercase hex characters");
  }
  if (!hex::decode(d.SHA256)) return errors::New("selfupdate: descriptor sha256 is not hex");
  if (Error err = validateExecutableURL(d.URL)) return err;
  if (!parseRFC3339(d.PublishedAt)) {
    return errors::New("selfupdate: descriptor published_at is not RFC3339");
  }
  return {};
}

Error validateFields(const Descriptor& d) {
  if (Error err = validateCommonFields(d)) return err;
  if (d.Signature.empty()) return errorf("%w: signature is missing", ErrSignature);
  if (auto sig = decodeSignature(d.Signature); !sig) return sig.error();
  return {};
}

Result<Descriptor> ParseDescriptor(std::string_view data) {
  // The bound comes before any decoding, so an oversized body costs nothing.
  if (data.empty() || data.size() > static_cast<std::size_t>(MaxDescriptorSize)) {
    return fail(errorf("%w: descriptor is empty or larger than %d bytes", ErrSize, MaxDescriptorSize));
  }
  Descriptor d;
  const json::Fields fields{
      {"schema", d.Schema},
      {"version", d.Version},
      {"size", d.Size},
      {"sha256", d.SHA256},
      {"url", d.URL},
      {"published_at", d.PublishedAt},
      {"signature", d.Signature},
  };
  if (Error err = json::decodeObject(data, fields)) {
    if (errors::is(err, json::ErrTrailingData)) {
      return fail(errors::New("selfupdate: descriptor has trailing data"));
    }
    return fail(errorf("selfupdate: descriptor JSON is invalid: %w", err));
  }
  if (Error err = validateFields(d)) return fail(err);
  return d;
}

Result<std::string> Descriptor::CanonicalPayload() const {
  if (Error err = validateCommonFields(*this)) return fail(err);
  json::Writer w;
  w.beginObject()
      .field("schema", Schema)
      .field("version", Version)
      .field("size", Size)
      .field("sha256", SHA256)
      .field("url", URL)
      .field("published_at", PublishedAt)
      .endObject();
  return w.finish();
}

Error Descriptor::Verify(std::span<const std::uint8_t> publicKey) const {
  crypto::Ed25519PublicKey key{};
  if (publicKey.size() != key.size()) {
    return errorf("%w: pinned public key is not Ed25519", ErrNotConfigured);
  }
  std::copy(publicKey.begin(), publicKey.end(), key.begin());
  if (Error err = validateFields(*this)) return err;
  auto payload = CanonicalPayload();
  if (!payload) return payload.error();
  auto sig = decodeSignature(Signature);
  if (!sig) return sig.error();
  if (!crypto::ed25519Verify(key, crypto::view(*payload), *sig)) return ErrSignature;
  return {};
}

Result<selfupdate::Version> Descriptor::VerifiedVersion() const { return ParseVersion(Version); }

Error checkExecutable(const Descriptor& d, std::int64_t size, std::string_view sha256Hex) {
  if (size != d.Size) return errorf("%w: downloaded %d bytes, signed size %d", ErrSize, size, d.Size);
  if (!crypto::constantTimeEqual(crypto::view(sha256Hex), crypto::view(d.SHA256))) {
    return errorf("%w: sha256 %s, signed sha256 %s", ErrHash, sha256Hex, d.SHA256);
  }
  return {};
}

Error SignDescriptor(Descriptor& d, const crypto::Ed25519PrivateKey& privateKey) {
  auto payload = d.CanonicalPayload();
  if (!payload) return payload.error();
  const crypto::Ed25519Signature sig = crypto::ed25519Sign(privateKey, crypto::view(*payload));
  d.Signature = base64::encode(std::span<const std::uint8_t>(sig), base64::Std);
  return {};
}

Result<std::string> EncodeDescriptor(const Descriptor& d) {
  json::Writer w;
  w.beginObject()
      .field("schema", d.Schema)
      .field("version", d.Version)
      .field("size", d.Size)
      .field("sha256", d.SHA256)
      .field("url", d.URL)
      .field("published_at", d.PublishedAt)
      .field("signature", d.Signature)
      .endObject();
  return w.finish();
}

}  // namespace kovra::selfupdate
