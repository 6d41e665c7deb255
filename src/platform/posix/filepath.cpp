#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/filepath.h"

namespace kovra::platform::filepath {

Result<std::string> abs(std::string_view path) {
  if (isAbs(path)) return clean(path);
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() > (1u << 20)) return fail(errnoError(errno, "getwd"));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return join(cwd, path);
}

}  // namespace kovra::platform::filepath
