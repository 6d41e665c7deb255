// The Windows command line: one string that the child splits back into its
// arguments. Portable so that the rule is tested natively too; the Win32
// process launches (the shell, the browser) are its only users.
//
// The child is expected to split the line the documented way
// (CommandLineToArgvW and the C runtime agree on it):
//   * arguments are separated by spaces and tabs, outside double quotes;
//   * 2n backslashes followed by a quote give n backslashes and the quote
//     opens or closes a quoted part; 2n+1 backslashes followed by a quote give
//     n backslashes and a literal quote; other backslashes are literal;
//   * the first word, the program name, is special: when it begins with a
//     quote it runs to the next quote, otherwise to the first space or tab,
//     and backslashes are never escapes in it.
//
// Thread-safety: pure functions.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kovra::platform {

// One argument (not the program name) written so that the child reads it
// back unchanged. It is enclosed in quotes only when it is empty or contains
// a space, a tab or a double quote; inside quotes every run of backslashes
// that precedes a quote (an embedded one or the closing one) is doubled and
// an embedded quote is escaped. Other text is returned as it is.
std::string QuoteWindowsArg(std::string_view arg);

// The program name, quoted when it is empty or contains a space or a tab,
// followed by each argument quoted by QuoteWindowsArg, joined by single
// spaces. Errors (wrapping os::ErrInvalid): an empty program, a program that
// contains a double quote (the program-name rule cannot express one, and no
// Windows path has one), or a NUL anywhere (the system would cut the line
// there).
Result<std::string> WindowsCommandLine(std::string_view program, std::span<const std::string> args);

}  // namespace kovra::platform
