#include "ssh/messages.h"

#include <algorithm>

namespace kovra::ssh {

Bytes KexInitMsg::encode() const {
  Buffer b;
  b.byte(msg::KexInit).raw(ByteView(cookie));
  for (const auto* list : {&kex, &hostKey, &cipherC2S, &cipherS2C, &macC2S, &macS2C, &compC2S, &compS2C, &langC2S, &langS2C}) {
    b.nameList(*list);
  }
  b.boolean(firstKexFollows).u32(0);
  return b.take();
}

Result<KexInitMsg> KexInitMsg::decode(ByteView payload) {
  Reader r(payload);
  auto type = r.byte();
  if (!type) return fail(type.error());
  if (*type != msg::KexInit) return fail(ErrUnexpectedMessage);
  KexInitMsg m;
  auto cookie = r.bytes(16);
  if (!cookie) return fail(cookie.error());
  std::copy(cookie->begin(), cookie->end(), m.cookie.begin());
  for (auto* list : {&m.kex, &m.hostKey, &m.cipherC2S, &m.cipherS2C, &m.macC2S, &m.macS2C, &m.compC2S, &m.compS2C, &m.langC2S, &m.langS2C}) {
    auto names = r.nameList();
    if (!names) return fail(names.error());
    *list = std::move(*names);
  }
  auto follows = r.boolean();
  if (!follows) return fail(follows.error());
  m.firstKexFollows = *follows;
  auto reserved = r.u32();
  if (!reserved) return fail(reserved.error());
  // Extensions may append fields in future; the reserved word ends what we read.
  return m;
}

std::optional<std::string> negotiate(const std::vector<std::string>& client, const std::vector<std::string>& server) {
  for (const auto& c : client) {
    if (std::find(server.begin(), server.end(), c) != server.end()) return c;
  }
  return std::nullopt;
}

Result<UserauthRequestMsg> UserauthRequestMsg::decode(ByteView payload) {
  Reader r(payload);
  auto type = r.byte();
  if (!type) return fail(type.error());
  if (*type != msg::UserauthRequest) return fail(ErrUnexpectedMessage);
  UserauthRequestMsg m;
  auto user = r.text();
  if (!user) return fail(user.error());
  auto service = r.text();
  if (!service) return fail(service.error());
  auto method = r.text();
  if (!method) return fail(method.error());
  m.user = std::move(*user);
  m.service = std::move(*service);
  m.method = std::move(*method);
  if (m.method == "publickey") {
    auto hasSig = r.boolean();
    if (!hasSig) return fail(hasSig.error());
    auto algo = r.text();
    if (!algo) return fail(algo.error());
    auto blob = r.string();
    if (!blob) return fail(blob.error());
    m.hasSignature = *hasSig;
    m.algorithm = std::move(*algo);
    m.keyBlob.assign(blob->begin(), blob->end());
    if (m.hasSignature) {
      auto sig = r.string();
      if (!sig) return fail(sig.error());
      m.signature.assign(sig->begin(), sig->end());
    }
    if (Error e = r.end()) return fail(e);
  } else if (m.method == "password") {
    auto change = r.boolean();
    if (!change) return fail(change.error());
    auto pw = r.string();
    if (!pw) return fail(pw.error());
    m.passwordChange = *change;
    // Straight into heap storage of its own: a short string kept inline
    // would leave copies behind whenever the message is moved, and the
    // caller could wipe only the last.
    m.password.reserve(std::max<std::size_t>(pw->size(), 2 * sizeof(std::string)));
    m.password.assign(textOf(*pw));
    if (m.passwordChange) {
      auto newPw = r.string();
      if (!newPw) return fail(newPw.error());
    }
    if (Error e = r.end()) return fail(e);
  }
  // Other methods ("none", "keyboard-interactive", ...) carry bodies we do not read.
  return m;
}

Bytes TcpipForwardMsg::encode() const {
  Buffer b(1024);
  b.string(address).u32(port);
  return b.take();
}

Result<TcpipForwardMsg> TcpipForwardMsg::decode(ByteView data) {
  Reader r(data);
  TcpipForwardMsg m;
  auto addr = r.text();
  if (!addr) return fail(addr.error());
  auto port = r.u32();
  if (!port) return fail(port.error());
  if (Error e = r.end()) return fail(e);
  m.address = std::move(*addr);
  m.port = *port;
  return m;
}

Bytes ForwardedTcpipMsg::encode() const {
  Buffer b(2048);
  b.string(connectedAddress).u32(connectedPort).string(originatorAddress).u32(originatorPort);
  return b.take();
}

Result<ForwardedTcpipMsg> ForwardedTcpipMsg::decode(ByteView data) {
  Reader r(data);
  ForwardedTcpipMsg m;
  auto ca = r.text();
  if (!ca) return fail(ca.error());
  auto cp = r.u32();
  if (!cp) return fail(cp.error());
  auto oa = r.text();
  if (!oa) return fail(oa.error());
  auto op = r.u32();
  if (!op) return fail(op.error());
  if (Error e = r.end()) return fail(e);
  m.connectedAddress = std::move(*ca);
  m.connectedPort = *cp;
  m.originatorAddress = std::move(*oa);
  m.originatorPort = *op;
  return m;
}

Bytes encodeStringPayload(std::string_view s) {
  Buffer b;
  b.string(s);
  return b.take();
}

}  // namespace kovra::ssh
