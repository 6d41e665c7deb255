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

bool validDimension(std::uint32_t v) { return v >= 1 && v <= ssh::MaxPtyDimension; }

// A plain cancellation (the session ending) is a clean end, not a failure.
bool plainCancellation(const Error& err) {
  return err && errors::is(err, context::ErrCanceled) && !session::isHandlerCleanupError(err);
}

// The root cause, once the cleanup a wrapper stood for is verified.
Error withoutUnverifiedCleanup(Error err) {
  for (;;) {
    std::vector<Error> causes = errors::unwrap(err);
    if (causes.size() != 1) return err;
    err = causes.front();
  }
}

Error cleanupError(const std::vector<Error>& problems, const Error& cause) {
  std::vector<Error> all = problems;
  if (cause && !plainCancellation(cause)) all.push_back(cause);
  return session::handlerCleanupError(session::ScopeTerminal, errors::join(all));
}

}  // namespace

std::optional<std::pair<std::uint16_t, std::uint16_t>> parsePTYRequest(ByteView p) {
  auto m = ssh::PtyReqMsg::decodeTerminal(p);
  if (!m) return std::nullopt;
  return std::pair{static_cast<std::uint16_t>(m->columns), static_cast<std::uint16_t>(m->rows)};
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> parseWindowChange(ByteView p) {
  auto m = ssh::WindowChangeMsg::decode(p);
  if (!m || !validDimension(m->columns) || !validDimension(m->rows)) return std::nullopt;
  return std::pair{static_cast<std::uint16_t>(m->columns), static_cast<std::uint16_t>(m->rows)};
}

Decision decideRequest(SequenceState st, std::string_view type, ByteView payload) {
  if (type == "env" || type == "signal") return {Verdict::Refuse, Error()};
  if (type == ssh::RequestExec) return {Verdict::Refuse, ErrCommandRejected};
  if (type == ssh::RequestPty) {
    if (!st.started && !st.hasPTY) {
      if (auto size = parsePTYRequest(payload)) return {Verdict::AcceptPTY, Error(), size->first, size->second};
    }
    return {Verdict::Refuse, ErrInvalidPTY};
  }
  if (type == ssh::RequestShell && !st.started && payload.empty()) {
    if (st.hasPTY) return {Verdict::StartShell, Error()};
    return {Verdict::Refuse, ErrPTYRequired};
  }
  if (type == ssh::RequestWindowChange) {
    auto size = parseWindowChange(payload);
    if (!size) return {Verdict::Refuse, ErrInvalidWindowChange};
    return {st.started ? Verdict::Resize : Verdict::StoreSize, Error(), size->first, size->second};
  }
  return {Verdict::Refuse, ErrUnsupportedRequest};
}

// One served channel.
struct Handler::State {
  session::HandlerRuntime* runtime = nullptr;
  std::shared_ptr<ssh::Channel> channel;
  session::RequestStream* requests = nullptr;
  Context ctx;
  std::uint64_t ownerID = 0;
  // Touched only by the serving task until the pumps start.
  std::uint16_t columns = winproc::DefaultConPTYColumns, rows = winproc::DefaultConPTYRows;
  bool hasPTY = false;
  std::shared_ptr<Backend> backend;  // fixed once started
  bool started = false;

  Signal outputDone, inputDone;
  std::once_flag stopOnce;
  // Whether the first stop came after the shell had ended by itself (its
  // exit code is then the shell's own) or was a kill: a refused request, the
  // channel's end or a revocation. Written once, by the first stop.
  std::atomic<bool> endedByItself{false};
  Signal stopDone;
  Error stopResult;  // written before stopDone is set
  std::once_flag watchOnce;
  Signal watchStop;
  Once<Error> finishOnce;
  std::once_flag closeOnce;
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

Handler::~Handler() { tasks_.close(); }

void Handler::go(std::function<void()> fn) {
  // A task that cannot start runs here instead: every task of this handler
  // is bounded, and losing one would lose a pump's end or a stop.
  if (Error err = tasks_.go(fn)) fn();
}

std::uint64_t Handler::newOwnerID() {
  std::lock_guard lock(cleanupMu_);
  if (++nextOwnerID_ == 0) nextOwnerID_ = 1;
  return nextOwnerID_;
}

void Handler::setOwnerIDCounterForTest(std::uint64_t v) {
  std::lock_guard lock(cleanupMu_);
  nextOwnerID_ = v;
}

Error Handler::replyTo(const ssh::RequestPtr& req, bool ok) {
  Error err = reply_ ? reply_(req, ok) : req->reply(ok);
  if (err) return errorf("terminal: reply to %q: %w", req->type(), err);
  return Error();
}

Error Handler::ServeTerminal(session::HandlerCall call) {
  auto st = std::make_shared<State>();
  st->runtime = &call.runtime;
  st->channel = call.channel;
  st->requests = &call.requests;
  st->ctx = call.runtime.Context();
  st->ownerID = newOwnerID();
  struct StopWatcher {
    State& s;
    ~StopWatcher() { s.watchStop.set(); }
  } stopWatcher{*st};

  if (st->ctx.done()) {
    for (auto& r : call.prelude) replyTo(r, false).ignore();
    if (call.first) replyTo(call.first, false).ignore();
    return retire(st, session::ErrHandlerRevoked);
  }
  for (auto& r : call.prelude) {
    if (Error err = handle(st, r)) return retire(st, err);
  }
  if (call.first) {
    if (Error err = handle(st, call.first)) return retire(st, err);
  }
  while (!st->ctx.done()) {
    waitAny({&st->ctx, &st->outputDone, st->requests}, std::nullopt);
    if (st->ctx.done() || st->outputDone.isSet()) break;
    std::optional<ssh::RequestPtr> req = st->requests->tryPop();
    if (!req) {
      if (st->requests->closed()) break;
      continue;
    }
    if (Error err = handle(st, *req)) return retire(st, err);
  }
  return retire(st, Error());
}

Error Handler::handle(const std::shared_ptr<State>& st, const ssh::RequestPtr& req) {
  const Decision d = decideRequest({st->hasPTY, st->started}, req->type(), req->payload());
  switch (d.verdict) {
    case Verdict::Refuse:
      if (Error err = replyTo(req, false)) return err;
      return d.err;
    case Verdict::AcceptPTY:
      st->columns = d.columns;
      st->rows = d.rows;
      st->hasPTY = true;
      return replyTo(req, true);
    case Verdict::StoreSize:
      st->columns = d.columns;
      st->rows = d.rows;
      return replyTo(req, true);
    case Verdict::Resize: {
      // A resize the console cannot do (Wine has none) keeps the channel.
      const Error err = st->backend->Resize(d.columns, d.rows);
      return replyTo(req, !err);
    }
    case Verdict::StartShell:
      return startShell(st, req);
  }
  return ErrUnsupportedRequest;
}

Error Handler::startShell(const std::shared_ptr<State>& st, const ssh::RequestPtr& req) {
  if (!start_) {
    if (Error err = replyTo(req, false)) return err;
    return ErrNoBackend;
  }
  std::shared_ptr<Backend> produced;
  const Error startErr = st->runtime->Start([&]() -> Error {
    StartResult r = start_(st->ctx, st->columns, st->rows);
    produced = std::move(r.backend);
    if (r.err) return r.err;
    if (!produced) return ErrNoBackend;
    return Error();
  });
  if (startErr) {
    std::vector<Error> problems;
    if (produced) {
      const CancelableContext bound = withTimeout(background(), cleanupTimeout);
      if (Error err = produced->Stop(bound.ctx)) {
        problems.push_back(errorf("terminal: stop failed-start backend: %w", err));
        retainCleanup(produced, err, st->ownerID);
      }
    }
    if (Error err = retireRetainedStartup(startErr, st->ownerID)) problems.push_back(err);
    Error replyErr = replyTo(req, false);
    if (!problems.empty()) {
      std::vector<Error> all{startErr};
      all.insert(all.end(), problems.begin(), problems.end());
      return session::handlerCleanupError(session::ScopeTerminal, errors::join(all));
    }
    (void)replyErr;
    return withoutUnverifiedCleanup(startErr);
  }
  st->backend = std::move(produced);
  st->started = true;
  startPumps(st);
  startRevokeWatcher(st);
  return replyTo(req, true);
}

Error Handler::retireRetainedStartup(const Error& startErr, std::uint64_t ownerID) {
  const winproc::ConPTYStartupCleanupError* carried = errors::as<winproc::ConPTYStartupCleanupError>(startErr);
  if (!carried || !carried->Owner) return Error();
  std::shared_ptr<RetainedCleanup> owner = carried->Owner;
  const CancelableContext first = withTimeout(background(), cleanupTimeout);
  const Error e1 = owner->Stop(first.ctx);
  if (!e1) return Error();
  const CancelableContext second = withTimeout(background(), cleanupTimeout);
  const Error e2 = owner->Stop(second.ctx);
  if (!e2) return Error();
  const Error both = errors::join(e1, e2);
  retainCleanup(owner, both, ownerID);
  return errorf("%w: %w", ErrRetainedCleanup, both);
}

void Handler::startPumps(const std::shared_ptr<State>& st) {
  go([st] {
    std::array<std::uint8_t, 32 * 1024> buf;
    for (;;) {
      Result<std::size_t> n = st->backend->Stdout().read(buf);
      if (!n || *n == 0) break;
      if (st->channel->write(std::span<const std::uint8_t>(buf.data(), *n))) break;
    }
    st->outputDone.set();
  });
  go([st] {
    // Reads no more than one write of the backend's input accepts, so a
    // full input queue holds this pump and, through the channel's window,
    // the operator.
    std::array<std::uint8_t, 32 * 1024> buf;
    for (;;) {
      Result<std::size_t> n = st->channel->read(buf);
      if (!n || *n == 0) break;
      if (st->backend->Stdin().write(std::span<const std::uint8_t>(buf.data(), *n))) break;
    }
    st->inputDone.set();
  });
}

void Handler::startRevokeWatcher(const std::shared_ptr<State>& st) {
  std::call_once(st->watchOnce, [&] {
    go([this, st] {
      waitAny({&st->watchStop, &st->outputDone, &st->ctx}, std::nullopt);
      // A revoke or the shell's end starts teardown at once, even while the
      // serving loop is busy with a request.
      if (st->outputDone.isSet() || st->ctx.done()) startLocalStop(st, st->outputDone.isSet() && !st->ctx.done());
    });
  });
}

void Handler::startLocalStop(const std::shared_ptr<State>& st, bool shellEnded) {
  std::call_once(st->stopOnce, [&] {
    st->endedByItself = shellEnded;
    go([st] {
      if (st->backend) {
        const CancelableContext bound = withTimeout(background(), cleanupTimeout);
        st->stopResult = st->backend->Stop(bound.ctx);
      }
      st->stopDone.set();
    });
  });
}

void Handler::closeChannelInBackground(const std::shared_ptr<State>& st) {
  std::call_once(st->closeOnce, [&] {
    go([st] {
      if (st->started) {
        // The shell's last output and its exit code go out before the close;
        // a transport that does not take them only delays the close by the
        // pump's bound.
        st->stopDone.waitFor(cleanupTimeout + std::chrono::seconds(5));
        st->outputDone.waitFor(std::chrono::seconds(2));
        // Only a shell that ended by itself has an exit status of its own;
        // after a kill the code would tell the operator a story nobody ran.
        std::optional<int> code = st->backend->ExitCode();
        if (code && st->outputDone.isSet() && st->endedByItself) {
          ssh::ExitStatusMsg msg{static_cast<std::uint32_t>(*code)};
          const CancelableContext bound = withTimeout(background(), std::chrono::seconds(2));
          const Bytes payload = msg.encode();
          (void)st->channel->sendRequest(bound.ctx, ssh::RequestExitStatus, false, payload);
          st->channel->closeWrite().ignore();
        }
      }
      st->channel->close().ignore();
    });
  });
}

Error Handler::retire(const std::shared_ptr<State>& st, Error cause) {
  Error result = st->finishOnce.call([&]() -> Error {
    std::vector<Error> problems;
    if (st->started) {
      closeChannelInBackground(st);
      // The serving loop got here first when the shell ended by itself; a
      // refusal or the channel's end is a kill.
      startLocalStop(st, !cause && st->outputDone.isSet() && !st->ctx.done());
      st->stopDone.waitFor(cleanupTimeout + std::chrono::seconds(5));
      bool retained = false;
      if (!st->stopDone.isSet()) {
        problems.push_back(errorf("terminal: stop owned backend: %w", winproc::ErrConPTYStopPending));
        retainCleanup(st->backend, winproc::ErrConPTYStopPending, st->ownerID);
        retained = true;
      } else if (st->stopResult) {
        problems.push_back(errorf("terminal: stop owned backend: %w", st->stopResult));
        retainCleanup(st->backend, st->stopResult, st->ownerID);
        retained = true;
      }
      const bool pumps = st->outputDone.waitFor(pumpJoinTimeout) && st->inputDone.waitFor(pumpJoinTimeout);
      if (!pumps) problems.push_back(ErrPumpsNotRetired);
      Retirement r;
      r.Started = true;
      r.PumpsRetired = pumps;
      r.Verified = problems.empty();
      r.Err = problems.empty() ? Error() : errors::join(problems);
      r.ownerID = st->ownerID;
      r.retained = retained;
      recordRetirement(std::move(r));
    } else {
      closeChannelInBackground(st);
    }
    if (!problems.empty()) return cleanupError(problems, cause);
    if (plainCancellation(cause)) return Error();
    return cause;
  });
  // What the operator still sends is answered with failure as it is
  // dropped, until the channel's close empties and ends the stream.
  const MonoTime deadline = kovra::internal::deadlineAfter(cleanupTimeout + std::chrono::seconds(10));
  while (true) {
    Result<ssh::RequestPtr> r = st->requests->pop(deadline);
    if (!r) break;
    replyTo(*r, false).ignore();
  }
  return result;
}

void Handler::recordRetirement(Retirement r) {
  std::lock_guard cl(cleanupMu_);
  std::lock_guard l(mu_);
  if (!pendingCleanup_.empty() && r.Verified) {
    r.Err = errors::join(r.Err, ErrCleanupPending);
    r.Verified = false;
  }
  last_ = std::move(r);
  haveLast_ = true;
}

void Handler::retainCleanup(std::shared_ptr<RetainedCleanup> owner, Error cause, std::uint64_t ownerID) {
  std::lock_guard cl(cleanupMu_);
  pendingCleanup_.push_back(PendingOwner{++nextCleanupID_, ownerID, std::move(owner)});
  if (cause) pendingCleanupErr_ = errors::join(pendingCleanupErr_, cause);
  std::lock_guard l(mu_);
  if (haveLast_ && last_.Started && last_.Verified) last_.Verified = false;
}

void Handler::removePendingCleanup(std::uint64_t id) {
  std::lock_guard cl(cleanupMu_);
  auto it = std::find_if(pendingCleanup_.begin(), pendingCleanup_.end(), [&](const PendingOwner& p) { return p.id == id; });
  if (it == pendingCleanup_.end()) return;
  const std::uint64_t ownerID = it->ownerID;
  pendingCleanup_.erase(it);
  if (ownerID != 0 && std::none_of(pendingCleanup_.begin(), pendingCleanup_.end(),
                                   [&](const PendingOwner& p) { return p.ownerID == ownerID; })) {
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
    if (Error err = p.owner->Stop(ctx)) {
      problems.push_back(err);
    } else {
      removePendingCleanup(p.id);
    }
  }
  std::lock_guard cl(cleanupMu_);
  const std::size_t n = pendingCleanup_.size();
  if (problems.empty() && n > 0) problems.push_back(errorf("%w: %d held owner(s)", ErrCleanupPending, n));
  const Error joined = problems.empty() ? Error() : errors::join(problems);
  if (joined) {
    pendingCleanupErr_ = errors::join(pendingCleanupErr_, joined);
  } else {
    pendingCleanupErr_ = Error();
  }
  std::lock_guard l(mu_);
  if (haveLast_ && last_.Started) {
    if (joined) {
      last_.Verified = false;
      last_.Err = errors::join(last_.Err, joined);
    } else if (last_.retained && verifiedOwnerIDs_.count(last_.ownerID) != 0 && last_.PumpsRetired) {
      last_.Verified = true;
      last_.Err = Error();
    }
  }
  return joined;
}

}  // namespace kovra::terminal
