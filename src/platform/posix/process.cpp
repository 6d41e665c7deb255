// Jobs on POSIX: a keeper process per started program (see process.h).
//
// Why a keeper and not this process as the subreaper: the subreaper setting
// belongs to a whole process. Were it ours, every orphan of every job (and
// of children that other code starts with fork) would become our child with
// nothing to tell which job it came from, and reaping them would need
// waitpid(-1), which steals other code's children. A keeper per target has a
// single tree, is the subreaper of exactly that tree and reaps everything in
// it, so "no child left" in the keeper means "tree empty".
//
// Both forked processes run only async-signal-safe calls until exec (or, for
// the keeper, for ever): this process has threads, and a fork copies only the
// calling one. Everything they need is prepared before the fork.
#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "platform/handle.h"
#include "platform/pipe.h"
#include "platform/posix/procfs.h"
#include "platform/posix/terminal_state.h"
#include "platform/posix/wait.h"
#include "platform/pty.h"

extern char** environ;

namespace kovra::platform {

using posix::ProcEntry;

namespace {

// How long the start protocol may take at most when the caller gives no
// bound: the keeper reports the target's pid right after two forks.
constexpr int StartReportTimeoutMs = 10'000;
// How long an abandoned or failed start waits for the target's end.
constexpr auto AbandonWait = std::chrono::seconds(5);
// How long close() waits for a kill to be proven before handing the keepers
// to the reap-later list.
constexpr auto CloseKillWait = std::chrono::seconds(2);
// A kill re-scans at least this often: processes born after a pass are
// killed by the next one.
constexpr int KillRescanMs = 20;

// The keeper's reports: 8 bytes each, so one write is one atomic pipe write
// and a read of a multiple of 8 bytes never splits a record.
struct Record {
  char Tag = 0;
  char Pad[3] = {};
  std::int32_t Value = 0;
};
static_assert(sizeof(Record) == 8);
constexpr char TagPid = 'P';         // value: the target's pid
constexpr char TagExit = 'X';        // value: the target's wait status
constexpr char TagEmpty = 'E';       // the keeper has no child left; it exits now
constexpr char TagStartFailed = 'F'; // value: errno of a failed keeper step

// Process file descriptors through the system calls themselves: the C
// library's header of this generation lacks C linkage for C++.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
// SIGKILL through a pidfd: it reaches the process the descriptor pins, never a
// later owner of the same pid.
int PidfdKill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U)); }

int DecodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

// ---- code that runs in forked children: async-signal-safe only ----

void ChildWriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void ChildRecord(int fd, char tag, int value) {
  Record r;
  r.Tag = tag;
  r.Value = value;
  ChildWriteAll(fd, &r, sizeof r);
}

// Every signal back to its default action, nothing blocked: what a freshly
// started program expects (an ignored SIGPIPE or SIGINT would be inherited
// through exec otherwise).
void ChildDefaultSignals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &sa, nullptr);  // the C library's reserved signals refuse; fine
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void ChildIgnore(int sig) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  ::sigaction(sig, &sa, nullptr);
}

// Marks every descriptor from `from` up close-on-exec: descriptors opened by
// other code of this process without the flag must not reach the program.
void ChildCloexecFrom(int from) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(from), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long max = std::min<long>(::sysconf(_SC_OPEN_MAX), 1 << 20);
  for (int fd = from; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Closes every descriptor except `keep`.
void ChildCloseAllExcept(int keep) {
  if (keep > 0) ::syscall(SYS_close_range, 0U, static_cast<unsigned>(keep - 1), 0U);
  if (::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U) == 0) return;
  const long max = std::min<long>(::sysconf(_SC_OPEN_MAX), 1 << 20);
  for (int fd = 0; fd < max; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// fd onto 0, 1 and 2 without close-on-exec (dup2 onto itself would keep the
// flag, so that case clears it instead).
void ChildStdio(int fd) {
  for (int target = 0; target <= 2; ++target) {
    if (fd == target) {
      ::fcntl(fd, F_SETFD, 0);
    } else {
      ::dup2(fd, target);
    }
  }
}

// The child's environment, built before the fork (nothing may allocate
// after it): this process's, with the command's variables set on top.
class ChildEnvironment {
 public:
  static Result<ChildEnvironment> Make(const std::map<std::string, std::string>& env) {
    ChildEnvironment out;
    if (env.empty()) return out;
    if (Error err = internal::CheckEnvironment(env)) return Fail(err);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::size_t eq = entry.find('=');
      if (eq != std::string_view::npos && env.contains(std::string(entry.substr(0, eq)))) continue;
      out.entries_.emplace_back(entry);
    }
    for (const auto& [name, value] : env) out.entries_.push_back(name + "=" + value);
    out.custom_ = true;
    return out;
  }
  // The array execve takes; valid while this object stays where it is (a
  // move would carry short strings to new addresses, so it is built here).
  char* const* Get() {
    if (!custom_) return environ;
    pointers_.clear();
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
  }

 private:
  bool custom_ = false;
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// Everything the forked children use, prepared before the fork.
struct ExecPlan {
  const char* Program = nullptr;
  char* const* Argv = nullptr;
  char* const* Envp = nullptr;
  const char* Dir = nullptr;  // null: stay
  int StdioFd = -1;           // the terminal's slave or /dev/null
  bool Terminal = false;
  int GateRead = -1;          // the target execs after one byte arrives here
  int ExecErrWrite = -1;      // errno of a failed exec; closed by a good exec
  int StatusWrite = -1;       // the keeper's reports
  int PipeRead = -1;          // the child's pipe ends, onto 3 and 4; -1: none
  int PipeWrite = -1;
};

// Moves a descriptor the target still needs above the numbers the pipe ends
// take (3 and 4), close-on-exec.
int ChildMoveUp(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (moved < 0) ::_exit(127);
  return moved;
}

[[noreturn]] void RunTarget(const ExecPlan& plan) {
  // Its own process group in the keeper's session; on a terminal that group
  // is the foreground one (SIGTTOU is still ignored here, from the keeper).
  ::setpgid(0, 0);
  if (plan.Terminal) ::tcsetpgrp(plan.StdioFd, ::getpid());
  int gateRead = plan.GateRead;
  int execErrWrite = plan.ExecErrWrite;
  int pipeRead = -1, pipeWrite = -1;
  if (plan.PipeRead >= 0) {
    // Everything still needed goes above 4 first, so that no dup2 below
    // overwrites another's source; dup2 onto a different number clears
    // close-on-exec, which is what hands exactly 3 and 4 over.
    gateRead = ChildMoveUp(gateRead);
    execErrWrite = ChildMoveUp(execErrWrite);
    pipeRead = ChildMoveUp(plan.PipeRead);
    pipeWrite = ChildMoveUp(plan.PipeWrite);
  }
  ChildStdio(plan.StdioFd);
  if (pipeRead >= 0 && (::dup2(pipeRead, 3) != 3 || ::dup2(pipeWrite, 4) != 4)) ::_exit(127);
  ChildCloexecFrom(pipeRead >= 0 ? 5 : 3);
  if (plan.Dir != nullptr && ::chdir(plan.Dir) != 0) {
    const int err = errno;
    ChildWriteAll(execErrWrite, &err, sizeof err);
    ::_exit(127);
  }
  ChildDefaultSignals();
  // Suspended until resumed; end of file means "never run".
  char go = 0;
  ssize_t n;
  do {
    n = ::read(gateRead, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);
  ::execve(plan.Program, plan.Argv, plan.Envp);
  const int err = errno;
  ChildWriteAll(execErrWrite, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void RunKeeper(const ExecPlan& plan) {
  ChildDefaultSignals();
  // The keeper outlives terminal hang-ups and stray job-control or
  // termination signals sent to the session; only SIGKILL ends it early.
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGUSR1, SIGUSR2}) {
    ChildIgnore(sig);
  }
  if (::setsid() < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0 ||
      (plan.Terminal && ::ioctl(plan.StdioFd, TIOCSCTTY, 0) != 0)) {
    ChildRecord(plan.StatusWrite, TagStartFailed, errno);
    ::_exit(1);
  }
  const pid_t target = ::fork();
  if (target < 0) {
    ChildRecord(plan.StatusWrite, TagStartFailed, errno);
    ::_exit(1);
  }
  if (target == 0) RunTarget(plan);

  // Nothing of this process's descriptors may stay open in a long-lived
  // copy: sockets, pipe ends and terminals would never reach their end.
  ChildCloseAllExcept(plan.StatusWrite);
  ChildRecord(plan.StatusWrite, TagPid, target);
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: no child left, adopted ones included
    }
    if (pid == target) ChildRecord(plan.StatusWrite, TagExit, status);
  }
  ChildRecord(plan.StatusWrite, TagEmpty, 0);
  ::_exit(0);
}

// ---- this process's side ----

Error CheckProgram(const Command& cmd) {
  if (cmd.Program.empty() || cmd.Program.front() != '/') {
    return Errorf("platform: program path %q is not absolute: %w", cmd.Program, os::ErrInvalid);
  }
  struct stat st {};
  if (::stat(cmd.Program.c_str(), &st) != 0) return ErrnoError(errno, "start " + cmd.Program);
  if (!S_ISREG(st.st_mode)) return ErrnoError(EACCES, "start " + cmd.Program);
  if (::access(cmd.Program.c_str(), X_OK) != 0) return ErrnoError(errno, "start " + cmd.Program);
  if (!cmd.Dir.empty()) {
    if (::stat(cmd.Dir.c_str(), &st) != 0) return ErrnoError(errno, "working directory " + cmd.Dir);
    if (!S_ISDIR(st.st_mode)) return ErrnoError(ENOTDIR, "working directory " + cmd.Dir);
  }
  return {};
}

struct Pipe {
  UniqueFd Read, Write;
};
Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError(errno, "pipe2"));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Error SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return ErrnoError(errno, "fcntl");
  return {};
}

// Keepers whose end could not be awaited when their job closed; they are our
// children and are reaped as soon as they have exited (an unreaped child
// keeps its pid, so nothing else can take it meanwhile).
std::mutex reapLaterMu;
std::vector<pid_t> reapLater;  // guarded by reapLaterMu

void ReapFinishedLaterKeepers() {
  std::lock_guard lock(reapLaterMu);
  std::erase_if(reapLater, [](pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

// Signals a process found in a scan, unless its pid now names another
// process: the pidfd pins the process, and the start time read after opening
// it must be the scanned one.
Error KillEntry(const ProcEntry& e) {
  UniqueFd pidfd(PidfdOpen(e.Pid));
  if (!pidfd) return errno == ESRCH ? Error() : ErrnoError(errno, "pidfd_open");
  const std::optional<ProcEntry> now = posix::ReadProcEntry(e.Pid);
  if (!now || now->StartTime != e.StartTime) return {};
  if (PidfdKill(pidfd.Get()) != 0 && errno != ESRCH) {
    return ErrnoError(errno, "kill " + std::to_string(e.Pid));
  }
  return {};
}

void DiscardKeeper(pid_t keeper) {
  ::kill(keeper, SIGKILL);
  std::lock_guard lock(reapLaterMu);
  reapLater.push_back(keeper);
}

bool PidfdExited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return posix::PollFor({&p, 1}, 0).value_or(0) > 0;
}

}  // namespace

namespace internal {

// One keeper and its report channel; shared by the job and the target's
// Process and SuspendedProcess.
struct Cell : std::enable_shared_from_this<Cell> {
  pid_t Keeper = -1;
  pid_t Target = -1;
  UniqueFd Status;  // read end, non-blocking

  std::mutex Mu;
  std::condition_variable Cv;
  bool Reading = false;           // guarded by mu: one thread reads the pipe at a time
  std::optional<int> WaitStatus;  // guarded by mu
  std::optional<int> StartErrno;  // guarded by mu
  bool Empty = false;             // guarded by mu: the keeper reported its tree empty
  bool Eof = false;               // guarded by mu: the keeper's pipe ended (it exited)
  bool Proven = false;            // guarded by mu: empty, re-scanned and the keeper reaped

  struct Batch {
    std::vector<Record> Records;
    bool Eof = false;
  };

  // Reads what the pipe holds now. Only the thread that set `reading`.
  Batch Drain() {
    Batch b;
    Record buf[16];
    for (;;) {
      const ssize_t n = ::read(Status.Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (errno != EAGAIN) b.Eof = true;
        return b;
      }
      if (n == 0) {
        b.Eof = true;
        return b;
      }
      b.Records.insert(b.Records.end(), buf, buf + n / static_cast<ssize_t>(sizeof(Record)));
    }
  }

  // Under mu.
  void Apply(const Batch& b) {
    for (const Record& r : b.Records) {
      switch (r.Tag) {
        case TagPid: Target = r.Value; break;
        case TagExit: WaitStatus = r.Value; break;
        case TagEmpty: Empty = true; break;
        case TagStartFailed: StartErrno = r.Value; break;
        default: break;
      }
    }
    if (b.Eof) Eof = true;
  }

  // Takes in whatever has arrived, without waiting. When another thread is
  // reading, its result is what counts.
  void PumpNow() {
    std::unique_lock lock(Mu);
    if (Reading || Eof) return;
    Reading = true;
    lock.unlock();
    const Batch b = Drain();
    lock.lock();
    Reading = false;
    Apply(b);
    Cv.notify_all();
  }

  // Waits until pred() holds (under mu), the pipe has ended, or ctx ends
  // (its error). One waiter polls the pipe; the others wait for its result.
  template <typename Pred>
  Error Await(const Context& ctx, Pred pred) {
    AfterFunc wakeFollowers;
    bool registered = false;
    std::unique_lock lock(Mu);
    for (;;) {
      if (pred() || Eof) return {};
      if (ctx.Done()) return ctx.Err();
      if (Reading) {
        if (!registered) {
          registered = true;
          lock.unlock();
          wakeFollowers = WhenDone(ctx, [self = shared_from_this()] {
            { std::lock_guard g(self->Mu); }
            self->Cv.notify_all();
          });
          lock.lock();
          continue;
        }
        Cv.wait(lock);
        continue;
      }
      Reading = true;
      lock.unlock();
      pollfd p{Status.Get(), POLLIN, 0};
      const Result<bool> ready = posix::PollWithContext({&p, 1}, ctx);
      Batch b;
      if (ready && *ready) b = Drain();
      lock.lock();
      Reading = false;
      Apply(b);
      Cv.notify_all();
      if (!ready) return ready.error();
    }
  }

  bool IsProven() {
    std::lock_guard lock(Mu);
    return Proven;
  }
};

struct ProcessState {
  std::shared_ptr<platform::internal::Cell> Cell;
  UniqueFd Pidfd;
  pid_t Pid = 0;
};

struct SuspendedState {
  std::shared_ptr<platform::internal::Cell> Cell;
  UniqueFd Pidfd;
  pid_t Pid = 0;
  UniqueFd Gate;     // one byte lets the target exec; closing it ends the target
  UniqueFd ExecErr;  // errno of a failed exec, or end of file after a good one
  std::string Program;
};

struct JobState {
  std::mutex Mu;
  bool Closed = false;                       // guarded by mu
  std::vector<std::shared_ptr<Cell>> Cells;  // guarded by mu

  Result<std::vector<std::shared_ptr<Cell>>> Snapshot() {
    std::lock_guard lock(Mu);
    if (Closed) return Fail(ErrJobClosed);
    return Cells;
  }
};

}  // namespace internal

using internal::Cell;

namespace {

// Keepers whose trees are still accounted: not proven empty. A keeper that
// died early stays listed (unreaped, so its pid and session id cannot be
// taken by another process) so that its session's members are still found.
std::vector<pid_t> LiveKeepers(const std::vector<std::shared_ptr<Cell>>& cells) {
  std::vector<pid_t> out;
  for (const auto& c : cells) {
    if (!c->IsProven()) out.push_back(c->Keeper);
  }
  return out;
}

Result<std::vector<ProcEntry>> RunningMembers(const std::vector<std::shared_ptr<Cell>>& cells) {
  const std::vector<pid_t> roots = LiveKeepers(cells);
  if (roots.empty()) return std::vector<ProcEntry>{};
  Result<std::vector<ProcEntry>> table = posix::ScanProcesses();
  if (!table) return Fail(table.error());
  std::vector<ProcEntry> members = posix::TreeMembers(*table, roots);
  std::erase_if(members, [](const ProcEntry& e) { return e.Dead(); });
  return members;
}

Error KillMembers(const std::vector<std::shared_ptr<Cell>>& cells) {
  Result<std::vector<ProcEntry>> members = RunningMembers(cells);
  if (!members) return members.error();
  errors::Collector errs;
  for (const ProcEntry& e : *members) errs.Add(KillEntry(e));
  return errs.First();
}

// After the keeper's "empty" report: nothing of its tree may be found, then
// the keeper is reaped. True when the cell is now proven.
bool ProveCell(Cell& c) {
  {
    std::lock_guard lock(c.Mu);
    if (c.Proven) return true;
    if (!c.Empty) return false;
  }
  Result<std::vector<ProcEntry>> table = posix::ScanProcesses();
  if (!table) return false;
  for (const ProcEntry& e : posix::TreeMembers(*table, {c.Keeper})) {
    if (!e.Dead()) return false;
  }
  int status = 0;
  const pid_t r = ::waitpid(c.Keeper, &status, WNOHANG);
  if (r == 0) return false;  // reported, not exited yet: the next round reaps it
  // r == keeper, or ECHILD when other code's waitpid(-1) took it first.
  std::lock_guard lock(c.Mu);
  c.Proven = true;
  return true;
}

Error KillCells(const std::vector<std::shared_ptr<Cell>>& cells, const Context& ctx) {
  ReapFinishedLaterKeepers();
  Error lastKillErr;
  for (;;) {
    if (Error err = KillMembers(cells)) lastKillErr = err;
    std::vector<pollfd> pending;
    std::vector<pid_t> lost;
    std::size_t unproven = 0;
    std::size_t waiting = 0;  // unproven and not lost
    for (const auto& c : cells) {
      c->PumpNow();
      if (ProveCell(*c)) continue;
      ++unproven;
      bool ended = false;
      bool open = false;
      {
        std::lock_guard lock(c->Mu);
        ended = c->Eof && !c->Empty;
        open = !c->Eof;
      }
      if (ended) {
        lost.push_back(c->Keeper);
      } else {
        ++waiting;
        if (open) pending.push_back(pollfd{c->Status.Get(), POLLIN, 0});
      }
    }
    if (unproven == 0) return {};
    if (waiting == 0) {
      // Only keepers that died before their report are left: what could be
      // found of their sessions was killed above, but orphans that left the
      // session are beyond reach now.
      Error err = Errorf("%w: the keeper of process tree %v ended before its tree was empty", ErrNotProvenGone,
                         lost);
      return lastKillErr ? errors::Join(err, lastKillErr) : err;
    }
    if (ctx.Done()) {
      Error err = Errorf("%w: %d process tree(s) still running", ErrNotProvenGone, unproven);
      return errors::Join(err, lastKillErr, ctx.Err());
    }
    // Reports wake us early; the timeout re-kills what was born meanwhile.
    CancelableContext slice = WithTimeout(ctx, std::chrono::milliseconds(KillRescanMs));
    posix::PollWithContext(pending, slice.Ctx).error().Ignore();
    slice.Cancel();
  }
}

// Whether a live pid is in the cell's tree: in its session, or a descendant
// of its keeper.
bool InTree(pid_t pid, pid_t keeper) {
  pid_t cur = pid;
  for (int depth = 0; depth < 4096; ++depth) {
    const std::optional<ProcEntry> e = posix::ReadProcEntry(cur);
    if (!e) return false;
    if (e->Sid == keeper || e->Ppid == keeper) return true;
    if (e->Ppid <= 1) return false;
    cur = e->Ppid;
  }
  return false;
}

Result<bool> ContainsCell(const std::shared_ptr<internal::JobState>& job, const std::shared_ptr<Cell>& cell,
                          int pidfd, pid_t pid) {
  Result<std::vector<std::shared_ptr<Cell>>> cells = job->Snapshot();
  if (!cells) return Fail(cells.error());
  if (std::find(cells->begin(), cells->end(), cell) == cells->end()) return false;
  if (PidfdExited(pidfd)) return true;  // it ran in this job's tree and ended there
  const bool in = InTree(pid, cell->Keeper);
  // The answer is about our process only if it was still alive after the read.
  if (PidfdExited(pidfd)) return true;
  return in;
}

}  // namespace

// ---- Process ----
// Its moves and lifetime are portable (platform/process.cpp).

ProcessId Process::Pid() const { return s_ ? static_cast<ProcessId>(s_->Pid) : 0; }

Result<int> Process::Wait(const Context& ctx) const {
  if (!s_) return Fail(ErrNoProcess);
  Cell& c = *s_->Cell;
  if (Error err = c.Await(ctx, [&] { return c.WaitStatus.has_value(); })) return Fail(err);
  std::lock_guard lock(c.Mu);
  if (c.WaitStatus) return DecodeWaitStatus(*c.WaitStatus);
  return Fail(ErrExitStatusLost);
}

Result<std::optional<int>> Process::ExitCode() const {
  if (!s_) return Fail(ErrNoProcess);
  Cell& c = *s_->Cell;
  c.PumpNow();
  std::lock_guard lock(c.Mu);
  if (c.WaitStatus) return std::optional<int>(DecodeWaitStatus(*c.WaitStatus));
  if (c.Eof) return Fail(ErrExitStatusLost);
  return std::optional<int>();
}

Error Process::Terminate() const {
  if (!s_) return ErrNoProcess;
  if (PidfdKill(s_->Pidfd.Get()) != 0 && errno != ESRCH) {
    return ErrnoError(errno, "kill " + std::to_string(s_->Pid));
  }
  return {};
}

// ---- SuspendedProcess ----

SuspendedProcess::SuspendedProcess() = default;
SuspendedProcess::~SuspendedProcess() { Abandon(); }
SuspendedProcess::SuspendedProcess(SuspendedProcess&&) noexcept = default;
SuspendedProcess& SuspendedProcess::operator=(SuspendedProcess&& other) noexcept {
  if (this != &other) {
    Abandon();
    s_ = std::move(other.s_);
  }
  return *this;
}
SuspendedProcess::SuspendedProcess(std::unique_ptr<internal::SuspendedState> s) : s_(std::move(s)) {}

bool SuspendedProcess::Valid() const { return s_ != nullptr; }
ProcessId SuspendedProcess::Pid() const { return s_ ? static_cast<ProcessId>(s_->Pid) : 0; }

void SuspendedProcess::Abandon() {
  if (!s_) return;
  std::unique_ptr<internal::SuspendedState> s = std::move(s_);
  s->Gate.Reset();  // the target reads end of file and exits without exec
  if (PidfdKill(s->Pidfd.Get()) != 0) {
    // ESRCH: already gone. Nothing else can fail for our own child's child.
  }
  CancelableContext bounded = WithTimeout(Background(), AbandonWait);
  Cell& c = *s->Cell;
  c.Await(bounded.Ctx, [&] { return c.WaitStatus.has_value(); }).Ignore();
  bounded.Cancel();
}

Result<Process> SuspendedProcess::Resume(const Context& ctx) {
  if (!s_) return Fail(ErrNoProcess);
  std::unique_ptr<internal::SuspendedState> s = std::move(s_);
  const char go = 1;
  ssize_t n;
  do {
    n = ::write(s->Gate.Get(), &go, 1);
  } while (n < 0 && errno == EINTR);
  const int writeErr = errno;
  s->Gate.Reset();
  if (n != 1) {
    // The target is gone already (killed while suspended).
    Error err = ErrnoError(writeErr, "resume " + s->Program);
    s_ = std::move(s);
    Abandon();
    return Fail(err);
  }
  // A good exec closes the error pipe; a failed one writes its errno first.
  pollfd p{s->ExecErr.Get(), POLLIN, 0};
  const Result<bool> ready = posix::PollWithContext({&p, 1}, ctx);
  if (!ready || !*ready) {
    Error err = ready ? ctx.Err() : ready.error();
    s_ = std::move(s);
    Abandon();
    return Fail(err);
  }
  int execErrno = 0;
  ssize_t got;
  do {
    got = ::read(s->ExecErr.Get(), &execErrno, sizeof execErrno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof execErrno)) {
    Error err = ErrnoError(execErrno, "exec " + s->Program);
    s_ = std::move(s);
    Abandon();
    return Fail(err);
  }
  auto ps = std::make_shared<internal::ProcessState>();
  ps->Cell = std::move(s->Cell);
  ps->Pidfd = std::move(s->Pidfd);
  ps->Pid = s->Pid;
  return Process(std::move(ps));
}

// ---- Job ----
// Its moves, lifetime and start() are portable (platform/process.cpp).

Result<Job> Job::Create() {
  ReapFinishedLaterKeepers();
  return Job(std::make_shared<internal::JobState>());
}

Result<SuspendedProcess> Job::CreateSuspended(const Command& cmd, const StartOptions& options) const {
  if (!s_) return Fail(ErrJobClosed);
  {
    std::lock_guard lock(s_->Mu);
    if (s_->Closed) return Fail(ErrJobClosed);
  }
  if (Error err = CheckProgram(cmd)) return Fail(err);

  // The terminal stays locked until its slave has been handed over.
  internal::TerminalState* term = options.Terminal ? options.Terminal->State() : nullptr;
  if (options.Terminal && !term) return Fail(ErrTerminalClosed);
  std::unique_lock<std::mutex> termLock;
  if (term) {
    termLock = std::unique_lock(term->Mu);
    if (term->Closed) return Fail(ErrTerminalClosed);
    if (term->Attached || !term->Slave) return Fail(ErrTerminalInUse);
  }

  std::vector<std::string> args;
  args.reserve(cmd.Args.size() + 1);
  args.push_back(cmd.Program);
  args.insert(args.end(), cmd.Args.begin(), cmd.Args.end());
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) {
      return Fail(Errorf("platform: argument contains a NUL character: %w", os::ErrInvalid));
    }
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Result<ChildEnvironment> env = ChildEnvironment::Make(cmd.Env);
  if (!env) return Fail(env.error());

  Result<Pipe> gate = MakePipe();
  if (!gate) return Fail(gate.error());
  Result<Pipe> execErr = MakePipe();
  if (!execErr) return Fail(execErr.error());
  Result<Pipe> status = MakePipe();
  if (!status) return Fail(status.error());
  UniqueFd devNull;
  if (!term) {
    devNull.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) return Fail(ErrnoError(errno, "open /dev/null"));
  }

  ExecPlan plan;
  plan.Program = cmd.Program.c_str();
  plan.Argv = argv.data();
  plan.Envp = env->Get();
  plan.Dir = cmd.Dir.empty() ? nullptr : cmd.Dir.c_str();
  plan.StdioFd = term ? term->Slave.Get() : devNull.Get();
  plan.Terminal = term != nullptr;
  plan.GateRead = gate->Read.Get();
  plan.ExecErrWrite = execErr->Write.Get();
  plan.StatusWrite = status->Write.Get();
  if (options.Pipes) {
    if (!options.Pipes->ChildRead || !options.Pipes->ChildWrite) {
      return Fail(Errorf("platform: the child's pipe ends are closed: %w", os::ErrInvalid));
    }
    plan.PipeRead = options.Pipes->ChildRead.Get();
    plan.PipeWrite = options.Pipes->ChildWrite.Get();
  }

  const pid_t keeper = ::fork();
  if (keeper < 0) return Fail(ErrnoError(errno, "fork"));
  if (keeper == 0) RunKeeper(plan);

  gate->Read.Reset();
  execErr->Write.Reset();
  status->Write.Reset();
  devNull.Reset();
  if (term) {
    // From here on only the child holds the slave: the output ends when its
    // tree is gone.
    term->Slave.Reset();
    term->Attached = true;
    termLock.unlock();
  }

  auto cell = std::make_shared<Cell>();
  cell->Keeper = keeper;
  cell->Status = std::move(status->Read);
  // Register the keeper at once: whatever happens next, the job owns it.
  bool registered = false;
  {
    std::lock_guard lock(s_->Mu);
    if (!s_->Closed) {
      s_->Cells.push_back(cell);
      registered = true;
    }
  }
  if (Error err = registered ? SetNonBlocking(cell->Status.Get()) : ErrJobClosed) {
    // Its target (if forked yet) waits on the gate, which closes when this
    // returns, and exits without running anything.
    DiscardKeeper(keeper);
    return Fail(err);
  }

  // The keeper reports the target's pid right after forking it.
  {
    pollfd p{cell->Status.Get(), POLLIN, 0};
    std::unique_lock lock(cell->Mu);
    while (cell->Target < 0 && !cell->StartErrno && !cell->Eof) {
      lock.unlock();
      const Result<int> n = posix::PollFor({&p, 1}, StartReportTimeoutMs);
      if (!n || *n == 0) {
        // The cell stays the job's: a kill reports what could not be proven.
        return Fail(n ? Errorf("platform: start of %q was not reported in time", cmd.Program) : n.error());
      }
      cell->PumpNow();
      lock.lock();
    }
    if (cell->Target < 0 && cell->StartErrno) {
      // The keeper failed before it forked anything and exits now: there is
      // no tree, so the cell is proven as soon as the keeper is reaped.
      const int err = *cell->StartErrno;
      lock.unlock();
      int st = 0;
      while (::waitpid(keeper, &st, 0) < 0 && errno == EINTR) {
      }
      lock.lock();
      cell->Proven = true;
      return Fail(ErrnoError(err, "start " + cmd.Program));
    }
    if (cell->Target < 0) return Fail(Errorf("platform: the keeper of %q ended before it started it", cmd.Program));
  }

  auto s = std::make_unique<internal::SuspendedState>();
  s->Cell = cell;
  s->Pid = cell->Target;
  s->Gate = std::move(gate->Write);
  s->ExecErr = std::move(execErr->Read);
  s->Program = cmd.Program;
  s->Pidfd.Reset(PidfdOpen(s->Pid));
  if (!s->Pidfd) return Fail(ErrnoError(errno, "pidfd_open"));
  // The pid was reported by its parent while it waits on the gate; checking
  // that its parent is still the keeper makes sure the pidfd names it.
  const std::optional<ProcEntry> e = posix::ReadProcEntry(s->Pid);
  if (!e || e->Ppid != keeper || e->Sid != keeper) {
    SuspendedProcess dropped(std::move(s));  // closes the gate and waits, bounded
    return Fail(Errorf("platform: %q ended before it could be resumed", cmd.Program));
  }
  return SuspendedProcess(std::move(s));
}

Result<bool> Job::Contains(const Process& p) const {
  if (!s_) return Fail(ErrJobClosed);
  if (!p.s_) return Fail(ErrNoProcess);
  return ContainsCell(s_, p.s_->Cell, p.s_->Pidfd.Get(), p.s_->Pid);
}

Result<bool> Job::Contains(const SuspendedProcess& p) const {
  if (!s_) return Fail(ErrJobClosed);
  if (!p.s_) return Fail(ErrNoProcess);
  return ContainsCell(s_, p.s_->Cell, p.s_->Pidfd.Get(), p.s_->Pid);
}

Result<std::size_t> Job::ActiveCount() const {
  Result<std::vector<ProcessId>> ids = ProcessIds();
  if (!ids) return Fail(ids.error());
  return ids->size();
}

Result<std::vector<ProcessId>> Job::ProcessIds() const {
  if (!s_) return Fail(ErrJobClosed);
  Result<std::vector<std::shared_ptr<Cell>>> cells = s_->Snapshot();
  if (!cells) return Fail(cells.error());
  Result<std::vector<ProcEntry>> members = RunningMembers(*cells);
  if (!members) return Fail(members.error());
  std::vector<ProcessId> ids;
  for (const ProcEntry& e : *members) ids.push_back(static_cast<ProcessId>(e.Pid));
  std::sort(ids.begin(), ids.end());
  return ids;
}

Error Job::Terminate() const {
  if (!s_) return ErrJobClosed;
  Result<std::vector<std::shared_ptr<Cell>>> cells = s_->Snapshot();
  if (!cells) return cells.error();
  return KillMembers(*cells);
}

Error Job::Kill(const Context& ctx) const {
  if (!s_) return ErrJobClosed;
  Result<std::vector<std::shared_ptr<Cell>>> cells = s_->Snapshot();
  if (!cells) return cells.error();
  return KillCells(*cells, ctx);
}

void Job::Close() {
  if (!s_) return;
  std::vector<std::shared_ptr<Cell>> cells;
  {
    std::lock_guard lock(s_->Mu);
    if (s_->Closed) return;
    s_->Closed = true;
    cells = std::move(s_->Cells);
  }
  if (cells.empty()) return;
  CancelableContext bounded = WithTimeout(Background(), CloseKillWait);
  KillCells(cells, bounded.Ctx).Ignore();
  bounded.Cancel();
  std::lock_guard lock(reapLaterMu);
  for (const auto& c : cells) {
    if (!c->IsProven()) reapLater.push_back(c->Keeper);
  }
}

// ---- LaunchDetached ----

Error LaunchDetached(const Command& cmd) {
  if (Error err = CheckProgram(cmd)) return err;
  std::vector<std::string> args;
  args.push_back(cmd.Program);
  args.insert(args.end(), cmd.Args.begin(), cmd.Args.end());
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) {
      return Errorf("platform: argument contains a NUL character: %w", os::ErrInvalid);
    }
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Result<ChildEnvironment> env = ChildEnvironment::Make(cmd.Env);
  if (!env) return env.error();
  char* const* envp = env->Get();
  Result<Pipe> execErr = MakePipe();
  if (!execErr) return execErr.error();
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return ErrnoError(errno, "open /dev/null");

  const int errFd = execErr->Write.Get();
  const int nullFd = devNull.Get();
  const char* program = cmd.Program.c_str();
  const char* dir = cmd.Dir.empty() ? nullptr : cmd.Dir.c_str();
  char* const* argvp = argv.data();

  const pid_t middle = ::fork();
  if (middle < 0) return ErrnoError(errno, "fork");
  if (middle == 0) {
    // A new session whose leader exits at once: the program is nobody's
    // child here and can never acquire a controlling terminal by accident.
    ChildDefaultSignals();
    ::setsid();
    const pid_t child = ::fork();
    if (child < 0) {
      const int err = errno;
      ChildWriteAll(errFd, &err, sizeof err);
      ::_exit(1);
    }
    if (child > 0) ::_exit(0);
    ChildStdio(nullFd);
    ChildCloexecFrom(3);
    if (dir != nullptr && ::chdir(dir) != 0) {
      const int err = errno;
      ChildWriteAll(errFd, &err, sizeof err);
      ::_exit(127);
    }
    ::execve(program, argvp, envp);
    const int err = errno;
    ChildWriteAll(errFd, &err, sizeof err);
    ::_exit(127);
  }
  execErr->Write.Reset();
  devNull.Reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pollfd p{execErr->Read.Get(), POLLIN, 0};
  const Result<int> n = posix::PollFor({&p, 1}, StartReportTimeoutMs);
  if (!n) return n.error();
  if (*n == 0) return Errorf("platform: start of %q was not reported in time", cmd.Program);
  int execErrno = 0;
  ssize_t got;
  do {
    got = ::read(execErr->Read.Get(), &execErrno, sizeof execErrno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof execErrno)) return ErrnoError(execErrno, "exec " + cmd.Program);
  return {};
}

}  // namespace kovra::platform
