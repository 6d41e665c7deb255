#include "session/server.h"

#include "base/encoding.h"
#include "base/format.h"
#include "base/taskgroup.h"
#include "crypto/crypto.h"

namespace kovra::session {

namespace internal {

void PendingHandshake::abort(Error reason) {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Handshaking) return;
    state_ = State::Aborted;
    abortErr_ = std::move(reason);
  }
  (void)conn_->close();
}

bool PendingHandshake::activate() {
  std::lock_guard lock(mu_);
  if (state_ != State::Handshaking) return false;
  state_ = State::Activated;
  return true;
}

Error PendingHandshake::reason() const {
  std::lock_guard lock(mu_);
  return abortErr_;
}

}  // namespace internal

Result<std::shared_ptr<Server>> Server::New(Config cfg) {
  if (!cfg.HostSigner) return fail(errors::New("session: host signer is required"));
  std::function<Time()> now = cfg.Now ? cfg.Now : [] { return realClock().now(); };
  auto invite = VerifyInvite(cfg.Issuer, cfg.Invite, cfg.DeviceNonce, now());
  if (!invite) return fail(invite.error());

  std::shared_ptr<Server> s(new Server());
  const auto digest = crypto::sha256(invite->operatorKey.marshal());
  s->permissionValue_ = hex::encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
  s->info_ = invite->info;
  s->operatorKey_ = invite->operatorKey;
  s->scopes_ = invite->scopes;
  s->issuedAt_ = invite->info.IssuedAt;
  s->expiresAt_ = invite->info.ExpiresAt;
  s->hostSigner_ = std::move(cfg.HostSigner);
  s->now_ = std::move(now);
  s->handshakeTimeout_ = cfg.HandshakeTimeout > Duration::zero() ? cfg.HandshakeTimeout : DefaultHandshakeTimeout;
  s->handlers_ = std::move(cfg.handlers);
  return s;
}

Server::~Server() { (void)Close(); }

ServerState Server::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool Server::isClosed() const { return doneCh_.isSet(); }

Error Server::inviteValidAt(Time now) const {
  if (now + InviteIssuedLeeway < issuedAt_) return ErrInviteRejected;
  if (now < expiresAt_) return Error();
  return ErrInviteExpired;
}

Error Server::Approve() {
  const Time now = now_();
  std::lock_guard lock(mu_);
  switch (state_) {
    case ServerState::Waiting:
      if (Error err = inviteValidAt(now)) return err;
      state_ = ServerState::Approved;
      approvedCh_.set();
      return Error();
    case ServerState::Approved: return ErrAlreadyApproved;
    case ServerState::Admitted: return ErrAlreadyAdmitted;
    case ServerState::Closed: break;
  }
  return ErrServerClosed;
}

Error Server::checkAdmissionOpen() {
  const Time now = now_();
  std::lock_guard lock(mu_);
  switch (state_) {
    case ServerState::Waiting: return ErrNotApproved;
    case ServerState::Approved: return inviteValidAt(now);
    case ServerState::Admitted: return ErrAlreadyAdmitted;
    case ServerState::Closed: break;
  }
  return ErrServerClosed;
}

Result<std::shared_ptr<Session>> Server::Serve(const Context& ctx, net::Listener* listener) {
  if (listener == nullptr) return fail(errors::New("session: nil listener"));
  const int got = waitAny({&ctx, &doneCh_, &approvedCh_}, std::nullopt);
  if (got == 0 || ctx.done()) return fail(ctx.err());
  if (got == 1) return fail(ErrServerClosed);
  if (Error err = checkAdmissionOpen()) return fail(err);
  for (;;) {
    if (ctx.done()) return fail(ctx.err());
    if (isClosed()) return fail(ErrServerClosed);
    if (Error err = checkAdmissionOpen()) return fail(err);

    // A close of the server ends a blocked accept too.
    auto acceptCtx = withCancel(ctx);
    AfterFunc onClose = afterFunc(closedCtx_.ctx, [cancel = acceptCtx.cancelWithCause] { cancel(Error()); });
    auto accepted = listener->accept(acceptCtx.ctx);
    onClose.stop();
    if (!accepted) {
      if (isClosed()) return fail(ErrServerClosed);
      if (ctx.done()) return fail(ctx.err());
      return fail(errorf("session: accept: %w", accepted.error()));
    }
    std::shared_ptr<net::Conn> conn(std::move(*accepted));
    auto admitted = admit(ctx, conn);
    if (admitted) return admitted;
    (void)conn->close();
    if (ctx.done()) return fail(ctx.err());
    if (errors::is(admitted.error(), ErrHandshake) || errors::is(admitted.error(), ErrHandshakeTimeout)) continue;
    return fail(admitted.error());
  }
}

Result<std::shared_ptr<internal::PendingHandshake>> Server::beginHandshake(std::shared_ptr<net::Conn> conn) {
  const Time now = now_();
  std::lock_guard lock(mu_);
  switch (state_) {
    case ServerState::Waiting: return fail(ErrNotApproved);
    case ServerState::Approved: {
      if (Error err = inviteValidAt(now)) return fail(err);
      if (pending_) return fail(ErrHandshakeInProgress);
      pending_ = std::make_shared<internal::PendingHandshake>(std::move(conn));
      return pending_;
    }
    case ServerState::Admitted: return fail(ErrAlreadyAdmitted);
    case ServerState::Closed: break;
  }
  return fail(ErrServerClosed);
}

void Server::clearPending(const std::shared_ptr<internal::PendingHandshake>& pending) {
  std::lock_guard lock(mu_);
  if (pending_ == pending) pending_.reset();
}

Result<std::shared_ptr<Session>> Server::admit(const Context& ctx, std::shared_ptr<net::Conn> conn) {
  Duration timeout = handshakeTimeout_;
  if (auto dl = ctx.deadline()) {
    const auto left = std::chrono::duration_cast<Duration>(*dl - std::chrono::steady_clock::now());
    if (left < timeout) timeout = left;
  }
  if (timeout <= Duration::zero()) {
    if (ctx.done()) return fail(ctx.err());
    return fail(context::ErrDeadlineExceeded);
  }
  auto begun = beginHandshake(conn);
  if (!begun) return fail(begun.error());
  const std::shared_ptr<internal::PendingHandshake> pending = *begun;

  // Both watchers are withdrawn on every way out of this function (AfterFunc
  // withdraws itself when destroyed).
  auto timer = withTimeout(background(), timeout);
  AfterFunc timerWatch = afterFunc(timer.ctx, [pending] { pending->abort(ErrHandshakeTimeout); });
  AfterFunc ctxWatch = afterFunc(ctx, [pending, ctx] {
    Error why = ctx.err();
    pending->abort(why ? why : context::ErrCanceled);
  });

  ssh::ServerConfig sc;
  sc.version = std::string(ServerVersion);
  sc.hostKey = hostSigner_;
  sc.publicKeyAlgorithms = {"ssh-ed25519"};
  std::weak_ptr<Server> weak = weak_from_this();
  sc.publicKeyCallback = [weak](const ssh::ConnMetadata& meta, const ssh::PublicKey& key) -> Result<ssh::Permissions> {
    auto self = weak.lock();
    if (!self) return fail(errKeyNotAuthorized);
    return self->publicKeyCallback(meta, key);
  };
  // Our own limit governs; the library's is only a backstop past it.
  sc.handshakeTimeout = timeout + std::chrono::seconds(5);

  auto handshake = ssh::serverHandshake(conn, sc, background());
  if (!handshake) {
    clearPending(pending);
    pending->abort(ErrHandshake);
    if (ctx.done()) return fail(ctx.err());
    if (isClosed()) return fail(ErrServerClosed);
    if (errors::is(pending->reason(), ErrHandshakeTimeout)) return fail(ErrHandshakeTimeout);
    return fail(errorf("%w: %v", ErrHandshake, handshake.error()));
  }
  const std::shared_ptr<ssh::Connection> sshConn = *handshake;
  if (ctx.done()) {
    clearPending(pending);
    abortPostAuth(pending, sshConn, ctx.err());
    return fail(ctx.err());
  }
  const auto& ext = sshConn->permissions().extensions;
  auto marker = ext.find(std::string(OperatorKeyMarker));
  if (marker == ext.end() ||
      !crypto::constantTimeEqual(crypto::view(marker->second), crypto::view(permissionValue_))) {
    clearPending(pending);
    abortPostAuth(pending, sshConn, ErrHandshake);
    return fail(errorf("%w: authenticated key marker", ErrHandshake));
  }
  auto claimed = claimPending(ctx, pending, sshConn, conn);
  timerWatch.stop();
  ctxWatch.stop();
  if (!claimed) {
    clearPending(pending);
    abortPostAuth(pending, sshConn, claimed.error());
    return fail(claimed.error());
  }
  (*claimed)->start();
  return claimed;
}

Result<ssh::Permissions> Server::publicKeyCallback(const ssh::ConnMetadata&, const ssh::PublicKey& key) {
  if (key.type() != "ssh-ed25519") return fail(errKeyNotAuthorized);
  const ByteView offered = key.marshal(), want = operatorKey_.marshal();
  if (offered.size() != want.size() || !crypto::constantTimeEqual(offered, want)) return fail(errKeyNotAuthorized);
  const Time now = now_();
  std::lock_guard lock(mu_);
  if (state_ != ServerState::Approved || inviteValidAt(now)) return fail(errKeyNotAuthorized);
  ssh::Permissions p;
  p.extensions[std::string(OperatorKeyMarker)] = permissionValue_;
  return p;
}

Result<std::shared_ptr<Session>> Server::claimPending(const Context& ctx,
                                                     const std::shared_ptr<internal::PendingHandshake>& pending,
                                                     const std::shared_ptr<ssh::Connection>& sshConn,
                                                     const std::shared_ptr<net::Conn>& raw) {
  const Time now = now_();
  std::lock_guard lock(mu_);
  if (ctx.done()) return fail(ctx.err());
  switch (state_) {
    case ServerState::Waiting: return fail(ErrNotApproved);
    case ServerState::Admitted: return fail(ErrAlreadyAdmitted);
    case ServerState::Closed: return fail(ErrServerClosed);
    case ServerState::Approved: break;
  }
  if (Error err = inviteValidAt(now)) return fail(err);
  if (pending_ != pending) return fail(ErrHandshake);
  if (!pending->activate()) {
    if (ctx.done()) return fail(ctx.err());
    if (Error why = pending->reason()) return fail(why);
    return fail(ErrHandshake);
  }
  if (ctx.done()) return fail(ctx.err());
  pending_.reset();
  std::weak_ptr<Server> weak = weak_from_this();
  auto session = std::make_shared<Session>(
      [weak](Session* s) {
        if (auto self = weak.lock()) self->onSessionClosed(s);
      },
      sshConn, raw, scopes_, info_, handlers_);
  session_ = session;
  state_ = ServerState::Admitted;
  return session;
}

void Server::abortPostAuth(const std::shared_ptr<internal::PendingHandshake>& pending,
                           const std::shared_ptr<ssh::Connection>& sshConn, Error reason) {
  TaskGroup tasks;
  (void)tasks.go([&] {
    auto& opens = sshConn->incomingChannels();
    for (;;) {
      auto next = opens.pop(background());
      if (!next) return;
      (void)(*next)->reject(ssh::RejectReason::AdministrativelyProhibited, "session aborted");
    }
  });
  (void)tasks.go([&] {
    auto& requests = sshConn->globalRequests();
    for (;;) {
      auto next = requests.pop(background());
      if (!next) return;
      if ((*next)->wantReply()) (void)(*next)->reply(false);
    }
  });
  pending->abort(std::move(reason));
  (void)sshConn->close();
  tasks.wait(std::nullopt);
}

Error Server::Close() {
  std::shared_ptr<internal::PendingHandshake> pending;
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    if (state_ == ServerState::Closed) return Error();
    state_ = ServerState::Closed;
    pending = std::move(pending_);
    session = session_;
    doneCh_.set();
  }
  closedCtx_.cancel();
  if (pending) pending->abort(ErrServerClosed);
  if (session) session->Close();
  return Error();
}

void Server::onSessionClosed(Session* s) {
  std::lock_guard lock(mu_);
  if (state_ == ServerState::Admitted && session_.get() == s) {
    state_ = ServerState::Closed;
    doneCh_.set();
  }
}

}  // namespace kovra::session
