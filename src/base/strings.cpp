/*
 * Trims, splits and compares UTF-8 text one code point at a time, decoding with the utf8 helpers
 * and classifying with unicode::IsWhiteSpace and SimpleFold; results view the input.
 */
#include "base/strings.h"

#include "base/unicode.h"
#include "base/utf8.h"

namespace kovra::strings {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    // A broken byte decodes to a rune that is not white space, so trimming stops there and keeps
    // it.
    const utf8::Decoded d = utf8::DecodeRune(s);
    if (!unicode::IsWhiteSpace(d.Rune)) break;
    s.remove_prefix(d.Size);
  }
  while (!s.empty()) {
    const utf8::Decoded d = utf8::DecodeLastRune(s);
    if (!unicode::IsWhiteSpace(d.Rune)) break;
    s.remove_suffix(d.Size);
  }
  return s;
}

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> words;
  // npos means the scan is between words, not inside one.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    const bool space = unicode::IsWhiteSpace(d.Rune);
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.Size;
  }
  // A word running to the end of s has no following space to close it.
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const utf8::Decoded da = utf8::DecodeRune(a);
    const utf8::Decoded db = utf8::DecodeRune(b);
    const bool brokenA = da.Rune == utf8::RuneError && da.Size == 1;
    const bool brokenB = db.Rune == utf8::RuneError && db.Size == 1;
    if (brokenA || brokenB) {
      // Both broken runes have size 1, so comparing the raw byte keeps both views aligned.
      if (!(brokenA && brokenB) || a[0] != b[0]) return false;
    } else if (da.Rune != db.Rune && unicode::SimpleFold(da.Rune) != unicode::SimpleFold(db.Rune)) {
      return false;
    }
    a.remove_prefix(da.Size);
    b.remove_prefix(db.Size);
  }
  // If one string runs out first, they differ in length.
  return a.empty() && b.empty();
}

}  // namespace kovra::strings
