// One owner for one operating-system resource.
//
// `UniqueResource<Traits>` holds a single value (a Win32 HANDLE, a file
// descriptor, ...) and releases it exactly once: on reset(), on destruction,
// or never when the value was taken back with release(). Copying is deleted,
// moving hands the value over and leaves the source empty. Traits supply
// `Value`, `invalid()`, `valid(v)` and `close(v)`.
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

  UniqueResource() noexcept : v_(Traits::invalid()) {}
  explicit UniqueResource(Value v) noexcept : v_(v) {}
  ~UniqueResource() { reset(); }
  UniqueResource(UniqueResource&& other) noexcept : v_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;

  Value get() const noexcept { return v_; }
  bool valid() const noexcept { return Traits::valid(v_); }
  explicit operator bool() const noexcept { return valid(); }

  // Hands the value to the caller, who now owns it; this owner is empty.
  [[nodiscard]] Value release() noexcept { return std::exchange(v_, Traits::invalid()); }

  // Closes the held value (if any) and holds v instead.
  void reset(Value v = Traits::invalid()) noexcept {
    const Value old = std::exchange(v_, v);
    if (Traits::valid(old)) Traits::close(old);
  }

 private:
  Value v_;
};

#ifdef _WIN32
namespace win32 {
// CloseHandle that leaves GetLastError untouched.
void closeHandlePreservingError(void* handle) noexcept;
}  // namespace win32

struct Win32HandleTraits {
  using Value = void*;  // HANDLE
  static Value invalid() noexcept { return nullptr; }
  static bool valid(Value v) noexcept { return v != nullptr && v != reinterpret_cast<Value>(-1); }
  static void close(Value v) noexcept { win32::closeHandlePreservingError(v); }
};
using UniqueHandle = UniqueResource<Win32HandleTraits>;
#else
namespace posix {
// close() that leaves errno untouched; EINTR is not retried (Linux releases
// the descriptor even then, and a retry could close a reused number).
void closeFdPreservingErrno(int fd) noexcept;
}  // namespace posix

struct FdTraits {
  using Value = int;
  static Value invalid() noexcept { return -1; }
  static bool valid(Value v) noexcept { return v >= 0; }
  static void close(Value v) noexcept { posix::closeFdPreservingErrno(v); }
};
using UniqueFd = UniqueResource<FdTraits>;
#endif

}  // namespace kovra::platform
