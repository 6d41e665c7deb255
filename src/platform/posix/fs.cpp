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

FileInfo infoFromStat(const struct stat& st, std::string name) {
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
  info.name = std::move(name);
  info.size = static_cast<std::int64_t>(st.st_size);
  info.mode = FileMode(m);
  info.modTime = fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  return info;
}

Result<File> openChecked(int dirFd, const char* name, OpenFlags flags, std::uint32_t perm, bool noFollow,
                         const std::string& label) {
  int oflags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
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
      return fail(errorf("open %s: no access mode: %w", label, os::ErrInvalid));
  }
  const bool append = hasFlag(flags, OpenFlags::Append);
  const bool exclusive = hasFlag(flags, OpenFlags::Create | OpenFlags::Exclusive);
  if (append) oflags |= O_APPEND;
  if (hasFlag(flags, OpenFlags::Create)) oflags |= O_CREAT;
  if (exclusive) oflags |= O_EXCL;
  if (hasFlag(flags, OpenFlags::Truncate)) oflags |= O_TRUNC;
  if (noFollow) oflags |= O_NOFOLLOW;
  // Look first: a device must not even see an open() (some act on it), and
  // a link is named as such. An exclusive create needs no look, since it
  // fails on anything that is there.
  if (!exclusive) {
    struct stat pre;
    if (::fstatat(dirFd, name, &pre, noFollow ? AT_SYMLINK_NOFOLLOW : 0) == 0) {
      if (noFollow && S_ISLNK(pre.st_mode)) return fail(errorf("open %s: %w", label, ErrLinkNotFollowed));
      if (irregularType(pre.st_mode)) return fail(errorf("open %s: %w", label, ErrIrregularFile));
    }
  }
  int fd;
  do {
    fd = ::openat(dirFd, name, oflags, static_cast<mode_t>(perm & 07777));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP && noFollow) return fail(errorf("open %s: %w", label, ErrLinkNotFollowed));
    return fail(lastError("open", label));
  }
  UniqueFd owned(fd);
  // Look again at what was opened: whatever was swapped in after the first
  // look is closed unused (O_NONBLOCK kept a FIFO from blocking the open).
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(lastError("open", label));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(errorf("open %s: %w", label, ErrIrregularFile));
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(lastError("open", label));
  return internal::FileAccess::make(owned.release(), label, append);
}

Result<std::vector<FileInfo>> listFolder(UniqueFd fd, const std::string& label) {
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return fail(lastError("readdir", label));
  (void)fd.release();  // the DIR owns it now
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  std::vector<FileInfo> out;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (!ent) {
      if (errno != 0) return fail(lastError("readdir", label));
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      return fail(lastError("lstat", filepath::join(label, name)));
    }
    out.push_back(infoFromStat(st, std::string(name)));
  }
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

}  // namespace posix

namespace internal {
namespace {

constexpr std::size_t kMaxIo = std::size_t{1} << 30;  // bytes per call; the kernel caps near 2 GiB

}  // namespace

Result<std::size_t> nativeRead(NativeHandle h, const std::string& name, std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(h), buf.data(), std::min(buf.size(), kMaxIo));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(posix::lastError("read", name));
  }
}

Result<std::size_t> nativeWrite(NativeHandle h, const std::string& name, std::span<const std::uint8_t> data) {
  for (;;) {
    const ssize_t n = ::write(static_cast<int>(h), data.data(), std::min(data.size(), kMaxIo));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(posix::lastError("write", name));
  }
}

Result<std::size_t> nativeAppend(NativeHandle h, const std::string& name, std::span<const std::uint8_t> data) {
  return nativeWrite(h, name, data);  // the descriptor has O_APPEND
}

Result<std::size_t> nativeReadAt(NativeHandle h, const std::string& name, std::span<std::uint8_t> buf,
                                 std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return fail(errorf("read %s: %w", name, os::ErrInvalid));
  for (;;) {
    const ssize_t n =
        ::pread(static_cast<int>(h), buf.data(), std::min(buf.size(), kMaxIo), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(posix::lastError("read", name));
  }
}

Result<std::size_t> nativeWriteAt(NativeHandle h, const std::string& name, std::span<const std::uint8_t> data,
                                  std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return fail(errorf("write %s: %w", name, os::ErrInvalid));
  for (;;) {
    const ssize_t n =
        ::pwrite(static_cast<int>(h), data.data(), std::min(data.size(), kMaxIo), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(posix::lastError("write", name));
  }
}

Result<std::int64_t> nativeSeek(NativeHandle h, const std::string& name, std::int64_t offset, int whence) {
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  const off_t pos = ::lseek(static_cast<int>(h), static_cast<off_t>(offset), kWhence[whence]);
  if (pos < 0) return fail(posix::lastError("seek", name));
  return static_cast<std::int64_t>(pos);
}

Result<FileInfo> nativeStat(NativeHandle h, const std::string& name) {
  struct stat st;
  if (::fstat(static_cast<int>(h), &st) != 0) return fail(posix::lastError("stat", name));
  return posix::infoFromStat(st, filepath::base(name));
}

Error nativeSync(NativeHandle h, const std::string& name) {
  while (::fsync(static_cast<int>(h)) != 0) {
    if (errno != EINTR) return posix::lastError("sync", name);
  }
  return {};
}

Error nativeTruncate(NativeHandle h, const std::string& name, std::int64_t size) {
  while (::ftruncate(static_cast<int>(h), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return posix::lastError("truncate", name);
  }
  return {};
}

Error nativeChmod(NativeHandle h, const std::string& name, std::uint32_t perm) {
  if (::fchmod(static_cast<int>(h), static_cast<mode_t>(perm & 07777)) != 0) return posix::lastError("chmod", name);
  return {};
}

Error nativeClose(NativeHandle h, const std::string& name) {
  // Linux releases the descriptor even when close reports EINTR; retrying
  // could close somebody else's.
  if (::close(static_cast<int>(h)) != 0 && errno != EINTR) return posix::lastError("close", name);
  return {};
}

Error notDirectoryError() { return errnoError(ENOTDIR); }

}  // namespace internal

namespace {

// The path as a C string; a NUL inside would silently cut it short.
Result<std::string> cPath(std::string_view op, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(errorf("%s %q: %w", op, path, os::ErrInvalid));
  return std::string(path);
}

}  // namespace

Result<File> openFile(std::string_view path, OpenFlags flags, std::uint32_t perm) {
  Result<std::string> p = cPath("open", path);
  if (!p) return fail(p.error());
  return posix::openChecked(AT_FDCWD, p->c_str(), flags, perm, false, *p);
}

Result<FileInfo> stat(std::string_view path) {
  Result<std::string> p = cPath("stat", path);
  if (!p) return fail(p.error());
  struct stat st;
  if (::stat(p->c_str(), &st) != 0) return fail(posix::lastError("stat", *p));
  return posix::infoFromStat(st, filepath::base(*p));
}

Result<FileInfo> lstat(std::string_view path) {
  Result<std::string> p = cPath("lstat", path);
  if (!p) return fail(p.error());
  struct stat st;
  if (::lstat(p->c_str(), &st) != 0) return fail(posix::lastError("lstat", *p));
  return posix::infoFromStat(st, filepath::base(*p));
}

Error checkPrivateFolder(std::string_view path) {
  Result<std::string> p = cPath("lstat", path);
  if (!p) return p.error();
  struct stat st;
  if (::lstat(p->c_str(), &st) != 0) return posix::lastError("lstat", *p);
  if (S_ISLNK(st.st_mode)) return errorf("%w: %s is a link", ErrFolderNotPrivate, *p);
  if (!S_ISDIR(st.st_mode)) return errorf("%w: %s is not a folder", ErrFolderNotPrivate, *p);
  if (st.st_uid != ::geteuid()) {
    return errorf("%w: %s is owned by another user (uid %d, not %d)", ErrFolderNotPrivate, *p,
                  static_cast<long long>(st.st_uid), static_cast<long long>(::geteuid()));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return errorf("%w: %s is writable by group or others (%s)", ErrFolderNotPrivate, *p,
                  posix::infoFromStat(st, "").mode.string());
  }
  return {};
}

Error rename(std::string_view from, std::string_view to) {
  Result<std::string> f = cPath("rename", from);
  if (!f) return f.error();
  Result<std::string> t = cPath("rename", to);
  if (!t) return t.error();
  if (::rename(f->c_str(), t->c_str()) != 0) return posix::lastError("rename", *f + " " + *t);
  return {};
}

Error syncDir(std::string_view path) {
  Result<std::string> p = cPath("sync", path);
  if (!p) return p.error();
  posix::UniqueFd fd(::open(p->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return posix::lastError("sync", *p);
  return internal::nativeSync(fd.get(), *p);
}

Error remove(std::string_view path) {
  Result<std::string> p = cPath("remove", path);
  if (!p) return p.error();
  if (::unlink(p->c_str()) == 0) return {};
  const int unlinkErr = errno;
  if (::rmdir(p->c_str()) == 0) return {};
  // rmdir of a file says ENOTDIR everywhere; then unlink's error is the one
  // that tells why the file stayed.
  return errnoError(errno == ENOTDIR ? unlinkErr : errno, "remove " + *p);
}

Error mkdir(std::string_view path, std::uint32_t perm) {
  Result<std::string> p = cPath("mkdir", path);
  if (!p) return p.error();
  if (::mkdir(p->c_str(), static_cast<mode_t>(perm & 07777)) != 0) return posix::lastError("mkdir", *p);
  return {};
}

Result<std::vector<FileInfo>> readDir(std::string_view path) {
  Result<std::string> p = cPath("readdir", path);
  if (!p) return fail(p.error());
  posix::UniqueFd fd(::open(p->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(posix::lastError("open", *p));
  return posix::listFolder(std::move(fd), *p);
}

Result<std::string> realPath(std::string_view path) {
  Result<std::string> p = cPath("realpath", path);
  if (!p) return fail(p.error());
  char* resolved = ::realpath(p->c_str(), nullptr);
  if (!resolved) return fail(posix::lastError("realpath", *p));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace kovra::platform
