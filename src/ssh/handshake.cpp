// Client and server handshakes: transport set-up and user authentication
// (RFC 4252), run on the caller's thread before the connection's reader
// thread starts.
#include <algorithm>
#include <atomic>
#include <map>
#include <system_error>
#include <tuple>

#include "base/format.h"
#include "crypto/crypto.h"
#include "ssh/client.h"
#include "ssh/internal/handshake.h"
#include "ssh/internal/transport.h"
#include "ssh/messages.h"
#include "ssh/server.h"

namespace kovra::ssh {

namespace {

constexpr Duration kDefaultHandshakeTimeout = std::chrono::seconds(30);
constexpr std::string_view kUserauth = "ssh-userauth";
constexpr std::string_view kConnectionService = "ssh-connection";

bool listed(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Arms the handshake deadline: when it (or the caller's context) ends first,
// the stream is closed, which ends every blocked read and write.
class HandshakeGuard {
 public:
  HandshakeGuard(const std::shared_ptr<io::ReadWriteCloser>& conn, const Context& ctx, Duration timeout) : ctx_(ctx) {
    if (timeout <= Duration::zero()) timeout = kDefaultHandshakeTimeout;
    derived_ = withTimeout(ctx, timeout);
    auto fired = fired_;
    watch_ = afterFunc(derived_.ctx, [conn, fired] {
      fired->store(true);
      conn->close().ignore();
    });
  }
  ~HandshakeGuard() {
    watch_.stop();
    derived_.cancel();
  }
  // Disarms; false when the deadline already closed the stream.
  bool disarm() { return watch_.stop() && !fired_->load(); }
  // The error to report when the deadline or the context ended the handshake.
  Error expired() const {
    if (!fired_->load()) return {};
    if (ctx_.done()) return ctx_.cause() ? ctx_.cause() : ctx_.err();
    return ErrHandshakeTimeout;
  }

 private:
  Context ctx_;
  CancelableContext derived_;
  std::shared_ptr<std::atomic<bool>> fired_ = std::make_shared<std::atomic<bool>>(false);
  AfterFunc watch_;
};

Result<ByteView> readAuthPacket(internal::Transport& t) {
  while (true) {
    auto p = t.readPacket();
    if (!p) return p;
    if ((*p)[0] == msg::UserauthBanner) continue;
    return p;
  }
}

Error writeDisconnect(internal::Transport& t, std::uint32_t reason, std::string_view text) {
  Buffer b(512);
  b.byte(msg::Disconnect).u32(reason).string(text).string("");
  Error e = t.writePacket(b.data(), true);
  t.flush(std::chrono::milliseconds(200)).ignore();
  return e;
}

Result<std::vector<std::string>> parseFailure(ByteView p) {
  Reader r(p.subspan(1));
  auto methods = r.nameList();
  if (!methods) return fail(methods.error());
  return methods;
}

Error clientAuth(internal::Transport& t, const ClientConfig& cfg) {
  {
    Buffer b;
    b.byte(msg::ServiceRequest).string(kUserauth);
    if (Error e = t.writePacket(b.data())) return e;
  }
  auto accept = readAuthPacket(t);
  if (!accept) return accept.error();
  if ((*accept)[0] != msg::ServiceAccept) return errorf("%w: expected SERVICE_ACCEPT, got %d", ErrUnexpectedMessage, (*accept)[0]);

  std::vector<std::string> attempted;
  std::vector<std::string> allowed;
  auto attempt = [&](std::string_view method, const Buffer& req) -> Result<bool> {
    attempted.emplace_back(method);
    if (Error e = t.writePacket(req.data())) return fail(e);
    auto p = readAuthPacket(t);
    if (!p) return fail(p.error());
    if ((*p)[0] == msg::UserauthSuccess) return true;
    if ((*p)[0] != msg::UserauthFailure) return fail(errorf("%w: %d during authentication", ErrUnexpectedMessage, (*p)[0]));
    auto methods = parseFailure(*p);
    if (!methods) return fail(methods.error());
    allowed = std::move(*methods);
    return false;
  };

  Buffer none;
  none.byte(msg::UserauthRequest).string(cfg.user).string(kConnectionService).string("none");
  auto ok = attempt("none", none);
  if (!ok) return ok.error();
  if (*ok) return {};

  for (const AuthMethod& m : cfg.auth) {
    Buffer req;
    std::string_view name;
    if (m.kind == AuthMethod::Kind::Password) {
      name = "password";
      if (!listed(allowed, name)) continue;
      req.byte(msg::UserauthRequest).string(cfg.user).string(kConnectionService).string(name).boolean(false).string(m.password);
    } else {
      name = "publickey";
      if (!listed(allowed, name) || !m.signer) continue;
      const PublicKey& key = m.signer->publicKey();
      Buffer signed_;
      signed_.string(t.sessionId()).byte(msg::UserauthRequest).string(cfg.user).string(kConnectionService).string(name)
          .boolean(true).string(key.type()).string(key.marshal());
      auto sig = m.signer->sign(signed_.data());
      if (!sig) return sig.error();
      req.byte(msg::UserauthRequest).string(cfg.user).string(kConnectionService).string(name).boolean(true)
          .string(key.type()).string(key.marshal()).string(*sig);
    }
    auto r = attempt(name, req);
    if (!r) return r.error();
    if (*r) return {};
  }
  return errorf("%w, attempted methods %v, no supported methods remain", ErrUnableToAuthenticate, attempted);
}

// Wipes a password request, in its decoded form and in the packet it came
// in, whichever way its handling ends.
struct PasswordWipe {
  UserauthRequestMsg& req;
  internal::Transport& t;
  ~PasswordWipe() {
    if (req.method != "password") return;
    crypto::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(req.password.data()), req.password.size()));
    t.wipeLastPacket();
  }
};

Result<Permissions> serverAuth(internal::Transport& t, const ServerConfig& cfg, ConnMetadata& meta) {
  auto svc = t.readPacket();
  if (!svc) return fail(svc.error());
  {
    Reader r(*svc);
    r.byte().value();
    auto name = r.text();
    if ((*svc)[0] != msg::ServiceRequest || !name || *name != kUserauth) {
      writeDisconnect(t, disconnect::ServiceNotAvailable, "expected ssh-userauth").ignore();
      return fail(errorf("%w: expected a request for ssh-userauth", ErrUnexpectedMessage));
    }
  }
  {
    Buffer b;
    b.byte(msg::ServiceAccept).string(kUserauth);
    if (Error e = t.writePacket(b.data())) return fail(e);
  }
  std::vector<std::string> methods;
  if (cfg.publicKeyCallback) methods.emplace_back("publickey");
  if (cfg.passwordCallback) methods.emplace_back("password");

  // One callback verdict per (user, service, key), so that the query and the
  // signed attempt see the same answer and the callback runs once. The user
  // is part of the key: a verdict given for one user must never admit
  // another who signs with the same key.
  using VerdictKey = std::tuple<std::string, std::string, std::string>;
  std::map<VerdictKey, Result<Permissions>> verdicts;
  int failures = 0;
  while (true) {
    auto p = t.readPacket();
    if (!p) return fail(p.error());
    if ((*p)[0] != msg::UserauthRequest) return fail(errorf("%w: %d during authentication", ErrUnexpectedMessage, (*p)[0]));
    auto req = UserauthRequestMsg::decode(*p);
    if (!req) return fail(errorf("ssh: parsing authentication request: %w", req.error()));
    PasswordWipe wipe{*req, t};
    meta.user = req->user;
    std::optional<Permissions> granted;
    bool counts = true;
    if (req->service != kConnectionService) {
      writeDisconnect(t, disconnect::ServiceNotAvailable, "unknown service").ignore();
      return fail(errorf("ssh: client asked for service %q", req->service));
    }
    if (req->method == "none") {
      counts = false;
    } else if (req->method == "publickey" && cfg.publicKeyCallback) {
      auto key = PublicKey::parse(req->keyBlob);
      if (key && listed(cfg.publicKeyAlgorithms, req->algorithm) && key->type() == req->algorithm) {
        VerdictKey id{req->user, req->service, std::string(textOf(req->keyBlob))};
        auto it = verdicts.find(id);
        if (it == verdicts.end()) {
          if (verdicts.size() >= std::size_t(std::max(cfg.maxAuthTries, 1))) verdicts.clear();
          it = verdicts.emplace(std::move(id), cfg.publicKeyCallback(meta, *key)).first;
        }
        const Result<Permissions>& verdict = it->second;
        if (!req->hasSignature) {
          if (verdict) {
            Buffer ok;
            ok.byte(msg::UserauthPkOk).string(req->algorithm).string(req->keyBlob);
            if (Error e = t.writePacket(ok.data())) return fail(e);
            continue;
          }
        } else if (verdict) {
          Buffer signed_;
          signed_.string(t.sessionId()).byte(msg::UserauthRequest).string(req->user).string(req->service)
              .string("publickey").boolean(true).string(req->algorithm).string(req->keyBlob);
          if (!key->verify(signed_.data(), req->signature)) granted = *verdict;
        }
      }
    } else if (req->method == "password" && cfg.passwordCallback) {
      auto verdict = cfg.passwordCallback(meta, req->password);
      if (verdict) granted = std::move(*verdict);
    }
    if (granted) {
      Buffer ok(8);
      ok.byte(msg::UserauthSuccess);
      if (Error e = t.writePacket(ok.data())) return fail(e);
      return std::move(*granted);
    }
    if (counts && ++failures >= cfg.maxAuthTries) {
      writeDisconnect(t, disconnect::NoMoreAuthMethods, "too many authentication failures").ignore();
      return fail(ErrTooManyAuthFailures);
    }
    Buffer no;
    no.byte(msg::UserauthFailure).nameList(methods).boolean(false);
    if (Error e = t.writePacket(no.data())) return fail(e);
  }
}

// A connection costs two threads (the transport's writer, the connection's
// reader). When the system cannot start one (its task limit reached, as
// under thousands of connections), the handshake fails with that reason
// instead of letting std::thread's exception end the process: a server
// under load refuses the one login and keeps the rest.
Result<std::unique_ptr<internal::Transport>> startTransport(const std::shared_ptr<io::ReadWriteCloser>& conn,
                                                            const internal::TransportConfig& tc) {
  try {
    return std::make_unique<internal::Transport>(conn, tc);
  } catch (const std::system_error& e) {
    conn->close().ignore();
    return fail(errnoError(e.code().value(), "ssh: start the connection's writer thread"));
  }
}

Error startConnection(Connection& c) {
  try {
    c.start();
    return Error();
  } catch (const std::system_error& e) {
    c.close().ignore();
    return errnoError(e.code().value(), "ssh: start the connection's reader thread");
  }
}

}  // namespace

HostKeyCallback fixedHostKey(PublicKey pinned) {
  return [pinned = std::move(pinned)](const std::string&, const PublicKey& key) -> Error {
    if (sameKey(key, pinned)) return {};
    return errorf("ssh: host key %s does not match the pinned key", fingerprintSHA256(key));
  };
}

Result<std::shared_ptr<Connection>> clientHandshake(std::shared_ptr<io::ReadWriteCloser> conn, const ClientConfig& config,
                                                    const Context& ctx, std::string address) {
  return internal::clientHandshake(std::move(conn), config, ctx, std::move(address), {});
}

Result<std::shared_ptr<Connection>> serverHandshake(std::shared_ptr<io::ReadWriteCloser> conn, const ServerConfig& config,
                                                    const Context& ctx, std::string remoteAddress) {
  return internal::serverHandshake(std::move(conn), config, ctx, std::move(remoteAddress), {});
}

namespace internal {

Result<std::shared_ptr<Connection>> clientHandshake(std::shared_ptr<io::ReadWriteCloser> conn, const ClientConfig& config,
                                                    const Context& ctx, std::string address,
                                                    const TransportConfig::Emulation& emulate) {
  if (!config.hostKeyCallback) {
    conn->close().ignore();
    return fail(errors::New("ssh: a host key callback is required"));
  }
  for (const auto& alg : config.hostKeyAlgorithms) {
    if (alg != KeyEd25519) {
      conn->close().ignore();
      return fail(errorf("ssh: host key algorithm %q is not supported", alg));
    }
  }
  HandshakeGuard guard(conn, ctx, config.handshakeTimeout);
  internal::TransportConfig tc;
  tc.isClient = true;
  tc.version = config.version;
  tc.ciphers = config.ciphers;
  tc.rekeyBytes = config.rekeyBytes;
  tc.rekeyInterval = config.rekeyInterval;
  tc.kexTimeout = config.kexTimeout;
  tc.emulate = emulate;
  // By value: the transport outlives this call and the caller's config.
  tc.hostKeyCheck = [check = config.hostKeyCallback, address](const PublicKey& key) { return check(address, key); };
  auto t = startTransport(conn, tc);
  if (!t) return fail(t.error());
  Error err = (*t)->handshake();
  if (!err) err = clientAuth(**t, config);
  if (!err && !guard.disarm()) err = guard.expired() ? guard.expired() : ErrHandshakeTimeout;
  if (err) {
    if (Error e = guard.expired()) err = errorf("%w: %w", e, err);
    (*t)->close(err);
    return fail(err);
  }
  ConnMetadata meta;
  meta.user = config.user;
  meta.clientVersion = config.version;
  meta.serverVersion = (*t)->peerVersion();
  meta.sessionId.assign((*t)->sessionId().begin(), (*t)->sessionId().end());
  meta.remoteAddress = std::move(address);
  auto c = std::make_shared<Connection>(std::move(*t), std::move(meta), Permissions{});
  c->answerKeepalives(config.keepaliveSuccess);
  if (Error started = startConnection(*c)) return fail(started);
  return c;
}

Result<std::shared_ptr<Connection>> serverHandshake(std::shared_ptr<io::ReadWriteCloser> conn, const ServerConfig& config,
                                                    const Context& ctx, std::string remoteAddress,
                                                    const TransportConfig::Emulation& emulate) {
  if (!config.hostKey || !config.hostKey->publicKey().isEd25519()) {
    conn->close().ignore();
    return fail(errors::New("ssh: an Ed25519 host key is required"));
  }
  HandshakeGuard guard(conn, ctx, config.handshakeTimeout);
  internal::TransportConfig tc;
  tc.isClient = false;
  tc.version = config.version;
  tc.ciphers = config.ciphers;
  tc.hostKey = config.hostKey;
  tc.rekeyBytes = config.rekeyBytes;
  tc.rekeyInterval = config.rekeyInterval;
  tc.kexTimeout = config.kexTimeout;
  tc.emulate = emulate;
  auto t = startTransport(conn, tc);
  if (!t) return fail(t.error());
  ConnMetadata meta;
  meta.remoteAddress = std::move(remoteAddress);
  Error err = (*t)->handshake();
  Permissions perms;
  if (!err) {
    meta.clientVersion = (*t)->peerVersion();
    meta.serverVersion = config.version;
    meta.sessionId.assign((*t)->sessionId().begin(), (*t)->sessionId().end());
    auto p = serverAuth(**t, config, meta);
    if (p) {
      perms = std::move(*p);
    } else {
      err = p.error();
    }
  }
  if (!err && !guard.disarm()) err = ErrHandshakeTimeout;
  if (err) {
    if (Error e = guard.expired()) err = errorf("%w: %w", e, err);
    (*t)->close(err);
    return fail(err);
  }
  auto c = std::make_shared<Connection>(std::move(*t), std::move(meta), std::move(perms));
  if (Error started = startConnection(*c)) return fail(started);
  return c;
}

}  // namespace internal

}  // namespace kovra::ssh
