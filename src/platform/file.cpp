// The portable part of files and folders: File's locking and I/O loops, mode
// text, folder trees and temporary folders built on the system calls of the
// two halves.
#include <mutex>
#include <random>
#include <shared_mutex>

#include "base/format.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/internal/file.h"
#include "platform/rooted.h"
#include "platform/system.h"

namespace kovra::platform {

std::string FileMode::String() const {
  // The i-th letter stands for bit 31-i, so the letters follow the type bits from the top bit
  // down.
  static constexpr char kTypes[] = "dalTLDpSugct?";
  std::string out;
  for (int i = 0; kTypes[i] != '\0'; ++i) {
    if (bits_ & (1u << (31 - i))) out.push_back(kTypes[i]);
  }
  // With no type bit the text starts with '-': bits 0644 give "-rw-r--r--".
  if (out.empty()) out.push_back('-');
  static constexpr char kPerm[] = "rwxrwxrwx";
  // Bit 8-i gives letter i. Example: 0750 gives rwx, r-x, then ---.
  for (int i = 0; i < 9; ++i) out.push_back((bits_ & (1u << (8 - i))) ? kPerm[i] : '-');
  return out;
}

namespace internal {

FileMode WindowsMode(std::uint32_t attributes, std::uint32_t reparseTag, std::uint32_t fileType) {
  constexpr std::uint32_t kReadOnly = 0x1;       // FILE_ATTRIBUTE_READONLY
  constexpr std::uint32_t kDirectory = 0x10;     // FILE_ATTRIBUTE_DIRECTORY
  constexpr std::uint32_t kReparse = 0x400;      // FILE_ATTRIBUTE_REPARSE_POINT
  constexpr std::uint32_t kNameSurrogate = 0x20000000;
  constexpr std::uint32_t kTagSymlink = 0xA000000C;
  constexpr std::uint32_t kTagUnixSocket = 0x80000023;
  constexpr std::uint32_t kTagDedup = 0x80000013;  // a plain file stored deduplicated
  // A read-only entry gets 0444 and any other gets 0666. A folder adds 0111, so a read-only folder
  // ends as Dir|0555.
  std::uint32_t m = (attributes & kReadOnly) ? 0444 : 0666;
  const bool reparse = (attributes & kReparse) != 0;
  // A link or junction to a folder carries the folder attribute, but is not
  // a folder to walk into: like a POSIX link it gets no Dir bit, so a walk
  // that trusts IsDir() never leaves through it.
  if (!(reparse && (reparseTag & kNameSurrogate))) {
    if (attributes & kDirectory) m |= FileMode::Dir | 0111;
    if (fileType == 2) m |= FileMode::Device | FileMode::CharDevice;
    if (fileType == 3) m |= FileMode::NamedPipe;
  }
  // The symlink tag has the name-surrogate bit set, so a symlink to a folder gets Symlink and no
  // Dir bit. The dedup tag has no such bit, so a deduplicated file keeps its plain bits and gains
  // nothing.
  if (reparse) {
    if (reparseTag == kTagSymlink) {
      m |= FileMode::Symlink;
    } else if (reparseTag == kTagUnixSocket) {
      m |= FileMode::Socket;
    } else if (reparseTag != kTagDedup) {
      // Junctions, mount points, cloud placeholders and the rest.
      m |= FileMode::Irregular;
    }
  }
  return FileMode(m);
}

}  // namespace internal

File::File() = default;
File::File(std::unique_ptr<internal::FileState> state) : state_(std::move(state)) {}
File::~File() {
  // A close error is dropped here; call Close first to see it.
  if (state_) Close().Ignore();
}
File::File(File&&) noexcept = default;
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The File being overwritten is closed before it takes the other's state, and the other is
    // left invalid.
    if (state_) Close().Ignore();
    state_ = std::move(other.state_);
  }
  return *this;
}

const std::string& File::Name() const {
  // A static empty string keeps the returned reference valid for an invalid File.
  static const std::string kNone;
  return state_ ? state_->Name : kNone;
}

bool File::Valid() const { return state_ != nullptr; }

namespace {

Error ClosedError(const char* op, const std::string& name) { return Errorf("%s %s: %w", op, name, ErrFileClosed); }

}  // namespace

// Every I/O method holds the state's lock shared for the whole call; close
// takes it exclusively. A default-made or moved-from File reports closed.
Error File::Enter(const char* op, std::shared_lock<std::shared_mutex>& lock) const {
  if (!state_) return ClosedError(op, std::string());
  // The lock is taken before Closed is checked, so Close cannot close the handle between the check
  // and the system call.
  lock = std::shared_lock<std::shared_mutex>(state_->Mu);
  if (state_->Closed) return ClosedError(op, state_->Name);
  return {};
}

Result<std::size_t> File::Read(std::span<std::uint8_t> buf) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = Enter("read", lock)) return Fail(err);
  // An empty buffer returns 0 without a system call, even at end of file. Otherwise a native read
  // of 0 bytes is reported as io::ErrEOF.
  if (buf.empty()) return std::size_t{0};
  Result<std::size_t> n = internal::NativeRead(state_->Handle, state_->Name, buf);
  if (!n) return n;
  if (*n == 0) return Fail(io::ErrEOF);
  return n;
}

Error File::Write(std::span<const std::uint8_t> data) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = Enter("write", lock)) return err;
  // Loops until every byte is written. A call that writes nothing ends with ErrShortWrite rather
  // than spinning.
  while (!data.empty()) {
    Result<std::size_t> n = state_->Append ? internal::NativeAppend(state_->Handle, state_->Name, data)
                                           : internal::NativeWrite(state_->Handle, state_->Name, data);
    if (!n) return n.error();
    if (*n == 0) return Errorf("write %s: %w", state_->Name, io::ErrShortWrite);
    data = data.subspan(*n);
  }
  return {};
}

Result<std::size_t> File::ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = Enter("read", lock)) return Fail(err);
  std::size_t done = 0;
  // Unlike Read, this keeps reading until the buffer is full or the file ends. Example: a 10-byte
  // buffer at offset 95 of a 100-byte file returns 5 with no error, and the next call at offset
  // 100 returns io::ErrEOF.
  while (done < buf.size()) {
    Result<std::size_t> n = internal::NativeReadAt(state_->Handle, state_->Name, buf.subspan(done), offset + done);
    if (!n) return n;
    if (*n == 0) break;
    done += *n;
  }
  if (done == 0 && !buf.empty()) return Fail(io::ErrEOF);
  return done;
}

Error File::WriteAt(std::span<const std::uint8_t> data, std::uint64_t offset) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = Enter("write", lock)) return err;
  // POSIX would quietly append anyway; refusing keeps both systems alike.
  if (state_->Append) return Errorf("write %s: %w", state_->Name, ErrWriteAtInAppendMode);
  while (!data.empty()) {
    Result<std::size_t> n = internal::NativeWriteAt(state_->Handle, state_->Name, data, offset);
    if (!n) return n.error();
    if (*n == 0) return Errorf("write %s: %w", state_->Name, io::ErrShortWrite);
    data = data.subspan(*n);
    // The offset moves with the data, so each retry writes where the previous part stopped.
    offset += *n;
  }
  return {};
}

Result<std::int64_t> File::Seek(std::int64_t offset, int whence) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = Enter("seek", lock)) return Fail(err);
  // A whence outside 0..2 is refused with os::ErrInvalid before it reaches the system.
  if (whence < 0 || whence > 2) return Fail(Errorf("seek %s: %w", state_->Name, os::ErrInvalid));
  return internal::NativeSeek(state_->Handle, state_->Name, offset, whence);
}

Result<FileInfo> File::Stat() const {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = Enter("stat", lock)) return Fail(err);
  return internal::NativeStat(state_->Handle, state_->Name);
}

Error File::Sync() {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = Enter("sync", lock)) return err;
  return internal::NativeSync(state_->Handle, state_->Name);
}

Error File::Truncate(std::int64_t size) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = Enter("truncate", lock)) return err;
  // A negative size is refused here rather than passed on to the system.
  if (size < 0) return Errorf("truncate %s: %w", state_->Name, os::ErrInvalid);
  return internal::NativeTruncate(state_->Handle, state_->Name, size);
}

Error File::Chmod(std::uint32_t perm) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = Enter("chmod", lock)) return err;
  return internal::NativeChmod(state_->Handle, state_->Name, perm);
}

Error File::Close() {
  if (!state_) return ClosedError("close", std::string());
  // The exclusive lock waits for I/O calls in progress to finish before the handle is closed.
  std::unique_lock<std::shared_mutex> guard(state_->Mu);
  if (!state_->Closed) {
    state_->Closed = true;
    state_->CloseErr = internal::NativeClose(state_->Handle, state_->Name);
  }
  // The native close runs only once. Later calls return the first call's result again.
  return state_->CloseErr;
}

Result<File> OpenRead(std::string_view path) { return OpenFile(path, OpenFlags::Read); }

Result<File> CreateExclusive(std::string_view path, std::uint32_t perm) {
  return OpenFile(path, OpenFlags::ReadWrite | OpenFlags::Create | OpenFlags::Exclusive, perm);
}

Error MkdirAll(std::string_view path, std::uint32_t perm) {
  if (Result<FileInfo> info = Stat(path)) {
    if (info->IsDir()) return {};
    // An existing entry that is not a folder is an error; an existing folder is success.
    return Errorf("mkdir %s: %w", path, internal::NotDirectoryError());
  }
  // Make the parent first; the volume and the root are never made.
  const std::size_t volume = filepath::VolumeName(path).size();
  // Example: for "a/b/c/" the trailing separator is skipped, then "c" and the separator before it,
  // so sep is 3 and the parent made first is "a/b".
  std::size_t end = path.size();
  while (end > volume && filepath::IsSeparator(path[end - 1])) --end;
  std::size_t sep = end;
  while (sep > volume && !filepath::IsSeparator(path[sep - 1])) --sep;
  while (sep > volume && filepath::IsSeparator(path[sep - 1])) --sep;
  // A path with no parent above the volume, such as "a" or "C:\x", is made directly.
  if (sep > volume) {
    if (Error err = MkdirAll(path.substr(0, sep), perm)) return err;
  }
  Error err = Mkdir(path, perm);
  if (!err) return {};
  // Somebody else may have made it meanwhile; that is as good.
  if (Result<FileInfo> info = Lstat(path); info && info->IsDir()) return {};
  return err;
}

Error RemoveAll(std::string_view path) {
  if (path.empty()) return {};
  const std::string cleaned = filepath::Clean(path);
  const std::string name = filepath::Base(cleaned);
  // Base returns a separator for a root, which the last test catches.
  if (name == "." || name == ".." || filepath::IsSeparator(name.back())) {
    // "." and ".." are the caller's own folders, a root is everything.
    return Errorf("removeall %s: %w", path, os::ErrInvalid);
  }
  // Only the last element is never followed; the folders above it are the
  // caller's own path, links included.
  Result<std::string> folder = RealPath(filepath::Dir(cleaned));
  if (!folder) {
    // A missing parent folder means there is nothing to remove, which counts as success.
    if (errors::Is(folder.error(), os::ErrNotExist)) return {};
    return Errorf("removeall %s: %w", path, folder.error());
  }
  Result<Root> parent = Root::Open(*folder);
  if (!parent) return Errorf("removeall %s: %w", path, parent.error());
  Error err = parent->RemoveAll(name);
  Error closeErr = parent->Close();
  if (err) return Errorf("removeall %s: %w", path, err);
  // A close error is reported only when the removal itself succeeded.
  return closeErr;
}

Result<std::string> MakeTempDir(std::string_view dir, std::string_view pattern) {
  // An empty dir means the system temporary folder.
  const std::string folder = dir.empty() ? TempDirPath() : std::string(dir);
  if (pattern.find_first_of(filepath::NativeStyle == filepath::Style::Windows ? "/\\" : "/") !=
      std::string_view::npos) {
    return Fail(Errorf("mkdirtemp %s: pattern contains a path separator: %w", pattern, os::ErrInvalid));
  }
  std::string_view prefix = pattern;
  std::string_view suffix;
  // The random digits replace the last '*': "run-*.tmp" gives "run-" + digits + ".tmp". Without a
  // star they go at the end.
  if (const std::size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  // Exclusive creation is what makes the name ours; the random part only
  // keeps collisions rare, so the standard engine seeded once is enough.
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  Error last;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::uint64_t r;
    {
      // The engine is shared by all calls, so drawing from it is serialised.
      std::lock_guard lock(mu);
      r = engine();
    }
    // The digits are r modulo 10^10, with up to ten digits and no zero padding.
    const std::string name = std::string(prefix) + std::to_string(r % 10000000000ULL) + std::string(suffix);
    const std::string path = filepath::Join(folder, name);
    last = Mkdir(path, 0700);
    if (!last) return path;
    // Only a name that already exists leads to another attempt; any other Mkdir error is returned
    // at once.
    if (!errors::Is(last, os::ErrExist)) return Fail(last);
  }
  // After 10000 collisions the last ErrExist error is wrapped with the pattern's full path.
  return Fail(Errorf("mkdirtemp %s: %w", filepath::Join(folder, pattern), last));
}

Result<TempDir> TempDir::Create(std::string_view pattern) {
  Result<std::string> path = MakeTempDir("", pattern);
  if (!path) return Fail(path.error());
  TempDir dir;
  dir.path_ = std::move(*path);
  return dir;
}

TempDir::~TempDir() { Remove().Ignore(); }

// The source's path is cleared, so its destructor removes nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The folder this TempDir already holds is removed first, and any error is dropped.
    Remove().Ignore();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

Error TempDir::Remove() {
  if (path_.empty()) return {};
  Error err = RemoveAll(path_);
  // The path is kept when removal fails, so Remove can be called again and the destructor tries
  // once more.
  if (!err) path_.clear();
  return err;
}

}  // namespace kovra::platform
