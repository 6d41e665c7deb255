// Root on Windows: each element opened with NtCreateFile relative to the
// handle of the one before, with FILE_OPEN_REPARSE_POINT so that a link,
// junction or other reparse point is opened as itself and refused instead of
// being followed.
//
// ntdll's entry points are looked up at run time and the few documented
// types they take are declared here under names of our own, so nothing
// depends on which DDK headers a toolchain ships.
#include <windows.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "platform/internal/rooted.h"
#include "platform/win32/fsutil.h"
#include "platform/win32/wide.h"

namespace kovra::platform::internal {
namespace {

using win32::UniqueHandle;

namespace nt {

using Status = LONG;

struct UnicodeString {
  USHORT Length;  // bytes, without a terminator
  USHORT MaximumLength;
  PWSTR Buffer;
};

struct ObjectAttributes {
  ULONG Length;
  HANDLE RootDirectory;
  UnicodeString* ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};

struct IoStatusBlock {
  union {
    Status Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};

using CreateFileFn = Status(NTAPI*)(PHANDLE, ACCESS_MASK, ObjectAttributes*, IoStatusBlock*, PLARGE_INTEGER, ULONG,
                                    ULONG, ULONG, ULONG, PVOID, ULONG);
using SetInformationFileFn = Status(NTAPI*)(HANDLE, IoStatusBlock*, PVOID, ULONG, ULONG);
using StatusToDosErrorFn = ULONG(NTAPI*)(Status);

// FILE_RENAME_INFORMATION: the new name, relative to RootDirectory when that
// is set. Followed in memory by the rest of FileName.
struct RenameInformation {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;  // bytes
  WCHAR FileName[1];
};
constexpr ULONG kFileRenameInformation = 10;

constexpr ULONG kObjCaseInsensitive = 0x40;
// Dispositions.
constexpr ULONG kFileOpen = 1;
constexpr ULONG kFileCreate = 2;
constexpr ULONG kFileOpenIf = 3;
// Options.
constexpr ULONG kDirectoryFile = 0x1;
constexpr ULONG kSynchronousIoNonAlert = 0x20;
constexpr ULONG kNonDirectoryFile = 0x40;
constexpr ULONG kOpenReparsePoint = 0x200000;

struct Api {
  CreateFileFn createFile = nullptr;
  SetInformationFileFn setInformationFile = nullptr;
  StatusToDosErrorFn statusToDosError = nullptr;
};

const Api& api() {
  static const Api loaded = [] {
    Api a;
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
      a.createFile = reinterpret_cast<CreateFileFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateFile")));
      a.setInformationFile = reinterpret_cast<SetInformationFileFn>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetInformationFile")));
      a.statusToDosError = reinterpret_cast<StatusToDosErrorFn>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
    }
    return a;
  }();
  return loaded;
}

}  // namespace nt

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

HANDLE rootedHandle(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }

std::string label(std::string_view op, const RootName& name) { return std::string(op) + " " + name.text; }

// Opens `element` (one name, or "" for the folder itself) relative to the
// folder `parent`. Reparse points are opened as themselves; the caller looks
// at what it got.
Result<UniqueHandle> openRelative(HANDLE parent, const std::wstring& element, ACCESS_MASK access, ULONG disposition,
                                  ULONG options, ULONG attributes, const std::string& what) {
  const nt::Api& a = nt::api();
  if (!a.createFile || !a.statusToDosError) return fail(win32Error(ERROR_PROC_NOT_FOUND, what + ": NtCreateFile"));
  if (element.size() * sizeof(wchar_t) > 0xFFFE) return fail(win32Error(ERROR_FILENAME_EXCED_RANGE, what));
  nt::UnicodeString name{static_cast<USHORT>(element.size() * sizeof(wchar_t)),
                         static_cast<USHORT>(element.size() * sizeof(wchar_t)), const_cast<PWSTR>(element.data())};
  nt::ObjectAttributes attrs{sizeof(nt::ObjectAttributes), parent, &name, nt::kObjCaseInsensitive, nullptr, nullptr};
  nt::IoStatusBlock io{};
  HANDLE h = nullptr;
  const nt::Status status = a.createFile(&h, access, &attrs, &io, nullptr, attributes, kShareAll, disposition,
                                         options | nt::kOpenReparsePoint | nt::kSynchronousIoNonAlert, nullptr, 0);
  if (status < 0) return fail(win32Error(a.statusToDosError(status), what));
  return UniqueHandle(h);
}

// Refuses a handle that was opened on a reparse point.
Error refuseReparse(HANDLE h, std::string_view op, const RootName& name) {
  Result<bool> reparse = win32::isReparsePoint(h, name.text);
  if (!reparse) return reparse.error();
  if (*reparse) return errorf("%s %s: %w", op, name.text, ErrLinkNotFollowed);
  return {};
}

Result<std::wstring> wideElement(std::string_view op, const RootName& name, const std::string& element) {
  Result<std::wstring> w = win32::wide(element);
  if (!w) return fail(errorf("%s %s: %w", op, name.text, w.error()));
  return w;
}

// The folder that holds the name's last element: the root itself, or a
// handle reached from it one element at a time, each checked not to be a
// reparse point before the next is opened under it.
struct Parent {
  UniqueHandle owned;
  HANDLE h = nullptr;
  std::wstring leaf;
};

Result<Parent> resolveParent(const RootState& root, const RootName& name, std::string_view op) {
  Parent p;
  p.h = rootedHandle(root.handle);
  for (std::size_t i = 0; i + 1 < name.parts.size(); ++i) {
    Result<std::wstring> element = wideElement(op, name, name.parts[i]);
    if (!element) return fail(element.error());
    Result<UniqueHandle> next =
        openRelative(p.h, *element, kFolderAccess, nt::kFileOpen, nt::kDirectoryFile, 0, label(op, name));
    if (!next) return fail(next.error());
    if (Error err = refuseReparse(next->get(), op, name)) return fail(err);
    p.owned = std::move(*next);
    p.h = p.owned.get();
  }
  Result<std::wstring> leaf = wideElement(op, name, name.parts.back());
  if (!leaf) return fail(leaf.error());
  p.leaf = std::move(*leaf);
  return p;
}

// Opens the folder at name (a fresh handle on the root itself for ".", so
// that listings on several threads never share one enumeration).
Result<UniqueHandle> openFolder(const RootState& root, const RootName& name, std::string_view op) {
  if (name.isSelf()) {
    return openRelative(rootedHandle(root.handle), L"", kFolderAccess, nt::kFileOpen, nt::kDirectoryFile, 0,
                        label(op, name));
  }
  Result<Parent> parent = resolveParent(root, name, op);
  if (!parent) return fail(parent.error());
  Result<UniqueHandle> h =
      openRelative(parent->h, parent->leaf, kFolderAccess, nt::kFileOpen, nt::kDirectoryFile, 0, label(op, name));
  if (!h) return fail(h.error());
  if (Error err = refuseReparse(h->get(), op, name)) return fail(err);
  return h;
}

// Deletes the open entry. POSIX semantics (the name goes at once, even while
// others hold the file) and ignoring the read-only attribute where the
// system offers them; otherwise the classic way.
Error deleteOpen(HANDLE h, const RootName& name) {
  // FileDispositionInfoEx (Windows 10 1607 and later; the headers offer it
  // only to builds that require such a version).
  constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  constexpr DWORD kDelete = 0x1, kPosixSemantics = 0x2, kIgnoreReadOnly = 0x10;
  struct {
    DWORD Flags;
  } ex{kDelete | kPosixSemantics | kIgnoreReadOnly};
  if (SetFileInformationByHandle(h, kDispositionInfoEx, &ex, sizeof ex)) return {};
  DWORD code = GetLastError();
  if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION) {
    return win32Error(code, "remove " + name.text);
  }
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    basic.FileAttributes = (basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO plain{};
  plain.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &plain, sizeof plain)) {
    return win32::lastError("remove", name.text);
  }
  return {};
}

}  // namespace

bool openat2Available() { return false; }

Result<NativeHandle> nativeOpenRoot(const std::string& path) {
  Result<std::wstring> w = win32::wide(path);
  if (!w) return fail(errorf("open %q: %w", path, w.error()));
  UniqueHandle h(CreateFileW(w->c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return fail(win32::lastError("open", path));
  Result<FileInfo> info = win32::infoFromHandle(h.get(), std::string(), path);
  if (!info) return fail(info.error());
  if (info->reparsePoint) return fail(errorf("open %s: %w", path, ErrLinkNotFollowed));
  if (!info->isDir()) return fail(win32Error(ERROR_DIRECTORY, "open " + path));
  return reinterpret_cast<NativeHandle>(h.release());
}

Result<File> nativeRootOpenFile(const RootState& root, const RootName& name, OpenFlags flags, std::uint32_t perm) {
  ACCESS_MASK access = 0;
  switch (static_cast<unsigned>(flags) & 3u) {
    case 1:
      access = FILE_GENERIC_READ;
      break;
    case 2:
      access = FILE_GENERIC_WRITE;
      break;
    case 3:
      access = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
      break;
    default:
      return fail(errorf("open %s: no access mode: %w", name.text, os::ErrInvalid));
  }
  // Every handle can tell what it is open on.
  access |= FILE_READ_ATTRIBUTES;
  const bool append = hasFlag(flags, OpenFlags::Append);
  ULONG disposition = nt::kFileOpen;
  if (hasFlag(flags, OpenFlags::Create | OpenFlags::Exclusive)) {
    disposition = nt::kFileCreate;
  } else if (hasFlag(flags, OpenFlags::Create)) {
    disposition = nt::kFileOpenIf;
  }
  // Folders open for reading only.
  const bool readOnly = (static_cast<unsigned>(flags) & 3u) == 1;
  const ULONG options = readOnly ? 0 : nt::kNonDirectoryFile;
  const ULONG attributes = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  UniqueHandle h;
  if (name.isSelf()) {
    if (!readOnly) return fail(win32Error(ERROR_ACCESS_DENIED, label("open", name)));
    Result<UniqueHandle> self =
        openRelative(rootedHandle(root.handle), L"", access, nt::kFileOpen, 0, 0, label("open", name));
    if (!self) return fail(self.error());
    h = std::move(*self);
  } else {
    Result<Parent> parent = resolveParent(root, name, "open");
    if (!parent) return fail(parent.error());
    // Never FILE_OVERWRITE here: the entry is looked at before it is changed,
    // so a link at the name is refused untouched; truncation comes after.
    Result<UniqueHandle> opened =
        openRelative(parent->h, parent->leaf, access, disposition, options, attributes, label("open", name));
    if (!opened) return fail(opened.error());
    h = std::move(*opened);
    if (Error err = refuseReparse(h.get(), "open", name)) return fail(err);
  }
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return fail(errorf("open %s: %w", name.text, ErrIrregularFile));
  if (hasFlag(flags, OpenFlags::Truncate)) {
    if (Error err = win32::setSize(h.get(), 0, name.text)) return fail(err);
  }
  return FileAccess::make(reinterpret_cast<NativeHandle>(h.release()), name.text, append);
}

Result<FileInfo> nativeRootLstat(const RootState& root, const RootName& name) {
  if (name.isSelf()) return win32::infoFromHandle(rootedHandle(root.handle), ".", name.text);
  Result<Parent> parent = resolveParent(root, name, "lstat");
  if (!parent) return fail(parent.error());
  Result<UniqueHandle> h = openRelative(parent->h, parent->leaf, FILE_READ_ATTRIBUTES | SYNCHRONIZE, nt::kFileOpen,
                                        0, 0, label("lstat", name));
  if (!h) return fail(h.error());
  return win32::infoFromHandle(h->get(), name.parts.back(), name.text);
}

Result<std::vector<FileInfo>> nativeRootReadDir(const RootState& root, const RootName& name) {
  Result<UniqueHandle> h = openFolder(root, name, "open");
  if (!h) return fail(h.error());
  return win32::listFolder(h->get(), name.text);
}

Result<NativeHandle> nativeRootOpenDir(const RootState& root, const RootName& name) {
  Result<UniqueHandle> h = openFolder(root, name, "open");
  if (!h) return fail(h.error());
  return reinterpret_cast<NativeHandle>(h->release());
}

Error nativeRootMkdir(const RootState& root, const RootName& name, std::uint32_t /*perm*/) {
  Result<Parent> parent = resolveParent(root, name, "mkdir");
  if (!parent) return parent.error();
  Result<UniqueHandle> h = openRelative(parent->h, parent->leaf, FILE_LIST_DIRECTORY | SYNCHRONIZE, nt::kFileCreate,
                                        nt::kDirectoryFile, FILE_ATTRIBUTE_NORMAL, label("mkdir", name));
  return h ? Error() : h.error();
}

Error nativeRootRemove(const RootState& root, const RootName& name) {
  Result<Parent> parent = resolveParent(root, name, "remove");
  if (!parent) return parent.error();
  // The entry itself, a link included, is what gets deleted.
  Result<UniqueHandle> h =
      openRelative(parent->h, parent->leaf, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                   nt::kFileOpen, 0, 0, label("remove", name));
  if (!h) return h.error();
  return deleteOpen(h->get(), name);
}

Error nativeRootRename(const RootState& root, const RootName& from, const RootName& to) {
  Result<Parent> source = resolveParent(root, from, "rename");
  if (!source) return source.error();
  Result<Parent> target = resolveParent(root, to, "rename");
  if (!target) return target.error();
  const std::string what = "rename " + from.text + " " + to.text;
  Result<UniqueHandle> h = openRelative(source->h, source->leaf, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                        nt::kFileOpen, 0, 0, what);
  if (!h) return h.error();
  Result<FileInfo> info = win32::infoFromHandle(h->get(), std::string(), what);
  if (!info) return info.error();
  // The new name is given relative to the target's folder handle, so the
  // move cannot land anywhere the walk did not check. NtSetInformationFile
  // itself, because SetFileInformationByHandle may turn the name into a full
  // path first (Wine does), which a relative rename cannot take.
  const nt::Api& a = nt::api();
  if (!a.setInformationFile) return win32Error(ERROR_PROC_NOT_FOUND, what + ": NtSetInformationFile");
  const std::size_t nameBytes = target->leaf.size() * sizeof(wchar_t);
  std::vector<std::uint64_t> buffer((sizeof(nt::RenameInformation) + nameBytes + sizeof(std::uint64_t) - 1) /
                                    sizeof(std::uint64_t));
  auto* rename = reinterpret_cast<nt::RenameInformation*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = target->h;
  rename->FileNameLength = static_cast<ULONG>(nameBytes);
  std::memcpy(rename->FileName, target->leaf.data(), nameBytes);
  const ULONG bufferBytes = static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t));
  const DWORD code = win32::retryWhileTargetHeld(info->isDir(), [&]() -> DWORD {
    nt::IoStatusBlock io{};
    const nt::Status status = a.setInformationFile(h->get(), &io, rename, bufferBytes, nt::kFileRenameInformation);
    return status < 0 ? a.statusToDosError(status) : 0;
  });
  if (code != 0) return win32Error(code, what);
  return {};
}

Error nativeCloseRoot(NativeHandle handle, const std::string& path) {
  if (!CloseHandle(rootedHandle(handle))) return win32::lastError("close", path);
  return {};
}

}  // namespace kovra::platform::internal
