#include "relay/protocol.h"

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace kovra::relay {

constexpr std::size_t NonceBytes = 32;

std::string EncodeNonce(ByteView nonce) { return base64::encode(nonce, base64::RawUrl); }

Result<std::string> EncodeRegisterRequest(const RegisterRequest& r) {
  json::Writer w;
  w.beginObject()
      .field("code", r.code)
      .field("name", r.name)
      .field("consent", r.consent)
      .field("nonce", r.nonce)
      .field("host_key", r.hostKey)
      .endObject();
  return w.finish();
}

Result<RegisterRequest> DecodeRegisterRequest(std::string_view payload) {
  RegisterRequest r;
  const json::Fields fields{
      {"code", r.code, json::Presence::Required},       {"name", r.name, json::Presence::Required},
      {"consent", r.consent, json::Presence::Required}, {"nonce", r.nonce, json::Presence::Required},
      {"host_key", r.hostKey, json::Presence::Required},
  };
  if (Error err = json::decodeObject(payload, fields)) {
    return fail(errorf("%w: registration JSON: %v", ErrProtocolPayload, err));
  }
  auto nonce = base64::decode(r.nonce, base64::RawUrl);
  if (!nonce || nonce->size() != NonceBytes) {
    return fail(errorf("%w: registration nonce is not 32 bytes of unpadded base64url", ErrProtocolPayload));
  }
  return r;
}

Result<std::string> EncodeInviteRequest(const InviteRequest& r) {
  if (!r.json) return r.invite;
  json::Writer w;
  w.beginObject().field("invite", r.invite).field("host_key", r.hostKey).endObject();
  return w.finish();
}

Result<InviteRequest> DecodeInviteRequest(std::string_view payload) {
  const std::string_view trimmed = strings::trimSpace(payload);
  if (trimmed.empty()) return fail(errorf("%w: empty invite request", ErrProtocolPayload));
  if (!trimmed.starts_with('{')) return InviteRequest{std::string(trimmed), {}, false};
  InviteRequest r;
  const json::Fields fields{{"invite", r.invite}, {"host_key", r.hostKey}};
  json::Options options;
  options.unknownKeys = json::UnknownKeys::Ignore;
  if (Error err = json::decodeObject(trimmed, fields, options)) {
    return fail(errorf("%w: invite request JSON: %v", ErrProtocolPayload, err));
  }
  if (strings::trimSpace(r.invite).empty()) {
    return fail(errorf("%w: invite request has no invite token", ErrProtocolPayload));
  }
  return r;
}

}  // namespace kovra::relay
