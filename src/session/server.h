// The inner SSH server: admits exactly one operator connection for one
// verified invite, only after the local user approved, only with the invite's
// Ed25519 key, and hands the admitted connection to a Session.
//
// It runs over any net::Listener: the relay's forwarded-connection listener in
// production, a loopback relay's in the lab. Serve() takes connections one at
// a time; each gets at most the handshake limit to authenticate.
//
// States: waiting (no approval) -> approved -> admitted -> closed; there is no
// way back, so a server admits at most one operator connection in its life.
//
// Thread-safety: every operation may be called from any thread. Lock order:
// the server's mutex before a pending handshake's mutex, never the reverse;
// connections and sessions are closed only after the server's mutex is
// released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "net/conn.h"
#include "session/handlers.h"
#include "session/invite.h"
#include "session/session.h"
#include "ssh/keys.h"
#include "ssh/server.h"

namespace kovra::session {

inline constexpr std::string_view ServerVersion = "SSH-2.0-kovra-help-session";
// The extension the authentication callback attaches: the lower-case hex
// SHA-256 of the operator key's wire encoding.
inline constexpr std::string_view OperatorKeyMarker = "kovra-zuzi/operator-key-sha256";
inline constexpr Duration DefaultHandshakeTimeout = std::chrono::seconds(10);
// How early, by our clock, an invite may claim to have been issued.
inline constexpr Duration InviteIssuedLeeway = std::chrono::seconds(60);

inline const Error ErrNotApproved = errors::New("session: local approval required");
inline const Error ErrAlreadyApproved = errors::New("session: already approved");
inline const Error ErrAlreadyAdmitted = errors::New("session: connection already admitted");
inline const Error ErrServerClosed = errors::New("session: closed");
inline const Error ErrHandshake = errors::New("session: ssh handshake failed");
inline const Error ErrHandshakeTimeout = errors::New("session: ssh handshake timed out");
inline const Error ErrHandshakeInProgress = errors::New("session: another handshake is in progress");
inline const Error ErrKeyNotAuthorized = errors::New("session: operator key not authorized");

struct Config {
  Bytes Issuer;                          // pinned issuer Ed25519 public key, 32 bytes
  std::string Invite;                            // the invite token
  Bytes DeviceNonce;                     // this launch's nonce, 32 bytes
  std::shared_ptr<const ssh::Signer> HostSigner;  // the inner server's host key
  std::function<Time()> Now;                     // absent: the system clock
  Duration HandshakeTimeout{0};                  // 0 or less: 10 seconds
  session::Handlers Handlers;
};

enum class ServerState : std::uint8_t { Waiting = 0, Approved = 1, Admitted = 2, Closed = 3 };

namespace internal {
// The one handshake in progress. abort() closes its raw connection, which
// ends the handshake on its own thread.
class PendingHandshake {
 public:
  enum class State : std::uint8_t { Handshaking = 0, Activated = 1, Aborted = 2 };
  explicit PendingHandshake(std::shared_ptr<net::Conn> conn) : conn_(std::move(conn)) {}
  // Only from Handshaking: records the reason and closes the connection.
  void Abort(Error reason);
  // Handshaking -> Activated; false when it was aborted meanwhile.
  bool Activate();
  Error Reason() const;

 private:
  const std::shared_ptr<net::Conn> conn_;
  mutable std::mutex mu_;
  State state_ = State::Handshaking;  // guarded by mu_
  Error abortErr_;                    // guarded by mu_
};
}  // namespace internal

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Verifies the invite now; its errors come back unchanged.
  static Result<std::shared_ptr<Server>> New(Config cfg);
  ~Server();

  // The user approved: admission opens while the invite is valid.
  Error Approve();
  // Waits for approval, then takes connections one at a time until one is
  // admitted (returned), the invite expires, ctx ends or the server closes.
  Result<std::shared_ptr<Session>> Serve(const Context& ctx, net::Listener* listener);
  // Aborts a handshake in progress and closes the admitted session. Idempotent.
  Error Close();

  const InviteInfo& Info() const { return info_; }
  ServerState State() const;
  const Signal& Approved() const { return approvedCh_; }
  const Signal& Done() const { return doneCh_; }

  // Exposed for tests of the admission rules.
  Result<ssh::Permissions> PublicKeyCallback(const ssh::ConnMetadata& meta, const ssh::PublicKey& key);
  Error InviteValidAt(Time now) const;
  Error CheckAdmissionOpen();

 private:
  Server() = default;
  Result<std::shared_ptr<Session>> Admit(const Context& ctx, std::shared_ptr<net::Conn> conn);
  Result<std::shared_ptr<internal::PendingHandshake>> BeginHandshake(std::shared_ptr<net::Conn> conn);
  Result<std::shared_ptr<Session>> ClaimPending(const Context& ctx,
                                                const std::shared_ptr<internal::PendingHandshake>& pending,
                                                const std::shared_ptr<ssh::Connection>& sshConn,
                                                const std::shared_ptr<net::Conn>& raw);
  void ClearPending(const std::shared_ptr<internal::PendingHandshake>& pending);
  void AbortPostAuth(const std::shared_ptr<internal::PendingHandshake>& pending,
                     const std::shared_ptr<ssh::Connection>& sshConn, Error reason);
  void OnSessionClosed(Session* s);
  bool IsClosed() const;

  InviteInfo info_;
  ssh::PublicKey operatorKey_;
  ScopeSet scopes_;
  std::string permissionValue_;
  Time issuedAt_{}, expiresAt_{};
  std::shared_ptr<const ssh::Signer> hostSigner_;
  std::function<Time()> now_;
  Duration handshakeTimeout_{};
  Handlers handlers_;

  mutable std::mutex mu_;
  // Guarded by mu_:
  ServerState state_ = ServerState::Waiting;
  std::shared_ptr<internal::PendingHandshake> pending_;
  std::shared_ptr<Session> session_;

  Signal approvedCh_, doneCh_;
  // Cancelled by Close(), so a blocked accept ends with it.
  CancelableContext closedCtx_ = WithCancel(Background());
};

}  // namespace kovra::session
