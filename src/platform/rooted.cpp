// The portable part of Root: name checks, locking, and removeAll built on the
// halves' single-name operations.
#include "platform/rooted.h"

#include <mutex>

#include "base/format.h"
#include "platform/filepath.h"
#include "platform/internal/rooted.h"

namespace kovra::platform {
namespace internal {
namespace {

constexpr bool kWindows = filepath::NativeStyle == filepath::Style::Windows;

// Checks a name before the file system sees it. Everything that could reach
// above the folder is refused here, so the resolvers only ever meet plain
// element names; the resolvers refuse links on their own.
Result<RootName> parseName(std::string_view op, std::string_view name) {
  if (name.empty()) return fail(errorf("%s %q: %w", op, name, os::ErrInvalid));
  if (name.find('\0') != std::string_view::npos) return fail(errorf("%s %q: %w", op, name, os::ErrInvalid));
  if (filepath::isSeparator(name[0]) || !filepath::volumeName(name).empty()) {
    return fail(errorf("%s %s: %w", op, name, ErrPathEscapes));
  }
  RootName out{std::string(name), {}};
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t end = i;
    while (end < name.size() && !filepath::isSeparator(name[end])) ++end;
    const std::string_view part = name.substr(i, end - i);
    if (part == "..") return fail(errorf("%s %s: %w", op, name, ErrPathEscapes));
    // "a:b" names the stream "b" of the file "a" on Windows: another file's
    // data behind a harmless-looking name.
    if (kWindows && part.find(':') != std::string_view::npos) {
      return fail(errorf("%s %s: %w", op, name, ErrPathEscapes));
    }
    if (!part.empty() && part != ".") out.parts.emplace_back(part);
    i = end + 1;
  }
  return out;
}

// Holds a Root's lock shared for one call and reports a closed Root.
Error enterRoot(const RootState* state, std::string_view op, std::shared_lock<std::shared_mutex>& lock) {
  if (!state) return errorf("%s: %w", op, ErrRootClosed);
  lock = std::shared_lock<std::shared_mutex>(state->mu);
  if (state->closed) return errorf("%s %s: %w", op, state->path, ErrRootClosed);
  return {};
}

}  // namespace

Result<Root> openRootWith(std::string_view path, Resolver resolver) {
  Result<std::string> absolute = filepath::abs(path);
  if (!absolute) return fail(absolute.error());
  Result<NativeHandle> handle = nativeOpenRoot(*absolute);
  if (!handle) return fail(handle.error());
  if (resolver == Resolver::Openat2 && !openat2Available()) resolver = Resolver::Walk;
  return RootAccess::make(*handle, std::move(*absolute), resolver);
}

Resolver resolverOf(const Root& root) {
  const RootState* state = RootAccess::state(root);
  return state ? state->resolver : Resolver::Walk;
}

}  // namespace internal

using internal::RootName;

Result<Root> Root::open(std::string_view path) { return internal::openRootWith(path, internal::Resolver::Openat2); }

Root::Root() = default;
Root::Root(std::unique_ptr<internal::RootState> state) : state_(std::move(state)) {}
Root::~Root() {
  if (state_) close().ignore();
}
Root::Root(Root&&) noexcept = default;
Root& Root::operator=(Root&& other) noexcept {
  if (this != &other) {
    if (state_) close().ignore();
    state_ = std::move(other.state_);
  }
  return *this;
}

const std::string& Root::path() const {
  static const std::string kNone;
  return state_ ? state_->path : kNone;
}

bool Root::valid() const { return state_ != nullptr; }

Result<File> Root::openFile(std::string_view name, OpenFlags flags, std::uint32_t perm) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = internal::enterRoot(state_.get(), "open", lock)) return fail(err);
  Result<RootName> n = internal::parseName("open", name);
  if (!n) return fail(n.error());
  return internal::nativeRootOpenFile(*state_, *n, flags, perm);
}

Result<FileInfo> Root::lstat(std::string_view name) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = internal::enterRoot(state_.get(), "lstat", lock)) return fail(err);
  Result<RootName> n = internal::parseName("lstat", name);
  if (!n) return fail(n.error());
  return internal::nativeRootLstat(*state_, *n);
}

Result<std::vector<FileInfo>> Root::readDir(std::string_view name) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = internal::enterRoot(state_.get(), "readdir", lock)) return fail(err);
  Result<RootName> n = internal::parseName("readdir", name);
  if (!n) return fail(n.error());
  return internal::nativeRootReadDir(*state_, *n);
}

Result<Root> Root::openRoot(std::string_view name) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = internal::enterRoot(state_.get(), "open", lock)) return fail(err);
  Result<RootName> n = internal::parseName("open", name);
  if (!n) return fail(n.error());
  Result<internal::NativeHandle> handle = internal::nativeRootOpenDir(*state_, *n);
  if (!handle) return fail(handle.error());
  std::string sub = state_->path;
  for (const std::string& part : n->parts) sub = filepath::join(sub, part);
  return internal::RootAccess::make(*handle, std::move(sub), state_->resolver);
}

Error Root::mkdir(std::string_view name, std::uint32_t perm) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = internal::enterRoot(state_.get(), "mkdir", lock)) return err;
  Result<RootName> n = internal::parseName("mkdir", name);
  if (!n) return n.error();
  if (n->isSelf()) return errorf("mkdir %s: %w", name, os::ErrExist);
  return internal::nativeRootMkdir(*state_, *n, perm);
}

Error Root::remove(std::string_view name) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = internal::enterRoot(state_.get(), "remove", lock)) return err;
  Result<RootName> n = internal::parseName("remove", name);
  if (!n) return n.error();
  if (n->isSelf()) return errorf("remove %s: %w", name, os::ErrInvalid);
  return internal::nativeRootRemove(*state_, *n);
}

Error Root::rename(std::string_view from, std::string_view to) {
  std::shared_lock<std::shared_mutex> lock;
  if (Error err = internal::enterRoot(state_.get(), "rename", lock)) return err;
  Result<RootName> f = internal::parseName("rename", from);
  if (!f) return f.error();
  Result<RootName> t = internal::parseName("rename", to);
  if (!t) return t.error();
  if (f->isSelf() || t->isSelf()) return errorf("rename %s %s: %w", from, to, os::ErrInvalid);
  return internal::nativeRootRename(*state_, *f, *t);
}

Error Root::removeAll(std::string_view name) {
  Result<RootName> n = internal::parseName("removeall", name);
  if (!n) return n.error();
  if (n->isSelf()) return errorf("removeall %s: %w", name, os::ErrInvalid);
  Result<FileInfo> info = lstat(name);
  if (!info) return errors::is(info.error(), os::ErrNotExist) ? Error() : info.error();
  if (info->isDir()) {
    // Entered through its own handle: if the folder is swapped for a link
    // now, openRoot refuses it and the link alone is removed below.
    Result<Root> sub = openRoot(name);
    if (sub) {
      errors::Collector problems;
      // A folder that fills up while it is being emptied is emptied again,
      // a bounded number of times.
      for (int pass = 0; pass < 3; ++pass) {
        Result<std::vector<FileInfo>> entries = sub->readDir(".");
        if (!entries) {
          problems.add(entries.error());
          break;
        }
        if (entries->empty()) break;
        for (const FileInfo& entry : *entries) problems.add(sub->removeAll(entry.name));
        if (!problems.empty()) break;
      }
      problems.add(sub->close());
      if (!problems.empty()) return problems.first();
    } else if (!errors::is(sub.error(), ErrLinkNotFollowed) && !errors::is(sub.error(), os::ErrNotExist)) {
      return sub.error();
    }
  }
  Error err = remove(name);
  if (err && errors::is(err, os::ErrNotExist)) return {};
  return err;
}

Error Root::close() {
  if (!state_) return errorf("close: %w", ErrRootClosed);
  std::unique_lock<std::shared_mutex> lock(state_->mu);
  if (!state_->closed) {
    state_->closed = true;
    state_->closeErr = internal::nativeCloseRoot(state_->handle, state_->path);
  }
  return state_->closeErr;
}

}  // namespace kovra::platform
