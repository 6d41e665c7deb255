#include "platform/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/utf8.h"
#include "platform/win32/wide.h"

namespace kovra::platform {
namespace {

bool Invalid(HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }

// Whether the stream is usable, asked the way a file status query asks: the
// type first, and for anything but a pipe or a character device (console,
// NUL) the file information as well. A GUI program started from Explorer has
// null handles; one started with closed handles has stale ones.
bool QueryOk(HANDLE h) {
  if (Invalid(h)) return false;
  ::SetLastError(ERROR_SUCCESS);
  const DWORD type = ::GetFileType(h);
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != ERROR_SUCCESS) return false;
  if (type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR) return true;
  BY_HANDLE_FILE_INFORMATION info;
  return ::GetFileInformationByHandle(h, &info) != 0;
}

// Points one standard stream at the attached console: the Win32 standard
// handle, the C runtime's descriptor and its FILE stream.
void UseConsoleFor(DWORD which, int crtFd, FILE* stream) {
  HANDLE h = ::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  // The process's standard slot keeps this handle for the life of the process.
  ::SetStdHandle(which, h);

  // The C runtime gets its own duplicate: _dup2 copies it again into crtFd,
  // and closing the temporary descriptor must not close the standard handle.
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return;
  }
  const int tmp = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(dup), _O_WRONLY | _O_BINARY);
  if (tmp < 0) {
    ::CloseHandle(dup);
    return;
  }
  std::fflush(stream);
  ::_dup2(tmp, crtFd);
  ::_close(tmp);
  // Writes that failed before the console existed left the error flag set.
  std::clearerr(stream);
}

Error WriteAllFile(HANDLE h, std::string_view text) {
  while (!text.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(h, text.data(), chunk, &written, nullptr)) {
      const DWORD code = ::GetLastError();
      // The reader went away (ERROR_NO_DATA, ERROR_BROKEN_PIPE): nowhere to write, as without a stream.
      if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE) return {};
      return Win32Error(code, "WriteFile");
    }
    if (written == 0) return Win32Error(ERROR_WRITE_FAULT, "WriteFile");
    text.remove_prefix(written);
  }
  return {};
}

// Writes through WriteConsoleW. False when the handle turned out not to be a
// console (the first call failed before anything was written); `err` is set
// for a failure after that.
bool WriteAllConsole(HANDLE h, std::string_view text, Error& err) {
  // A console shows UTF-16; invalid bytes become U+FFFD rather than losing the line.
  const std::string valid = utf8::ToValid(text, "\xEF\xBF\xBD");
  Result<std::u16string> wide = ToUtf16(valid, NulPolicy::Allow);
  if (!wide) {
    err = wide.error();
    return true;
  }
  std::u16string_view rest = *wide;
  bool first = true;
  while (!rest.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
    DWORD written = 0;
    if (!::WriteConsoleW(h, rest.data(), chunk, &written, nullptr)) {
      if (first) return false;
      err = Win32Error(::GetLastError(), "WriteConsoleW");
      return true;
    }
    if (written == 0) {
      err = Win32Error(ERROR_WRITE_FAULT, "WriteConsoleW");
      return true;
    }
    first = false;
    rest.remove_prefix(written);
  }
  return true;
}

}  // namespace

void AttachParentConsole() {
  const bool outOk = QueryOk(::GetStdHandle(STD_OUTPUT_HANDLE));
  const bool errOk = QueryOk(::GetStdHandle(STD_ERROR_HANDLE));
  if (outOk && errOk) return;
  // ERROR_ACCESS_DENIED means this process is attached to a console already
  // (Wine attaches a GUI child to its console parent's console up front);
  // that console is the one to use, so it counts as attached.
  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) return;
  if (!outOk) UseConsoleFor(STD_OUTPUT_HANDLE, 1, stdout);
  if (!errOk) UseConsoleFor(STD_ERROR_HANDLE, 2, stderr);
}

Error WriteStd(StdStream stream, std::string_view text) {
  // Keep order with anything written through the C runtime.
  std::fflush(stream == StdStream::Output ? stdout : stderr);
  HANDLE h = ::GetStdHandle(stream == StdStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (Invalid(h)) return {};
  // A console handle opened write-only (as the attachment opens CONOUT$)
  // fails GetConsoleMode, which needs read access; so a character device is
  // tried as a console first, and NUL and the like fall back to WriteFile.
  if (!text.empty() && ::GetFileType(h) == FILE_TYPE_CHAR) {
    Error err;
    if (WriteAllConsole(h, text, err)) return err;
  }
  return WriteAllFile(h, text);
}

void ShowErrorBox(std::string_view title, std::string_view text) {
  // The box is often the program's last word before it exits: a bad byte in
  // it must not swallow the whole message.
  const std::wstring wtitle = win32::WideLossy(title);
  const std::wstring wtext = win32::WideLossy(text);
  ::MessageBoxW(nullptr, wtext.c_str(), wtitle.c_str(), MB_ICONERROR | MB_OK);
}

}  // namespace kovra::platform
