/*
 * Builds, signs and verifies invite tokens of the form prefix, base64url JSON payload, '.',
 * base64url Ed25519 signature over InviteSigningInput(payload). SignInvite checks Claims through
 * ValidateClaims before encoding; VerifyInvite checks framing, then the signature, and only then
 * decodes the payload and runs the same ValidateView. Signer and verifier therefore share one rule
 * set. Times are compared in WideTime form, so arbitrary 64-bit second counts from a payload never
 * overflow a nanosecond Time.
 */
#include "session/invite.h"

#include <algorithm>
#include <limits>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace kovra::session {
namespace {

constexpr std::int64_t NanosPerSecond = 1'000'000'000;

// Base64url without padding, strict; CR and LF are skipped because tokens
// travel through mail and terminals that break long lines.
constexpr base64::Encoding TokenEncoding = base64::RawUrl;

// Shared by the payload, the signature and the nonce, so all three follow the same base64url
// rules.
Result<Bytes> DecodePart(std::string_view part) {
  return base64::Decode(part, TokenEncoding, base64::LineBreaks::Skip);
}

// Wraps ErrInviteRejected, so callers can match any refusal with errors::Is whatever the reason
// text.
Error Rejected(std::string_view reason) {
  return Errorf("%w: %s", ErrInviteRejected, reason);
}

// An instant as whole Unix seconds and a nanosecond remainder. Payload times
// are arbitrary 64-bit second counts, far beyond what a nanosecond Time can
// hold, so every time rule is decided in this form and only the accepted
// invite's times are turned into Time.
struct WideTime {
  bool Zero = false;     // "not given"
  std::int64_t Sec = 0;  // floor of the Unix seconds
  std::int64_t Nsec = 0; // 0 <= nsec < 1e9

  // Ignores Zero; every caller rejects a Zero time before comparing.
  friend bool operator<(const WideTime& a, const WideTime& b) {
    return a.Sec != b.Sec ? a.Sec < b.Sec : a.Nsec < b.Nsec;
  }
};

WideTime WideFromTime(Time t) {
  if (t == ZeroTime) return {true, 0, 0};
  const std::int64_t ns = t.time_since_epoch().count();
  // Division truncates toward zero, so ns = -1 first gives sec 0 and nsec -1, and the fix-up turns
  // that into sec -1 and nsec 999999999.
  std::int64_t sec = ns / NanosPerSecond;
  std::int64_t nsec = ns % NanosPerSecond;
  if (nsec < 0) {
    nsec += NanosPerSecond;
    --sec;
  }
  return {false, sec, nsec};
}

// The Unix second of 0001-01-01T00:00:00Z, the instant that issuers written
// in Go treat as "no time": a payload naming it counts as not given.
constexpr std::int64_t UnixOfYearOne = -62135596800;

// Payload times are whole seconds, so the remainder is always 0.
WideTime WideFromUnix(std::int64_t sec) { return {sec == UnixOfYearOne, sec, 0}; }

// The Time of an accepted invite's instant. Verification has put it within
// ten minutes of a representable `now`; anything beyond is pinned to the end
// of the range rather than overflowing.
Time TimeFromUnix(std::int64_t sec) {
  // Integer division gives 9223372036 seconds as the largest count FromUnix can take without
  // overflowing nanoseconds.
  constexpr std::int64_t maxSec = std::numeric_limits<std::int64_t>::max() / NanosPerSecond;
  constexpr std::int64_t minSec = std::numeric_limits<std::int64_t>::min() / NanosPerSecond;
  if (sec > maxSec) return Time::max();
  if (sec < minSec) return Time::min();
  return FromUnix(sec);
}

// The parts of Claims every check needs, with the times in wide form.
struct ClaimView {
  std::string_view Id;
  ByteView Nonce;
  std::string_view Name;
  std::string_view Key;
  // Points at the caller's vector, which must outlive the view.
  const std::vector<Scope>* Scopes;
  WideTime Issued;
  WideTime Expires;
};

Error ValidateView(const ClaimView& c) {
  if (Error err = ValidateInviteID(c.Id)) return err;
  if (c.Nonce.size() != DeviceNonceSize) {
    return Errorf("%w: device nonce must be %d bytes", ErrInviteRejected, DeviceNonceSize);
  }
  if (Error err = ValidateOperatorName(c.Name)) return err;
  if (auto key = ParseOperatorKey(c.Key); !key) return key.error();
  if (auto scopes = ParseScopes(*c.Scopes); !scopes) return scopes.error();
  // Checked before the range test, so an absent time gets its own reason.
  if (c.Issued.Zero || c.Expires.Zero) return Rejected("invite times are required");
  // Rejects times at or before the epoch, which also covers the year-one instant.
  if (c.Issued.Sec <= 0 || c.Expires.Sec <= 0) return Rejected("invite times are out of range");
  // Both second counts are positive here, so their difference cannot wrap.
  if (!(c.Issued < c.Expires)) return Rejected("invite expiry must follow issuance");
  const std::int64_t maxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(MaxInviteLifetime).count();
  const std::int64_t dsec = c.Expires.Sec - c.Issued.Sec;
  // Exactly the maximum is allowed: with equal second gaps, an expiry nanosecond part of 1 against
  // 0 at issuance is one nanosecond too long.
  if (dsec > maxSeconds || (dsec == maxSeconds && c.Expires.Nsec > c.Issued.Nsec)) {
    return Errorf("%w: invite lifetime exceeds %s", ErrInviteRejected, MaxInviteLifetime);
  }
  return Error();
}

// The verifier checks the signature over the bytes it receives, never over a re-encoding, so the
// field order here only has to match the names VerifyInvite decodes.
Result<std::string> EncodePayload(const Claims& claims, std::int64_t iat, std::int64_t exp) {
  json::Writer w;
  w.BeginObject()
      .Field("v", 1)
      .Field("id", claims.InviteID)
      .Field("nonce", base64::Encode(claims.DeviceNonce, TokenEncoding))
      .Field("name", claims.OperatorName)
      .Field("key", claims.OperatorSSHKey)
      .Key("scopes")
      .BeginArray();
  for (const Scope& s : claims.Scopes) w.String(s.Name());
  w.EndArray().Field("iat", iat).Field("exp", exp).EndObject();
  return w.Finish();
}

}  // namespace

// ---- Validators ------------------------------------------------------------

Error ValidateInviteID(std::string_view id) {
  if (id.empty() || id.size() > MaxInviteIDBytes) return Rejected("invite id length");
  for (const char c : id) {
    const auto b = static_cast<unsigned char>(c);
    // The range 0x21–0x7e excludes the space and every byte of a multi-byte UTF-8 sequence.
    if (b < 0x21 || b > 0x7e) return Rejected("invite id must be visible ASCII");
  }
  return Error();
}

Error ValidateOperatorName(std::string_view name) {
  if (name.empty() || name.size() > MaxOperatorNameBytes) return Rejected("operator name length");
  if (!utf8::Valid(name)) return Rejected("operator name is not UTF-8");
  if (strings::TrimSpace(name).size() != name.size()) {
    return Rejected("operator name has surrounding whitespace");
  }
  // The name is already valid UTF-8 here, so each decoded size is at least one and the loop
  // advances.
  for (std::string_view rest = name; !rest.empty();) {
    const utf8::Decoded d = utf8::DecodeRune(rest);
    // IsControl is exactly U+0000-001F and U+007F-009F.
    if (unicode::IsControl(d.Rune) || unicode::IsFormat(d.Rune) ||
        unicode::IsLineSeparator(d.Rune) || unicode::IsParagraphSeparator(d.Rune)) {
      return Rejected("operator name contains invisible or control characters");
    }
    rest.remove_prefix(d.Size);
  }
  return Error();
}

Result<ssh::PublicKey> ParseOperatorKey(std::string_view line) {
  if (line.empty() || line.size() > MaxOperatorKeyBytes) {
    return Fail(Rejected("operator key line length"));
  }
  // Edge white space and any CR or LF inside are refused, so the key must be exactly one line.
  if (strings::TrimSpace(line).size() != line.size() || line.find_first_of("\r\n") != std::string_view::npos) {
    return Fail(Rejected("operator key must be one exact line"));
  }
  auto parsed = ssh::ParseAuthorizedKey(line);
  if (!parsed) return Fail(Rejected("operator key is not an authorized_keys line"));
  if (!parsed->Options.empty()) return Fail(Rejected("operator key options are not allowed"));
  // Anything but white space after the key, including a comment, is refused.
  if (!strings::TrimSpace(parsed->Rest).empty()) return Fail(Rejected("operator key has trailing data"));
  // Certificates and security-key types carry an Ed25519 key too, but come
  // with their own trust rules; only the plain key is an operator's.
  if (parsed->Key.Type() != ssh::KeyEd25519) {
    return Fail(Rejected("operator key must be a plain Ed25519 key"));
  }
  // Confirms the key body really is a 32-byte Ed25519 key, beyond the type name.
  if (!parsed->Key.IsEd25519() || parsed->Key.Ed25519().size() != 32) {
    return Fail(Rejected("operator key type"));
  }
  return parsed->Key;
}

Result<ScopeSet> ParseScopes(const std::vector<Scope>& scopes) {
  if (scopes.empty()) return Fail(Rejected("at least one scope is required"));
  ScopeSet set;
  for (const Scope& s : scopes) {
    // BitOf yields 0 for an unknown name.
    const std::uint8_t bit = ScopeSet::BitOf(s);
    if (bit == 0) return Fail(Errorf("%w: unknown scope %q", ErrInviteRejected, s.Name()));
    // Duplicates are refused, not merged: ["a","a"] fails on the second entry.
    if (set.Has(s)) return Fail(Errorf("%w: duplicate scope %q", ErrInviteRejected, s.Name()));
    set.Add(s);
  }
  return set;
}

Error ValidateClaims(const Claims& claims) {
  // Goes through WideFromTime, so a ZeroTime field counts as not given.
  return ValidateView({claims.InviteID, claims.DeviceNonce, claims.OperatorName,
                       claims.OperatorSSHKey, &claims.Scopes, WideFromTime(claims.IssuedAt),
                       WideFromTime(claims.ExpiresAt)});
}

// ---- Nonce, signing input --------------------------------------------------

Result<Bytes> NewDeviceNonce() {
  // Initialization has to succeed before random bytes are drawn.
  if (Error err = crypto::Init()) return Fail(Errorf("session: generate device nonce: %w", err));
  return crypto::RandomBytes(DeviceNonceSize);
}

// Layout: the context, one zero byte, the payload length as 8 big-endian bytes, then the payload;
// a 300-byte payload gets length bytes 00 00 00 00 00 00 01 2C and a total of head + 309 bytes.
// The separator and length keep context and payload from running together.
Bytes InviteSigningInput(std::string_view payload) {
  // Sized once and filled by index: g++ 12 misreads reserve-then-insert at
  // -O3 as an overflowing copy.
  const std::size_t head = InviteSigningContext.size();
  Bytes out(head + 9 + payload.size());
  std::copy(InviteSigningContext.begin(), InviteSigningContext.end(), out.begin());
  out[head] = 0;
  const auto n = static_cast<std::uint64_t>(payload.size());
  for (std::size_t i = 0; i < 8; ++i) {
    out[head + 1 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  }
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(head + 9));
  return out;
}

// ---- Signing ---------------------------------------------------------------

Result<std::string> SignInvite(ByteView issuerPrivateKey, const Claims& claims) {
  crypto::Ed25519PrivateKey priv;
  // The size is checked before copying into the fixed-size array.
  if (issuerPrivateKey.size() != priv.size()) {
    return Fail(Rejected("issuer private key must be Ed25519"));
  }
  if (Error err = ValidateClaims(claims)) return Fail(err);
  const std::int64_t iat = ToUnix(claims.IssuedAt);
  const std::int64_t exp = ToUnix(claims.ExpiresAt);
  // ValidateClaims compares with nanoseconds, but the payload holds whole seconds; issued 10.2 s
  // and expiry 10.8 s pass it yet both become 10 here.
  if (iat >= exp) return Fail(Rejected("invite lifetime is below one second"));

  auto payload = EncodePayload(claims, iat, exp);
  if (!payload) return Fail(Errorf("session: encode invite: %w", payload.error()));
  // The same payload limit VerifyInvite applies to the decoded payload, so a signed token stays
  // verifiable.
  if (payload->size() > MaxInvitePayloadBytes) return Fail(Rejected("invite payload is oversized"));

  std::copy(issuerPrivateKey.begin(), issuerPrivateKey.end(), priv.begin());
  const crypto::Ed25519Signature sig = crypto::Ed25519Sign(priv, InviteSigningInput(*payload));
  // The key copy is wiped as soon as the signature exists.
  crypto::Wipe(priv);

  std::string token(InviteTokenPrefix);
  token += base64::Encode(*payload, TokenEncoding);
  token += '.';
  token += base64::Encode(sig, TokenEncoding);
  if (token.size() > MaxInviteTokenBytes) return Fail(Rejected("invite token is oversized"));
  return token;
}

// ---- Verification ----------------------------------------------------------

Result<Invite> VerifyInvite(ByteView pinnedIssuerKey, std::string_view token,
                            ByteView expectedNonce, Time now) {
  crypto::Ed25519PublicKey pinned;
  if (pinnedIssuerKey.size() != pinned.size()) {
    return Fail(Rejected("pinned issuer key must be Ed25519"));
  }
  std::copy(pinnedIssuerKey.begin(), pinnedIssuerKey.end(), pinned.begin());
  if (expectedNonce.size() != DeviceNonceSize) {
    return Fail(Errorf("%w: expected device nonce must be %d bytes", ErrInviteRejected,
                       DeviceNonceSize));
  }
  // A zero now means the system clock.
  if (now == ZeroTime) now = SystemClock().Now();

  // Framing, before anything is decoded.
  if (token.empty() || token.size() > MaxInviteTokenBytes) return Fail(Rejected("invite token length"));
  if (!token.starts_with(InviteTokenPrefix)) return Fail(Rejected("token prefix"));
  const std::string_view rest = token.substr(InviteTokenPrefix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return Fail(Rejected("token framing"));
  const std::string_view payloadPart = rest.substr(0, dot);
  const std::string_view sigPart = rest.substr(dot + 1);
  // After the prefix there must be exactly one dot, with a non-empty part on each side.
  if (payloadPart.empty() || sigPart.empty() || sigPart.find('.') != std::string_view::npos) {
    return Fail(Rejected("token framing"));
  }

  auto payloadBytes = DecodePart(payloadPart);
  if (!payloadBytes || payloadBytes->empty() || payloadBytes->size() > MaxInvitePayloadBytes) {
    return Fail(Rejected("token payload"));
  }
  auto sig = DecodePart(sigPart);
  // The signature must decode to exactly Ed25519's signature size.
  if (!sig || sig->size() != crypto::Ed25519Signature().size()) {
    return Fail(Rejected("token signature framing"));
  }
  const std::string_view payload(reinterpret_cast<const char*>(payloadBytes->data()),
                                 payloadBytes->size());
  // Nothing in the payload is looked at before the signature holds.
  if (!crypto::Ed25519Verify(pinned, InviteSigningInput(payload), *sig)) {
    return Fail(Rejected("signature"));
  }

  std::int64_t version = 0;
  std::string id, nonceText, name, key;
  std::vector<std::string> scopeNames;
  std::int64_t iat = 0, exp = 0;
  const json::Fields fields{
      {"v", version},        {"id", id},   {"nonce", nonceText}, {"name", name},
      {"key", key},          {"scopes", scopeNames}, {"iat", iat}, {"exp", exp},
  };
  if (Error err = json::DecodeObject(payload, fields)) {
    // Trailing data gets its own reason; every other decode failure reads as an encoding error.
    if (errors::Is(err, json::ErrTrailingData)) return Fail(Rejected("trailing payload data"));
    return Fail(Rejected("payload encoding"));
  }
  if (version != 1) return Fail(Rejected("unsupported version"));
  auto nonce = DecodePart(nonceText);
  if (!nonce || nonce->size() != DeviceNonceSize) return Fail(Rejected("device nonce encoding"));

  // Unknown names pass into Scope here and are refused by ParseScopes inside ValidateView.
  const std::vector<Scope> scopes(scopeNames.begin(), scopeNames.end());
  // A payload time equal to the year-one instant is marked not given, so it fails as "invite times
  // are required".
  const WideTime issued = WideFromUnix(iat);
  const WideTime expires = WideFromUnix(exp);
  if (Error err = ValidateView({id, *nonce, name, key, &scopes, issued, expires})) return Fail(err);

  // A constant-time comparison, so timing does not depend on how many nonce bytes match.
  if (!crypto::ConstantTimeEqual(*nonce, expectedNonce)) {
    return Fail(Rejected("invite is not bound to this launch"));
  }
  WideTime lead = WideFromTime(now);
  // Issuance may be up to MaxIssuerClockLead ahead of now: with now at second 1000 and a lead of L
  // seconds, issued seconds up to 1000 + L pass.
  lead.Sec += std::chrono::duration_cast<std::chrono::seconds>(MaxIssuerClockLead).count();
  if (lead < issued) return Fail(Rejected("invite is issued in the future"));
  // Expiry equal to now already counts as expired.
  if (!(WideFromTime(now) < expires)) return Fail(ErrInviteExpired);

  // Run again for their values; ValidateView has already applied the same checks.
  auto operatorKey = ParseOperatorKey(key);
  auto set = ParseScopes(scopes);
  if (!operatorKey) return Fail(operatorKey.error());
  if (!set) return Fail(set.error());

  Invite invite;
  invite.Info.ID = std::move(id);
  invite.Info.OperatorName = std::move(name);
  invite.Info.OperatorKeyFingerprint = ssh::FingerprintSHA256(*operatorKey);
  invite.Info.Scopes = set->List();
  // TimeFromUnix pins any value past the nanosecond range to its end.
  invite.Info.IssuedAt = TimeFromUnix(iat);
  invite.Info.ExpiresAt = TimeFromUnix(exp);
  invite.OperatorKey = std::move(*operatorKey);
  invite.Scopes = *set;
  return invite;
}

}  // namespace kovra::session
