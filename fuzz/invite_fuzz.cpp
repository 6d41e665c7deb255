// Fuzzes invite verification: any token is either refused with an error that
// is ErrInviteExpired or matches ErrInviteRejected, or accepted with a
// non-empty canonical scope list, a lifetime of at most ten minutes and a
// window that holds the verification time. Nothing crashes or hangs.
//
// The first input byte picks what the rest is: 0, a whole token verified as
// it is (framing, decoding and the signature); 1, a payload that the harness
// signs with its own issuer key first, so that the fuzzer reaches the JSON
// reading and the claim rules behind the signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "session/invite.h"

namespace {

using namespace kovra;

const Time kNow = FromUnix(1'800'000'100);

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const crypto::Ed25519KeyPair issuer = crypto::Ed25519FromSeed({});
  static const kovra::Bytes nonce(32, 0x5a);
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string token;
  if (data[0] == 1) {
    const auto sig = crypto::Ed25519Sign(issuer.Priv, session::InviteSigningInput(rest));
    token = std::string(session::InviteTokenPrefix) + base64::Encode(rest, base64::RawUrl) + "." +
            base64::Encode(sig, base64::RawUrl);
  } else {
    token = std::string(rest);
  }

  auto invite = session::VerifyInvite(issuer.Pub, token, nonce, kNow);
  if (!invite) {
    check(invite.error() == session::ErrInviteExpired ||
          errors::Is(invite.error(), session::ErrInviteRejected));
    return 0;
  }
  const session::InviteInfo& info = invite->Info;
  check(!info.Scopes.empty() && info.Scopes == invite->Scopes.List());
  check(info.IssuedAt < info.ExpiresAt && info.ExpiresAt - info.IssuedAt <= session::MaxInviteLifetime);
  check(kNow < info.ExpiresAt && info.IssuedAt <= kNow + session::MaxIssuerClockLead);
  check(info.OperatorKeyFingerprint.starts_with("SHA256:") && invite->OperatorKey.IsEd25519());
  check(!session::ValidateInviteID(info.ID) && !session::ValidateOperatorName(info.OperatorName));
  return 0;
}
