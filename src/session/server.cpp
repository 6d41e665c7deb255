/*
 * Runs one attended admission from invite to session. New verifies the invite once and keeps its
 * key, scopes, times and a hex SHA-256 marker of the operator key. Approve opens admission; Serve
 * waits for it, then accepts connections one at a time and hands each to Admit. Admit registers
 * the single pending handshake under mu_, lets a timer and the caller's context abort it, and
 * after the SSH handshake checks the marker that PublicKeyCallback attached. ClaimPending then
 * moves the server to Admitted and builds the Session; Close and the session's close callback both
 * end in Closed.
 */
#include "session/server.h"

#include "base/encoding.h"
#include "base/format.h"
#include "base/taskgroup.h"
#include "crypto/crypto.h"

namespace kovra::session {

namespace internal {

// Only the first exit from Handshaking records a reason; the connection is closed after the lock
// is released, so a slow close never holds mu_.
void PendingHandshake::Abort(Error reason) {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Handshaking) return;
    state_ = State::Aborted;
    abortErr_ = std::move(reason);
  }
  conn_->Close().Ignore();
}

// Abort and Activate compete for the same state under mu_: whichever runs first wins, so a
// handshake is either activated or aborted, never both.
bool PendingHandshake::Activate() {
  std::lock_guard lock(mu_);
  if (state_ != State::Handshaking) return false;
  state_ = State::Activated;
  return true;
}

Error PendingHandshake::Reason() const {
  std::lock_guard lock(mu_);
  return abortErr_;
}

}  // namespace internal

// Refuses a missing host signer, then any invite error unchanged, before building anything; the
// clock, defaulting to the system clock, is read once here for verification.
Result<std::shared_ptr<Server>> Server::New(Config cfg) {
  if (!cfg.HostSigner) return Fail(errors::New("session: host signer is required"));
  std::function<Time()> now = cfg.Now ? cfg.Now : [] { return SystemClock().Now(); };
  auto invite = VerifyInvite(cfg.Issuer, cfg.Invite, cfg.DeviceNonce, now());
  if (!invite) return Fail(invite.error());

  std::shared_ptr<Server> s(new Server());
  const auto digest = crypto::Sha256(invite->OperatorKey.Marshal());
  // The marker value PublicKeyCallback attaches and Admit compares after the handshake.
  s->permissionValue_ = hex::Encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
  s->info_ = invite->Info;
  s->operatorKey_ = invite->OperatorKey;
  s->scopes_ = invite->Scopes;
  s->issuedAt_ = invite->Info.IssuedAt;
  s->expiresAt_ = invite->Info.ExpiresAt;
  s->hostSigner_ = std::move(cfg.HostSigner);
  s->now_ = std::move(now);
  s->handshakeTimeout_ = cfg.HandshakeTimeout > Duration::zero() ? cfg.HandshakeTimeout : DefaultHandshakeTimeout;
  s->handlers_ = std::move(cfg.Handlers);
  return s;
}

Server::~Server() { Close().Ignore(); }

ServerState Server::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool Server::IsClosed() const { return doneCh_.IsSet(); }

// The issue time may lie up to InviteIssuedLeeway after now: with issuedAt at T+30s and now at T,
// T+60s is not before T+30s, so it passes. Expiry is exclusive: now equal to expiresAt is expired.
Error Server::InviteValidAt(Time now) const {
  if (now + InviteIssuedLeeway < issuedAt_) return ErrInviteRejected;
  if (now < expiresAt_) return Error();
  return ErrInviteExpired;
}

// Only Waiting with a still-valid invite moves to Approved and fires approvedCh_; every other
// state returns its own error.
Error Server::Approve() {
  const Time now = now_();
  std::lock_guard lock(mu_);
  switch (state_) {
    case ServerState::Waiting:
      if (Error err = InviteValidAt(now)) return err;
      state_ = ServerState::Approved;
      approvedCh_.Set();
      return Error();
    case ServerState::Approved: return ErrAlreadyApproved;
    case ServerState::Admitted: return ErrAlreadyAdmitted;
    case ServerState::Closed: break;
  }
  return ErrServerClosed;
}

Error Server::CheckAdmissionOpen() {
  const Time now = now_();
  std::lock_guard lock(mu_);
  switch (state_) {
    case ServerState::Waiting: return ErrNotApproved;
    case ServerState::Approved: return InviteValidAt(now);
    case ServerState::Admitted: return ErrAlreadyAdmitted;
    case ServerState::Closed: break;
  }
  return ErrServerClosed;
}

Result<std::shared_ptr<Session>> Server::Serve(const Context& ctx, net::Listener* listener) {
  if (listener == nullptr) return Fail(errors::New("session: nil listener"));
  // Index 0 is ctx and 1 is doneCh_; anything else means approval fired, yet admission is checked
  // again because the invite may have expired meanwhile.
  const int got = WaitAny({&ctx, &doneCh_, &approvedCh_}, std::nullopt);
  if (got == 0 || ctx.Done()) return Fail(ctx.Err());
  if (got == 1) return Fail(ErrServerClosed);
  if (Error err = CheckAdmissionOpen()) return Fail(err);
  // Each turn rechecks the context, closure and admission before accepting, so expiry or a close
  // ends the loop between failed handshakes.
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    if (IsClosed()) return Fail(ErrServerClosed);
    if (Error err = CheckAdmissionOpen()) return Fail(err);

    // A close of the server ends a blocked accept too.
    auto acceptCtx = WithCancel(ctx);
    AfterFunc onClose = WhenDone(closedCtx_.Ctx, [cancel = acceptCtx.CancelWithCause] { cancel(Error()); });
    auto accepted = listener->Accept(acceptCtx.Ctx);
    onClose.Stop();
    // A failed accept is blamed on closure first, then on ctx, and only then reported as an accept
    // error.
    if (!accepted) {
      if (IsClosed()) return Fail(ErrServerClosed);
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(Errorf("session: accept: %w", accepted.error()));
    }
    std::shared_ptr<net::Conn> conn(std::move(*accepted));
    auto admitted = Admit(ctx, conn);
    if (admitted) return admitted;
    // A refused connection is closed; only handshake failures and timeouts let the loop take the
    // next one, while expiry, closure or a handshake already in progress end Serve.
    conn->Close().Ignore();
    if (ctx.Done()) return Fail(ctx.Err());
    if (errors::Is(admitted.error(), ErrHandshake) || errors::Is(admitted.error(), ErrHandshakeTimeout)) continue;
    return Fail(admitted.error());
  }
}

Result<std::shared_ptr<internal::PendingHandshake>> Server::BeginHandshake(std::shared_ptr<net::Conn> conn) {
  const Time now = now_();
  std::lock_guard lock(mu_);
  switch (state_) {
    case ServerState::Waiting: return Fail(ErrNotApproved);
    case ServerState::Approved: {
      if (Error err = InviteValidAt(now)) return Fail(err);
      if (pending_) return Fail(ErrHandshakeInProgress);
      pending_ = std::make_shared<internal::PendingHandshake>(std::move(conn));
      return pending_;
    }
    case ServerState::Admitted: return Fail(ErrAlreadyAdmitted);
    case ServerState::Closed: break;
  }
  return Fail(ErrServerClosed);
}

void Server::ClearPending(const std::shared_ptr<internal::PendingHandshake>& pending) {
  std::lock_guard lock(mu_);
  if (pending_ == pending) pending_.reset();
}

Result<std::shared_ptr<Session>> Server::Admit(const Context& ctx, std::shared_ptr<net::Conn> conn) {
  // The limit is the smaller of the configured timeout and what remains of ctx's deadline: 10s
  // configured with 3s left gives 3s.
  Duration timeout = handshakeTimeout_;
  if (auto dl = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<Duration>(*dl - std::chrono::steady_clock::now());
    if (left < timeout) timeout = left;
  }
  // With no time left no handshake starts: ctx's own error if it ended, else a deadline error.
  if (timeout <= Duration::zero()) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(context::ErrDeadlineExceeded);
  }
  auto begun = BeginHandshake(conn);
  if (!begun) return Fail(begun.error());
  const std::shared_ptr<internal::PendingHandshake> pending = *begun;

  // Both watchers are withdrawn on every way out of this function (AfterFunc
  // withdraws itself when destroyed).
  auto timer = WithTimeout(Background(), timeout);
  AfterFunc timerWatch = WhenDone(timer.Ctx, [pending] { pending->Abort(ErrHandshakeTimeout); });
  AfterFunc ctxWatch = WhenDone(ctx, [pending, ctx] {
    Error why = ctx.Err();
    pending->Abort(why ? why : context::ErrCanceled);
  });

  ssh::ServerConfig sc;
  sc.Version = std::string(ServerVersion);
  sc.HostKey = hostSigner_;
  sc.PublicKeyAlgorithms = {"ssh-ed25519"};
  std::weak_ptr<Server> weak = weak_from_this();
  // Holds the server only weakly, so a handshake outliving the server refuses the key instead of
  // keeping the server alive.
  sc.PublicKeyCallback = [weak](const ssh::ConnMetadata& meta, const ssh::PublicKey& key) -> Result<ssh::Permissions> {
    auto self = weak.lock();
    if (!self) return Fail(ErrKeyNotAuthorized);
    return self->PublicKeyCallback(meta, key);
  };
  // Our own limit governs; the library's is only a backstop past it.
  sc.HandshakeTimeout = timeout + std::chrono::seconds(5);

  // The handshake itself ignores ctx; ending it early relies on the watchers aborting the pending
  // handshake, which closes the raw connection.
  auto handshake = ssh::ServerHandshake(conn, sc, Background());
  // The cause is chosen in order: ctx, closure, a timeout recorded by the timer watcher, else a
  // handshake error wrapping the library's.
  if (!handshake) {
    ClearPending(pending);
    pending->Abort(ErrHandshake);
    if (ctx.Done()) return Fail(ctx.Err());
    if (IsClosed()) return Fail(ErrServerClosed);
    if (errors::Is(pending->Reason(), ErrHandshakeTimeout)) return Fail(ErrHandshakeTimeout);
    return Fail(Errorf("%w: %v", ErrHandshake, handshake.error()));
  }
  const std::shared_ptr<ssh::Connection> sshConn = *handshake;
  if (ctx.Done()) {
    ClearPending(pending);
    AbortPostAuth(pending, sshConn, ctx.Err());
    return Fail(ctx.Err());
  }
  // Only our callback attaches this marker, so a connection that authenticated without it, or with
  // another value, is torn down.
  const auto& ext = sshConn->Permissions().Extensions;
  auto marker = ext.find(std::string(OperatorKeyMarker));
  if (marker == ext.end() ||
      !crypto::ConstantTimeEqual(crypto::View(marker->second), crypto::View(permissionValue_))) {
    ClearPending(pending);
    AbortPostAuth(pending, sshConn, ErrHandshake);
    return Fail(Errorf("%w: authenticated key marker", ErrHandshake));
  }
  // The watchers are stopped only after the claim: once Activate has succeeded a late Abort does
  // nothing, and a failed claim is torn down by AbortPostAuth.
  auto claimed = ClaimPending(ctx, pending, sshConn, conn);
  timerWatch.Stop();
  ctxWatch.Stop();
  if (!claimed) {
    ClearPending(pending);
    AbortPostAuth(pending, sshConn, claimed.error());
    return Fail(claimed.error());
  }
  (*claimed)->Start();
  return claimed;
}

// The key type and exact wire bytes are checked without the lock; the state and invite validity
// are then checked under mu_, so approval and expiry are judged at authentication time.
Result<ssh::Permissions> Server::PublicKeyCallback(const ssh::ConnMetadata&, const ssh::PublicKey& key) {
  if (key.Type() != "ssh-ed25519") return Fail(ErrKeyNotAuthorized);
  const ByteView offered = key.Marshal(), want = operatorKey_.Marshal();
  if (offered.size() != want.size() || !crypto::ConstantTimeEqual(offered, want)) return Fail(ErrKeyNotAuthorized);
  const Time now = now_();
  std::lock_guard lock(mu_);
  if (state_ != ServerState::Approved || InviteValidAt(now)) return Fail(ErrKeyNotAuthorized);
  ssh::Permissions p;
  p.Extensions[std::string(OperatorKeyMarker)] = permissionValue_;
  return p;
}

// Checks state, invite validity and the identity of pending_ under one lock together with the move
// to Admitted; a pending_ that differs means Close took it.
Result<std::shared_ptr<Session>> Server::ClaimPending(const Context& ctx,
                                                     const std::shared_ptr<internal::PendingHandshake>& pending,
                                                     const std::shared_ptr<ssh::Connection>& sshConn,
                                                     const std::shared_ptr<net::Conn>& raw) {
  const Time now = now_();
  std::lock_guard lock(mu_);
  if (ctx.Done()) return Fail(ctx.Err());
  switch (state_) {
    case ServerState::Waiting: return Fail(ErrNotApproved);
    case ServerState::Admitted: return Fail(ErrAlreadyAdmitted);
    case ServerState::Closed: return Fail(ErrServerClosed);
    case ServerState::Approved: break;
  }
  if (Error err = InviteValidAt(now)) return Fail(err);
  if (pending_ != pending) return Fail(ErrHandshake);
  // Activate fails only when a watcher or Close aborted first; ctx's error is preferred, then the
  // recorded reason.
  if (!pending->Activate()) {
    if (ctx.Done()) return Fail(ctx.Err());
    if (Error why = pending->Reason()) return Fail(why);
    return Fail(ErrHandshake);
  }
  if (ctx.Done()) return Fail(ctx.Err());
  pending_.reset();
  std::weak_ptr<Server> weak = weak_from_this();
  // The close callback holds the server weakly, so a session outliving its server does not keep it
  // alive.
  auto session = std::make_shared<Session>(
      [weak](Session* s) {
        if (auto self = weak.lock()) self->OnSessionClosed(s);
      },
      sshConn, raw, scopes_, info_, handlers_);
  session_ = session;
  state_ = ServerState::Admitted;
  return session;
}

// After authentication the peer may already open channels or send global requests; two tasks
// refuse them until their queues end, and Wait joins them before the by-reference captures go out
// of scope.
void Server::AbortPostAuth(const std::shared_ptr<internal::PendingHandshake>& pending,
                           const std::shared_ptr<ssh::Connection>& sshConn, Error reason) {
  TaskGroup tasks;
  tasks.Go([&] {
    auto& opens = sshConn->IncomingChannels();
    for (;;) {
      auto next = opens.Pop(Background());
      if (!next) return;
      (*next)->Reject(ssh::RejectReason::AdministrativelyProhibited, "session aborted").Ignore();
    }
  }).Ignore();
  tasks.Go([&] {
    auto& requests = sshConn->GlobalRequests();
    for (;;) {
      auto next = requests.Pop(Background());
      if (!next) return;
      if ((*next)->WantReply()) (*next)->Reply(false).Ignore();
    }
  }).Ignore();
  pending->Abort(std::move(reason));
  sshConn->Close().Ignore();
  tasks.Wait(std::nullopt);
}

// Idempotent: the state becomes Closed and doneCh_ fires under mu_, and the pending handshake and
// session are ended only after mu_ is released.
Error Server::Close() {
  std::shared_ptr<internal::PendingHandshake> pending;
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    if (state_ == ServerState::Closed) return Error();
    state_ = ServerState::Closed;
    pending = std::move(pending_);
    session = session_;
    doneCh_.Set();
  }
  closedCtx_.Cancel();
  if (pending) pending->Abort(ErrServerClosed);
  if (session) session->Close();
  return Error();
}

// Only the session this server admitted moves it to Closed; a callback after Close or for another
// session changes nothing.
void Server::OnSessionClosed(Session* s) {
  std::lock_guard lock(mu_);
  if (state_ == ServerState::Admitted && session_.get() == s) {
    state_ = ServerState::Closed;
    doneCh_.Set();
  }
}

}  // namespace kovra::session
