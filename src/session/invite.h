// Invite tokens: the operator's signed ticket for one attended session on one
// launch of the program.
//
// An issuer signs a small JSON payload (operator name and SSH key, scopes,
// a lifetime of at most ten minutes) bound to the 32-byte device nonce this
// launch announced to the relay. The program holds only the issuer's public
// key and accepts a token only when it verifies under that key, names this
// launch's nonce and is valid now.
//
//   token   = "kovra-help-invite-v1." b64url(payload) "." b64url(signature)
//   signed  = "kovra-zuzi/session/invite/v1" 0x00 be64(Len(payload)) payload
//
// b64url is base64 with the URL alphabet and no padding, decoded strictly
// (padding, foreign characters and non-zero trailing bits refused; CR and LF
// skipped). The signature is plain Ed25519 over the signing input.
//
// Errors: every refusal wraps ErrInviteRejected ("session: invite rejected:
// <reason>") except expiry, which is ErrInviteExpired itself. The checks run
// in a fixed order and the first failure decides the text.
//
// Thread-safety: values and pure functions (NewDeviceNonce reads the
// process-wide random source, which is thread-safe).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "session/scope.h"
#include "ssh/keys.h"

namespace kovra::session {

// ---- Limits ----------------------------------------------------------------

inline constexpr std::size_t MaxInviteTokenBytes = 4096;
inline constexpr std::size_t MaxInvitePayloadBytes = 3072;  // decoded
inline constexpr std::size_t MaxInviteIDBytes = 128;
inline constexpr std::size_t MaxOperatorNameBytes = 128;
inline constexpr std::size_t MaxOperatorKeyBytes = 1024;
inline constexpr std::size_t DeviceNonceSize = 32;  // bytes
inline constexpr Duration MaxInviteLifetime = std::chrono::minutes(10);
// How far the issuer's clock may run ahead of ours.
inline constexpr Duration MaxIssuerClockLead = std::chrono::seconds(60);

inline constexpr std::string_view InviteTokenPrefix = "kovra-help-invite-v1.";
inline constexpr std::string_view InviteSigningContext = "kovra-zuzi/session/invite/v1";

// ---- Errors ----------------------------------------------------------------

inline const Error ErrInviteRejected = errors::New("session: invite rejected");
inline const Error ErrInviteExpired = errors::New("session: invite expired");

// ---- Time ------------------------------------------------------------------

// "No time given". The earliest representable instant stands in for it: a
// default-constructed Time is the Unix epoch, which is a real (if refused)
// invite time with an error text of its own.
inline constexpr Time ZeroTime = Time::min();

// ---- Claims, information, result -----------------------------------------

// What an issuer signs (and what verification decodes).
struct Claims {
  std::string InviteID;
  Bytes DeviceNonce;   // 32 bytes
  std::string OperatorName;
  std::string OperatorSSHKey;  // one authorized_keys line
  std::vector<Scope> Scopes;
  Time IssuedAt = ZeroTime;
  Time ExpiresAt = ZeroTime;
};

// The verified invite's information, as the session and the consent window
// show it.
struct InviteInfo {
  std::string ID;
  std::string OperatorName;
  std::string OperatorKeyFingerprint;  // "SHA256:..." of the operator key
  std::vector<Scope> Scopes;           // canonical order
  Time IssuedAt{};                     // UTC
  Time ExpiresAt{};                    // UTC
};

// The result of VerifyInvite.
struct Invite {
  InviteInfo Info;
  ssh::PublicKey OperatorKey;
  ScopeSet Scopes;
};

// ---- Operations ------------------------------------------------------------

// 32 bytes from the cryptographic random source, made once per launch.
// Error: "session: generate device nonce: %w".
Result<Bytes> NewDeviceNonce();

// Signs claims with the issuer's 64-byte private key (seed, then public key).
// The claims must pass ValidateClaims and span at least one whole second;
// the payload and token must stay within their limits.
Result<std::string> SignInvite(ByteView issuerPrivateKey, const Claims& claims);

// Verifies a token against the pinned 32-byte issuer key and this launch's
// device nonce at `now` (ZeroTime: the current time). On success the scopes
// come in canonical order; on failure nothing is returned but the error.
Result<Invite> VerifyInvite(ByteView pinnedIssuerKey, std::string_view token,
                            ByteView expectedNonce, Time now = ZeroTime);

// The validators, in the order ValidateClaims runs them.
Error ValidateClaims(const Claims& claims);
Error ValidateInviteID(std::string_view id);
Error ValidateOperatorName(std::string_view name);
// The key of a one-line authorized_keys entry that holds a plain Ed25519 key
// and no options (a comment is allowed and ignored).
Result<ssh::PublicKey> ParseOperatorKey(std::string_view line);
// At least one scope, each known, none twice.
Result<ScopeSet> ParseScopes(const std::vector<Scope>& scopes);

// The bytes that are signed: context, a zero byte, the payload length as
// 8 big-endian bytes, the payload.
Bytes InviteSigningInput(std::string_view payload);

}  // namespace kovra::session
