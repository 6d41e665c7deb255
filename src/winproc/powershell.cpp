#include "winproc/powershell.h"

#include "base/format.h"
#include "platform/filepath.h"
#include "winproc/conpty.h"

namespace kovra::winproc {

namespace fp = platform::filepath;

Result<std::string> powerShellPathIn(std::string_view systemDirectory) {
  constexpr fp::Style win = fp::Style::Windows;
  if (systemDirectory.empty() || !fp::isAbs(systemDirectory, win)) {
    return fail(errorf("%w: system directory is not absolute", ErrPowerShellUnavailable));
  }
  const std::string sys = fp::clean(systemDirectory, win);
  const std::string path = fp::join({sys, "WindowsPowerShell", "v1.0", "powershell.exe"}, win);
  if (!fp::isAbs(path, win)) return fail(errorf("%w: resolved path is not absolute", ErrPowerShellUnavailable));
  Result<std::string> rel = fp::rel(sys, path, win);
  if (!rel || rel->empty() || fp::isAbs(*rel, win) || *rel == ".." || rel->starts_with("..\\")) {
    return fail(errorf("%w: resolved path escapes the system directory", ErrPowerShellUnavailable));
  }
  return path;
}

}  // namespace kovra::winproc
