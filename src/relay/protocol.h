// The relay protocol's own global requests: their names and JSON payloads,
// shared by the device's relay transport and by relay servers.
//
// Device -> relay: "kovra-register@kovra-help" carries the registration
// (pairing code, computer name, consent, device nonce, inner host key), a
// compact JSON object with its keys in a fixed order. The relay answers
// success or failure; a success payload is ignored.
//
// Relay -> device: "kovra-invite@kovra-help" carries the operator's invite
// token and the inner host key the relay registered for the device, as a
// JSON object; a payload that does not begin with "{" is a bare token (the
// older form, without a host key check). The device answers success
// (accepted) or failure, without a payload and without its reason.
//
// Both requests are sent with want-reply set. Values and pure functions:
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace kovra::relay {

inline constexpr std::string_view RequestRegister = "kovra-register@kovra-help";
inline constexpr std::string_view RequestInvite = "kovra-invite@kovra-help";
// The user name of the device's outer login.
inline constexpr std::string_view DeviceUser = "device";

// A malformed registration or invite payload.
inline const Error ErrProtocolPayload = errors::New("remote: malformed relay request payload");

struct RegisterRequest {
  std::string Code;     // six ASCII digits
  std::string Name;     // computer name
  bool Consent = false; // whether the user has approved
  std::string Nonce;    // 32 bytes, base64url without padding (43 characters)
  std::string HostKey;  // "ssh-ed25519 <base64>" inner host key line

  bool operator==(const RegisterRequest&) const = default;
};

// {"code":…,"name":…,"consent":…,"nonce":…,"host_key":…}, compact.
Result<std::string> EncodeRegisterRequest(const RegisterRequest& r);
// Strict (unknown keys refused, every key required, trailing data refused);
// for relays. Checks only the JSON shape and that the nonce decodes to 32
// bytes: the values' own rules are the receiver's. Errors match
// ErrProtocolPayload.
Result<RegisterRequest> DecodeRegisterRequest(std::string_view payload);
// The nonce's wire form.
std::string EncodeNonce(ByteView nonce);

struct InviteRequest {
  std::string Invite;   // the invite token
  std::string HostKey;  // the inner host key line the relay holds; empty in the bare form
  bool Json = true;     // false: the payload was a bare token

  bool operator==(const InviteRequest&) const = default;
};

// {"invite":…,"host_key":…}, compact; a request with json false is the
// bare token.
Result<std::string> EncodeInviteRequest(const InviteRequest& r);
// The device's reading: trimmed empty -> "%w: empty invite request"; not
// beginning with "{" -> the trimmed payload is a bare token; otherwise a
// JSON object whose other keys are ignored ("%w: invite request JSON: %v"
// on failure), with a non-empty "invite" ("%w: invite request has no invite
// token"). Errors match ErrProtocolPayload; callers wrap them in their own
// rejection.
Result<InviteRequest> DecodeInviteRequest(std::string_view payload);

}  // namespace kovra::relay
