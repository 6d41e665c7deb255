#include "winproc/conpty.h"

#include <array>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/once.h"
#include "base/signal.h"
#include "base/taskgroup.h"
#include "platform/pty.h"

namespace kovra::winproc {

namespace internal {

// Takes the console gate by polling try_lock until the deadline or `stop`.
// The gate is held only around one console call, so a short poll costs
// nothing, and unlike the library's timed waits (pthread_mutex_clocklock)
// it is visible to the thread sanitizer that checks this code.
bool LockGate(std::unique_lock<std::mutex>& lock, MonoTime deadline, const Signal* stop) {
  for (;;) {
    if (lock.try_lock()) return true;
    if ((stop != nullptr && stop->IsSet()) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct TeardownAttempt {
  Signal Done;
  bool Finished = false;  // guarded by ConPTYState::TeardownMu
  Error Err;              // guarded by ConPTYState::TeardownMu; set before done
};

struct ConPTYState {
  platform::Job Job;
  platform::PseudoTerminal Term;
  platform::Process Process;  // a view of the shell; the job owns the tree

  // Every use of the console handle happens under the gate; Resize gives up
  // waiting for it once termination begins.
  std::mutex Gate;
  bool ConsoleOpen = true;          // guarded by gate
  bool ConsoleCloseStarted = false;  // guarded by gate
  Signal ConsoleDone;               // the console's close has returned

  OutputBuffer Output;
  InputQueue Input;

  Signal StopCh;  // termination has begun
  std::once_flag BeginOnce;

  std::mutex TeardownMu;
  std::shared_ptr<TeardownAttempt> Attempt;  // guarded by TeardownMu
  bool ProcStopped = false;                  // guarded by TeardownMu

  Signal OutputDone, InputDone;

  mutable std::mutex ExitMu;
  std::optional<int> ExitCode;  // guarded by ExitMu

  // Pumps, monitor, teardown attempts and the console closer. Declared last:
  // it is joined before anything the tasks use is destroyed.
  TaskGroup Tasks;

  void BeginTermination() {
    std::call_once(BeginOnce, [&] {
      StopCh.Set();
      Output.Close();  // what is buffered can still be read
      Input.Close();   // queued input is dropped
    });
  }

  void NoteExit() {
    if (!Process.Valid()) return;
    Result<std::optional<int>> code = Process.ExitCode();
    if (code && *code) {
      std::lock_guard lock(ExitMu);
      ExitCode = **code;
    }
  }

  // Starts an attempt unless one exists (the monitor's teardown).
  void StartInitialTeardown() {
    std::lock_guard lock(TeardownMu);
    if (!Attempt) StartAttemptLocked();
  }

  // The attempt Stop() waits for: a new one when there is none or the last
  // one failed.
  std::shared_ptr<TeardownAttempt> EnsureTeardown() {
    std::lock_guard lock(TeardownMu);
    if (!Attempt || (Attempt->Finished && Attempt->Err)) StartAttemptLocked();
    return Attempt;
  }

  void StartAttemptLocked() {
    BeginTermination();
    auto a = std::make_shared<TeardownAttempt>();
    Attempt = a;
    Error started = Tasks.Go([this, a] { RunTeardown(a); });
    if (started) {
      a->Err = Errorf("start teardown: %w", started);
      a->Finished = true;
      a->Done.Set();
    }
  }

  void RunTeardown(const std::shared_ptr<TeardownAttempt>& a) {
    errors::Collector problems;
    // 1. The tree: killed and proven gone (the job's own proof).
    bool stopped = false;
    {
      std::lock_guard lock(TeardownMu);
      stopped = ProcStopped;
    }
    if (!stopped) {
      const CancelableContext bound = WithTimeout(Background(), ConPTYProcessStopTimeout);
      if (Error err = Job.Kill(bound.Ctx)) {
        // A kill that ran out of time already says the sentinel; one that
        // could not even count the job's processes does not, so it is added
        // there, and the text says it once either way.
        problems.Add(errors::Is(err, platform::ErrNotProvenGone)
                         ? Errorf("%s: %w", "owned job still has active processes", err)
                         : Errorf("%w: %s: %w", platform::ErrNotProvenGone, "owned job still has active processes", err));
      } else {
        stopped = true;
        NoteExit();
      }
    }
    // 2. The console, within one bound: closing it may block until the
    // console host has finished, so it runs on its own task.
    const MonoTime consoleDeadline = kovra::internal::DeadlineAfter(ConPTYConsoleCloseTimeout);
    std::unique_lock gateLock(Gate, std::defer_lock);
    if (!LockGate(gateLock, consoleDeadline, nullptr)) {
      problems.Add(Errorf("%w: console close gate is busy", ErrConPTYStreamCloseTimeout));
    } else {
      if (ConsoleOpen) {
        ConsoleOpen = false;
        ConsoleCloseStarted = true;
        Error err = Tasks.Go([this] {
          Term.CloseConsole();
          ConsoleDone.Set();
        });
        if (err) {
          ConsoleOpen = true;
          ConsoleCloseStarted = false;
          problems.Add(Errorf("close console: %w", err));
        }
      }
      if (ConsoleCloseStarted && !ConsoleDone.WaitUntil(consoleDeadline)) {
        problems.Add(Errorf("%w: ClosePseudoConsole did not return in time", ErrConPTYStreamCloseTimeout));
      }
      gateLock.unlock();
    }
    // 3. Both pumps, within one shared bound.
    const MonoTime streamDeadline = kovra::internal::DeadlineAfter(ConPTYStreamCloseTimeout);
    if (!InputDone.WaitUntil(streamDeadline) || !OutputDone.WaitUntil(streamDeadline)) {
      problems.Add(Errorf("%w: input/output pipe is still open", ErrConPTYStreamCloseTimeout));
    }
    std::lock_guard lock(TeardownMu);
    if (stopped) ProcStopped = true;
    a->Err = problems.Joined();
    a->Finished = true;
    a->Done.Set();
  }

  void PumpOutput() {
    std::vector<std::uint8_t> buf(ConPTYReadBufferSize);
    for (;;) {
      Result<std::size_t> n = Term.Read(buf);
      if (!n) {
        Output.Finish(errors::Is(n.error(), io::ErrEOF) ? Error() : Errorf("read console output: %w", n.error()));
        break;
      }
      // Once closed the chunk is dropped, but reading goes on so that the
      // console never blocks on a full pipe while it is being closed.
      (void)Output.Append(ByteView(buf.data(), *n));
    }
    OutputDone.Set();
  }

  void PumpInput() {
    while (std::optional<Bytes> chunk = Input.Take()) {
      if (Term.Write(*chunk)) break;
    }
    Input.Close();
    InputDone.Set();
  }

  // Begins teardown the moment the program exits or a pump ends, so nobody
  // has to ask for it.
  void MonitorExit() {
    for (;;) {
      const int got = WaitAny({&StopCh, &InputDone, &OutputDone}, kovra::internal::DeadlineAfter(ConPTYMonitorInterval));
      if (got == 0 || StopCh.IsSet()) return;
      bool alive = true;
      if (InputDone.IsSet() || OutputDone.IsSet()) {
        alive = false;
      } else {
        Result<std::optional<int>> code = Process.ExitCode();
        alive = code && !code->has_value();
      }
      if (!alive) {
        NoteExit();
        StartInitialTeardown();
        return;
      }
    }
  }
};

}  // namespace internal

Result<ConPTYOptions> NormalizeSize(ConPTYOptions o) {
  if (o.Columns == 0 && o.Rows == 0) return ConPTYOptions{DefaultConPTYColumns, DefaultConPTYRows};
  if (o.Columns == 0 || o.Rows == 0 || o.Columns > MaxConPTYDimension || o.Rows > MaxConPTYDimension) {
    return Fail(Errorf("%w: %dx%d", ErrConPTYSize, o.Columns, o.Rows));
  }
  return o;
}

std::string ConPTYStartupCleanupError::Message() const {
  if (!Cause) return "conpty startup cleanup is unverified; retained owner requires Stop";
  return "conpty startup cleanup is unverified; retained owner requires Stop: " + Cause.Message();
}

Error ConPTYStartupCleanupError::Stop(const Context& ctx) const {
  if (!Owner) return errors::New("conpty startup cleanup has no retained owner");
  return Owner->Stop(ctx);
}

ConPTY::ConPTY(std::shared_ptr<internal::ConPTYState> s) : s_(std::move(s)) {}

ConPTY::~ConPTY() {
  // The owner normally stopped it; otherwise end the tree now (bounded) so
  // the tasks can be joined.
  const CancelableContext bound = WithTimeout(Background(), std::chrono::seconds(20));
  Stop(bound.Ctx).Ignore();
}

Error ConPTY::Resize(std::uint16_t columns, std::uint16_t rows) {
  if (s_->StopCh.IsSet()) return ErrConPTYClosed;
  if (columns == 0 || rows == 0 || columns > MaxConPTYDimension || rows > MaxConPTYDimension) {
    return Errorf("%w: %dx%d", ErrConPTYSize, columns, rows);
  }
  std::unique_lock lock(s_->Gate, std::defer_lock);
  if (!internal::LockGate(lock, MonoTime::max(), &s_->StopCh)) return ErrConPTYClosed;
  if (s_->StopCh.IsSet() || !s_->ConsoleOpen) return ErrConPTYClosed;
  return s_->Term.Resize(platform::TerminalSize{columns, rows});
}

io::Writer& ConPTY::Stdin() { return s_->Input; }
io::Reader& ConPTY::Stdout() { return s_->Output; }

Error ConPTY::Stop(const Context& ctx) {
  std::shared_ptr<internal::TeardownAttempt> a = s_->EnsureTeardown();
  WaitAny({&a->Done, &ctx}, std::nullopt);
  if (!a->Done.IsSet()) return errors::Join(ErrConPTYStopPending, ctx.Err());
  std::lock_guard lock(s_->TeardownMu);
  return a->Err;
}

platform::ProcessId ConPTY::Pid() const { return s_->Process.Pid(); }

std::optional<int> ConPTY::ExitCode() const {
  std::lock_guard lock(s_->ExitMu);
  return s_->ExitCode;
}

Result<std::vector<platform::ProcessId>> ConPTY::ProcessIds() const { return s_->Job.ProcessIds(); }
std::size_t ConPTY::OutputHighWater() const { return s_->Output.HighWater(); }
std::size_t ConPTY::InputHighWater() const { return s_->Input.HighWater(); }

namespace {

// A start that failed after the console existed: tear down what was made and
// hand the session back when that cannot be proven.
Error AbortStartup(Error cause, const std::shared_ptr<ConPTY>& owner) {
  Error stop = owner->Stop(Background());
  if (!stop) return cause;
  return errors::Make(ConPTYStartupCleanupError{errors::Join(cause, stop), owner});
}

}  // namespace

Result<std::shared_ptr<ConPTY>> ConPTY::Start(const Context& ctx, const platform::Command& cmd, ConPTYOptions size) {
  Result<ConPTYOptions> sz = NormalizeSize(size);
  if (!sz) return Fail(sz.error());
  if (ctx.Done()) return Fail(ctx.Err());

  Result<platform::Job> job = platform::Job::Create();
  if (!job) return Fail(Errorf("create job: %w", job.error()));
  Result<platform::PseudoTerminal> term = platform::PseudoTerminal::Open({sz->Columns, sz->Rows});
  if (!term) {
    if (errors::Is(term.error(), platform::ErrPseudoConsoleUnavailable)) {
      return Fail(Errorf("%w: %v", ErrConPTYUnavailable, term.error()));
    }
    return Fail(Errorf("create pseudo-console: %w", term.error()));
  }

  auto state = std::make_shared<internal::ConPTYState>();
  state->Job = std::move(*job);
  state->Term = std::move(*term);
  auto self = std::make_shared<ConPTY>(state);
  internal::ConPTYState* s = state.get();
  s->Input.SetDirect([s](ByteView data) { return s->Term.Write(data); });
  // The pumps run from now on, so the console never blocks on its pipes.
  if (Error err = s->Tasks.Go([s] { s->PumpOutput(); })) {
    s->OutputDone.Set();
    s->InputDone.Set();
    return Fail(AbortStartup(Errorf("start output pump: %w", err), self));
  }
  if (Error err = s->Tasks.Go([s] { s->PumpInput(); })) {
    s->InputDone.Set();
    return Fail(AbortStartup(Errorf("start input pump: %w", err), self));
  }

  platform::StartOptions opts;
  opts.Terminal = &s->Term;
  Result<platform::SuspendedProcess> suspended = s->Job.CreateSuspended(cmd, opts);
  if (!suspended) return Fail(AbortStartup(Errorf("create process: %w", suspended.error()), self));
  // Resumed only once it is known to be in the job: a shell outside it could
  // outlive every stop.
  Result<bool> in = s->Job.Contains(*suspended);
  if (!in) return Fail(AbortStartup(Errorf("check job membership: %w", in.error()), self));
  if (!*in) {
    return Fail(AbortStartup(Errorf("atomic job attachment: created process is not in the owned job: %w",
                                    platform::ErrNotInJob),
                             self));
  }
  const CancelableContext resumeBound = WithTimeout(Background(), std::chrono::seconds(10));
  Result<platform::Process> proc = suspended->Resume(resumeBound.Ctx);
  if (!proc) return Fail(AbortStartup(Errorf("resume: %w", proc.error()), self));
  s->Process = std::move(*proc);
  if (Error err = s->Tasks.Go([s] { s->MonitorExit(); })) {
    return Fail(AbortStartup(Errorf("start exit monitor: %w", err), self));
  }
  return self;
}

}  // namespace kovra::winproc
