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
bool Openat2Available();

// Opens a Root that resolves names with `resolver` (Openat2 where the kernel
// lacks it falls back to Walk). Root::open uses Openat2; tests use Walk to
// run the fallback on kernels that have openat2.
Result<Root> OpenRootWith(std::string_view path, Resolver resolver);
Resolver ResolverOf(const Root& root);

// A name under a Root, checked and split: `parts` has no "", "." or ".."
// elements, and is empty for the folder itself.
struct RootName {
  std::string Text;  // as the caller gave it, for messages
  std::vector<std::string> Parts;
  bool IsSelf() const { return Parts.empty(); }
};

struct RootState {
  // Shared by every call for its duration, exclusive for close.
  mutable std::shared_mutex Mu;
  NativeHandle Handle;  // guarded by mu
  bool Closed = false;  // guarded by mu
  Error CloseErr;       // guarded by mu
  const std::string Path;
  const platform::internal::Resolver Resolver;

  RootState(NativeHandle h, std::string p, platform::internal::Resolver r) : Handle(h), Path(std::move(p)), Resolver(r) {}
};

struct RootAccess {
  static Root Make(NativeHandle handle, std::string path, Resolver resolver) {
    return Root(std::make_unique<RootState>(handle, std::move(path), resolver));
  }
  static const RootState* State(const Root& root) { return root.state_.get(); }
};

// One half's work, called with the state's lock held shared and the state
// open. Errors name `op` and the name as given.
Result<NativeHandle> NativeOpenRoot(const std::string& path);
Result<File> NativeRootOpenFile(const RootState& root, const RootName& name, OpenFlags flags, std::uint32_t perm);
Result<FileInfo> NativeRootLstat(const RootState& root, const RootName& name);
Result<std::vector<FileInfo>> NativeRootReadDir(const RootState& root, const RootName& name);
Result<NativeHandle> NativeRootOpenDir(const RootState& root, const RootName& name);
Error NativeRootMkdir(const RootState& root, const RootName& name, std::uint32_t perm);
Error NativeRootRemove(const RootState& root, const RootName& name);
Error NativeRootRename(const RootState& root, const RootName& from, const RootName& to);
Error NativeCloseRoot(NativeHandle handle, const std::string& path);

}  // namespace kovra::platform::internal
