// Files and folders by path on POSIX, and the system calls behind File.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/internal/file.h"
#include "platform/posix/fsutil.h"
#include "platform/rooted.h"

namespace kovra::platform {
namespace posix {

// Builds the mode from the nine permission bits plus one type flag chosen from the file type (a
// character device gets both Device and CharDevice, a regular file gets none), then adds setuid,
// setgid and sticky; for example st_mode 0104755, a regular setuid file with 0755, gives 0755 |
// Setuid.
FileInfo InfoFromStat(const struct stat& st, std::string name) {
  std::uint32_t m = st.st_mode & 0777;
  switch (st.st_mode & S_IFMT) {
    case S_IFBLK:
      m |= FileMode::Device;
      break;
    case S_IFCHR:
      m |= FileMode::Device | FileMode::CharDevice;
      break;
    case S_IFDIR:
      m |= FileMode::Dir;
      break;
    case S_IFIFO:
      m |= FileMode::NamedPipe;
      break;
    case S_IFLNK:
      m |= FileMode::Symlink;
      break;
    case S_IFSOCK:
      m |= FileMode::Socket;
      break;
    default:
      break;
  }
  if (st.st_mode & S_ISUID) m |= FileMode::Setuid;
  if (st.st_mode & S_ISGID) m |= FileMode::Setgid;
  if (st.st_mode & S_ISVTX) m |= FileMode::Sticky;
  FileInfo info;
  info.Name = std::move(name);
  info.Size = static_cast<std::int64_t>(st.st_size);
  info.Mode = FileMode(m);
  // The modification time keeps its nanoseconds, and Id pairs device and inode, so hard links of
  // one file share it.
  info.ModTime = FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info.Id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  info.Links = static_cast<std::uint64_t>(st.st_nlink);
  return info;
}

Result<File> OpenChecked(int dirFd, const char* name, OpenFlags flags, std::uint32_t perm, bool noFollow,
                         const std::string& label) {
  // O_NONBLOCK is only for the open itself, so a FIFO cannot stall it; it is cleared again once
  // the type is known. O_NOCTTY keeps a terminal from becoming the controlling one.
  int oflags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // The low two bits of OpenFlags pick the access mode: 1 read, 2 write, 3 both; 0 names no mode
  // and is refused.
  switch (static_cast<unsigned>(flags) & 3u) {
    case 1:
      oflags |= O_RDONLY;
      break;
    case 2:
      oflags |= O_WRONLY;
      break;
    case 3:
      oflags |= O_RDWR;
      break;
    default:
      return Fail(Errorf("open %s: no access mode: %w", label, os::ErrInvalid));
  }
  const bool append = HasFlag(flags, OpenFlags::Append);
  const bool exclusive = HasFlag(flags, OpenFlags::Create | OpenFlags::Exclusive);
  if (append) oflags |= O_APPEND;
  if (HasFlag(flags, OpenFlags::Create)) oflags |= O_CREAT;
  if (exclusive) oflags |= O_EXCL;
  if (HasFlag(flags, OpenFlags::Truncate)) oflags |= O_TRUNC;
  if (noFollow) oflags |= O_NOFOLLOW;
  // Look first: a device must not even see an open() (some act on it), and
  // a link is named as such. An exclusive create needs no look, since it
  // fails on anything that is there.
  if (!exclusive) {
    struct stat pre;
    // A failed look is not an error here: a missing name or a bad path is reported by the open
    // below.
    if (::fstatat(dirFd, name, &pre, noFollow ? AT_SYMLINK_NOFOLLOW : 0) == 0) {
      if (noFollow && S_ISLNK(pre.st_mode)) return Fail(Errorf("open %s: %w", label, ErrLinkNotFollowed));
      if (IrregularType(pre.st_mode)) return Fail(Errorf("open %s: %w", label, ErrIrregularFile));
    }
  }
  int fd;
  do {
    // perm is cut to 07777 and only matters when O_CREAT makes a new file; the umask still limits
    // it.
    fd = ::openat(dirFd, name, oflags, static_cast<mode_t>(perm & 07777));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // With O_NOFOLLOW a link as the last element makes openat fail with ELOOP; this turns that
    // into the same error the look above gives.
    if (errno == ELOOP && noFollow) return Fail(Errorf("open %s: %w", label, ErrLinkNotFollowed));
    return Fail(LastError("open", label));
  }
  // From here the descriptor is closed on every early return, until Release hands it to the File.
  UniqueFd owned(fd);
  // Look again at what was opened: whatever was swapped in after the first
  // look is closed unused (O_NONBLOCK kept a FIFO from blocking the open).
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(LastError("open", label));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Fail(Errorf("open %s: %w", label, ErrIrregularFile));
  const int fl = ::fcntl(fd, F_GETFL);
  // Blocking mode is restored so that later reads and writes wait normally; if either fcntl fails
  // the file is closed and the error returned.
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return Fail(LastError("open", label));
  // The File keeps the label for its messages and whether it was opened for append.
  return internal::FileAccess::Make(owned.Release(), label, append);
}

// Takes over fd: if fdopendir fails, fd is still owned here and closed on return; on success the
// DIR owns it and Closer closes it on every way out.
Result<std::vector<FileInfo>> ListFolder(UniqueFd fd, const std::string& label) {
  DIR* dir = ::fdopendir(fd.Get());
  if (!dir) return Fail(LastError("readdir", label));
  (void)fd.Release();  // the DIR owns it now
  struct Closer {
    DIR* D;
    ~Closer() { ::closedir(D); }
  } closer{dir};
  std::vector<FileInfo> out;
  for (;;) {
    // errno is cleared before each readdir because a null result means both end of folder and
    // failure; only a set errno tells them apart.
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (!ent) {
      if (errno != 0) return Fail(LastError("readdir", label));
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Each entry is looked at through the folder's own descriptor and without following links, so
    // a link is listed as a link and names resolve in this folder even if its path has changed.
    if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      return Fail(LastError("lstat", filepath::Join(label, name)));
    }
    out.push_back(InfoFromStat(st, std::string(name)));
  }
  // Sorted by the bytes of the name, so the result does not depend on the order the file system
  // returns.
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace posix

namespace internal {
namespace {

// Each read or write asks for at most 1 GiB; with a 3 GiB buffer one call moves at most 1 GiB and
// returns that short count.
constexpr std::size_t MaxIo = std::size_t{1} << 30;  // bytes per call; the kernel caps near 2 GiB

}  // namespace

// Returns the count of one read, 0 at end of file; only EINTR is retried, so the count may be
// smaller than buf.
Result<std::size_t> NativeRead(NativeHandle h, const std::string& name, std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(h), buf.data(), std::min(buf.size(), MaxIo));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(posix::LastError("read", name));
  }
}

// One write of at most MaxIo bytes; a short count is returned as it is, for the caller to continue
// from.
Result<std::size_t> NativeWrite(NativeHandle h, const std::string& name, std::span<const std::uint8_t> data) {
  for (;;) {
    const ssize_t n = ::write(static_cast<int>(h), data.data(), std::min(data.size(), MaxIo));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(posix::LastError("write", name));
  }
}

Result<std::size_t> NativeAppend(NativeHandle h, const std::string& name, std::span<const std::uint8_t> data) {
  return NativeWrite(h, name, data);  // the descriptor has O_APPEND
}

Result<std::size_t> NativeReadAt(NativeHandle h, const std::string& name, std::span<std::uint8_t> buf,
                                 std::uint64_t offset) {
  // An offset above INT64_MAX would turn negative as off_t, so it is refused before the call.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return Fail(Errorf("read %s: %w", name, os::ErrInvalid));
  for (;;) {
    const ssize_t n =
        ::pread(static_cast<int>(h), buf.data(), std::min(buf.size(), MaxIo), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(posix::LastError("read", name));
  }
}

Result<std::size_t> NativeWriteAt(NativeHandle h, const std::string& name, std::span<const std::uint8_t> data,
                                  std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return Fail(Errorf("write %s: %w", name, os::ErrInvalid));
  for (;;) {
    const ssize_t n =
        ::pwrite(static_cast<int>(h), data.data(), std::min(data.size(), MaxIo), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(posix::LastError("write", name));
  }
}

// whence 0, 1 and 2 select SEEK_SET, SEEK_CUR and SEEK_END; the result is the new position from
// the start of the file.
Result<std::int64_t> NativeSeek(NativeHandle h, const std::string& name, std::int64_t offset, int whence) {
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  const off_t pos = ::lseek(static_cast<int>(h), static_cast<off_t>(offset), kWhence[whence]);
  if (pos < 0) return Fail(posix::LastError("seek", name));
  return static_cast<std::int64_t>(pos);
}

Result<FileInfo> NativeStat(NativeHandle h, const std::string& name) {
  struct stat st;
  if (::fstat(static_cast<int>(h), &st) != 0) return Fail(posix::LastError("stat", name));
  // The name in the result is the last element of the label.
  return posix::InfoFromStat(st, filepath::Base(name));
}

Error NativeSync(NativeHandle h, const std::string& name) {
  // Retried only on EINTR; any other failure is reported at once.
  while (::fsync(static_cast<int>(h)) != 0) {
    if (errno != EINTR) return posix::LastError("sync", name);
  }
  return {};
}

Error NativeTruncate(NativeHandle h, const std::string& name, std::int64_t size) {
  while (::ftruncate(static_cast<int>(h), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return posix::LastError("truncate", name);
  }
  return {};
}

Error NativeChmod(NativeHandle h, const std::string& name, std::uint32_t perm) {
  // Only the low twelve bits (permissions, setuid, setgid, sticky) reach fchmod.
  if (::fchmod(static_cast<int>(h), static_cast<mode_t>(perm & 07777)) != 0) return posix::LastError("chmod", name);
  return {};
}

Error NativeClose(NativeHandle h, const std::string& name) {
  // Linux releases the descriptor even when close reports EINTR; retrying
  // could close somebody else's.
  if (::close(static_cast<int>(h)) != 0 && errno != EINTR) return posix::LastError("close", name);
  return {};
}

// A bare ENOTDIR error, with no operation or name attached.
Error NotDirectoryError() { return ErrnoError(ENOTDIR); }

}  // namespace internal

namespace {

// The path as a C string; a NUL inside would silently cut it short.
Result<std::string> CPath(std::string_view op, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail(Errorf("%s %q: %w", op, path, os::ErrInvalid));
  return std::string(path);
}

}  // namespace

// A path is opened relative to the working folder (AT_FDCWD) with links followed; the checked copy
// doubles as the label.
Result<File> OpenFile(std::string_view path, OpenFlags flags, std::uint32_t perm) {
  Result<std::string> p = CPath("open", path);
  if (!p) return Fail(p.error());
  return posix::OpenChecked(AT_FDCWD, p->c_str(), flags, perm, false, *p);
}

// stat follows links, so a link reports its target; Lstat below reports the link itself.
Result<FileInfo> Stat(std::string_view path) {
  Result<std::string> p = CPath("stat", path);
  if (!p) return Fail(p.error());
  struct stat st;
  if (::stat(p->c_str(), &st) != 0) return Fail(posix::LastError("stat", *p));
  return posix::InfoFromStat(st, filepath::Base(*p));
}

Result<FileInfo> Lstat(std::string_view path) {
  Result<std::string> p = CPath("lstat", path);
  if (!p) return Fail(p.error());
  struct stat st;
  if (::lstat(p->c_str(), &st) != 0) return Fail(posix::LastError("lstat", *p));
  return posix::InfoFromStat(st, filepath::Base(*p));
}

// Accepts only a real folder, not a link to one, owned by the effective user and not writable by
// group or others; each refusal wraps ErrFolderNotPrivate with its reason, and lstat keeps a link
// from passing as its target.
Error CheckPrivateFolder(std::string_view path) {
  Result<std::string> p = CPath("lstat", path);
  if (!p) return p.error();
  struct stat st;
  if (::lstat(p->c_str(), &st) != 0) return posix::LastError("lstat", *p);
  if (S_ISLNK(st.st_mode)) return Errorf("%w: %s is a link", ErrFolderNotPrivate, *p);
  if (!S_ISDIR(st.st_mode)) return Errorf("%w: %s is not a folder", ErrFolderNotPrivate, *p);
  if (st.st_uid != ::geteuid()) {
    return Errorf("%w: %s is owned by another user (uid %d, not %d)", ErrFolderNotPrivate, *p,
                  static_cast<long long>(st.st_uid), static_cast<long long>(::geteuid()));
  }
  // Read and search by others are allowed, only write is refused: mode 0755 passes, 0775 and 0757
  // fail.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Errorf("%w: %s is writable by group or others (%s)", ErrFolderNotPrivate, *p,
                  posix::InfoFromStat(st, "").Mode.String());
  }
  return {};
}

Error Rename(std::string_view from, std::string_view to) {
  Result<std::string> f = CPath("rename", from);
  if (!f) return f.error();
  Result<std::string> t = CPath("rename", to);
  if (!t) return t.error();
  // The error names both paths, separated by a space.
  if (::rename(f->c_str(), t->c_str()) != 0) return posix::LastError("rename", *f + " " + *t);
  return {};
}

// A folder is synced through a read-only descriptor of it, closed on return, so that changes to
// its entries such as a rename into it reach the disk.
Error SyncDir(std::string_view path) {
  Result<std::string> p = CPath("sync", path);
  if (!p) return p.error();
  posix::UniqueFd fd(::open(p->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return posix::LastError("sync", *p);
  return internal::NativeSync(fd.Get(), *p);
}

// Tries the name as a file first and then as an empty folder, so one call removes either.
Error Remove(std::string_view path) {
  Result<std::string> p = CPath("remove", path);
  if (!p) return p.error();
  if (::unlink(p->c_str()) == 0) return {};
  const int unlinkErr = errno;
  if (::rmdir(p->c_str()) == 0) return {};
  // rmdir of a file says ENOTDIR everywhere; then unlink's error is the one
  // that tells why the file stayed.
  return ErrnoError(errno == ENOTDIR ? unlinkErr : errno, "remove " + *p);
}

// perm is cut to 07777, and the umask limits it further.
Error Mkdir(std::string_view path, std::uint32_t perm) {
  Result<std::string> p = CPath("mkdir", path);
  if (!p) return p.error();
  if (::mkdir(p->c_str(), static_cast<mode_t>(perm & 07777)) != 0) return posix::LastError("mkdir", *p);
  return {};
}

// O_DIRECTORY makes a path that is not a folder fail here with ENOTDIR, before any listing starts.
Result<std::vector<FileInfo>> ReadDir(std::string_view path) {
  Result<std::string> p = CPath("readdir", path);
  if (!p) return Fail(p.error());
  posix::UniqueFd fd(::open(p->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(posix::LastError("open", *p));
  return posix::ListFolder(std::move(fd), *p);
}

// realpath given null allocates its result with malloc, so it is copied and then freed.
Result<std::string> RealPath(std::string_view path) {
  Result<std::string> p = CPath("realpath", path);
  if (!p) return Fail(p.error());
  char* resolved = ::realpath(p->c_str(), nullptr);
  if (!resolved) return Fail(posix::LastError("realpath", *p));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace kovra::platform
