#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/utf16.h"

namespace kovra::platform {

void AttachParentConsole() {}

Error WriteStd(StdStream stream, std::string_view text) {
  const int fd = stream == StdStream::Output ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A closed stream: the text goes nowhere, like a program started without one.
      if (errno == EBADF) return {};
      return ErrnoError(errno, "write");
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void ShowErrorBox(std::string_view title, std::string_view text) {
  // Through the same lossy conversion as the Windows box, so that both builds
  // show the same characters.
  const std::string shown = ToUtf8Lossy(ToUtf16Lossy(title)) + "\n" + ToUtf8Lossy(ToUtf16Lossy(text)) + "\n";
  WriteStd(StdStream::Error, shown).Ignore();
}

}  // namespace kovra::platform
