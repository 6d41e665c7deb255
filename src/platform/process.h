// Child processes held in a job: started inside it before they run, counted,
// listed, and ended with proof that nothing of them is left.
//
// Shared by the operator terminal (a shell in a pseudo-terminal), the browser
// diagnosis (the browser's process tree) and the self-update (starting the
// new executable). The job is the owner of everything a child starts; the
// Process is only a view of the first process for its exit code.
//
// Windows: a job object (unnamed, handle not inheritable, limit
// KILL_ON_JOB_CLOSE). A process is created with CREATE_SUSPENDED and the job
// list attribute, so it is inside the job before its first instruction, and
// is resumed only after the caller (or start()) checked IsProcessInJob. The
// job's own accounting gives the active count and the process id list; every
// descendant that does not break away (the job does not allow breakaway)
// stays in it.
//
// POSIX: a job is a set of cells, one per started process. A cell is a
// keeper process forked from this one (never exec'd) that starts a new
// session (setsid), makes itself the child subreaper of its tree
// (PR_SET_CHILD_SUBREAPER, which is per process: only the keeper sets it,
// right after the fork, so this program's own children are never affected)
// and forks the target, which waits on a gate before exec. Every descendant
// of the target, including one that starts its own session or process group
// or whose parent exits, therefore stays a descendant of the keeper, which
// reaps them. Membership and the process list come from /proc: descendants
// of a keeper plus processes of its session. The keeper reports the target's
// exit status and, when it has no child left at all, "tree empty" before it
// exits: that report, a /proc re-scan and reaping the keeper are the proof
// that a kill is complete.
//
// Thread-safety: the const members of Job, Process and SuspendedProcess may
// be called from several threads at once, and Job::close() may run while
// they do (they then report ErrJobClosed). Moving, assigning, resume(),
// Abandon() and release() need the caller's exclusive access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kovra::platform {

class PseudoTerminal;
struct ChildPipeEnds;

// A process identifier: Windows' DWORD, POSIX's positive pid_t.
using ProcessId = std::uint32_t;

// A membership check found the process outside the job.
inline const Error ErrNotInJob = errors::New("platform: process is not in the job");
// A kill could not prove that the job's processes are gone. Support children
// (shell, browser) run only in jobs, so this is also what every owner of one
// says when its stop is unproven: one sentinel, one text.
inline const Error ErrNotProvenGone = errors::New("support child stop is not verified");
// The job was closed (or moved from); it holds nothing any more.
inline const Error ErrJobClosed = errors::New("platform: job is closed");
// The Process or SuspendedProcess holds no process (empty, moved from or released).
inline const Error ErrNoProcess = errors::New("platform: no process is held");
// POSIX: the keeper that reports the exit status died before reporting it.
inline const Error ErrExitStatusLost = errors::New("platform: exit status of the process was lost");
// The pseudo-terminal is attached to a process already (one per terminal).
inline const Error ErrTerminalInUse = errors::New("platform: pseudo-terminal is already attached to a process");

// What to run. The program is an absolute path and is started as it is,
// never looked up through a search path.
struct Command {
  std::string Program;
  std::vector<std::string> Args;  // after the program name
  std::string Dir;                // working directory; empty: this process's
  // Variables set in the child's environment on top of this process's (a
  // name already there takes this value). Names are matched as the system
  // does: exactly on POSIX, ignoring case on Windows. A name that is empty or
  // holds '=' or NUL, or a value that holds NUL, is refused (os::ErrInvalid).
  std::map<std::string, std::string> Env = {};
};

// Windows: whether a console program gets a console of its own.
// Inherit: the usual rules (it shares ours, or gets a new window when we have
// none); None: CREATE_NO_WINDOW, no console at all. POSIX: no effect.
enum class ConsolePolicy { Inherit, None };

struct StartOptions {
  // When set, the process runs attached to this pseudo-terminal (Windows:
  // the pseudo-console attribute; POSIX: the terminal's slave as standard
  // input, output and error and as controlling terminal, the process leading
  // its own foreground process group). One process per terminal:
  // ErrTerminalInUse for a second. Not owned; it must outlive the start call.
  PseudoTerminal* Terminal = nullptr;
  ConsolePolicy Console = ConsolePolicy::Inherit;
  // When set, the child's two pipe ends (platform/pipe.h) and nothing else
  // are handed to the child: POSIX as descriptors 3 (it reads) and 4 (it
  // writes); Windows as the only two handles of the start's handle list
  // (PROC_THREAD_ATTRIBUTE_HANDLE_LIST; handle inheritance is switched on for
  // that one CreateProcessW call alone), with their values unchanged. Not
  // owned; the caller closes them once the start has returned.
  const ChildPipeEnds* Pipes = nullptr;
};
// Without a terminal: Windows passes no handles (nothing is inherited but
// the pipe ends above); POSIX gives the child /dev/null as standard input,
// output and error. Only those three descriptors (and 3 and 4 with pipes)
// reach the program: every other one of this process is closed on exec,
// whether its owner marked it or not.

namespace internal {
struct ProcessState;
struct SuspendedState;
struct JobState;
// Nil when every name and value of a command's Env may be handed to a child.
Error CheckEnvironment(const std::map<std::string, std::string>& env);
}  // namespace internal

// A started process (the first process of a job's tree, or a detached one
// that nobody waits for). Dropping it gives the handle up; the process runs
// on, and inside a job it stays the job's.
class Process {
 public:
  Process();
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Valid() const;
  // 0 when empty.
  ProcessId Pid() const;

  // Waits until the process has exited and returns its exit code: Windows
  // GetExitCodeProcess; POSIX the exit status, or 128 + the signal number
  // when a signal ended it. The context's error when it ends first (its
  // deadline bounds the wait). ErrExitStatusLost (POSIX) when the process is
  // gone but its status cannot be known. Several threads may wait at once.
  Result<int> Wait(const Context& ctx) const;

  // The exit code when the process has exited, nothing while it runs. Never
  // blocks (a zero-timeout wait).
  Result<std::optional<int>> ExitCode() const;

  // Ends this one process (not its descendants; the job ends those):
  // TerminateProcess with exit code 1 / SIGKILL. Success also when it had
  // exited already. Does not wait.
  Error Terminate() const;

  // Gives the handle up now (what dropping does).
  void Release();

  explicit Process(std::shared_ptr<internal::ProcessState> s);

 private:
  friend class Job;
  std::shared_ptr<internal::ProcessState> s_;
};

// A process created inside a job that has not run a single instruction of
// its program yet. Resume it, or drop it: a process that is never resumed is
// ended (it never ran) and its end is waited for, bounded.
class SuspendedProcess {
 public:
  SuspendedProcess();
  ~SuspendedProcess();
  SuspendedProcess(SuspendedProcess&&) noexcept;
  SuspendedProcess& operator=(SuspendedProcess&&) noexcept;
  SuspendedProcess(const SuspendedProcess&) = delete;
  SuspendedProcess& operator=(const SuspendedProcess&) = delete;

  bool Valid() const;
  ProcessId Pid() const;

  // Lets it run: Windows ResumeThread (its thread handle is then closed);
  // POSIX opens the gate and waits, bounded by ctx, until the exec has
  // happened, so a program that cannot be executed is reported here
  // (os::ErrNotExist, os::ErrPermission, ...) with the process already
  // ended. This object is empty afterwards, whatever the outcome; on failure
  // the process is ended as if dropped.
  Result<Process> Resume(const Context& ctx);

  // Ends the process without running it, as dropping does; idempotent.
  void Abandon();

  explicit SuspendedProcess(std::unique_ptr<internal::SuspendedState> s);

 private:
  friend class Job;
  std::unique_ptr<internal::SuspendedState> s_;
};

// The owner of a process tree. Closing or dropping the job ends every
// process still in it (Windows: the kill-on-close limit, asynchronously;
// POSIX: a kill pass, then the keepers are awaited briefly and reaped).
// Only kill() proves the end.
class Job {
 public:
  // An empty job. Windows: CreateJobObjectW without name or security
  // attributes, made not inheritable, with the single limit
  // JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE. POSIX: nothing is created until the
  // first process.
  static Result<Job> Create();

  Job();  // holds nothing; every call reports ErrJobClosed
  ~Job();
  Job(Job&&) noexcept;
  Job& operator=(Job&&) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  bool Valid() const;

  // Creates the process inside the job, suspended. The program must be an
  // absolute path (os::ErrInvalid otherwise); a missing program is
  // os::ErrNotExist (POSIX checks before creating anything). Windows:
  // CreateProcessW with the program as application name, the command line
  // built by WindowsCommandLine, no handle inheritance, flags
  // CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT (| CREATE_NO_WINDOW), and
  // an attribute list holding the job list attribute (and the pseudo-console
  // attribute when a terminal is given). Nothing is left behind on failure.
  Result<SuspendedProcess> CreateSuspended(const Command& cmd, const StartOptions& options = {}) const;

  // CreateSuspended, then contains() (ErrNotInJob when the answer is no),
  // then resume. The context bounds only the resume wait (POSIX exec).
  Result<Process> Start(const Context& ctx, const Command& cmd, const StartOptions& options = {}) const;

  // Whether the process is in this job (Windows: IsProcessInJob; POSIX: the
  // process is alive in a keeper's tree or session, or has exited after
  // having been started by this job).
  Result<bool> Contains(const Process& p) const;
  Result<bool> Contains(const SuspendedProcess& p) const;

  // Processes of the job that are running now (not counting ended ones, nor
  // the POSIX keepers). A snapshot: only kill() is proof.
  Result<std::size_t> ActiveCount() const;
  // Their identifiers (Windows: JobObjectBasicProcessIdList).
  Result<std::vector<ProcessId>> ProcessIds() const;

  // Asks the system to end every process of the job now (Windows:
  // TerminateJobObject, exit code 1; POSIX: SIGKILL to every process found
  // in the trees and sessions) and returns without waiting.
  Error Terminate() const;

  // Ends every process and proves it: terminates repeatedly until the job is
  // empty (Windows: the active count is 0; POSIX: every keeper has reported
  // its tree empty, a /proc re-scan finds nothing of it, and the keeper is
  // reaped). When the context ends first: ErrNotProvenGone joined with the
  // context's error. ErrNotProvenGone at once (POSIX) when a keeper died
  // without its report: its tree is then no longer accounted for (what can
  // still be found is killed). Success when nothing was ever started.
  Error Kill(const Context& ctx) const;

  // Gives the job up (see the class comment); idempotent.
  void Close();

 private:
  explicit Job(std::shared_ptr<internal::JobState> s);
  std::shared_ptr<internal::JobState> s_;
};

// Starts a program that is meant to outlive this process (a new instance of
// ourselves): in no job of ours, its handle given up at once, nobody waiting
// for it. Windows: CreateProcessW with the program as application name, no
// handle inheritance, the caller's environment. POSIX: a double fork into a
// new session, so it is neither our child nor in our session; the call waits
// until its exec has happened (bounded) and reports a program that could not
// be executed. The environment is this process's.
Error LaunchDetached(const Command& cmd);

}  // namespace kovra::platform
