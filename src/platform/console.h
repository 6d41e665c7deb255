// The program's own output channels: the standard streams and error boxes.
//
// On Windows the program is a GUI executable: it starts without a console,
// and its standard handles are whatever the starter gave it (often nothing).
// The console modes therefore attach to the parent's console when their
// streams are unusable; writes of UTF-8 text reach a console as UTF-16 so that
// Russian texts show correctly whatever the console's code page.
//
// Thread-safety: call from the main thread (the entry point's work).
#pragma once

#include <string_view>

#include "base/error.h"

namespace kovra::platform {

// Windows: when querying both standard output and standard error succeeds, does
// nothing. Otherwise attaches to the parent process's console
// (ATTACH_PARENT_PROCESS); if that fails, does nothing more, unless the
// process is attached to a console already, which is then used. Each of the
// two streams whose query failed is reopened on "CONOUT$" (write-only), for
// both the Win32 standard handle and the C runtime's stdout/stderr. POSIX: nothing (a POSIX program always has its streams).
// Silent: a failure leaves the streams as they were.
void AttachParentConsole();

enum class StdStream { Output, Error };

// Writes all of `text` to the stream. A Windows console receives it through
// WriteConsoleW; anything else (pipe, file, POSIX) receives the bytes as they
// are. An absent stream is not an error: the text goes nowhere, as it would
// for a program started from Explorer.
Error WriteStd(StdStream stream, std::string_view text);

// Windows: a modal MessageBoxW with no owner, MB_ICONERROR | MB_OK; blocks
// until the user dismisses it. POSIX: the title and the text, each on its own
// line, on standard error. Always shows: each byte of invalid UTF-8 and each
// NUL appears as U+FFFD (ToUtf16Lossy), on both builds alike.
void ShowErrorBox(std::string_view title, std::string_view text);

}  // namespace kovra::platform
