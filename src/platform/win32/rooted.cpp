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
constexpr ULONG FileRenameInformation = 10;

constexpr ULONG ObjCaseInsensitive = 0x40;
// Dispositions.
constexpr ULONG FileOpen = 1;
constexpr ULONG FileCreate = 2;
constexpr ULONG FileOpenIf = 3;
// Options.
constexpr ULONG DirectoryFile = 0x1;
constexpr ULONG SynchronousIoNonAlert = 0x20;
constexpr ULONG NonDirectoryFile = 0x40;
constexpr ULONG OpenReparsePoint = 0x200000;

struct Api {
  CreateFileFn createFile = nullptr;
  SetInformationFileFn SetInformationFile = nullptr;
  StatusToDosErrorFn StatusToDosError = nullptr;
};

const Api& LoadApi() {
  static const Api loaded = [] {
    Api a;
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
      a.createFile = reinterpret_cast<CreateFileFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateFile")));
      a.SetInformationFile = reinterpret_cast<SetInformationFileFn>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetInformationFile")));
      a.StatusToDosError = reinterpret_cast<StatusToDosErrorFn>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
    }
    return a;
  }();
  return loaded;
}

}  // namespace nt

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK FolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

HANDLE RootedHandle(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }

std::string Label(std::string_view op, const RootName& name) { return std::string(op) + " " + name.Text; }

// Opens `element` (one name, or "" for the folder itself) relative to the
// folder `parent`. Reparse points are opened as themselves; the caller looks
// at what it got.
Result<UniqueHandle> OpenRelative(HANDLE parent, const std::wstring& element, ACCESS_MASK access, ULONG disposition,
                                  ULONG options, ULONG attributes, const std::string& what) {
  const nt::Api& a = nt::LoadApi();
  if (!a.createFile || !a.StatusToDosError) return Fail(Win32Error(ERROR_PROC_NOT_FOUND, what + ": NtCreateFile"));
  if (element.size() * sizeof(wchar_t) > 0xFFFE) return Fail(Win32Error(ERROR_FILENAME_EXCED_RANGE, what));
  nt::UnicodeString name{static_cast<USHORT>(element.size() * sizeof(wchar_t)),
                         static_cast<USHORT>(element.size() * sizeof(wchar_t)), const_cast<PWSTR>(element.data())};
  nt::ObjectAttributes attrs{sizeof(nt::ObjectAttributes), parent, &name, nt::ObjCaseInsensitive, nullptr, nullptr};
  nt::IoStatusBlock io{};
  HANDLE h = nullptr;
  const nt::Status status = a.createFile(&h, access, &attrs, &io, nullptr, attributes, ShareAll, disposition,
                                         options | nt::OpenReparsePoint | nt::SynchronousIoNonAlert, nullptr, 0);
  if (status < 0) return Fail(Win32Error(a.StatusToDosError(status), what));
  return UniqueHandle(h);
}

// Refuses a handle that was opened on a reparse point.
Error RefuseReparse(HANDLE h, std::string_view op, const RootName& name) {
  Result<bool> reparse = win32::IsReparsePoint(h, name.Text);
  if (!reparse) return reparse.error();
  if (*reparse) return Errorf("%s %s: %w", op, name.Text, ErrLinkNotFollowed);
  return {};
}

Result<std::wstring> WideElement(std::string_view op, const RootName& name, const std::string& element) {
  Result<std::wstring> w = win32::Wide(element);
  if (!w) return Fail(Errorf("%s %s: %w", op, name.Text, w.error()));
  return w;
}

// The folder that holds the name's last element: the root itself, or a
// handle reached from it one element at a time, each checked not to be a
// reparse point before the next is opened under it.
struct Parent {
  UniqueHandle Owned;
  HANDLE H = nullptr;
  std::wstring Leaf;
};

Result<Parent> ResolveParent(const RootState& root, const RootName& name, std::string_view op) {
  Parent p;
  p.H = RootedHandle(root.Handle);
  for (std::size_t i = 0; i + 1 < name.Parts.size(); ++i) {
    Result<std::wstring> element = WideElement(op, name, name.Parts[i]);
    if (!element) return Fail(element.error());
    Result<UniqueHandle> next =
        OpenRelative(p.H, *element, FolderAccess, nt::FileOpen, nt::DirectoryFile, 0, Label(op, name));
    if (!next) return Fail(next.error());
    if (Error err = RefuseReparse(next->Get(), op, name)) return Fail(err);
    p.Owned = std::move(*next);
    p.H = p.Owned.Get();
  }
  Result<std::wstring> leaf = WideElement(op, name, name.Parts.back());
  if (!leaf) return Fail(leaf.error());
  p.Leaf = std::move(*leaf);
  return p;
}

// Opens the folder at name (a fresh handle on the root itself for ".", so
// that listings on several threads never share one enumeration).
Result<UniqueHandle> OpenFolder(const RootState& root, const RootName& name, std::string_view op) {
  if (name.IsSelf()) {
    return OpenRelative(RootedHandle(root.Handle), L"", FolderAccess, nt::FileOpen, nt::DirectoryFile, 0,
                        Label(op, name));
  }
  Result<Parent> parent = ResolveParent(root, name, op);
  if (!parent) return Fail(parent.error());
  Result<UniqueHandle> h =
      OpenRelative(parent->H, parent->Leaf, FolderAccess, nt::FileOpen, nt::DirectoryFile, 0, Label(op, name));
  if (!h) return Fail(h.error());
  if (Error err = RefuseReparse(h->Get(), op, name)) return Fail(err);
  return h;
}

// Deletes the open entry. POSIX semantics (the name goes at once, even while
// others hold the file) and ignoring the read-only attribute where the
// system offers them; otherwise the classic way.
Error DeleteOpen(HANDLE h, const RootName& name) {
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
    return Win32Error(code, "remove " + name.Text);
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
    return win32::LastError("remove", name.Text);
  }
  return {};
}

}  // namespace

bool Openat2Available() { return false; }

Result<NativeHandle> NativeOpenRoot(const std::string& path) {
  Result<std::wstring> w = win32::Wide(path);
  if (!w) return Fail(Errorf("open %q: %w", path, w.error()));
  UniqueHandle h(CreateFileW(w->c_str(), FolderAccess, ShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.Valid()) return Fail(win32::LastError("open", path));
  Result<FileInfo> info = win32::InfoFromHandle(h.Get(), std::string(), path);
  if (!info) return Fail(info.error());
  if (info->ReparsePoint) return Fail(Errorf("open %s: %w", path, ErrLinkNotFollowed));
  if (!info->IsDir()) return Fail(Win32Error(ERROR_DIRECTORY, "open " + path));
  return reinterpret_cast<NativeHandle>(h.Release());
}

Result<File> NativeRootOpenFile(const RootState& root, const RootName& name, OpenFlags flags, std::uint32_t perm) {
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
      return Fail(Errorf("open %s: no access mode: %w", name.Text, os::ErrInvalid));
  }
  // Every handle can tell what it is open on.
  access |= FILE_READ_ATTRIBUTES;
  const bool append = HasFlag(flags, OpenFlags::Append);
  ULONG disposition = nt::FileOpen;
  if (HasFlag(flags, OpenFlags::Create | OpenFlags::Exclusive)) {
    disposition = nt::FileCreate;
  } else if (HasFlag(flags, OpenFlags::Create)) {
    disposition = nt::FileOpenIf;
  }
  // Folders open for reading only.
  const bool readOnly = (static_cast<unsigned>(flags) & 3u) == 1;
  const ULONG options = readOnly ? 0 : nt::NonDirectoryFile;
  const ULONG attributes = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  UniqueHandle h;
  if (name.IsSelf()) {
    if (!readOnly) return Fail(Win32Error(ERROR_ACCESS_DENIED, Label("open", name)));
    Result<UniqueHandle> self =
        OpenRelative(RootedHandle(root.Handle), L"", access, nt::FileOpen, 0, 0, Label("open", name));
    if (!self) return Fail(self.error());
    h = std::move(*self);
  } else {
    Result<Parent> parent = ResolveParent(root, name, "open");
    if (!parent) return Fail(parent.error());
    // Never FILE_OVERWRITE here: the entry is looked at before it is changed,
    // so a link at the name is refused untouched; truncation comes after.
    Result<UniqueHandle> opened =
        OpenRelative(parent->H, parent->Leaf, access, disposition, options, attributes, Label("open", name));
    if (!opened) return Fail(opened.error());
    h = std::move(*opened);
    if (Error err = RefuseReparse(h.Get(), "open", name)) return Fail(err);
  }
  if (GetFileType(h.Get()) != FILE_TYPE_DISK) return Fail(Errorf("open %s: %w", name.Text, ErrIrregularFile));
  if (HasFlag(flags, OpenFlags::Truncate)) {
    if (Error err = win32::SetSize(h.Get(), 0, name.Text)) return Fail(err);
  }
  return FileAccess::Make(reinterpret_cast<NativeHandle>(h.Release()), name.Text, append);
}

Result<FileInfo> NativeRootLstat(const RootState& root, const RootName& name) {
  if (name.IsSelf()) return win32::InfoFromHandle(RootedHandle(root.Handle), ".", name.Text);
  Result<Parent> parent = ResolveParent(root, name, "lstat");
  if (!parent) return Fail(parent.error());
  Result<UniqueHandle> h = OpenRelative(parent->H, parent->Leaf, FILE_READ_ATTRIBUTES | SYNCHRONIZE, nt::FileOpen,
                                        0, 0, Label("lstat", name));
  if (!h) return Fail(h.error());
  return win32::InfoFromHandle(h->Get(), name.Parts.back(), name.Text);
}

Result<std::vector<FileInfo>> NativeRootReadDir(const RootState& root, const RootName& name) {
  Result<UniqueHandle> h = OpenFolder(root, name, "open");
  if (!h) return Fail(h.error());
  return win32::ListFolder(h->Get(), name.Text);
}

Result<NativeHandle> NativeRootOpenDir(const RootState& root, const RootName& name) {
  Result<UniqueHandle> h = OpenFolder(root, name, "open");
  if (!h) return Fail(h.error());
  return reinterpret_cast<NativeHandle>(h->Release());
}

Error NativeRootMkdir(const RootState& root, const RootName& name, std::uint32_t /*perm*/) {
  Result<Parent> parent = ResolveParent(root, name, "mkdir");
  if (!parent) return parent.error();
  Result<UniqueHandle> h = OpenRelative(parent->H, parent->Leaf, FILE_LIST_DIRECTORY | SYNCHRONIZE, nt::FileCreate,
                                        nt::DirectoryFile, FILE_ATTRIBUTE_NORMAL, Label("mkdir", name));
  return h ? Error() : h.error();
}

Error NativeRootRemove(const RootState& root, const RootName& name) {
  Result<Parent> parent = ResolveParent(root, name, "remove");
  if (!parent) return parent.error();
  // The entry itself, a link included, is what gets deleted.
  Result<UniqueHandle> h =
      OpenRelative(parent->H, parent->Leaf, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                   nt::FileOpen, 0, 0, Label("remove", name));
  if (!h) return h.error();
  return DeleteOpen(h->Get(), name);
}

Error NativeRootRename(const RootState& root, const RootName& from, const RootName& to) {
  Result<Parent> source = ResolveParent(root, from, "rename");
  if (!source) return source.error();
  Result<Parent> target = ResolveParent(root, to, "rename");
  if (!target) return target.error();
  const std::string what = "rename " + from.Text + " " + to.Text;
  Result<UniqueHandle> h = OpenRelative(source->H, source->Leaf, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                        nt::FileOpen, 0, 0, what);
  if (!h) return h.error();
  Result<FileInfo> info = win32::InfoFromHandle(h->Get(), std::string(), what);
  if (!info) return info.error();
  // The new name is given relative to the target's folder handle, so the
  // move cannot land anywhere the walk did not check. NtSetInformationFile
  // itself, because SetFileInformationByHandle may turn the name into a full
  // path first (Wine does), which a relative rename cannot take.
  const nt::Api& a = nt::LoadApi();
  if (!a.SetInformationFile) return Win32Error(ERROR_PROC_NOT_FOUND, what + ": NtSetInformationFile");
  const std::size_t nameBytes = target->Leaf.size() * sizeof(wchar_t);
  std::vector<std::uint64_t> buffer((sizeof(nt::RenameInformation) + nameBytes + sizeof(std::uint64_t) - 1) /
                                    sizeof(std::uint64_t));
  auto* rename = reinterpret_cast<nt::RenameInformation*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = target->H;
  rename->FileNameLength = static_cast<ULONG>(nameBytes);
  std::memcpy(rename->FileName, target->Leaf.data(), nameBytes);
  const ULONG bufferBytes = static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t));
  const DWORD code = win32::RetryWhileTargetHeld(info->IsDir(), [&]() -> DWORD {
    nt::IoStatusBlock io{};
    const nt::Status status = a.SetInformationFile(h->Get(), &io, rename, bufferBytes, nt::FileRenameInformation);
    return status < 0 ? a.StatusToDosError(status) : 0;
  });
  if (code != 0) return Win32Error(code, what);
  return {};
}

Error NativeCloseRoot(NativeHandle handle, const std::string& path) {
  if (!CloseHandle(RootedHandle(handle))) return win32::LastError("close", path);
  return {};
}

}  // namespace kovra::platform::internal
