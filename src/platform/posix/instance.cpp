#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/format.h"
#include "platform/system.h"
#include "platform/utf16.h"

namespace kovra::platform {
namespace {

std::string LockFileName(std::u16string_view name) {
  std::string out;
  for (const char c : ToUtf8Lossy(name)) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    out.push_back(keep ? c : '_');
  }
  return out;
}

std::string LockFilePath(std::u16string_view name) {
  const std::string file = LockFileName(name);
  if (const auto runtime = LookupEnv("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    return *runtime + "/" + file + ".lock";
  }
  // The temporary folder is shared by every user: the user id keeps one
  // user's instance from blocking (or being blocked by) another's.
  return TempDirPath() + "/" + file + "." + std::to_string(::getuid()) + ".lock";
}

}  // namespace

CreatedMutex CreateNamedMutex(std::u16string_view name) {
  CreatedMutex out;
  if (name.find(u'\0') != std::u16string_view::npos) {
    out.Err = ErrTextHasNul;
    return out;
  }
  const std::string path = LockFilePath(name);
  // O_NOFOLLOW: in a shared temporary folder the name could be a planted
  // link; O_CLOEXEC: children (the shell, the browser) must not inherit the
  // lock and keep it alive after we exit.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    out.Err = ErrnoError(errno, "open " + path);
    return out;
  }
  out.Mutex = NamedMutex(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    out.Err = ErrnoError(errno, "lock " + path);
  }
  return out;
}

bool IsAlreadyExists(const Error& err) {
  const SystemError* sys = errors::As<SystemError>(err);
  return sys != nullptr && sys->CodeDomain == SystemError::Domain::Errno &&
         (sys->Code == EWOULDBLOCK || sys->Code == EAGAIN);
}

}  // namespace kovra::platform
