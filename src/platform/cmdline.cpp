/*
 * Turns a program name and its arguments into one Windows command-line string. WindowsCommandLine
 * rejects input the child could not read back, writes the program by the program-name rule, and
 * appends each argument as QuoteWindowsArg writes it, so QuoteWindowsArg never sees the program
 * name.
 */
#include "platform/cmdline.h"

#include "base/format.h"

namespace kovra::platform {

std::string QuoteWindowsArg(std::string_view arg) {
  // An empty argument fails this test, so it becomes a pair of quotes.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    // A run of backslashes is only counted here, because the character after the run decides how
    // many are written. Example: a, two backslashes, a quote gets five backslashes before its
    // quote.
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // The run of backslashes before a quote is doubled, and one more
      // escapes the quote itself.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows: a trailing run must not escape it.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

Result<std::string> WindowsCommandLine(std::string_view program, std::span<const std::string> args) {
  if (program.empty()) return Fail(Errorf("platform: empty program name: %w", os::ErrInvalid));
  if (program.find('"') != std::string_view::npos) {
    return Fail(Errorf("platform: program name %q contains a double quote: %w", program, os::ErrInvalid));
  }
  if (program.find('\0') != std::string_view::npos) {
    return Fail(Errorf("platform: program name contains a NUL character: %w", os::ErrInvalid));
  }
  std::string line;
  if (program.find_first_of(" \t") != std::string_view::npos) {
    // No escaping is needed here, since quotes were refused above and backslashes are literal in
    // the program name.
    line = "\"" + std::string(program) + "\"";
  } else {
    line = std::string(program);
  }
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) {
      return Fail(Errorf("platform: command-line argument contains a NUL character: %w", os::ErrInvalid));
    }
    line += ' ';
    line += QuoteWindowsArg(arg);
  }
  return line;
}

}  // namespace kovra::platform
