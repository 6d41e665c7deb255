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
bool lockGate(std::unique_lock<std::mutex>& lock, MonoTime deadline, const Signal* stop) {
  for (;;) {
    if (lock.try_lock()) return true;
    if ((stop != nullptr && stop->isSet()) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct TeardownAttempt {
  Signal done;
  bool finished = false;  // guarded by ConPTYState::teardownMu
  Error err;              // guarded by ConPTYState::teardownMu; set before done
};

struct ConPTYState {
  platform::Job job;
  platform::PseudoTerminal term;
  platform::Process process;  // a view of the shell; the job owns the tree

  // Every use of the console handle happens under the gate; Resize gives up
  // waiting for it once termination begins.
  std::mutex gate;
  bool consoleOpen = true;          // guarded by gate
  bool consoleCloseStarted = false;  // guarded by gate
  Signal consoleDone;               // the console's close has returned

  OutputBuffer output;
  InputQueue input;

  Signal stopCh;  // termination has begun
  std::once_flag beginOnce;

  std::mutex teardownMu;
  std::shared_ptr<TeardownAttempt> attempt;  // guarded by teardownMu
  bool procStopped = false;                  // guarded by teardownMu

  Signal outputDone, inputDone;

  mutable std::mutex exitMu;
  std::optional<int> exitCode;  // guarded by exitMu

  // Pumps, monitor, teardown attempts and the console closer. Declared last:
  // it is joined before anything the tasks use is destroyed.
  TaskGroup tasks;

  void beginTermination() {
    std::call_once(beginOnce, [&] {
      stopCh.set();
      output.close();  // what is buffered can still be read
      input.close();   // queued input is dropped
    });
  }

  void noteExit() {
    if (!process.valid()) return;
    Result<std::optional<int>> code = process.exitCode();
    if (code && *code) {
      std::lock_guard lock(exitMu);
      exitCode = **code;
    }
  }

  // Starts an attempt unless one exists (the monitor's teardown).
  void startInitialTeardown() {
    std::lock_guard lock(teardownMu);
    if (!attempt) startAttemptLocked();
  }

  // The attempt Stop() waits for: a new one when there is none or the last
  // one failed.
  std::shared_ptr<TeardownAttempt> ensureTeardown() {
    std::lock_guard lock(teardownMu);
    if (!attempt || (attempt->finished && attempt->err)) startAttemptLocked();
    return attempt;
  }

  void startAttemptLocked() {
    beginTermination();
    auto a = std::make_shared<TeardownAttempt>();
    attempt = a;
    Error started = tasks.go([this, a] { runTeardown(a); });
    if (started) {
      a->err = errorf("start teardown: %w", started);
      a->finished = true;
      a->done.set();
    }
  }

  void runTeardown(const std::shared_ptr<TeardownAttempt>& a) {
    errors::Collector problems;
    // 1. The tree: killed and proven gone (the job's own proof).
    bool stopped = false;
    {
      std::lock_guard lock(teardownMu);
      stopped = procStopped;
    }
    if (!stopped) {
      const CancelableContext bound = withTimeout(background(), conPTYProcessStopTimeout);
      if (Error err = job.kill(bound.ctx)) {
        // A kill that ran out of time already says the sentinel; one that
        // could not even count the job's processes does not, so it is added
        // there, and the text says it once either way.
        problems.add(errors::is(err, platform::ErrNotProvenGone)
                         ? errorf("%s: %w", "owned job still has active processes", err)
                         : errorf("%w: %s: %w", platform::ErrNotProvenGone, "owned job still has active processes", err));
      } else {
        stopped = true;
        noteExit();
      }
    }
    // 2. The console, within one bound: closing it may block until the
    // console host has finished, so it runs on its own task.
    const MonoTime consoleDeadline = kovra::internal::deadlineAfter(conPTYConsoleCloseTimeout);
    std::unique_lock gateLock(gate, std::defer_lock);
    if (!lockGate(gateLock, consoleDeadline, nullptr)) {
      problems.add(errorf("%w: console close gate is busy", ErrConPTYStreamCloseTimeout));
    } else {
      if (consoleOpen) {
        consoleOpen = false;
        consoleCloseStarted = true;
        Error err = tasks.go([this] {
          term.closeConsole();
          consoleDone.set();
        });
        if (err) {
          consoleOpen = true;
          consoleCloseStarted = false;
          problems.add(errorf("close console: %w", err));
        }
      }
      if (consoleCloseStarted && !consoleDone.waitUntil(consoleDeadline)) {
        problems.add(errorf("%w: ClosePseudoConsole did not return in time", ErrConPTYStreamCloseTimeout));
      }
      gateLock.unlock();
    }
    // 3. Both pumps, within one shared bound.
    const MonoTime streamDeadline = kovra::internal::deadlineAfter(conPTYStreamCloseTimeout);
    if (!inputDone.waitUntil(streamDeadline) || !outputDone.waitUntil(streamDeadline)) {
      problems.add(errorf("%w: input/output pipe is still open", ErrConPTYStreamCloseTimeout));
    }
    std::lock_guard lock(teardownMu);
    if (stopped) procStopped = true;
    a->err = problems.joined();
    a->finished = true;
    a->done.set();
  }

  void pumpOutput() {
    std::vector<std::uint8_t> buf(conPTYReadBufferSize);
    for (;;) {
      Result<std::size_t> n = term.read(buf);
      if (!n) {
        output.finish(errors::is(n.error(), io::ErrEOF) ? Error() : errorf("read console output: %w", n.error()));
        break;
      }
      // Once closed the chunk is dropped, but reading goes on so that the
      // console never blocks on a full pipe while it is being closed.
      (void)output.append(ByteView(buf.data(), *n));
    }
    outputDone.set();
  }

  void pumpInput() {
    while (std::optional<Bytes> chunk = input.take()) {
      if (term.write(*chunk)) break;
    }
    input.close();
    inputDone.set();
  }

  // Begins teardown the moment the program exits or a pump ends, so nobody
  // has to ask for it.
  void monitorExit() {
    for (;;) {
      const int got = waitAny({&stopCh, &inputDone, &outputDone}, kovra::internal::deadlineAfter(conPTYMonitorInterval));
      if (got == 0 || stopCh.isSet()) return;
      bool alive = true;
      if (inputDone.isSet() || outputDone.isSet()) {
        alive = false;
      } else {
        Result<std::optional<int>> code = process.exitCode();
        alive = code && !code->has_value();
      }
      if (!alive) {
        noteExit();
        startInitialTeardown();
        return;
      }
    }
  }
};

}  // namespace internal

Result<ConPTYOptions> normalizeSize(ConPTYOptions o) {
  if (o.Columns == 0 && o.Rows == 0) return ConPTYOptions{DefaultConPTYColumns, DefaultConPTYRows};
  if (o.Columns == 0 || o.Rows == 0 || o.Columns > maxConPTYDimension || o.Rows > maxConPTYDimension) {
    return fail(errorf("%w: %dx%d", ErrConPTYSize, o.Columns, o.Rows));
  }
  return o;
}

std::string ConPTYStartupCleanupError::message() const {
  if (!Cause) return "conpty startup cleanup is unverified; retained owner requires Stop";
  return "conpty startup cleanup is unverified; retained owner requires Stop: " + Cause.message();
}

Error ConPTYStartupCleanupError::Stop(const Context& ctx) const {
  if (!Owner) return errors::New("conpty startup cleanup has no retained owner");
  return Owner->Stop(ctx);
}

ConPTY::ConPTY(std::shared_ptr<internal::ConPTYState> s) : s_(std::move(s)) {}

ConPTY::~ConPTY() {
  // The owner normally stopped it; otherwise end the tree now (bounded) so
  // the tasks can be joined.
  const CancelableContext bound = withTimeout(background(), std::chrono::seconds(20));
  Stop(bound.ctx).ignore();
}

Error ConPTY::Resize(std::uint16_t columns, std::uint16_t rows) {
  if (s_->stopCh.isSet()) return ErrConPTYClosed;
  if (columns == 0 || rows == 0 || columns > maxConPTYDimension || rows > maxConPTYDimension) {
    return errorf("%w: %dx%d", ErrConPTYSize, columns, rows);
  }
  std::unique_lock lock(s_->gate, std::defer_lock);
  if (!internal::lockGate(lock, MonoTime::max(), &s_->stopCh)) return ErrConPTYClosed;
  if (s_->stopCh.isSet() || !s_->consoleOpen) return ErrConPTYClosed;
  return s_->term.resize(platform::TerminalSize{columns, rows});
}

io::Writer& ConPTY::Stdin() { return s_->input; }
io::Reader& ConPTY::Stdout() { return s_->output; }

Error ConPTY::Stop(const Context& ctx) {
  std::shared_ptr<internal::TeardownAttempt> a = s_->ensureTeardown();
  waitAny({&a->done, &ctx}, std::nullopt);
  if (!a->done.isSet()) return errors::join(ErrConPTYStopPending, ctx.err());
  std::lock_guard lock(s_->teardownMu);
  return a->err;
}

platform::ProcessId ConPTY::pid() const { return s_->process.pid(); }

std::optional<int> ConPTY::ExitCode() const {
  std::lock_guard lock(s_->exitMu);
  return s_->exitCode;
}

Result<std::vector<platform::ProcessId>> ConPTY::processIds() const { return s_->job.processIds(); }
std::size_t ConPTY::outputHighWater() const { return s_->output.highWater(); }
std::size_t ConPTY::inputHighWater() const { return s_->input.highWater(); }

namespace {

// A start that failed after the console existed: tear down what was made and
// hand the session back when that cannot be proven.
Error abortStartup(Error cause, const std::shared_ptr<ConPTY>& owner) {
  Error stop = owner->Stop(background());
  if (!stop) return cause;
  return errors::make(ConPTYStartupCleanupError{errors::join(cause, stop), owner});
}

}  // namespace

Result<std::shared_ptr<ConPTY>> ConPTY::start(const Context& ctx, const platform::Command& cmd, ConPTYOptions size) {
  Result<ConPTYOptions> sz = normalizeSize(size);
  if (!sz) return fail(sz.error());
  if (ctx.done()) return fail(ctx.err());

  Result<platform::Job> job = platform::Job::create();
  if (!job) return fail(errorf("create job: %w", job.error()));
  Result<platform::PseudoTerminal> term = platform::PseudoTerminal::open({sz->Columns, sz->Rows});
  if (!term) {
    if (errors::is(term.error(), platform::ErrPseudoConsoleUnavailable)) {
      return fail(errorf("%w: %v", ErrConPTYUnavailable, term.error()));
    }
    return fail(errorf("create pseudo-console: %w", term.error()));
  }

  auto state = std::make_shared<internal::ConPTYState>();
  state->job = std::move(*job);
  state->term = std::move(*term);
  auto self = std::make_shared<ConPTY>(state);
  internal::ConPTYState* s = state.get();
  s->input.setDirect([s](ByteView data) { return s->term.write(data); });
  // The pumps run from now on, so the console never blocks on its pipes.
  if (Error err = s->tasks.go([s] { s->pumpOutput(); })) {
    s->outputDone.set();
    s->inputDone.set();
    return fail(abortStartup(errorf("start output pump: %w", err), self));
  }
  if (Error err = s->tasks.go([s] { s->pumpInput(); })) {
    s->inputDone.set();
    return fail(abortStartup(errorf("start input pump: %w", err), self));
  }

  platform::StartOptions opts;
  opts.terminal = &s->term;
  Result<platform::SuspendedProcess> suspended = s->job.createSuspended(cmd, opts);
  if (!suspended) return fail(abortStartup(errorf("create process: %w", suspended.error()), self));
  // Resumed only once it is known to be in the job: a shell outside it could
  // outlive every stop.
  Result<bool> in = s->job.contains(*suspended);
  if (!in) return fail(abortStartup(errorf("check job membership: %w", in.error()), self));
  if (!*in) {
    return fail(abortStartup(errorf("atomic job attachment: created process is not in the owned job: %w",
                                    platform::ErrNotInJob),
                             self));
  }
  const CancelableContext resumeBound = withTimeout(background(), std::chrono::seconds(10));
  Result<platform::Process> proc = suspended->resume(resumeBound.ctx);
  if (!proc) return fail(abortStartup(errorf("resume: %w", proc.error()), self));
  s->process = std::move(*proc);
  if (Error err = s->tasks.go([s] { s->monitorExit(); })) {
    return fail(abortStartup(errorf("start exit monitor: %w", err), self));
  }
  return self;
}

}  // namespace kovra::winproc
