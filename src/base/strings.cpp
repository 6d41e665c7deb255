#include "base/strings.h"

#include "base/unicode.h"
#include "base/utf8.h"

namespace kovra::strings {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const utf8::Decoded d = utf8::decodeRune(s);
    if (!unicode::isWhiteSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    const utf8::Decoded d = utf8::decodeLastRune(s);
    if (!unicode::isWhiteSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::decodeRune(s.substr(i));
    const bool space = unicode::isWhiteSpace(d.rune);
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const utf8::Decoded da = utf8::decodeRune(a);
    const utf8::Decoded db = utf8::decodeRune(b);
    const bool brokenA = da.rune == utf8::RuneError && da.size == 1;
    const bool brokenB = db.rune == utf8::RuneError && db.size == 1;
    if (brokenA || brokenB) {
      if (!(brokenA && brokenB) || a[0] != b[0]) return false;
    } else if (da.rune != db.rune && unicode::simpleFold(da.rune) != unicode::simpleFold(db.rune)) {
      return false;
    }
    a.remove_prefix(da.size);
    b.remove_prefix(db.size);
  }
  return a.empty() && b.empty();
}

}  // namespace kovra::strings
