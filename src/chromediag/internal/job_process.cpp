#include "chromediag/internal/job_process.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "base/signal.h"
#include "platform/pipe.h"

namespace kovra::chromediag::internal {

Error LaunchError(std::string text, Error cause) {
  return errors::Make(LaunchFailure{std::move(text), std::move(cause)});
}

namespace {

// Lifecycle: running, exited (the wait task saw the first process end),
// contained (job terminated, emptiness proven or not, job closed). The
// process and the job are held through shared pointers so that
// VerifyEndpoint can take its own reference under the lock and use it while
// containment drops the held one: the same role a duplicated handle plays.
class JobProcess final : public Process {
 public:
  JobProcess(std::uint32_t pid, platform::Process process, platform::Job job,
             std::unique_ptr<cdp::Transport> transport)
      : pid_(pid),
        process_(std::make_shared<platform::Process>(std::move(process))),
        job_(std::make_shared<platform::Job>(std::move(job))),
        transport_(std::move(transport)),
        waitCtx_(WithCancel(Background())) {}

  ~JobProcess() override {
    // Nothing of the tree may outlive its owner; the wait then returns as
    // the first process is gone, or at the latest when it is told to stop.
    Stop();
    waitCtx_.Cancel();
    if (waiter_.joinable()) waiter_.join();
  }

  void StartWaitTask() {
    waiter_ = std::thread([this] { Wait(); });
  }

  bool CleanupVerified() const override {
    std::lock_guard lock(mu_);
    return contained_.IsSet() && verified_;
  }

  std::uint32_t PID() const override { return pid_; }
  const Signal& Waiter() const override { return exited_; }

  ExitError Stop() override {
    std::unique_lock lock(mu_);
    if (stopped_) {
      lock.unlock();
      stopReady_.Wait();
      lock.lock();
      return stopResult_;
    }
    stopped_ = true;
    const bool exitedByItself = signalled_;
    lock.unlock();
    Contain();
    contained_.Wait();
    lock.lock();
    stopResult_.Reason = !verified_ ? "stop-failed" : exitedByItself ? "already-exited" : "stopped";
    const ExitError result = stopResult_;
    lock.unlock();
    stopReady_.Set();
    return result;
  }

  Error VerifyEndpoint() override {
    std::shared_ptr<platform::Process> process;
    std::shared_ptr<platform::Job> job;
    {
      std::lock_guard lock(mu_);
      if (!process_ || !job_) return errors::New("chromediag: browser handles are no longer held");
      process = process_;
      job = job_;
    }
    // The channel's other end was inherited by this process alone: while it
    // is held and in the job, whatever answers is the tree's.
    kovra::Result<bool> member = job->Contains(*process);
    if (!member) return LaunchError("chromediag: job membership is not queryable", member.error());
    if (!*member) return errors::New("chromediag: browser is not in the owned job");
    return {};
  }

  std::unique_ptr<cdp::Transport> TakeTransport() override {
    std::lock_guard lock(mu_);
    return std::move(transport_);
  }

 private:
  void Wait() {
    std::shared_ptr<platform::Process> process;
    {
      std::lock_guard lock(mu_);
      process = process_;
    }
    // Unbounded but for our own end: the browser's life is the caller's to
    // decide, and Stop ends it.
    const kovra::Result<int> code = process->Wait(waitCtx_.Ctx);
    {
      std::lock_guard lock(mu_);
      if (code) signalled_ = true;
      process_.reset();
      exited_.Set();
    }
    Contain();
  }

  void Contain() {
    std::call_once(containOnce_, [this] {
      std::shared_ptr<platform::Job> job;
      {
        std::lock_guard lock(mu_);
        job = job_;
      }
      if (job) job->Terminate().Ignore();
      const bool exitSeen = exited_.WaitFor(ContainExitWait);
      // The platform's proof of an empty job: Windows polls the active
      // count; POSIX needs every keeper's "tree empty" report, a /proc
      // re-scan and the reaped keeper. Anything less counts as not empty.
      bool empty = false;
      if (job) {
        CancelableContext bounded = WithTimeout(Background(), ContainEmptyWait);
        empty = job->Kill(bounded.Ctx).Ok();
        bounded.Cancel();
      }
      {
        std::lock_guard lock(mu_);
        verified_ = exitSeen && signalled_ && empty;
        job_.reset();
      }
      // Closing ends whatever is left, proven or not.
      if (job) job->Close();
      contained_.Set();
    });
  }

  const std::uint32_t pid_;
  mutable std::mutex mu_;
  std::shared_ptr<platform::Process> process_;  // guarded by mu_; null once the wait task saw the end
  std::shared_ptr<platform::Job> job_;          // guarded by mu_; null once contained
  std::unique_ptr<cdp::Transport> transport_;   // guarded by mu_; null once taken
  Signal exited_;
  Signal contained_;
  std::once_flag containOnce_;
  bool signalled_ = false;  // guarded by mu_: the first process's exit code was read
  bool stopped_ = false;    // guarded by mu_
  Signal stopReady_;
  ExitError stopResult_;  // guarded by mu_
  bool verified_ = false; // guarded by mu_
  CancelableContext waitCtx_;
  std::thread waiter_;
};

}  // namespace

namespace {

// A start that failed after the process was created: the job is killed with
// proof before the failure is reported, so that "not started" is a claim
// about processes proven gone. Without the proof the failure carries
// ErrStartNotProvenGone (the diagnosis then reports a cleanup failure).
Error FailedStart(const platform::Job& job, Error err) {
  CancelableContext bounded = WithTimeout(Background(), ContainEmptyWait + ContainExitWait);
  const Error killed = job.Kill(bounded.Ctx);
  bounded.Cancel();
  if (killed) return errors::Join(err, ErrStartNotProvenGone, killed);
  return err;
}

}  // namespace

kovra::Result<std::shared_ptr<Process>> StartInJob(const Context& ctx, const platform::Command& command,
                                                   bool devtoolsPipe) {
  platform::Command cmd = command;
  platform::StartOptions options;
  options.Console = platform::ConsolePolicy::None;
  std::optional<platform::ChildPipes> pipes;
  if (devtoolsPipe) {
    kovra::Result<platform::ChildPipes> made = platform::MakeChildPipes();
    if (!made) return Fail(LaunchError("chromediag: control pipes cannot be made", made.error()));
    pipes = std::move(*made);
    options.Pipes = &pipes->Child;
#ifdef _WIN32
    // The browser finds inherited handles by their values; natively the
    // pipes are descriptors 3 and 4, where it looks by default.
    cmd.Args.push_back("--remote-debugging-io-pipes=" + pipes->Child.ReadName() + "," +
                       pipes->Child.WriteName());
#endif
  }
  kovra::Result<platform::Job> job = platform::Job::Create();
  if (!job) return Fail(LaunchError("chromediag: job cannot be created", job.error()));
  kovra::Result<platform::SuspendedProcess> suspended = job->CreateSuspended(cmd, options);
  // The child holds its ends now (or never will): ours must go, so that the
  // browser's end is the pipes' end.
  if (pipes) pipes->Child.Close();
  if (!suspended) {
    return Fail(FailedStart(*job, LaunchError("chromediag: browser cannot be created in the job", suspended.error())));
  }
  kovra::Result<bool> member = job->Contains(*suspended);
  if (!member) {
    return Fail(FailedStart(*job, LaunchError("chromediag: job membership is not queryable", member.error())));
  }
  if (!*member) return Fail(FailedStart(*job, errors::New("chromediag: browser is not in the owned job")));
  const std::uint32_t pid = suspended->Pid();
  kovra::Result<platform::Process> process = suspended->Resume(ctx);
  // Past the gate the program may have run and started children of its own
  // before the resume gave up: only the job's proof says they are gone.
  if (!process) return Fail(FailedStart(*job, LaunchError("chromediag: browser cannot be resumed", process.error())));
  std::unique_ptr<cdp::Transport> transport;
  if (pipes) transport = cdp::PipeTransport(std::move(pipes->FromChild), std::move(pipes->ToChild));
  auto p = std::make_shared<JobProcess>(pid, std::move(*process), std::move(*job), std::move(transport));
  p->StartWaitTask();
  return std::shared_ptr<Process>(std::move(p));
}

}  // namespace kovra::chromediag::internal
