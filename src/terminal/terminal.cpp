#include "terminal/terminal.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "base/format.h"
#include "base/once.h"
#include "base/signal.h"
#include "ssh/requests.h"
#ifdef _WIN32
#include "winproc/conpty.h"
#else
#include "ptyproc/ptyproc.h"
#endif

namespace kovra::terminal {

namespace {

bool ValidDimension(std::uint32_t v) { return v >= 1 && v <= ssh::MaxPtyDimension; }

// A plain cancellation (the session ending) is a clean end, not a failure.
bool PlainCancellation(const Error& err) {
  return err && errors::Is(err, context::ErrCanceled) && !session::IsHandlerCleanupError(err);
}

// The root cause, once the cleanup a wrapper stood for is verified.
Error WithoutUnverifiedCleanup(Error err) {
  for (;;) {
    std::vector<Error> causes = errors::Unwrap(err);
    if (causes.size() != 1) return err;
    err = causes.front();
  }
}

Error CleanupError(const std::vector<Error>& problems, const Error& cause) {
  std::vector<Error> all = problems;
  if (cause && !PlainCancellation(cause)) all.push_back(cause);
  return session::NewHandlerCleanupError(session::ScopeTerminal, errors::Join(all));
}

}  // namespace

std::optional<std::pair<std::uint16_t, std::uint16_t>> ParsePTYRequest(ByteView p) {
  auto m = ssh::PtyReqMsg::DecodeTerminal(p);
  if (!m) return std::nullopt;
  return std::pair{static_cast<std::uint16_t>(m->Columns), static_cast<std::uint16_t>(m->Rows)};
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> ParseWindowChange(ByteView p) {
  auto m = ssh::WindowChangeMsg::Decode(p);
  if (!m || !ValidDimension(m->Columns) || !ValidDimension(m->Rows)) return std::nullopt;
  return std::pair{static_cast<std::uint16_t>(m->Columns), static_cast<std::uint16_t>(m->Rows)};
}

Decision DecideRequest(SequenceState st, std::string_view type, ByteView payload) {
  if (type == "env" || type == "signal") return {Verdict::Refuse, Error()};
  if (type == ssh::RequestExec) return {Verdict::Refuse, ErrCommandRejected};
  if (type == ssh::RequestPty) {
    if (!st.Started && !st.HasPTY) {
      if (auto size = ParsePTYRequest(payload)) return {Verdict::AcceptPTY, Error(), size->first, size->second};
    }
    return {Verdict::Refuse, ErrInvalidPTY};
  }
  if (type == ssh::RequestShell && !st.Started && payload.empty()) {
    if (st.HasPTY) return {Verdict::StartShell, Error()};
    return {Verdict::Refuse, ErrPTYRequired};
  }
  if (type == ssh::RequestWindowChange) {
    auto size = ParseWindowChange(payload);
    if (!size) return {Verdict::Refuse, ErrInvalidWindowChange};
    return {st.Started ? Verdict::Resize : Verdict::StoreSize, Error(), size->first, size->second};
  }
  return {Verdict::Refuse, ErrUnsupportedRequest};
}

// One served channel.
struct Handler::State {
  session::HandlerRuntime* Runtime = nullptr;
  std::shared_ptr<ssh::Channel> Channel;
  session::RequestStream* Requests = nullptr;
  Context Ctx;
  std::uint64_t OwnerID = 0;
  // Touched only by the serving task until the pumps start.
  std::uint16_t Columns = winproc::DefaultConPTYColumns, Rows = winproc::DefaultConPTYRows;
  bool HasPTY = false;
  std::shared_ptr<terminal::Backend> Backend;  // fixed once started
  bool Started = false;

  Signal OutputDone, InputDone;
  std::once_flag StopOnce;
  // Whether the first stop came after the shell had ended by itself (its
  // exit code is then the shell's own) or was a kill: a refused request, the
  // channel's end or a revocation. Written once, by the first stop.
  std::atomic<bool> EndedByItself{false};
  Signal StopDone;
  Error StopResult;  // written before StopDone is set
  std::once_flag WatchOnce;
  Signal WatchStop;
  Once<Error> FinishOnce;
  std::once_flag CloseOnce;
};

std::shared_ptr<Handler> Handler::New(StartFunc start) { return std::shared_ptr<Handler>(new Handler(std::move(start))); }

namespace {

// The platform's pseudo-console session as a Backend.
class NativeBackend final : public Backend {
 public:
  explicit NativeBackend(std::shared_ptr<winproc::ConPTY> c) : c_(std::move(c)) {}
  Error Resize(std::uint16_t columns, std::uint16_t rows) override { return c_->Resize(columns, rows); }
  io::Writer& Stdin() override { return c_->Stdin(); }
  io::Reader& Stdout() override { return c_->Stdout(); }
  Error Stop(const Context& ctx) override { return c_->Stop(ctx); }
  std::optional<int> ExitCode() const override { return c_->ExitCode(); }

 private:
  std::shared_ptr<winproc::ConPTY> c_;
};

}  // namespace

std::shared_ptr<Handler> Handler::NewNative() {
  return New([](const Context& ctx, std::uint16_t columns, std::uint16_t rows) -> StartResult {
#ifdef _WIN32
    auto c = winproc::StartConPTY(ctx, {columns, rows});
#else
    auto c = ptyproc::StartShell(ctx, {columns, rows});
#endif
    if (!c) return {nullptr, c.error()};
    return {std::make_shared<NativeBackend>(*c), Error()};
  });
}

Handler::~Handler() { tasks_.Close(); }

void Handler::Go(std::function<void()> fn) {
  // A task that cannot start runs here instead: every task of this handler
  // is bounded, and losing one would lose a pump's end or a stop.
  if (Error err = tasks_.Go(fn)) fn();
}

std::uint64_t Handler::NewOwnerID() {
  std::lock_guard lock(cleanupMu_);
  if (++nextOwnerID_ == 0) nextOwnerID_ = 1;
  return nextOwnerID_;
}

void Handler::SetOwnerIDCounterForTest(std::uint64_t v) {
  std::lock_guard lock(cleanupMu_);
  nextOwnerID_ = v;
}

Error Handler::ReplyTo(const ssh::RequestPtr& req, bool ok) {
  Error err = reply_ ? reply_(req, ok) : req->Reply(ok);
  if (err) return Errorf("terminal: reply to %q: %w", req->Type(), err);
  return Error();
}

Error Handler::ServeTerminal(session::HandlerCall call) {
  auto st = std::make_shared<State>();
  st->Runtime = &call.Runtime;
  st->Channel = call.Channel;
  st->Requests = &call.Requests;
  st->Ctx = call.Runtime.Context();
  st->OwnerID = NewOwnerID();
  struct StopWatcher {
    State& S;
    ~StopWatcher() { S.WatchStop.Set(); }
  } stopWatcher{*st};

  if (st->Ctx.Done()) {
    for (auto& r : call.Prelude) ReplyTo(r, false).Ignore();
    if (call.First) ReplyTo(call.First, false).Ignore();
    return Retire(st, session::ErrHandlerRevoked);
  }
  for (auto& r : call.Prelude) {
    if (Error err = Handle(st, r)) return Retire(st, err);
  }
  if (call.First) {
    if (Error err = Handle(st, call.First)) return Retire(st, err);
  }
  while (!st->Ctx.Done()) {
    WaitAny({&st->Ctx, &st->OutputDone, st->Requests}, std::nullopt);
    if (st->Ctx.Done() || st->OutputDone.IsSet()) break;
    std::optional<ssh::RequestPtr> req = st->Requests->TryPop();
    if (!req) {
      if (st->Requests->Closed()) break;
      continue;
    }
    if (Error err = Handle(st, *req)) return Retire(st, err);
  }
  return Retire(st, Error());
}

Error Handler::Handle(const std::shared_ptr<State>& st, const ssh::RequestPtr& req) {
  const Decision d = DecideRequest({st->HasPTY, st->Started}, req->Type(), req->Payload());
  switch (d.Verdict) {
    case Verdict::Refuse:
      if (Error err = ReplyTo(req, false)) return err;
      return d.Err;
    case Verdict::AcceptPTY:
      st->Columns = d.Columns;
      st->Rows = d.Rows;
      st->HasPTY = true;
      return ReplyTo(req, true);
    case Verdict::StoreSize:
      st->Columns = d.Columns;
      st->Rows = d.Rows;
      return ReplyTo(req, true);
    case Verdict::Resize: {
      // A resize the console cannot do (Wine has none) keeps the channel.
      const Error err = st->Backend->Resize(d.Columns, d.Rows);
      return ReplyTo(req, !err);
    }
    case Verdict::StartShell:
      return StartShell(st, req);
  }
  return ErrUnsupportedRequest;
}

Error Handler::StartShell(const std::shared_ptr<State>& st, const ssh::RequestPtr& req) {
  if (!start_) {
    if (Error err = ReplyTo(req, false)) return err;
    return ErrNoBackend;
  }
  std::shared_ptr<Backend> produced;
  const Error startErr = st->Runtime->Start([&]() -> Error {
    StartResult r = start_(st->Ctx, st->Columns, st->Rows);
    produced = std::move(r.Backend);
    if (r.Err) return r.Err;
    if (!produced) return ErrNoBackend;
    return Error();
  });
  if (startErr) {
    std::vector<Error> problems;
    if (produced) {
      const CancelableContext bound = WithTimeout(Background(), CleanupTimeout);
      if (Error err = produced->Stop(bound.Ctx)) {
        problems.push_back(Errorf("terminal: stop failed-start backend: %w", err));
        RetainCleanup(produced, err, st->OwnerID);
      }
    }
    if (Error err = RetireRetainedStartup(startErr, st->OwnerID)) problems.push_back(err);
    Error replyErr = ReplyTo(req, false);
    if (!problems.empty()) {
      std::vector<Error> all{startErr};
      all.insert(all.end(), problems.begin(), problems.end());
      return session::NewHandlerCleanupError(session::ScopeTerminal, errors::Join(all));
    }
    (void)replyErr;
    return WithoutUnverifiedCleanup(startErr);
  }
  st->Backend = std::move(produced);
  st->Started = true;
  StartPumps(st);
  StartRevokeWatcher(st);
  return ReplyTo(req, true);
}

Error Handler::RetireRetainedStartup(const Error& startErr, std::uint64_t ownerID) {
  const winproc::ConPTYStartupCleanupError* carried = errors::As<winproc::ConPTYStartupCleanupError>(startErr);
  if (!carried || !carried->Owner) return Error();
  std::shared_ptr<RetainedCleanup> owner = carried->Owner;
  const CancelableContext first = WithTimeout(Background(), CleanupTimeout);
  const Error e1 = owner->Stop(first.Ctx);
  if (!e1) return Error();
  const CancelableContext second = WithTimeout(Background(), CleanupTimeout);
  const Error e2 = owner->Stop(second.Ctx);
  if (!e2) return Error();
  const Error both = errors::Join(e1, e2);
  RetainCleanup(owner, both, ownerID);
  return Errorf("%w: %w", ErrRetainedCleanup, both);
}

void Handler::StartPumps(const std::shared_ptr<State>& st) {
  Go([st] {
    std::array<std::uint8_t, 32 * 1024> buf;
    for (;;) {
      Result<std::size_t> n = st->Backend->Stdout().Read(buf);
      if (!n || *n == 0) break;
      if (st->Channel->Write(std::span<const std::uint8_t>(buf.data(), *n))) break;
    }
    st->OutputDone.Set();
  });
  Go([st] {
    // Reads no more than one write of the backend's input accepts, so a
    // full input queue holds this pump and, through the channel's window,
    // the operator.
    std::array<std::uint8_t, 32 * 1024> buf;
    for (;;) {
      Result<std::size_t> n = st->Channel->Read(buf);
      if (!n || *n == 0) break;
      if (st->Backend->Stdin().Write(std::span<const std::uint8_t>(buf.data(), *n))) break;
    }
    st->InputDone.Set();
  });
}

void Handler::StartRevokeWatcher(const std::shared_ptr<State>& st) {
  std::call_once(st->WatchOnce, [&] {
    Go([this, st] {
      WaitAny({&st->WatchStop, &st->OutputDone, &st->Ctx}, std::nullopt);
      // A revoke or the shell's end starts teardown at once, even while the
      // serving loop is busy with a request.
      if (st->OutputDone.IsSet() || st->Ctx.Done()) StartLocalStop(st, st->OutputDone.IsSet() && !st->Ctx.Done());
    });
  });
}

void Handler::StartLocalStop(const std::shared_ptr<State>& st, bool shellEnded) {
  std::call_once(st->StopOnce, [&] {
    st->EndedByItself = shellEnded;
    Go([st] {
      if (st->Backend) {
        const CancelableContext bound = WithTimeout(Background(), CleanupTimeout);
        st->StopResult = st->Backend->Stop(bound.Ctx);
      }
      st->StopDone.Set();
    });
  });
}

void Handler::CloseChannelInBackground(const std::shared_ptr<State>& st) {
  std::call_once(st->CloseOnce, [&] {
    Go([st] {
      if (st->Started) {
        // The shell's last output and its exit code go out before the close;
        // a transport that does not take them only delays the close by the
        // pump's bound.
        st->StopDone.WaitFor(CleanupTimeout + std::chrono::seconds(5));
        st->OutputDone.WaitFor(std::chrono::seconds(2));
        // Only a shell that ended by itself has an exit status of its own;
        // after a kill the code would tell the operator a story nobody ran.
        std::optional<int> code = st->Backend->ExitCode();
        if (code && st->OutputDone.IsSet() && st->EndedByItself) {
          ssh::ExitStatusMsg msg{static_cast<std::uint32_t>(*code)};
          const CancelableContext bound = WithTimeout(Background(), std::chrono::seconds(2));
          const Bytes payload = msg.Encode();
          errors::Ignore(st->Channel->SendRequest(bound.Ctx, ssh::RequestExitStatus, false, payload));
          st->Channel->CloseWrite().Ignore();
        }
      }
      st->Channel->Close().Ignore();
    });
  });
}

Error Handler::Retire(const std::shared_ptr<State>& st, Error cause) {
  Error result = st->FinishOnce.Call([&]() -> Error {
    std::vector<Error> problems;
    if (st->Started) {
      CloseChannelInBackground(st);
      // The serving loop got here first when the shell ended by itself; a
      // refusal or the channel's end is a kill.
      StartLocalStop(st, !cause && st->OutputDone.IsSet() && !st->Ctx.Done());
      st->StopDone.WaitFor(CleanupTimeout + std::chrono::seconds(5));
      bool retained = false;
      if (!st->StopDone.IsSet()) {
        problems.push_back(Errorf("terminal: stop owned backend: %w", winproc::ErrConPTYStopPending));
        RetainCleanup(st->Backend, winproc::ErrConPTYStopPending, st->OwnerID);
        retained = true;
      } else if (st->StopResult) {
        problems.push_back(Errorf("terminal: stop owned backend: %w", st->StopResult));
        RetainCleanup(st->Backend, st->StopResult, st->OwnerID);
        retained = true;
      }
      const bool pumps = st->OutputDone.WaitFor(PumpJoinTimeout) && st->InputDone.WaitFor(PumpJoinTimeout);
      if (!pumps) problems.push_back(ErrPumpsNotRetired);
      Retirement r;
      r.Started = true;
      r.PumpsRetired = pumps;
      r.Verified = problems.empty();
      r.Err = problems.empty() ? Error() : errors::Join(problems);
      r.OwnerID = st->OwnerID;
      r.Retained = retained;
      RecordRetirement(std::move(r));
    } else {
      CloseChannelInBackground(st);
    }
    if (!problems.empty()) return CleanupError(problems, cause);
    if (PlainCancellation(cause)) return Error();
    return cause;
  });
  // What the operator still sends is answered with failure as it is
  // dropped, until the channel's close empties and ends the stream.
  const MonoTime deadline = kovra::internal::DeadlineAfter(CleanupTimeout + std::chrono::seconds(10));
  while (true) {
    Result<ssh::RequestPtr> r = st->Requests->Pop(deadline);
    if (!r) break;
    ReplyTo(*r, false).Ignore();
  }
  return result;
}

void Handler::RecordRetirement(Retirement r) {
  std::lock_guard cl(cleanupMu_);
  std::lock_guard l(mu_);
  if (!pendingCleanup_.empty() && r.Verified) {
    r.Err = errors::Join(r.Err, ErrCleanupPending);
    r.Verified = false;
  }
  last_ = std::move(r);
  haveLast_ = true;
}

void Handler::RetainCleanup(std::shared_ptr<RetainedCleanup> owner, Error cause, std::uint64_t ownerID) {
  std::lock_guard cl(cleanupMu_);
  pendingCleanup_.push_back(PendingOwner{++nextCleanupID_, ownerID, std::move(owner)});
  if (cause) pendingCleanupErr_ = errors::Join(pendingCleanupErr_, cause);
  std::lock_guard l(mu_);
  if (haveLast_ && last_.Started && last_.Verified) last_.Verified = false;
}

void Handler::RemovePendingCleanup(std::uint64_t id) {
  std::lock_guard cl(cleanupMu_);
  auto it = std::find_if(pendingCleanup_.begin(), pendingCleanup_.end(), [&](const PendingOwner& p) { return p.Id == id; });
  if (it == pendingCleanup_.end()) return;
  const std::uint64_t ownerID = it->OwnerID;
  pendingCleanup_.erase(it);
  if (ownerID != 0 && std::none_of(pendingCleanup_.begin(), pendingCleanup_.end(),
                                   [&](const PendingOwner& p) { return p.OwnerID == ownerID; })) {
    verifiedOwnerIDs_[ownerID] = true;
  }
}

std::optional<Retirement> Handler::LastRetirement() const {
  std::lock_guard l(mu_);
  if (!haveLast_) return std::nullopt;
  return last_;
}

bool Handler::PendingCleanup() const {
  std::lock_guard cl(cleanupMu_);
  return !pendingCleanup_.empty();
}

Error Handler::PendingCleanupError() const {
  std::lock_guard cl(cleanupMu_);
  return pendingCleanupErr_;
}

Error Handler::RetryCleanup(const Context& ctx) {
  std::lock_guard retry(retryMu_);
  std::vector<PendingOwner> copy;
  {
    std::lock_guard cl(cleanupMu_);
    copy = pendingCleanup_;
  }
  std::vector<Error> problems;
  for (const PendingOwner& p : copy) {
    // Without cleanupMu_: a channel may retain a new owner meanwhile.
    if (Error err = p.Owner->Stop(ctx)) {
      problems.push_back(err);
    } else {
      RemovePendingCleanup(p.Id);
    }
  }
  std::lock_guard cl(cleanupMu_);
  const std::size_t n = pendingCleanup_.size();
  if (problems.empty() && n > 0) problems.push_back(Errorf("%w: %d held owner(s)", ErrCleanupPending, n));
  const Error joined = problems.empty() ? Error() : errors::Join(problems);
  if (joined) {
    pendingCleanupErr_ = errors::Join(pendingCleanupErr_, joined);
  } else {
    pendingCleanupErr_ = Error();
  }
  std::lock_guard l(mu_);
  if (haveLast_ && last_.Started) {
    if (joined) {
      last_.Verified = false;
      last_.Err = errors::Join(last_.Err, joined);
    } else if (last_.Retained && verifiedOwnerIDs_.count(last_.OwnerID) != 0 && last_.PumpsRetired) {
      last_.Verified = true;
      last_.Err = Error();
    }
  }
  return joined;
}

}  // namespace kovra::terminal
