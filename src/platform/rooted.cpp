// The portable part of Root: name checks, locking, and RemoveAll built on the
// halves' single-name operations.
#include "platform/rooted.h"

#include <mutex>

#include "base/format.h"
#include "platform/filepath.h"
#include "platform/internal/rooted.h"

namespace kovra::platform {
namespace internal {
namespace {

// Gates the colon check below, which applies only where a colon names a stream.
constexpr bool Windows = filepath::NativeStyle == filepath::Style::Windows;

// Checks a name before the file system sees it. Everything that could reach
// above the folder is refused here, so the resolvers only ever meet plain
// element names; the resolvers refuse links on their own.
Result<RootName> ParseName(std::string_view op, std::string_view name) {
  // An empty name or one holding a NUL is refused as an invalid argument, not as an escape.
  if (name.empty()) return Fail(Errorf("%s %q: %w", op, name, os::ErrInvalid));
  if (name.find('\0') != std::string_view::npos) return Fail(Errorf("%s %q: %w", op, name, os::ErrInvalid));
  // A leading separator or a volume prefix makes the name absolute, so it is refused before any
  // element is looked at.
  if (filepath::IsSeparator(name[0]) || !filepath::VolumeName(name).empty()) {
    return Fail(Errorf("%s %s: %w", op, name, ErrPathEscapes));
  }
  RootName out{std::string(name), {}};
  std::size_t i = 0;
  // The bound is <= so that the element after the last separator is visited: "a//./b" yields "a",
  // "", ".", "b" and keeps Parts {"a", "b"}; a name of only "." and separators leaves Parts empty,
  // the folder itself.
  while (i <= name.size()) {
    std::size_t end = i;
    while (end < name.size() && !filepath::IsSeparator(name[end])) ++end;
    const std::string_view part = name.substr(i, end - i);
    // Refused wherever it stands, even when, as in "a/../b", it would stay inside.
    if (part == "..") return Fail(Errorf("%s %s: %w", op, name, ErrPathEscapes));
    // "a:b" names the stream "b" of the file "a" on Windows: another file's
    // data behind a harmless-looking name.
    if (Windows && part.find(':') != std::string_view::npos) {
      return Fail(Errorf("%s %s: %w", op, name, ErrPathEscapes));
    }
    if (!part.empty() && part != ".") out.Parts.emplace_back(part);
    i = end + 1;
  }
  return out;
}

// Holds a Root's lock shared for one call and reports a closed Root.
Error EnterRoot(const RootState* state, std::string_view op, std::shared_lock<std::shared_mutex>& lock) {
  if (!state) return Errorf("%s: %w", op, ErrRootClosed);
  // The shared lock is taken before Closed is read and stays with the caller until it returns, so
  // Close, which takes it exclusively, waits for calls already inside.
  lock = std::shared_lock<std::shared_mutex>(state->Mu);
  if (state->Closed) return Errorf("%s %s: %w", op, state->Path, ErrRootClosed);
  return {};
}

}  // namespace

Result<Root> OpenRootWith(std::string_view path, Resolver resolver) {
  Result<std::string> absolute = filepath::Abs(path);
  if (!absolute) return Fail(absolute.error());
  Result<NativeHandle> handle = NativeOpenRoot(*absolute);
  if (!handle) return Fail(handle.error());
  // The resolver is settled here once; sub-roots inherit it, so a system without openat2 walks
  // element by element everywhere.
  if (resolver == Resolver::Openat2 && !Openat2Available()) resolver = Resolver::Walk;
  return RootAccess::Make(*handle, std::move(*absolute), resolver);
}

Resolver ResolverOf(const Root& root) {
  const RootState* state = RootAccess::State(root);
  // A Root without state reports Walk.
  return state ? state->Resolver : Resolver::Walk;
}

}  // namespace internal

using internal::RootName;

Result<Root> Root::Open(std::string_view path) { return internal::OpenRootWith(path, internal::Resolver::Openat2); }

Root::Root() = default;
Root::Root(std::unique_ptr<internal::RootState> state) : state_(std::move(state)) {}
Root::~Root() {
  if (state_) Close().Ignore();
}
Root::Root(Root&&) noexcept = default;
// The self check keeps a self-move from closing the handle it is about to keep; otherwise the old
// handle is closed before the other's state is taken.
Root& Root::operator=(Root&& other) noexcept {
  if (this != &other) {
    if (state_) Close().Ignore();
    state_ = std::move(other.state_);
  }
  return *this;
}

const std::string& Root::Path() const {
  // A static empty string lets a Root without state still return a reference.
  static const std::string kNone;
  return state_ ? state_->Path : kNone;
}

bool Root::Valid() const { return state_ != nullptr; }

Result<File> Root::OpenFile(std::string_view name, OpenFlags flags, std::uint32_t perm) {
  std::shared_lock<std::shared_mutex> lock;
  // The closed check comes before the name check, so a closed Root reports ErrRootClosed even for
  // a bad name.
  if (Error err = internal::EnterRoot(state_.get(), "open", lock)) return Fail(err);
  Result<RootName> n = internal::ParseName("open", name);
  if (!n) return Fail(n.error());
  return internal::NativeRootOpenFile(*state_, *n, flags, perm);
}

Result<FileInfo> Root::Lstat(std::string_view name) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = internal::EnterRoot(state_.get(), "lstat", lock)) return Fail(err);
  Result<RootName> n = internal::ParseName("lstat", name);
  if (!n) return Fail(n.error());
  return internal::NativeRootLstat(*state_, *n);
}

Result<std::vector<FileInfo>> Root::ReadDir(std::string_view name) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = internal::EnterRoot(state_.get(), "readdir", lock)) return Fail(err);
  Result<RootName> n = internal::ParseName("readdir", name);
  if (!n) return Fail(n.error());
  return internal::NativeRootReadDir(*state_, *n);
}

Result<Root> Root::OpenRoot(std::string_view name) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = internal::EnterRoot(state_.get(), "open", lock)) return Fail(err);
  Result<RootName> n = internal::ParseName("open", name);
  if (!n) return Fail(n.error());
  Result<internal::NativeHandle> handle = internal::NativeRootOpenDir(*state_, *n);
  if (!handle) return Fail(handle.error());
  std::string sub = state_->Path;
  // The sub-root's path is built from the cleaned parts, so "a/./b/" becomes the folder's path
  // joined with "a" and "b".
  for (const std::string& part : n->Parts) sub = filepath::Join(sub, part);
  return internal::RootAccess::Make(*handle, std::move(sub), state_->Resolver);
}

Error Root::Mkdir(std::string_view name, std::uint32_t perm) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = internal::EnterRoot(state_.get(), "mkdir", lock)) return err;
  Result<RootName> n = internal::ParseName("mkdir", name);
  if (!n) return n.error();
  // "." is the folder itself, which already exists.
  if (n->IsSelf()) return Errorf("mkdir %s: %w", name, os::ErrExist);
  return internal::NativeRootMkdir(*state_, *n, perm);
}

Error Root::Remove(std::string_view name) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = internal::EnterRoot(state_.get(), "remove", lock)) return err;
  Result<RootName> n = internal::ParseName("remove", name);
  if (!n) return n.error();
  if (n->IsSelf()) return Errorf("remove %s: %w", name, os::ErrInvalid);
  return internal::NativeRootRemove(*state_, *n);
}

Error Root::Rename(std::string_view from, std::string_view to) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = internal::EnterRoot(state_.get(), "rename", lock)) return err;
  Result<RootName> f = internal::ParseName("rename", from);
  if (!f) return f.error();
  Result<RootName> t = internal::ParseName("rename", to);
  if (!t) return t.error();
  if (f->IsSelf() || t->IsSelf()) return Errorf("rename %s %s: %w", from, to, os::ErrInvalid);
  return internal::NativeRootRename(*state_, *f, *t);
}

// Holds no lock of its own: each inner call locks separately, so a Close between them makes the
// later calls fail with ErrRootClosed.
Error Root::RemoveAll(std::string_view name) {
  Result<RootName> n = internal::ParseName("removeall", name);
  if (!n) return n.error();
  if (n->IsSelf()) return Errorf("removeall %s: %w", name, os::ErrInvalid);
  Result<FileInfo> info = Lstat(name);
  // A name that is already gone counts as removed.
  if (!info) return errors::Is(info.error(), os::ErrNotExist) ? Error() : info.error();
  if (info->IsDir()) {
    // Entered through its own handle: if the folder is swapped for a link
    // now, OpenRoot refuses it and the link alone is removed below.
    Result<Root> sub = OpenRoot(name);
    // When the folder was swapped for a link or vanished, the code falls through to Remove, which
    // removes the link itself or finds nothing.
    if (sub) {
      errors::Collector problems;
      // A folder that fills up while it is being emptied is emptied again,
      // a bounded number of times.
      for (int pass = 0; pass < 3; ++pass) {
        Result<std::vector<FileInfo>> entries = sub->ReadDir(".");
        if (!entries) {
          problems.Add(entries.error());
          break;
        }
        if (entries->empty()) break;
        // Each entry is removed through the sub-root's own handle, so its name is a single element
        // and the recursion cannot leave the folder.
        for (const FileInfo& entry : *entries) problems.Add(sub->RemoveAll(entry.Name));
        if (!problems.empty()) break;
      }
      // The sub-root is closed even after a failure, and its close error joins the rest; only the
      // first collected error is returned.
      problems.Add(sub->Close());
      if (!problems.empty()) return problems.First();
    } else if (!errors::Is(sub.error(), ErrLinkNotFollowed) && !errors::Is(sub.error(), os::ErrNotExist)) {
      return sub.error();
    }
  }
  Error err = Remove(name);
  // An entry removed by someone else between the steps still counts as success.
  if (err && errors::Is(err, os::ErrNotExist)) return {};
  return err;
}

Error Root::Close() {
  if (!state_) return Errorf("close: %w", ErrRootClosed);
  // The exclusive lock waits for every call holding the shared one; the first close stores the
  // native result in CloseErr, and later calls return that stored result.
  std::unique_lock<std::shared_mutex> lock(state_->Mu);
  if (!state_->Closed) {
    state_->Closed = true;
    state_->CloseErr = internal::NativeCloseRoot(state_->Handle, state_->Path);
  }
  return state_->CloseErr;
}

}  // namespace kovra::platform
