#include "child_process.h"

#include <algorithm>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include "platform/utf16.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace kovra::testing {

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  auto quote = [](const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes are literal unless a quote follows; then each is doubled
      // and the quote escaped.
      out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      out.push_back(c);
    }
    out.append(backslashes * 2, '\\');  // before the closing quote
    out.push_back('"');
    return out;
  };
  std::string line = quote(program);
  for (const auto& arg : args) {
    line += ' ';
    line += quote(arg);
  }
  return line;
}

#ifdef _WIN32

namespace {
std::wstring wide(const std::string& s) {
  const std::u16string u = platform::toUtf16(s, platform::NulPolicy::Allow).value();
  return std::wstring(u.begin(), u.end());
}

void drain(HANDLE h, std::string* out) {
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out->append(buf, n);
}
}  // namespace

ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout, const WhileRunning& whileRunning) {
  ChildResult r;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  ::CreatePipe(&outRead, &outWrite, &inherit, 0);
  ::CreatePipe(&errRead, &errWrite, &inherit, 0);
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = wide(windowsCommandLine(program, args));
  const std::wstring app = wide(program);
  const BOOL started = ::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  const DWORD startCode = ::GetLastError();
  ::CloseHandle(outWrite);
  ::CloseHandle(errWrite);
  ::CloseHandle(nul);
  if (!started) {
    // Appended, not `"..." + string`: g++ 12 warns falsely (-Wrestrict) on that form.
    r.startError = "CreateProcessW failed: ";
    r.startError += std::to_string(startCode);
    ::CloseHandle(outRead);
    ::CloseHandle(errRead);
    return r;
  }
  std::thread errReader(drain, errRead, &r.err);
  std::thread outReader(drain, outRead, &r.out);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT) {
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timedOut = true;
      break;
    }
    if (whileRunning) whileRunning(pi.dwProcessId);
  }
  if (r.timedOut) {
    ::TerminateProcess(pi.hProcess, 255);
    ::WaitForSingleObject(pi.hProcess, 5000);
  }
  DWORD code = 0;
  if (!r.timedOut && ::GetExitCodeProcess(pi.hProcess, &code)) r.exitCode = static_cast<int>(code);
  outReader.join();
  errReader.join();
  ::CloseHandle(outRead);
  ::CloseHandle(errRead);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return r;
}

#else

ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout, const WhileRunning& whileRunning) {
  ChildResult r;
  int out[2], err[2], execFailed[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(execFailed, O_CLOEXEC) != 0) {
    r.startError = std::strerror(errno);
    return r;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(program.c_str(), argv.data());
    const int code = errno;
    (void)!::write(execFailed[1], &code, sizeof code);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(execFailed[1]);
  int code = 0;
  if (pid < 0 || ::read(execFailed[0], &code, sizeof code) == static_cast<ssize_t>(sizeof code)) {
    r.startError = std::strerror(pid < 0 ? errno : code);
  }
  ::close(execFailed[0]);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0 && pid > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const int slice = static_cast<int>(std::min<long long>(left.count(), 50));
    const int ready = ::poll(fds, 2, slice);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0 && whileRunning) whileRunning(static_cast<unsigned long>(pid));
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  if (pid > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!r.timedOut && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  }
  return r;
}

#endif

}  // namespace kovra::testing
