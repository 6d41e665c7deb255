// The device's reading of the relay's invite request, step by step as the
// service takes it: the envelope, the signed invite, the scopes the user
// approved and the inner host key the relay registered. Apart from the
// service so that the steps can be fuzzed and tested on bytes alone.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "session/invite.h"

namespace kovra::remote::internal {

// The relay's invite request, read: (token, host key, JSON form).
struct InviteEnvelope {
  std::string Token;
  std::string HostKey;
  bool Json = false;
};

// Errors match ErrInviteRejected.
Result<InviteEnvelope> ParseInviteEnvelope(std::string_view payload);
// The token (trimmed) verified against the issuer and this launch's nonce at
// `now`. Errors match ErrInviteExpired or ErrInviteRejected.
Result<session::Invite> VerifyServiceInvite(ByteView issuer, std::string_view token, ByteView nonce, Time now);
// Exactly the three scopes the consent page shows; else ErrInviteScope.
Error CheckApprovedScopes(const std::vector<session::Scope>& scopes);
// The host key line the relay sent is the one registered; else an error
// matching ErrInviteRejected.
Error CheckInviteHostKey(std::string_view provided, std::string_view registered);

}  // namespace kovra::remote::internal
