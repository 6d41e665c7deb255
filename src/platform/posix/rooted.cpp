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
constexpr std::uint64_t Resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// glibc 2.36 has no wrapper.
int Openat2(int dirFd, const char* path, std::uint64_t flags) {
  open_how how{};
  how.flags = flags;
  how.resolve = Resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirFd, path, &how, sizeof how));
}

bool ProbeOpenat2() {
  // ENOSYS before Linux 5.6; EPERM or ENOSYS where a seccomp filter does not
  // know the call. Either way the walk takes over.
  const int fd = Openat2(AT_FDCWD, ".", O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// An open with O_DIRECTORY | O_NOFOLLOW of a link fails with ENOTDIR (the
// kernel tests for a folder before it tests for a link); name it as the link
// it is, as openat2 does.
int LinkAware(int code, int dirFd, const char* name) {
  struct stat st;
  if (code == ENOTDIR && ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return code;
}

Error ResolveError(int code, std::string_view op, const RootName& name) {
  if (code == ELOOP) return Errorf("%s %s: %w", op, name.Text, ErrLinkNotFollowed);
  if (code == EXDEV) return Errorf("%s %s: %w", op, name.Text, ErrPathEscapes);
  return ErrnoError(code, std::string(op) + " " + name.Text);
}

// The folder that holds the name's last element: the root itself, or a
// descriptor opened beneath it for the elements before the last.
struct Parent {
  UniqueFd Owned;
  int Fd = -1;
  const char* Leaf = nullptr;
};

Result<Parent> ResolveParent(const RootState& root, const RootName& name, std::string_view op) {
  Parent p;
  p.Fd = static_cast<int>(root.Handle);
  p.Leaf = name.Parts.back().c_str();
  const std::size_t folders = name.Parts.size() - 1;
  if (folders == 0) return p;
  if (root.Resolver == Resolver::Openat2) {
    std::string path = name.Parts[0];
    for (std::size_t i = 1; i < folders; ++i) path += "/" + name.Parts[i];
    // No O_NOFOLLOW: a link as the folder's own last element must fail the
    // same way as one earlier on (ELOOP from RESOLVE_NO_SYMLINKS), not pass
    // as an O_PATH descriptor of the link.
    int fd;
    int attempts = 0;
    do {
      fd = Openat2(p.Fd, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for a retry.
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN) && ++attempts < 16);
    if (fd < 0) return Fail(ResolveError(errno, op, name));
    p.Owned = UniqueFd(fd);
    p.Fd = fd;
    return p;
  }
  for (std::size_t i = 0; i < folders; ++i) {
    const char* part = name.Parts[i].c_str();
    const int fd = ::openat(p.Fd, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(ResolveError(LinkAware(errno, p.Fd, part), op, name));
    p.Owned = UniqueFd(fd);
    p.Fd = fd;
  }
  return p;
}

// Opens the folder at name (the root itself for ".") for listing; a link
// there is refused.
Result<UniqueFd> OpenFolder(const RootState& root, const RootName& name, std::string_view op) {
  if (name.IsSelf()) {
    const int fd = ::openat(static_cast<int>(root.Handle), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(posix::LastError(op, name.Text));
    return UniqueFd(fd);
  }
  Result<Parent> parent = ResolveParent(root, name, op);
  if (!parent) return Fail(parent.error());
  // O_DIRECTORY refuses pipes and devices before they are opened.
  const int fd = ::openat(parent->Fd, parent->Leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(ResolveError(LinkAware(errno, parent->Fd, parent->Leaf), op, name));
  return UniqueFd(fd);
}

}  // namespace

bool Openat2Available() {
  static const bool available = ProbeOpenat2();
  return available;
}

Result<NativeHandle> NativeOpenRoot(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int code = LinkAware(errno, AT_FDCWD, path.c_str());
    if (code == ELOOP) return Fail(Errorf("open %s: %w", path, ErrLinkNotFollowed));
    return Fail(ErrnoError(code, "open " + path));
  }
  return NativeHandle{fd};
}

Result<File> NativeRootOpenFile(const RootState& root, const RootName& name, OpenFlags flags, std::uint32_t perm) {
  if (name.IsSelf()) return posix::OpenChecked(static_cast<int>(root.Handle), ".", flags, perm, true, name.Text);
  Result<Parent> parent = ResolveParent(root, name, "open");
  if (!parent) return Fail(parent.error());
  return posix::OpenChecked(parent->Fd, parent->Leaf, flags, perm, true, name.Text);
}

Result<FileInfo> NativeRootLstat(const RootState& root, const RootName& name) {
  struct stat st;
  if (name.IsSelf()) {
    if (::fstat(static_cast<int>(root.Handle), &st) != 0) return Fail(posix::LastError("lstat", name.Text));
    return posix::InfoFromStat(st, ".");
  }
  Result<Parent> parent = ResolveParent(root, name, "lstat");
  if (!parent) return Fail(parent.error());
  if (::fstatat(parent->Fd, parent->Leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(posix::LastError("lstat", name.Text));
  }
  return posix::InfoFromStat(st, parent->Leaf);
}

Result<std::vector<FileInfo>> NativeRootReadDir(const RootState& root, const RootName& name) {
  Result<UniqueFd> fd = OpenFolder(root, name, "open");
  if (!fd) return Fail(fd.error());
  return posix::ListFolder(std::move(*fd), name.Text);
}

Result<NativeHandle> NativeRootOpenDir(const RootState& root, const RootName& name) {
  Result<UniqueFd> fd = OpenFolder(root, name, "open");
  if (!fd) return Fail(fd.error());
  return NativeHandle{fd->Release()};
}

Error NativeRootMkdir(const RootState& root, const RootName& name, std::uint32_t perm) {
  Result<Parent> parent = ResolveParent(root, name, "mkdir");
  if (!parent) return parent.error();
  if (::mkdirat(parent->Fd, parent->Leaf, static_cast<mode_t>(perm & 07777)) != 0) {
    return posix::LastError("mkdir", name.Text);
  }
  return {};
}

Error NativeRootRemove(const RootState& root, const RootName& name) {
  Result<Parent> parent = ResolveParent(root, name, "remove");
  if (!parent) return parent.error();
  if (::unlinkat(parent->Fd, parent->Leaf, 0) == 0) return {};
  const int unlinkErr = errno;
  if (::unlinkat(parent->Fd, parent->Leaf, AT_REMOVEDIR) == 0) return {};
  return ErrnoError(errno == ENOTDIR ? unlinkErr : errno, "remove " + name.Text);
}

Error NativeRootRename(const RootState& root, const RootName& from, const RootName& to) {
  Result<Parent> source = ResolveParent(root, from, "rename");
  if (!source) return source.error();
  Result<Parent> target = ResolveParent(root, to, "rename");
  if (!target) return target.error();
  if (::renameat(source->Fd, source->Leaf, target->Fd, target->Leaf) != 0) {
    return posix::LastError("rename", from.Text + " " + to.Text);
  }
  return {};
}

Error NativeCloseRoot(NativeHandle handle, const std::string& path) {
  if (::close(static_cast<int>(handle)) != 0 && errno != EINTR) return posix::LastError("close", path);
  return {};
}

}  // namespace kovra::platform::internal
