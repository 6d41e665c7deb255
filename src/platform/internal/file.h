// The inside of a File, shared by the portable File methods (file.cpp) and
// the two halves that open files and do the I/O (posix/, win32/).
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/fs.h"

namespace kovra::platform::internal {

// A descriptor (POSIX) or HANDLE (Windows) held as an integer.
using NativeHandle = std::intptr_t;

struct FileState {
  // Shared by every I/O call for its duration, exclusive for close: close
  // waits for calls in flight, and no call starts on a released handle.
  std::shared_mutex mu;
  NativeHandle handle;  // guarded by mu; meaningless once closed
  bool closed = false;  // guarded by mu
  Error closeErr;       // guarded by mu; the first close's result
  const std::string name;
  const bool append;

  FileState(NativeHandle h, std::string n, bool a) : handle(h), name(std::move(n)), append(a) {}
};

struct FileAccess {
  static File make(NativeHandle handle, std::string name, bool append) {
    return File(std::make_unique<FileState>(handle, std::move(name), append));
  }
};

// The system calls behind File, one per half. Each returns the system's
// error naming the operation and `name`. Reads and writes may be partial; a
// read of 0 bytes means the end of the file.
Result<std::size_t> nativeRead(NativeHandle h, const std::string& name, std::span<std::uint8_t> buf);
Result<std::size_t> nativeWrite(NativeHandle h, const std::string& name, std::span<const std::uint8_t> data);
// A write at the end of the file, atomically (O_APPEND / the end-of-file
// offset of WriteFile), for files opened with OpenFlags::Append.
Result<std::size_t> nativeAppend(NativeHandle h, const std::string& name, std::span<const std::uint8_t> data);
Result<std::size_t> nativeReadAt(NativeHandle h, const std::string& name, std::span<std::uint8_t> buf,
                                 std::uint64_t offset);
Result<std::size_t> nativeWriteAt(NativeHandle h, const std::string& name, std::span<const std::uint8_t> data,
                                  std::uint64_t offset);
Result<std::int64_t> nativeSeek(NativeHandle h, const std::string& name, std::int64_t offset, int whence);
Result<FileInfo> nativeStat(NativeHandle h, const std::string& name);
Error nativeSync(NativeHandle h, const std::string& name);
Error nativeTruncate(NativeHandle h, const std::string& name, std::int64_t size);
Error nativeChmod(NativeHandle h, const std::string& name, std::uint32_t perm);
Error nativeClose(NativeHandle h, const std::string& name);

// The system's own "not a directory" error (ENOTDIR / ERROR_DIRECTORY).
Error notDirectoryError();

// Go's mode bits for a Windows entry from its attributes, its reparse tag
// (when FILE_ATTRIBUTE_REPARSE_POINT is set) and GetFileType's answer (1 disk,
// 2 character device, 3 pipe). Portable so that it is tested natively.
FileMode windowsMode(std::uint32_t attributes, std::uint32_t reparseTag, std::uint32_t fileType);

}  // namespace kovra::platform::internal
