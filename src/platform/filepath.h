// File-system paths as text: cleaning, joining, relative and absolute forms,
// comparison.
//
// Every function but abs() is pure and takes the path style as a parameter
// (the build's own by default), so the Windows rules are unit-tested on Linux
// as well. The rules are those of Go's path/filepath, which the rest of the
// program was written against:
//   * POSIX: '/' separates; a path is absolute when it starts with '/'.
//   * Windows: '\' and '/' both separate and results use '\'. A path may start
//     with a volume name: a drive ("C:"), a UNC share ("\\host\share",
//     "\\?\UNC\host\share") or a device path ("\\?\C:", "\\.\PIPE"). A path is
//     absolute only with both a volume and a root ("C:\x", "\\host\share\x");
//     "\x" (rooted on the current drive) and "C:x" (relative to the drive's
//     current folder) are not. Names compare without regard to case, under
//     Unicode simple case folding.
// Cleaning is lexical: ".." removes the element before it without asking the
// file system, so a path through a link may mean something else once
// cleaned. Code that must not leave a folder opens names through a Root
// (rooted.h), never through a cleaned path.
//
// Thread-safety: pure functions, except abs(), which reads the current
// folder.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kovra::platform::filepath {

enum class Style { Posix, Windows };

#ifdef _WIN32
inline constexpr Style NativeStyle = Style::Windows;
#else
inline constexpr Style NativeStyle = Style::Posix;
#endif

// rel() found no relative path: one path is rooted and the other not, their
// volumes differ, or the base climbs out with ".." where the target does not.
inline const Error ErrNotRelative = errors::New("filepath: no relative path");

// The style's separator: '/' or '\'.
char Separator(Style style = NativeStyle);
// True for '/' and, under Windows rules, '\'.
bool IsSeparator(char c, Style style = NativeStyle);

// The leading volume name ("C:", "\\host\share", "\\?\C:"), as written; ""
// when there is none and always "" under POSIX rules.
std::string_view VolumeName(std::string_view path, Style style = NativeStyle);

// True when path is absolute (see above).
bool IsAbs(std::string_view path, Style style = NativeStyle);

// The shortest lexically equal path: separators collapsed (and written as the
// style's own), "." elements removed, "a/.." pairs removed, ".." right after
// the root removed. An empty result is ".". Under Windows rules the volume
// name keeps its text (slashes turned round) and a result that could read as
// a drive ("a:b" after cleaning "x/../a:b") is written ".\a:b".
std::string Clean(std::string_view path, Style style = NativeStyle);

// The non-empty elements joined with the separator, then cleaned; "" when all
// are empty. Under Windows rules a first element "C:" stays drive-relative
// ("C:" + "x" is "C:x") and joining never makes a UNC path out of elements
// that were not one ("\" + "\host\share" is "\host\share").
std::string Join(std::initializer_list<std::string_view> elems, Style style = NativeStyle);
inline std::string Join(std::string_view a, std::string_view b, Style style = NativeStyle) {
  return Join({a, b}, style);
}

// The last element, trailing separators ignored: "." for "", the separator
// for a path of separators only; the volume name is never part of it.
std::string Base(std::string_view path, Style style = NativeStyle);

// All but the last element, cleaned: "." when there is no folder part; a UNC
// volume stays whole ("\\host\share\x" gives "\\host\share").
std::string Dir(std::string_view path, Style style = NativeStyle);

// A path that, joined to basePath, is lexically equal to targetPath. Both are
// cleaned first; volumes and elements compare as the style compares names.
// ErrNotRelative (wrapped, naming both paths) when there is none.
Result<std::string> Rel(std::string_view basePath, std::string_view targetPath, Style style = NativeStyle);

// True when the two paths are lexically the same once cleaned: byte for byte
// under POSIX rules, under Unicode simple case folding under Windows rules.
bool Equal(std::string_view a, std::string_view b, Style style = NativeStyle);

// The absolute, cleaned form of path, resolved against the current folder
// (Windows: GetFullPathNameW, which also knows each drive's current folder).
// Links are not resolved; see RealPath() in fs.h for that.
Result<std::string> Abs(std::string_view path);

}  // namespace kovra::platform::filepath
