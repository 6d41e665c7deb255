// The inside of a Root, shared by the portable Root methods (rooted.cpp) and
// the two halves that resolve names (posix/, win32/).
#pragma once

#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/internal/file.h"
#include "platform/rooted.h"

namespace kovra::platform::internal {

// How a POSIX Root resolves the folders on the way to a name. Windows always
// walks (there is no other way that opens reparse points as themselves).
enum class Resolver { Openat2, Walk };

// Whether this kernel has openat2() (probed once).
bool openat2Available();

// Opens a Root that resolves names with `resolver` (Openat2 where the kernel
// lacks it falls back to Walk). Root::open uses Openat2; tests use Walk to
// run the fallback on kernels that have openat2.
Result<Root> openRootWith(std::string_view path, Resolver resolver);
Resolver resolverOf(const Root& root);

// A name under a Root, checked and split: `parts` has no "", "." or ".."
// elements, and is empty for the folder itself.
struct RootName {
  std::string text;  // as the caller gave it, for messages
  std::vector<std::string> parts;
  bool isSelf() const { return parts.empty(); }
};

struct RootState {
  // Shared by every call for its duration, exclusive for close.
  mutable std::shared_mutex mu;
  NativeHandle handle;  // guarded by mu
  bool closed = false;  // guarded by mu
  Error closeErr;       // guarded by mu
  const std::string path;
  const Resolver resolver;

  RootState(NativeHandle h, std::string p, Resolver r) : handle(h), path(std::move(p)), resolver(r) {}
};

struct RootAccess {
  static Root make(NativeHandle handle, std::string path, Resolver resolver) {
    return Root(std::make_unique<RootState>(handle, std::move(path), resolver));
  }
  static const RootState* state(const Root& root) { return root.state_.get(); }
};

// One half's work, called with the state's lock held shared and the state
// open. Errors name `op` and the name as given.
Result<NativeHandle> nativeOpenRoot(const std::string& path);
Result<File> nativeRootOpenFile(const RootState& root, const RootName& name, OpenFlags flags, std::uint32_t perm);
Result<FileInfo> nativeRootLstat(const RootState& root, const RootName& name);
Result<std::vector<FileInfo>> nativeRootReadDir(const RootState& root, const RootName& name);
Result<NativeHandle> nativeRootOpenDir(const RootState& root, const RootName& name);
Error nativeRootMkdir(const RootState& root, const RootName& name, std::uint32_t perm);
Error nativeRootRemove(const RootState& root, const RootName& name);
Error nativeRootRename(const RootState& root, const RootName& from, const RootName& to);
Error nativeCloseRoot(NativeHandle handle, const std::string& path);

}  // namespace kovra::platform::internal
