// Helpers shared by the POSIX file and Root code.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"

namespace kovra::platform::posix {

// Owns a descriptor until release().
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The errno of the last call as an error "<op> <name>: <text>".
inline Error lastError(std::string_view op, std::string_view name) {
  return errnoError(errno, std::string(op) + " " + std::string(name));
}

// Go's mode bits and the rest of FileInfo from a stat result.
FileInfo infoFromStat(const struct stat& st, std::string name);

// True for the types that are never opened: pipes, sockets, devices.
inline bool irregularType(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode); }

// Opens `name` under `dirFd` (AT_FDCWD for a path) for the flags, never
// blocking and never opening anything but a regular file or a folder; a link
// as the last element is refused with ErrLinkNotFollowed when noFollow is
// set. Checks the entry's type before the open (so a device is not even
// opened) and the opened file's type after it (so one swapped in between is
// closed unused). `label` names the file in errors.
Result<File> openChecked(int dirFd, const char* name, OpenFlags flags, std::uint32_t perm, bool noFollow,
                         const std::string& label);

// Reads every entry of the open folder `fd` (taken over and closed) as
// lstat reports it relative to that folder, sorted by name; entries that
// vanish meanwhile are left out.
Result<std::vector<FileInfo>> listFolder(UniqueFd fd, const std::string& label);

}  // namespace kovra::platform::posix
