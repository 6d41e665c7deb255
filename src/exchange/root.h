// The exchange folder: the only part of the user's file system the operator
// can reach.
//
// The operator names files by virtual paths: '/'-separated, starting with
// '/', which is the folder itself ("", "." and "/" also mean the folder).
// Every component must be a name Windows accepts as an ordinary file name
// (ValidateComponent), whatever the host system and whatever the SFTP layer
// passed on, and ".." is never accepted. Every access goes through a rooted
// handle on the folder (platform::Root), and every element on the way is
// inspected without following it: a symbolic link, junction or other
// reparse point is refused wherever it is met, as is a regular file with a
// second name (a hard link, whose other name may lie outside the folder).
// Only plain folders and regular files are ever served; pipes, sockets and
// devices are neither opened nor listed.
//
// Errors: refusals by rule wrap ErrPathEscapes, ErrLinksNotFollowed or
// ErrInvalidName, which all match os::ErrPermission, so a caller tells a
// refusal from a missing entry (os::ErrNotExist, passed through unchanged so
// the SFTP layer answers "no such file"). Texts start with "exchange:".
//
// Thread-safety: a Root is shared by every SFTP session of a service; all
// operations may run at once. Close() lets operations that already hold the
// folder's handle finish; later ones fail with ErrClosed. Files opened
// through a Root stay usable after it is closed (each has its own handle).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/format.h"
#include "base/once.h"
#include "platform/fs.h"
#include "platform/rooted.h"

namespace kovra::exchange {

// ---- Limits ----------------------------------------------------------------

inline constexpr std::size_t MaxVirtualPathBytes = 4096;
inline constexpr std::size_t MaxComponentBytes = 255;
// The most ReadFile returns; a longer file yields its first MaxReadFileBytes.
inline constexpr std::size_t MaxReadFileBytes = 64 * 1024 * 1024;

// The name an upload is written under until it is complete (see
// Root::OpenUpload); listings leave such names out.
inline constexpr std::string_view UploadPrefix = ".kovra-upload-";

// The folder's place under LOCALAPPDATA.
inline constexpr std::string_view DataFolderName = "KOVRA Zuzi";
inline constexpr std::string_view ExchangeFolderName = "exchange";

// ---- Errors ----------------------------------------------------------------

// Refusals by rule: each wraps os::ErrPermission.
inline const Error ErrPathEscapes = Errorf("exchange: path escapes the exchange folder: %w", os::ErrPermission);
inline const Error ErrLinksNotFollowed =
    Errorf("exchange: links and reparse points are not followed: %w", os::ErrPermission);
inline const Error ErrInvalidName = Errorf("exchange: invalid file name: %w", os::ErrPermission);

inline const Error ErrNotRegular = errors::New("exchange: not a regular file");
inline const Error ErrNotDirectory = errors::New("exchange: not a directory");
inline const Error ErrClosed = errors::New("exchange: root is closed");
inline const Error ErrUnsupportedOperation =
    errors::New("exchange: operation is not served by the preview files scope");

// ---- Naming rules (pure) ---------------------------------------------------

// Checks one component of a virtual path against the Windows naming rules,
// first failure wins (each wraps ErrInvalidName):
//   "%w: empty or oversized component"          empty, or over MaxComponentBytes
//   "%w: component is not valid UTF-8"
//   "%w: component has a trailing dot or space"
//   "%w: forbidden character 'c'"               NUL " * / : < > ? \ |
//   "%w: control character"                      any other byte below 32, or 127
//   "%w: Windows reserved device name %q"        CON PRN AUX NUL COM1-9 LPT1-9
//                                                CONIN$ CONOUT$ CLOCK$, in any
//                                                case, before the first "." and
//                                                with blanks before it ignored;
//                                                COM and LPT also with ¹ ² ³
Error ValidateComponent(std::string_view component);

// The folder-relative path of a virtual path, '/'-separated, or "." for the
// folder itself. First failure wins:
//   "%w: virtual path is too long"              over MaxVirtualPathBytes
//   "%w: virtual path must start with /"
//   "%w: empty path component"                  "//" or a trailing "/"
//   "%w: parent component is not allowed"       ".."
// (all ErrPathEscapes), then ValidateComponent on every component; "."
// components are skipped.
Result<std::string> ResolveVirtual(std::string_view virtualPath);

// ---- The folder ------------------------------------------------------------

class Root;

// The per-user folder: "exchange" in "KOVRA Zuzi" under LOCALAPPDATA (which
// must be an absolute path), each made with 0700 when missing and required
// to be a plain folder, not a link. Natively, when LOCALAPPDATA is unset or
// empty, under $XDG_DATA_HOME or else ~/.local/share instead.
Result<std::shared_ptr<Root>> OpenDefault();

// The folder at the absolute path dir, which must be a plain folder.
Result<std::shared_ptr<Root>> Open(std::string_view dir);

class Root {
 public:
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // The folder's absolute, cleaned path.
  const std::string& Path() const { return path_; }

  // Closes the folder's handle. Idempotent: every call returns the first
  // call's result.
  Error Close();

  // ResolveVirtual, after ErrClosed for a closed folder.
  Result<std::string> Resolve(std::string_view virtualPath) const;

  struct OpenedFile {
    platform::File File;
    platform::FileInfo Info;
  };
  // Opens a regular file for reading; returns it with its information.
  Result<OpenedFile> OpenRead(std::string_view virtualPath);
  // Opens a regular file for writing, created with 0600 when missing and
  // emptied when present. Its folder must exist (parents are never made).
  Result<platform::File> OpenWrite(std::string_view virtualPath);

  // An upload is written under a temporary name beside its target and put
  // in the target's place in one step once it is complete, so that the
  // target never holds part of an upload - a cut connection, a full disk or
  // a revocation leaves it as it was - and a reader never sees one.
  struct Upload {
    platform::File File;
    std::string Temp;    // folder-relative, '/'-separated
    std::string Target;  // folder-relative, '/'-separated
  };
  // OpenWrite's checks on the target (which is not touched); the temporary
  // file is new, created exclusively with 0600, named UploadPrefix and a
  // number.
  Result<Upload> OpenUpload(std::string_view virtualPath);
  // Moves the temporary file onto the target, replacing a file there
  // atomically, after checking the target again (missing, or a regular file
  // with no other name). On failure the temporary file is left for
  // DiscardUpload.
  Error CommitUpload(const Upload& upload);
  // Removes the temporary file.
  Error DiscardUpload(const Upload& upload);
  // The information of a regular file or plain folder, never following it
  // ("/" is the folder itself).
  Result<platform::FileInfo> Stat(std::string_view virtualPath);
  // The plain folders and regular files of a folder whose names pass the
  // naming rules, sorted by name (bytes ascending). Links, reparse points,
  // hard-linked files, pipes, sockets and devices are left out.
  Result<std::vector<platform::FileInfo>> ReadDir(std::string_view virtualPath);
  // The first MaxReadFileBytes of a regular file.
  Result<Bytes> ReadFile(std::string_view virtualPath);
  // Removes a regular file (never a folder).
  Error RemoveFile(std::string_view virtualPath);

 private:
  friend Result<std::shared_ptr<Root>> Open(std::string_view dir);
  friend Result<std::shared_ptr<Root>> OpenDefault();
  Root(std::string path, platform::Root root);

  Result<std::shared_ptr<platform::Root>> Handle() const;
  Result<std::optional<platform::FileInfo>> CheckPlainPath(platform::Root& root, const std::string& rel,
                                                           bool allowMissingLeaf) const;

  const std::string path_;
  mutable std::mutex mu_;
  std::shared_ptr<platform::Root> root_;  // guarded by mu_; null once closed
  Once<Error> closeOnce_;
};

}  // namespace kovra::exchange
