// The process layer's contract, the same on both halves: a job holds its
// child and every descendant (also one that detaches, starts its own session
// or ignores hang-ups), membership is checkable before the child runs, a
// suspended child never runs unless resumed, waits end at their deadline, a
// kill proves the tree gone (and says so when it cannot), closing a job ends
// its tree, and a child on a pseudo-terminal talks through it. Windows
// children are the proc_child fixture (Wine cannot start ELF programs);
// POSIX children are /bin/sh scripts.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/io.h"
#include "base/taskgroup.h"
#include "platform/pty.h"
#include "platform/system.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/procfs.h"
#endif

namespace kovra::platform {
namespace {

using namespace std::chrono_literals;

Context within(Duration d) { return WithTimeout(Background(), d).Ctx; }

// Polls pred until it holds or the time is up.
bool eventually(const std::function<bool()>& pred, Duration limit = 10s) {
  const MonoTime end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string tempPath(const std::string& name) {
  static int counter = 0;
#ifdef _WIN32
  const char sep = '\\';
  const auto pid = ::GetCurrentProcessId();
#else
  const char sep = '/';
  const auto pid = ::getpid();
#endif
  return TempDirPath() + sep + "kovra-proc-" + std::to_string(pid) + "-" + std::to_string(++counter) + "-" + name;
}

bool fileExists(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

#ifdef _WIN32
std::string fixture() {
  const std::string exe = ExecutablePath().value();
  return exe.substr(0, exe.find_last_of("\\/") + 1) + "proc_child.exe";
}
Command child(std::vector<std::string> args) { return Command{fixture(), std::move(args), ""}; }
Command exitWith(int code) { return child({"exit", std::to_string(code)}); }
Command sleeper() { return child({"sleep"}); }
Command touch(const std::string& path) { return child({"touch", path}); }
// Starts its grandchildren (see the fixture) and exits 0.
Command treeThenExit() { return child({"tree"}); }
constexpr std::size_t TreeSize = 3;
// Sleeps with one sleeping grandchild.
Command holdWithGrandchild() { return child({"hold"}); }
Command consoleChild() { return child({"console"}); }
// Writes the variable's value, or "<unset>", into the file.
Command envTo(const std::string& name, const std::string& path) { return child({"env", name, path}); }
void setOwnEnv(const char* name, const char* value) { ::SetEnvironmentVariableA(name, value); }
constexpr int KilledExitCode = 1;  // TerminateProcess / TerminateJobObject

bool processGone(ProcessId pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  const bool gone = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
}
#else
Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, ""}; }
Command exitWith(int code) { return sh("exit " + std::to_string(code)); }
Command sleeper() { return sh("exec sleep 1000"); }
Command touch(const std::string& path) { return sh("echo > '" + path + "'"); }
// Every way a shell's descendant may try to leave: a plain background job,
// a new session, a new session whose parent exits at once (it is
// reparented), one that ignores SIGHUP, and a double-forked orphan. The
// shell exits at once.
Command treeThenExit() {
  return sh(
      "sleep 1000 & "
      "setsid sleep 1000 & "
      "setsid -f sleep 1000; "
      "(trap '' HUP; exec sleep 1000) & "
      "( (sleep 1000 &) & ); "
      "exit 0");
}
constexpr std::size_t TreeSize = 5;
Command holdWithGrandchild() { return sh("sleep 1000 & exec sleep 1000"); }
Command envTo(const std::string& name, const std::string& path) {
  return sh("printf %s \"${" + name + "-<unset>}\" > '" + path + "'");
}
void setOwnEnv(const char* name, const char* value) { ::setenv(name, value, 1); }
constexpr int KilledExitCode = 128 + SIGKILL;

bool processGone(ProcessId pid) {
  const std::optional<posix::ProcEntry> e = posix::ReadProcEntry(static_cast<pid_t>(pid));
  return !e || e->Dead();
}
#endif

// The job holds exactly n processes and no shell or subshell in between is
// still on its way (POSIX: every member already runs sleep); on Windows the
// fixture starts its grandchildren directly, so the count is enough.
bool settled(const Job& job, std::size_t n) {
  Result<std::vector<ProcessId>> ids = job.ProcessIds();
  if (!ids || ids->size() != n) return false;
#ifndef _WIN32
  for (const ProcessId pid : *ids) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
    if (f == nullptr) return false;
    char comm[32] = {};
    const bool isSleep = std::fgets(comm, sizeof comm, f) != nullptr && std::string(comm) == "sleep\n";
    std::fclose(f);
    if (!isSleep) return false;
  }
#endif
  return true;
}

// ---- processes and waits ----

TEST(ProcessTest, ReportsExitCodes) {
  Job job = Job::Create().value();
  for (const int code : {0, 7, 255}) {
    Result<Process> p = job.Start(within(10s), exitWith(code));
    ASSERT_TRUE(p) << p.error().Message();
    Result<int> got = p->Wait(within(10s));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, code);
    EXPECT_EQ(p->ExitCode().value(), std::optional<int>(code));
  }
  EXPECT_TRUE(job.Kill(within(10s)).Ok());
}

TEST(ProcessTest, WaitsEndAtTheirDeadlineAndTerminateEndsTheProcess) {
  Job job = Job::Create().value();
  Process p = job.Start(within(10s), sleeper()).value();
  EXPECT_EQ(p.ExitCode().value(), std::nullopt);

  const MonoTime before = std::chrono::steady_clock::now();
  Result<int> timedOut = p.Wait(within(300ms));
  const Duration took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(errors::Is(timedOut.error(), context::ErrDeadlineExceeded)) << timedOut.error().Message();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);

  CancelableContext cancelled = WithCancel(Background());
  cancelled.Cancel();
  Result<int> onCancel = p.Wait(cancelled.Ctx);
  ASSERT_FALSE(onCancel);
  EXPECT_TRUE(errors::Is(onCancel.error(), context::ErrCanceled));

  // Several waiters at once all see the end.
  TaskGroup waiters;
  std::mutex mu;
  std::vector<int> codes;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(waiters.Go([&] {
      Result<int> r = p.Wait(within(10s));
      std::lock_guard lock(mu);
      codes.push_back(r.value_or(-1));
    }).Ok());
  }
  ASSERT_TRUE(p.Terminate().Ok());
  ASSERT_TRUE(waiters.WaitFor(15s));
  EXPECT_EQ(codes, std::vector<int>(3, KilledExitCode));
  EXPECT_TRUE(p.Terminate().Ok()) << "terminating an ended process is not an error";
  EXPECT_TRUE(job.Kill(within(10s)).Ok());
}

TEST(ProcessTest, LaunchDetachedRunsTheProgramOutsideOurJobs) {
  const std::string marker = tempPath("detached");
  ASSERT_TRUE(LaunchDetached(touch(marker)).Ok());
  EXPECT_TRUE(eventually([&] { return fileExists(marker); }));
  std::remove(marker.c_str());

  Command missing = touch(marker);
  missing.Program += ".missing";
  Error err = LaunchDetached(missing);
  EXPECT_TRUE(errors::Is(err, os::ErrNotExist)) << err.Message();
}

// A child's environment is ours with the command's variables on top; names
// match as the system matches them (Windows ignores their case).
TEST(ProcessTest, ChildEnvironmentIsOursWithTheCommandsVariablesOnTop) {
  setOwnEnv("KOVRA_PROC_PARENT", "parent");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string read;
    std::string want;
  };
#ifdef _WIN32
  const std::string otherCase = "lower";
#else
  const std::string otherCase = "parent";
#endif
  const std::vector<Case> cases = {
      {"inherited", {}, "KOVRA_PROC_PARENT", "parent"},
      {"inherited beside a new one", {{"KOVRA_PROC_NEW", "new"}}, "KOVRA_PROC_PARENT", "parent"},
      {"added", {{"KOVRA_PROC_NEW", "new value"}}, "KOVRA_PROC_NEW", "new value"},
      {"replaced", {{"KOVRA_PROC_PARENT", "replaced"}}, "KOVRA_PROC_PARENT", "replaced"},
      {"same name in another case", {{"kovra_proc_parent", "lower"}}, "KOVRA_PROC_PARENT", otherCase},
      {"absent", {{"KOVRA_PROC_NEW", "new"}}, "KOVRA_PROC_NEVER_SET", "<unset>"},
  };
  Job job = Job::Create().value();
  for (const Case& tc : cases) {
    const std::string out = tempPath("env");
    Command cmd = envTo(tc.read, out);
    cmd.Env = tc.env;
    Result<Process> p = job.Start(within(10s), cmd);
    ASSERT_TRUE(p) << tc.name << ": " << p.error().Message();
    ASSERT_TRUE(p->Wait(within(10s))) << tc.name;
    EXPECT_EQ(p->ExitCode().value(), std::optional<int>(0)) << tc.name;
    std::FILE* f = std::fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr) << tc.name;
    char buf[256] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    std::remove(out.c_str());
    EXPECT_EQ(std::string(buf, n), tc.want) << tc.name;
  }
  EXPECT_TRUE(job.Kill(within(10s)).Ok());
}

// ---- jobs ----

TEST(JobTest, StartFailuresLeaveNothingBehind) {
  Job job = Job::Create().value();
  struct Case {
    const char* name;
    std::function<void(Command&)> spoil;
    Error want;
  };
  const std::vector<Case> cases = {
      {"relative program", [](Command& c) { c.Program = "proc_child.exe"; }, os::ErrInvalid},
      {"missing program", [](Command& c) { c.Program += ".missing"; }, os::ErrNotExist},
      {"missing directory", [](Command& c) { c.Dir = tempPath("no-such-dir"); }, os::ErrNotExist},
      {"empty variable name", [](Command& c) { c.Env[""] = "x"; }, os::ErrInvalid},
      {"'=' in a variable name", [](Command& c) { c.Env["A=B"] = "x"; }, os::ErrInvalid},
      {"NUL in a variable's value", [](Command& c) { c.Env["A"] = std::string("x\0y", 3); }, os::ErrInvalid},
  };
  for (const Case& tc : cases) {
    Command cmd = exitWith(0);
    tc.spoil(cmd);
    Result<Process> p = job.Start(within(10s), cmd);
    ASSERT_FALSE(p) << tc.name;
    EXPECT_TRUE(errors::Is(p.error(), tc.want)) << tc.name << ": " << p.error().Message();
  }
  EXPECT_EQ(job.ActiveCount().value(), 0u);
  EXPECT_TRUE(job.Kill(within(10s)).Ok());
}

TEST(JobTest, MembershipIsCheckedPerJob) {
  Job a = Job::Create().value();
  Job b = Job::Create().value();
  SuspendedProcess suspended = a.CreateSuspended(sleeper()).value();
  EXPECT_TRUE(a.Contains(suspended).value()) << "inside the job before it runs";
  EXPECT_FALSE(b.Contains(suspended).value());
  Process pa = suspended.Resume(within(10s)).value();
  Process pb = b.Start(within(10s), sleeper()).value();
  EXPECT_TRUE(a.Contains(pa).value());
  EXPECT_FALSE(a.Contains(pb).value());
  EXPECT_TRUE(b.Contains(pb).value());
  EXPECT_FALSE(b.Contains(pa).value());
  EXPECT_EQ(a.ProcessIds().value(), std::vector<ProcessId>{pa.Pid()});
  EXPECT_TRUE(a.Kill(within(10s)).Ok());
  EXPECT_TRUE(b.Kill(within(10s)).Ok());
}

TEST(JobTest, SuspendedProcessRunsOnlyWhenResumed) {
  Job job = Job::Create().value();
  const std::string dropped = tempPath("dropped");
  {
    SuspendedProcess p = job.CreateSuspended(touch(dropped)).value();
    EXPECT_NE(p.Pid(), 0u);
    p.Abandon();  // what dropping it does; it waits for the end
    EXPECT_FALSE(p.Valid());
  }
  EXPECT_TRUE(job.Kill(within(10s)).Ok());
  EXPECT_FALSE(fileExists(dropped)) << "an abandoned suspended process must never have run";

  const std::string resumed = tempPath("resumed");
  SuspendedProcess p = job.CreateSuspended(touch(resumed)).value();
  Process running = p.Resume(within(10s)).value();
  EXPECT_FALSE(p.Valid());
  EXPECT_EQ(running.Wait(within(10s)).value(), 0);
  EXPECT_TRUE(fileExists(resumed));
  std::remove(resumed.c_str());
}

TEST(JobTest, GrandchildrenStayInTheJobUntilTheKillProvesThemGone) {
  Job job = Job::Create().value();
  Process root = job.Start(within(10s), treeThenExit()).value();
  ASSERT_EQ(root.Wait(within(10s)).value(), 0);
  // The root has exited; what it started is still the job's.
  ASSERT_TRUE(eventually([&] { return settled(job, TreeSize); })) << "active: " << job.ActiveCount().value_or(0);
  const std::vector<ProcessId> pids = job.ProcessIds().value();
  ASSERT_EQ(pids.size(), TreeSize);
  for (const ProcessId pid : pids) {
    EXPECT_NE(pid, root.Pid());
    EXPECT_FALSE(processGone(pid));
  }

  Error err = job.Kill(within(10s));
  ASSERT_TRUE(err.Ok()) << err.Message();
  EXPECT_EQ(job.ActiveCount().value(), 0u);
  EXPECT_TRUE(job.ProcessIds().value().empty());
  for (const ProcessId pid : pids) EXPECT_TRUE(processGone(pid)) << pid;
  EXPECT_TRUE(job.Kill(within(10s)).Ok()) << "a second kill has nothing left to prove";
}

TEST(JobTest, ClosingTheJobEndsItsTree) {
  Job job = Job::Create().value();
  Process root = job.Start(within(10s), holdWithGrandchild()).value();
  ASSERT_TRUE(eventually([&] { return settled(job, 2); })) << "active: " << job.ActiveCount().value_or(0);
  const std::vector<ProcessId> pids = job.ProcessIds().value();
  job.Close();
  // Ended, with whatever code the system gives (Wine's kill-on-close says 0).
  Result<int> code = root.Wait(within(10s));
  EXPECT_TRUE(code) << code.error().Message();
  for (const ProcessId pid : pids) EXPECT_TRUE(eventually([&] { return processGone(pid); })) << pid;

  EXPECT_TRUE(errors::Is(job.ActiveCount().error(), ErrJobClosed));
  EXPECT_TRUE(errors::Is(job.CreateSuspended(sleeper()).error(), ErrJobClosed));
}

// ---- pseudo-terminals ----

// Collects a terminal's output on a reader task until its end.
class TerminalReader {
 public:
  explicit TerminalReader(PseudoTerminal& t) : t_(t) {
    EXPECT_TRUE(tasks_.Go([this] { run(); }).Ok());
  }
  ~TerminalReader() {
    // Whatever the test did, the reader must end: closing the console ends
    // its output.
    t_.CloseConsole();
    tasks_.Wait(std::nullopt);
  }
  bool waitFor(const std::string& needle, Duration limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return out_.find(needle, from_) != std::string::npos || ended_; }) &&
           out_.find(needle, from_) != std::string::npos;
  }
  // Later WaitFor calls look only at output that arrives after this.
  void mark() {
    std::lock_guard lock(mu_);
    from_ = out_.size();
  }
  bool waitEnd(Duration limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  Error endError() {
    std::lock_guard lock(mu_);
    return endErr_;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  void run() {
    std::uint8_t buf[4096];
    for (;;) {
      Result<std::size_t> n = t_.Read(buf);
      std::lock_guard lock(mu_);
      if (!n) {
        ended_ = true;
        endErr_ = n.error();
        cv_.notify_all();
        return;
      }
      out_.append(reinterpret_cast<const char*>(buf), *n);
      cv_.notify_all();
    }
  }

  PseudoTerminal& t_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;        // guarded by mu_
  std::size_t from_ = 0;   // guarded by mu_
  bool ended_ = false;     // guarded by mu_
  Error endErr_;           // guarded by mu_
  TaskGroup tasks_;
};

Error type(PseudoTerminal& t, const std::string& text) { return t.Write(io::Bytes(text)); }

TEST(PseudoTerminalTest, SizesAreCheckedAndAClosedTerminalRefusesUse) {
  for (const TerminalSize bad : {TerminalSize{0, 0}, TerminalSize{0, 24}, TerminalSize{80, 0},
                                 TerminalSize{32768, 10}, TerminalSize{10, 32768}}) {
    Result<PseudoTerminal> t = PseudoTerminal::Open(bad);
    ASSERT_FALSE(t);
    EXPECT_TRUE(errors::Is(t.error(), ErrTerminalSize)) << t.error().Message();
  }
  PseudoTerminal t = PseudoTerminal::Open({MaxTerminalDimension, 1}).value();
  EXPECT_TRUE(errors::Is(t.Resize({0, 10}), ErrTerminalSize));
  t.CloseConsole();
  t.CloseConsole();
  EXPECT_TRUE(errors::Is(t.Resize({80, 24}), ErrTerminalClosed));
  EXPECT_TRUE(errors::Is(type(t, "x"), ErrTerminalClosed));
  std::uint8_t buf[16];
  Result<std::size_t> n = t.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(errors::Is(n.error(), io::ErrEOF));
  Job job = Job::Create().value();
  StartOptions options;
  options.Terminal = &t;
  Result<SuspendedProcess> p = job.CreateSuspended(sleeper(), options);
  ASSERT_FALSE(p);
  EXPECT_TRUE(errors::Is(p.error(), ErrTerminalClosed));
}

#ifdef _WIN32

TEST(PseudoTerminalTest, ConsoleChildTalksThroughThePseudoConsole) {
  Result<PseudoTerminal> opened = PseudoTerminal::Open({80, 24});
  ASSERT_TRUE(opened) << opened.error().Message();
  PseudoTerminal& t = *opened;
  Job job = Job::Create().value();
  StartOptions options;
  options.Terminal = &t;
  Process p = job.Start(within(10s), consoleChild(), options).value();
  {
    Result<SuspendedProcess> second = job.CreateSuspended(consoleChild(), options);
    ASSERT_FALSE(second);
    EXPECT_TRUE(errors::Is(second.error(), ErrTerminalInUse));
  }
  TerminalReader reader(t);
  ASSERT_TRUE(reader.waitFor("ready")) << reader.text();
  ASSERT_TRUE(type(t, "hello\r").Ok());
  ASSERT_TRUE(reader.waitFor("echo:hello")) << reader.text();

  // Wine has no resize; either outcome is an answer, never a hang.
  Error resized = t.Resize({100, 30});
  if (resized) {
    const SystemError* se = errors::As<SystemError>(resized);
    ASSERT_NE(se, nullptr) << resized.Message();
    EXPECT_EQ(static_cast<unsigned long>(se->Code), 0x80004001UL) << resized.Message();  // E_NOTIMPL
  }

  ASSERT_TRUE(type(t, "exit 5\r").Ok());
  EXPECT_EQ(p.Wait(within(10s)).value(), 5);
  EXPECT_TRUE(job.Kill(within(10s)).Ok());
  // The output ends once the console is closed.
  t.CloseConsole();
  ASSERT_TRUE(reader.waitEnd()) << reader.text();
  EXPECT_TRUE(errors::Is(reader.endError(), io::ErrEOF)) << reader.endError().Message();
}

#else

TEST(PseudoTerminalTest, ShellTalksThroughThePseudoTerminal) {
  PseudoTerminal t = PseudoTerminal::Open({80, 24}).value();
  Job job = Job::Create().value();
  StartOptions options;
  options.Terminal = &t;
  Process shell = job.Start(within(10s), Command{"/bin/sh", {}, ""}, options).value();
  {
    Result<SuspendedProcess> second = job.CreateSuspended(sleeper(), options);
    ASSERT_FALSE(second);
    EXPECT_TRUE(errors::Is(second.error(), ErrTerminalInUse));
  }
  TerminalReader reader(t);
  ASSERT_TRUE(type(t, "echo marker-$((6*7))\n").Ok());
  ASSERT_TRUE(reader.waitFor("marker-42")) << reader.text();
  ASSERT_TRUE(type(t, "stty size\n").Ok());
  ASSERT_TRUE(reader.waitFor("24 80")) << reader.text();
  ASSERT_TRUE(t.Resize({100, 30}).Ok());
  ASSERT_TRUE(type(t, "stty size\n").Ok());
  ASSERT_TRUE(reader.waitFor("30 100")) << reader.text();

  // Descendants that keep the terminal open outlive the shell, and with them
  // the output.
  ASSERT_TRUE(type(t, "trap '' HUP; sleep 1000 & setsid -f sleep 1000; echo started-$((1+1))\n").Ok());
  ASSERT_TRUE(reader.waitFor("started-2")) << reader.text();
  ASSERT_TRUE(type(t, "exit 5\n").Ok());
  EXPECT_EQ(shell.Wait(within(10s)).value(), 5);
  ASSERT_TRUE(eventually([&] { return settled(job, 2); })) << "active: " << job.ActiveCount().value_or(0);
  EXPECT_FALSE(reader.waitEnd(200ms)) << "the terminal is still held by the tree";

  // The kill proves the tree gone; then nothing holds the terminal and its
  // output ends without closing the console.
  Error err = job.Kill(within(10s));
  ASSERT_TRUE(err.Ok()) << err.Message();
  ASSERT_TRUE(reader.waitEnd()) << reader.text();
  EXPECT_TRUE(errors::Is(reader.endError(), io::ErrEOF)) << reader.endError().Message();
}

// ---- POSIX only: what the keeper design promises ----

TEST(JobTest, ChildGetsOnlyItsStandardDescriptors) {
  // A descriptor this process opened without close-on-exec.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  Job job = Job::Create().value();
  const std::string script = "[ -e /proc/$$/fd/" + std::to_string(leaky[0]) + " ] && exit 10; " +
                             "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] || exit 11; exit 0";
  Process p = job.Start(within(10s), sh(script)).value();
  EXPECT_EQ(p.Wait(within(10s)).value(), 0);
  ::close(leaky[0]);
  ::close(leaky[1]);
}

TEST(JobTest, KillIsBoundedAndRetriedWhileTheKeeperCannotReport) {
  Job job = Job::Create().value();
  // The child stops its keeper, which then cannot reap or report.
  Process p = job.Start(within(10s), sh("kill -STOP $PPID; exec sleep 1000")).value();
  std::optional<posix::ProcEntry> e;
  ASSERT_TRUE(eventually([&] {
    e = posix::ReadProcEntry(static_cast<pid_t>(p.Pid()));
    const std::optional<posix::ProcEntry> keeper = e ? posix::ReadProcEntry(e->Ppid) : std::nullopt;
    return keeper && keeper->State == 'T';
  }));

  const MonoTime before = std::chrono::steady_clock::now();
  Error err = job.Kill(within(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(errors::Is(err, ErrNotProvenGone)) << err.Message();
  EXPECT_TRUE(errors::Is(err, context::ErrDeadlineExceeded)) << err.Message();

  ASSERT_EQ(::kill(e->Ppid, SIGCONT), 0);
  err = job.Kill(within(10s));
  EXPECT_TRUE(err.Ok()) << err.Message();
  EXPECT_EQ(p.Wait(within(10s)).value(), KilledExitCode);
}

TEST(JobTest, KeeperKilledFromInsideLeavesTheKillUnproven) {
  Job job = Job::Create().value();
  Process p = job.Start(within(10s), sh("sleep 1000 & kill -KILL $PPID; wait")).value();
  Result<int> code = p.Wait(within(10s));
  ASSERT_FALSE(code);
  EXPECT_TRUE(errors::Is(code.error(), ErrExitStatusLost)) << code.error().Message();

  Error err = job.Kill(within(10s));
  EXPECT_TRUE(errors::Is(err, ErrNotProvenGone)) << err.Message();
  // What is still in the session was killed nonetheless.
  EXPECT_TRUE(eventually([&] { return job.ActiveCount().value_or(1) == 0; }));
}

TEST(ProcfsTest, ParsesStatLines) {
  struct Case {
    std::string line;
    bool ok;
    pid_t pid, ppid, sid;
    char state;
  };
  const std::vector<Case> cases = {
      {"42 (sleep) S 7 42 9 0 -1 4194304 90 0 0 0 0 0 0 0 20 0 1 0 12345 5521408 130", true, 42, 7, 9, 'S'},
      // A command name with blanks and a closing parenthesis.
      {"43 (a ) b) Z 1 43 43 0 -1 4194304 90 0 0 0 0 0 0 0 20 0 1 0 777 0 0", true, 43, 1, 43, 'Z'},
      {"44 (short) S 1 2 3", false, 0, 0, 0, '?'},
      {"x (bad) S 1 2 3 0 -1 4194304 90 0 0 0 0 0 0 0 20 0 1 0 1 0 0", false, 0, 0, 0, '?'},
      {"45 no-parens S 1 2 3 0 -1 4194304 90 0 0 0 0 0 0 0 20 0 1 0 1 0 0", false, 0, 0, 0, '?'},
  };
  for (const Case& tc : cases) {
    const std::optional<posix::ProcEntry> e = posix::ParseStat(tc.line);
    ASSERT_EQ(e.has_value(), tc.ok) << tc.line;
    if (!e) continue;
    EXPECT_EQ(e->Pid, tc.pid);
    EXPECT_EQ(e->Ppid, tc.ppid);
    EXPECT_EQ(e->Sid, tc.sid);
    EXPECT_EQ(e->State, tc.state);
  }
  EXPECT_EQ(posix::ParseStat(cases[0].line)->StartTime, 12345u);
}

#endif

}  // namespace
}  // namespace kovra::platform
