#include "base/unicode.h"

namespace kovra::unicode {

namespace internal {

bool contains(Table table, char32_t r) {
  std::size_t lo = 0;
  std::size_t hi = table.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (r < table[mid].lo) {
      hi = mid;
    } else if (r > table[mid].hi) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace internal

bool isWhiteSpace(char32_t r) {
  // The hot case (ASCII) without a search.
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return internal::contains(internal::kWhiteSpace, r);
}

bool isControl(char32_t r) { return internal::contains(internal::kControl, r); }

bool isFormat(char32_t r) { return internal::contains(internal::kFormat, r); }

bool isLineSeparator(char32_t r) { return internal::contains(internal::kLineSeparator, r); }

bool isParagraphSeparator(char32_t r) {
  return internal::contains(internal::kParagraphSeparator, r);
}

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return internal::contains(internal::kPrint, r);
}

bool isGraphic(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return internal::contains(internal::kGraphic, r);
}

char32_t simpleFold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  const internal::FoldTable table = internal::kSimpleFold;
  std::size_t lo = 0;
  std::size_t hi = table.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (r < table[mid].from) {
      hi = mid;
    } else if (r > table[mid].from) {
      lo = mid + 1;
    } else {
      return table[mid].to;
    }
  }
  return r;
}

bool changesWhenLowercased(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return internal::contains(internal::kChangesWhenLowercased, r);
}

const char* tablesVersion() { return internal::kUnicodeVersion; }

}  // namespace kovra::unicode
