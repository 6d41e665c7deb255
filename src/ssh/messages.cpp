/*
 * Encodes and decodes the message payloads that carry structure: KEXINIT, user authentication
 * requests and the two TCP forwarding payloads. Each codec writes fields with a Buffer or reads
 * them with a Reader in wire order. A decoder stops at the first field that fails to read and
 * returns that error, and fills the result only from fields that read successfully. KEXINIT and
 * userauth payloads begin with their message number, which is checked. The forwarding payloads
 * have no message number, and their decoders also fail on whatever r.end() reports after the last
 * field.
 */
#include "ssh/messages.h"

#include <algorithm>

namespace kovra::ssh {

Bytes KexInitMsg::Encode() const {
  Buffer b;
  b.Byte(msg::KexInit).Raw(ByteView(Cookie));
  // This list order must match the one in Decode; swapping two entries would swap, for example,
  // the client-to-server and server-to-client cipher lists on the wire.
  for (const auto* list : {&Kex, &HostKey, &CipherC2S, &CipherS2C, &MacC2S, &MacS2C, &CompC2S, &CompS2C, &LangC2S, &LangS2C}) {
    b.NameList(*list);
  }
  // The reserved word is always written as zero.
  b.Boolean(FirstKexFollows).U32(0);
  return b.Take();
}

// The reserved word is read but its value is ignored, and nothing after it is checked, so a longer
// payload still decodes.
Result<KexInitMsg> KexInitMsg::Decode(ByteView payload) {
  Reader r(payload);
  auto type = r.Byte();
  if (!type) return Fail(type.error());
  if (*type != msg::KexInit) return Fail(ErrUnexpectedMessage);
  KexInitMsg m;
  auto cookie = r.Bytes(16);
  if (!cookie) return Fail(cookie.error());
  std::copy(cookie->begin(), cookie->end(), m.Cookie.begin());
  for (auto* list : {&m.Kex, &m.HostKey, &m.CipherC2S, &m.CipherS2C, &m.MacC2S, &m.MacS2C, &m.CompC2S, &m.CompS2C, &m.LangC2S, &m.LangS2C}) {
    auto names = r.NameList();
    if (!names) return Fail(names.error());
    *list = std::move(*names);
  }
  auto follows = r.Boolean();
  if (!follows) return Fail(follows.error());
  m.FirstKexFollows = *follows;
  auto reserved = r.U32();
  if (!reserved) return Fail(reserved.error());
  // Extensions may append fields in future; the reserved word ends what we read.
  return m;
}

// The client's order decides. For client {"a","b"} and server {"b","a"} the result is "a". An
// empty list on either side, or no shared name, gives nullopt.
std::optional<std::string> Negotiate(const std::vector<std::string>& client, const std::vector<std::string>& server) {
  for (const auto& c : client) {
    if (std::find(server.begin(), server.end(), c) != server.end()) return c;
  }
  return std::nullopt;
}

// The user, service and method strings are always read. Only the "publickey" and "password" bodies
// are decoded, and only those two are checked with r.end().
Result<UserauthRequestMsg> UserauthRequestMsg::Decode(ByteView payload) {
  Reader r(payload);
  auto type = r.Byte();
  if (!type) return Fail(type.error());
  if (*type != msg::UserauthRequest) return Fail(ErrUnexpectedMessage);
  UserauthRequestMsg m;
  auto user = r.Text();
  if (!user) return Fail(user.error());
  auto service = r.Text();
  if (!service) return Fail(service.error());
  auto method = r.Text();
  if (!method) return Fail(method.error());
  m.User = std::move(*user);
  m.Service = std::move(*service);
  m.Method = std::move(*method);
  if (m.Method == "publickey") {
    auto hasSig = r.Boolean();
    if (!hasSig) return Fail(hasSig.error());
    auto algo = r.Text();
    if (!algo) return Fail(algo.error());
    auto blob = r.String();
    if (!blob) return Fail(blob.error());
    m.HasSignature = *hasSig;
    m.Algorithm = std::move(*algo);
    m.KeyBlob.assign(blob->begin(), blob->end());
    // The signature string is present on the wire only when the boolean before the algorithm is
    // true, so it is read only then.
    if (m.HasSignature) {
      auto sig = r.String();
      if (!sig) return Fail(sig.error());
      m.Signature.assign(sig->begin(), sig->end());
    }
    if (Error e = r.end()) return Fail(e);
  } else if (m.Method == "password") {
    auto change = r.Boolean();
    if (!change) return Fail(change.error());
    auto pw = r.String();
    if (!pw) return Fail(pw.error());
    m.PasswordChange = *change;
    // Straight into heap storage of its own: a short string kept inline
    // would leave copies behind whenever the message is moved, and the
    // caller could wipe only the last.
    m.Password.reserve(std::max<std::size_t>(pw->size(), 2 * sizeof(std::string)));
    m.Password.assign(TextOf(*pw));
    // The new password of a change request is read so that r.end() sees the whole body. Its value
    // is not stored in the message.
    if (m.PasswordChange) {
      auto newPw = r.String();
      if (!newPw) return Fail(newPw.error());
    }
    if (Error e = r.end()) return Fail(e);
  }
  // Other methods ("none", "keyboard-interactive", ...) carry bodies we do not read.
  return m;
}

Bytes TcpipForwardMsg::Encode() const {
  Buffer b(1024);
  b.String(Address).U32(Port);
  return b.Take();
}

// The port is taken as a full 32-bit value with no range check, so values above 65535 pass through
// to the caller.
Result<TcpipForwardMsg> TcpipForwardMsg::Decode(ByteView data) {
  Reader r(data);
  TcpipForwardMsg m;
  auto addr = r.Text();
  if (!addr) return Fail(addr.error());
  auto port = r.U32();
  if (!port) return Fail(port.error());
  if (Error e = r.end()) return Fail(e);
  m.Address = std::move(*addr);
  m.Port = *port;
  return m;
}

Bytes ForwardedTcpipMsg::Encode() const {
  Buffer b(2048);
  b.String(ConnectedAddress).U32(ConnectedPort).String(OriginatorAddress).U32(OriginatorPort);
  return b.Take();
}

Result<ForwardedTcpipMsg> ForwardedTcpipMsg::Decode(ByteView data) {
  Reader r(data);
  ForwardedTcpipMsg m;
  auto ca = r.Text();
  if (!ca) return Fail(ca.error());
  auto cp = r.U32();
  if (!cp) return Fail(cp.error());
  auto oa = r.Text();
  if (!oa) return Fail(oa.error());
  auto op = r.U32();
  if (!op) return Fail(op.error());
  if (Error e = r.end()) return Fail(e);
  m.ConnectedAddress = std::move(*ca);
  m.ConnectedPort = *cp;
  m.OriginatorAddress = std::move(*oa);
  m.OriginatorPort = *op;
  return m;
}

// The result is one SSH string, a 4-byte length followed by the bytes. For "ls" that is 00 00 00
// 02 'l' 's'.
Bytes EncodeStringPayload(std::string_view s) {
  Buffer b;
  b.String(s);
  return b.Take();
}

}  // namespace kovra::ssh
