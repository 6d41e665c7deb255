/*
 * Turns a path into an absolute, cleaned UTF-8 path by having Windows resolve it in UTF-16 and
 * converting the answer back; an empty path is resolved as ".".
 */
#include <windows.h>

#include <string>

#include "base/format.h"
#include "platform/filepath.h"
#include "platform/win32/wide.h"

namespace kovra::platform::filepath {

Result<std::string> Abs(std::string_view path) {
  // GetFullPathNameW knows each drive's current folder ("D:x"), which no
  // lexical rule can.
  Result<std::wstring> wpath = win32::Wide(path.empty() ? std::string_view(".") : path);
  if (!wpath) return Fail(Errorf("abs %q: %w", path, wpath.error()));
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(wpath->c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return Fail(Win32Error(GetLastError(), "abs " + std::string(path)));
    // A large enough buffer gets the length without the terminating NUL; a short one gets the size
    // needed including it. Example: a 300-character result in a 260-slot buffer returns 301, the
    // buffer grows to 301, and the second call returns 300.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  Result<std::string> out = win32::Narrow(buf);
  if (!out) return Fail(Errorf("abs %q: %w", path, out.error()));
  return Clean(*out);
}

}  // namespace kovra::platform::filepath
