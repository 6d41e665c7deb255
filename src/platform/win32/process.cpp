// Jobs on Windows: a job object with the kill-on-close limit; processes are
// created suspended inside it through the job list attribute, so there is no
// moment in which a process runs outside the job (assigning it after
// creation would leave one), and its descendants are born inside it too.
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/cmdline.h"
#include "platform/handle.h"
#include "platform/pipe.h"
#include "platform/pty.h"
#include "platform/win32/terminal_state.h"
#include "platform/win32/wide.h"

namespace kovra::platform {
namespace {

// Documented attribute values (ProcThreadAttributeValue of numbers 13 and 22,
// input): spelled out because MinGW declares them only for newer targets.
constexpr DWORD_PTR AttributeJobList = 0x2000D;       // PROC_THREAD_ATTRIBUTE_JOB_LIST
constexpr DWORD_PTR AttributePseudoConsole = 0x20016; // PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE
constexpr DWORD_PTR AttributeHandleList = 0x20002;    // PROC_THREAD_ATTRIBUTE_HANDLE_LIST
// How long dropping a never-resumed process waits for its end.
constexpr DWORD AbandonWaitMs = 5000;
// A kill polls the job's count this often.
constexpr auto KillPoll = std::chrono::milliseconds(10);
// Job process-list buffer: first size, growth floor and cap (bytes), tries.
constexpr std::size_t JobListFirstBytes = 2048;
constexpr std::size_t JobListGrowBytes = 8192;
constexpr std::size_t JobListMaxBytes = 65536;
constexpr int JobListTries = 4;
// One wait slice at most: the deadline is re-read after each.
constexpr long long MaxWaitSliceMs = 3600LL * 1000;

bool IsAbsolute(std::string_view p) {
  if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
      (p[2] == '\\' || p[2] == '/')) {
    return true;
  }
  return p.size() >= 3 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

// A process-thread attribute list. It refers to the values given to add()
// until CreateProcess has run, so it lives in one place and is not moved.
class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (initialized_) ::DeleteProcThreadAttributeList(List());
  }

  Error Init(DWORD count) {
    SIZE_T size = 0;
    if (::InitializeProcThreadAttributeList(nullptr, count, 0, &size)) {
      return Errorf("platform: InitializeProcThreadAttributeList unexpectedly succeeded without a buffer");
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return Win32Error(::GetLastError(), "InitializeProcThreadAttributeList(size)");
    }
    buffer_.assign((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    if (!::InitializeProcThreadAttributeList(List(), count, 0, &size)) {
      return Win32Error(::GetLastError(), "InitializeProcThreadAttributeList(buffer)");
    }
    initialized_ = true;
    return {};
  }

  // The job list attribute: an array of one job handle, kept here.
  Error AddJob(HANDLE job) {
    jobs_[0] = job;
    if (!::UpdateProcThreadAttribute(List(), 0, AttributeJobList, jobs_, sizeof jobs_, nullptr, nullptr)) {
      return Win32Error(::GetLastError(), "UpdateProcThreadAttribute(JOB_LIST)");
    }
    return {};
  }

  // The pseudo-console attribute: the console handle itself is the value.
  Error AddPseudoConsole(void* hpc) {
    if (!::UpdateProcThreadAttribute(List(), 0, AttributePseudoConsole, hpc, sizeof hpc, nullptr, nullptr)) {
      return Win32Error(::GetLastError(), "UpdateProcThreadAttribute(PSEUDOCONSOLE)");
    }
    return {};
  }

  // The handle list: with handle inheritance on, the child inherits these
  // and nothing else. Kept here, like the job list.
  Error AddHandles(HANDLE a, HANDLE b) {
    handles_[0] = a;
    handles_[1] = b;
    if (!::UpdateProcThreadAttribute(List(), 0, AttributeHandleList, handles_, sizeof handles_, nullptr, nullptr)) {
      return Win32Error(::GetLastError(), "UpdateProcThreadAttribute(HANDLE_LIST)");
    }
    return {};
  }

  LPPROC_THREAD_ATTRIBUTE_LIST List() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data()); }

 private:
  std::vector<std::uint64_t> buffer_;  // 8-byte aligned storage
  bool initialized_ = false;
  HANDLE jobs_[1] = {};
  HANDLE handles_[2] = {};
};

// Waits for h or the end of ctx: true when h is signalled (also when ctx has
// ended by then), false when ctx ended first.
Result<bool> WaitHandle(HANDLE h, const Context& ctx) {
  // The context's callback may fire after this returns, so it shares the
  // event's ownership.
  auto wake = std::make_shared<UniqueHandle>(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!*wake) return Fail(Win32Error(::GetLastError(), "CreateEventW"));
  AfterFunc reg = WhenDone(ctx, [wake] { ::SetEvent(wake->Get()); });
  const HANDLE handles[2] = {h, wake->Get()};
  for (;;) {
    DWORD timeout = INFINITE;
    if (const std::optional<MonoTime> deadline = ctx.Deadline()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      timeout = static_cast<DWORD>(std::clamp<long long>(left + 1, 0, MaxWaitSliceMs));
    }
    const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, timeout);
    if (r == WAIT_OBJECT_0) return true;
    if (r == WAIT_OBJECT_0 + 1 || r == WAIT_TIMEOUT) {
      if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0) return true;
      if (ctx.Done()) return false;
      continue;
    }
    return Fail(Win32Error(::GetLastError(), "WaitForMultipleObjects"));
  }
}

Result<int> ExitCodeOf(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return Fail(Win32Error(::GetLastError(), "GetExitCodeProcess"));
  return static_cast<int>(code);
}

Error CheckCommand(const Command& cmd) {
  if (!IsAbsolute(cmd.Program)) {
    return Errorf("platform: program path %q is not absolute: %w", cmd.Program, os::ErrInvalid);
  }
  if (!cmd.Dir.empty()) {
    Result<std::wstring> dir = win32::Wide(cmd.Dir);
    if (!dir) return dir.error();
    const DWORD attrs = ::GetFileAttributesW(dir->c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return Win32Error(::GetLastError(), "working directory " + cmd.Dir);
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return Win32Error(ERROR_DIRECTORY, "working directory " + cmd.Dir);
  }
  return {};
}

// What CreateProcessW needs, converted once.
struct WideCommand {
  std::wstring Program;
  std::vector<wchar_t> Line;  // CreateProcessW may write into it
  std::wstring Dir;
  std::vector<wchar_t> Env;   // empty: this process's environment
};

// The name of "NAME=value"; a leading '=' belongs to the name (the
// "=C:=C:\\dir" entries that keep a drive's current folder).
std::wstring_view EnvName(std::wstring_view entry) {
  const std::size_t eq = entry.find(L'=', 1);
  return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

bool EnvNameLess(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_LESS_THAN;
}

// This process's environment with the command's variables set on top, as
// the block CREATE_UNICODE_ENVIRONMENT expects: sorted by name without
// regard to case, each entry NUL-terminated, one more NUL at the end.
Result<std::vector<wchar_t>> EnvironmentBlock(const std::map<std::string, std::string>& env) {
  if (Error err = internal::CheckEnvironment(env)) return Fail(err);
  std::vector<std::wstring> overrides;
  for (const auto& [name, value] : env) {
    Result<std::wstring> entry = win32::Wide(name + "=" + value);
    if (!entry) return Fail(Errorf("platform: encode environment variable %q: %w", name, entry.error()));
    overrides.push_back(std::move(*entry));
  }
  std::vector<std::wstring> entries;
  wchar_t* current = ::GetEnvironmentStringsW();
  if (current == nullptr) return Fail(Win32Error(::GetLastError(), "GetEnvironmentStringsW"));
  for (const wchar_t* e = current; *e != L'\0'; e += std::wcslen(e) + 1) {
    const std::wstring_view entry(e);
    const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const std::wstring& o) {
      const std::wstring_view a = EnvName(entry), b = EnvName(o);
      return !EnvNameLess(a, b) && !EnvNameLess(b, a);
    });
    if (!replaced) entries.emplace_back(entry);
  }
  ::FreeEnvironmentStringsW(current);
  entries.insert(entries.end(), overrides.begin(), overrides.end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) { return EnvNameLess(EnvName(a), EnvName(b)); });
  std::vector<wchar_t> block;
  for (const std::wstring& entry : entries) {
    block.insert(block.end(), entry.begin(), entry.end());
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}
Result<WideCommand> MakeWideCommand(const Command& cmd) {
  Result<std::string> line = WindowsCommandLine(cmd.Program, cmd.Args);
  if (!line) return Fail(line.error());
  WideCommand w;
  Result<std::wstring> program = win32::Wide(cmd.Program);
  if (!program) return Fail(Errorf("platform: encode program name: %w", program.error()));
  Result<std::wstring> wline = win32::Wide(*line);
  if (!wline) return Fail(Errorf("platform: encode command line: %w", wline.error()));
  Result<std::wstring> dir = win32::Wide(cmd.Dir);
  if (!dir) return Fail(Errorf("platform: encode working directory: %w", dir.error()));
  w.Program = std::move(*program);
  w.Line.assign(wline->begin(), wline->end());
  w.Line.push_back(L'\0');
  w.Dir = std::move(*dir);
  if (!cmd.Env.empty()) {
    Result<std::vector<wchar_t>> env = EnvironmentBlock(cmd.Env);
    if (!env) return Fail(env.error());
    w.Env = std::move(*env);
  }
  return w;
}

}  // namespace

namespace internal {

struct ProcessState {
  UniqueHandle Process;
  DWORD Pid = 0;
};

struct SuspendedState {
  UniqueHandle Process;
  UniqueHandle Thread;
  DWORD Pid = 0;
};

struct JobState {
  // Shared by calls that use the handle, exclusive for closing it: a call
  // never uses a handle value that close() has given back to the system.
  std::shared_mutex Mu;
  UniqueHandle Job;  // guarded by mu
};

}  // namespace internal

// ---- Process ----
// Its moves and lifetime are portable (platform/process.cpp).

ProcessId Process::Pid() const { return s_ ? s_->Pid : 0; }

Result<int> Process::Wait(const Context& ctx) const {
  if (!s_) return Fail(ErrNoProcess);
  Result<bool> done = WaitHandle(s_->Process.Get(), ctx);
  if (!done) return Fail(done.error());
  if (!*done) return Fail(ctx.Err());
  return ExitCodeOf(s_->Process.Get());
}

Result<std::optional<int>> Process::ExitCode() const {
  if (!s_) return Fail(ErrNoProcess);
  const DWORD r = ::WaitForSingleObject(s_->Process.Get(), 0);
  if (r == WAIT_TIMEOUT) return std::optional<int>();
  if (r != WAIT_OBJECT_0) return Fail(Win32Error(::GetLastError(), "WaitForSingleObject"));
  Result<int> code = ExitCodeOf(s_->Process.Get());
  if (!code) return Fail(code.error());
  return std::optional<int>(*code);
}

Error Process::Terminate() const {
  if (!s_) return ErrNoProcess;
  if (::TerminateProcess(s_->Process.Get(), 1)) return {};
  const DWORD err = ::GetLastError();
  // Terminating a process that has ended is refused; it is not a failure.
  if (::WaitForSingleObject(s_->Process.Get(), 0) == WAIT_OBJECT_0) return {};
  return Win32Error(err, "TerminateProcess");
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
ProcessId SuspendedProcess::Pid() const { return s_ ? s_->Pid : 0; }

void SuspendedProcess::Abandon() {
  if (!s_) return;
  std::unique_ptr<internal::SuspendedState> s = std::move(s_);
  ::TerminateProcess(s->Process.Get(), 1);
  ::WaitForSingleObject(s->Process.Get(), AbandonWaitMs);
}

Result<Process> SuspendedProcess::Resume(const Context& ctx) {
  (void)ctx;  // resuming a thread does not wait
  if (!s_) return Fail(ErrNoProcess);
  if (::ResumeThread(s_->Thread.Get()) == static_cast<DWORD>(-1)) {
    Error err = Win32Error(::GetLastError(), "ResumeThread");
    Abandon();
    return Fail(err);
  }
  std::unique_ptr<internal::SuspendedState> s = std::move(s_);
  auto ps = std::make_shared<internal::ProcessState>();
  ps->Process = std::move(s->Process);
  ps->Pid = s->Pid;
  return Process(std::move(ps));
}

// ---- Job ----
// Its moves, lifetime and start() are portable (platform/process.cpp).

Result<Job> Job::Create() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return Fail(Win32Error(::GetLastError(), "CreateJobObjectW"));
  // Without security attributes it is not inheritable already; said again so
  // that no later change of the call can hand the job to a child.
  if (!::SetHandleInformation(job.Get(), HANDLE_FLAG_INHERIT, 0)) {
    return Fail(Win32Error(::GetLastError(), "SetHandleInformation(job)"));
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return Fail(Win32Error(::GetLastError(), "SetInformationJobObject(KILL_ON_JOB_CLOSE)"));
  }
  auto s = std::make_shared<internal::JobState>();
  s->Job = std::move(job);
  return Job(std::move(s));
}

Result<SuspendedProcess> Job::CreateSuspended(const Command& cmd, const StartOptions& options) const {
  if (!s_) return Fail(ErrJobClosed);
  if (Error err = CheckCommand(cmd)) return Fail(err);
  Result<WideCommand> w = MakeWideCommand(cmd);
  if (!w) return Fail(w.error());

  internal::TerminalState* term = options.Terminal ? options.Terminal->State() : nullptr;
  if (options.Terminal && !term) return Fail(ErrTerminalClosed);
  // The console handle is used only under its lock; held until the child is
  // attached, so closing the console cannot pull it away meanwhile.
  std::unique_lock<std::mutex> termLock;
  if (term) {
    termLock = std::unique_lock(term->Mu);
    if (term->Closed || term->Hpc == nullptr) return Fail(ErrTerminalClosed);
    if (term->Attached) return Fail(ErrTerminalInUse);
  }

  std::shared_lock jobLock(s_->Mu);
  if (!s_->Job) return Fail(ErrJobClosed);
  const bool pipes = options.Pipes != nullptr;
  if (pipes && (!options.Pipes->ChildRead || !options.Pipes->ChildWrite)) {
    return Fail(Errorf("platform: the child's pipe ends are closed: %w", os::ErrInvalid));
  }
  AttributeList attrs;
  if (Error err = attrs.Init(1 + (term ? 1 : 0) + (pipes ? 1 : 0))) return Fail(err);
  if (Error err = attrs.AddJob(s_->Job.Get())) return Fail(err);
  if (term) {
    if (Error err = attrs.AddPseudoConsole(term->Hpc)) return Fail(err);
  }
  if (pipes) {
    if (Error err = attrs.AddHandles(options.Pipes->ChildRead.Get(), options.Pipes->ChildWrite.Get())) {
      return Fail(err);
    }
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = attrs.List();
  DWORD flags = CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  if (options.Console == ConsolePolicy::None) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  // No handle is inherited but the pipe ends: inheritance is on only when the
  // handle list names them, and then the list is all the child gets (other
  // inheritable handles of this process, if any, stay out).
  if (!w->Env.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessW(w->Program.c_str(), w->Line.data(), nullptr, nullptr, pipes ? TRUE : FALSE, flags,
                        w->Env.empty() ? nullptr : w->Env.data(), w->Dir.empty() ? nullptr : w->Dir.c_str(),
                        &si.StartupInfo, &pi)) {
    return Fail(Win32Error(::GetLastError(), "CreateProcessW"));
  }
  if (term) term->Attached = true;
  auto s = std::make_unique<internal::SuspendedState>();
  s->Process.Reset(pi.hProcess);
  s->Thread.Reset(pi.hThread);
  s->Pid = pi.dwProcessId;
  return SuspendedProcess(std::move(s));
}

namespace {

Result<bool> IsProcessInJob(internal::JobState& job, HANDLE process) {
  std::shared_lock lock(job.Mu);
  if (!job.Job) return Fail(ErrJobClosed);
  BOOL in = FALSE;
  if (!::IsProcessInJob(process, job.Job.Get(), &in)) return Fail(Win32Error(::GetLastError(), "IsProcessInJob"));
  return in != FALSE;
}

}  // namespace

Result<bool> Job::Contains(const Process& p) const {
  if (!s_) return Fail(ErrJobClosed);
  if (!p.s_) return Fail(ErrNoProcess);
  return IsProcessInJob(*s_, p.s_->Process.Get());
}

Result<bool> Job::Contains(const SuspendedProcess& p) const {
  if (!s_) return Fail(ErrJobClosed);
  if (!p.s_) return Fail(ErrNoProcess);
  return IsProcessInJob(*s_, p.s_->Process.Get());
}

Result<std::size_t> Job::ActiveCount() const {
  if (!s_) return Fail(ErrJobClosed);
  std::shared_lock lock(s_->Mu);
  if (!s_->Job) return Fail(ErrJobClosed);
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(s_->Job.Get(), JobObjectBasicAccountingInformation, &info, sizeof info,
                                   nullptr)) {
    return Fail(Win32Error(::GetLastError(), "QueryInformationJobObject(accounting)"));
  }
  return static_cast<std::size_t>(info.ActiveProcesses);
}

Result<std::vector<ProcessId>> Job::ProcessIds() const {
  if (!s_) return Fail(ErrJobClosed);
  std::shared_lock lock(s_->Mu);
  if (!s_->Job) return Fail(ErrJobClosed);
  std::size_t bytes = JobListFirstBytes;
  for (int attempt = 0; attempt < JobListTries; ++attempt) {
    std::vector<std::uint64_t> buf((bytes + 7) / 8);  // ULONG_PTR-aligned
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buf.data());
    const bool ok = ::QueryInformationJobObject(s_->Job.Get(), JobObjectBasicProcessIdList, list,
                                                static_cast<DWORD>(buf.size() * 8), nullptr);
    if (!ok && ::GetLastError() != ERROR_MORE_DATA) {
      return Fail(Win32Error(::GetLastError(), "QueryInformationJobObject(process list)"));
    }
    // Complete when every assigned process is listed (the list can also come
    // back short without an error when processes joined meanwhile).
    if (ok && list->NumberOfProcessIdsInList >= list->NumberOfAssignedProcesses) {
      const std::size_t capacity =
          (buf.size() * 8 - offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList)) / sizeof(ULONG_PTR);
      const std::size_t n = std::min<std::size_t>(list->NumberOfProcessIdsInList, capacity);
      std::vector<ProcessId> ids;
      for (std::size_t i = 0; i < n; ++i) ids.push_back(static_cast<ProcessId>(list->ProcessIdList[i]));
      std::sort(ids.begin(), ids.end());
      return ids;
    }
    const std::size_t next = std::max(bytes * 2, JobListGrowBytes);
    if (next > JobListMaxBytes) return Fail(Errorf("platform: job process list is too large"));
    bytes = next;
  }
  return Fail(Errorf("platform: job process list could not be sized"));
}

Error Job::Terminate() const {
  if (!s_) return ErrJobClosed;
  std::shared_lock lock(s_->Mu);
  if (!s_->Job) return ErrJobClosed;
  if (!::TerminateJobObject(s_->Job.Get(), 1)) return Win32Error(::GetLastError(), "TerminateJobObject");
  return {};
}

Error Job::Kill(const Context& ctx) const {
  for (;;) {
    // Again on every round: a process being created while the job was
    // terminated may join after it.
    Error termErr = Terminate();
    Result<std::size_t> active = ActiveCount();
    if (!active) return errors::Join(active.error(), termErr);
    if (*active == 0) return {};
    if (ctx.WaitFor(KillPoll)) {
      Error err = Errorf("%w: %d process(es) still active", ErrNotProvenGone, *active);
      return errors::Join(err, termErr, ctx.Err());
    }
  }
}

void Job::Close() {
  if (!s_) return;
  // Waits for calls that are using the handle; later ones see it closed.
  std::unique_lock lock(s_->Mu);
  // Closing the last handle ends every process left (kill on close).
  s_->Job.Reset();
}

// ---- LaunchDetached ----

Error LaunchDetached(const Command& cmd) {
  if (Error err = CheckCommand(cmd)) return err;
  Result<WideCommand> w = MakeWideCommand(cmd);
  if (!w) return w.error();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(w->Program.c_str(), w->Line.data(), nullptr, nullptr, FALSE,
                        w->Env.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT, w->Env.empty() ? nullptr : w->Env.data(),
                        w->Dir.empty() ? nullptr : w->Dir.c_str(), &si, &pi)) {
    return Win32Error(::GetLastError(), "CreateProcessW");
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace kovra::platform
