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
  std::shared_mutex Mu;
  NativeHandle Handle;  // guarded by mu; meaningless once closed
  bool Closed = false;  // guarded by mu
  Error CloseErr;       // guarded by mu; the first close's result
  const std::string Name;
  const bool Append;

  FileState(NativeHandle h, std::string n, bool a) : Handle(h), Name(std::move(n)), Append(a) {}
};

struct FileAccess {
  static File Make(NativeHandle handle, std::string name, bool append) {
    return File(std::make_unique<FileState>(handle, std::move(name), append));
  }
};

// The system calls behind File, one per half. Each returns the system's
// error naming the operation and `name`. Reads and writes may be partial; a
// read of 0 bytes means the end of the file.
Result<std::size_t> NativeRead(NativeHandle h, const std::string& name, std::span<std::uint8_t> buf);
Result<std::size_t> NativeWrite(NativeHandle h, const std::string& name, std::span<const std::uint8_t> data);
// A write at the end of the file, atomically (O_APPEND / the end-of-file
// offset of WriteFile), for files opened with OpenFlags::Append.
Result<std::size_t> NativeAppend(NativeHandle h, const std::string& name, std::span<const std::uint8_t> data);
Result<std::size_t> NativeReadAt(NativeHandle h, const std::string& name, std::span<std::uint8_t> buf,
                                 std::uint64_t offset);
Result<std::size_t> NativeWriteAt(NativeHandle h, const std::string& name, std::span<const std::uint8_t> data,
                                  std::uint64_t offset);
Result<std::int64_t> NativeSeek(NativeHandle h, const std::string& name, std::int64_t offset, int whence);
Result<FileInfo> NativeStat(NativeHandle h, const std::string& name);
Error NativeSync(NativeHandle h, const std::string& name);
Error NativeTruncate(NativeHandle h, const std::string& name, std::int64_t size);
Error NativeChmod(NativeHandle h, const std::string& name, std::uint32_t perm);
Error NativeClose(NativeHandle h, const std::string& name);

// The system's own "not a directory" error (ENOTDIR / ERROR_DIRECTORY).
Error NotDirectoryError();

// Go's mode bits for a Windows entry from its attributes, its reparse tag
// (when FILE_ATTRIBUTE_REPARSE_POINT is set) and GetFileType's answer (1 disk,
// 2 character device, 3 pipe). Portable so that it is tested natively.
FileMode WindowsMode(std::uint32_t attributes, std::uint32_t reparseTag, std::uint32_t fileType);

}  // namespace kovra::platform::internal
