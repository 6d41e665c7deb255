// Files and folders by path: file information with Go's mode bits, open
// files with sequential and positional I/O, replacing rename, removal,
// listing, folder creation and temporary folders.
//
// Errors are kovra::Error values; a failure of the system carries its code
// (errno / Win32) and names the operation and path ("open /x: No such file or
// directory"), so errors::is(err, os::ErrNotExist) and friends work and no
// caller looks at codes. Paths are UTF-8; on Windows they become UTF-16 at
// the call (a name that is not valid UTF-8 is refused, never patched).
//
// Nothing here opens a named pipe, socket or device: such an entry is refused
// with ErrIrregularFile, and on POSIX it is opened non-blocking and checked
// before any I/O, so a FIFO planted where a file was expected can never hang
// the caller. Functions that take a path follow links the way the system does
// (lstat, remove, rename and RemoveAll act on a link itself); code that must
// stay inside a folder and never follow a link uses a Root (rooted.h).
//
// Thread-safety: the free functions may run on any thread. A File may be
// used from several threads at once (positional reads and writes run in
// parallel); close() waits for calls in flight and then releases the handle,
// so no late call can reach a reused descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace kovra::platform {

// An entry that is neither a regular file nor a directory (named pipe,
// socket, device, a Windows reparse point that is not a link) where one was
// to be opened.
inline const Error ErrIrregularFile = errors::New("platform: not a regular file or directory");
// WriteAt() on a file opened for appending, whose writes all go to the end.
inline const Error ErrWriteAtInAppendMode = errors::New("platform: positional write on a file opened for appending");
// Any call on a File after close().
inline const Error ErrFileClosed = errors::New("platform: file already closed");
// A folder that another user owns or may change, or a link in its place,
// where one private to this user was required.
inline const Error ErrFolderNotPrivate = errors::New("platform: folder is not private to this user");

// Type and permission bits with the values of Go's io/fs.FileMode, so that
// callers translate them to SFTP attributes and texts the way peers expect.
class FileMode {
 public:
  static constexpr std::uint32_t Dir = 1u << 31;
  static constexpr std::uint32_t Append = 1u << 30;
  static constexpr std::uint32_t Exclusive = 1u << 29;
  static constexpr std::uint32_t Temporary = 1u << 28;
  static constexpr std::uint32_t Symlink = 1u << 27;
  static constexpr std::uint32_t Device = 1u << 26;
  static constexpr std::uint32_t NamedPipe = 1u << 25;
  static constexpr std::uint32_t Socket = 1u << 24;
  static constexpr std::uint32_t Setuid = 1u << 23;
  static constexpr std::uint32_t Setgid = 1u << 22;
  static constexpr std::uint32_t CharDevice = 1u << 21;
  static constexpr std::uint32_t Sticky = 1u << 20;
  static constexpr std::uint32_t Irregular = 1u << 19;
  // The bits that say what kind of entry it is; none set means a regular file.
  static constexpr std::uint32_t TypeMask = Dir | Symlink | NamedPipe | Socket | Device | CharDevice | Irregular;
  static constexpr std::uint32_t PermMask = 0777;

  constexpr FileMode() = default;
  constexpr explicit FileMode(std::uint32_t bits) : bits_(bits) {}

  constexpr std::uint32_t Bits() const { return bits_; }
  constexpr std::uint32_t Type() const { return bits_ & TypeMask; }
  constexpr std::uint32_t Perm() const { return bits_ & PermMask; }
  constexpr bool Has(std::uint32_t bit) const { return (bits_ & bit) != 0; }
  constexpr bool IsDir() const { return Has(Dir); }
  constexpr bool IsRegular() const { return Type() == 0; }
  constexpr bool IsSymlink() const { return Has(Symlink); }

  // Go's FileMode.String: type letters "dalTLDpSugct?" then rwxrwxrwx, e.g.
  // "drwx------", "-rw-r--r--", "Lrwxrwxrwx".
  std::string String() const;

  friend constexpr bool operator==(FileMode a, FileMode b) = default;

 private:
  std::uint32_t bits_ = 0;
};

// What identifies one file on one machine: device and inode (POSIX), volume
// serial number and file index (Windows). Two names with equal, non-zero ids
// are the same file (hard links, or a name that was replaced under us).
struct FileId {
  std::uint64_t Device = 0;
  std::uint64_t File = 0;
  bool Valid() const { return Device != 0 || File != 0; }
  friend bool operator==(const FileId& a, const FileId& b) = default;
};

struct FileInfo {
  std::string Name;  // the last element of the name it was asked by
  std::int64_t Size = 0;
  FileMode Mode;
  Time ModTime{};
  FileId Id;
  // How many names the file has (hard links). 0 where the system did not
  // say: Windows folder listings (ReadDir) leave it out; lstat, stat and an
  // open file always give it.
  std::uint64_t Links = 0;
  // Windows: the entry carries FILE_ATTRIBUTE_REPARSE_POINT (links,
  // junctions, mount points, cloud placeholders...). Always false on POSIX,
  // where links are told by mode alone.
  bool ReparsePoint = false;

  bool IsDir() const { return Mode.IsDir(); }
  bool IsRegular() const { return Mode.IsRegular(); }
};

// How to open. Exactly one access bit (Read, Write or ReadWrite); the others
// combine: Append (every write goes to the end), Create (make it when
// missing), Exclusive (with Create: fail with os::ErrExist when it exists,
// and never follow a link planted in its place), Truncate (empty it).
enum class OpenFlags : unsigned {
  Read = 1,
  Write = 2,
  ReadWrite = 3,
  Append = 4,
  Create = 8,
  Exclusive = 16,
  Truncate = 32,
};
constexpr OpenFlags operator|(OpenFlags a, OpenFlags b) {
  return static_cast<OpenFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool HasFlag(OpenFlags set, OpenFlags flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) == static_cast<unsigned>(flag);
}

namespace internal {
struct FileState;
struct FileAccess;
}  // namespace internal

// One open file or directory. Move-only; the handle is closed by close() or,
// with its error dropped, by the destructor. Windows handles are opened
// sharing read, write and delete, so our own readers never stop a rename or
// removal of the name.
class File final : public io::ReadWriteCloser, public io::ReaderAt, public io::WriterAt {
 public:
  File();
  ~File() override;
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The name it was opened by (a path, or a name under a Root).
  const std::string& Name() const;
  // False for a default-made or moved-from File.
  bool Valid() const;

  // Sequential I/O at the file position (io::Reader/Writer contracts: read
  // returns at least one byte or io::ErrEOF; write writes all or fails).
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Error Write(std::span<const std::uint8_t> data) override;
  // Positional I/O (pread/pwrite; ReadFile/WriteFile with an offset). ReadAt
  // returns fewer bytes than asked only at the end of the file, and io::ErrEOF
  // for none. On Windows a positional call also moves the file position, so
  // a caller uses one kind of I/O per file, not both.
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) override;
  Error WriteAt(std::span<const std::uint8_t> data, std::uint64_t offset) override;
  // Moves the file position (whence: 0 start, 1 current, 2 end); returns it.
  Result<std::int64_t> Seek(std::int64_t offset, int whence);

  // Information about the open file itself (not re-read by name).
  Result<FileInfo> Stat() const;
  // Flushes data and metadata to stable storage (fsync / FlushFileBuffers).
  Error Sync();
  // Sets the size; the position does not move.
  Error Truncate(std::int64_t size);
  // Sets the permission bits (fchmod; on Windows only the owner-write bit
  // counts, as the read-only attribute).
  Error Chmod(std::uint32_t perm);

  // Closes the handle. The first call does the work; every later call
  // returns its result. Calls on other threads finish first.
  Error Close() override;

 private:
  friend struct internal::FileAccess;
  explicit File(std::unique_ptr<internal::FileState> state);
  Error Enter(const char* op, std::shared_lock<std::shared_mutex>& lock) const;
  std::unique_ptr<internal::FileState> state_;
};

// Opens path. perm applies when the file is created (POSIX: less the umask;
// Windows: only the owner-write bit, as the read-only attribute). A directory
// can be opened for reading (to list or sync it). ErrIrregularFile for a
// named pipe, socket or device.
Result<File> OpenFile(std::string_view path, OpenFlags flags, std::uint32_t perm = 0666);
// OpenFile(path, Read).
Result<File> OpenRead(std::string_view path);
// OpenFile(path, ReadWrite | Create | Exclusive, perm): a new file, never an
// existing one and never through a link planted at the name.
Result<File> CreateExclusive(std::string_view path, std::uint32_t perm = 0600);

// Information about the entry at path, following links (stat) or about a
// link itself (lstat).
Result<FileInfo> Stat(std::string_view path);
Result<FileInfo> Lstat(std::string_view path);

// Moves `from` to `to`, replacing an existing file at `to` atomically:
// readers see the old file or the new one, never neither. POSIX: rename(2).
// Windows: MoveFileExW with REPLACE_EXISTING and WRITE_THROUGH; while another
// program holds the target open without sharing deletion (a scanner, a
// reader) the move is retried for up to ReplaceRetryLimit before its error
// is returned.
Error Rename(std::string_view from, std::string_view to);
inline constexpr Duration ReplaceRetryLimit = std::chrono::seconds(2);

// Flushes a folder's entries (a rename or create inside it) to stable
// storage. POSIX: fsync on the folder; Windows: nothing to do, since renames
// there are written through.
Error SyncDir(std::string_view path);

// Removes a file, a link (not its target) or an empty folder.
Error Remove(std::string_view path);

// Removes path and everything below it, never following a link: a link found
// inside is removed itself, and a folder swapped for a link while the tree is
// being removed is not entered. Success when path does not exist.
Error RemoveAll(std::string_view path);

// Makes one folder (os::ErrExist when something is there).
Error Mkdir(std::string_view path, std::uint32_t perm = 0700);
// Makes path and any missing parents with perm (POSIX; less the umask);
// success when path is already a folder, an error naming the path when it or
// a parent is something else.
Error MkdirAll(std::string_view path, std::uint32_t perm = 0700);

// The entries of a folder ("." and ".." left out), sorted by name, each as
// lstat reports it (links are not followed). Entries removed while the folder
// is read are left out.
Result<std::vector<FileInfo>> ReadDir(std::string_view path);

// Makes a new folder with permission 0700 in `dir` (the temporary folder
// when empty) named after pattern, with the last '*' (or the end) replaced
// by random digits; returns its path.
Result<std::string> MakeTempDir(std::string_view dir, std::string_view pattern);

// Checks that path is a folder only this user controls, so that what is kept
// in it cannot be planted, swapped or read by another account. The entry
// itself is inspected, never followed. POSIX: a folder (not a link) owned by
// the effective user, with no write permission for group or others. Windows:
// a folder that is not a reparse point, owned by this user (the token's user,
// or its default owner: the Administrators group in an elevated session);
// its access list is not inspected, the per-user folders this guards
// inheriting theirs from the user's profile. Errors: ErrFolderNotPrivate
// naming the path and the reason ("... is a link", "... is not a folder",
// "... is owned by another user", "... is writable by group or others"), or
// the system's error when the entry cannot be inspected (a missing folder
// matches os::ErrNotExist).
Error CheckPrivateFolder(std::string_view path);

// The absolute path of the entry with every link on the way resolved
// (realpath / GetFinalPathNameByHandleW, without the "\\?\" prefix).
Result<std::string> RealPath(std::string_view path);

// A temporary folder that removes itself: made by create(), removed with
// everything in it by remove() (which reports) or by the destructor (which
// cannot). Move-only.
class TempDir {
 public:
  static Result<TempDir> Create(std::string_view pattern = "kovra-*");
  TempDir() = default;
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  Error Remove();

 private:
  std::string path_;
};

}  // namespace kovra::platform
