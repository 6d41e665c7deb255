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
  // Through the same lossy conversion as the Windows box, so that both builds
  // show the same characters.
  const std::string shown = toUtf8Lossy(toUtf16Lossy(title)) + "\n" + toUtf8Lossy(toUtf16Lossy(text)) + "\n";
  writeStd(StdStream::Error, shown).ignore();
}

}  // namespace kovra::platform
