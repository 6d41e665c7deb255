#include "relaylab/pilot.h"

#include <thread>

#include "base/format.h"

namespace kovra::relaylab {
namespace {

// Session::Dial's session behind the pilot's interface.
class LabTransport final : public Transport {
 public:
  explicit LabTransport(std::unique_ptr<Session> s) : s_(std::move(s)) {}
  Result<std::shared_ptr<net::Listener>> Listen(const Context& ctx) override {
    auto l = s_->Listen(ctx);
    if (!l) return fail(l.error());
    return std::shared_ptr<net::Listener>(*l);
  }
  std::pair<AbortResult, Error> Abort(const Context& ctx) override { return s_->Abort(ctx); }

 private:
  std::unique_ptr<Session> s_;
};

std::string pilotStartCode(const Context& ctx, const Error& err, std::string_view fallback) {
  if (ctx.done() || errors::is(err, context::ErrCanceled) || errors::is(err, context::ErrDeadlineExceeded)) {
    return std::string(CodePilotStartCanceled);
  }
  return std::string(fallback);
}

Error pilotContextCause(const Context& ctx) { return ctx.cause() ? ctx.cause() : ctx.err(); }

}  // namespace

// ---- Coded errors -------------------------------------------------------------

std::string CodedError::message() const { return Err ? Code + ": " + Err.message() : Code; }

bool CodedError::is(const Error& target) const {
  const auto* other = errors::as<CodedError>(target);
  return other != nullptr && other->Code == Code;
}

Error codedError(std::string_view code, Error cause) { return errors::make(CodedError{std::string(code), cause}); }

std::string codeOf(const Error& err) {
  const auto* c = errors::as<CodedError>(err);
  return c ? c->Code : std::string();
}

std::string stateText(State s) {
  switch (s) {
    case State::StateAuthorized: return "authorized";
    case State::StateStarting: return "starting";
    case State::StateWaiting: return "waiting";
    case State::StateConnected: return "connected";
    case State::StateClosing: return "closing";
    case State::StateClosed: return "closed";
    case State::StateFailed: return "failed";
  }
  return "unknown";
}

std::string cleanupStateText(CleanupState s) {
  switch (s) {
    case CleanupState::CleanupNone: return "none";
    case CleanupState::CleanupPending: return "pending";
    case CleanupState::CleanupVerified: return "verified";
    case CleanupState::CleanupFailed: return "failed";
  }
  return "unknown";
}

Result<std::unique_ptr<Transport>> dialLabTransport(const Context& ctx, const Config& cfg) {
  auto s = Session::Dial(ctx, cfg);
  if (!s) return fail(s.error());
  return std::unique_ptr<Transport>(std::make_unique<LabTransport>(std::move(*s)));
}

// ---- The verdict ----------------------------------------------------------------

Verdict cleanupVerdict(const VerdictInput& in) {
  const bool abortTimedOut = in.abortDone && errors::is(in.abortErr, ErrJoinTimeout);
  const std::string pendingCode(abortTimedOut ? CodePilotAbortUnverified : CodePilotCleanupPending);
  // An approval still running may yet dial or listen: nothing it made can be
  // judged released before it has returned.
  if (!in.startSettled) return {CleanupState::CleanupPending, pendingCode};

  bool pending = false, failed = false, controllerGood = false;
  if (!in.attendedDone) {
    pending = true;
  } else if (!in.attendedErr) {
    controllerGood = true;
  } else if (errors::is(in.attendedErr, attended::ErrCleanupPending)) {
    pending = true;
  } else {
    failed = true;
  }

  bool transportSettled = !in.hadTransport;
  if (in.hadTransport) {
    if (!in.abortDone || errors::is(in.abortErr, ErrJoinTimeout)) {
      pending = true;
    } else if (in.abortErr) {
      failed = true;
    } else if (!in.abortResult.OuterClosed || !in.abortResult.OuterSettled) {
      pending = true;
    } else {
      transportSettled = true;
    }
  }

  if (controllerGood && transportSettled && !pending && !failed) return {CleanupState::CleanupVerified, ""};
  if (failed) return {CleanupState::CleanupFailed, std::string(CodePilotCleanupFailed)};
  return {CleanupState::CleanupPending, pendingCode};
}

// ---- The pilot ------------------------------------------------------------------

Result<std::unique_ptr<Pilot>> Pilot::New(PilotConfig cfg) {
  if (!cfg.Session) {
    return fail(codedError(CodePilotInvalidConfig, errors::New("relaylab: pilot requires a fresh session server")));
  }
  Result<Config> relay = checkConfig(cfg.Relay);
  if (!relay) return fail(codedError(CodePilotInvalidConfig, relay.error()));
  auto ctl = attended::Controller::New(cfg.Session);
  if (!ctl) return fail(codedError(CodePilotInvalidConfig, ctl.error()));
  std::unique_ptr<Pilot> p(new Pilot());
  p->relay_ = std::move(*relay);
  p->dial_ = cfg.Dial ? std::move(cfg.Dial) : DialFunc(dialLabTransport);
  p->ctl_ = std::move(*ctl);
  return p;
}

Pilot::~Pilot() {
  beginCleanup(false, "");
  {
    std::lock_guard lock(mu_);
    if (startCancel_) startCancel_(Error());
  }
  // Every task is bounded: the abort by its 2 s deadline, the controller's
  // disconnect by its own step limits, the cleanup task by both.
  tasks_.close();
  (void)tasks_.wait(std::nullopt);
  ctl_.reset();
  transport_.reset();
}

void Pilot::go(std::function<void()> fn) {
  // Refused once the destructor closed the group, or when no thread could
  // be made: the work then runs inline rather than being lost (every task
  // is bounded).
  if (tasks_.go(fn)) fn();
}

Error Pilot::Approve(const Context& ctx) {
  CancelableContext start;
  {
    std::lock_guard lock(mu_);
    if (startAttempted_) return codedError(CodePilotAlreadyApproved, ErrPilotAlreadyApproved);
    if (state_ != State::StateAuthorized) return codedError(CodePilotTerminal, ErrPilotTerminal);
    state_ = State::StateStarting;
    startAttempted_ = true;
    start = withCancel(ctx);
    startCancel_ = start.cancelWithCause;
  }
  Error result = approveSteps(start.ctx);
  {
    std::lock_guard lock(mu_);
    startCancel_ = nullptr;
  }
  start.cancel();
  startDone_.set();
  return result;
}

Error Pilot::approveSteps(const Context& ctx) {
  if (ctx.done()) return failStart(CodePilotStartCanceled, pilotContextCause(ctx));
  auto dialed = dial_(ctx, relay_);
  if (!dialed) return failStart(pilotStartCode(ctx, dialed.error(), CodePilotDialFailed), dialed.error());
  std::shared_ptr<Transport> transport(std::move(*dialed));
  const auto stillStarting = [this, &transport](bool store) {
    std::lock_guard lock(mu_);
    if (store) {
      transport_ = transport;
      transportReady_.set();
    }
    return state_ == State::StateStarting;
  };
  if (!stillStarting(true)) {
    beginCleanup(false, "");
    return codedError(CodePilotTerminal, ErrPilotTerminal);
  }
  auto listener = transport->Listen(ctx);
  if (!listener) return failStart(pilotStartCode(ctx, listener.error(), CodePilotListenFailed), listener.error());
  if (!stillStarting(false)) {
    beginCleanup(false, "");
    return codedError(CodePilotTerminal, ErrPilotTerminal);
  }
  if (Error err = ctl_->Approve(ctx, *listener)) {
    return failStart(pilotStartCode(ctx, err, CodePilotApproveFailed), err);
  }
  {
    std::lock_guard lock(mu_);
    if (state_ == State::StateStarting) {
      state_ = State::StateWaiting;
      go([this] { watchAttended(); });
      return Error();
    }
  }
  beginCleanup(false, "");
  return codedError(CodePilotTerminal, ErrPilotTerminal);
}

Error Pilot::failStart(std::string_view code, Error cause) {
  {
    std::lock_guard lock(mu_);
    if (startCode_.empty()) startCode_ = std::string(code);
  }
  beginCleanup(true, code);
  return codedError(code, cause);
}

void Pilot::watchAttended() {
  const int got = waitAny({&ctl_->CleanupRequested(), &cleanupBegun_}, std::nullopt);
  if (got == 0) beginCleanup(false, "");
}

void Pilot::beginCleanup(bool startFailed, std::string_view code) {
  bool waitStart;
  {
    std::lock_guard lock(mu_);
    if (cleanupStarted_) return;
    cleanupStarted_ = true;
    cleanup_ = CleanupState::CleanupPending;
    cleanupCode_ = std::string(CodePilotCleanupPending);
    if (startFailed && state_ == State::StateStarting) {
      state_ = State::StateFailed;
      if (startCode_.empty()) startCode_ = std::string(code);
    } else if (state_ != State::StateFailed) {
      state_ = State::StateClosing;
    }
    waitStart = startAttempted_;
  }
  cleanupBegun_.set();
  go([this, waitStart] { runCleanup(waitStart); });
}

void Pilot::runCleanup(bool waitStart) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(mu_);
    if (startCancel_) startCancel_(Error());
    startCancel_ = nullptr;
    if (!waitStart) startSettled_ = true;
    transport = transport_;
  }
  startOwnedAbort(transport);
  go([this] { recordAttended(ctl_->Disconnect(background())); });
  if (waitStart) {
    if (!transport) {
      (void)waitAny({&transportReady_, &startDone_}, std::nullopt);
      {
        std::lock_guard lock(mu_);
        transport = transport_;
      }
      startOwnedAbort(transport);
    }
    startDone_.wait();
    {
      std::lock_guard lock(mu_);
      startSettled_ = true;
      recomputeCleanupLocked();
      transport = transport_;
    }
    startOwnedAbort(transport);
  }
  bool aborting;
  {
    std::lock_guard lock(mu_);
    aborting = abortStarted_;
  }
  if (aborting) abortFinished_.wait();
  attendedFinished_.wait();
  {
    std::lock_guard lock(mu_);
    recomputeCleanupLocked();
    cleanupFinished_ = true;
  }
  cleanupDone_.set();
}

void Pilot::startOwnedAbort(std::shared_ptr<Transport> transport) {
  if (!transport) return;
  {
    std::lock_guard lock(mu_);
    if (abortStarted_) return;
    abortStarted_ = true;
    abortAttempted_ = true;
  }
  go([this, transport] {
    auto [result, err] = transport->Abort(background());
    recordAbort(result, err);
    abortFinished_.set();
  });
}

void Pilot::recordAbort(AbortResult result, Error err) {
  std::lock_guard lock(mu_);
  if (cleanup_ == CleanupState::CleanupVerified || cleanup_ == CleanupState::CleanupFailed) return;
  abortDone_ = true;
  abortResult_ = std::move(result);
  abortErr_ = std::move(err);
  recomputeCleanupLocked();
}

void Pilot::recordAttended(Error err) {
  {
    std::lock_guard lock(mu_);
    if (cleanup_ != CleanupState::CleanupVerified && cleanup_ != CleanupState::CleanupFailed) {
      attendedDone_ = true;
      attendedErr_ = std::move(err);
      recomputeCleanupLocked();
    }
  }
  attendedFinished_.set();
}

void Pilot::recomputeCleanupLocked() {
  if (cleanup_ == CleanupState::CleanupVerified || cleanup_ == CleanupState::CleanupFailed) return;
  if (!cleanupStarted_) return;
  const Verdict v = cleanupVerdict(VerdictInput{startSettled_, attendedDone_, attendedErr_, transport_ != nullptr,
                                                abortDone_, abortResult_, abortErr_});
  cleanup_ = v.state;
  cleanupCode_ = v.code;
  if (v.state == CleanupState::CleanupVerified) {
    if (state_ == State::StateClosing) state_ = State::StateClosed;
    done_.set();
  }
}

Error Pilot::cleanupStatusErrorLocked() const {
  switch (cleanup_) {
    case CleanupState::CleanupVerified: return Error();
    case CleanupState::CleanupFailed:
      return codedError(CodePilotCleanupFailed, errors::join(ErrPilotCleanupFailed, abortErr_, attendedErr_));
    default: {
      const std::string code = cleanupCode_.empty() ? std::string(CodePilotCleanupPending) : cleanupCode_;
      return codedError(code, errors::join(ErrPilotCleanupPending, abortErr_, attendedErr_));
    }
  }
}

Error Pilot::Disconnect(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::StateAuthorized || state_ == State::StateStarting || state_ == State::StateWaiting ||
        state_ == State::StateConnected) {
      state_ = State::StateClosing;
    }
    if (startCancel_) startCancel_(Error());
  }
  beginCleanup(false, "");
  return waitCleanup(ctx);
}

Error Pilot::waitCleanup(const Context& ctx) {
  (void)waitAny({&cleanupDone_, &ctx}, std::nullopt);
  if (cleanupDone_.isSet()) {
    bool final;
    {
      std::lock_guard lock(mu_);
      final = cleanup_ == CleanupState::CleanupVerified || cleanup_ == CleanupState::CleanupFailed;
      if (final) return cleanupStatusErrorLocked();
    }
    return recheck(ctx);
  }
  std::lock_guard lock(mu_);
  if (cleanup_ == CleanupState::CleanupVerified || cleanup_ == CleanupState::CleanupFailed) {
    return cleanupStatusErrorLocked();
  }
  return codedError(CodePilotCleanupPending, errorf("%w: %v", ErrPilotCleanupPending, pilotContextCause(ctx)));
}

Error Pilot::recheck(const Context& ctx) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(mu_);
    if (cleanup_ == CleanupState::CleanupVerified || cleanup_ == CleanupState::CleanupFailed) {
      return cleanupStatusErrorLocked();
    }
    transport = transport_;
  }
  // The abort and the controller's disconnect each wait on their own, so
  // they run side by side; the thread is joined before returning.
  std::thread aborter;
  if (transport) {
    aborter = std::thread([this, transport, ctx] {
      auto [result, err] = transport->Abort(ctx);
      recordAbort(result, err);
    });
  }
  const Error attendedErr = ctl_->Disconnect(ctx);
  {
    std::lock_guard lock(mu_);
    if (cleanup_ != CleanupState::CleanupVerified && cleanup_ != CleanupState::CleanupFailed) {
      attendedDone_ = true;
      attendedErr_ = attendedErr;
      recomputeCleanupLocked();
    }
  }
  if (aborter.joinable()) aborter.join();
  std::lock_guard lock(mu_);
  return cleanupStatusErrorLocked();
}

Status Pilot::GetStatus() const {
  const attended::Page page = ctl_->GetPage();
  std::lock_guard lock(mu_);
  Status s;
  s.State = state_;
  if (state_ == State::StateWaiting || state_ == State::StateConnected) {
    switch (page.state) {
      case attended::State::StateWaiting: s.State = State::StateWaiting; break;
      case attended::State::StateConnected: s.State = State::StateConnected; break;
      case attended::State::StateDisconnected:
      case attended::State::StateCleanupPending: s.State = State::StateClosing; break;
      default: break;
    }
  }
  s.Cleanup = cleanup_;
  if (s.State == State::StateClosing && s.Cleanup == CleanupState::CleanupNone) s.Cleanup = CleanupState::CleanupPending;
  s.Abort.Attempted = abortAttempted_;
  s.Abort.OuterClosed = abortResult_.OuterClosed;
  s.Abort.Settled = abortDone_ && !abortErr_ && abortResult_.OuterSettled;
  s.Abort.ProtocolSettled = abortResult_.ProtocolSettled;
  s.Operator = page.op;
  s.Scopes = page.Scopes;
  s.InviteExpiresAt = page.InviteExpiresAt;
  s.ConnectedAt = page.ConnectedAt;
  s.DisconnectedAt = page.DisconnectedAt;
  s.StartCode = startCode_;
  s.CleanupCode = cleanupCode_;
  return s;
}

}  // namespace kovra::relaylab
