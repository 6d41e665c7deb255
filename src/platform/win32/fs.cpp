// Files and folders by path on Windows, and the system calls behind File.
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/internal/file.h"
#include "platform/win32/fsutil.h"
#include "platform/win32/wide.h"

namespace kovra::platform {
namespace win32 {
namespace {

// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t EpochDelta = 116444736000000000LL;

// Both epochs count in 100 ns ticks, so shifting by EpochDelta and multiplying by 100 gives
// nanoseconds since 1970. Example: EpochDelta + 10,000,000 ticks is one second after 1970.
Time FromTicks(std::int64_t ticks) { return Time(std::chrono::nanoseconds((ticks - EpochDelta) * 100)); }

Time FromFiletime(const FILETIME& ft) {
  // The high half is widened to 64 bits before the shift so it is not lost; the low half fills the
  // bottom 32 bits.
  return FromTicks(static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                             ft.dwLowDateTime));
}

}  // namespace

// Asks only for the attribute-and-tag record, so the handle needs no more than
// FILE_READ_ATTRIBUTES; a failure is reported as "stat <label>".
Result<bool> IsReparsePoint(HANDLE h, std::string_view label) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    return Fail(LastError("stat", label));
  }
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The reparse tag is read only when the attribute says the entry is a reparse point, because the
// tag is meaningful only then; WindowsMode gets attributes, tag and device type together to decide
// the mode.
Result<FileInfo> InfoFromHandle(HANDLE h, std::string name, std::string_view label) {
  BY_HANDLE_FILE_INFORMATION bhfi{};
  if (!GetFileInformationByHandle(h, &bhfi)) return Fail(LastError("stat", label));
  DWORD reparseTag = 0;
  if (bhfi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
      return Fail(LastError("stat", label));
    }
    reparseTag = tag.ReparseTag;
  }
  FileInfo info;
  info.Name = std::move(name);
  // Size, file index and time each arrive as two 32-bit halves and are joined the same way, high
  // half widened first.
  info.Size = static_cast<std::int64_t>((static_cast<std::uint64_t>(bhfi.nFileSizeHigh) << 32) | bhfi.nFileSizeLow);
  info.Mode = internal::WindowsMode(bhfi.dwFileAttributes, reparseTag, GetFileType(h));
  info.ModTime = FromFiletime(bhfi.ftLastWriteTime);
  // Volume serial plus 64-bit file index identify the file, so two paths with the same Id are the
  // same file.
  info.Id = FileId{bhfi.dwVolumeSerialNumber,
                   (static_cast<std::uint64_t>(bhfi.nFileIndexHigh) << 32) | bhfi.nFileIndexLow};
  info.Links = bhfi.nNumberOfLinks;
  info.ReparsePoint = (bhfi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return info;
}

// The folder's own information is read only for its volume serial number, which the listing
// records lack but each FileId needs.
Result<std::vector<FileInfo>> ListFolder(HANDLE dir, std::string_view label) {
  BY_HANDLE_FILE_INFORMATION self{};
  if (!GetFileInformationByHandle(dir, &self)) return Fail(LastError("readdir", label));
  // 64 KiB, aligned for the records' 64-bit fields.
  std::vector<std::uint64_t> buffer(8192);
  const DWORD bufferBytes = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
  std::vector<FileInfo> out;
  // The restart class rewinds the enumeration, so the first call starts from the first entry even
  // on a handle already listed; later calls switch to the plain class and continue where the last
  // one stopped.
  FILE_INFO_BY_HANDLE_CLASS infoClass = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(dir, infoClass, buffer.data(), bufferBytes)) {
      // ERROR_NO_MORE_FILES is the normal end of the listing, including for a folder with no
      // entries beyond "." and "..".
      if (GetLastError() == ERROR_NO_MORE_FILES) break;
      return Fail(LastError("readdir", label));
    }
    infoClass = FileIdBothDirectoryInfo;
    // Records in one buffer are chained by NextEntryOffset, in bytes from the record's own start;
    // zero marks the last record of this batch.
    const auto* base = reinterpret_cast<const std::uint8_t*>(buffer.data());
    std::size_t offset = 0;
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(base + offset);
      // FileNameLength counts bytes, not characters, and the name is not NUL-terminated.
      const std::wstring_view wname(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (wname != L"." && wname != L"..") {
        if (Result<std::string> name = Narrow(wname)) {
          FileInfo info;
          info.Name = std::move(*name);
          info.Size = entry->EndOfFile.QuadPart;
          // For a reparse point the listing puts the tag where the size of
          // the extended attributes would be.
          const DWORD tag = (entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? entry->EaSize : 0;
          // Listing records come from the file system itself, so the device type is always a disk
          // file; Links is not filled here, unlike InfoFromHandle.
          info.Mode = internal::WindowsMode(entry->FileAttributes, tag, FILE_TYPE_DISK);
          info.ModTime = FromTicks(entry->LastWriteTime.QuadPart);
          info.Id = FileId{self.dwVolumeSerialNumber, static_cast<std::uint64_t>(entry->FileId.QuadPart)};
          info.ReparsePoint = (entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
          out.push_back(std::move(info));
        }
      }
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }
  // Sorting compares the UTF-8 names byte by byte, so the order is the same whatever order the
  // file system returned.
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  return out;
}

// Sets end of file to `size`, which both shrinks and extends the file.
Error SetSize(HANDLE h, std::int64_t size, std::string_view label) {
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) return LastError("truncate", label);
  return {};
}

}  // namespace win32

namespace internal {
namespace {

HANDLE AsHandle(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }

// One ReadFile or WriteFile moves at most 1 GiB, so the count stays well inside a DWORD; a larger
// span yields a short count the caller has to continue from. Example: a 3 GiB span is cut to 1
// GiB.
constexpr DWORD MaxIo = DWORD{1} << 30;

DWORD IoSize(std::size_t n) { return static_cast<DWORD>(std::min<std::size_t>(n, MaxIo)); }

// An OVERLAPPED passed to a synchronous ReadFile or WriteFile names the position of that one
// transfer; the 64-bit offset is split into its two 32-bit halves.
OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

}  // namespace

Result<std::size_t> NativeRead(NativeHandle h, const std::string& name, std::span<std::uint8_t> buf) {
  DWORD n = 0;
  if (!ReadFile(AsHandle(h), buf.data(), IoSize(buf.size()), &n, nullptr)) {
    const DWORD code = GetLastError();
    // End of file and a pipe whose writer has closed both read as zero bytes, the end-of-data
    // result, rather than an error.
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return std::size_t{0};
    return Fail(Win32Error(code, "read " + name));
  }
  return std::size_t{n};
}

Result<std::size_t> NativeWrite(NativeHandle h, const std::string& name, std::span<const std::uint8_t> data) {
  DWORD n = 0;
  if (!WriteFile(AsHandle(h), data.data(), IoSize(data.size()), &n, nullptr)) {
    return Fail(win32::LastError("write", name));
  }
  return std::size_t{n};
}

Result<std::size_t> NativeAppend(NativeHandle h, const std::string& name, std::span<const std::uint8_t> data) {
  // Both offset halves all ones: "write at the end of the file", decided by
  // the file system for each write, as O_APPEND does. The handle keeps
  // FILE_WRITE_DATA, so the file can still be truncated (a capped log is).
  OVERLAPPED ov = At(~std::uint64_t{0});
  // The count written comes back to the caller, who handles a short write.
  DWORD n = 0;
  if (!WriteFile(AsHandle(h), data.data(), IoSize(data.size()), &n, &ov)) {
    return Fail(win32::LastError("write", name));
  }
  return std::size_t{n};
}

Result<std::size_t> NativeReadAt(NativeHandle h, const std::string& name, std::span<std::uint8_t> buf,
                                 std::uint64_t offset) {
  OVERLAPPED ov = At(offset);
  DWORD n = 0;
  if (!ReadFile(AsHandle(h), buf.data(), IoSize(buf.size()), &n, &ov)) {
    const DWORD code = GetLastError();
    // Reading at or past the end of the file reports ERROR_HANDLE_EOF, which becomes zero bytes
    // read.
    if (code == ERROR_HANDLE_EOF) return std::size_t{0};
    return Fail(Win32Error(code, "read " + name));
  }
  return std::size_t{n};
}

Result<std::size_t> NativeWriteAt(NativeHandle h, const std::string& name, std::span<const std::uint8_t> data,
                                  std::uint64_t offset) {
  OVERLAPPED ov = At(offset);
  DWORD n = 0;
  if (!WriteFile(AsHandle(h), data.data(), IoSize(data.size()), &n, &ov)) {
    return Fail(win32::LastError("write", name));
  }
  return std::size_t{n};
}

// `whence` 0, 1 and 2 index FILE_BEGIN, FILE_CURRENT and FILE_END; the result is the new position
// counted from the start of the file.
Result<std::int64_t> NativeSeek(NativeHandle h, const std::string& name, std::int64_t offset, int whence) {
  static constexpr DWORD kMethod[] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER pos{};
  if (!SetFilePointerEx(AsHandle(h), distance, &pos, kMethod[whence])) return Fail(win32::LastError("seek", name));
  return static_cast<std::int64_t>(pos.QuadPart);
}

Result<FileInfo> NativeStat(NativeHandle h, const std::string& name) {
  // The info's name is the last element of the path the file was opened with, while the whole path
  // labels any error.
  return win32::InfoFromHandle(AsHandle(h), filepath::Base(name), name);
}

Error NativeSync(NativeHandle h, const std::string& name) {
  // FlushFileBuffers returns only once the system has written the file's buffered data to the
  // device.
  if (!FlushFileBuffers(AsHandle(h))) return win32::LastError("sync", name);
  return {};
}

Error NativeTruncate(NativeHandle h, const std::string& name, std::int64_t size) {
  return win32::SetSize(AsHandle(h), size, name);
}

Error NativeChmod(NativeHandle h, const std::string& name, std::uint32_t perm) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(AsHandle(h), FileBasicInfo, &basic, sizeof basic)) {
    return win32::LastError("chmod", name);
  }
  DWORD attrs = basic.FileAttributes;
  // Only the owner-write bit of `perm` is used: set clears read-only, unset sets it, and every
  // other bit is ignored. Example: 0644 clears read-only, 0444 sets it.
  attrs = (perm & 0200) ? (attrs & ~FILE_ATTRIBUTE_READONLY) : (attrs | FILE_ATTRIBUTE_READONLY);
  // Zero would mean "leave the attributes as they are".
  if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
  // Nothing is written when the attributes would not change.
  if (attrs == basic.FileAttributes) return {};
  basic.FileAttributes = attrs;
  if (!SetFileInformationByHandle(AsHandle(h), FileBasicInfo, &basic, sizeof basic)) {
    return win32::LastError("chmod", name);
  }
  return {};
}

Error NativeClose(NativeHandle h, const std::string& name) {
  if (!CloseHandle(AsHandle(h))) return win32::LastError("close", name);
  return {};
}

// ERROR_DIRECTORY is the Win32 code for a name that is not a folder where one is needed.
Error NotDirectoryError() { return Win32Error(ERROR_DIRECTORY); }

}  // namespace internal

namespace {

using win32::UniqueHandle;

// Other handles may read, write, rename or delete the entry while this one is open.
constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Result<std::wstring> WidePath(std::string_view op, std::string_view path) {
  Result<std::wstring> w = win32::Wide(path);
  // A path that cannot become UTF-16 fails before any system call, with the operation and path in
  // the message.
  if (!w) return Fail(Errorf("%s %q: %w", op, path, w.error()));
  return w;
}

Result<UniqueHandle> OpenForInfo(std::string_view op, std::string_view path, bool followLinks) {
  Result<std::wstring> w = WidePath(op, path);
  if (!w) return Fail(w.error());
  // BACKUP_SEMANTICS lets folders be opened as well as files; OPEN_REPARSE_POINT, when links are
  // not followed, opens a link or junction itself instead of its target.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  UniqueHandle h(CreateFileW(w->c_str(), FILE_READ_ATTRIBUTES, ShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h.Valid()) return Fail(win32::LastError(op, path));
  return h;
}

Result<FileInfo> StatPath(std::string_view op, std::string_view path, bool followLinks) {
  Result<UniqueHandle> h = OpenForInfo(op, path, followLinks);
  if (!h) return Fail(h.error());
  return win32::InfoFromHandle(h->Get(), filepath::Base(path), path);
}

}  // namespace

// The low two bits of `flags` choose access: 1 read, 2 write, 3 both; 0 is refused as invalid.
Result<File> OpenFile(std::string_view path, OpenFlags flags, std::uint32_t perm) {
  Result<std::wstring> w = WidePath("open", path);
  if (!w) return Fail(w.error());
  DWORD access = 0;
  switch (static_cast<unsigned>(flags) & 3u) {
    case 1:
      access = GENERIC_READ;
      break;
    case 2:
      access = GENERIC_WRITE;
      break;
    case 3:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
    default:
      return Fail(Errorf("open %s: no access mode: %w", path, os::ErrInvalid));
  }
  // Every handle can tell what it is open on.
  access |= FILE_READ_ATTRIBUTES;
  const bool append = HasFlag(flags, OpenFlags::Append);
  DWORD disposition = OPEN_EXISTING;
  // Create with Exclusive maps to CREATE_NEW, which fails on an existing entry; Create alone opens
  // or creates; otherwise the entry must exist.
  if (HasFlag(flags, OpenFlags::Create | OpenFlags::Exclusive)) {
    disposition = CREATE_NEW;
  } else if (HasFlag(flags, OpenFlags::Create)) {
    disposition = OPEN_ALWAYS;
  }
  // Only the owner-write bit of `perm` counts: without it the file gets the read-only attribute.
  DWORD attributes = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // Folders open for reading only (to list or inspect them).
  if (!(access & GENERIC_WRITE)) attributes |= FILE_FLAG_BACKUP_SEMANTICS;
  UniqueHandle h(CreateFileW(w->c_str(), access, ShareAll, nullptr, disposition, attributes, nullptr));
  if (!h.Valid()) return Fail(win32::LastError("open", path));
  // Consoles, pipes and other devices reached by name ("CON", "\\.\pipe\x")
  // are not files.
  if (GetFileType(h.Get()) != FILE_TYPE_DISK) return Fail(Errorf("open %s: %w", path, ErrIrregularFile));
  // Truncation comes after the device check, so only a disk file is ever cut to zero.
  if (HasFlag(flags, OpenFlags::Truncate)) {
    if (Error err = win32::SetSize(h.Get(), 0, path)) return Fail(err);
  }
  // Release hands the handle to the File; on every earlier return the UniqueHandle closes it.
  return internal::FileAccess::Make(reinterpret_cast<internal::NativeHandle>(h.Release()), std::string(path),
                                    append);
}

namespace {

// The process token's user and default owner SIDs, copied out.
struct TokenOwners {
  // Each vector holds one complete SID, copied out of the token buffer.
  std::vector<std::uint8_t> User, Owner;
};

Result<TokenOwners> ReadTokenOwners() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return Fail(win32::LastError("open", "process token"));
  UniqueHandle token(raw);
  auto query = [&](TOKEN_INFORMATION_CLASS cls) -> Result<std::vector<std::uint8_t>> {
    DWORD size = 0;
    // This first call, with no buffer, only learns the size needed; a size of zero means the probe
    // failed and the last error says why, and more than 64 KiB is refused as well.
    GetTokenInformation(token.Get(), cls, nullptr, 0, &size);
    if (size == 0 || size > 64 * 1024) return Fail(win32::LastError("query", "process token"));
    std::vector<std::uint8_t> buf(size);
    if (!GetTokenInformation(token.Get(), cls, buf.data(), size, &size)) {
      return Fail(win32::LastError("query", "process token"));
    }
    // Both records hold a pointer into `buf`, so the SID is copied before `buf` goes away with the
    // lambda.
    PSID sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
    const DWORD len = GetLengthSid(sid);
    std::vector<std::uint8_t> out(len);
    if (!CopySid(len, out.data(), sid)) return Fail(win32::LastError("copy", "token SID"));
    return out;
  };
  Result<std::vector<std::uint8_t>> user = query(TokenUser);
  if (!user) return Fail(user.error());
  Result<std::vector<std::uint8_t>> owner = query(TokenOwner);
  if (!owner) return Fail(owner.error());
  return TokenOwners{std::move(*user), std::move(*owner)};
}

}  // namespace

// Refuses the path unless the entry itself is a folder rather than a link, and its owner is the
// process token's user or default owner.
Error CheckPrivateFolder(std::string_view path) {
  Result<std::wstring> w = WidePath("lstat", path);
  if (!w) return w.error();
  // The entry itself: a link or junction is opened as itself and refused.
  UniqueHandle h(CreateFileW(w->c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, ShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.Valid()) return win32::LastError("lstat", path);
  Result<bool> reparse = win32::IsReparsePoint(h.Get(), path);
  if (!reparse) return reparse.error();
  if (*reparse) return Errorf("%w: %s is a link", ErrFolderNotPrivate, path);
  Result<FileInfo> info = win32::InfoFromHandle(h.Get(), filepath::Base(path), path);
  if (!info) return info.error();
  if (!info->IsDir()) return Errorf("%w: %s is not a folder", ErrFolderNotPrivate, path);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      GetSecurityInfo(h.Get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Win32Error(rc, "owner " + std::string(path));
  struct FreeSd {
    PSECURITY_DESCRIPTOR Sd;
    ~FreeSd() { LocalFree(Sd); }
  } freeSd{sd};
  Result<TokenOwners> mine = ReadTokenOwners();
  if (!mine) return mine.error();
  // A descriptor without an owner is refused as well.
  if (owner == nullptr || !(EqualSid(owner, mine->User.data()) || EqualSid(owner, mine->Owner.data()))) {
    return Errorf("%w: %s is owned by another user", ErrFolderNotPrivate, path);
  }
  return {};
}

Result<FileInfo> Stat(std::string_view path) { return StatPath("stat", path, true); }

Result<FileInfo> Lstat(std::string_view path) { return StatPath("lstat", path, false); }

Error Rename(std::string_view from, std::string_view to) {
  Result<std::wstring> f = WidePath("rename", from);
  if (!f) return f.error();
  Result<std::wstring> t = WidePath("rename", to);
  if (!t) return t.error();
  // Whether the source is a folder is decided before the move, since a folder is never retried; a
  // failed lookup counts as not a folder and lets the move report the error.
  const DWORD attrs = GetFileAttributesW(f->c_str());
  const bool folder = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
  const DWORD code = win32::RetryWhileTargetHeld(folder, [&]() -> DWORD {
    // REPLACE_EXISTING lets the move overwrite a file at `to`; WRITE_THROUGH returns only after
    // the move is on disk.
    return MoveFileExW(f->c_str(), t->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0
                                                                                                   : GetLastError();
  });
  if (code != 0) return Win32Error(code, "rename " + std::string(from) + " " + std::string(to));
  return {};
}

Error SyncDir(std::string_view path) {
  // Renames and creations are written through by the moves themselves, and a
  // folder handle cannot be flushed without administrator rights; only check
  // that the folder is there.
  Result<UniqueHandle> h = OpenForInfo("sync", path, true);
  return h ? Error() : h.error();
}

Error Remove(std::string_view path) {
  Result<std::wstring> w = WidePath("remove", path);
  if (!w) return w.error();
  // The attributes decide between RemoveDirectoryW and DeleteFileW, and are kept to be restored if
  // clearing read-only does not help.
  const DWORD attrs = GetFileAttributesW(w->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return win32::LastError("remove", path);
  // A link to a folder is a folder entry too; RemoveDirectoryW removes the
  // link, never what it points to.
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    if (!RemoveDirectoryW(w->c_str())) return win32::LastError("remove", path);
    return {};
  }
  if (DeleteFileW(w->c_str())) return {};
  DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED && (attrs & FILE_ATTRIBUTE_READONLY)) {
    // POSIX removes a read-only file from a writable folder; do the same.
    if (SetFileAttributesW(w->c_str(), (attrs & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL)) {
      if (DeleteFileW(w->c_str())) return {};
      code = GetLastError();
      SetFileAttributesW(w->c_str(), attrs);
    }
  }
  return Win32Error(code, "remove " + std::string(path));
}

Error Mkdir(std::string_view path, std::uint32_t /*perm: the folder inherits its parent's access rules*/) {
  Result<std::wstring> w = WidePath("mkdir", path);
  if (!w) return w.error();
  // A null security descriptor makes the new folder take its access rules from its parent.
  if (!CreateDirectoryW(w->c_str(), nullptr)) return win32::LastError("mkdir", path);
  return {};
}

Result<std::vector<FileInfo>> ReadDir(std::string_view path) {
  Result<std::wstring> w = WidePath("open", path);
  if (!w) return Fail(w.error());
  // FILE_LIST_DIRECTORY is the right ListFolder needs; BACKUP_SEMANTICS lets a folder be opened at
  // all.
  UniqueHandle h(CreateFileW(w->c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, ShareAll,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.Valid()) return Fail(win32::LastError("open", path));
  return win32::ListFolder(h.Get(), path);
}

Result<std::string> RealPath(std::string_view path) {
  // Links are followed, so the answer names the final target.
  Result<UniqueHandle> h = OpenForInfo("realpath", path, true);
  if (!h) return Fail(h.error());
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h->Get(), buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // A short buffer gets back the size it needs, so the loop grows the buffer and asks again
    // until the name fits.
    if (n == 0) return Fail(win32::LastError("realpath", path));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  // "\\?\C:\x" -> "C:\x"; "\\?\UNC\host\share" -> "\\host\share".
  std::wstring_view v = buf;
  std::wstring out;
  if (v.starts_with(L"\\\\?\\UNC\\")) {
    out = L"\\\\" + std::wstring(v.substr(8));
  } else if (v.starts_with(L"\\\\?\\")) {
    out = std::wstring(v.substr(4));
  } else {
    out = std::wstring(v);
  }
  // A final name that cannot be written as UTF-8 is an error rather than a patched name.
  Result<std::string> narrowed = win32::Narrow(out);
  if (!narrowed) return Fail(Errorf("realpath %s: %w", path, narrowed.error()));
  return narrowed;
}

}  // namespace kovra::platform
