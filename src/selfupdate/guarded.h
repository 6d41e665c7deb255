// Guarded file operations: every file the updater reads, creates, replaces
// or removes is a direct child of one checked folder (the installation or
// the data folder), reached through no link or reparse point, a regular
// file, identified by its SHA-256 from the moment it is opened, and checked
// again right before any rename. Writes go through a temporary file in the
// same folder, flushed, then renamed over the target.
//
// Plain functions without state or locks; the updater calls them under its
// own mutex. Error texts name the full path (root joined with the name);
// causes from the platform stay inside, so a missing file still matches
// os::ErrNotExist.
//
// Opens, creations and renames go through a platform::Root on the folder,
// so besides the checks by path below, the last element is never followed
// even if it became a link between the check and the open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "platform/fs.h"
#include "selfupdate/pe.h"

namespace kovra::selfupdate {

// A file opened or created through these operations. Move-only; close() may
// be called any number of times.
class SecureFile {
 public:
  SecureFile() = default;
  SecureFile(SecureFile&&) noexcept = default;
  SecureFile& operator=(SecureFile&&) noexcept = default;

  const std::string& Path() const { return path_; }
  const std::string& Root() const { return root_; }
  const std::string& Name() const { return name_; }
  const std::string& ID() const { return id_; }  // always empty in this version
  const std::string& Hash() const { return hash_; }
  std::int64_t Size() const { return size_; }
  bool Open() const { return file_.Valid(); }
  platform::File& File() { return file_; }
  void Close() { file_.Close().Ignore(); }

 private:
  friend struct SecureFileAccess;
  platform::File file_;
  std::string path_;
  std::string root_;  // exactly as the caller passed it
  std::string name_;
  std::string id_;
  std::string hash_;
  std::int64_t size_ = 0;
  platform::FileMode mode_;
};

// Records the hash and size a caller computed while writing the file.
void RecordVerified(SecureFile& file, std::string hash, std::int64_t size);

// Whether the entry carries the reparse-point attribute (Windows; false on POSIX).
Result<bool> RootIsReparse(std::string_view path);
// The root must be absolute, a real folder, not a link or reparse point, and
// resolve to itself.
[[nodiscard]] Error ValidateRoot(std::string_view root);
// The cleaned root joined with a plain direct-child name.
Result<std::string> RootedChild(std::string_view root, std::string_view name);
// The child must be a regular file reached through no link; gives its path
// and information. (On failure the error names the path.)
Result<std::pair<std::string, platform::FileInfo>> CheckPath(std::string_view root, std::string_view name);

// Opened for reading with its hash computed and the position at the start.
Result<SecureFile> OpenSecure(std::string_view root, std::string_view name);
// A new empty file, created exclusively, opened for reading and writing.
Result<SecureFile> CreateSecure(std::string_view root, std::string_view name, std::uint32_t perm);
// Moves a verified file onto a direct child of the same root (byte for byte
// the same root text), after hashing it again: a changed source is refused.
// The source's handle is closed.
[[nodiscard]] Error ReplaceSecure(std::string_view root, SecureFile& source, std::string_view targetName);
// Removes a direct child that is a regular file; absence is success.
[[nodiscard]] Error RemoveSecure(std::string_view root, std::string_view name);
[[nodiscard]] Error RemoveSecureFile(std::string_view root, std::string_view name);
// ".kovra-help-<prefix>-" and 16 random lowercase hex digits.
Result<std::string> TempName(std::string_view prefix);
// At most limit bytes (more: an error matching ErrSize).
Result<std::string> ReadSecureBounded(std::string_view root, std::string_view name, std::int64_t limit);
Result<std::string> ReadPathBounded(std::string_view path, std::int64_t limit);
// Lowercase hex SHA-256 of the content at path (no guards: for re-hashing a
// path a guarded operation has checked).
Result<std::string> HashPath(std::string_view path);
// The file's hash, computed once.
Result<std::string> HashSecure(SecureFile& file);
Result<std::string> HashSecurePath(std::string_view root, std::string_view name);
// AMD64, executable, not a DLL, PE32+, GUI, non-zero image, a section; every
// refusal matches ErrNotPE.
[[nodiscard]] Error VerifyPEFile(const pe::Headers& headers);
// The file's image by those rules. POSIX builds accept, besides, a 64-bit
// ELF executable of the machine they run on (what execve can start there).
[[nodiscard]] Error VerifyExecutableSecure(SecureFile* file);
// Readers see the old content or the new, never a part.
[[nodiscard]] Error WriteSecureAtomic(std::string_view root, std::string_view name, std::string_view data,
                                      std::uint32_t perm);
[[nodiscard]] Error WritePathAtomic(std::string_view path, std::string_view data, std::uint32_t perm);
// Absence is success.
[[nodiscard]] Error RemoveIfExists(std::string_view path);
// Exactly one JSON object into the fields, unknown keys refused, only white
// space after it ("trailing JSON data").
[[nodiscard]] Error DecodeStrictJSON(std::string_view data, const json::Fields& fields);

}  // namespace kovra::selfupdate
