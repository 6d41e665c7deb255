#include "relaylab/relaylab.h"

#include "base/format.h"
#include "crypto/crypto.h"
#include "net/addr.h"
#include "net/ip.h"
#include "net/tcp.h"
#include "ssh/client.h"
#include "ssh/netconn.h"

namespace kovra::relaylab {
namespace {

Error contextError(const Context& ctx) { return ctx.cause() ? ctx.cause() : ctx.err(); }

struct ListenAnswer {
  std::shared_ptr<ssh::RemoteListener> listener;
  Error err;
};

}  // namespace

Error validateNumericLoopback(std::string_view address, bool requirePort) {
  auto hp = net::splitHostPort(address);
  if (!hp) return errorf("%w: %q: %v", ErrNonLoopbackAddress, address, hp.error());
  if (hp->host.empty()) return errorf("%w: %q has no host", ErrNonLoopbackAddress, address);
  auto ip = net::IP::parse(hp->host);
  if (!ip || !ip->zone().empty() || !ip->isLoopback()) {
    return errorf("%w: %q is not a numeric loopback address", ErrNonLoopbackAddress, address);
  }
  auto port = net::parsePort(hp->port);
  if (!port || (requirePort && *port == 0)) return errorf("%w: %q has an invalid port", ErrNonLoopbackAddress, address);
  return Error();
}

Error validateLoopbackTCPAddr(const net::Addr& addr) {
  const net::TCPAddr* tcp = addr.tcp();
  if (tcp == nullptr) return errorf("address is not TCP: %s", addr.network());
  if (!tcp->ip.isValid() || !tcp->ip.zone().empty() || !tcp->ip.isLoopback()) {
    return errorf("not a numeric loopback IP: %v", addr.String());
  }
  if (tcp->port == 0) return errorf("invalid port: %d", tcp->port);
  return Error();
}

// ---- Listener ----------------------------------------------------------------

Listener::Listener(Session* session, std::shared_ptr<ssh::RemoteListener> inner)
    : session_(session), inner_(std::move(inner)) {
  addr_ = ssh::forwardAddr(inner_->address(), inner_->port());
}

Listener::~Listener() {
  (void)close();
  releaseStop_.set();
  acceptCtx_.cancel();
  tasks_.close();
}

void Listener::start() {
  (void)tasks_.go([this] {
    for (;;) {
      auto fc = inner_->accept(acceptCtx_.ctx);
      if (!fc) {
        std::lock_guard lock(mu_);
        acceptErr_ = fc.error();
        break;
      }
      std::shared_ptr<net::Conn> c(ssh::forwardedConn(std::move(*fc)));
      bool queued = false;
      {
        std::lock_guard lock(mu_);
        ++counters_.accepted;
        if (!closed_) queued = candidates_.tryPush(c);
      }
      if (!queued) release(std::move(c));
    }
    candidates_.close();
  });
  (void)tasks_.go([this] {
    for (;;) {
      if (waitAny({&releaseCh_, &releaseStop_}, std::nullopt) == 1) break;
      if (auto c = releaseCh_.tryPop()) (void)(*c)->close();
    }
    releaseCh_.close();
    for (auto& c : releaseCh_.drain()) (void)c->close();
    releaseDone_.set();
  });
}

void Listener::release(std::shared_ptr<net::Conn> c) {
  {
    std::lock_guard lock(mu_);
    if (releaseStopped_) {
      (void)c->close();
      return;
    }
    ++counters_.releaseAttempts;
    if (releaseCh_.tryPush(c)) return;
    counters_.releaseOverflow = true;
  }
  // Too many to close in the background: tear the whole transport down
  // rather than hold connections nobody will close.
  (void)c->close();
  session_->startAbort();
}

Result<std::unique_ptr<net::Conn>> Listener::accept(const Context& ctx) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return fail(net::ErrClosed);
    }
    if (auto c = candidates_.tryPop()) {
      std::unique_lock lock(mu_);
      if (closed_) {
        lock.unlock();
        release(*c);
        return fail(net::ErrClosed);
      }
      ++counters_.delivered;
      // The session keeps nothing of a delivered connection: it moves to
      // the caller, who owns it from here.
      struct Owned final : net::Conn {
        std::shared_ptr<net::Conn> c;
        explicit Owned(std::shared_ptr<net::Conn> conn) : c(std::move(conn)) {}
        ~Owned() override { (void)c->close(); }
        Result<std::size_t> read(std::span<std::uint8_t> b) override { return c->read(b); }
        Error write(std::span<const std::uint8_t> d) override { return c->write(d); }
        Error close() override { return c->close(); }
        Error closeWrite() override { return c->closeWrite(); }
        Error setReadDeadline(net::Deadline t) override { return c->setReadDeadline(t); }
        Error setWriteDeadline(net::Deadline t) override { return c->setWriteDeadline(t); }
        net::Addr localAddr() const override { return c->localAddr(); }
        net::Addr remoteAddr() const override { return c->remoteAddr(); }
      };
      return std::unique_ptr<net::Conn>(new Owned(std::move(*c)));
    }
    if (candidates_.closed()) {
      std::lock_guard lock(mu_);
      if (closed_) return fail(net::ErrClosed);
      return fail(acceptErr_ ? acceptErr_ : io::ErrEOF);
    }
    const int got = waitAny({&candidates_, &closedCh_, &ctx}, std::nullopt);
    if (got == 2) return fail(ctx.err());
  }
}

Error Listener::close() {
  return closeOnce_.call([&] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      retire_.LocalClosed = true;
      retire_.RemoteCancelAttempted = true;
    }
    closedCh_.set();
    (void)tasks_.go([this] {
      for (;;) {
        auto c = candidates_.pop(Context());
        if (!c) break;
        release(std::move(*c));
      }
      drainDone_.set();
    });
    (void)tasks_.go([this] {
      // Sends "cancel-tcpip-forward" and waits (bounded) for its answer;
      // it also stops the accept worker.
      Error err = inner_->close();
      acceptCtx_.cancel();
      {
        std::lock_guard lock(mu_);
        retire_.RemoteCancelSettled = true;
        retire_.RemoteCancelConfirmed = !err;
        retire_.RemoteCancelErr = err;
      }
      remoteCancelDone_.set();
    });
    return Error();
  });
}

void Listener::settle() {
  (void)close();
  drainDone_.wait();
  {
    std::lock_guard lock(mu_);
    releaseStopped_ = true;
  }
  releaseStop_.set();
  releaseDone_.wait();
  remoteCancelDone_.wait();
}

Retirement Listener::GetRetirement() const {
  std::lock_guard lock(mu_);
  return retire_;
}

Listener::Counters Listener::GetCounters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

// ---- Session -----------------------------------------------------------------

Result<Config> checkConfig(Config cfg) {
  if (Error err = validateNumericLoopback(cfg.RelayAddress, true)) {
    return fail(errorf("%w: relay address: %w", ErrInvalidConfig, err));
  }
  if (!cfg.RelayHostKey.isEd25519()) return fail(errorf("%w: %w", ErrInvalidConfig, ErrRelayPinRequired));
  if (!cfg.EgressSigner || !cfg.EgressSigner->publicKey().isEd25519()) {
    return fail(errorf("%w: %w", ErrInvalidConfig, ErrEgressKeyRequired));
  }
  if (cfg.User.empty()) cfg.User = "kovra-help";
  if (cfg.DialTimeout <= Duration::zero()) cfg.DialTimeout = defaultDialTimeout;
  if (cfg.HandshakeTimeout <= Duration::zero()) cfg.HandshakeTimeout = defaultHandshakeTimeout;
  return cfg;
}

Result<std::unique_ptr<Session>> Session::Dial(const Context& ctx, Config given) {
  Result<Config> checked = checkConfig(std::move(given));
  if (!checked) return fail(checked.error());
  Config cfg = std::move(*checked);

  auto dialed = net::dial(ctx, cfg.RelayAddress, cfg.DialTimeout, net::Network::TCP4);
  if (!dialed) return fail(errorf("relaylab: dial pinned relay %s: %w", cfg.RelayAddress, dialed.error()));
  std::shared_ptr<net::Conn> raw(std::move(*dialed));
  const net::Addr actual = raw->remoteAddr();
  if (Error err = validateLoopbackTCPAddr(actual)) {
    (void)raw->close();
    return fail(errorf("%w: actual outer address %q: %v", ErrNonLoopbackAddress, actual.String(), err));
  }

  std::unique_ptr<Session> s(new Session());
  s->raw_ = raw;
  s->relay_ = cfg.RelayHostKey;
  s->egress_ = cfg.EgressSigner->publicKey();
  s->remote_ = cfg.RelayAddress;
  Session* self = s.get();
  ssh::ClientConfig cc;
  cc.user = cfg.User;
  cc.auth = {ssh::AuthMethod::withSigner(cfg.EgressSigner)};
  cc.handshakeTimeout = cfg.HandshakeTimeout;
  cc.hostKeyCallback = [self](const std::string&, const ssh::PublicKey& key) -> Error {
    if (!key.isEd25519()) return errors::New("relaylab: relay host key is not plain ed25519");
    if (!crypto::constantTimeEqual(key.marshal(), self->relay_.marshal())) {
      return errorf("relaylab: relay host key mismatch: got %s", ssh::fingerprintSHA256(key));
    }
    std::lock_guard lock(self->mu_);
    self->seenRelayHostKey_ = key;
    return Error();
  };
  (void)raw->setDeadline(internal::deadlineAfter(cfg.HandshakeTimeout));
  AfterFunc watcher = afterFunc(ctx, [raw] { (void)raw->close(); });
  auto client = ssh::clientHandshake(raw, cc, ctx, cfg.RelayAddress);
  watcher.stop();
  if (!client) {
    (void)raw->close();
    return fail(errorf("relaylab: outer ssh handshake: %w", client.error()));
  }
  (void)raw->setDeadline(std::nullopt);
  if (ctx.done()) {
    (void)(*client)->close();
    return fail(ctx.err());
  }
  s->client_ = *client;
  // The relay ending the connection starts the abort by itself.
  if (Error err = s->tasks_.go([self] {
        (void)self->client_->wait(Context());
        self->startAbort();
      })) {
    (void)s->client_->close();
    return fail(errorf("relaylab: start outer watcher: %w", err));
  }
  return s;
}

Session::~Session() {
  // A session whose dial failed never started anything.
  if (!client_) return;
  (void)Abort(withTimeout(background(), defaultAbortJoinTimeout).ctx);
  tasks_.close();
  // The tasks end once the connection is gone; join them before members go.
  (void)tasks_.wait(std::nullopt);
}

ssh::PublicKey Session::SeenRelayHostKey() const {
  std::lock_guard lock(mu_);
  return seenRelayHostKey_;
}

std::shared_ptr<Listener> Session::wrap(std::shared_ptr<ssh::RemoteListener> inner) {
  std::shared_ptr<Listener> l(new Listener(this, std::move(inner)));
  l->start();
  return l;
}

void Session::retireCleanupListener(std::shared_ptr<ssh::RemoteListener> inner) {
  auto l = wrap(std::move(inner));
  {
    std::lock_guard lock(mu_);
    if (!cleanupListener_) cleanupListener_ = l;
  }
  (void)l->close();
}

Result<std::shared_ptr<Listener>> Session::Listen(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (aborted_) return fail(ErrClosed);
    if (listenAttempted_) return fail(ErrListenerAlreadyAllocated);
    listenAttempted_ = true;
  }
  struct DoneOnExit {
    Signal& s;
    ~DoneOnExit() { s.set(); }
  } doneOnExit{listenDone_};

  auto answers = std::make_shared<BoundedQueue<ListenAnswer>>(1);
  auto conn = client_;
  if (Error err = tasks_.go([this, answers, conn] {
        auto l = ssh::RemoteListener::listen(Context(), conn, "127.0.0.1", 0);
        ListenAnswer a;
        if (l) {
          a.listener = *l;
        } else {
          a.err = l.error();
        }
        (void)answers->tryPush(std::move(a));
        listenWorkerDone_.set();
      })) {
    listenWorkerDone_.set();
    startAbort();
    return fail(errorf("relaylab: allocate remote loopback listener: %w", err));
  }

  if (waitAny({answers.get(), &ctx}, std::nullopt) == 0) {
    ListenAnswer a = std::move(*answers->tryPop());
    if (a.err) {
      startAbort();
      if (ctx.done()) return fail(ctx.err());
      return fail(errorf("relaylab: allocate remote loopback listener: %w", a.err));
    }
    if (!a.listener) {
      startAbort();
      return fail(errors::New("relaylab: allocator returned no listener"));
    }
    bool abortedNow;
    {
      std::lock_guard lock(mu_);
      abortedNow = aborted_;
    }
    if (ctx.done() || abortedNow) {
      retireCleanupListener(a.listener);
      startAbort();
      return fail(ctx.done() ? ctx.err() : ErrClosed);
    }
    const net::Addr reported = ssh::forwardAddr(a.listener->address(), a.listener->port());
    if (Error err = validateLoopbackTCPAddr(reported)) {
      retireCleanupListener(a.listener);
      startAbort();
      return fail(errorf("%w: reported remote listener %q: %v", ErrNonLoopbackAddress, reported.String(), err));
    }
    auto l = wrap(a.listener);
    {
      std::unique_lock lock(mu_);
      if (aborted_ || ctx.done()) {
        if (!cleanupListener_) cleanupListener_ = l;
        lock.unlock();
        startAbort();
        (void)l->close();
        return fail(ctx.done() ? ctx.err() : ErrClosed);
      }
      listener_ = l;
    }
    return l;
  }

  // The caller gave up while the request was in flight: retire a late
  // answer's listener so the forwarding is always cancelled.
  auto lateAnswer = [&](Duration within) -> bool {
    auto got = answers->pop(internal::deadlineAfter(within));
    if (!got) return false;
    if (got->listener) retireCleanupListener(got->listener);
    return true;
  };
  if (lateAnswer(defaultLateListenGrace)) {
    startAbort();
    return fail(ctx.err());
  }
  startAbort();
  if (lateAnswer(defaultListenJoinTimeout)) return fail(ctx.err());
  {
    std::lock_guard lock(mu_);
    listenCleanupStarted_ = true;
  }
  (void)tasks_.go([this, answers] {
    auto got = answers->pop(Context());
    if (got && got->listener) retireCleanupListener(got->listener);
    listenCleanupDone_.set();
  });
  return fail(errorf("%w: listener allocator did not join: %w", ErrJoinTimeout, ctx.err()));
}

void Session::startAbort() {
  (void)abortOnce_.call([&] {
    std::shared_ptr<Listener> primary, cleanup;
    {
      std::lock_guard lock(mu_);
      aborted_ = true;
      primary = listener_;
      cleanup = cleanupListener_;
    }
    Error err = raw_->close();
    {
      std::lock_guard lock(mu_);
      outerClosed_ = !err || errors::is(err, net::ErrClosed);
      outerCloseErr_ = err;
    }
    if (primary) (void)primary->close();
    if (cleanup) (void)cleanup->close();
    if (tasks_.go([this] { finishAbort(); })) {
      // No thread for the finisher: finish here (the waits are bounded by
      // the connection's end, which the close above caused).
      finishAbort();
    }
    return true;
  });
}

void Session::finishAbort() {
  bool attempted, cleanupStarted;
  {
    std::lock_guard lock(mu_);
    attempted = listenAttempted_;
  }
  if (attempted) {
    listenDone_.wait();
    listenWorkerDone_.wait();
    {
      std::lock_guard lock(mu_);
      cleanupStarted = listenCleanupStarted_;
    }
    if (cleanupStarted) listenCleanupDone_.wait();
  }
  Error mux = client_ ? client_->wait(Context()) : Error();
  std::shared_ptr<Listener> primary, cleanup;
  {
    std::lock_guard lock(mu_);
    muxEnded_ = true;
    muxErr_ = mux;
    primary = listener_;
    cleanup = cleanupListener_;
  }
  AbortResult r;
  r.ProtocolSettled = true;
  for (const auto& l : {primary, cleanup == primary ? nullptr : cleanup}) {
    if (!l) continue;
    l->settle();
    if (!l->GetRetirement().RemoteCancelSettled) r.ProtocolSettled = false;
  }
  std::lock_guard lock(mu_);
  r.OuterClosed = outerClosed_;
  r.OuterCloseErr = outerCloseErr_;
  r.MuxEnded = true;
  r.MuxErr = mux;
  r.OuterSettled = true;
  r.ListenerRetired = primary && primary->GetRetirement().LocalClosed;
  if (primary) {
    r.Retire = primary->GetRetirement();
  } else if (cleanup) {
    r.Retire = cleanup->GetRetirement();
  }
  if (outerCloseErr_ && !errors::is(outerCloseErr_, net::ErrClosed)) {
    abortErr_ = errorf("relaylab: close exact outer transport: %w", outerCloseErr_);
  }
  outerSettled_ = true;
  abortResult_ = r;
  abortDone_.set();
}

AbortResult Session::snapshot() const {
  std::shared_ptr<Listener> primary, cleanup;
  AbortResult r;
  {
    std::lock_guard lock(mu_);
    r.OuterClosed = outerClosed_;
    r.OuterCloseErr = outerCloseErr_;
    r.MuxEnded = muxEnded_;
    r.MuxErr = muxErr_;
    primary = listener_;
    cleanup = cleanupListener_;
  }
  r.ListenerRetired = primary && primary->GetRetirement().LocalClosed;
  if (primary) {
    r.Retire = primary->GetRetirement();
  } else if (cleanup) {
    r.Retire = cleanup->GetRetirement();
  }
  return r;
}

std::pair<AbortResult, Error> Session::Abort(const Context& ctx) {
  CancelableContext bounded = ctx.deadline() ? withCancel(ctx) : withTimeout(ctx, defaultAbortJoinTimeout);
  startAbort();
  waitAny({&abortDone_, &bounded.ctx}, std::nullopt);
  if (abortDone_.isSet()) {
    bounded.cancel();
    std::lock_guard lock(mu_);
    return {abortResult_, abortErr_};
  }
  Error cause = contextError(bounded.ctx);
  bounded.cancel();
  return {snapshot(), errorf("%w: %w", ErrJoinTimeout, cause)};
}

}  // namespace kovra::relaylab
