// A folder opened once, through which names are opened, inspected, listed,
// made, renamed and removed relative to it, so that nothing reached through
// it can lie outside it or behind a link.
//
// Names are relative: elements separated by '/' (on Windows also '\'); empty
// and "." elements are skipped, "." alone is the folder itself. A ".."
// element, an absolute name or (on Windows) a drive or a colon, which would
// name an alternate data stream, is refused with ErrPathEscapes before the
// file system is asked. Every element is resolved without following links:
//   * POSIX: the folder's parent path is resolved with openat2() and
//     RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS; where the
//     kernel has no openat2 (ENOSYS, before Linux 5.6), element by element
//     with openat(O_NOFOLLOW | O_DIRECTORY). The last element is then used
//     with the *at() calls and O_NOFOLLOW / AT_SYMLINK_NOFOLLOW.
//   * Windows: element by element with NtCreateFile relative to the handle of
//     the element before, with FILE_OPEN_REPARSE_POINT, so that a symbolic
//     link, junction or other reparse point is opened as itself, seen, and
//     refused.
// A link met on the way is refused with ErrLinkNotFollowed; a link as the
// last element is reported by lstat() and ReadDir() (mode Symlink, or
// Irregular for other reparse points), refused by OpenFile(), ReadDir() and
// OpenRoot(), and removed or renamed itself by remove() and rename(). Because
// each step holds a handle on the folder before it, swapping a folder for a
// link at any moment cannot lead outside: the next step either sees the
// link or works inside the folder it already holds.
//
// Only regular files and folders are ever opened: a named pipe, socket or
// device is refused with ErrIrregularFile and, on POSIX, checked by type
// before the open and opened non-blocking, so it can never hang the caller.
//
// Errors: the system's errors as in fs.h (naming the operation and the name
// as given), ErrPathEscapes and ErrLinkNotFollowed, which also match
// os::ErrPermission (a refusal by rule, not a missing file).
//
// Thread-safety: a Root may be used from several threads at once. close()
// waits for calls in flight, and every call after it fails with
// ErrRootClosed; Files and Roots opened through it stay usable, since each
// has its own handle.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"

namespace kovra::platform {

namespace internal {
// A sentinel that also matches os::ErrPermission.
struct RefusalSentinel {
  std::string Text;
  std::string Message() const { return Text; }
  bool Is(const Error& target) const { return target == os::ErrPermission; }
};
struct RootState;
struct RootAccess;
}  // namespace internal

// A name that would leave the folder: "..", an absolute name, a volume, or a
// Windows stream name.
inline const Error ErrPathEscapes =
    errors::Make(internal::RefusalSentinel{"platform: path escapes the root folder"});
// A symbolic link, junction or other reparse point on the way to a name, or
// as the name that was to be opened.
inline const Error ErrLinkNotFollowed =
    errors::Make(internal::RefusalSentinel{"platform: links and reparse points are not followed"});
// Any call on a Root after close().
inline const Error ErrRootClosed = errors::New("platform: root folder is closed");

class Root {
 public:
  // Opens the folder at path. Its last element must be a folder itself, not
  // a link to one (ErrLinkNotFollowed); the elements before it are resolved
  // as the system does. The path is kept cleaned and absolute.
  static Result<Root> Open(std::string_view path);

  Root();
  ~Root();
  Root(Root&&) noexcept;
  Root& operator=(Root&&) noexcept;
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // The folder's absolute, cleaned path ("" for a default-made Root).
  const std::string& Path() const;
  bool Valid() const;

  // Opens a regular file, or a folder for reading, with the flags of fs.h.
  // A link or reparse point at the name is refused (ErrLinkNotFollowed), as
  // is anything else irregular (ErrIrregularFile); Create | Exclusive fails
  // with os::ErrExist when anything, a link included, is at the name.
  Result<File> OpenFile(std::string_view name, OpenFlags flags, std::uint32_t perm = 0666);

  // The entry itself, never followed ("." is the folder).
  Result<FileInfo> Lstat(std::string_view name);

  // The entries of the folder at name, as ReadDir() in fs.h reports them.
  Result<std::vector<FileInfo>> ReadDir(std::string_view name);

  // The folder at name as a Root of its own.
  Result<Root> OpenRoot(std::string_view name);

  // Makes a folder (os::ErrExist when anything is there, a link included).
  Error Mkdir(std::string_view name, std::uint32_t perm = 0700);

  // Removes a file, a link itself, or an empty folder. "." is refused.
  Error Remove(std::string_view name);

  // Removes name and everything below it, never following a link; success
  // when it does not exist.
  Error RemoveAll(std::string_view name);

  // Moves `from` to `to` inside the folder, replacing a file at `to`
  // atomically. Links at either name are moved or replaced themselves. On
  // Windows the move is retried while another program holds the target, as
  // rename() in fs.h does.
  Error Rename(std::string_view from, std::string_view to);

  // Releases the folder's handle. The first call does the work; every later
  // call returns its result.
  Error Close();

 private:
  friend struct internal::RootAccess;
  explicit Root(std::unique_ptr<internal::RootState> state);
  std::unique_ptr<internal::RootState> state_;
};

}  // namespace kovra::platform
