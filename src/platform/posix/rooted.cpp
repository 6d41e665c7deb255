// Root on POSIX: the folders on the way to a name resolved beneath the root
// without links (openat2, or one openat per element), the last element used
// with the *at() calls that do not follow it.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "platform/internal/rooted.h"
#include "platform/posix/fsutil.h"

namespace kovra::platform::internal {
namespace {

using posix::UniqueFd;

// RESOLVE_NO_SYMLINKS implies NO_MAGICLINKS; both are named because both are
// meant: /proc-style links jump anywhere.
constexpr std::uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// glibc 2.36 has no wrapper.
int openat2(int dirFd, const char* path, std::uint64_t flags) {
  open_how how{};
  how.flags = flags;
  how.resolve = kResolve;
  return static_cast<int>(::syscall(SYS_openat2, dirFd, path, &how, sizeof how));
}

bool probeOpenat2() {
  // ENOSYS before Linux 5.6; EPERM or ENOSYS where a seccomp filter does not
  // know the call. Either way the walk takes over.
  const int fd = openat2(AT_FDCWD, ".", O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// An open with O_DIRECTORY | O_NOFOLLOW of a link fails with ENOTDIR (the
// kernel tests for a folder before it tests for a link); name it as the link
// it is, as openat2 does.
int linkAware(int code, int dirFd, const char* name) {
  struct stat st;
  if (code == ENOTDIR && ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return code;
}

Error resolveError(int code, std::string_view op, const RootName& name) {
  if (code == ELOOP) return errorf("%s %s: %w", op, name.text, ErrLinkNotFollowed);
  if (code == EXDEV) return errorf("%s %s: %w", op, name.text, ErrPathEscapes);
  return errnoError(code, std::string(op) + " " + name.text);
}

// The folder that holds the name's last element: the root itself, or a
// descriptor opened beneath it for the elements before the last.
struct Parent {
  UniqueFd owned;
  int fd = -1;
  const char* leaf = nullptr;
};

Result<Parent> resolveParent(const RootState& root, const RootName& name, std::string_view op) {
  Parent p;
  p.fd = static_cast<int>(root.handle);
  p.leaf = name.parts.back().c_str();
  const std::size_t folders = name.parts.size() - 1;
  if (folders == 0) return p;
  if (root.resolver == Resolver::Openat2) {
    std::string path = name.parts[0];
    for (std::size_t i = 1; i < folders; ++i) path += "/" + name.parts[i];
    // No O_NOFOLLOW: a link as the folder's own last element must fail the
    // same way as one earlier on (ELOOP from RESOLVE_NO_SYMLINKS), not pass
    // as an O_PATH descriptor of the link.
    int fd;
    int attempts = 0;
    do {
      fd = openat2(p.fd, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for a retry.
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN) && ++attempts < 16);
    if (fd < 0) return fail(resolveError(errno, op, name));
    p.owned = UniqueFd(fd);
    p.fd = fd;
    return p;
  }
  for (std::size_t i = 0; i < folders; ++i) {
    const char* part = name.parts[i].c_str();
    const int fd = ::openat(p.fd, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(resolveError(linkAware(errno, p.fd, part), op, name));
    p.owned = UniqueFd(fd);
    p.fd = fd;
  }
  return p;
}

// Opens the folder at name (the root itself for ".") for listing; a link
// there is refused.
Result<UniqueFd> openFolder(const RootState& root, const RootName& name, std::string_view op) {
  if (name.isSelf()) {
    const int fd = ::openat(static_cast<int>(root.handle), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(posix::lastError(op, name.text));
    return UniqueFd(fd);
  }
  Result<Parent> parent = resolveParent(root, name, op);
  if (!parent) return fail(parent.error());
  // O_DIRECTORY refuses pipes and devices before they are opened.
  const int fd = ::openat(parent->fd, parent->leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(resolveError(linkAware(errno, parent->fd, parent->leaf), op, name));
  return UniqueFd(fd);
}

}  // namespace

bool openat2Available() {
  static const bool available = probeOpenat2();
  return available;
}

Result<NativeHandle> nativeOpenRoot(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int code = linkAware(errno, AT_FDCWD, path.c_str());
    if (code == ELOOP) return fail(errorf("open %s: %w", path, ErrLinkNotFollowed));
    return fail(errnoError(code, "open " + path));
  }
  return NativeHandle{fd};
}

Result<File> nativeRootOpenFile(const RootState& root, const RootName& name, OpenFlags flags, std::uint32_t perm) {
  if (name.isSelf()) return posix::openChecked(static_cast<int>(root.handle), ".", flags, perm, true, name.text);
  Result<Parent> parent = resolveParent(root, name, "open");
  if (!parent) return fail(parent.error());
  return posix::openChecked(parent->fd, parent->leaf, flags, perm, true, name.text);
}

Result<FileInfo> nativeRootLstat(const RootState& root, const RootName& name) {
  struct stat st;
  if (name.isSelf()) {
    if (::fstat(static_cast<int>(root.handle), &st) != 0) return fail(posix::lastError("lstat", name.text));
    return posix::infoFromStat(st, ".");
  }
  Result<Parent> parent = resolveParent(root, name, "lstat");
  if (!parent) return fail(parent.error());
  if (::fstatat(parent->fd, parent->leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(posix::lastError("lstat", name.text));
  }
  return posix::infoFromStat(st, parent->leaf);
}

Result<std::vector<FileInfo>> nativeRootReadDir(const RootState& root, const RootName& name) {
  Result<UniqueFd> fd = openFolder(root, name, "open");
  if (!fd) return fail(fd.error());
  return posix::listFolder(std::move(*fd), name.text);
}

Result<NativeHandle> nativeRootOpenDir(const RootState& root, const RootName& name) {
  Result<UniqueFd> fd = openFolder(root, name, "open");
  if (!fd) return fail(fd.error());
  return NativeHandle{fd->release()};
}

Error nativeRootMkdir(const RootState& root, const RootName& name, std::uint32_t perm) {
  Result<Parent> parent = resolveParent(root, name, "mkdir");
  if (!parent) return parent.error();
  if (::mkdirat(parent->fd, parent->leaf, static_cast<mode_t>(perm & 07777)) != 0) {
    return posix::lastError("mkdir", name.text);
  }
  return {};
}

Error nativeRootRemove(const RootState& root, const RootName& name) {
  Result<Parent> parent = resolveParent(root, name, "remove");
  if (!parent) return parent.error();
  if (::unlinkat(parent->fd, parent->leaf, 0) == 0) return {};
  const int unlinkErr = errno;
  if (::unlinkat(parent->fd, parent->leaf, AT_REMOVEDIR) == 0) return {};
  return errnoError(errno == ENOTDIR ? unlinkErr : errno, "remove " + name.text);
}

Error nativeRootRename(const RootState& root, const RootName& from, const RootName& to) {
  Result<Parent> source = resolveParent(root, from, "rename");
  if (!source) return source.error();
  Result<Parent> target = resolveParent(root, to, "rename");
  if (!target) return target.error();
  if (::renameat(source->fd, source->leaf, target->fd, target->leaf) != 0) {
    return posix::lastError("rename", from.text + " " + to.text);
  }
  return {};
}

Error nativeCloseRoot(NativeHandle handle, const std::string& path) {
  if (::close(static_cast<int>(handle)) != 0 && errno != EINTR) return posix::lastError("close", path);
  return {};
}

}  // namespace kovra::platform::internal
