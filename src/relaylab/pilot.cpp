/*
 * Drives one approval: Approve dials a transport through dial_, listens on it and hands the
 * listener to the attended controller, moving state_ from authorized through starting to waiting.
 * A failed step, the controller's cleanup request, Disconnect or the destructor calls
 * BeginCleanup. BeginCleanup marks the cleanup pending once and starts RunCleanup as a task.
 * RunCleanup aborts the stored transport and disconnects the controller side by side, and waits
 * for a running approval to return before the verdict can be final. Each result is recorded under
 * mu_ and fed to CleanupVerdict, whose outcome sets cleanup_ and cleanupCode_, and sets done_ when
 * the cleanup is verified.
 */
#include "relaylab/pilot.h"

#include <thread>

#include "base/format.h"

namespace kovra::relaylab {
namespace {

// Session::Dial's session behind the pilot's interface.
class LabTransport final : public Transport {
 public:
  explicit LabTransport(std::unique_ptr<Session> s) : s_(std::move(s)) {}
  // The session's listener is wrapped in a shared_ptr for the pilot's interface; its error passes
  // through unchanged.
  Result<std::shared_ptr<net::Listener>> Listen(const Context& ctx) override {
    auto l = s_->Listen(ctx);
    if (!l) return Fail(l.error());
    return std::shared_ptr<net::Listener>(*l);
  }
  std::pair<AbortResult, Error> Abort(const Context& ctx) override { return s_->Abort(ctx); }

 private:
  std::unique_ptr<Session> s_;
};

// A step cut short because the start context ended, or with a cancel or deadline error, is
// reported as start-canceled rather than under the step's own failure code.
std::string PilotStartCode(const Context& ctx, const Error& err, std::string_view fallback) {
  if (ctx.Done() || errors::Is(err, context::ErrCanceled) || errors::Is(err, context::ErrDeadlineExceeded)) {
    return std::string(CodePilotStartCanceled);
  }
  return std::string(fallback);
}

// Prefers the cause given to the cancel, falling back to Err() when none was given.
Error PilotContextCause(const Context& ctx) { return ctx.Cause() ? ctx.Cause() : ctx.Err(); }

}  // namespace

// ---- Coded errors -------------------------------------------------------------

std::string CodedError::Message() const { return Err ? Code + ": " + Err.Message() : Code; }

// Compares codes alone, so two coded errors with the same code but different causes match.
bool CodedError::Is(const Error& target) const {
  const auto* other = errors::As<CodedError>(target);
  return other != nullptr && other->Code == Code;
}

Error NewCodedError(std::string_view code, Error cause) { return errors::Make(CodedError{std::string(code), cause}); }

// Relies on errors::As to find the coded error; a plain error yields the empty code.
std::string CodeOf(const Error& err) {
  const auto* c = errors::As<CodedError>(err);
  return c ? c->Code : std::string();
}

std::string StateText(State s) {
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

std::string CleanupStateText(CleanupState s) {
  switch (s) {
    case CleanupState::CleanupNone: return "none";
    case CleanupState::CleanupPending: return "pending";
    case CleanupState::CleanupVerified: return "verified";
    case CleanupState::CleanupFailed: return "failed";
  }
  return "unknown";
}

// The session's errors are returned without a pilot code; ApproveSteps adds one.
Result<std::unique_ptr<Transport>> DialLabTransport(const Context& ctx, const Config& cfg) {
  auto s = Session::Dial(ctx, cfg);
  if (!s) return Fail(s.error());
  return std::unique_ptr<Transport>(std::make_unique<LabTransport>(std::move(*s)));
}

// ---- The verdict ----------------------------------------------------------------

Verdict CleanupVerdict(const VerdictInput& in) {
  // The pending code becomes pilot/abort-unverified only when an abort has returned with
  // ErrJoinTimeout; an abort still running keeps pilot/cleanup-pending.
  const bool abortTimedOut = in.AbortDone && errors::Is(in.AbortErr, ErrJoinTimeout);
  const std::string pendingCode(abortTimedOut ? CodePilotAbortUnverified : CodePilotCleanupPending);
  // An approval still running may yet dial or listen: nothing it made can be
  // judged released before it has returned.
  if (!in.StartSettled) return {CleanupState::CleanupPending, pendingCode};

  // The controller gives one of three outcomes. Not yet returned, or returned with "cleanup not
  // verified", keeps the cleanup pending. No error counts as good. Any other error fails it.
  bool pending = false, failed = false, controllerGood = false;
  if (!in.AttendedDone) {
    pending = true;
  } else if (!in.AttendedErr) {
    controllerGood = true;
  } else if (errors::Is(in.AttendedErr, attended::ErrCleanupPending)) {
    pending = true;
  } else {
    failed = true;
  }

  // With no transport dialed, the transport side counts as settled. Otherwise only an error-free
  // abort proving both OuterClosed and OuterSettled settles it, and a timed-out abort stays
  // pending rather than failed.
  bool transportSettled = !in.HadTransport;
  if (in.HadTransport) {
    if (!in.AbortDone || errors::Is(in.AbortErr, ErrJoinTimeout)) {
      pending = true;
    } else if (in.AbortErr) {
      failed = true;
    } else if (!in.AbortResult.OuterClosed || !in.AbortResult.OuterSettled) {
      pending = true;
    } else {
      transportSettled = true;
    }
  }

  // Failure outranks pending. For example, a controller still disconnecting plus an abort that
  // returned a non-timeout error yields CleanupFailed.
  if (controllerGood && transportSettled && !pending && !failed) return {CleanupState::CleanupVerified, ""};
  if (failed) return {CleanupState::CleanupFailed, std::string(CodePilotCleanupFailed)};
  return {CleanupState::CleanupPending, pendingCode};
}

// ---- The pilot ------------------------------------------------------------------

Result<std::unique_ptr<Pilot>> Pilot::New(PilotConfig cfg) {
  if (!cfg.Session) {
    return Fail(NewCodedError(CodePilotInvalidConfig, errors::New("relaylab: pilot requires a fresh session server")));
  }
  Result<Config> relay = CheckConfig(cfg.Relay);
  // The pilot keeps the config that CheckConfig returns, not cfg.Relay as given.
  if (!relay) return Fail(NewCodedError(CodePilotInvalidConfig, relay.error()));
  auto ctl = attended::Controller::New(cfg.Session);
  if (!ctl) return Fail(NewCodedError(CodePilotInvalidConfig, ctl.error()));
  std::unique_ptr<Pilot> p(new Pilot());
  p->relay_ = std::move(*relay);
  p->dial_ = cfg.Dial ? std::move(cfg.Dial) : DialFunc(DialLabTransport);
  p->ctl_ = std::move(*ctl);
  return p;
}

Pilot::~Pilot() {
  // Queues RunCleanup before the group closes, then cancels a running approval so its dial or
  // listen returns.
  BeginCleanup(false, "");
  {
    std::lock_guard lock(mu_);
    if (startCancel_) startCancel_(Error());
  }
  // Every task is bounded: the abort by its 2 s deadline, the controller's
  // disconnect by its own step limits, the cleanup task by both.
  tasks_.Close();
  (void)tasks_.Wait(std::nullopt);
  // The controller is reset before the transport, because the controller holds the transport's
  // listener.
  ctl_.reset();
  transport_.reset();
}

void Pilot::Go(std::function<void()> fn) {
  // Refused once the destructor closed the group, or when no thread could
  // be made: the work then runs inline rather than being lost (every task
  // is bounded).
  if (tasks_.Go(fn)) fn();
}

Error Pilot::Approve(const Context& ctx) {
  CancelableContext start;
  {
    std::lock_guard lock(mu_);
    if (startAttempted_) return NewCodedError(CodePilotAlreadyApproved, ErrPilotAlreadyApproved);
    if (state_ != State::StateAuthorized) return NewCodedError(CodePilotTerminal, ErrPilotTerminal);
    state_ = State::StateStarting;
    startAttempted_ = true;
    start = WithCancel(ctx);
    startCancel_ = start.CancelWithCause;
  }
  // Runs with no lock held, because it calls the dialer, the transport and the controller.
  Error result = ApproveSteps(start.Ctx);
  {
    std::lock_guard lock(mu_);
    startCancel_ = nullptr;
  }
  start.Cancel();
  // RunCleanup waits on this signal before counting the start as settled, so it is set only after
  // every step has returned.
  startDone_.Set();
  return result;
}

Error Pilot::ApproveSteps(const Context& ctx) {
  // A context that has already ended skips the dial entirely.
  if (ctx.Done()) return FailStart(CodePilotStartCanceled, PilotContextCause(ctx));
  auto dialed = dial_(ctx, relay_);
  if (!dialed) return FailStart(PilotStartCode(ctx, dialed.error(), CodePilotDialFailed), dialed.error());
  std::shared_ptr<Transport> transport(std::move(*dialed));
  // The transport is stored before the state check, so a cleanup already under way, woken by
  // transportReady_, can abort it. The lambda returns false when Disconnect or a failure moved
  // state_ away from starting meanwhile.
  const auto stillStarting = [this, &transport](bool store) {
    std::lock_guard lock(mu_);
    if (store) {
      transport_ = transport;
      transportReady_.Set();
    }
    return state_ == State::StateStarting;
  };
  if (!stillStarting(true)) {
    // Cleanup has usually begun already, so this call returns at once; the running RunCleanup
    // still aborts the transport stored just above.
    BeginCleanup(false, "");
    return NewCodedError(CodePilotTerminal, ErrPilotTerminal);
  }
  auto listener = transport->Listen(ctx);
  if (!listener) return FailStart(PilotStartCode(ctx, listener.error(), CodePilotListenFailed), listener.error());
  if (!stillStarting(false)) {
    BeginCleanup(false, "");
    return NewCodedError(CodePilotTerminal, ErrPilotTerminal);
  }
  // On failure FailStart begins the cleanup, which aborts the transport already stored.
  if (Error err = ctl_->Approve(ctx, *listener)) {
    return FailStart(PilotStartCode(ctx, err, CodePilotApproveFailed), err);
  }
  {
    std::lock_guard lock(mu_);
    // The check and the move to waiting share one lock, so a concurrent Disconnect either finds a
    // starting pilot that then gives up here, or closes a waiting one.
    if (state_ == State::StateStarting) {
      state_ = State::StateWaiting;
      Go([this] { WatchAttended(); });
      return Error();
    }
  }
  BeginCleanup(false, "");
  return NewCodedError(CodePilotTerminal, ErrPilotTerminal);
}

Error Pilot::FailStart(std::string_view code, Error cause) {
  {
    std::lock_guard lock(mu_);
    // Keeps the first start code. A starting pilot then moves to failed, and no later verdict
    // turns it to closed.
    if (startCode_.empty()) startCode_ = std::string(code);
  }
  BeginCleanup(true, code);
  return NewCodedError(code, cause);
}

void Pilot::WatchAttended() {
  // Only the controller's own request (index 0) starts a cleanup; a cleanup begun for another
  // reason just ends the watcher.
  const int got = WaitAny({&ctl_->CleanupRequested(), &cleanupBegun_}, std::nullopt);
  if (got == 0) BeginCleanup(false, "");
}

void Pilot::BeginCleanup(bool startFailed, std::string_view code) {
  bool waitStart;
  {
    std::lock_guard lock(mu_);
    // Runs once, so the first caller's code and state change stand. A failed pilot stays failed,
    // and any other state becomes closing.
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
    // With no approval ever attempted, no transport can appear, so the start counts as settled at
    // once.
    waitStart = startAttempted_;
  }
  cleanupBegun_.Set();
  Go([this, waitStart] { RunCleanup(waitStart); });
}

void Pilot::RunCleanup(bool waitStart) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(mu_);
    // Cancels a running approval so it reaches startDone_ promptly.
    if (startCancel_) startCancel_(Error());
    startCancel_ = nullptr;
    if (!waitStart) startSettled_ = true;
    transport = transport_;
  }
  StartOwnedAbort(transport);
  Go([this] { RecordAttended(ctl_->Disconnect(Background())); });
  // If nothing was stored yet, waits for the approval to store a transport or to end, then tries
  // again. A transport stored later is caught by the last StartOwnedAbort after startDone_.
  if (waitStart) {
    if (!transport) {
      (void)WaitAny({&transportReady_, &startDone_}, std::nullopt);
      {
        std::lock_guard lock(mu_);
        transport = transport_;
      }
      StartOwnedAbort(transport);
    }
    startDone_.Wait();
    {
      std::lock_guard lock(mu_);
      // Set only after the approval has returned, so the verdict is never final while an approval
      // could still add resources.
      startSettled_ = true;
      RecomputeCleanupLocked();
      transport = transport_;
    }
    StartOwnedAbort(transport);
  }
  bool aborting;
  {
    std::lock_guard lock(mu_);
    aborting = abortStarted_;
  }
  // abortStarted_ is still false only when no transport was ever stored, so there is no abort to
  // wait for.
  if (aborting) abortFinished_.Wait();
  attendedFinished_.Wait();
  {
    std::lock_guard lock(mu_);
    RecomputeCleanupLocked();
    cleanupFinished_ = true;
  }
  cleanupDone_.Set();
}

void Pilot::StartOwnedAbort(std::shared_ptr<Transport> transport) {
  if (!transport) return;
  {
    std::lock_guard lock(mu_);
    // The owned abort runs at most once. With Background, the abort's own 2 s default bound
    // applies.
    if (abortStarted_) return;
    abortStarted_ = true;
    abortAttempted_ = true;
  }
  Go([this, transport] {
    auto [result, err] = transport->Abort(Background());
    RecordAbort(result, err);
    abortFinished_.Set();
  });
}

void Pilot::RecordAbort(AbortResult result, Error err) {
  std::lock_guard lock(mu_);
  if (cleanup_ == CleanupState::CleanupVerified || cleanup_ == CleanupState::CleanupFailed) return;
  abortDone_ = true;
  abortResult_ = std::move(result);
  abortErr_ = std::move(err);
  RecomputeCleanupLocked();
}

void Pilot::RecordAttended(Error err) {
  {
    std::lock_guard lock(mu_);
    if (cleanup_ != CleanupState::CleanupVerified && cleanup_ != CleanupState::CleanupFailed) {
      attendedDone_ = true;
      attendedErr_ = std::move(err);
      RecomputeCleanupLocked();
    }
  }
  // Set even when the result is dropped, because RunCleanup waits on it.
  attendedFinished_.Set();
}

void Pilot::RecomputeCleanupLocked() {
  // Only a final verdict stops recomputation; a pending one is redone with each new result. A
  // verified verdict moves closing to closed and sets done_.
  if (cleanup_ == CleanupState::CleanupVerified || cleanup_ == CleanupState::CleanupFailed) return;
  if (!cleanupStarted_) return;
  const Verdict v = CleanupVerdict(VerdictInput{startSettled_, attendedDone_, attendedErr_, transport_ != nullptr,
                                                abortDone_, abortResult_, abortErr_});
  cleanup_ = v.State;
  cleanupCode_ = v.Code;
  if (v.State == CleanupState::CleanupVerified) {
    if (state_ == State::StateClosing) state_ = State::StateClosed;
    done_.Set();
  }
}

Error Pilot::CleanupStatusErrorLocked() const {
  switch (cleanup_) {
    case CleanupState::CleanupVerified: return Error();
    case CleanupState::CleanupFailed:
      return NewCodedError(CodePilotCleanupFailed, errors::Join(ErrPilotCleanupFailed, abortErr_, attendedErr_));
    default: {
      // A pending error keeps the code the verdict chose, for example pilot/abort-unverified.
      const std::string code = cleanupCode_.empty() ? std::string(CodePilotCleanupPending) : cleanupCode_;
      return NewCodedError(code, errors::Join(ErrPilotCleanupPending, abortErr_, attendedErr_));
    }
  }
}

Error Pilot::Disconnect(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // Live states move to closing before BeginCleanup, so a racing ApproveSteps sees it is no
    // longer starting.
    if (state_ == State::StateAuthorized || state_ == State::StateStarting || state_ == State::StateWaiting ||
        state_ == State::StateConnected) {
      state_ = State::StateClosing;
    }
    if (startCancel_) startCancel_(Error());
  }
  BeginCleanup(false, "");
  return WaitCleanup(ctx);
}

Error Pilot::WaitCleanup(const Context& ctx) {
  (void)WaitAny({&cleanupDone_, &ctx}, std::nullopt);
  if (cleanupDone_.IsSet()) {
    bool final;
    {
      std::lock_guard lock(mu_);
      final = cleanup_ == CleanupState::CleanupVerified || cleanup_ == CleanupState::CleanupFailed;
      if (final) return CleanupStatusErrorLocked();
    }
    return Recheck(ctx);
  }
  std::lock_guard lock(mu_);
  if (cleanup_ == CleanupState::CleanupVerified || cleanup_ == CleanupState::CleanupFailed) {
    return CleanupStatusErrorLocked();
  }
  return NewCodedError(CodePilotCleanupPending, Errorf("%w: %v", ErrPilotCleanupPending, PilotContextCause(ctx)));
}

Error Pilot::Recheck(const Context& ctx) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(mu_);
    if (cleanup_ == CleanupState::CleanupVerified || cleanup_ == CleanupState::CleanupFailed) {
      return CleanupStatusErrorLocked();
    }
    transport = transport_;
  }
  // The abort and the controller's disconnect each wait on their own, so
  // they run side by side; the thread is joined before returning.
  std::thread aborter;
  // Unlike the owned abort, this one uses the caller's ctx and ignores abortStarted_, so each
  // recheck tries again.
  if (transport) {
    aborter = std::thread([this, transport, ctx] {
      auto [result, err] = transport->Abort(ctx);
      RecordAbort(result, err);
    });
  }
  const Error attendedErr = ctl_->Disconnect(ctx);
  {
    std::lock_guard lock(mu_);
    if (cleanup_ != CleanupState::CleanupVerified && cleanup_ != CleanupState::CleanupFailed) {
      attendedDone_ = true;
      attendedErr_ = attendedErr;
      RecomputeCleanupLocked();
    }
  }
  if (aborter.joinable()) aborter.join();
  std::lock_guard lock(mu_);
  return CleanupStatusErrorLocked();
}

Status Pilot::GetStatus() const {
  // The page is read before mu_ is taken, because mu_ is never held while calling the controller.
  const attended::Page page = ctl_->GetPage();
  std::lock_guard lock(mu_);
  Status s;
  s.State = state_;
  // While the pilot is waiting or connected, the reported state follows the controller's page; a
  // controller that disconnected shows as closing before the pilot's own state moves.
  if (state_ == State::StateWaiting || state_ == State::StateConnected) {
    switch (page.State) {
      case attended::State::StateWaiting: s.State = State::StateWaiting; break;
      case attended::State::StateConnected: s.State = State::StateConnected; break;
      case attended::State::StateDisconnected:
      case attended::State::StateCleanupPending: s.State = State::StateClosing; break;
      default: break;
    }
  }
  s.Cleanup = cleanup_;
  // Covers the gap between Disconnect setting closing and BeginCleanup marking the cleanup
  // pending.
  if (s.State == State::StateClosing && s.Cleanup == CleanupState::CleanupNone) s.Cleanup = CleanupState::CleanupPending;
  s.Abort.Attempted = abortAttempted_;
  s.Abort.OuterClosed = abortResult_.OuterClosed;
  // Requires an abort that finished without error, so a timed-out abort reporting OuterSettled
  // still shows as unsettled.
  s.Abort.Settled = abortDone_ && !abortErr_ && abortResult_.OuterSettled;
  s.Abort.ProtocolSettled = abortResult_.ProtocolSettled;
  s.Operator = page.Op;
  s.Scopes = page.Scopes;
  s.InviteExpiresAt = page.InviteExpiresAt;
  s.ConnectedAt = page.ConnectedAt;
  s.DisconnectedAt = page.DisconnectedAt;
  s.StartCode = startCode_;
  s.CleanupCode = cleanupCode_;
  return s;
}

}  // namespace kovra::relaylab
