#include "windowtitle/windowtitle.h"

#include <cstddef>

#include "base/unicode.h"
#include "base/utf8.h"

namespace kovra::windowtitle {

namespace {

constexpr std::size_t maxVersionBytes = 64;

// Trims Unicode white space from both ends. Walking forward and remembering
// the last non-space end keeps invalid bytes (which are not space) in place.
std::string_view trimSpace(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::decodeRune(s.substr(i));
    // An invalid byte decodes as U+FFFD, which is not white space.
    if (!unicode::isWhiteSpace(d.rune)) {
      if (begin == s.size()) begin = i;
      end = i + d.size;
    }
    i += d.size;
  }
  return begin == s.size() ? std::string_view() : s.substr(begin, end - begin);
}

bool versionChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '+' || c == '_';
}

bool validVersion(std::string_view version) {
  if (version.empty() || version.size() > maxVersionBytes) return false;
  for (char c : version) {
    if (!versionChar(c)) return false;
  }
  return true;
}

}  // namespace

std::string Format(std::string_view version, std::string_view state) {
  const std::string_view v = trimSpace(version);
  std::string title = "KOVRA Zuzi ";
  if (validVersion(v)) {
    title.append(v);
    title.append(" ");
  }
  title.append("\u2014 ");
  title.append(state);
  return title;
}

}  // namespace kovra::windowtitle
