// One owner for one operating-system resource.
//
// `UniqueResource<Traits>` holds a single value (a Win32 HANDLE, a file
// descriptor, ...) and releases it exactly once: on reset(), on destruction,
// or never when the value was taken back with release(). Copying is deleted,
// moving hands the value over and leaves the source empty. Traits supply
// `Value`, `Invalid()`, `Valid(v)` and `Close(v)`.
//
// Aliases: `UniqueHandle` (Windows: null and INVALID_HANDLE_VALUE are both
// "no handle"; closing preserves the thread's last-error value, so a failure
// path may close what it acquired before reading GetLastError) and
// `UniqueFd` (POSIX: negative is "no descriptor").
//
// Thread-safety: like a plain value; one owner at a time.
#pragma once

#include <utility>

namespace kovra::platform {

template <typename Traits>
class UniqueResource {
 public:
  using Value = typename Traits::Value;

  UniqueResource() noexcept : v_(Traits::Invalid()) {}
  explicit UniqueResource(Value v) noexcept : v_(v) {}
  ~UniqueResource() { Reset(); }
  UniqueResource(UniqueResource&& other) noexcept : v_(other.Release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;

  Value Get() const noexcept { return v_; }
  bool Valid() const noexcept { return Traits::Valid(v_); }
  explicit operator bool() const noexcept { return Valid(); }

  // Hands the value to the caller, who now owns it; this owner is empty.
  [[nodiscard]] Value Release() noexcept { return std::exchange(v_, Traits::Invalid()); }

  // Closes the held value (if any) and holds v instead.
  void Reset(Value v = Traits::Invalid()) noexcept {
    const Value old = std::exchange(v_, v);
    if (Traits::Valid(old)) Traits::Close(old);
  }

 private:
  Value v_;
};

#ifdef _WIN32
namespace win32 {
// CloseHandle that leaves GetLastError untouched.
void CloseHandlePreservingError(void* handle) noexcept;
}  // namespace win32

struct Win32HandleTraits {
  using Value = void*;  // HANDLE
  static Value Invalid() noexcept { return nullptr; }
  static bool Valid(Value v) noexcept { return v != nullptr && v != reinterpret_cast<Value>(-1); }
  static void Close(Value v) noexcept { win32::CloseHandlePreservingError(v); }
};
using UniqueHandle = UniqueResource<Win32HandleTraits>;
#else
namespace posix {
// close() that leaves errno untouched; EINTR is not retried (Linux releases
// the descriptor even then, and a retry could close a reused number).
void CloseFdPreservingErrno(int fd) noexcept;
}  // namespace posix

struct FdTraits {
  using Value = int;
  static Value Invalid() noexcept { return -1; }
  static bool Valid(Value v) noexcept { return v >= 0; }
  static void Close(Value v) noexcept { posix::CloseFdPreservingErrno(v); }
};
using UniqueFd = UniqueResource<FdTraits>;
#endif

}  // namespace kovra::platform
