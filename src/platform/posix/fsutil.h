// Helpers shared by the POSIX file and Root code.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/handle.h"

namespace kovra::platform::posix {

// The one descriptor owner of the platform layer (handle.h), under the name
// the POSIX file code has always used.
using UniqueFd = platform::UniqueFd;

// The errno of the last call as an error "<op> <name>: <text>".
inline Error LastError(std::string_view op, std::string_view name) {
  return ErrnoError(errno, std::string(op) + " " + std::string(name));
}

// Go's mode bits and the rest of FileInfo from a stat result.
FileInfo InfoFromStat(const struct stat& st, std::string name);

// True for the types that are never opened: pipes, sockets, devices.
inline bool IrregularType(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode); }

// Opens `name` under `dirFd` (AT_FDCWD for a path) for the flags, never
// blocking and never opening anything but a regular file or a folder; a link
// as the last element is refused with ErrLinkNotFollowed when noFollow is
// set. Checks the entry's type before the open (so a device is not even
// opened) and the opened file's type after it (so one swapped in between is
// closed unused). `label` names the file in errors.
Result<File> OpenChecked(int dirFd, const char* name, OpenFlags flags, std::uint32_t perm, bool noFollow,
                         const std::string& label);

// Reads every entry of the open folder `fd` (taken over and closed) as
// lstat reports it relative to that folder, sorted by name; entries that
// vanish meanwhile are left out.
Result<std::vector<FileInfo>> ListFolder(UniqueFd fd, const std::string& label);

}  // namespace kovra::platform::posix
