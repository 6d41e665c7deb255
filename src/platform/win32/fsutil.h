// Helpers shared by the Win32 file and Root code.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/handle.h"

namespace kovra::platform::win32 {

// The one handle owner of the platform layer (handle.h: null and
// INVALID_HANDLE_VALUE both mean none), under the name the Win32 file code
// has always used.
using UniqueHandle = platform::UniqueHandle;

// GetLastError() as an error "<op> <name>: <text>".
inline Error LastError(std::string_view op, std::string_view name) {
  return Win32Error(GetLastError(), std::string(op) + " " + std::string(name));
}

// Everything FileInfo holds, read from an open handle (which needs
// FILE_READ_ATTRIBUTES).
Result<FileInfo> InfoFromHandle(HANDLE h, std::string name, std::string_view label);

// Whether the open entry is a reparse point (link, junction, ...).
Result<bool> IsReparsePoint(HANDLE h, std::string_view label);

// The entries of the folder open as `dir` (which needs FILE_LIST_DIRECTORY),
// from the listing itself, sorted by name. Names that cannot be written as
// UTF-8 (unpaired surrogates) are left out: they could not be named back.
Result<std::vector<FileInfo>> ListFolder(HANDLE dir, std::string_view label);

// Sets the file's size (FILE_END_OF_FILE_INFO).
Error SetSize(HANDLE h, std::int64_t size, std::string_view label);

// Runs a replacing move until it succeeds, fails for another reason than a
// held target, or ReplaceRetryLimit has passed. `move` returns 0 or the Win32
// error code. A folder source is never retried: a folder cannot replace
// anything, so "access denied" there is final.
DWORD RetryWhileTargetHeld(bool sourceIsFolder, const auto& move) {
  DWORD code = move();
  if (code == 0 || sourceIsFolder) return code;
  const auto until = std::chrono::steady_clock::now() + ReplaceRetryLimit;
  DWORD pauseMs = 5;
  // ERROR_ACCESS_DENIED / ERROR_SHARING_VIOLATION: a reader (a scanner, an
  // indexer, the old program's own image loader) has the target open without
  // sharing deletion; it usually lets go within milliseconds.
  while ((code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) &&
         std::chrono::steady_clock::now() < until) {
    Sleep(pauseMs);
    pauseMs = pauseMs < 100 ? pauseMs * 2 : 100;
    code = move();
  }
  return code;
}

}  // namespace kovra::platform::win32
