/*
 * Answers process-level questions on Windows: the command-line arguments, environment variables,
 * the host name and several well-known folders. Each function calls a wide-character Win32 API
 * and, where the API can report that its buffer was too small, grows the buffer and calls again.
 * The UTF-16 result is then turned into UTF-8, either strictly through Narrow or lossily through
 * ToUtf8Lossy. Trailing separators are trimmed, but a three-unit root such as "C:\" is left as it
 * is.
 */
#include "platform/system.h"

#include <windows.h>
// After windows.h:
#include <shellapi.h>
#include <shlobj.h>

#include "base/format.h"
#include "platform/utf16.h"
#include "platform/win32/wide.h"

namespace kovra::platform {
namespace {

// Longest path the system hands out (long-path aware), in UTF-16 units.
constexpr DWORD MaxPathUnits = 32768;

}  // namespace

std::vector<std::string> ProcessArgs(int argc, char** argv) {
  int n = 0;
  // The wide command line is parsed again instead of using argv, so characters outside the ANSI
  // code page survive. Both branches skip index 0, the program name.
  LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> args;
  if (wargv == nullptr) {
    // Only when out of memory; the ANSI arguments are better than none.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return args;
  }
  // A lossy conversion, so an argument that is not valid UTF-16 still gives an entry instead of an
  // error.
  for (int i = 1; i < n; ++i) args.push_back(ToUtf8Lossy(win32::U16(wargv[i])));
  ::LocalFree(wargv);
  return args;
}

std::optional<std::string> LookupEnv(std::string_view name) {
  const Result<std::wstring> wname = win32::Wide(name);
  // A name that cannot be converted, or an empty name, is reported as unset.
  if (!wname || wname->empty()) return std::nullopt;
  std::wstring buf(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      // 0 is both "unset" and "set to the empty text"; the last error tells.
      if (::GetLastError() != ERROR_SUCCESS) return std::nullopt;
      return std::string();
    }
    // On success n is the length without the NUL; when the buffer is too small, n is the size
    // needed. Example: a 100-character value first returns 101, the buffer grows to 101, and the
    // second call returns 100.
    if (n < buf.size()) {
      buf.resize(n);
      Result<std::string> value = win32::Narrow(buf);
      // A value that is not valid UTF-16 is reported as unset, the same as a missing variable.
      if (!value) return std::nullopt;
      return *value;
    }
    buf.resize(n);  // n counts the terminating NUL here
  }
}

Error SetEnv(std::string_view name, const std::optional<std::string>& value) {
  const Result<std::wstring> wname = win32::Wide(name);
  if (!wname) return wname.error();
  std::wstring wvalue;
  if (value) {
    Result<std::wstring> w = win32::Wide(*value);
    if (!w) return w.error();
    wvalue = std::move(*w);
  }
  if (!::SetEnvironmentVariableW(wname->c_str(), value ? wvalue.c_str() : nullptr)) {
    return Win32Error(::GetLastError(), "SetEnvironmentVariableW");
  }
  return {};
}

Result<std::string> ComputerName() {
  DWORD n = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  // The sizing call fails by design; only a zero size means a real error. After the second call n
  // drops to the length without the NUL, which the resize uses.
  if (n == 0) return Fail(Win32Error(::GetLastError(), "GetComputerNameExW"));
  std::wstring buf(n, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) {
    return Fail(Win32Error(::GetLastError(), "GetComputerNameExW"));
  }
  buf.resize(n);
  return win32::Narrow(buf);
}

std::string TempDirPath() {
  std::wstring buf(MAX_PATH + 1, L'\0');
  DWORD n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  // When the path does not fit, GetTempPathW returns the size needed instead of the length. If it
  // still fails after one retry, the result is an empty string.
  if (n > buf.size()) {
    buf.resize(n);
    n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  }
  if (n == 0 || n > buf.size()) return std::string();
  buf.resize(n);
  // "C:\Temp\" -> "C:\Temp", but "C:\" stays a root.
  if (buf.size() > 3 && (buf.back() == L'\\' || buf.back() == L'/')) buf.pop_back();
  return ToUtf8Lossy(win32::U16(buf));
}

Result<std::string> UserStateDir() {
  PWSTR raw = nullptr;
  // KF_FLAG_DONT_VERIFY returns the path even if the folder does not exist yet. The Free guard
  // releases raw on every return path.
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, &raw);
  struct Free {
    PWSTR P;
    ~Free() { ::CoTaskMemFree(P); }
  } freed{raw};
  if (FAILED(hr) || raw == nullptr) {
    return Fail(Errorf("platform: no per-user state folder: %w", Win32Error(static_cast<unsigned long>(hr))));
  }
  std::wstring dir(raw);
  if (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return ToUtf8Lossy(win32::U16(dir));
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(Win32Error(::GetLastError(), "GetModuleFileNameW"));
    // A result that fills the whole buffer may have been cut short. The buffer doubles from 260 to
    // 520 and so on, up to 32768 units, and the call fails once the limit is reached.
    if (n < buf.size()) {
      buf.resize(n);
      return win32::Narrow(buf);
    }
    // Truncated: the result filled the whole buffer.
    if (buf.size() >= MaxPathUnits) return Fail(Win32Error(ERROR_INSUFFICIENT_BUFFER, "GetModuleFileNameW"));
    buf.resize(std::min<std::size_t>(buf.size() * 2, MaxPathUnits));
  }
}

Result<std::string> SystemDirectory() {
  constexpr UINT firstTryUnits = 260;
  // Caps the retries at three, so a size that keeps changing cannot loop forever.
  constexpr int maxCalls = 3;
  std::wstring buf(firstTryUnits, L'\0');
  for (int call = 0;; ++call) {
    if (call == maxCalls) return Fail(Errorf("platform: system directory path did not fit"));
    const UINT n = ::GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
    if (n == 0) return Fail(Win32Error(::GetLastError(), "GetSystemDirectoryW"));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    // Too small: n is the size needed, terminating NUL included.
    if (n > MaxPathUnits) return Fail(Errorf("platform: system directory path is too long"));
    buf.assign(static_cast<std::size_t>(n) + 1, L'\0');
  }
  while (buf.size() > 3 && (buf.back() == L'\\' || buf.back() == L'/')) buf.pop_back();
  // The path must begin with a drive root ("X:\") or with the "\\" of a UNC path.
  const bool drive = buf.size() >= 3 && buf[1] == L':' && (buf[2] == L'\\' || buf[2] == L'/');
  const bool unc = buf.size() >= 3 && buf[0] == L'\\' && buf[1] == L'\\';
  if (!drive && !unc) return Fail(Errorf("platform: system directory is not absolute"));
  return win32::Narrow(buf);
}

}  // namespace kovra::platform
