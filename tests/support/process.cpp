/*
 * Starts a child process from a ProcessSpec, captures its outputs, bounds every wait and makes
 * sure the child is ended and reaped, with one implementation on Windows and one on POSIX. The
 * constructor either starts the child and keeps its handle or pid with our ends of the output
 * pipes, or records startError_ and leaves the object inert. collect() drains the pipes, waits for
 * the exit, calls the WhileRunning hook on idle slices, and kills at the bound. reap() sets
 * exitCode_ once, and running(), wait() and kill() check it so that a reaped child is never waited
 * for again.
 */
#include "tests/support/process.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include "platform/cmdline.h"
#include "platform/utf16.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The POSIX environment of this process, passed to the child when the spec sets no env of its own.
extern char** environ;
#endif

namespace kovra::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// The Process is destroyed on return, so its destructor ends any child that collect() left behind.
ProcessResult runProcess(ProcessSpec spec, std::chrono::milliseconds bound, const WhileRunning& whileRunning) {
  Process p(std::move(spec));
  return p.collect(bound, whileRunning);
}

// argv is the program followed by args; ProcessSpec's defaults give an empty standard input and
// piped outputs.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds bound, const WhileRunning& whileRunning) {
  ProcessSpec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  return runProcess(std::move(spec), bound, whileRunning);
}

#ifdef _WIN32

namespace {

std::wstring wide(const std::string& s) {
  const std::u16string u = platform::ToUtf16(s, platform::NulPolicy::Allow).value();
  return std::wstring(u.begin(), u.end());
}

// Reads until ReadFile fails or reads nothing, which on an anonymous pipe happens once every write
// end is closed; this is why the parent closes its copies of the write ends after starting the
// child.
void drain(HANDLE h, std::string* out) {
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out->append(buf, n);
}

// Takes the handle by reference and nulls it, so closing the same member twice is harmless.
void closeHandle(void*& h) {
  if (h != nullptr) ::CloseHandle(static_cast<HANDLE>(h));
  h = nullptr;
}

}  // namespace

// Unsupported specs are refused up front with startError_ set, leaving process_ null so that every
// other method does nothing.
Process::Process(ProcessSpec spec) : spec_(std::move(spec)) {
  const auto pipeOrNull = [](const Stdio& s) { return s.kind == Stdio::Kind::Pipe || s.kind == Stdio::Kind::Null; };
  if (spec_.argv.empty() || spec_.env || spec_.ownGroup || spec_.in.kind != Stdio::Kind::Null ||
      !pipeOrNull(spec_.out) || !pipeOrNull(spec_.err)) {
    startError_ = "not supported on Windows: an empty argv, env, ownGroup, standard input or a file output";
    return;
  }
  // Inheritable, so the child receives the NUL handle and the pipe write ends through
  // STARTUPINFOW.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
  HANDLE outWrite = nul, errWrite = nul;
  if (spec_.out.kind == Stdio::Kind::Pipe) {
    // Only the write end is meant for the child; the read end is made non-inheritable and stays
    // ours.
    HANDLE r = nullptr;
    ::CreatePipe(&r, &outWrite, &inherit, 0);
    ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    outRead_ = r;
  }
  if (spec_.err.kind == Stdio::Kind::Pipe) {
    HANDLE r = nullptr;
    ::CreatePipe(&r, &errWrite, &inherit, 0);
    ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    errRead_ = r;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi{};
  const std::vector<std::string> args(spec_.argv.begin() + 1, spec_.argv.end());
  // When building the command line fails, cmd is empty and the short-circuit below skips
  // CreateProcessW, so startError_ carries the quoting error instead of a Windows code.
  const Result<std::string> line = platform::WindowsCommandLine(spec_.argv[0], args);
  std::wstring cmd = wide(line.value_or(std::string()));
  const std::wstring app = wide(spec_.argv[0]);
  const std::wstring cwd = wide(spec_.cwd);
  const BOOL ok = line.has_value() && ::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                                       spec_.cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  // Read at once, before the CloseHandle calls below can overwrite the last error.
  const DWORD code = ::GetLastError();
  // Our copies of the write ends are closed whether or not the start succeeded, so the drains see
  // the end of the pipe once the child's copies go.
  if (outWrite != nul) ::CloseHandle(outWrite);
  if (errWrite != nul) ::CloseHandle(errWrite);
  ::CloseHandle(nul);
  if (!ok) {
    // Appended, not `"..." + string`: g++ 12 warns falsely (-Wrestrict) on that form.
    startError_ = "CreateProcessW failed: ";
    startError_ += line ? std::to_string(code) : line.error().Message();
    closeHandle(outRead_);
    closeHandle(errRead_);
    return;
  }
  ::CloseHandle(pi.hThread);
  // The thread handle was not needed and is closed; only the process handle is kept, for waits and
  // termination.
  process_ = pi.hProcess;
  id_ = pi.dwProcessId;
}

Process::~Process() {
  if (process_ != nullptr && !exitCode_) kill();
  closeHandle(outRead_);
  closeHandle(errRead_);
  closeHandle(process_);
}

unsigned long Process::pid() const { return id_; }

void Process::reap(int status) { exitCode_ = status; }

bool Process::running() {
  return process_ != nullptr && !exitCode_ && ::WaitForSingleObject(static_cast<HANDLE>(process_), 0) == WAIT_TIMEOUT;
}

std::optional<int> Process::wait(std::chrono::milliseconds bound) {
  if (process_ == nullptr) return std::nullopt;
  if (exitCode_) return exitCode_;
  if (::WaitForSingleObject(static_cast<HANDLE>(process_), static_cast<DWORD>(bound.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(static_cast<HANDLE>(process_), &code);
  reap(static_cast<int>(code));
  return exitCode_;
}

// The exit code is recorded as -1 rather than the 255 passed to TerminateProcess, matching what
// ProcessResult reports for a killed child.
void Process::kill() {
  if (process_ == nullptr || exitCode_) return;
  ::TerminateProcess(static_cast<HANDLE>(process_), 255);
  ::WaitForSingleObject(static_cast<HANDLE>(process_), 5000);
  reap(-1);
}

ProcessResult Process::collect(std::chrono::milliseconds bound, const WhileRunning& whileRunning) {
  ProcessResult r;
  r.startError = startError_;
  if (!started()) return r;
  // Readers on threads of their own: an anonymous pipe has no poll.
  std::thread outReader;
  std::thread errReader;
  // The drains append straight into r, which outlives them because both threads are joined before
  // collect() returns.
  if (outRead_ != nullptr) outReader = std::thread(drain, static_cast<HANDLE>(outRead_), &r.out);
  if (errRead_ != nullptr) errReader = std::thread(drain, static_cast<HANDLE>(errRead_), &r.err);
  const auto deadline = Clock::now() + bound;
  // Waits in 50 ms slices so that the deadline is checked and whileRunning is called about every
  // 50 ms.
  while (::WaitForSingleObject(static_cast<HANDLE>(process_), 50) == WAIT_TIMEOUT) {
    if (Clock::now() >= deadline) {
      r.timedOut = true;
      break;
    }
    if (whileRunning) whileRunning(id_);
  }
  if (r.timedOut) {
    kill();
  } else {
    // The process has already signalled, so a zero wait only fetches and records its exit code.
    wait(std::chrono::milliseconds(0));
  }
  // Joined only after the process has ended or been killed, so that its write ends are closed.
  if (outReader.joinable()) outReader.join();
  if (errReader.joinable()) errReader.join();
  closeHandle(outRead_);
  closeHandle(errRead_);
  r.exitCode = r.timedOut ? -1 : exitCode_.value_or(-1);
  return r;
}

#else

namespace {

// Clamped at zero so an overdue deadline gives poll a zero timeout rather than a negative one,
// which would mean waiting forever.
std::chrono::milliseconds leftUntil(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

std::string slurpFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A write to a child that has gone must fail, not end the test program.
// The child gets the default action back (see the spawn attributes).
void ignoreSigpipe() {
  // A function-local static is initialised once, even with concurrent callers, so the handler is
  // set on the first start only.
  static const bool once = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)once;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A normal exit gives its status; a signal gives 128 plus its number, so SIGKILL (9) gives 137.
int codeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Process::Process(ProcessSpec spec) : spec_(std::move(spec)) {
  if (spec_.argv.empty()) {
    startError_ = "no program";
    return;
  }
  ignoreSigpipe();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals stay ignored across exec, so SIGPIPE is reset to its default in the child.
  short flags = POSIX_SPAWN_SETSIGDEF;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (spec_.ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // A process group of 0 makes the child's group id equal to its own pid, which lets kill(-pid)
    // reach the whole group.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  // Our ends of the pipes, and the child's ends closed once it is started.
  int* ours[3] = {&in_, &out_, &err_};
  int theirs[3] = {-1, -1, -1};
  const Stdio* stdio[3] = {&spec_.in, &spec_.out, &spec_.err};
  // Stops at the first failing pipe; startError_ then keeps the spawn from being attempted.
  for (int fd = 0; fd < 3 && startError_.empty(); ++fd) {
    const Stdio& s = *stdio[fd];
    switch (s.kind) {
      case Stdio::Kind::Null:
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Kind::File:
        // Standard input is opened read-only; outputs are created or truncated with mode 0600.
        posix_spawn_file_actions_addopen(&fa, fd, s.path.c_str(), fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        break;
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Pipe: {
        int p[2];
        // Both ends are close-on-exec so that no other child started meanwhile inherits them; the
        // dup2 copy onto 0, 1 or 2 does not keep that flag, so the child still gets its end.
        if (::pipe2(p, O_CLOEXEC) != 0) {
          startError_ = std::string("pipe: ") + std::strerror(errno);
          break;
        }
        *ours[fd] = fd == 0 ? p[1] : p[0];
        // For standard input the child reads p[0] and we keep the write end; for outputs it is the
        // reverse.
        theirs[fd] = fd == 0 ? p[0] : p[1];
        posix_spawn_file_actions_adddup2(&fa, theirs[fd], fd);
        break;
      }
    }
  }
  if (!spec_.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec_.cwd.c_str());

  std::vector<char*> argv;
  // The pointers refer to the strings in spec_.argv and spec_.env, which outlive the spawn call.
  for (auto& a : spec_.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec_.env) {
    for (auto& e : *spec_.env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char** const environment = spec_.env ? envp.data() : environ;
  pid_t pid = -1;
  if (startError_.empty()) {
    // glibc's posix_spawn returns once the exec happened, and its error
    // when the exec failed.
    const bool search = spec_.argv[0].find('/') == std::string::npos;
    const int rc = search ? ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environment)
                          : ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environment);
    // posix_spawn returns the error number itself rather than setting errno.
    if (rc != 0) startError_ = "cannot start " + spec_.argv[0] + ": " + std::strerror(rc);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends are always closed here, so our reads reach end of file once the child, and
  // anything that inherited them, closes them.
  for (int& fd : theirs) closeFd(fd);
  // pid_ stays -1 on failure, which turns kill(), wait() and running() into no-ops.
  if (!startError_.empty()) {
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
    return;
  }
  pid_ = pid;
}

// kill() sends nothing once the child is reaped, except with ownGroup, where it still kills what
// is left of the group.
Process::~Process() {
  closeFd(in_);
  kill();
  closeFd(out_);
  closeFd(err_);
}

unsigned long Process::pid() const { return pid_ > 0 ? static_cast<unsigned long>(pid_) : 0; }

void Process::reap(int status) { exitCode_ = codeOf(status); }

bool Process::running() {
  if (pid_ <= 0 || exitCode_) return false;
  int status = 0;
  // waitpid with WNOHANG returns 0 while the child runs; only a return of pid_ means it ended and
  // can be reaped.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  reap(status);
  return false;
}

bool Process::endsWithin(std::chrono::milliseconds slice) {
  if (!running()) return true;
  // The child's pidfd becomes readable when it ends, so the wait ends on
  // that event rather than on a polling interval.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // When no pidfd can be opened, this makes a single check and returns without waiting for the
  // slice.
  if (pidfd < 0) return !running();
  pollfd p{pidfd, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(std::max<long long>(slice.count(), 0)));
  ::close(pidfd);
  return !running();
}

std::optional<int> Process::wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + bound;
  // Each pass waits for the remaining time, and the loop repeats if poll returned early without
  // the child having ended.
  while (!endsWithin(leftUntil(deadline))) {
    if (Clock::now() >= deadline) return std::nullopt;
  }
  return exitCode_;
}

void Process::kill() {
  if (pid_ <= 0) return;
  // With a group of its own, what is left of the group goes too, even once
  // its leader has ended (the group's id stays reserved while it has members).
  if (spec_.ownGroup) ::kill(-pid_, SIGKILL);
  // A child that has already been reaped must not be waited for again.
  if (exitCode_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A signal that interrupts waitpid is retried, so the child is always reaped before reap()
  // records its status.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reap(status);
}

void Process::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || exitCode_) return;
  ::kill(spec_.ownGroup ? -pid_ : pid_, SIGTERM);
  if (!wait(grace)) kill();
}

void Process::closeIn() { closeFd(in_); }
void Process::closeOut() { closeFd(out_); }

// Reading one byte at a time means nothing past the newline leaves the pipe, so later readLine
// calls or outFd readers still get it.
std::string Process::readLine(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  std::string line;
  while (out_ >= 0) {
    pollfd p{out_, POLLIN, 0};
    // A timeout or a poll error ends the line early, and what was read so far is returned.
    if (::poll(&p, 1, static_cast<int>(leftUntil(deadline).count())) <= 0) break;
    char c = 0;
    if (::read(out_, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

ProcessResult Process::collect(std::chrono::milliseconds bound, const WhileRunning& whileRunning) {
  ProcessResult r;
  r.startError = startError_;
  if (!started()) return r;
  const auto deadline = Clock::now() + bound;
  // poll skips entries with a negative fd, so an output that is not a pipe, or one that has been
  // retired below, is simply ignored.
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = (out_ >= 0) + (err_ >= 0);
  while (open > 0) {
    const auto left = leftUntil(deadline);
    if (left.count() <= 0) {
      r.timedOut = true;
      break;
    }
    // A poll slice of at most 50 ms keeps whileRunning being called while the child writes
    // nothing.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 50)));
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0 && whileRunning) whileRunning(pid());
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  closeFd(out_);
  closeFd(err_);
  // Once the pipes are closed the child may still be running, so its exit is awaited in 50 ms
  // slices up to the same deadline.
  while (!r.timedOut && !endsWithin(std::min(leftUntil(deadline), std::chrono::milliseconds(50)))) {
    if (Clock::now() >= deadline) {
      r.timedOut = true;
      break;
    }
    if (whileRunning) whileRunning(pid());
  }
  kill();  // at the bound; with ownGroup also what is left of the group
  r.exitCode = r.timedOut ? -1 : exitCode_.value_or(-1);
  // File outputs are read only after the child has ended, so that all of its writes are in the
  // file.
  if (spec_.out.kind == Stdio::Kind::File) r.out = slurpFile(spec_.out.path);
  if (spec_.err.kind == Stdio::Kind::File) r.err = slurpFile(spec_.err.path);
  return r;
}

#endif

}  // namespace kovra::testsupport
