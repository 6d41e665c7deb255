#include "relay/protocol.h"

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace kovra::relay {

constexpr std::size_t NonceBytes = 32;

std::string EncodeNonce(ByteView nonce) { return base64::Encode(nonce, base64::RawUrl); }

Result<std::string> EncodeRegisterRequest(const RegisterRequest& r) {
  json::Writer w;
  w.BeginObject()
      .Field("code", r.Code)
      .Field("name", r.Name)
      .Field("consent", r.Consent)
      .Field("nonce", r.Nonce)
      .Field("host_key", r.HostKey)
      .EndObject();
  return w.Finish();
}

Result<RegisterRequest> DecodeRegisterRequest(std::string_view payload) {
  RegisterRequest r;
  const json::Fields fields{
      {"code", r.Code, json::Presence::Required},       {"name", r.Name, json::Presence::Required},
      {"consent", r.Consent, json::Presence::Required}, {"nonce", r.Nonce, json::Presence::Required},
      {"host_key", r.HostKey, json::Presence::Required},
  };
  if (Error err = json::DecodeObject(payload, fields)) {
    return Fail(Errorf("%w: registration JSON: %v", ErrProtocolPayload, err));
  }
  auto nonce = base64::Decode(r.Nonce, base64::RawUrl);
  if (!nonce || nonce->size() != NonceBytes) {
    return Fail(Errorf("%w: registration nonce is not 32 bytes of unpadded base64url", ErrProtocolPayload));
  }
  return r;
}

Result<std::string> EncodeInviteRequest(const InviteRequest& r) {
  if (!r.Json) return r.Invite;
  json::Writer w;
  w.BeginObject().Field("invite", r.Invite).Field("host_key", r.HostKey).EndObject();
  return w.Finish();
}

Result<InviteRequest> DecodeInviteRequest(std::string_view payload) {
  const std::string_view trimmed = strings::TrimSpace(payload);
  if (trimmed.empty()) return Fail(Errorf("%w: empty invite request", ErrProtocolPayload));
  if (!trimmed.starts_with('{')) return InviteRequest{std::string(trimmed), {}, false};
  InviteRequest r;
  const json::Fields fields{{"invite", r.Invite}, {"host_key", r.HostKey}};
  json::Options options;
  options.UnknownKeys = json::UnknownKeys::Ignore;
  if (Error err = json::DecodeObject(trimmed, fields, options)) {
    return Fail(Errorf("%w: invite request JSON: %v", ErrProtocolPayload, err));
  }
  if (strings::TrimSpace(r.Invite).empty()) {
    return Fail(Errorf("%w: invite request has no invite token", ErrProtocolPayload));
  }
  return r;
}

}  // namespace kovra::relay
