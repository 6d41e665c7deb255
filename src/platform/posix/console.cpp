#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/utf16.h"

namespace kovra::platform {

void attachParentConsole() {}

Error writeStd(StdStream stream, std::string_view text) {
  const int fd = stream == StdStream::Output ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A closed stream: the text goes nowhere, like a program started without one.
      if (errno == EBADF) return {};
      return errnoError(errno, "write");
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void showErrorBox(std::string_view title, std::string_view text) {
  // The same refusal as the Windows box, so that both builds show the same.
  if (!toUtf16(title) || !toUtf16(text)) return;
  writeStd(StdStream::Error, std::string(title) + "\n" + std::string(text) + "\n").ignore();
}

}  // namespace kovra::platform
