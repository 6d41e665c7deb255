#include "chromediag/internal/job_process.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "base/signal.h"
#include "platform/pipe.h"

namespace kovra::chromediag::internal {

Error launchError(std::string text, Error cause) {
  return errors::make(launchFailure{std::move(text), std::move(cause)});
}

namespace {

// Lifecycle: running, exited (the wait task saw the first process end),
// contained (job terminated, emptiness proven or not, job closed). The
// process and the job are held through shared pointers so that
// VerifyEndpoint can take its own reference under the lock and use it while
// containment drops the held one: the same role a duplicated handle plays.
class jobProcess final : public Process {
 public:
  jobProcess(std::uint32_t pid, platform::Process process, platform::Job job,
             std::unique_ptr<cdp::Transport> transport)
      : pid_(pid),
        process_(std::make_shared<platform::Process>(std::move(process))),
        job_(std::make_shared<platform::Job>(std::move(job))),
        transport_(std::move(transport)),
        waitCtx_(withCancel(background())) {}

  ~jobProcess() override {
    // Nothing of the tree may outlive its owner; the wait then returns as
    // the first process is gone, or at the latest when it is told to stop.
    Stop();
    waitCtx_.cancel();
    if (waiter_.joinable()) waiter_.join();
  }

  void startWaitTask() {
    waiter_ = std::thread([this] { wait(); });
  }

  bool CleanupVerified() const override {
    std::lock_guard lock(mu_);
    return contained_.isSet() && verified_;
  }

  std::uint32_t PID() const override { return pid_; }
  const Signal& Waiter() const override { return exited_; }

  ExitError Stop() override {
    std::unique_lock lock(mu_);
    if (stopped_) {
      lock.unlock();
      stopReady_.wait();
      lock.lock();
      return stopResult_;
    }
    stopped_ = true;
    const bool exitedByItself = signalled_;
    lock.unlock();
    contain();
    contained_.wait();
    lock.lock();
    stopResult_.Reason = !verified_ ? "stop-failed" : exitedByItself ? "already-exited" : "stopped";
    const ExitError result = stopResult_;
    lock.unlock();
    stopReady_.set();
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
    kovra::Result<bool> member = job->contains(*process);
    if (!member) return launchError("chromediag: job membership is not queryable", member.error());
    if (!*member) return errors::New("chromediag: browser is not in the owned job");
    return {};
  }

  std::unique_ptr<cdp::Transport> TakeTransport() override {
    std::lock_guard lock(mu_);
    return std::move(transport_);
  }

 private:
  void wait() {
    std::shared_ptr<platform::Process> process;
    {
      std::lock_guard lock(mu_);
      process = process_;
    }
    // Unbounded but for our own end: the browser's life is the caller's to
    // decide, and Stop ends it.
    const kovra::Result<int> code = process->wait(waitCtx_.ctx);
    {
      std::lock_guard lock(mu_);
      if (code) signalled_ = true;
      process_.reset();
      exited_.set();
    }
    contain();
  }

  void contain() {
    std::call_once(containOnce_, [this] {
      std::shared_ptr<platform::Job> job;
      {
        std::lock_guard lock(mu_);
        job = job_;
      }
      if (job) job->terminate().ignore();
      const bool exitSeen = exited_.waitFor(ContainExitWait);
      // The platform's proof of an empty job: Windows polls the active
      // count; POSIX needs every keeper's "tree empty" report, a /proc
      // re-scan and the reaped keeper. Anything less counts as not empty.
      bool empty = false;
      if (job) {
        CancelableContext bounded = withTimeout(background(), ContainEmptyWait);
        empty = job->kill(bounded.ctx).ok();
        bounded.cancel();
      }
      {
        std::lock_guard lock(mu_);
        verified_ = exitSeen && signalled_ && empty;
        job_.reset();
      }
      // Closing ends whatever is left, proven or not.
      if (job) job->close();
      contained_.set();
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
Error failedStart(const platform::Job& job, Error err) {
  CancelableContext bounded = withTimeout(background(), ContainEmptyWait + ContainExitWait);
  const Error killed = job.kill(bounded.ctx);
  bounded.cancel();
  if (killed) return errors::join(err, ErrStartNotProvenGone, killed);
  return err;
}

}  // namespace

kovra::Result<std::shared_ptr<Process>> startInJob(const Context& ctx, const platform::Command& command,
                                                   bool devtoolsPipe) {
  platform::Command cmd = command;
  platform::StartOptions options;
  options.console = platform::ConsolePolicy::None;
  std::optional<platform::ChildPipes> pipes;
  if (devtoolsPipe) {
    kovra::Result<platform::ChildPipes> made = platform::makeChildPipes();
    if (!made) return fail(launchError("chromediag: control pipes cannot be made", made.error()));
    pipes = std::move(*made);
    options.pipes = &pipes->child;
#ifdef _WIN32
    // The browser finds inherited handles by their values; natively the
    // pipes are descriptors 3 and 4, where it looks by default.
    cmd.args.push_back("--remote-debugging-io-pipes=" + pipes->child.readName() + "," +
                       pipes->child.writeName());
#endif
  }
  kovra::Result<platform::Job> job = platform::Job::create();
  if (!job) return fail(launchError("chromediag: job cannot be created", job.error()));
  kovra::Result<platform::SuspendedProcess> suspended = job->createSuspended(cmd, options);
  // The child holds its ends now (or never will): ours must go, so that the
  // browser's end is the pipes' end.
  if (pipes) pipes->child.close();
  if (!suspended) {
    return fail(failedStart(*job, launchError("chromediag: browser cannot be created in the job", suspended.error())));
  }
  kovra::Result<bool> member = job->contains(*suspended);
  if (!member) {
    return fail(failedStart(*job, launchError("chromediag: job membership is not queryable", member.error())));
  }
  if (!*member) return fail(failedStart(*job, errors::New("chromediag: browser is not in the owned job")));
  const std::uint32_t pid = suspended->pid();
  kovra::Result<platform::Process> process = suspended->resume(ctx);
  // Past the gate the program may have run and started children of its own
  // before the resume gave up: only the job's proof says they are gone.
  if (!process) return fail(failedStart(*job, launchError("chromediag: browser cannot be resumed", process.error())));
  std::unique_ptr<cdp::Transport> transport;
  if (pipes) transport = cdp::pipeTransport(std::move(pipes->fromChild), std::move(pipes->toChild));
  auto p = std::make_shared<jobProcess>(pid, std::move(*process), std::move(*job), std::move(transport));
  p->startWaitTask();
  return std::shared_ptr<Process>(std::move(p));
}

}  // namespace kovra::chromediag::internal
