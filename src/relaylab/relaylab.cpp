/*
 * Runs the lab's outer SSH client to a pinned loopback relay and exposes one remote forward as a
 * listener. Session::Dial validates the config, dials TCP4, checks the peer address it actually
 * reached, and completes a handshake that accepts only the pinned host key; a watcher task starts
 * the abort when the connection ends. Listen asks for the forward on a worker task and hands the
 * result to Listener. Listener's accept worker queues forwarded connections, and its release
 * worker closes those it cannot deliver. StartAbort closes the raw transport and the listeners,
 * and FinishAbort then waits on each signal in order before publishing the AbortResult that Abort
 * returns.
 */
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

// Prefers the cancel cause over the plain context error, so the reason a bounded wait ended is
// what gets wrapped in ErrJoinTimeout.
Error ContextError(const Context& ctx) { return ctx.Cause() ? ctx.Cause() : ctx.Err(); }

// The allocation worker's single outcome; Listen also treats an answer with neither a listener nor
// an error as a failure.
struct ListenAnswer {
  std::shared_ptr<ssh::RemoteListener> Listener;
  Error Err;
};

}  // namespace

Error ValidateNumericLoopback(std::string_view address, bool requirePort) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return Errorf("%w: %q: %v", ErrNonLoopbackAddress, address, hp.error());
  if (hp->Host.empty()) return Errorf("%w: %q has no host", ErrNonLoopbackAddress, address);
  auto ip = net::IP::Parse(hp->Host);
  if (!ip || !ip->Zone().empty() || !ip->IsLoopback()) {
    return Errorf("%w: %q is not a numeric loopback address", ErrNonLoopbackAddress, address);
  }
  auto port = net::ParsePort(hp->Port);
  if (!port || (requirePort && *port == 0)) return Errorf("%w: %q has an invalid port", ErrNonLoopbackAddress, address);
  return Error();
}

// Checks an address the network layer actually reported rather than the configured string; port 0
// is always refused here.
Error ValidateLoopbackTCPAddr(const net::Addr& addr) {
  const net::TCPAddr* tcp = addr.Tcp();
  if (tcp == nullptr) return Errorf("address is not TCP: %s", addr.Network());
  if (!tcp->Ip.IsValid() || !tcp->Ip.Zone().empty() || !tcp->Ip.IsLoopback()) {
    return Errorf("not a numeric loopback IP: %v", addr.String());
  }
  if (tcp->Port == 0) return Errorf("invalid port: %d", tcp->Port);
  return Error();
}

// ---- Listener ----------------------------------------------------------------

Listener::Listener(Session* session, std::shared_ptr<ssh::RemoteListener> inner)
    : session_(session), inner_(std::move(inner)) {
  addr_ = ssh::ForwardAddr(inner_->Address(), inner_->Port());
}

// The stop signal and the cancel are set before tasks_ is closed, so every worker started by Start
// or Close has a way out of its wait.
Listener::~Listener() {
  Close().Ignore();
  releaseStop_.Set();
  acceptCtx_.Cancel();
  tasks_.Close();
}

void Listener::Start() {
  // Accept worker: counts each forwarded connection and queues it for Accept unless the listener
  // is closed or the queue is full. When accept fails it records the error and closes the
  // candidate queue, which is how Accept learns of the end.
  tasks_.Go([this] {
    for (;;) {
      auto fc = inner_->Accept(acceptCtx_.Ctx);
      if (!fc) {
        std::lock_guard lock(mu_);
        acceptErr_ = fc.error();
        break;
      }
      std::shared_ptr<net::Conn> c(ssh::ForwardedConn(std::move(*fc)));
      bool queued = false;
      {
        std::lock_guard lock(mu_);
        ++counters_.Accepted;
        // With CandidateQueueLimit of 2, a third connection arriving while two still wait is
        // released instead of queued.
        if (!closed_) queued = candidates_.TryPush(c);
      }
      // Release takes mu_ itself, so it runs only after the lock above is dropped.
      if (!queued) Release(std::move(c));
    }
    candidates_.Close();
  }).Ignore();
  // Release worker: wakes when a connection is queued or when releaseStop_ is set (index 1). After
  // the stop it closes the queue and closes whatever was still in it, so no handed-over connection
  // stays open.
  tasks_.Go([this] {
    for (;;) {
      if (WaitAny({&releaseCh_, &releaseStop_}, std::nullopt) == 1) break;
      if (auto c = releaseCh_.TryPop()) (*c)->Close().Ignore();
    }
    releaseCh_.Close();
    for (auto& c : releaseCh_.Drain()) c->Close().Ignore();
    releaseDone_.Set();
  }).Ignore();
}

// Before Settle stops the worker, connections go to the background closer; afterwards they are
// closed inline. A full release queue (8 entries) sets ReleaseOverflow and aborts the whole
// session.
void Listener::Release(std::shared_ptr<net::Conn> c) {
  {
    std::lock_guard lock(mu_);
    if (releaseStopped_) {
      c->Close().Ignore();
      return;
    }
    ++counters_.ReleaseAttempts;
    if (releaseCh_.TryPush(c)) return;
    counters_.ReleaseOverflow = true;
  }
  // Too many to close in the background: tear the whole transport down
  // rather than hold connections nobody will close.
  c->Close().Ignore();
  session_->StartAbort();
}

Result<std::unique_ptr<net::Conn>> Listener::Accept(const Context& ctx) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(net::ErrClosed);
    }
    // Close may have run between the check above and the pop, so closed_ is checked again; a
    // connection taken after Close is released, not delivered.
    if (auto c = candidates_.TryPop()) {
      std::unique_lock lock(mu_);
      if (closed_) {
        lock.unlock();
        Release(*c);
        return Fail(net::ErrClosed);
      }
      ++counters_.Delivered;
      // The session keeps nothing of a delivered connection: it moves to
      // the caller, who owns it from here.
      struct Owned final : net::Conn {
        std::shared_ptr<net::Conn> C;
        explicit Owned(std::shared_ptr<net::Conn> conn) : C(std::move(conn)) {}
        ~Owned() override { C->Close().Ignore(); }
        Result<std::size_t> Read(std::span<std::uint8_t> b) override { return C->Read(b); }
        Error Write(std::span<const std::uint8_t> d) override { return C->Write(d); }
        Error Close() override { return C->Close(); }
        Error CloseWrite() override { return C->CloseWrite(); }
        Error SetReadDeadline(net::Deadline t) override { return C->SetReadDeadline(t); }
        Error SetWriteDeadline(net::Deadline t) override { return C->SetWriteDeadline(t); }
        net::Addr LocalAddr() const override { return C->LocalAddr(); }
        net::Addr RemoteAddr() const override { return C->RemoteAddr(); }
      };
      return std::unique_ptr<net::Conn>(new Owned(std::move(*c)));
    }
    // Only the accept worker closes the candidate queue, after its accept fails; its stored error
    // is reported, or EOF if there is none.
    if (candidates_.Closed()) {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(net::ErrClosed);
      return Fail(acceptErr_ ? acceptErr_ : io::ErrEOF);
    }
    // Index 0 (a candidate) and index 1 (closed) both loop back to the checks above; only a
    // finished ctx returns from here.
    const int got = WaitAny({&candidates_, &closedCh_, &ctx}, std::nullopt);
    if (got == 2) return Fail(ctx.Err());
  }
}

// Marks the listener closed and wakes blocked Accept calls, then starts two background tasks and
// returns success at once.
Error Listener::Close() {
  return closeOnce_.Call([&] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      retire_.LocalClosed = true;
      retire_.RemoteCancelAttempted = true;
    }
    closedCh_.Set();
    tasks_.Go([this] {
      for (;;) {
        // Pop blocks until a candidate arrives or the accept worker closes the queue; that close
        // follows the cancellation in the other task.
        auto c = candidates_.Pop(Context());
        if (!c) break;
        Release(std::move(*c));
      }
      drainDone_.Set();
    }).Ignore();
    tasks_.Go([this] {
      // Sends "cancel-tcpip-forward" and waits (bounded) for its answer;
      // it also stops the accept worker.
      Error err = inner_->Close();
      acceptCtx_.Cancel();
      {
        std::lock_guard lock(mu_);
        retire_.RemoteCancelSettled = true;
        // The cancel counts as confirmed only when the inner close returned no error.
        retire_.RemoteCancelConfirmed = !err;
        retire_.RemoteCancelErr = err;
      }
      remoteCancelDone_.Set();
    }).Ignore();
    return Error();
  });
}

// The drain must finish first, because its Release calls still hand connections to the release
// worker. Only then is releaseStopped_ set, so later releases close inline, and the worker is
// stopped and joined.
void Listener::Settle() {
  Close().Ignore();
  drainDone_.Wait();
  {
    std::lock_guard lock(mu_);
    releaseStopped_ = true;
  }
  releaseStop_.Set();
  releaseDone_.Wait();
  remoteCancelDone_.Wait();
}

// Copied under mu_ so callers see one consistent state while the workers keep updating it.
Retirement Listener::GetRetirement() const {
  std::lock_guard lock(mu_);
  return retire_;
}

Listener::Counters Listener::GetCounters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

// ---- Session -----------------------------------------------------------------

Result<Config> CheckConfig(Config cfg) {
  // A relay address must carry a nonzero port.
  if (Error err = ValidateNumericLoopback(cfg.RelayAddress, true)) {
    return Fail(Errorf("%w: relay address: %w", ErrInvalidConfig, err));
  }
  if (!cfg.RelayHostKey.IsEd25519()) return Fail(Errorf("%w: %w", ErrInvalidConfig, ErrRelayPinRequired));
  if (!cfg.EgressSigner || !cfg.EgressSigner->PublicKey().IsEd25519()) {
    return Fail(Errorf("%w: %w", ErrInvalidConfig, ErrEgressKeyRequired));
  }
  if (cfg.User.empty()) cfg.User = "kovra-help";
  // Zero or negative timeouts take the defaults; for example, a DialTimeout of -1s becomes 5s.
  if (cfg.DialTimeout <= Duration::zero()) cfg.DialTimeout = DefaultDialTimeout;
  if (cfg.HandshakeTimeout <= Duration::zero()) cfg.HandshakeTimeout = DefaultHandshakeTimeout;
  return cfg;
}

Result<std::unique_ptr<Session>> Session::Dial(const Context& ctx, Config given) {
  Result<Config> checked = CheckConfig(std::move(given));
  if (!checked) return Fail(checked.error());
  Config cfg = std::move(*checked);

  // Forced to TCP4, and the peer actually reached is checked below as well.
  auto dialed = net::Dial(ctx, cfg.RelayAddress, cfg.DialTimeout, net::Network::TCP4);
  if (!dialed) return Fail(Errorf("relaylab: dial pinned relay %s: %w", cfg.RelayAddress, dialed.error()));
  std::shared_ptr<net::Conn> raw(std::move(*dialed));
  const net::Addr actual = raw->RemoteAddr();
  if (Error err = ValidateLoopbackTCPAddr(actual)) {
    raw->Close().Ignore();
    return Fail(Errorf("%w: actual outer address %q: %v", ErrNonLoopbackAddress, actual.String(), err));
  }

  std::unique_ptr<Session> s(new Session());
  s->raw_ = raw;
  s->relay_ = cfg.RelayHostKey;
  s->egress_ = cfg.EgressSigner->PublicKey();
  s->remote_ = cfg.RelayAddress;
  Session* self = s.get();
  ssh::ClientConfig cc;
  cc.User = cfg.User;
  cc.Auth = {ssh::AuthMethod::WithSigner(cfg.EgressSigner)};
  cc.HandshakeTimeout = cfg.HandshakeTimeout;
  // Compares the marshalled key with the pin in constant time and records the accepted key under
  // mu_. self stays valid because s owns the session throughout the handshake.
  cc.HostKeyCallback = [self](const std::string&, const ssh::PublicKey& key) -> Error {
    if (!key.IsEd25519()) return errors::New("relaylab: relay host key is not plain ed25519");
    if (!crypto::ConstantTimeEqual(key.Marshal(), self->relay_.Marshal())) {
      return Errorf("relaylab: relay host key mismatch: got %s", ssh::FingerprintSHA256(key));
    }
    std::lock_guard lock(self->mu_);
    self->seenRelayHostKey_ = key;
    return Error();
  };
  // The deadline and the ctx watcher both close or stall the raw connection, so the handshake
  // cannot outlast either one.
  raw->SetDeadline(internal::DeadlineAfter(cfg.HandshakeTimeout)).Ignore();
  AfterFunc watcher = WhenDone(ctx, [raw] { raw->Close().Ignore(); });
  auto client = ssh::ClientHandshake(raw, cc, ctx, cfg.RelayAddress);
  watcher.Stop();
  if (!client) {
    raw->Close().Ignore();
    return Fail(Errorf("relaylab: outer ssh handshake: %w", client.error()));
  }
  // The deadline is cleared so that the long-lived SSH traffic is not cut off.
  raw->SetDeadline(std::nullopt).Ignore();
  // ctx may finish just after a successful handshake; the client is closed rather than returned.
  if (ctx.Done()) {
    (*client)->Close().Ignore();
    return Fail(ctx.Err());
  }
  s->client_ = *client;
  // The relay ending the connection starts the abort by itself.
  if (Error err = s->tasks_.Go([self] {
        self->client_->Wait(Context()).Ignore();
        self->StartAbort();
      })) {
    s->client_->Close().Ignore();
    return Fail(Errorf("relaylab: start outer watcher: %w", err));
  }
  return s;
}

Session::~Session() {
  // A session whose dial failed never started anything.
  if (!client_) return;
  (void)Abort(WithTimeout(Background(), DefaultAbortJoinTimeout).Ctx);
  tasks_.Close();
  // The tasks end once the connection is gone; join them before members go.
  (void)tasks_.Wait(std::nullopt);
}

ssh::PublicKey Session::SeenRelayHostKey() const {
  std::lock_guard lock(mu_);
  return seenRelayHostKey_;
}

std::shared_ptr<Listener> Session::Wrap(std::shared_ptr<ssh::RemoteListener> inner) {
  std::shared_ptr<Listener> l(new Listener(this, std::move(inner)));
  l->Start();
  return l;
}

// Wraps a listener that will never be delivered, so that closing it sends the cancel. Only the
// first one is kept as cleanupListener_ for the abort to settle.
void Session::RetireCleanupListener(std::shared_ptr<ssh::RemoteListener> inner) {
  auto l = Wrap(std::move(inner));
  {
    std::lock_guard lock(mu_);
    if (!cleanupListener_) cleanupListener_ = l;
  }
  l->Close().Ignore();
}

Result<std::shared_ptr<Listener>> Session::Listen(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (aborted_) return Fail(ErrClosed);
    if (listenAttempted_) return Fail(ErrListenerAlreadyAllocated);
    listenAttempted_ = true;
  }
  // Sets listenDone_ on every return path, because FinishAbort waits on it.
  struct DoneOnExit {
    Signal& S;
    ~DoneOnExit() { S.Set(); }
  } doneOnExit{listenDone_};

  // Shared with the worker with room for one answer, so an answer arriving after Listen returns
  // can still be picked up.
  auto answers = std::make_shared<BoundedQueue<ListenAnswer>>(1);
  auto conn = client_;
  if (Error err = tasks_.Go([this, answers, conn] {
        auto l = ssh::RemoteListener::Listen(Context(), conn, "127.0.0.1", 0);
        ListenAnswer a;
        if (l) {
          a.Listener = *l;
        } else {
          a.Err = l.error();
        }
        (void)answers->TryPush(std::move(a));
        listenWorkerDone_.Set();
      })) {
    // Set even though the worker never ran, because FinishAbort waits on this signal.
    listenWorkerDone_.Set();
    StartAbort();
    return Fail(Errorf("relaylab: allocate remote loopback listener: %w", err));
  }

  // Index 0 means the answer arrived; otherwise ctx finished first.
  if (WaitAny({answers.get(), &ctx}, std::nullopt) == 0) {
    ListenAnswer a = std::move(*answers->TryPop());
    if (a.Err) {
      StartAbort();
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(Errorf("relaylab: allocate remote loopback listener: %w", a.Err));
    }
    if (!a.Listener) {
      StartAbort();
      return Fail(errors::New("relaylab: allocator returned no listener"));
    }
    bool abortedNow;
    {
      std::lock_guard lock(mu_);
      abortedNow = aborted_;
    }
    // An answer that arrives after a cancel or an abort is retired instead of delivered, so its
    // forwarding is cancelled.
    if (ctx.Done() || abortedNow) {
      RetireCleanupListener(a.Listener);
      StartAbort();
      return Fail(ctx.Done() ? ctx.Err() : ErrClosed);
    }
    const net::Addr reported = ssh::ForwardAddr(a.Listener->Address(), a.Listener->Port());
    if (Error err = ValidateLoopbackTCPAddr(reported)) {
      RetireCleanupListener(a.Listener);
      StartAbort();
      return Fail(Errorf("%w: reported remote listener %q: %v", ErrNonLoopbackAddress, reported.String(), err));
    }
    auto l = Wrap(a.Listener);
    {
      std::unique_lock lock(mu_);
      // Checked again under the lock that StartAbort also takes, so either the abort sees
      // listener_ or this path sees aborted_.
      if (aborted_ || ctx.Done()) {
        if (!cleanupListener_) cleanupListener_ = l;
        lock.unlock();
        StartAbort();
        l->Close().Ignore();
        return Fail(ctx.Done() ? ctx.Err() : ErrClosed);
      }
      listener_ = l;
    }
    return l;
  }

  // The caller gave up while the request was in flight: retire a late
  // answer's listener so the forwarding is always cancelled.
  auto lateAnswer = [&](Duration within) -> bool {
    auto got = answers->Pop(internal::DeadlineAfter(within));
    if (!got) return false;
    if (got->Listener) RetireCleanupListener(got->Listener);
    return true;
  };
  // A 500ms grace first; after that, the abort closes the connection, which should end the
  // request, and the wait is repeated for up to 2s.
  if (lateAnswer(DefaultLateListenGrace)) {
    StartAbort();
    return Fail(ctx.Err());
  }
  StartAbort();
  if (lateAnswer(DefaultListenJoinTimeout)) return Fail(ctx.Err());
  {
    std::lock_guard lock(mu_);
    // Makes FinishAbort wait for the background task below.
    listenCleanupStarted_ = true;
  }
  tasks_.Go([this, answers] {
    auto got = answers->Pop(Context());
    if (got && got->Listener) RetireCleanupListener(got->Listener);
    listenCleanupDone_.Set();
  }).Ignore();
  return Fail(Errorf("%w: listener allocator did not join: %w", ErrJoinTimeout, ctx.Err()));
}

void Session::StartAbort() {
  (void)abortOnce_.Call([&] {
    std::shared_ptr<Listener> primary, cleanup;
    {
      std::lock_guard lock(mu_);
      aborted_ = true;
      primary = listener_;
      cleanup = cleanupListener_;
    }
    // Closed outside mu_; an error meaning the transport was already closed still counts as
    // closed.
    Error err = raw_->Close();
    {
      std::lock_guard lock(mu_);
      outerClosed_ = !err || errors::Is(err, net::ErrClosed);
      outerCloseErr_ = err;
    }
    if (primary) primary->Close().Ignore();
    if (cleanup) cleanup->Close().Ignore();
    // A non-nil error means the task could not start.
    if (tasks_.Go([this] { FinishAbort(); })) {
      // No thread for the finisher: finish here (the waits are bounded by
      // the connection's end, which the close above caused).
      FinishAbort();
    }
    return true;
  });
}

void Session::FinishAbort() {
  bool attempted, cleanupStarted;
  {
    std::lock_guard lock(mu_);
    attempted = listenAttempted_;
  }
  if (attempted) {
    // Waiting for Listen to return first ensures that a listener it published is settled too.
    listenDone_.Wait();
    listenWorkerDone_.Wait();
    {
      std::lock_guard lock(mu_);
      cleanupStarted = listenCleanupStarted_;
    }
    if (cleanupStarted) listenCleanupDone_.Wait();
  }
  // Waits for the SSH connection to end, which the raw close in StartAbort triggers.
  Error mux = client_ ? client_->Wait(Context()) : Error();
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
  // Each listener is settled once; the cleanup listener is skipped when it is the same as the
  // primary.
  for (const auto& l : {primary, cleanup == primary ? nullptr : cleanup}) {
    if (!l) continue;
    l->Settle();
    if (!l->GetRetirement().RemoteCancelSettled) r.ProtocolSettled = false;
  }
  std::lock_guard lock(mu_);
  r.OuterClosed = outerClosed_;
  r.OuterCloseErr = outerCloseErr_;
  r.MuxEnded = true;
  r.MuxErr = mux;
  r.OuterSettled = true;
  // ListenerRetired reflects only the primary listener.
  r.ListenerRetired = primary && primary->GetRetirement().LocalClosed;
  if (primary) {
    r.Retire = primary->GetRetirement();
  } else if (cleanup) {
    r.Retire = cleanup->GetRetirement();
  }
  // Closing an already-closed transport is not an abort error.
  if (outerCloseErr_ && !errors::Is(outerCloseErr_, net::ErrClosed)) {
    abortErr_ = Errorf("relaylab: close exact outer transport: %w", outerCloseErr_);
  }
  outerSettled_ = true;
  abortResult_ = r;
  abortDone_.Set();
}

// The partial view returned on timeout; ProtocolSettled and OuterSettled are left false.
AbortResult Session::Snapshot() const {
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
  // Uses ctx's own deadline when it has one, otherwise 2s.
  CancelableContext bounded = ctx.Deadline() ? WithCancel(ctx) : WithTimeout(ctx, DefaultAbortJoinTimeout);
  StartAbort();
  WaitAny({&abortDone_, &bounded.Ctx}, std::nullopt);
  // IsSet is checked rather than the wait's index, so a finish that races with the timeout is
  // still reported as finished.
  if (abortDone_.IsSet()) {
    bounded.Cancel();
    std::lock_guard lock(mu_);
    return {abortResult_, abortErr_};
  }
  // The finisher keeps running after a timeout, so a later call can still return the final result.
  Error cause = ContextError(bounded.Ctx);
  bounded.Cancel();
  return {Snapshot(), Errorf("%w: %w", ErrJoinTimeout, cause)};
}

}  // namespace kovra::relaylab
