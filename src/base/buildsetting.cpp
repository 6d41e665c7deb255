#include "base/buildsetting.h"

#include <string>

namespace kovra::buildsetting {

bool IsPlaceholder(std::string_view value) {
  // ASCII letters are folded to small ones, and the dotted capital I
  // (U+0130, UTF-8 C4 B0) to a plain "i", since that is what it lowers to and
  // it must not slip a reserved name past the check. No other letter folds
  // onto the letters of these words, so nothing else needs a Unicode fold;
  // other bytes stay as they are.
  std::string lowered;
  lowered.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c >= 'A' && c <= 'Z') {
      lowered.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == '\xC4' && i + 1 < value.size() && value[i + 1] == '\xB0') {
      lowered.push_back('i');
      ++i;
    } else {
      lowered.push_back(c);
    }
  }
  for (std::string_view word : {"replace", "placeholder", "changeme", "example.invalid"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return lowered.find('<') != std::string::npos || value.starts_with("${");
}

}  // namespace kovra::buildsetting
