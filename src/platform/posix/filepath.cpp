/*
 * Makes a path absolute: an absolute path is only cleaned, a relative one is joined onto the
 * working folder.
 */
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/filepath.h"

namespace kovra::platform::filepath {

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    // The buffer doubles from 256 bytes on each ERANGE and gives up past about 1 MiB.
    if (errno != ERANGE || cwd.size() > (1u << 20)) return Fail(ErrnoError(errno, "getwd"));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return Join(cwd, path);
}

}  // namespace kovra::platform::filepath
