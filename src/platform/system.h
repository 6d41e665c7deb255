// Facts about this process and computer: arguments, environment, computer
// name, folders. All texts are UTF-8.
//
// Thread-safety: the readers may be called from any thread; SetEnv changes
// process-wide state and, like the C library's, must not race readers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kovra::platform {

// The command-line arguments after the program name. Windows: parsed from
// GetCommandLineW by CommandLineToArgvW (argv there is in the ANSI code page
// and would mangle non-ASCII text), an unpaired surrogate shown as U+FFFD;
// argc/argv are ignored. POSIX: argv[1..].
std::vector<std::string> ProcessArgs(int argc, char** argv);

// The value of an environment variable, or nothing when it is unset (or, on
// Windows, when its name or value is not valid Unicode: such a value could not
// be handed back to the system unchanged). An empty value is a value.
std::optional<std::string> LookupEnv(std::string_view name);

// Sets (value present) or removes (nullopt) an environment variable.
Error SetEnv(std::string_view name, const std::optional<std::string>& value);

// This computer's host name. Windows: the physical DNS host name
// (GetComputerNameExW); POSIX: gethostname().
Result<std::string> ComputerName();

// The temporary folder, without a trailing separator (except a bare root).
// Windows: GetTempPathW ("" in the unlikely case that it fails); POSIX:
// $TMPDIR when set and non-empty, else "/tmp".
std::string TempDirPath();

// The folder where this user's programs keep their own state, absolute,
// without a trailing separator. POSIX: $XDG_STATE_HOME when it is an
// absolute path (the base directory rules ignore a relative one), else
// $HOME/.local/state; an error when neither is absolute. Windows: the local
// application data folder (SHGetKnownFolderPath FOLDERID_LocalAppData). The
// folder may not exist yet.
Result<std::string> UserStateDir();

// The absolute path of the running executable (GetModuleFileNameW /
// /proc/self/exe).
Result<std::string> ExecutablePath();

#ifdef _WIN32
// The system directory (GetSystemDirectoryW), the trusted place of the
// system's own programs: absolute, without a trailing separator. Asked with
// 260 units first, then with the size the system names, three calls at most.
// Errors: the system's, "system directory path did not fit", "... is too
// long" (over 32768 units), "... is not absolute".
Result<std::string> SystemDirectory();
#endif

}  // namespace kovra::platform
