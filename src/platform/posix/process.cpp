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
  char tag = 0;
  char pad[3] = {};
  std::int32_t value = 0;
};
static_assert(sizeof(Record) == 8);
constexpr char TagPid = 'P';         // value: the target's pid
constexpr char TagExit = 'X';        // value: the target's wait status
constexpr char TagEmpty = 'E';       // the keeper has no child left; it exits now
constexpr char TagStartFailed = 'F'; // value: errno of a failed keeper step

// Process file descriptors through the system calls themselves: the C
// library's header of this generation lacks C linkage for C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
// SIGKILL through a pidfd: it reaches the process the descriptor pins, never a
// later owner of the same pid.
int pidfdKill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U)); }

int decodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

// ---- code that runs in forked children: async-signal-safe only ----

void childWriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void childRecord(int fd, char tag, int value) {
  Record r;
  r.tag = tag;
  r.value = value;
  childWriteAll(fd, &r, sizeof r);
}

// Every signal back to its default action, nothing blocked: what a freshly
// started program expects (an ignored SIGPIPE or SIGINT would be inherited
// through exec otherwise).
void childDefaultSignals() {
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

void childIgnore(int sig) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  ::sigaction(sig, &sa, nullptr);
}

// Marks every descriptor from `from` up close-on-exec: descriptors opened by
// other code of this process without the flag must not reach the program.
void childCloexecFrom(int from) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(from), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long max = std::min<long>(::sysconf(_SC_OPEN_MAX), 1 << 20);
  for (int fd = from; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Closes every descriptor except `keep`.
void childCloseAllExcept(int keep) {
  if (keep > 0) ::syscall(SYS_close_range, 0U, static_cast<unsigned>(keep - 1), 0U);
  if (::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U) == 0) return;
  const long max = std::min<long>(::sysconf(_SC_OPEN_MAX), 1 << 20);
  for (int fd = 0; fd < max; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// fd onto 0, 1 and 2 without close-on-exec (dup2 onto itself would keep the
// flag, so that case clears it instead).
void childStdio(int fd) {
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
    for (const auto& [name, value] : env) {
      if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
          value.find('\0') != std::string::npos) {
        return fail(errorf("platform: environment variable %q is not a valid name=value pair: %w", name,
                           os::ErrInvalid));
      }
    }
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
  char* const* get() {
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
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: stay
  int stdioFd = -1;           // the terminal's slave or /dev/null
  bool terminal = false;
  int gateRead = -1;          // the target execs after one byte arrives here
  int execErrWrite = -1;      // errno of a failed exec; closed by a good exec
  int statusWrite = -1;       // the keeper's reports
  int pipeRead = -1;          // the child's pipe ends, onto 3 and 4; -1: none
  int pipeWrite = -1;
};

// Moves a descriptor the target still needs above the numbers the pipe ends
// take (3 and 4), close-on-exec.
int childMoveUp(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (moved < 0) ::_exit(127);
  return moved;
}

[[noreturn]] void runTarget(const ExecPlan& plan) {
  // Its own process group in the keeper's session; on a terminal that group
  // is the foreground one (SIGTTOU is still ignored here, from the keeper).
  ::setpgid(0, 0);
  if (plan.terminal) ::tcsetpgrp(plan.stdioFd, ::getpid());
  int gateRead = plan.gateRead;
  int execErrWrite = plan.execErrWrite;
  int pipeRead = -1, pipeWrite = -1;
  if (plan.pipeRead >= 0) {
    // Everything still needed goes above 4 first, so that no dup2 below
    // overwrites another's source; dup2 onto a different number clears
    // close-on-exec, which is what hands exactly 3 and 4 over.
    gateRead = childMoveUp(gateRead);
    execErrWrite = childMoveUp(execErrWrite);
    pipeRead = childMoveUp(plan.pipeRead);
    pipeWrite = childMoveUp(plan.pipeWrite);
  }
  childStdio(plan.stdioFd);
  if (pipeRead >= 0 && (::dup2(pipeRead, 3) != 3 || ::dup2(pipeWrite, 4) != 4)) ::_exit(127);
  childCloexecFrom(pipeRead >= 0 ? 5 : 3);
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) {
    const int err = errno;
    childWriteAll(execErrWrite, &err, sizeof err);
    ::_exit(127);
  }
  childDefaultSignals();
  // Suspended until resumed; end of file means "never run".
  char go = 0;
  ssize_t n;
  do {
    n = ::read(gateRead, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);
  ::execve(plan.program, plan.argv, plan.envp);
  const int err = errno;
  childWriteAll(execErrWrite, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void runKeeper(const ExecPlan& plan) {
  childDefaultSignals();
  // The keeper outlives terminal hang-ups and stray job-control or
  // termination signals sent to the session; only SIGKILL ends it early.
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGUSR1, SIGUSR2}) {
    childIgnore(sig);
  }
  if (::setsid() < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0 ||
      (plan.terminal && ::ioctl(plan.stdioFd, TIOCSCTTY, 0) != 0)) {
    childRecord(plan.statusWrite, TagStartFailed, errno);
    ::_exit(1);
  }
  const pid_t target = ::fork();
  if (target < 0) {
    childRecord(plan.statusWrite, TagStartFailed, errno);
    ::_exit(1);
  }
  if (target == 0) runTarget(plan);

  // Nothing of this process's descriptors may stay open in a long-lived
  // copy: sockets, pipe ends and terminals would never reach their end.
  childCloseAllExcept(plan.statusWrite);
  childRecord(plan.statusWrite, TagPid, target);
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: no child left, adopted ones included
    }
    if (pid == target) childRecord(plan.statusWrite, TagExit, status);
  }
  childRecord(plan.statusWrite, TagEmpty, 0);
  ::_exit(0);
}

// ---- this process's side ----

Error checkProgram(const Command& cmd) {
  if (cmd.program.empty() || cmd.program.front() != '/') {
    return errorf("platform: program path %q is not absolute: %w", cmd.program, os::ErrInvalid);
  }
  struct stat st {};
  if (::stat(cmd.program.c_str(), &st) != 0) return errnoError(errno, "start " + cmd.program);
  if (!S_ISREG(st.st_mode)) return errnoError(EACCES, "start " + cmd.program);
  if (::access(cmd.program.c_str(), X_OK) != 0) return errnoError(errno, "start " + cmd.program);
  if (!cmd.dir.empty()) {
    if (::stat(cmd.dir.c_str(), &st) != 0) return errnoError(errno, "working directory " + cmd.dir);
    if (!S_ISDIR(st.st_mode)) return errnoError(ENOTDIR, "working directory " + cmd.dir);
  }
  return {};
}

struct Pipe {
  UniqueFd read, write;
};
Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errnoError(errno, "pipe2"));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Error setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errnoError(errno, "fcntl");
  return {};
}

// Keepers whose end could not be awaited when their job closed; they are our
// children and are reaped as soon as they have exited (an unreaped child
// keeps its pid, so nothing else can take it meanwhile).
std::mutex reapLaterMu;
std::vector<pid_t> reapLater;  // guarded by reapLaterMu

void reapFinishedLaterKeepers() {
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
Error killEntry(const ProcEntry& e) {
  UniqueFd pidfd(pidfdOpen(e.pid));
  if (!pidfd) return errno == ESRCH ? Error() : errnoError(errno, "pidfd_open");
  const std::optional<ProcEntry> now = posix::readProcEntry(e.pid);
  if (!now || now->startTime != e.startTime) return {};
  if (pidfdKill(pidfd.get()) != 0 && errno != ESRCH) {
    return errnoError(errno, "kill " + std::to_string(e.pid));
  }
  return {};
}

void discardKeeper(pid_t keeper) {
  ::kill(keeper, SIGKILL);
  std::lock_guard lock(reapLaterMu);
  reapLater.push_back(keeper);
}

bool pidfdExited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return posix::pollFor({&p, 1}, 0).value_or(0) > 0;
}

}  // namespace

namespace internal {

// One keeper and its report channel; shared by the job and the target's
// Process and SuspendedProcess.
struct Cell : std::enable_shared_from_this<Cell> {
  pid_t keeper = -1;
  pid_t target = -1;
  UniqueFd status;  // read end, non-blocking

  std::mutex mu;
  std::condition_variable cv;
  bool reading = false;           // guarded by mu: one thread reads the pipe at a time
  std::optional<int> waitStatus;  // guarded by mu
  std::optional<int> startErrno;  // guarded by mu
  bool empty = false;             // guarded by mu: the keeper reported its tree empty
  bool eof = false;               // guarded by mu: the keeper's pipe ended (it exited)
  bool proven = false;            // guarded by mu: empty, re-scanned and the keeper reaped

  struct Batch {
    std::vector<Record> records;
    bool eof = false;
  };

  // Reads what the pipe holds now. Only the thread that set `reading`.
  Batch drain() {
    Batch b;
    Record buf[16];
    for (;;) {
      const ssize_t n = ::read(status.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (errno != EAGAIN) b.eof = true;
        return b;
      }
      if (n == 0) {
        b.eof = true;
        return b;
      }
      b.records.insert(b.records.end(), buf, buf + n / static_cast<ssize_t>(sizeof(Record)));
    }
  }

  // Under mu.
  void apply(const Batch& b) {
    for (const Record& r : b.records) {
      switch (r.tag) {
        case TagPid: target = r.value; break;
        case TagExit: waitStatus = r.value; break;
        case TagEmpty: empty = true; break;
        case TagStartFailed: startErrno = r.value; break;
        default: break;
      }
    }
    if (b.eof) eof = true;
  }

  // Takes in whatever has arrived, without waiting. When another thread is
  // reading, its result is what counts.
  void pumpNow() {
    std::unique_lock lock(mu);
    if (reading || eof) return;
    reading = true;
    lock.unlock();
    const Batch b = drain();
    lock.lock();
    reading = false;
    apply(b);
    cv.notify_all();
  }

  // Waits until pred() holds (under mu), the pipe has ended, or ctx ends
  // (its error). One waiter polls the pipe; the others wait for its result.
  template <typename Pred>
  Error await(const Context& ctx, Pred pred) {
    AfterFunc wakeFollowers;
    bool registered = false;
    std::unique_lock lock(mu);
    for (;;) {
      if (pred() || eof) return {};
      if (ctx.done()) return ctx.err();
      if (reading) {
        if (!registered) {
          registered = true;
          lock.unlock();
          wakeFollowers = afterFunc(ctx, [self = shared_from_this()] {
            { std::lock_guard g(self->mu); }
            self->cv.notify_all();
          });
          lock.lock();
          continue;
        }
        cv.wait(lock);
        continue;
      }
      reading = true;
      lock.unlock();
      pollfd p{status.get(), POLLIN, 0};
      const Result<bool> ready = posix::pollWithContext({&p, 1}, ctx);
      Batch b;
      if (ready && *ready) b = drain();
      lock.lock();
      reading = false;
      apply(b);
      cv.notify_all();
      if (!ready) return ready.error();
    }
  }

  bool isProven() {
    std::lock_guard lock(mu);
    return proven;
  }
};

struct ProcessState {
  std::shared_ptr<Cell> cell;
  UniqueFd pidfd;
  pid_t pid = 0;
};

struct SuspendedState {
  std::shared_ptr<Cell> cell;
  UniqueFd pidfd;
  pid_t pid = 0;
  UniqueFd gate;     // one byte lets the target exec; closing it ends the target
  UniqueFd execErr;  // errno of a failed exec, or end of file after a good one
  std::string program;
};

struct JobState {
  std::mutex mu;
  bool closed = false;                       // guarded by mu
  std::vector<std::shared_ptr<Cell>> cells;  // guarded by mu

  Result<std::vector<std::shared_ptr<Cell>>> snapshot() {
    std::lock_guard lock(mu);
    if (closed) return fail(ErrJobClosed);
    return cells;
  }
};

}  // namespace internal

using internal::Cell;

namespace {

// Keepers whose trees are still accounted: not proven empty. A keeper that
// died early stays listed (unreaped, so its pid and session id cannot be
// taken by another process) so that its session's members are still found.
std::vector<pid_t> liveKeepers(const std::vector<std::shared_ptr<Cell>>& cells) {
  std::vector<pid_t> out;
  for (const auto& c : cells) {
    if (!c->isProven()) out.push_back(c->keeper);
  }
  return out;
}

Result<std::vector<ProcEntry>> runningMembers(const std::vector<std::shared_ptr<Cell>>& cells) {
  const std::vector<pid_t> roots = liveKeepers(cells);
  if (roots.empty()) return std::vector<ProcEntry>{};
  Result<std::vector<ProcEntry>> table = posix::scanProcesses();
  if (!table) return fail(table.error());
  std::vector<ProcEntry> members = posix::treeMembers(*table, roots);
  std::erase_if(members, [](const ProcEntry& e) { return e.dead(); });
  return members;
}

Error killMembers(const std::vector<std::shared_ptr<Cell>>& cells) {
  Result<std::vector<ProcEntry>> members = runningMembers(cells);
  if (!members) return members.error();
  errors::Collector errs;
  for (const ProcEntry& e : *members) errs.add(killEntry(e));
  return errs.first();
}

// After the keeper's "empty" report: nothing of its tree may be found, then
// the keeper is reaped. True when the cell is now proven.
bool proveCell(Cell& c) {
  {
    std::lock_guard lock(c.mu);
    if (c.proven) return true;
    if (!c.empty) return false;
  }
  Result<std::vector<ProcEntry>> table = posix::scanProcesses();
  if (!table) return false;
  for (const ProcEntry& e : posix::treeMembers(*table, {c.keeper})) {
    if (!e.dead()) return false;
  }
  int status = 0;
  const pid_t r = ::waitpid(c.keeper, &status, WNOHANG);
  if (r == 0) return false;  // reported, not exited yet: the next round reaps it
  // r == keeper, or ECHILD when other code's waitpid(-1) took it first.
  std::lock_guard lock(c.mu);
  c.proven = true;
  return true;
}

Error killCells(const std::vector<std::shared_ptr<Cell>>& cells, const Context& ctx) {
  reapFinishedLaterKeepers();
  Error lastKillErr;
  for (;;) {
    if (Error err = killMembers(cells)) lastKillErr = err;
    std::vector<pollfd> pending;
    std::vector<pid_t> lost;
    std::size_t unproven = 0;
    std::size_t waiting = 0;  // unproven and not lost
    for (const auto& c : cells) {
      c->pumpNow();
      if (proveCell(*c)) continue;
      ++unproven;
      bool ended = false;
      bool open = false;
      {
        std::lock_guard lock(c->mu);
        ended = c->eof && !c->empty;
        open = !c->eof;
      }
      if (ended) {
        lost.push_back(c->keeper);
      } else {
        ++waiting;
        if (open) pending.push_back(pollfd{c->status.get(), POLLIN, 0});
      }
    }
    if (unproven == 0) return {};
    if (waiting == 0) {
      // Only keepers that died before their report are left: what could be
      // found of their sessions was killed above, but orphans that left the
      // session are beyond reach now.
      Error err = errorf("%w: the keeper of process tree %v ended before its tree was empty", ErrNotProvenGone,
                         lost);
      return lastKillErr ? errors::join(err, lastKillErr) : err;
    }
    if (ctx.done()) {
      Error err = errorf("%w: %d process tree(s) still running", ErrNotProvenGone, unproven);
      return errors::join(err, lastKillErr, ctx.err());
    }
    // Reports wake us early; the timeout re-kills what was born meanwhile.
    CancelableContext slice = withTimeout(ctx, std::chrono::milliseconds(KillRescanMs));
    posix::pollWithContext(pending, slice.ctx).error().ignore();
    slice.cancel();
  }
}

// Whether a live pid is in the cell's tree: in its session, or a descendant
// of its keeper.
bool inTree(pid_t pid, pid_t keeper) {
  pid_t cur = pid;
  for (int depth = 0; depth < 4096; ++depth) {
    const std::optional<ProcEntry> e = posix::readProcEntry(cur);
    if (!e) return false;
    if (e->sid == keeper || e->ppid == keeper) return true;
    if (e->ppid <= 1) return false;
    cur = e->ppid;
  }
  return false;
}

Result<bool> containsCell(const std::shared_ptr<internal::JobState>& job, const std::shared_ptr<Cell>& cell,
                          int pidfd, pid_t pid) {
  Result<std::vector<std::shared_ptr<Cell>>> cells = job->snapshot();
  if (!cells) return fail(cells.error());
  if (std::find(cells->begin(), cells->end(), cell) == cells->end()) return false;
  if (pidfdExited(pidfd)) return true;  // it ran in this job's tree and ended there
  const bool in = inTree(pid, cell->keeper);
  // The answer is about our process only if it was still alive after the read.
  if (pidfdExited(pidfd)) return true;
  return in;
}

}  // namespace

// ---- Process ----
// Its moves and lifetime are portable (platform/process.cpp).

ProcessId Process::pid() const { return s_ ? static_cast<ProcessId>(s_->pid) : 0; }

Result<int> Process::wait(const Context& ctx) const {
  if (!s_) return fail(ErrNoProcess);
  Cell& c = *s_->cell;
  if (Error err = c.await(ctx, [&] { return c.waitStatus.has_value(); })) return fail(err);
  std::lock_guard lock(c.mu);
  if (c.waitStatus) return decodeWaitStatus(*c.waitStatus);
  return fail(ErrExitStatusLost);
}

Result<std::optional<int>> Process::exitCode() const {
  if (!s_) return fail(ErrNoProcess);
  Cell& c = *s_->cell;
  c.pumpNow();
  std::lock_guard lock(c.mu);
  if (c.waitStatus) return std::optional<int>(decodeWaitStatus(*c.waitStatus));
  if (c.eof) return fail(ErrExitStatusLost);
  return std::optional<int>();
}

Error Process::terminate() const {
  if (!s_) return ErrNoProcess;
  if (pidfdKill(s_->pidfd.get()) != 0 && errno != ESRCH) {
    return errnoError(errno, "kill " + std::to_string(s_->pid));
  }
  return {};
}

// ---- SuspendedProcess ----

SuspendedProcess::SuspendedProcess() = default;
SuspendedProcess::~SuspendedProcess() { abandon(); }
SuspendedProcess::SuspendedProcess(SuspendedProcess&&) noexcept = default;
SuspendedProcess& SuspendedProcess::operator=(SuspendedProcess&& other) noexcept {
  if (this != &other) {
    abandon();
    s_ = std::move(other.s_);
  }
  return *this;
}
SuspendedProcess::SuspendedProcess(std::unique_ptr<internal::SuspendedState> s) : s_(std::move(s)) {}

bool SuspendedProcess::valid() const { return s_ != nullptr; }
ProcessId SuspendedProcess::pid() const { return s_ ? static_cast<ProcessId>(s_->pid) : 0; }

void SuspendedProcess::abandon() {
  if (!s_) return;
  std::unique_ptr<internal::SuspendedState> s = std::move(s_);
  s->gate.reset();  // the target reads end of file and exits without exec
  if (pidfdKill(s->pidfd.get()) != 0) {
    // ESRCH: already gone. Nothing else can fail for our own child's child.
  }
  CancelableContext bounded = withTimeout(background(), AbandonWait);
  Cell& c = *s->cell;
  c.await(bounded.ctx, [&] { return c.waitStatus.has_value(); }).ignore();
  bounded.cancel();
}

Result<Process> SuspendedProcess::resume(const Context& ctx) {
  if (!s_) return fail(ErrNoProcess);
  std::unique_ptr<internal::SuspendedState> s = std::move(s_);
  const char go = 1;
  ssize_t n;
  do {
    n = ::write(s->gate.get(), &go, 1);
  } while (n < 0 && errno == EINTR);
  const int writeErr = errno;
  s->gate.reset();
  if (n != 1) {
    // The target is gone already (killed while suspended).
    Error err = errnoError(writeErr, "resume " + s->program);
    s_ = std::move(s);
    abandon();
    return fail(err);
  }
  // A good exec closes the error pipe; a failed one writes its errno first.
  pollfd p{s->execErr.get(), POLLIN, 0};
  const Result<bool> ready = posix::pollWithContext({&p, 1}, ctx);
  if (!ready || !*ready) {
    Error err = ready ? ctx.err() : ready.error();
    s_ = std::move(s);
    abandon();
    return fail(err);
  }
  int execErrno = 0;
  ssize_t got;
  do {
    got = ::read(s->execErr.get(), &execErrno, sizeof execErrno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof execErrno)) {
    Error err = errnoError(execErrno, "exec " + s->program);
    s_ = std::move(s);
    abandon();
    return fail(err);
  }
  auto ps = std::make_shared<internal::ProcessState>();
  ps->cell = std::move(s->cell);
  ps->pidfd = std::move(s->pidfd);
  ps->pid = s->pid;
  return Process(std::move(ps));
}

// ---- Job ----
// Its moves, lifetime and start() are portable (platform/process.cpp).

Result<Job> Job::create() {
  reapFinishedLaterKeepers();
  return Job(std::make_shared<internal::JobState>());
}

Result<SuspendedProcess> Job::createSuspended(const Command& cmd, const StartOptions& options) const {
  if (!s_) return fail(ErrJobClosed);
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return fail(ErrJobClosed);
  }
  if (Error err = checkProgram(cmd)) return fail(err);

  // The terminal stays locked until its slave has been handed over.
  internal::TerminalState* term = options.terminal ? options.terminal->state() : nullptr;
  if (options.terminal && !term) return fail(ErrTerminalClosed);
  std::unique_lock<std::mutex> termLock;
  if (term) {
    termLock = std::unique_lock(term->mu);
    if (term->closed) return fail(ErrTerminalClosed);
    if (term->attached || !term->slave) return fail(ErrTerminalInUse);
  }

  std::vector<std::string> args;
  args.reserve(cmd.args.size() + 1);
  args.push_back(cmd.program);
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) {
      return fail(errorf("platform: argument contains a NUL character: %w", os::ErrInvalid));
    }
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Result<ChildEnvironment> env = ChildEnvironment::Make(cmd.env);
  if (!env) return fail(env.error());

  Result<Pipe> gate = makePipe();
  if (!gate) return fail(gate.error());
  Result<Pipe> execErr = makePipe();
  if (!execErr) return fail(execErr.error());
  Result<Pipe> status = makePipe();
  if (!status) return fail(status.error());
  UniqueFd devNull;
  if (!term) {
    devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) return fail(errnoError(errno, "open /dev/null"));
  }

  ExecPlan plan;
  plan.program = cmd.program.c_str();
  plan.argv = argv.data();
  plan.envp = env->get();
  plan.dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  plan.stdioFd = term ? term->slave.get() : devNull.get();
  plan.terminal = term != nullptr;
  plan.gateRead = gate->read.get();
  plan.execErrWrite = execErr->write.get();
  plan.statusWrite = status->write.get();
  if (options.pipes) {
    if (!options.pipes->childRead || !options.pipes->childWrite) {
      return fail(errorf("platform: the child's pipe ends are closed: %w", os::ErrInvalid));
    }
    plan.pipeRead = options.pipes->childRead.get();
    plan.pipeWrite = options.pipes->childWrite.get();
  }

  const pid_t keeper = ::fork();
  if (keeper < 0) return fail(errnoError(errno, "fork"));
  if (keeper == 0) runKeeper(plan);

  gate->read.reset();
  execErr->write.reset();
  status->write.reset();
  devNull.reset();
  if (term) {
    // From here on only the child holds the slave: the output ends when its
    // tree is gone.
    term->slave.reset();
    term->attached = true;
    termLock.unlock();
  }

  auto cell = std::make_shared<Cell>();
  cell->keeper = keeper;
  cell->status = std::move(status->read);
  // Register the keeper at once: whatever happens next, the job owns it.
  bool registered = false;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->closed) {
      s_->cells.push_back(cell);
      registered = true;
    }
  }
  if (Error err = registered ? setNonBlocking(cell->status.get()) : ErrJobClosed) {
    // Its target (if forked yet) waits on the gate, which closes when this
    // returns, and exits without running anything.
    discardKeeper(keeper);
    return fail(err);
  }

  // The keeper reports the target's pid right after forking it.
  {
    pollfd p{cell->status.get(), POLLIN, 0};
    std::unique_lock lock(cell->mu);
    while (cell->target < 0 && !cell->startErrno && !cell->eof) {
      lock.unlock();
      const Result<int> n = posix::pollFor({&p, 1}, StartReportTimeoutMs);
      if (!n || *n == 0) {
        // The cell stays the job's: a kill reports what could not be proven.
        return fail(n ? errorf("platform: start of %q was not reported in time", cmd.program) : n.error());
      }
      cell->pumpNow();
      lock.lock();
    }
    if (cell->target < 0 && cell->startErrno) {
      // The keeper failed before it forked anything and exits now: there is
      // no tree, so the cell is proven as soon as the keeper is reaped.
      const int err = *cell->startErrno;
      lock.unlock();
      int st = 0;
      while (::waitpid(keeper, &st, 0) < 0 && errno == EINTR) {
      }
      lock.lock();
      cell->proven = true;
      return fail(errnoError(err, "start " + cmd.program));
    }
    if (cell->target < 0) return fail(errorf("platform: the keeper of %q ended before it started it", cmd.program));
  }

  auto s = std::make_unique<internal::SuspendedState>();
  s->cell = cell;
  s->pid = cell->target;
  s->gate = std::move(gate->write);
  s->execErr = std::move(execErr->read);
  s->program = cmd.program;
  s->pidfd.reset(pidfdOpen(s->pid));
  if (!s->pidfd) return fail(errnoError(errno, "pidfd_open"));
  // The pid was reported by its parent while it waits on the gate; checking
  // that its parent is still the keeper makes sure the pidfd names it.
  const std::optional<ProcEntry> e = posix::readProcEntry(s->pid);
  if (!e || e->ppid != keeper || e->sid != keeper) {
    SuspendedProcess dropped(std::move(s));  // closes the gate and waits, bounded
    return fail(errorf("platform: %q ended before it could be resumed", cmd.program));
  }
  return SuspendedProcess(std::move(s));
}

Result<bool> Job::contains(const Process& p) const {
  if (!s_) return fail(ErrJobClosed);
  if (!p.s_) return fail(ErrNoProcess);
  return containsCell(s_, p.s_->cell, p.s_->pidfd.get(), p.s_->pid);
}

Result<bool> Job::contains(const SuspendedProcess& p) const {
  if (!s_) return fail(ErrJobClosed);
  if (!p.s_) return fail(ErrNoProcess);
  return containsCell(s_, p.s_->cell, p.s_->pidfd.get(), p.s_->pid);
}

Result<std::size_t> Job::activeCount() const {
  Result<std::vector<ProcessId>> ids = processIds();
  if (!ids) return fail(ids.error());
  return ids->size();
}

Result<std::vector<ProcessId>> Job::processIds() const {
  if (!s_) return fail(ErrJobClosed);
  Result<std::vector<std::shared_ptr<Cell>>> cells = s_->snapshot();
  if (!cells) return fail(cells.error());
  Result<std::vector<ProcEntry>> members = runningMembers(*cells);
  if (!members) return fail(members.error());
  std::vector<ProcessId> ids;
  for (const ProcEntry& e : *members) ids.push_back(static_cast<ProcessId>(e.pid));
  std::sort(ids.begin(), ids.end());
  return ids;
}

Error Job::terminate() const {
  if (!s_) return ErrJobClosed;
  Result<std::vector<std::shared_ptr<Cell>>> cells = s_->snapshot();
  if (!cells) return cells.error();
  return killMembers(*cells);
}

Error Job::kill(const Context& ctx) const {
  if (!s_) return ErrJobClosed;
  Result<std::vector<std::shared_ptr<Cell>>> cells = s_->snapshot();
  if (!cells) return cells.error();
  return killCells(*cells, ctx);
}

void Job::close() {
  if (!s_) return;
  std::vector<std::shared_ptr<Cell>> cells;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    cells = std::move(s_->cells);
  }
  if (cells.empty()) return;
  CancelableContext bounded = withTimeout(background(), CloseKillWait);
  killCells(cells, bounded.ctx).ignore();
  bounded.cancel();
  std::lock_guard lock(reapLaterMu);
  for (const auto& c : cells) {
    if (!c->isProven()) reapLater.push_back(c->keeper);
  }
}

// ---- launchDetached ----

Error launchDetached(const Command& cmd) {
  if (Error err = checkProgram(cmd)) return err;
  std::vector<std::string> args;
  args.push_back(cmd.program);
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) {
      return errorf("platform: argument contains a NUL character: %w", os::ErrInvalid);
    }
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Result<ChildEnvironment> env = ChildEnvironment::Make(cmd.env);
  if (!env) return env.error();
  char* const* envp = env->get();
  Result<Pipe> execErr = makePipe();
  if (!execErr) return execErr.error();
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return errnoError(errno, "open /dev/null");

  const int errFd = execErr->write.get();
  const int nullFd = devNull.get();
  const char* program = cmd.program.c_str();
  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  char* const* argvp = argv.data();

  const pid_t middle = ::fork();
  if (middle < 0) return errnoError(errno, "fork");
  if (middle == 0) {
    // A new session whose leader exits at once: the program is nobody's
    // child here and can never acquire a controlling terminal by accident.
    childDefaultSignals();
    ::setsid();
    const pid_t child = ::fork();
    if (child < 0) {
      const int err = errno;
      childWriteAll(errFd, &err, sizeof err);
      ::_exit(1);
    }
    if (child > 0) ::_exit(0);
    childStdio(nullFd);
    childCloexecFrom(3);
    if (dir != nullptr && ::chdir(dir) != 0) {
      const int err = errno;
      childWriteAll(errFd, &err, sizeof err);
      ::_exit(127);
    }
    ::execve(program, argvp, envp);
    const int err = errno;
    childWriteAll(errFd, &err, sizeof err);
    ::_exit(127);
  }
  execErr->write.reset();
  devNull.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pollfd p{execErr->read.get(), POLLIN, 0};
  const Result<int> n = posix::pollFor({&p, 1}, StartReportTimeoutMs);
  if (!n) return n.error();
  if (*n == 0) return errorf("platform: start of %q was not reported in time", cmd.program);
  int execErrno = 0;
  ssize_t got;
  do {
    got = ::read(execErr->read.get(), &execErrno, sizeof execErrno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof execErrno)) return errnoError(execErrno, "exec " + cmd.program);
  return {};
}

}  // namespace kovra::platform
