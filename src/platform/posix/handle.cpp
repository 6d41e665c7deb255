/*
 * Closes a descriptor without disturbing errno, so the caller can still report its earlier error.
 */
#include "platform/handle.h"

#include <unistd.h>

#include <cerrno>

namespace kovra::platform::posix {

void CloseFdPreservingErrno(int fd) noexcept {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace kovra::platform::posix
