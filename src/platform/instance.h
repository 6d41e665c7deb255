// A named, system-wide lock: the single-instance guard of the program.
//
// Windows: a named mutex (CreateMutexW, default security, not initially
// owned). Holding it means holding an open handle to it; whoever creates the
// name second gets a handle to the existing mutex and ERROR_ALREADY_EXISTS.
//
// POSIX: a lock file held with an exclusive, non-blocking flock(). The file
// lives in the user's runtime folder ($XDG_RUNTIME_DIR, which is per user and
// per login like the Windows "Local\" namespace) or, when that is unset, in
// the temporary folder with the user id in the name so that users do not
// meet. Its name is the mutex name with every character outside
// [A-Za-z0-9._-] replaced by '_', plus ".lock". The lock dies with the
// descriptor, so a crashed holder never leaves the name taken; the file
// itself is left behind on purpose (removing it would race a new holder).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/handle.h"

namespace kovra::platform {

// Owner of one open named-mutex handle (Windows) or lock-file descriptor
// (POSIX). Move-only; closing gives the name up (for the last holder).
class NamedMutex {
 public:
  NamedMutex() = default;
  NamedMutex(NamedMutex&& other) noexcept = default;
  NamedMutex& operator=(NamedMutex&& other) noexcept = default;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // True while a handle is held.
  bool Valid() const { return held_.Valid(); }
  explicit operator bool() const { return Valid(); }
  // Closes the handle; idempotent.
  void Close() { held_.Reset(); }

 private:
#ifdef _WIN32
  explicit NamedMutex(void* handle) : held_(handle) {}
  UniqueHandle held_;
#else
  explicit NamedMutex(int fd) : held_(fd) {}
  UniqueFd held_;  // the lock file, locked or not
#endif
  friend struct CreatedMutex CreateNamedMutex(std::u16string_view name);
};

// What creating the name gave back. Shaped like the Win32 call on purpose: it
// can return a handle AND an error at once (a handle to somebody else's mutex
// with ERROR_ALREADY_EXISTS; POSIX: the lock file's descriptor when the lock
// is held elsewhere). The caller decides what to keep; `mutex` closes itself
// when dropped.
struct CreatedMutex {
  NamedMutex Mutex;
  Error Err;
};

// Creates (or opens) the named mutex and, on POSIX, tries to take the lock.
// `name` is UTF-16 because the caller converts it first and reports a bad
// name as its own failure. Never blocks.
CreatedMutex CreateNamedMutex(std::u16string_view name);

// True when err (from CreateNamedMutex) says the name is already held by
// another holder: ERROR_ALREADY_EXISTS (183) on Windows, EWOULDBLOCK from
// flock() on POSIX.
bool IsAlreadyExists(const Error& err);

}  // namespace kovra::platform
