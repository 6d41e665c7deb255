#include "winproc/powershell.h"

#include "base/format.h"
#include "platform/filepath.h"
#include "winproc/conpty.h"

namespace kovra::winproc {

namespace fp = platform::filepath;

Result<std::string> PowerShellPathIn(std::string_view systemDirectory) {
  constexpr fp::Style win = fp::Style::Windows;
  if (systemDirectory.empty() || !fp::IsAbs(systemDirectory, win)) {
    return Fail(Errorf("%w: system directory is not absolute", ErrPowerShellUnavailable));
  }
  const std::string sys = fp::Clean(systemDirectory, win);
  const std::string path = fp::Join({sys, "WindowsPowerShell", "v1.0", "powershell.exe"}, win);
  if (!fp::IsAbs(path, win)) return Fail(Errorf("%w: resolved path is not absolute", ErrPowerShellUnavailable));
  Result<std::string> rel = fp::Rel(sys, path, win);
  if (!rel || rel->empty() || fp::IsAbs(*rel, win) || *rel == ".." || rel->starts_with("..\\")) {
    return Fail(Errorf("%w: resolved path escapes the system directory", ErrPowerShellUnavailable));
  }
  return path;
}

}  // namespace kovra::winproc
