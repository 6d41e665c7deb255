/*
 * Builds a window title from a fixed prefix, an optional version and a state text. The version is
 * trimmed and kept only when it is 1 to 64 bytes of ASCII letters, digits, '.', '-', '+' or '_'.
 */
#include "consent/internal/title.h"

#include <cstddef>

#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace kovra::consent {

namespace {

constexpr std::size_t MaxVersionBytes = 64;

bool VersionChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '+' || c == '_';
}

bool ValidVersion(std::string_view version) {
  if (version.empty() || version.size() > MaxVersionBytes) return false;
  for (char c : version) {
    if (!VersionChar(c)) return false;
  }
  return true;
}

}  // namespace

std::string WindowTitle(std::string_view version, std::string_view state) {
  const std::string_view v = strings::TrimSpace(version);
  std::string title = "KOVRA Zuzi ";
  // For example, " 1.2.3 " adds "1.2.3 " before the dash; "1 2" or an empty version adds nothing.
  if (ValidVersion(v)) {
    title.append(v);
    title.append(" ");
  }
  title.append("\u2014 ");
  title.append(state);
  return title;
}

}  // namespace kovra::consent
