#include "exchange/root.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "base/utf8.h"
#include "platform/filepath.h"
#include "platform/system.h"

namespace kovra::exchange {
namespace {

namespace filepath = platform::filepath;
using platform::FileInfo;
using platform::FileMode;
using platform::OpenFlags;

// Go's %q of a rune, for the characters the rules forbid (none of them is a
// single quote, so only NUL and the backslash need escaping).
std::string QuoteForbidden(char c) {
  if (c == '\0') return "'\\x00'";
  if (c == '\\') return "'\\\\'";
  return std::string("'") + c + "'";
}

bool ForbiddenCharacter(char c) {
  switch (c) {
    case '\0':
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Windows reads COM¹ and LPT³ as COM1 and LPT3 (superscript digits count as
// digits there), so they name the same devices.
bool ReservedDeviceName(std::string_view part) {
  // Windows drops blanks before the extension when it looks for a device
  // ("CON .txt" is CON).
  while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
  const std::string upper = UpperAscii(part);
  static constexpr std::array<std::string_view, 7> kFixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  if (std::find(kFixed.begin(), kFixed.end(), upper) != kFixed.end()) return true;
  if (upper.size() < 4) return false;
  const std::string_view stem = std::string_view(upper).substr(0, 3);
  if (stem != "COM" && stem != "LPT") return false;
  const std::string_view digit = std::string_view(upper).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

bool IsSelf(const std::string& rel) { return rel == "."; }

// The relative name as the platform takes it: the system's own separator.
std::string PlatformName(std::string_view rel) {
  std::string out(rel);
  const char sep = filepath::Separator();
  if (sep != '/') std::replace(out.begin(), out.end(), '/', sep);
  return out;
}

std::string JoinRel(const std::string& dir, const std::string& name) { return IsSelf(dir) ? name : dir + "/" + name; }

// A link, or a reparse point the platform does not count as a plain entry.
bool LinkLike(const FileInfo& info) {
  return info.Mode.Has(FileMode::Symlink) || info.Mode.Has(FileMode::Irregular);
}

// A regular file with more than one name: its other names may lie outside
// the folder, so reading it would serve them and writing it would change
// them.
bool HardLinked(const FileInfo& info) { return info.IsRegular() && info.Links > 1; }

// The platform reports a use after close with its own sentinel; callers of
// this package see ours.
Error ClosedOr(Error err) { return errors::Is(err, platform::ErrRootClosed) ? ErrClosed : err; }

// A plain folder at an absolute path, not a link, looked at without
// following it.
Error RequirePlainDirectory(std::string_view dir) {
  Result<FileInfo> info = platform::Lstat(dir);
  if (!info) return Errorf("exchange: inspect %s: %w", dir, info.error());
  if (LinkLike(*info) || info->ReparsePoint || (info->Mode.Type() & ~FileMode::Dir) != 0) {
    return Errorf("%w: %s", ErrLinksNotFollowed, dir);
  }
  if (!info->IsDir()) return Errorf("%w: %s", ErrNotDirectory, dir);
  return {};
}

}  // namespace

// ---- Naming rules ----------------------------------------------------------

Error ValidateComponent(std::string_view c) {
  if (c.empty() || c.size() > MaxComponentBytes) return Errorf("%w: empty or oversized component", ErrInvalidName);
  if (!utf8::Valid(c)) return Errorf("%w: component is not valid UTF-8", ErrInvalidName);
  if (c.back() == '.' || c.back() == ' ') return Errorf("%w: component has a trailing dot or space", ErrInvalidName);
  for (char ch : c) {
    if (ForbiddenCharacter(ch)) return Errorf("%w: forbidden character %s", ErrInvalidName, QuoteForbidden(ch));
    const auto b = static_cast<unsigned char>(ch);
    if (b < 32 || b == 127) return Errorf("%w: control character", ErrInvalidName);
  }
  const std::string_view part = c.substr(0, c.find('.'));
  if (ReservedDeviceName(part)) return Errorf("%w: Windows reserved device name %q", ErrInvalidName, part);
  return {};
}

Result<std::string> ResolveVirtual(std::string_view v) {
  if (v.size() > MaxVirtualPathBytes) return Fail(Errorf("%w: virtual path is too long", ErrPathEscapes));
  if (v.empty() || v == "." || v == "/") return std::string(".");
  if (v.front() != '/') return Fail(Errorf("%w: virtual path must start with /", ErrPathEscapes));
  std::string out;
  std::string_view rest = v.substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view c = rest.substr(0, slash);
    if (c.empty()) return Fail(Errorf("%w: empty path component", ErrPathEscapes));
    if (c == "..") return Fail(Errorf("%w: parent component is not allowed", ErrPathEscapes));
    if (c != ".") {
      if (Error err = ValidateComponent(c)) return Fail(err);
      if (!out.empty()) out += '/';
      out += c;
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out.empty() ? std::string(".") : out;
}

// ---- Opening ---------------------------------------------------------------

Result<std::shared_ptr<Root>> Open(std::string_view dir) {
  if (!filepath::IsAbs(dir)) return Fail(Errorf("exchange: %q is not an absolute path", dir));
  if (Error err = RequirePlainDirectory(dir)) return Fail(err);
  Result<platform::Root> root = platform::Root::Open(dir);
  if (!root) return Fail(Errorf("exchange: open root %s: %w", dir, root.error()));
  return std::shared_ptr<Root>(new Root(filepath::Clean(dir), std::move(*root)));
}

namespace {

// The folder the per-user data lives under. Windows always sets LOCALAPPDATA;
// a Linux desktop rarely does, so natively an unset (or empty) variable
// falls back to the user's own data folder ($XDG_DATA_HOME, else
// ~/.local/share) instead of refusing every session's files. A variable that
// is set but relative is refused on both, as it says something is wrong.
std::optional<std::string> DataBase() {
  std::optional<std::string> local = platform::LookupEnv("LOCALAPPDATA");
#ifndef _WIN32
  if (!local || local->empty()) {
    if (std::optional<std::string> xdg = platform::LookupEnv("XDG_DATA_HOME"); xdg && filepath::IsAbs(*xdg)) {
      return xdg;
    }
    if (std::optional<std::string> home = platform::LookupEnv("HOME"); home && filepath::IsAbs(*home)) {
      return filepath::Join({*home, ".local", "share"});
    }
  }
#endif
  return local;
}

}  // namespace

Result<std::shared_ptr<Root>> OpenDefault() {
  const std::optional<std::string> base = DataBase();
  if (!base || !filepath::IsAbs(*base)) {
    return Fail(errors::New("exchange: LOCALAPPDATA is missing or is not an absolute path"));
  }
  const std::string data = filepath::Join(*base, DataFolderName);
  const std::string folder = filepath::Join(data, ExchangeFolderName);
  for (const std::string& dir : {data, folder}) {
    if (Error err = platform::MkdirAll(dir, 0700)) return Fail(Errorf("exchange: create %s: %w", dir, err));
    if (Error err = RequirePlainDirectory(dir)) return Fail(err);
  }
  Result<std::string> rel = filepath::Rel(*base, folder);
  const std::string up = std::string("..") + filepath::Separator();
  if (!rel || *rel == ".." || rel->starts_with(up)) {
    return Fail(Errorf("%w: exchange folder %s is outside LOCALAPPDATA", ErrPathEscapes, folder));
  }
  return Open(folder);
}

Root::Root(std::string path, platform::Root root)
    : path_(std::move(path)), root_(std::make_shared<platform::Root>(std::move(root))) {}

Root::~Root() { Close().Ignore(); }

Error Root::Close() {
  return closeOnce_.Call([this] {
    std::lock_guard lock(mu_);
    // platform::Root::close waits for calls in flight, which are single
    // system calls; operations that took the handle before this finish with
    // it, later ones see ErrClosed.
    Error err = root_->Close();
    root_.reset();
    return err;
  });
}

Result<std::shared_ptr<platform::Root>> Root::Handle() const {
  std::lock_guard lock(mu_);
  if (!root_) return Fail(ErrClosed);
  return root_;
}

Result<std::string> Root::Resolve(std::string_view virtualPath) const {
  if (Result<std::shared_ptr<platform::Root>> h = Handle(); !h) return Fail(h.error());
  return ResolveVirtual(virtualPath);
}

// Inspects every prefix of rel, from the first component to the whole path,
// without following anything. The result is the whole path's information,
// or nothing when it is missing and allowMissingLeaf is set.
Result<std::optional<FileInfo>> Root::CheckPlainPath(platform::Root& root, const std::string& rel,
                                                     bool allowMissingLeaf) const {
  std::size_t end = 0;
  for (;;) {
    end = rel.find('/', end + 1);
    const bool whole = end == std::string::npos;
    const std::string prefix = whole ? rel : rel.substr(0, end);
    Result<FileInfo> info = root.Lstat(PlatformName(prefix));
    if (!info) {
      const Error err = ClosedOr(info.error());
      if (errors::Is(err, os::ErrNotExist)) {
        if (whole && allowMissingLeaf) return std::optional<FileInfo>();
        return Fail(err);
      }
      if (err == ErrClosed) return Fail(err);
      return Fail(Errorf("exchange: inspect %s: %w", prefix, err));
    }
    if (LinkLike(*info)) return Fail(Errorf("%w: %s", ErrLinksNotFollowed, prefix));
    if (!whole && !info->IsDir()) return Fail(Errorf("%w: %s", ErrNotDirectory, prefix));
    if (whole) {
      if (HardLinked(*info)) return Fail(Errorf("%w: %s", ErrLinksNotFollowed, prefix));
      return std::optional<FileInfo>(std::move(*info));
    }
  }
}

// ---- Operations ------------------------------------------------------------

Result<Root::OpenedFile> Root::OpenRead(std::string_view virtualPath) {
  Result<std::shared_ptr<platform::Root>> h = Handle();
  if (!h) return Fail(h.error());
  Result<std::string> rel = ResolveVirtual(virtualPath);
  if (!rel) return Fail(rel.error());
  if (IsSelf(*rel)) return Fail(ErrNotRegular);
  Result<std::optional<FileInfo>> info = CheckPlainPath(**h, *rel, false);
  if (!info) return Fail(info.error());
  if (!(*info)->IsRegular()) return Fail(ErrNotRegular);
  Result<platform::File> file = (*h)->OpenFile(PlatformName(*rel), OpenFlags::Read);
  if (!file) return Fail(Errorf("exchange: open read %s: %w", *rel, ClosedOr(file.error())));
  // Look at what was opened: a second name made after the inspection is
  // refused as one made before it.
  Result<FileInfo> opened = file->Stat();
  if (!opened) return Fail(Errorf("exchange: open read %s: %w", *rel, opened.error()));
  if (!opened->IsRegular()) return Fail(ErrNotRegular);
  if (HardLinked(*opened)) return Fail(Errorf("%w: %s", ErrLinksNotFollowed, *rel));
  return OpenedFile{std::move(*file), std::move(**info)};
}

Result<platform::File> Root::OpenWrite(std::string_view virtualPath) {
  Result<std::shared_ptr<platform::Root>> h = Handle();
  if (!h) return Fail(h.error());
  Result<std::string> rel = ResolveVirtual(virtualPath);
  if (!rel) return Fail(rel.error());
  if (IsSelf(*rel)) return Fail(ErrNotRegular);
  Result<std::optional<FileInfo>> info = CheckPlainPath(**h, *rel, true);
  if (!info) return Fail(info.error());
  if (*info && !(*info)->IsRegular()) return Fail(ErrNotRegular);
  // Opened without truncation and emptied only once the opened file is
  // known to be a regular file with no other name, so nothing outside the
  // folder is ever emptied through a hard link made after the inspection.
  Result<platform::File> file = (*h)->OpenFile(PlatformName(*rel), OpenFlags::Write | OpenFlags::Create, 0600);
  if (!file) return Fail(Errorf("exchange: open write %s: %w", *rel, ClosedOr(file.error())));
  Result<FileInfo> opened = file->Stat();
  if (!opened) return Fail(Errorf("exchange: open write %s: %w", *rel, opened.error()));
  if (!opened->IsRegular()) return Fail(ErrNotRegular);
  if (HardLinked(*opened)) return Fail(Errorf("%w: %s", ErrLinksNotFollowed, *rel));
  if (opened->Size != 0) {
    if (Error err = file->Truncate(0)) return Fail(Errorf("exchange: open write %s: %w", *rel, err));
  }
  return std::move(*file);
}

Result<Root::Upload> Root::OpenUpload(std::string_view virtualPath) {
  Result<std::shared_ptr<platform::Root>> h = Handle();
  if (!h) return Fail(h.error());
  Result<std::string> rel = ResolveVirtual(virtualPath);
  if (!rel) return Fail(rel.error());
  if (IsSelf(*rel)) return Fail(ErrNotRegular);
  Result<std::optional<FileInfo>> info = CheckPlainPath(**h, *rel, true);
  if (!info) return Fail(info.error());
  if (*info && !(*info)->IsRegular()) return Fail(ErrNotRegular);
  const std::size_t slash = rel->rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : rel->substr(0, slash);
  // Numbered per process; a name left by an earlier run is skipped, as
  // the exclusive create refuses it.
  static std::atomic<std::uint64_t> uploads{0};
  constexpr int kAttempts = 64;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string temp = JoinRel(dir, std::string(UploadPrefix) + std::to_string(++uploads));
    Result<platform::File> file =
        (*h)->OpenFile(PlatformName(temp), OpenFlags::Write | OpenFlags::Create | OpenFlags::Exclusive, 0600);
    if (!file) {
      if (errors::Is(file.error(), os::ErrExist)) continue;
      return Fail(Errorf("exchange: open write %s: %w", *rel, ClosedOr(file.error())));
    }
    return Upload{std::move(*file), temp, *rel};
  }
  return Fail(Errorf("exchange: open write %s: no free temporary name", *rel));
}

Error Root::CommitUpload(const Upload& upload) {
  Result<std::shared_ptr<platform::Root>> h = Handle();
  if (!h) return h.error();
  Result<std::optional<FileInfo>> info = CheckPlainPath(**h, upload.Target, true);
  if (!info) return info.error();
  if (*info && !(*info)->IsRegular()) return ErrNotRegular;
  if (Error err = (*h)->Rename(PlatformName(upload.Temp), PlatformName(upload.Target))) {
    return Errorf("exchange: complete upload of %s: %w", upload.Target, ClosedOr(err));
  }
  return {};
}

Error Root::DiscardUpload(const Upload& upload) {
  Result<std::shared_ptr<platform::Root>> h = Handle();
  if (!h) return h.error();
  if (Error err = (*h)->Remove(PlatformName(upload.Temp))) {
    return Errorf("exchange: remove the unfinished upload of %s: %w", upload.Target, ClosedOr(err));
  }
  return {};
}

Result<FileInfo> Root::Stat(std::string_view virtualPath) {
  Result<std::shared_ptr<platform::Root>> h = Handle();
  if (!h) return Fail(h.error());
  Result<std::string> rel = ResolveVirtual(virtualPath);
  if (!rel) return Fail(rel.error());
  if (IsSelf(*rel)) {
    Result<FileInfo> self = (*h)->Lstat(".");
    if (!self) return Fail(Errorf("exchange: inspect %s: %w", *rel, ClosedOr(self.error())));
    return self;
  }
  Result<std::optional<FileInfo>> info = CheckPlainPath(**h, *rel, false);
  if (!info) return Fail(info.error());
  // Pipes, sockets and devices are not served, so not described either.
  if (!(*info)->IsRegular() && !(*info)->IsDir()) return Fail(ErrNotRegular);
  return std::move(**info);
}

Result<std::vector<FileInfo>> Root::ReadDir(std::string_view virtualPath) {
  Result<std::shared_ptr<platform::Root>> h = Handle();
  if (!h) return Fail(h.error());
  Result<std::string> rel = ResolveVirtual(virtualPath);
  if (!rel) return Fail(rel.error());
  if (!IsSelf(*rel)) {
    Result<std::optional<FileInfo>> info = CheckPlainPath(**h, *rel, false);
    if (!info) return Fail(info.error());
    if (!(*info)->IsDir()) return Fail(Errorf("%w: %s", ErrNotDirectory, *rel));
  }
  // The platform opens the folder without following it, reads every entry
  // and closes it again.
  Result<std::vector<FileInfo>> entries = (*h)->ReadDir(PlatformName(*rel));
  if (!entries) return Fail(Errorf("exchange: read directory: %w", ClosedOr(entries.error())));
  std::vector<FileInfo> out;
  out.reserve(entries->size());
  for (FileInfo& entry : *entries) {
    // Names the rules refuse could never be opened through this folder.
    if (ValidateComponent(entry.Name)) continue;
    // An upload in progress is not a file yet.
    if (std::string_view(entry.Name).starts_with(UploadPrefix)) continue;
    // Each entry is looked at again through the folder's handle: the
    // listing's own view may lack the link count (Windows), and the folder
    // may have been swapped for a link since it was read.
    Result<FileInfo> info = (*h)->Lstat(PlatformName(JoinRel(*rel, entry.Name)));
    if (!info || LinkLike(*info) || HardLinked(*info)) continue;
    if (!info->IsRegular() && !info->IsDir()) continue;
    info->Name = entry.Name;
    out.push_back(std::move(*info));
  }
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  return out;
}

Result<Bytes> Root::ReadFile(std::string_view virtualPath) {
  Result<OpenedFile> opened = OpenRead(virtualPath);
  if (!opened) return Fail(opened.error());
  platform::File& file = opened->File;
  Bytes out;
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(opened->Info.Size, 0)),
                              MaxReadFileBytes));
  out.reserve(want);
  std::array<std::uint8_t, 64 * 1024> buf;
  while (out.size() < MaxReadFileBytes) {
    const std::size_t n = std::min(buf.size(), MaxReadFileBytes - out.size());
    Result<std::size_t> got = file.ReadAt(std::span<std::uint8_t>(buf.data(), n), out.size());
    if (!got) {
      if (errors::Is(got.error(), io::ErrEOF)) break;
      file.Close().Ignore();  // the read error is the one to report
      return Fail(Errorf("exchange: read %s: %w", virtualPath, got.error()));
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  if (Error err = file.Close()) return Fail(Errorf("exchange: close %s: %w", virtualPath, err));
  return out;
}

Error Root::RemoveFile(std::string_view virtualPath) {
  Result<std::shared_ptr<platform::Root>> h = Handle();
  if (!h) return h.error();
  Result<std::string> rel = ResolveVirtual(virtualPath);
  if (!rel) return rel.error();
  if (IsSelf(*rel)) return ErrNotRegular;
  Result<std::optional<FileInfo>> info = CheckPlainPath(**h, *rel, false);
  if (!info) return info.error();
  if (!(*info)->IsRegular()) return ErrNotRegular;
  if (Error err = (*h)->Remove(PlatformName(*rel))) return Errorf("exchange: remove %s: %w", *rel, ClosedOr(err));
  return {};
}

}  // namespace kovra::exchange
