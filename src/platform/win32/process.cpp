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

bool isAbsolute(std::string_view p) {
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
    if (initialized_) ::DeleteProcThreadAttributeList(list());
  }

  Error init(DWORD count) {
    SIZE_T size = 0;
    if (::InitializeProcThreadAttributeList(nullptr, count, 0, &size)) {
      return errorf("platform: InitializeProcThreadAttributeList unexpectedly succeeded without a buffer");
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return win32Error(::GetLastError(), "InitializeProcThreadAttributeList(size)");
    }
    buffer_.assign((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    if (!::InitializeProcThreadAttributeList(list(), count, 0, &size)) {
      return win32Error(::GetLastError(), "InitializeProcThreadAttributeList(buffer)");
    }
    initialized_ = true;
    return {};
  }

  // The job list attribute: an array of one job handle, kept here.
  Error addJob(HANDLE job) {
    jobs_[0] = job;
    if (!::UpdateProcThreadAttribute(list(), 0, AttributeJobList, jobs_, sizeof jobs_, nullptr, nullptr)) {
      return win32Error(::GetLastError(), "UpdateProcThreadAttribute(JOB_LIST)");
    }
    return {};
  }

  // The pseudo-console attribute: the console handle itself is the value.
  Error addPseudoConsole(void* hpc) {
    if (!::UpdateProcThreadAttribute(list(), 0, AttributePseudoConsole, hpc, sizeof hpc, nullptr, nullptr)) {
      return win32Error(::GetLastError(), "UpdateProcThreadAttribute(PSEUDOCONSOLE)");
    }
    return {};
  }

  // The handle list: with handle inheritance on, the child inherits these
  // and nothing else. Kept here, like the job list.
  Error addHandles(HANDLE a, HANDLE b) {
    handles_[0] = a;
    handles_[1] = b;
    if (!::UpdateProcThreadAttribute(list(), 0, AttributeHandleList, handles_, sizeof handles_, nullptr, nullptr)) {
      return win32Error(::GetLastError(), "UpdateProcThreadAttribute(HANDLE_LIST)");
    }
    return {};
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data()); }

 private:
  std::vector<std::uint64_t> buffer_;  // 8-byte aligned storage
  bool initialized_ = false;
  HANDLE jobs_[1] = {};
  HANDLE handles_[2] = {};
};

// Waits for h or the end of ctx: true when h is signalled (also when ctx has
// ended by then), false when ctx ended first.
Result<bool> waitHandle(HANDLE h, const Context& ctx) {
  // The context's callback may fire after this returns, so it shares the
  // event's ownership.
  auto wake = std::make_shared<UniqueHandle>(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!*wake) return fail(win32Error(::GetLastError(), "CreateEventW"));
  AfterFunc reg = afterFunc(ctx, [wake] { ::SetEvent(wake->get()); });
  const HANDLE handles[2] = {h, wake->get()};
  for (;;) {
    DWORD timeout = INFINITE;
    if (const std::optional<MonoTime> deadline = ctx.deadline()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      timeout = static_cast<DWORD>(std::clamp<long long>(left + 1, 0, MaxWaitSliceMs));
    }
    const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, timeout);
    if (r == WAIT_OBJECT_0) return true;
    if (r == WAIT_OBJECT_0 + 1 || r == WAIT_TIMEOUT) {
      if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0) return true;
      if (ctx.done()) return false;
      continue;
    }
    return fail(win32Error(::GetLastError(), "WaitForMultipleObjects"));
  }
}

Result<int> exitCodeOf(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return fail(win32Error(::GetLastError(), "GetExitCodeProcess"));
  return static_cast<int>(code);
}

Error checkCommand(const Command& cmd) {
  if (!isAbsolute(cmd.program)) {
    return errorf("platform: program path %q is not absolute: %w", cmd.program, os::ErrInvalid);
  }
  if (!cmd.dir.empty()) {
    Result<std::wstring> dir = win32::wide(cmd.dir);
    if (!dir) return dir.error();
    const DWORD attrs = ::GetFileAttributesW(dir->c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return win32Error(::GetLastError(), "working directory " + cmd.dir);
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return win32Error(ERROR_DIRECTORY, "working directory " + cmd.dir);
  }
  return {};
}

// What CreateProcessW needs, converted once.
struct WideCommand {
  std::wstring program;
  std::vector<wchar_t> line;  // CreateProcessW may write into it
  std::wstring dir;
  std::vector<wchar_t> env;   // empty: this process's environment
};

// The name of "NAME=value"; a leading '=' belongs to the name (the
// "=C:=C:\\dir" entries that keep a drive's current folder).
std::wstring_view envName(std::wstring_view entry) {
  const std::size_t eq = entry.find(L'=', 1);
  return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

bool envNameLess(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_LESS_THAN;
}

// This process's environment with the command's variables set on top, as
// the block CREATE_UNICODE_ENVIRONMENT expects: sorted by name without
// regard to case, each entry NUL-terminated, one more NUL at the end.
Result<std::vector<wchar_t>> environmentBlock(const std::map<std::string, std::string>& env) {
  std::vector<std::wstring> overrides;
  for (const auto& [name, value] : env) {
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return fail(errorf("platform: environment variable %q is not a valid name=value pair: %w", name,
                         os::ErrInvalid));
    }
    Result<std::wstring> entry = win32::wide(name + "=" + value);
    if (!entry) return fail(errorf("platform: encode environment variable %q: %w", name, entry.error()));
    overrides.push_back(std::move(*entry));
  }
  std::vector<std::wstring> entries;
  wchar_t* current = ::GetEnvironmentStringsW();
  if (current == nullptr) return fail(win32Error(::GetLastError(), "GetEnvironmentStringsW"));
  for (const wchar_t* e = current; *e != L'\0'; e += std::wcslen(e) + 1) {
    const std::wstring_view entry(e);
    const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const std::wstring& o) {
      const std::wstring_view a = envName(entry), b = envName(o);
      return !envNameLess(a, b) && !envNameLess(b, a);
    });
    if (!replaced) entries.emplace_back(entry);
  }
  ::FreeEnvironmentStringsW(current);
  entries.insert(entries.end(), overrides.begin(), overrides.end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) { return envNameLess(envName(a), envName(b)); });
  std::vector<wchar_t> block;
  for (const std::wstring& entry : entries) {
    block.insert(block.end(), entry.begin(), entry.end());
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}
Result<WideCommand> wideCommand(const Command& cmd) {
  Result<std::string> line = windowsCommandLine(cmd.program, cmd.args);
  if (!line) return fail(line.error());
  WideCommand w;
  Result<std::wstring> program = win32::wide(cmd.program);
  if (!program) return fail(errorf("platform: encode program name: %w", program.error()));
  Result<std::wstring> wline = win32::wide(*line);
  if (!wline) return fail(errorf("platform: encode command line: %w", wline.error()));
  Result<std::wstring> dir = win32::wide(cmd.dir);
  if (!dir) return fail(errorf("platform: encode working directory: %w", dir.error()));
  w.program = std::move(*program);
  w.line.assign(wline->begin(), wline->end());
  w.line.push_back(L'\0');
  w.dir = std::move(*dir);
  if (!cmd.env.empty()) {
    Result<std::vector<wchar_t>> env = environmentBlock(cmd.env);
    if (!env) return fail(env.error());
    w.env = std::move(*env);
  }
  return w;
}

}  // namespace

namespace internal {

struct ProcessState {
  UniqueHandle process;
  DWORD pid = 0;
};

struct SuspendedState {
  UniqueHandle process;
  UniqueHandle thread;
  DWORD pid = 0;
};

struct JobState {
  // Shared by calls that use the handle, exclusive for closing it: a call
  // never uses a handle value that close() has given back to the system.
  std::shared_mutex mu;
  UniqueHandle job;  // guarded by mu
};

}  // namespace internal

// ---- Process ----
// Its moves and lifetime are portable (platform/process.cpp).

ProcessId Process::pid() const { return s_ ? s_->pid : 0; }

Result<int> Process::wait(const Context& ctx) const {
  if (!s_) return fail(ErrNoProcess);
  Result<bool> done = waitHandle(s_->process.get(), ctx);
  if (!done) return fail(done.error());
  if (!*done) return fail(ctx.err());
  return exitCodeOf(s_->process.get());
}

Result<std::optional<int>> Process::exitCode() const {
  if (!s_) return fail(ErrNoProcess);
  const DWORD r = ::WaitForSingleObject(s_->process.get(), 0);
  if (r == WAIT_TIMEOUT) return std::optional<int>();
  if (r != WAIT_OBJECT_0) return fail(win32Error(::GetLastError(), "WaitForSingleObject"));
  Result<int> code = exitCodeOf(s_->process.get());
  if (!code) return fail(code.error());
  return std::optional<int>(*code);
}

Error Process::terminate() const {
  if (!s_) return ErrNoProcess;
  if (::TerminateProcess(s_->process.get(), 1)) return {};
  const DWORD err = ::GetLastError();
  // Terminating a process that has ended is refused; it is not a failure.
  if (::WaitForSingleObject(s_->process.get(), 0) == WAIT_OBJECT_0) return {};
  return win32Error(err, "TerminateProcess");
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
ProcessId SuspendedProcess::pid() const { return s_ ? s_->pid : 0; }

void SuspendedProcess::abandon() {
  if (!s_) return;
  std::unique_ptr<internal::SuspendedState> s = std::move(s_);
  ::TerminateProcess(s->process.get(), 1);
  ::WaitForSingleObject(s->process.get(), AbandonWaitMs);
}

Result<Process> SuspendedProcess::resume(const Context& ctx) {
  (void)ctx;  // resuming a thread does not wait
  if (!s_) return fail(ErrNoProcess);
  if (::ResumeThread(s_->thread.get()) == static_cast<DWORD>(-1)) {
    Error err = win32Error(::GetLastError(), "ResumeThread");
    abandon();
    return fail(err);
  }
  std::unique_ptr<internal::SuspendedState> s = std::move(s_);
  auto ps = std::make_shared<internal::ProcessState>();
  ps->process = std::move(s->process);
  ps->pid = s->pid;
  return Process(std::move(ps));
}

// ---- Job ----
// Its moves, lifetime and start() are portable (platform/process.cpp).

Result<Job> Job::create() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(win32Error(::GetLastError(), "CreateJobObjectW"));
  // Without security attributes it is not inheritable already; said again so
  // that no later change of the call can hand the job to a child.
  if (!::SetHandleInformation(job.get(), HANDLE_FLAG_INHERIT, 0)) {
    return fail(win32Error(::GetLastError(), "SetHandleInformation(job)"));
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return fail(win32Error(::GetLastError(), "SetInformationJobObject(KILL_ON_JOB_CLOSE)"));
  }
  auto s = std::make_shared<internal::JobState>();
  s->job = std::move(job);
  return Job(std::move(s));
}

Result<SuspendedProcess> Job::createSuspended(const Command& cmd, const StartOptions& options) const {
  if (!s_) return fail(ErrJobClosed);
  if (Error err = checkCommand(cmd)) return fail(err);
  Result<WideCommand> w = wideCommand(cmd);
  if (!w) return fail(w.error());

  internal::TerminalState* term = options.terminal ? options.terminal->state() : nullptr;
  if (options.terminal && !term) return fail(ErrTerminalClosed);
  // The console handle is used only under its lock; held until the child is
  // attached, so closing the console cannot pull it away meanwhile.
  std::unique_lock<std::mutex> termLock;
  if (term) {
    termLock = std::unique_lock(term->mu);
    if (term->closed || term->hpc == nullptr) return fail(ErrTerminalClosed);
    if (term->attached) return fail(ErrTerminalInUse);
  }

  std::shared_lock jobLock(s_->mu);
  if (!s_->job) return fail(ErrJobClosed);
  const bool pipes = options.pipes != nullptr;
  if (pipes && (!options.pipes->childRead || !options.pipes->childWrite)) {
    return fail(errorf("platform: the child's pipe ends are closed: %w", os::ErrInvalid));
  }
  AttributeList attrs;
  if (Error err = attrs.init(1 + (term ? 1 : 0) + (pipes ? 1 : 0))) return fail(err);
  if (Error err = attrs.addJob(s_->job.get())) return fail(err);
  if (term) {
    if (Error err = attrs.addPseudoConsole(term->hpc)) return fail(err);
  }
  if (pipes) {
    if (Error err = attrs.addHandles(options.pipes->childRead.get(), options.pipes->childWrite.get())) {
      return fail(err);
    }
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = attrs.list();
  DWORD flags = CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  if (options.console == ConsolePolicy::None) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  // No handle is inherited but the pipe ends: inheritance is on only when the
  // handle list names them, and then the list is all the child gets (other
  // inheritable handles of this process, if any, stay out).
  if (!w->env.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessW(w->program.c_str(), w->line.data(), nullptr, nullptr, pipes ? TRUE : FALSE, flags,
                        w->env.empty() ? nullptr : w->env.data(), w->dir.empty() ? nullptr : w->dir.c_str(),
                        &si.StartupInfo, &pi)) {
    return fail(win32Error(::GetLastError(), "CreateProcessW"));
  }
  if (term) term->attached = true;
  auto s = std::make_unique<internal::SuspendedState>();
  s->process.reset(pi.hProcess);
  s->thread.reset(pi.hThread);
  s->pid = pi.dwProcessId;
  return SuspendedProcess(std::move(s));
}

namespace {

Result<bool> isProcessInJob(internal::JobState& job, HANDLE process) {
  std::shared_lock lock(job.mu);
  if (!job.job) return fail(ErrJobClosed);
  BOOL in = FALSE;
  if (!::IsProcessInJob(process, job.job.get(), &in)) return fail(win32Error(::GetLastError(), "IsProcessInJob"));
  return in != FALSE;
}

}  // namespace

Result<bool> Job::contains(const Process& p) const {
  if (!s_) return fail(ErrJobClosed);
  if (!p.s_) return fail(ErrNoProcess);
  return isProcessInJob(*s_, p.s_->process.get());
}

Result<bool> Job::contains(const SuspendedProcess& p) const {
  if (!s_) return fail(ErrJobClosed);
  if (!p.s_) return fail(ErrNoProcess);
  return isProcessInJob(*s_, p.s_->process.get());
}

Result<std::size_t> Job::activeCount() const {
  if (!s_) return fail(ErrJobClosed);
  std::shared_lock lock(s_->mu);
  if (!s_->job) return fail(ErrJobClosed);
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(s_->job.get(), JobObjectBasicAccountingInformation, &info, sizeof info,
                                   nullptr)) {
    return fail(win32Error(::GetLastError(), "QueryInformationJobObject(accounting)"));
  }
  return static_cast<std::size_t>(info.ActiveProcesses);
}

Result<std::vector<ProcessId>> Job::processIds() const {
  if (!s_) return fail(ErrJobClosed);
  std::shared_lock lock(s_->mu);
  if (!s_->job) return fail(ErrJobClosed);
  std::size_t bytes = JobListFirstBytes;
  for (int attempt = 0; attempt < JobListTries; ++attempt) {
    std::vector<std::uint64_t> buf((bytes + 7) / 8);  // ULONG_PTR-aligned
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buf.data());
    const bool ok = ::QueryInformationJobObject(s_->job.get(), JobObjectBasicProcessIdList, list,
                                                static_cast<DWORD>(buf.size() * 8), nullptr);
    if (!ok && ::GetLastError() != ERROR_MORE_DATA) {
      return fail(win32Error(::GetLastError(), "QueryInformationJobObject(process list)"));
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
    if (next > JobListMaxBytes) return fail(errorf("platform: job process list is too large"));
    bytes = next;
  }
  return fail(errorf("platform: job process list could not be sized"));
}

Error Job::terminate() const {
  if (!s_) return ErrJobClosed;
  std::shared_lock lock(s_->mu);
  if (!s_->job) return ErrJobClosed;
  if (!::TerminateJobObject(s_->job.get(), 1)) return win32Error(::GetLastError(), "TerminateJobObject");
  return {};
}

Error Job::kill(const Context& ctx) const {
  for (;;) {
    // Again on every round: a process being created while the job was
    // terminated may join after it.
    Error termErr = terminate();
    Result<std::size_t> active = activeCount();
    if (!active) return errors::join(active.error(), termErr);
    if (*active == 0) return {};
    if (ctx.waitFor(KillPoll)) {
      Error err = errorf("%w: %d process(es) still active", ErrNotProvenGone, *active);
      return errors::join(err, termErr, ctx.err());
    }
  }
}

void Job::close() {
  if (!s_) return;
  // Waits for calls that are using the handle; later ones see it closed.
  std::unique_lock lock(s_->mu);
  // Closing the last handle ends every process left (kill on close).
  s_->job.reset();
}

// ---- launchDetached ----

Error launchDetached(const Command& cmd) {
  if (Error err = checkCommand(cmd)) return err;
  Result<WideCommand> w = wideCommand(cmd);
  if (!w) return w.error();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(w->program.c_str(), w->line.data(), nullptr, nullptr, FALSE,
                        w->env.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT, w->env.empty() ? nullptr : w->env.data(),
                        w->dir.empty() ? nullptr : w->dir.c_str(), &si, &pi)) {
    return win32Error(::GetLastError(), "CreateProcessW");
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace kovra::platform
