// The Windows pseudo-console's state, shared by pty.cpp and process.cpp.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>

#include "base/error.h"
#include "platform/handle.h"
#include "platform/pty.h"

namespace kovra::platform::internal {

struct TerminalState {
  UniqueHandle InputWrite;  // what we write reaches the console as keyboard input
  UniqueHandle OutputRead;  // the console's rendered output (VT)

  std::mutex Mu;          // guards hpc and attached: the console handle is used only under it
  void* Hpc = nullptr;    // HPCON; null once closing began
  bool Attached = false;
  std::atomic<bool> Closed{false};
};

}  // namespace kovra::platform::internal

namespace kovra::platform::win32 {

// The pseudo-console functions of kernel32, looked up once at run time:
// MinGW's headers do not declare them, and a static import would keep the
// program from starting on a system without them. Types follow the
// documented signatures.
struct PseudoConsoleApi {
  using CreateFn = HRESULT(WINAPI*)(COORD size, HANDLE input, HANDLE output, DWORD flags, void** console);
  using ResizeFn = HRESULT(WINAPI*)(void* console, COORD size);
  using CloseFn = void(WINAPI*)(void* console);
  CreateFn Create = nullptr;
  ResizeFn Resize = nullptr;
  CloseFn Close = nullptr;
};

// ErrPseudoConsoleUnavailable (wrapped, naming the missing function) when a
// function is missing.
Result<const PseudoConsoleApi*> LoadPseudoConsoleApi();

}  // namespace kovra::platform::win32
