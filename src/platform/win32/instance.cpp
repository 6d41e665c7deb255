#include "platform/instance.h"

#include <windows.h>

#include "platform/utf16.h"

namespace kovra::platform {

CreatedMutex CreateNamedMutex(std::u16string_view name) {
  CreatedMutex out;
  if (name.find(u'\0') != std::u16string_view::npos) {
    out.Err = ErrTextHasNul;
    return out;
  }
  const std::wstring w(name.begin(), name.end());
  // CreateMutexW leaves the last error alone on a plain success; clear it so
  // that a stale code is not mistaken for "already exists".
  ::SetLastError(ERROR_SUCCESS);
  HANDLE h = ::CreateMutexW(nullptr, FALSE, w.c_str());
  const DWORD code = ::GetLastError();
  if (h != nullptr) out.Mutex = NamedMutex(h);
  if (h == nullptr || code == ERROR_ALREADY_EXISTS) {
    out.Err = Win32Error(code != ERROR_SUCCESS ? code : ERROR_INVALID_HANDLE, "CreateMutexW");
  }
  return out;
}

bool IsAlreadyExists(const Error& err) {
  const SystemError* sys = errors::As<SystemError>(err);
  return sys != nullptr && sys->CodeDomain == SystemError::Domain::Win32 && sys->Code == ERROR_ALREADY_EXISTS;
}

}  // namespace kovra::platform
