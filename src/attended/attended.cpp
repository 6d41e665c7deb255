/*
 * Runs one attended session grant as a state machine guarded by mu_. Approve moves an authorized
 * grant to waiting and starts a serving task; RunServe marks it connected and watches the session;
 * every ending path calls StartCleanupLocked, which starts the cleanup task once. RunCleanup
 * closes the listener and the session server, waits on each step under its own limit, then either
 * keeps the recorded failures or marks the grant disconnected. Disconnect and GetPage read the
 * outcome under the same lock.
 */
#include "attended/attended.h"

#include "base/format.h"

namespace kovra::attended {

namespace {
// The longest the cleanup task waits for one step it cannot hurry (the
// serving task's return, the session's handlers, the listener's close). A
// step still running then is recorded as a failure: the cleanup is reported
// unverified instead of waiting for ever.
constexpr Duration CleanupStepLimit = std::chrono::seconds(60);
}  // namespace

std::string StateText(State s) {
  switch (s) {
    case State::StateAuthorized: return "authorized";
    case State::StateWaiting: return "waiting";
    case State::StateConnected: return "connected";
    case State::StateDisconnected: return "disconnected";
    case State::StateCleanupPending: return "cleanup-pending";
  }
  return "unknown";
}

Result<std::unique_ptr<Controller>> Controller::New(std::shared_ptr<session::Server> srv, std::function<Time()> now) {
  if (!srv) return Fail(errors::New("attended: session server is required"));
  std::unique_ptr<Controller> c(new Controller());
  c->info_ = srv->Info();
  c->srv_ = std::move(srv);
  // An empty clock falls back to the system clock; it stamps the connection and disconnection
  // times.
  c->now_ = now ? std::move(now) : [] { return SystemClock().Now(); };
  return c;
}

Controller::~Controller() {
  {
    std::lock_guard lock(mu_);
    // Starting cleanup under the lock makes a destroyed controller end its grant as Disconnect
    // would; a cleanup already started is left alone.
    StartCleanupLocked();
  }
  // tasks_ joins the serving, cleanup and listener tasks.
}

Error Controller::Approve(const Context& ctx, std::shared_ptr<net::Listener> listener) {
  {
    std::lock_guard lock(mu_);
    switch (state_) {
      case State::StateWaiting:
      case State::StateConnected: return ErrAlreadyApproved;
      case State::StateDisconnected:
      case State::StateCleanupPending: return ErrClosed;
      case State::StateAuthorized: break;
    }
    if (approving_) return ErrAlreadyApproved;
    if (!listener) return ErrListenerRequired;
    if (ctx.Done()) return ctx.Err();
    // approving_ marks an approval in flight, so a second Approve fails while srv_->Approve runs
    // without the lock.
    approving_ = true;
  }
  const Error err = srv_->Approve();
  std::lock_guard lock(mu_);
  approving_ = false;
  if (err) {
    // If cleanup started while approving, the server's error is not recorded and the caller gets
    // ErrClosed.
    if (!cleanupStarted_) {
      lastError_ = err.Message();
      return err;
    }
    return ErrClosed;
  }
  // Serving starts only if nothing ended the grant during srv_->Approve and the caller's context
  // is still live.
  if (!cleanupStarted_ && state_ == State::StateAuthorized && !ctx.Done()) {
    listener_ = std::move(listener);
    serve_ = WithCancel(Background());
    serveStarted_ = true;
    state_ = State::StateWaiting;
    lastError_.clear();
    Context serveCtx = serve_->Ctx;
    if (Error goErr = tasks_.Go([this, serveCtx, l = listener_] { RunServe(serveCtx, l.get()); })) {
      // No thread for serving: nothing serves, so the grant ends here.
      serveReturned_.Set();
      serveExited_.Set();
      StartCleanupLocked();
      return goErr;
    }
    return Error();
  }
  // Approved too late: the listener still belongs to the caller's grant and
  // is closed with it.
  if (!listener_) listener_ = std::move(listener);
  StartCleanupLocked();
  if (ctx.Done()) return ctx.Err();
  return ErrClosed;
}

void Controller::RunServe(Context serveCtx, net::Listener* listener) {
  auto served = srv_->Serve(serveCtx, listener);
  StartListenerClose();
  std::shared_ptr<session::Session> session;
  bool needCleanup = false;
  {
    std::lock_guard lock(mu_);
    if (served) session = *served;
    session_ = session;
    // A Serve error or an empty session ends the grant with its message, unless cleanup already
    // started, in which case the state is left as cleanup set it.
    if (!served) {
      if (!cleanupStarted_) {
        lastError_ = served.error().Message();
        needCleanup = true;
      }
    } else if (!session) {
      if (!cleanupStarted_) {
        lastError_ = "attended: session server returned no session";
        needCleanup = true;
      }
    } else if (!cleanupStarted_) {
      state_ = State::StateConnected;
      connectedAt_ = now_();
    }
  }
  serveReturned_.Set();
  if (!needCleanup && session) {
    // Indices 0 and 1 (the session ending or done) start cleanup; index 2, the serving context, is
    // cancelled only after cleanup has started, so nothing more is needed.
    const int got = WaitAny({&session->Ending(), &session->Done(), &serveCtx}, std::nullopt);
    if (got == 0 || got == 1) needCleanup = true;
  }
  if (needCleanup) {
    std::lock_guard lock(mu_);
    StartCleanupLocked();
  }
  serveExited_.Set();
}

void Controller::StartCleanupLocked() {
  if (cleanupStarted_) return;
  cleanupStarted_ = true;
  if (serve_) serve_->Cancel();
  state_ = State::StateCleanupPending;
  cleanupRequestedCh_.Set();
  if (tasks_.Go([this] { RunCleanup(); })) {
    // Without a thread the cleanup cannot run: record it as failed so that
    // nobody reads the silence as success.
    RecordCleanupFailureLocked(errors::New("attended: cleanup task could not start"));
    settled_.Set();
  }
}

void Controller::StartListenerClose() {
  std::shared_ptr<net::Listener> listener;
  {
    std::lock_guard lock(mu_);
    if (listenerCloseStarted_) return;
    listenerCloseStarted_ = true;
    listener = listener_;
  }
  auto closeIt = [this, listener] {
    const Error err = listener ? listener->Close() : Error();
    std::lock_guard lock(mu_);
    if (err) {
      // A failed close starts cleanup if needed and records the failure; listenerCloseErr_ keeps
      // the result either way.
      StartCleanupLocked();
      RecordCleanupFailureLocked(Errorf("attended: close listener: %w", err));
    }
    listenerCloseErr_ = err;
    listenerClosed_.Set();
  };
  // Without a thread the close runs inline; both callers call this without mu_ held, so closeIt
  // can take the lock.
  if (tasks_.Go(closeIt)) closeIt();
}

void Controller::RecordCleanupFailureLocked(Error cause, Error handlerFailure) {
  // Each failure is wrapped in ErrCleanupFailed and joined onto cleanupErr_; a handler failure is
  // also kept raw in handlerFailure_, any other wrapped in otherFailure_. cleanupFailed_ fires on
  // the first only.
  Error failure = Errorf("%w: %w", ErrCleanupFailed, cause);
  cleanupErr_ = cleanupErr_ ? errors::Join(cleanupErr_, failure) : failure;
  if (handlerFailure) {
    handlerFailure_ = handlerFailure_ ? errors::Join(handlerFailure_, handlerFailure) : handlerFailure;
  } else {
    otherFailure_ = otherFailure_ ? errors::Join(otherFailure_, failure) : failure;
  }
  lastError_ = cleanupErr_.Message();
  if (!cleanupFailureSignaled_) {
    cleanupFailureSignaled_ = true;
    cleanupFailed_.Set();
  }
}

void Controller::RunCleanup() {
  bool serving;
  {
    std::lock_guard lock(mu_);
    if (serve_) serve_->Cancel();
    serving = serveStarted_;
  }
  StartListenerClose();
  if (Error err = srv_->Close()) {
    std::lock_guard lock(mu_);
    RecordCleanupFailureLocked(Errorf("attended: close session server: %w", err));
  }
  const auto limit = [] { return internal::DeadlineAfter(CleanupStepLimit); };
  if (serving) {
    // Each wait takes a fresh 60-second deadline from limit(), so a slow step cannot use up the
    // time of the next.
    if (!serveReturned_.WaitUntil(limit()) || !serveExited_.WaitUntil(limit())) {
      std::lock_guard lock(mu_);
      RecordCleanupFailureLocked(errors::New("attended: serving did not stop in time"));
    }
  }
  std::shared_ptr<session::Session> session;
  {
    std::lock_guard lock(mu_);
    session = session_;
  }
  if (session) {
    if (!session->Wait(limit())) {
      std::lock_guard lock(mu_);
      RecordCleanupFailureLocked(Errorf("attended: handler cleanup: %w",
                                        errors::New("session did not finish in time")));
    } else if (Error failure = session->HandlerCleanupFailure()) {
      std::lock_guard lock(mu_);
      RecordCleanupFailureLocked(Errorf("attended: handler cleanup: %w", failure), failure);
    }
  }
  if (!listenerClosed_.WaitUntil(limit())) {
    std::lock_guard lock(mu_);
    // A listener close still running after its limit counts as a failure only when no earlier step
    // failed.
    if (!cleanupErr_) RecordCleanupFailureLocked(errors::New("attended: close listener: did not finish in time"));
  }
  std::lock_guard lock(mu_);
  // Any recorded failure leaves the state cleanup-pending and sets only settled_; done_ and the
  // disconnected time follow only a run with no failure.
  if (cleanupErr_) {
    settled_.Set();
    return;
  }
  state_ = State::StateDisconnected;
  disconnectedAt_ = now_();
  done_.Set();
  settled_.Set();
}

Error Controller::Disconnect(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    switch (state_) {
      case State::StateAuthorized:
      case State::StateWaiting:
      case State::StateConnected: StartCleanupLocked(); break;
      case State::StateDisconnected: return cleanupErr_;
      case State::StateCleanupPending: break;
    }
    if (cleanupErr_) return cleanupErr_;
  }
  WaitAny({&settled_, &cleanupFailed_, &ctx}, std::nullopt);
  std::lock_guard lock(mu_);
  // Any sign of an outcome returns cleanupErr_, empty after a clean cleanup; otherwise the
  // caller's context ended first and the error says cleanup is still pending.
  if (settled_.IsSet() || cleanupFailed_.IsSet() || state_ == State::StateDisconnected || cleanupErr_) {
    return cleanupErr_;
  }
  return Errorf("%w: %w", ErrCleanupPending, ctx.Err());
}

Controller::CleanupFailures Controller::GetCleanupFailures() const {
  std::lock_guard lock(mu_);
  return CleanupFailures{handlerFailure_, otherFailure_};
}

Page Controller::GetPage() const {
  std::lock_guard lock(mu_);
  Page p;
  p.State = state_;
  p.Op = Operator{info_.OperatorName, info_.OperatorKeyFingerprint};
  p.Scopes = info_.Scopes;
  p.InviteExpiresAt = info_.ExpiresAt;
  p.ConnectedAt = connectedAt_;
  p.DisconnectedAt = disconnectedAt_;
  p.CleanupFailed = cleanupFailureSignaled_;
  p.LastError = lastError_;
  return p;
}

}  // namespace kovra::attended
