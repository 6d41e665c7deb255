// Fuzzes the relay protocol's two payloads on the side that reads each.
//
// The first input byte picks what the rest is:
//   0  the device's registration as the relay reads it: refused, or kept
//      with a six-digit code, a 32-byte nonce and a trimmed, non-empty name;
//      the payload's decoded form encodes and decodes back to itself. The
//      same bytes go through the relay's other readings of peer text: the
//      device code an operator's direct-tcpip names (empty or six digits),
//      the originator it reports (a port that fits), and the escaping of a
//      peer's text for a log line (valid UTF-8 without a control byte).
//   1  the relay's invite request as the device reads it, whole: the
//      envelope (its decoded form round-trips), then the invite, the scopes
//      and the host key check the service runs before it opens a session.
//   2  the same with an invite the harness signs with the lab issuer: the
//      rest is "host key line" LF "claims payload", so that the fuzzer
//      reaches the scope and host key rules behind the signature.
// Whatever the device accepts names exactly the three approved scopes and
// the registered host key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/utf8.h"
#include "crypto/crypto.h"
#include "kovra-relay/internal/requests.h"
#include "relay/device.h"
#include "relay/protocol.h"
#include "remote/internal/invite.h"
#include "remote/service.h"
#include "session/invite.h"
#include "ssh/keys.h"

namespace {

using namespace kovra;

void check(bool ok) {
  if (!ok) std::abort();
}

const Time kNow = FromUnix(1'800'000'100);
// The registered inner host key: any plain Ed25519 key line.
constexpr std::string_view kRegisteredHostKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKCapfR6Z1mAL/lV+NwtKhSlyZ0jvpf4ZBJ/+Tg0VaTw";

bool allDigits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void relaySide(std::string_view rest) {
  auto reg = relay::internal::ParseRegistration(io::Bytes(rest));
  if (reg) {
    check(reg->Code.size() == 6 && allDigits(reg->Code));
    check(reg->Nonce.size() == 32);
    check(!reg->Name.empty() && reg->Name.front() != ' ' && reg->Name.back() != ' ');
  }
  auto decoded = relay::DecodeRegisterRequest(rest);
  if (decoded) {
    auto encoded = relay::EncodeRegisterRequest(*decoded);
    check(encoded.has_value());
    auto again = relay::DecodeRegisterRequest(*encoded);
    check(again && *again == *decoded);
  }
  const std::string code = relay::internal::DeviceCodeOf(std::string(rest));
  check(code.empty() || (code.size() == 6 && allDigits(code)));
  const ssh::ForwardedTcpipMsg origin = relay::internal::Originator(rest, "127.0.0.1", 10001);
  check(origin.OriginatorPort <= 65535);
  const std::string shown = relay::internal::Visible(rest);
  check(utf8::Valid(shown));
  for (const char c : shown) {
    const auto b = static_cast<unsigned char>(c);
    check(b >= 0x20 && b != 0x7f);
  }
}

void deviceSide(std::string_view payload, ByteView issuer, ByteView nonce) {
  auto decoded = relay::DecodeInviteRequest(payload);
  if (decoded) {
    check(!decoded->Invite.empty());
    auto encoded = relay::EncodeInviteRequest(*decoded);
    check(encoded.has_value());
    auto again = relay::DecodeInviteRequest(*encoded);
    check(again && *again == *decoded);
  }
  auto envelope = remote::internal::ParseInviteEnvelope(payload);
  if (!envelope) {
    check(errors::Is(envelope.error(), remote::ErrInviteRejected));
    return;
  }
  auto invite = remote::internal::VerifyServiceInvite(issuer, envelope->Token, nonce, kNow);
  if (!invite) {
    check(errors::Is(invite.error(), remote::ErrInviteRejected) || errors::Is(invite.error(), remote::ErrInviteExpired));
    return;
  }
  if (remote::internal::CheckApprovedScopes(invite->Info.Scopes)) return;
  check(invite->Info.Scopes.size() == 3);
  if (!envelope->Json) return;
  if (Error err = remote::internal::CheckInviteHostKey(envelope->HostKey, kRegisteredHostKey)) {
    check(errors::Is(err, remote::ErrInviteRejected));
    return;
  }
  auto provided = relay::ParseInnerHostKey(envelope->HostKey);
  auto registered = relay::ParseInnerHostKey(kRegisteredHostKey);
  check(provided && registered && ssh::SameKey(*provided, *registered));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const crypto::Ed25519KeyPair issuer = crypto::Ed25519FromSeed({});
  static const Bytes nonce(32, 0x5a);
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      relaySide(rest);
      break;
    case 1:
      deviceSide(rest, issuer.Pub, nonce);
      break;
    default: {
      const std::size_t nl = rest.find('\n');
      const std::string_view hostKey = rest.substr(0, nl);
      const std::string_view claims = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const auto sig = crypto::Ed25519Sign(issuer.Priv, session::InviteSigningInput(claims));
      relay::InviteRequest request;
      request.Invite = std::string(session::InviteTokenPrefix) + base64::Encode(claims, base64::RawUrl) + "." +
                       base64::Encode(sig, base64::RawUrl);
      request.HostKey = std::string(hostKey);
      auto payload = relay::EncodeInviteRequest(request);
      if (payload) deviceSide(*payload, issuer.Pub, nonce);
      break;
    }
  }
  return 0;
}
