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

// Used when the caller passes a zero or negative handshake timeout; it bounds version exchange,
// key exchange and authentication together.
constexpr Duration DefaultHandshakeTimeout = std::chrono::seconds(30);
constexpr std::string_view Userauth = "ssh-userauth";
constexpr std::string_view ConnectionService = "ssh-connection";

// Exact, case-sensitive match; an empty list matches nothing, so a method the peer never
// advertised is skipped.
bool Listed(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Arms the handshake deadline: when it (or the caller's context) ends first,
// the stream is closed, which ends every blocked read and write.
class HandshakeGuard {
 public:
  // The watch closes the stream itself rather than interrupting reads, because closing is what
  // unblocks every pending transport read and write at once.
  HandshakeGuard(const std::shared_ptr<io::ReadWriteCloser>& conn, const Context& ctx, Duration timeout) : ctx_(ctx) {
    // Example: HandshakeTimeout of 0 gives 30 s; a caller context that ends sooner still wins,
    // since the derived context inherits it.
    if (timeout <= Duration::zero()) timeout = DefaultHandshakeTimeout;
    derived_ = WithTimeout(ctx, timeout);
    // The callback captures its own copy of the flag's shared_ptr, so it can still record that it
    // fired even if it runs while the guard is being torn down.
    auto fired = fired_;
    watch_ = WhenDone(derived_.Ctx, [conn, fired] {
      fired->store(true);
      conn->Close().Ignore();
    });
  }
  // Stopping the watch before cancelling the derived context keeps the cancellation from firing
  // the callback and closing a stream that is now handed to the connection.
  ~HandshakeGuard() {
    watch_.Stop();
    derived_.Cancel();
  }
  // Disarms; false when the deadline already closed the stream.
  bool Disarm() { return watch_.Stop() && !fired_->load(); }
  // The error to report when the deadline or the context ended the handshake.
  Error Expired() const {
    if (!fired_->load()) return {};
    // Prefers the context's cause over its plain error, so a caller that cancelled with a reason
    // sees that reason; only the guard's own deadline yields ErrHandshakeTimeout.
    if (ctx_.Done()) return ctx_.Cause() ? ctx_.Cause() : ctx_.Err();
    return ErrHandshakeTimeout;
  }

 private:
  Context ctx_;
  CancelableContext derived_;
  std::shared_ptr<std::atomic<bool>> fired_ = std::make_shared<std::atomic<bool>>(false);
  AfterFunc watch_;
};

// Banners may arrive at any point of authentication; they are dropped here so callers only see the
// packet that answers their request.
Result<ByteView> ReadAuthPacket(internal::Transport& t) {
  while (true) {
    auto p = t.ReadPacket();
    if (!p) return p;
    if ((*p)[0] == msg::UserauthBanner) continue;
    return p;
  }
}

// Sent urgent and flushed for at most 200 ms so the peer can see the reason before the stream is
// cut; only the write's error is returned, the flush outcome is ignored.
Error WriteDisconnect(internal::Transport& t, std::uint32_t reason, std::string_view text) {
  Buffer b(512);
  // The final empty string is the language tag of the disconnect message.
  b.Byte(msg::Disconnect).U32(reason).String(text).String("");
  Error e = t.WritePacket(b.data(), true);
  t.Flush(std::chrono::milliseconds(200)).Ignore();
  return e;
}

// Skips the message-type byte and reads only the method list; the partial-success flag that
// follows is not read.
Result<std::vector<std::string>> ParseFailure(ByteView p) {
  Reader r(p.subspan(1));
  auto methods = r.NameList();
  if (!methods) return Fail(methods.error());
  return methods;
}

// Requests the userauth service, tries "none" (which both may succeed and fetches the server's
// method list), then walks cfg.Auth in order, skipping any method the most recent FAILURE did not
// list.
Error ClientAuth(internal::Transport& t, const ClientConfig& cfg) {
  {
    Buffer b;
    b.Byte(msg::ServiceRequest).String(Userauth);
    if (Error e = t.WritePacket(b.data())) return e;
  }
  auto accept = ReadAuthPacket(t);
  if (!accept) return accept.error();
  if ((*accept)[0] != msg::ServiceAccept) return Errorf("%w: expected SERVICE_ACCEPT, got %d", ErrUnexpectedMessage, (*accept)[0]);

  std::vector<std::string> attempted;
  std::vector<std::string> allowed;
  // Each failure replaces `allowed`, so a server that narrows its list after one attempt changes
  // which later methods are tried.
  auto attempt = [&](std::string_view method, const Buffer& req) -> Result<bool> {
    attempted.emplace_back(method);
    if (Error e = t.WritePacket(req.data())) return Fail(e);
    auto p = ReadAuthPacket(t);
    if (!p) return Fail(p.error());
    if ((*p)[0] == msg::UserauthSuccess) return true;
    if ((*p)[0] != msg::UserauthFailure) return Fail(Errorf("%w: %d during authentication", ErrUnexpectedMessage, (*p)[0]));
    auto methods = ParseFailure(*p);
    if (!methods) return Fail(methods.error());
    allowed = std::move(*methods);
    return false;
  };

  Buffer none;
  none.Byte(msg::UserauthRequest).String(cfg.User).String(ConnectionService).String("none");
  auto ok = attempt("none", none);
  if (!ok) return ok.error();
  if (*ok) return {};

  for (const AuthMethod& m : cfg.Auth) {
    Buffer req;
    std::string_view name;
    if (m.Kind == AuthMethod::Kind::Password) {
      name = "password";
      if (!Listed(allowed, name)) continue;
      // The false flag marks a plain login, not a password change.
      req.Byte(msg::UserauthRequest).String(cfg.User).String(ConnectionService).String(name).Boolean(false).String(m.Password);
    } else {
      name = "publickey";
      // A publickey entry without a signer is skipped rather than treated as an error.
      if (!Listed(allowed, name) || !m.Signer) continue;
      const PublicKey& key = m.Signer->PublicKey();
      Buffer signedData;
      // The signed blob starts with the session id and must match byte for byte what the server
      // rebuilds before verifying, or the signature is refused.
      signedData.String(t.SessionId()).Byte(msg::UserauthRequest).String(cfg.User).String(ConnectionService).String(name)
          .Boolean(true).String(key.Type()).String(key.Marshal());
      auto sig = m.Signer->Sign(signedData.data());
      if (!sig) return sig.error();
      req.Byte(msg::UserauthRequest).String(cfg.User).String(ConnectionService).String(name).Boolean(true)
          .String(key.Type()).String(key.Marshal()).String(*sig);
    }
    auto r = attempt(name, req);
    if (!r) return r.error();
    if (*r) return {};
  }
  // Reached when every configured method was skipped or refused; the list of attempted methods
  // always includes "none".
  return Errorf("%w, attempted methods %v, no supported methods remain", ErrUnableToAuthenticate, attempted);
}

// Wipes a password request, in its decoded form and in the packet it came
// in, whichever way its handling ends.
struct PasswordWipe {
  UserauthRequestMsg& Req;
  internal::Transport& T;
  ~PasswordWipe() {
    if (Req.Method != "password") return;
    crypto::Wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(Req.Password.data()), Req.Password.size()));
    T.WipeLastPacket();
  }
};

// Runs until one request is granted, the peer breaks the protocol, or MaxAuthTries counted
// failures; each unsuccessful request is answered with the methods whose callbacks are configured.
Result<Permissions> ServerAuth(internal::Transport& t, const ServerConfig& cfg, ConnMetadata& meta) {
  auto svc = t.ReadPacket();
  if (!svc) return Fail(svc.error());
  {
    Reader r(*svc);
    r.Byte().value();
    auto name = r.Text();
    if ((*svc)[0] != msg::ServiceRequest || !name || *name != Userauth) {
      WriteDisconnect(t, disconnect::ServiceNotAvailable, "expected ssh-userauth").Ignore();
      return Fail(Errorf("%w: expected a request for ssh-userauth", ErrUnexpectedMessage));
    }
  }
  {
    Buffer b;
    b.Byte(msg::ServiceAccept).String(Userauth);
    if (Error e = t.WritePacket(b.data())) return Fail(e);
  }
  std::vector<std::string> methods;
  // With neither callback set the advertised list is empty and every counted attempt fails.
  if (cfg.PublicKeyCallback) methods.emplace_back("publickey");
  if (cfg.PasswordCallback) methods.emplace_back("password");

  // One callback verdict per (user, service, key), so that the query and the
  // signed attempt see the same answer and the callback runs once. The user
  // is part of the key: a verdict given for one user must never admit
  // another who signs with the same key.
  using VerdictKey = std::tuple<std::string, std::string, std::string>;
  // Verdicts are cached per (user, service, key blob), so a key query followed by its signed
  // attempt runs the public-key callback once.
  std::map<VerdictKey, Result<Permissions>> verdicts;
  int failures = 0;
  while (true) {
    auto p = t.ReadPacket();
    if (!p) return Fail(p.error());
    if ((*p)[0] != msg::UserauthRequest) return Fail(Errorf("%w: %d during authentication", ErrUnexpectedMessage, (*p)[0]));
    auto req = UserauthRequestMsg::Decode(*p);
    if (!req) return Fail(Errorf("ssh: parsing authentication request: %w", req.error()));
    // Declared after req so it is destroyed first, while req still exists, on every exit from this
    // iteration, including continue and return.
    PasswordWipe wipe{*req, t};
    // Overwritten on every request, so callbacks see the user currently asking and the metadata
    // ends with the user that was granted.
    meta.User = req->User;
    std::optional<Permissions> granted;
    bool counts = true;
    // Checked for every method, so even a "none" request for another service ends the handshake.
    if (req->Service != ConnectionService) {
      WriteDisconnect(t, disconnect::ServiceNotAvailable, "unknown service").Ignore();
      return Fail(Errorf("ssh: client asked for service %q", req->Service));
    }
    // Probing with "none" never counts toward MaxAuthTries.
    if (req->Method == "none") {
      counts = false;
    } else if (req->Method == "publickey" && cfg.PublicKeyCallback) {
      auto key = PublicKey::Parse(req->KeyBlob);
      // A key that does not parse, an algorithm not in PublicKeyAlgorithms, or a mismatch between
      // the named algorithm and the key's type falls through as a counted failure.
      if (key && Listed(cfg.PublicKeyAlgorithms, req->Algorithm) && key->Type() == req->Algorithm) {
        VerdictKey id{req->User, req->Service, std::string(TextOf(req->KeyBlob))};
        auto it = verdicts.find(id);
        if (it == verdicts.end()) {
          // Caps the cache: with MaxAuthTries 6, storing a seventh distinct key first clears all
          // six earlier verdicts.
          if (verdicts.size() >= std::size_t(std::max(cfg.MaxAuthTries, 1))) verdicts.clear();
          it = verdicts.emplace(std::move(id), cfg.PublicKeyCallback(meta, *key)).first;
        }
        const Result<Permissions>& verdict = it->second;
        // An unsigned query that the callback accepts gets PK_OK and does not count as a failure;
        // a rejected query counts.
        if (!req->HasSignature) {
          if (verdict) {
            Buffer ok;
            ok.Byte(msg::UserauthPkOk).String(req->Algorithm).String(req->KeyBlob);
            if (Error e = t.WritePacket(ok.data())) return Fail(e);
            continue;
          }
        } else if (verdict) {
          Buffer signedData;
          signedData.String(t.SessionId()).Byte(msg::UserauthRequest).String(req->User).String(req->Service)
              .String("publickey").Boolean(true).String(req->Algorithm).String(req->KeyBlob);
          if (!key->Verify(signedData.data(), req->Signature)) granted = *verdict;
        }
      }
    } else if (req->Method == "password" && cfg.PasswordCallback) {
      auto verdict = cfg.PasswordCallback(meta, req->Password);
      if (verdict) granted = std::move(*verdict);
    }
    if (granted) {
      Buffer ok(8);
      ok.Byte(msg::UserauthSuccess);
      if (Error e = t.WritePacket(ok.data())) return Fail(e);
      return std::move(*granted);
    }
    // Example: MaxAuthTries 3 means the third counted failure disconnects instead of sending
    // another FAILURE.
    if (counts && ++failures >= cfg.MaxAuthTries) {
      WriteDisconnect(t, disconnect::NoMoreAuthMethods, "too many authentication failures").Ignore();
      return Fail(ErrTooManyAuthFailures);
    }
    Buffer no;
    // The partial-success flag is always false.
    no.Byte(msg::UserauthFailure).NameList(methods).Boolean(false);
    if (Error e = t.WritePacket(no.data())) return Fail(e);
  }
}

// A connection costs two threads (the transport's writer, the connection's
// reader). When the system cannot start one (its task limit reached, as
// under thousands of connections), the handshake fails with that reason
// instead of letting std::thread's exception end the process: a server
// under load refuses the one login and keeps the rest.
Result<std::unique_ptr<internal::Transport>> StartTransport(const std::shared_ptr<io::ReadWriteCloser>& conn,
                                                            const internal::TransportConfig& tc) {
  try {
    return std::make_unique<internal::Transport>(conn, tc);
  } catch (const std::system_error& e) {
    // Closing the stream here means the caller never has to clean up after a failed start.
    conn->Close().Ignore();
    return Fail(ErrnoError(e.code().value(), "ssh: start the connection's writer thread"));
  }
}

Error StartConnection(Connection& c) {
  try {
    c.Start();
    return Error();
  } catch (const std::system_error& e) {
    // Start failed after the transport was running, so the connection is closed to stop the
    // transport's writer.
    c.Close().Ignore();
    return ErrnoError(e.code().value(), "ssh: start the connection's reader thread");
  }
}

}  // namespace

// The host name is ignored; only the key is compared against the pinned one.
HostKeyCallback FixedHostKey(PublicKey pinned) {
  return [pinned = std::move(pinned)](const std::string&, const PublicKey& key) -> Error {
    if (SameKey(key, pinned)) return {};
    return Errorf("ssh: host key %s does not match the pinned key", FingerprintSHA256(key));
  };
}

Result<std::shared_ptr<Connection>> ClientHandshake(std::shared_ptr<io::ReadWriteCloser> conn, const ClientConfig& config,
                                                    const Context& ctx, std::string address) {
  return internal::ClientHandshake(std::move(conn), config, ctx, std::move(address), {});
}

Result<std::shared_ptr<Connection>> ServerHandshake(std::shared_ptr<io::ReadWriteCloser> conn, const ServerConfig& config,
                                                    const Context& ctx, std::string remoteAddress) {
  return internal::ServerHandshake(std::move(conn), config, ctx, std::move(remoteAddress), {});
}

namespace internal {

Result<std::shared_ptr<Connection>> ClientHandshake(std::shared_ptr<io::ReadWriteCloser> conn, const ClientConfig& config,
                                                    const Context& ctx, std::string address,
                                                    const TransportConfig::Emulation& emulate) {
  // These checks run before the guard exists, so each failure closes the stream itself.
  if (!config.HostKeyCallback) {
    conn->Close().Ignore();
    return Fail(errors::New("ssh: a host key callback is required"));
  }
  // An empty list passes; any entry other than Ed25519 refuses the handshake.
  for (const auto& alg : config.HostKeyAlgorithms) {
    if (alg != KeyEd25519) {
      conn->Close().Ignore();
      return Fail(Errorf("ssh: host key algorithm %q is not supported", alg));
    }
  }
  // Armed before the transport starts, so a peer that stalls during version exchange is cut off
  // too.
  HandshakeGuard guard(conn, ctx, config.HandshakeTimeout);
  internal::TransportConfig tc;
  tc.IsClient = true;
  tc.Version = config.Version;
  tc.Ciphers = config.Ciphers;
  tc.RekeyBytes = config.RekeyBytes;
  tc.RekeyInterval = config.RekeyInterval;
  tc.KexTimeout = config.KexTimeout;
  tc.Emulate = emulate;
  // By value: the transport outlives this call and the caller's config.
  tc.HostKeyCheck = [check = config.HostKeyCallback, address](const PublicKey& key) { return check(address, key); };
  auto t = StartTransport(conn, tc);
  if (!t) return Fail(t.error());
  Error err = (*t)->Handshake();
  if (!err) err = ClientAuth(**t, config);
  // The exchange finished, but the deadline fired first and already closed the stream, so it is
  // reported as expired.
  if (!err && !guard.Disarm()) err = guard.Expired() ? guard.Expired() : ErrHandshakeTimeout;
  if (err) {
    // Wrapping keeps both errors matchable: a read error caused by the guard closing the stream is
    // reported as the expiry, with the read error inside it.
    if (Error e = guard.Expired()) err = Errorf("%w: %w", e, err);
    (*t)->Close(err);
    return Fail(err);
  }
  ConnMetadata meta;
  meta.User = config.User;
  meta.ClientVersion = config.Version;
  meta.ServerVersion = (*t)->PeerVersion();
  meta.SessionId.assign((*t)->SessionId().begin(), (*t)->SessionId().end());
  meta.RemoteAddress = std::move(address);
  // A client has no granted permissions, so it gets empty ones.
  auto c = std::make_shared<Connection>(std::move(*t), std::move(meta), Permissions{});
  // Must precede StartConnection, as the keepalive answer is set before start().
  c->AnswerKeepalives(config.KeepaliveSuccess);
  if (Error started = StartConnection(*c)) return Fail(started);
  return c;
}

Result<std::shared_ptr<Connection>> ServerHandshake(std::shared_ptr<io::ReadWriteCloser> conn, const ServerConfig& config,
                                                    const Context& ctx, std::string remoteAddress,
                                                    const TransportConfig::Emulation& emulate) {
  if (!config.HostKey || !config.HostKey->PublicKey().IsEd25519()) {
    conn->Close().Ignore();
    return Fail(errors::New("ssh: an Ed25519 host key is required"));
  }
  HandshakeGuard guard(conn, ctx, config.HandshakeTimeout);
  internal::TransportConfig tc;
  tc.IsClient = false;
  tc.Version = config.Version;
  tc.Ciphers = config.Ciphers;
  tc.HostKey = config.HostKey;
  tc.RekeyBytes = config.RekeyBytes;
  tc.RekeyInterval = config.RekeyInterval;
  tc.KexTimeout = config.KexTimeout;
  tc.Emulate = emulate;
  auto t = StartTransport(conn, tc);
  if (!t) return Fail(t.error());
  ConnMetadata meta;
  // Set before authentication so the callbacks can see the peer's address.
  meta.RemoteAddress = std::move(remoteAddress);
  Error err = (*t)->Handshake();
  Permissions perms;
  if (!err) {
    // Versions and session id are filled in before ServerAuth so the callbacks receive complete
    // metadata.
    meta.ClientVersion = (*t)->PeerVersion();
    meta.ServerVersion = config.Version;
    meta.SessionId.assign((*t)->SessionId().begin(), (*t)->SessionId().end());
    auto p = ServerAuth(**t, config, meta);
    if (p) {
      perms = std::move(*p);
    } else {
      err = p.error();
    }
  }
  // Unlike the client, the server always reports a fired deadline as ErrHandshakeTimeout, then
  // wraps it with the expiry cause below.
  if (!err && !guard.Disarm()) err = ErrHandshakeTimeout;
  if (err) {
    if (Error e = guard.Expired()) err = Errorf("%w: %w", e, err);
    (*t)->Close(err);
    return Fail(err);
  }
  auto c = std::make_shared<Connection>(std::move(*t), std::move(meta), std::move(perms));
  if (Error started = StartConnection(*c)) return Fail(started);
  return c;
}

}  // namespace internal

}  // namespace kovra::ssh
