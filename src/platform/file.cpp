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

std::string FileMode::string() const {
  static constexpr char kTypes[] = "dalTLDpSugct?";
  std::string out;
  for (int i = 0; kTypes[i] != '\0'; ++i) {
    if (bits_ & (1u << (31 - i))) out.push_back(kTypes[i]);
  }
  if (out.empty()) out.push_back('-');
  static constexpr char kPerm[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out.push_back((bits_ & (1u << (8 - i))) ? kPerm[i] : '-');
  return out;
}

namespace internal {

FileMode windowsMode(std::uint32_t attributes, std::uint32_t reparseTag, std::uint32_t fileType) {
  constexpr std::uint32_t kReadOnly = 0x1;       // FILE_ATTRIBUTE_READONLY
  constexpr std::uint32_t kDirectory = 0x10;     // FILE_ATTRIBUTE_DIRECTORY
  constexpr std::uint32_t kReparse = 0x400;      // FILE_ATTRIBUTE_REPARSE_POINT
  constexpr std::uint32_t kNameSurrogate = 0x20000000;
  constexpr std::uint32_t kTagSymlink = 0xA000000C;
  constexpr std::uint32_t kTagUnixSocket = 0x80000023;
  constexpr std::uint32_t kTagDedup = 0x80000013;  // a plain file stored deduplicated
  std::uint32_t m = (attributes & kReadOnly) ? 0444 : 0666;
  const bool reparse = (attributes & kReparse) != 0;
  // A link or junction to a folder carries the folder attribute, but is not
  // a folder to walk into: like a POSIX link it gets no Dir bit, so a walk
  // that trusts isDir() never leaves through it.
  if (!(reparse && (reparseTag & kNameSurrogate))) {
    if (attributes & kDirectory) m |= FileMode::Dir | 0111;
    if (fileType == 2) m |= FileMode::Device | FileMode::CharDevice;
    if (fileType == 3) m |= FileMode::NamedPipe;
  }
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
  if (state_) close().ignore();
}
File::File(File&&) noexcept = default;
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (state_) close().ignore();
    state_ = std::move(other.state_);
  }
  return *this;
}

const std::string& File::name() const {
  static const std::string kNone;
  return state_ ? state_->name : kNone;
}

bool File::valid() const { return state_ != nullptr; }

namespace {

Error closedError(const char* op, const std::string& name) { return errorf("%s %s: %w", op, name, ErrFileClosed); }

}  // namespace

// Every I/O method holds the state's lock shared for the whole call; close
// takes it exclusively. A default-made or moved-from File reports closed.
Error File::enter(const char* op, std::shared_lock<std::shared_mutex>& lock) const {
  if (!state_) return closedError(op, std::string());
  lock = std::shared_lock<std::shared_mutex>(state_->mu);
  if (state_->closed) return closedError(op, state_->name);
  return {};
}

Result<std::size_t> File::read(std::span<std::uint8_t> buf) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = enter("read", lock)) return fail(err);
  if (buf.empty()) return std::size_t{0};
  Result<std::size_t> n = internal::nativeRead(state_->handle, state_->name, buf);
  if (!n) return n;
  if (*n == 0) return fail(io::ErrEOF);
  return n;
}

Error File::write(std::span<const std::uint8_t> data) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = enter("write", lock)) return err;
  while (!data.empty()) {
    Result<std::size_t> n = state_->append ? internal::nativeAppend(state_->handle, state_->name, data)
                                           : internal::nativeWrite(state_->handle, state_->name, data);
    if (!n) return n.error();
    if (*n == 0) return errorf("write %s: %w", state_->name, io::ErrShortWrite);
    data = data.subspan(*n);
  }
  return {};
}

Result<std::size_t> File::readAt(std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = enter("read", lock)) return fail(err);
  std::size_t done = 0;
  while (done < buf.size()) {
    Result<std::size_t> n = internal::nativeReadAt(state_->handle, state_->name, buf.subspan(done), offset + done);
    if (!n) return n;
    if (*n == 0) break;
    done += *n;
  }
  if (done == 0 && !buf.empty()) return fail(io::ErrEOF);
  return done;
}

Error File::writeAt(std::span<const std::uint8_t> data, std::uint64_t offset) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = enter("write", lock)) return err;
  // POSIX would quietly append anyway; refusing keeps both systems alike.
  if (state_->append) return errorf("write %s: %w", state_->name, ErrWriteAtInAppendMode);
  while (!data.empty()) {
    Result<std::size_t> n = internal::nativeWriteAt(state_->handle, state_->name, data, offset);
    if (!n) return n.error();
    if (*n == 0) return errorf("write %s: %w", state_->name, io::ErrShortWrite);
    data = data.subspan(*n);
    offset += *n;
  }
  return {};
}

Result<std::int64_t> File::seek(std::int64_t offset, int whence) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = enter("seek", lock)) return fail(err);
  if (whence < 0 || whence > 2) return fail(errorf("seek %s: %w", state_->name, os::ErrInvalid));
  return internal::nativeSeek(state_->handle, state_->name, offset, whence);
}

Result<FileInfo> File::stat() const {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = enter("stat", lock)) return fail(err);
  return internal::nativeStat(state_->handle, state_->name);
}

Error File::sync() {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = enter("sync", lock)) return err;
  return internal::nativeSync(state_->handle, state_->name);
}

Error File::truncate(std::int64_t size) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = enter("truncate", lock)) return err;
  if (size < 0) return errorf("truncate %s: %w", state_->name, os::ErrInvalid);
  return internal::nativeTruncate(state_->handle, state_->name, size);
}

Error File::chmod(std::uint32_t perm) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = enter("chmod", lock)) return err;
  return internal::nativeChmod(state_->handle, state_->name, perm);
}

Error File::close() {
  if (!state_) return closedError("close", std::string());
  std::unique_lock<std::shared_mutex> guard(state_->mu);
  if (!state_->closed) {
    state_->closed = true;
    state_->closeErr = internal::nativeClose(state_->handle, state_->name);
  }
  return state_->closeErr;
}

Result<File> openRead(std::string_view path) { return openFile(path, OpenFlags::Read); }

Result<File> createExclusive(std::string_view path, std::uint32_t perm) {
  return openFile(path, OpenFlags::ReadWrite | OpenFlags::Create | OpenFlags::Exclusive, perm);
}

Error mkdirAll(std::string_view path, std::uint32_t perm) {
  if (Result<FileInfo> info = stat(path)) {
    if (info->isDir()) return {};
    return errorf("mkdir %s: %w", path, internal::notDirectoryError());
  }
  // Make the parent first; the volume and the root are never made.
  const std::size_t volume = filepath::volumeName(path).size();
  std::size_t end = path.size();
  while (end > volume && filepath::isSeparator(path[end - 1])) --end;
  std::size_t sep = end;
  while (sep > volume && !filepath::isSeparator(path[sep - 1])) --sep;
  while (sep > volume && filepath::isSeparator(path[sep - 1])) --sep;
  if (sep > volume) {
    if (Error err = mkdirAll(path.substr(0, sep), perm)) return err;
  }
  Error err = mkdir(path, perm);
  if (!err) return {};
  // Somebody else may have made it meanwhile; that is as good.
  if (Result<FileInfo> info = lstat(path); info && info->isDir()) return {};
  return err;
}

Error removeAll(std::string_view path) {
  if (path.empty()) return {};
  const std::string cleaned = filepath::clean(path);
  const std::string name = filepath::base(cleaned);
  if (name == "." || name == ".." || filepath::isSeparator(name.back())) {
    // "." and ".." are the caller's own folders, a root is everything.
    return errorf("removeall %s: %w", path, os::ErrInvalid);
  }
  // Only the last element is never followed; the folders above it are the
  // caller's own path, links included.
  Result<std::string> folder = realPath(filepath::dir(cleaned));
  if (!folder) {
    if (errors::is(folder.error(), os::ErrNotExist)) return {};
    return errorf("removeall %s: %w", path, folder.error());
  }
  Result<Root> parent = Root::open(*folder);
  if (!parent) return errorf("removeall %s: %w", path, parent.error());
  Error err = parent->removeAll(name);
  Error closeErr = parent->close();
  if (err) return errorf("removeall %s: %w", path, err);
  return closeErr;
}

Result<std::string> makeTempDir(std::string_view dir, std::string_view pattern) {
  const std::string folder = dir.empty() ? tempDir() : std::string(dir);
  if (pattern.find_first_of(filepath::NativeStyle == filepath::Style::Windows ? "/\\" : "/") !=
      std::string_view::npos) {
    return fail(errorf("mkdirtemp %s: pattern contains a path separator: %w", pattern, os::ErrInvalid));
  }
  std::string_view prefix = pattern;
  std::string_view suffix;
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
      std::lock_guard lock(mu);
      r = engine();
    }
    const std::string name = std::string(prefix) + std::to_string(r % 10000000000ULL) + std::string(suffix);
    const std::string path = filepath::join(folder, name);
    last = mkdir(path, 0700);
    if (!last) return path;
    if (!errors::is(last, os::ErrExist)) return fail(last);
  }
  return fail(errorf("mkdirtemp %s: %w", filepath::join(folder, pattern), last));
}

Result<TempDir> TempDir::create(std::string_view pattern) {
  Result<std::string> path = makeTempDir("", pattern);
  if (!path) return fail(path.error());
  TempDir dir;
  dir.path_ = std::move(*path);
  return dir;
}

TempDir::~TempDir() { remove().ignore(); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove().ignore();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

Error TempDir::remove() {
  if (path_.empty()) return {};
  Error err = removeAll(path_);
  if (!err) path_.clear();
  return err;
}

}  // namespace kovra::platform
