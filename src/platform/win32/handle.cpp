/*
 * Closes a Win32 handle without changing the thread's last-error code callers still read.
 */
#include "platform/handle.h"

#include <windows.h>

namespace kovra::platform::win32 {

void CloseHandlePreservingError(void* handle) noexcept {
  const DWORD saved = ::GetLastError();
  ::CloseHandle(handle);
  ::SetLastError(saved);
}

}  // namespace kovra::platform::win32
