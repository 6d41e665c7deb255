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

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Base64url without padding, strict; CR and LF are skipped because tokens
// travel through mail and terminals that break long lines.
constexpr base64::Encoding kTokenEncoding = base64::RawUrl;

Result<Bytes> decodePart(std::string_view part) {
  return base64::decode(part, kTokenEncoding, base64::LineBreaks::Skip);
}

Error rejected(std::string_view reason) {
  return errorf("%w: %s", ErrInviteRejected, reason);
}

// An instant as whole Unix seconds and a nanosecond remainder. Payload times
// are arbitrary 64-bit second counts, far beyond what a nanosecond Time can
// hold, so every time rule is decided in this form and only the accepted
// invite's times are turned into Time.
struct wideTime {
  bool zero = false;     // "not given"
  std::int64_t sec = 0;  // floor of the Unix seconds
  std::int64_t nsec = 0; // 0 <= nsec < 1e9

  friend bool operator<(const wideTime& a, const wideTime& b) {
    return a.sec != b.sec ? a.sec < b.sec : a.nsec < b.nsec;
  }
};

wideTime wideFromTime(Time t) {
  if (t == ZeroTime) return {true, 0, 0};
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t sec = ns / kNanosPerSecond;
  std::int64_t nsec = ns % kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  }
  return {false, sec, nsec};
}

// The Unix second of 0001-01-01T00:00:00Z, the instant that issuers written
// in Go treat as "no time": a payload naming it counts as not given.
constexpr std::int64_t kUnixOfYearOne = -62135596800;

wideTime wideFromUnix(std::int64_t sec) { return {sec == kUnixOfYearOne, sec, 0}; }

// The Time of an accepted invite's instant. Verification has put it within
// ten minutes of a representable `now`; anything beyond is pinned to the end
// of the range rather than overflowing.
Time timeFromUnix(std::int64_t sec) {
  constexpr std::int64_t maxSec = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond;
  constexpr std::int64_t minSec = std::numeric_limits<std::int64_t>::min() / kNanosPerSecond;
  if (sec > maxSec) return Time::max();
  if (sec < minSec) return Time::min();
  return fromUnix(sec);
}

// The parts of Claims every check needs, with the times in wide form.
struct claimView {
  std::string_view id;
  ByteView nonce;
  std::string_view name;
  std::string_view key;
  const std::vector<Scope>* scopes;
  wideTime issued;
  wideTime expires;
};

Error validateView(const claimView& c) {
  if (Error err = validateInviteID(c.id)) return err;
  if (c.nonce.size() != DeviceNonceSize) {
    return errorf("%w: device nonce must be %d bytes", ErrInviteRejected, DeviceNonceSize);
  }
  if (Error err = validateOperatorName(c.name)) return err;
  if (auto key = parseOperatorKey(c.key); !key) return key.error();
  if (auto scopes = parseScopes(*c.scopes); !scopes) return scopes.error();
  if (c.issued.zero || c.expires.zero) return rejected("invite times are required");
  if (c.issued.sec <= 0 || c.expires.sec <= 0) return rejected("invite times are out of range");
  // Both second counts are positive here, so their difference cannot wrap.
  if (!(c.issued < c.expires)) return rejected("invite expiry must follow issuance");
  const std::int64_t maxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(MaxInviteLifetime).count();
  const std::int64_t dsec = c.expires.sec - c.issued.sec;
  if (dsec > maxSeconds || (dsec == maxSeconds && c.expires.nsec > c.issued.nsec)) {
    return errorf("%w: invite lifetime exceeds %s", ErrInviteRejected, MaxInviteLifetime);
  }
  return Error();
}

Result<std::string> encodePayload(const Claims& claims, std::int64_t iat, std::int64_t exp) {
  json::Writer w;
  w.beginObject()
      .field("v", 1)
      .field("id", claims.InviteID)
      .field("nonce", base64::encode(claims.DeviceNonce, kTokenEncoding))
      .field("name", claims.OperatorName)
      .field("key", claims.OperatorSSHKey)
      .key("scopes")
      .beginArray();
  for (const Scope& s : claims.Scopes) w.string(s.name());
  w.endArray().field("iat", iat).field("exp", exp).endObject();
  return w.finish();
}

}  // namespace

// ---- Validators ------------------------------------------------------------

Error validateInviteID(std::string_view id) {
  if (id.empty() || id.size() > MaxInviteIDBytes) return rejected("invite id length");
  for (const char c : id) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7e) return rejected("invite id must be visible ASCII");
  }
  return Error();
}

Error validateOperatorName(std::string_view name) {
  if (name.empty() || name.size() > MaxOperatorNameBytes) return rejected("operator name length");
  if (!utf8::valid(name)) return rejected("operator name is not UTF-8");
  if (strings::trimSpace(name).size() != name.size()) {
    return rejected("operator name has surrounding whitespace");
  }
  for (std::string_view rest = name; !rest.empty();) {
    const utf8::Decoded d = utf8::decodeRune(rest);
    // isControl is exactly U+0000-001F and U+007F-009F.
    if (unicode::isControl(d.rune) || unicode::isFormat(d.rune) ||
        unicode::isLineSeparator(d.rune) || unicode::isParagraphSeparator(d.rune)) {
      return rejected("operator name contains invisible or control characters");
    }
    rest.remove_prefix(d.size);
  }
  return Error();
}

Result<ssh::PublicKey> parseOperatorKey(std::string_view line) {
  if (line.empty() || line.size() > MaxOperatorKeyBytes) {
    return fail(rejected("operator key line length"));
  }
  if (strings::trimSpace(line).size() != line.size() || line.find_first_of("\r\n") != std::string_view::npos) {
    return fail(rejected("operator key must be one exact line"));
  }
  auto parsed = ssh::parseAuthorizedKey(line);
  if (!parsed) return fail(rejected("operator key is not an authorized_keys line"));
  if (!parsed->options.empty()) return fail(rejected("operator key options are not allowed"));
  if (!strings::trimSpace(parsed->rest).empty()) return fail(rejected("operator key has trailing data"));
  // Certificates and security-key types carry an Ed25519 key too, but come
  // with their own trust rules; only the plain key is an operator's.
  if (parsed->key.type() != ssh::KeyEd25519) {
    return fail(rejected("operator key must be a plain Ed25519 key"));
  }
  if (!parsed->key.isEd25519() || parsed->key.ed25519().size() != 32) {
    return fail(rejected("operator key type"));
  }
  return parsed->key;
}

Result<ScopeSet> parseScopes(const std::vector<Scope>& scopes) {
  if (scopes.empty()) return fail(rejected("at least one scope is required"));
  ScopeSet set;
  for (const Scope& s : scopes) {
    const std::uint8_t bit = ScopeSet::bitOf(s);
    if (bit == 0) return fail(errorf("%w: unknown scope %q", ErrInviteRejected, s.name()));
    if (set.has(s)) return fail(errorf("%w: duplicate scope %q", ErrInviteRejected, s.name()));
    set.add(s);
  }
  return set;
}

Error validateClaims(const Claims& claims) {
  return validateView({claims.InviteID, claims.DeviceNonce, claims.OperatorName,
                       claims.OperatorSSHKey, &claims.Scopes, wideFromTime(claims.IssuedAt),
                       wideFromTime(claims.ExpiresAt)});
}

// ---- Nonce, signing input --------------------------------------------------

Result<Bytes> NewDeviceNonce() {
  if (Error err = crypto::init()) return fail(errorf("session: generate device nonce: %w", err));
  return crypto::randomBytes(DeviceNonceSize);
}

Bytes inviteSigningInput(std::string_view payload) {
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
  if (issuerPrivateKey.size() != priv.size()) {
    return fail(rejected("issuer private key must be Ed25519"));
  }
  if (Error err = validateClaims(claims)) return fail(err);
  const std::int64_t iat = toUnix(claims.IssuedAt);
  const std::int64_t exp = toUnix(claims.ExpiresAt);
  if (iat >= exp) return fail(rejected("invite lifetime is below one second"));

  auto payload = encodePayload(claims, iat, exp);
  if (!payload) return fail(errorf("session: encode invite: %w", payload.error()));
  if (payload->size() > MaxInvitePayloadBytes) return fail(rejected("invite payload is oversized"));

  std::copy(issuerPrivateKey.begin(), issuerPrivateKey.end(), priv.begin());
  const crypto::Ed25519Signature sig = crypto::ed25519Sign(priv, inviteSigningInput(*payload));
  crypto::wipe(priv);

  std::string token(InviteTokenPrefix);
  token += base64::encode(*payload, kTokenEncoding);
  token += '.';
  token += base64::encode(sig, kTokenEncoding);
  if (token.size() > MaxInviteTokenBytes) return fail(rejected("invite token is oversized"));
  return token;
}

// ---- Verification ----------------------------------------------------------

Result<Invite> VerifyInvite(ByteView pinnedIssuerKey, std::string_view token,
                            ByteView expectedNonce, Time now) {
  crypto::Ed25519PublicKey pinned;
  if (pinnedIssuerKey.size() != pinned.size()) {
    return fail(rejected("pinned issuer key must be Ed25519"));
  }
  std::copy(pinnedIssuerKey.begin(), pinnedIssuerKey.end(), pinned.begin());
  if (expectedNonce.size() != DeviceNonceSize) {
    return fail(errorf("%w: expected device nonce must be %d bytes", ErrInviteRejected,
                       DeviceNonceSize));
  }
  if (now == ZeroTime) now = realClock().now();

  // Framing, before anything is decoded.
  if (token.empty() || token.size() > MaxInviteTokenBytes) return fail(rejected("invite token length"));
  if (!token.starts_with(InviteTokenPrefix)) return fail(rejected("token prefix"));
  const std::string_view rest = token.substr(InviteTokenPrefix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return fail(rejected("token framing"));
  const std::string_view payloadPart = rest.substr(0, dot);
  const std::string_view sigPart = rest.substr(dot + 1);
  if (payloadPart.empty() || sigPart.empty() || sigPart.find('.') != std::string_view::npos) {
    return fail(rejected("token framing"));
  }

  auto payloadBytes = decodePart(payloadPart);
  if (!payloadBytes || payloadBytes->empty() || payloadBytes->size() > MaxInvitePayloadBytes) {
    return fail(rejected("token payload"));
  }
  auto sig = decodePart(sigPart);
  if (!sig || sig->size() != crypto::Ed25519Signature().size()) {
    return fail(rejected("token signature framing"));
  }
  const std::string_view payload(reinterpret_cast<const char*>(payloadBytes->data()),
                                 payloadBytes->size());
  // Nothing in the payload is looked at before the signature holds.
  if (!crypto::ed25519Verify(pinned, inviteSigningInput(payload), *sig)) {
    return fail(rejected("signature"));
  }

  std::int64_t version = 0;
  std::string id, nonceText, name, key;
  std::vector<std::string> scopeNames;
  std::int64_t iat = 0, exp = 0;
  const json::Fields fields{
      {"v", version},        {"id", id},   {"nonce", nonceText}, {"name", name},
      {"key", key},          {"scopes", scopeNames}, {"iat", iat}, {"exp", exp},
  };
  if (Error err = json::decodeObject(payload, fields)) {
    if (errors::is(err, json::ErrTrailingData)) return fail(rejected("trailing payload data"));
    return fail(rejected("payload encoding"));
  }
  if (version != 1) return fail(rejected("unsupported version"));
  auto nonce = decodePart(nonceText);
  if (!nonce || nonce->size() != DeviceNonceSize) return fail(rejected("device nonce encoding"));

  const std::vector<Scope> scopes(scopeNames.begin(), scopeNames.end());
  const wideTime issued = wideFromUnix(iat);
  const wideTime expires = wideFromUnix(exp);
  if (Error err = validateView({id, *nonce, name, key, &scopes, issued, expires})) return fail(err);

  if (!crypto::constantTimeEqual(*nonce, expectedNonce)) {
    return fail(rejected("invite is not bound to this launch"));
  }
  wideTime lead = wideFromTime(now);
  lead.sec += std::chrono::duration_cast<std::chrono::seconds>(MaxIssuerClockLead).count();
  if (lead < issued) return fail(rejected("invite is issued in the future"));
  if (!(wideFromTime(now) < expires)) return fail(ErrInviteExpired);

  auto operatorKey = parseOperatorKey(key);
  auto set = parseScopes(scopes);
  if (!operatorKey) return fail(operatorKey.error());
  if (!set) return fail(set.error());

  Invite invite;
  invite.info.ID = std::move(id);
  invite.info.OperatorName = std::move(name);
  invite.info.OperatorKeyFingerprint = ssh::fingerprintSHA256(*operatorKey);
  invite.info.Scopes = set->list();
  invite.info.IssuedAt = timeFromUnix(iat);
  invite.info.ExpiresAt = timeFromUnix(exp);
  invite.operatorKey = std::move(*operatorKey);
  invite.scopes = *set;
  return invite;
}

}  // namespace kovra::session
