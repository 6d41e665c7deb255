// Test helper (Windows): plays a command prompt for a GUI child. It gets a
// console of its own, starts the program given on its command line the way
// Explorer would (no standard handles, nothing inherited), waits for it, and
// writes what the child left on the console's screen, as UTF-8, to the file
// given first. Exits with the child's exit code (250 when it could not run).
//
// Usage: console_parent OUTFILE PROGRAM [ARGS...]
//
// A helper process rather than the test itself: freeing and replacing the
// console would cut the test program off from its own output under Wine.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "platform/utf16.h"

namespace {

constexpr int CannotRun = 250;

std::string utf8(std::wstring_view w) {
  return kovra::platform::ToUtf8Lossy(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3) return CannotRun;
  const std::wstring outFile = argv[1];

  // The rest of our own command line, unchanged, is the child's.
  std::wstring cmd = ::GetCommandLineW();
  {
    // Skip our program name and OUTFILE, as CommandLineToArgvW split them.
    int skipped = 0;
    std::size_t i = 0;
    while (skipped < 2 && i < cmd.size()) {
      while (i < cmd.size() && (cmd[i] == L' ' || cmd[i] == L'\t')) ++i;
      bool quoted = false;
      while (i < cmd.size() && (quoted || (cmd[i] != L' ' && cmd[i] != L'\t'))) {
        if (cmd[i] == L'"') quoted = !quoted;
        ++i;
      }
      ++skipped;
    }
    while (i < cmd.size() && (cmd[i] == L' ' || cmd[i] == L'\t')) ++i;
    cmd = cmd.substr(i);
  }

  ::FreeConsole();
  if (!::AllocConsole()) return CannotRun;
  HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  if (screen == INVALID_HANDLE_VALUE) return CannotRun;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(screen, &info)) return CannotRun;
  const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(std::min<SHORT>(info.dwSize.Y, 10));
  DWORD n = 0;
  ::FillConsoleOutputCharacterW(screen, L' ', cells, COORD{0, 0}, &n);
  ::SetConsoleCursorPosition(screen, COORD{0, 0});

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;  // explicitly none; otherwise the child gets copies of ours
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(argv[2], cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return CannotRun;
  }
  DWORD code = CannotRun;
  if (::WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(pi.hProcess, &code);
  } else {
    ::TerminateProcess(pi.hProcess, CannotRun);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);

  // The screen's rows concatenated (a long line wraps onto the next row),
  // trailing blanks dropped.
  std::wstring rows(cells, L'\0');
  if (!::ReadConsoleOutputCharacterW(screen, rows.data(), cells, COORD{0, 0}, &n)) return CannotRun;
  rows.resize(n);
  rows.erase(rows.find_last_not_of(L' ') + 1);
  std::ofstream(outFile.c_str(), std::ios::binary) << utf8(rows);
  ::LocalFree(argv);
  return static_cast<int>(code);
}
