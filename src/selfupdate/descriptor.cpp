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

constexpr std::size_t SHA256HexLength = 64;
constexpr std::size_t SignatureLength = 64;

// True when lowering s would leave it unchanged: valid UTF-8 (lowering
// rewrites invalid bytes as U+FFFD) without a capital or titlecase letter,
// ASCII or not. Other non-hex characters are left to the hex check.
bool IsLowerStable(std::string_view s) {
  if (!utf8::Valid(s)) return false;
  while (!s.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(s);
    if (unicode::ChangesWhenLowercased(d.Rune)) return false;
    s.remove_prefix(d.Size);
  }
  return true;
}

bool EndsWithFold(std::string_view s, std::string_view suffix) {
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
Result<crypto::Ed25519Signature> DecodeSignature(std::string_view text) {
  auto bytes = base64::Decode(text, base64::Std);
  if (!bytes || bytes->size() != SignatureLength) {
    return Fail(Errorf("%w: signature must be 64 base64-encoded bytes", ErrSignature));
  }
  crypto::Ed25519Signature sig{};
  std::copy(bytes->begin(), bytes->end(), sig.begin());
  return sig;
}

}  // namespace

Error ValidateExecutableURL(std::string_view raw) {
  auto url = ParseURL(raw);
  if (!url || url->Scheme != "https" || url->Host.empty()) {
    return errors::New("selfupdate: descriptor url must be an absolute https:// URL");
  }
  if (url->HasUser || !url->RawQuery.empty() || url->ForceQuery || url->HasFragment) {
    return errors::New("selfupdate: descriptor url must not contain credentials, a query or a fragment");
  }
  if (!EndsWithFold(url->Path, ".exe")) {
    return errors::New("selfupdate: descriptor url must point to an .exe file");
  }
  return {};
}

Error ValidateCommonFields(const Descriptor& d) {
  if (d.Schema != DescriptorSchema) return Errorf("%w: got %q", ErrSchema, d.Schema);
  if (auto version = ParseVersion(d.Version); !version) {
    return Errorf("selfupdate: descriptor version is invalid: %w", version.error());
  }
  if (d.Size < 1 || d.Size > MaxExecutableSize) {
    return Errorf("%w: descriptor executable size %d", ErrSize, d.Size);
  }
  if (d.SHA256.size() != SHA256HexLength || !IsLowerStable(d.SHA256)) {
    return errors::New("selfupdate: descriptor sha256 must be 64 lowercase hex characters");
  }
  if (!hex::Decode(d.SHA256)) return errors::New("selfupdate: descriptor sha256 is not hex");
  if (Error err = ValidateExecutableURL(d.URL)) return err;
  if (!ParseRFC3339(d.PublishedAt)) {
    return errors::New("selfupdate: descriptor published_at is not RFC3339");
  }
  return {};
}

Error ValidateFields(const Descriptor& d) {
  if (Error err = ValidateCommonFields(d)) return err;
  if (d.Signature.empty()) return Errorf("%w: signature is missing", ErrSignature);
  if (auto sig = DecodeSignature(d.Signature); !sig) return sig.error();
  return {};
}

Result<Descriptor> ParseDescriptor(std::string_view data) {
  // The bound comes before any decoding, so an oversized body costs nothing.
  if (data.empty() || data.size() > static_cast<std::size_t>(MaxDescriptorSize)) {
    return Fail(Errorf("%w: descriptor is empty or larger than %d bytes", ErrSize, MaxDescriptorSize));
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
  if (Error err = json::DecodeObject(data, fields)) {
    if (errors::Is(err, json::ErrTrailingData)) {
      return Fail(errors::New("selfupdate: descriptor has trailing data"));
    }
    return Fail(Errorf("selfupdate: descriptor JSON is invalid: %w", err));
  }
  if (Error err = ValidateFields(d)) return Fail(err);
  return d;
}

Result<std::string> Descriptor::CanonicalPayload() const {
  if (Error err = ValidateCommonFields(*this)) return Fail(err);
  json::Writer w;
  w.BeginObject()
      .Field("schema", Schema)
      .Field("version", Version)
      .Field("size", Size)
      .Field("sha256", SHA256)
      .Field("url", URL)
      .Field("published_at", PublishedAt)
      .EndObject();
  return w.Finish();
}

Error Descriptor::Verify(std::span<const std::uint8_t> publicKey) const {
  crypto::Ed25519PublicKey key{};
  if (publicKey.size() != key.size()) {
    return Errorf("%w: pinned public key is not Ed25519", ErrNotConfigured);
  }
  std::copy(publicKey.begin(), publicKey.end(), key.begin());
  if (Error err = ValidateFields(*this)) return err;
  auto payload = CanonicalPayload();
  if (!payload) return payload.error();
  auto sig = DecodeSignature(Signature);
  if (!sig) return sig.error();
  if (!crypto::Ed25519Verify(key, crypto::View(*payload), *sig)) return ErrSignature;
  return {};
}

Result<selfupdate::Version> Descriptor::VerifiedVersion() const { return ParseVersion(Version); }

Error CheckExecutable(const Descriptor& d, std::int64_t size, std::string_view sha256Hex) {
  if (size != d.Size) return Errorf("%w: downloaded %d bytes, signed size %d", ErrSize, size, d.Size);
  if (!crypto::ConstantTimeEqual(crypto::View(sha256Hex), crypto::View(d.SHA256))) {
    return Errorf("%w: sha256 %s, signed sha256 %s", ErrHash, sha256Hex, d.SHA256);
  }
  return {};
}

Error SignDescriptor(Descriptor& d, const crypto::Ed25519PrivateKey& privateKey) {
  auto payload = d.CanonicalPayload();
  if (!payload) return payload.error();
  const crypto::Ed25519Signature sig = crypto::Ed25519Sign(privateKey, crypto::View(*payload));
  d.Signature = base64::Encode(std::span<const std::uint8_t>(sig), base64::Std);
  return {};
}

Result<std::string> EncodeDescriptor(const Descriptor& d) {
  json::Writer w;
  w.BeginObject()
      .Field("schema", d.Schema)
      .Field("version", d.Version)
      .Field("size", d.Size)
      .Field("sha256", d.SHA256)
      .Field("url", d.URL)
      .Field("published_at", d.PublishedAt)
      .Field("signature", d.Signature)
      .EndObject();
  return w.Finish();
}

}  // namespace kovra::selfupdate
