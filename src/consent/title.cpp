#include "consent/internal/title.h"

#include <cstddef>

#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace kovra::consent {

namespace {

constexpr std::size_t maxVersionBytes = 64;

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

std::string WindowTitle(std::string_view version, std::string_view state) {
  const std::string_view v = strings::trimSpace(version);
  std::string title = "KOVRA Zuzi ";
  if (validVersion(v)) {
    title.append(v);
    title.append(" ");
  }
  title.append("\u2014 ");
  title.append(state);
  return title;
}

}  // namespace kovra::consent
