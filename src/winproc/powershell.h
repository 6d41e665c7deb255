// Where the operator's Windows PowerShell comes from: only the system
// directory, by absolute path, never through a search path. The lexical
// rules are portable so that they are tested natively too.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kovra::winproc {

// <SystemDirectory>\WindowsPowerShell\v1.0\powershell.exe, checked to be
// absolute and to stay inside SystemDirectory (Windows path rules). Errors
// wrap ErrPowerShellUnavailable: "system directory is not absolute",
// "resolved path is not absolute", "resolved path escapes the system
// directory".
Result<std::string> PowerShellPathIn(std::string_view systemDirectory);

// The arguments the shell is started with.
inline constexpr std::string_view PowerShellArgs[] = {"-NoLogo", "-NoProfile"};

}  // namespace kovra::winproc
