/*
 * Answers Unicode property questions for a single code point. Each answer is a binary search over
 * range tables, and ASCII input is answered inline without a search. SimpleFold searches a table
 * of exact code points, and TablesVersion reports the version string kept with the tables.
 */
#include "base/unicode.h"

namespace kovra::unicode {

namespace internal {

// The table must be sorted ascending with non-overlapping inclusive Lo..Hi ranges. hi is
// exclusive, and mid is computed without risk of overflow.
bool Contains(Table table, char32_t r) {
  std::size_t lo = 0;
  std::size_t hi = table.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (r < table[mid].Lo) {
      hi = mid;
    } else if (r > table[mid].Hi) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace internal

bool IsWhiteSpace(char32_t r) {
  // The hot case (ASCII) without a search.
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return internal::Contains(internal::WhiteSpace, r);
}

bool IsControl(char32_t r) { return internal::Contains(internal::Control, r); }

bool IsFormat(char32_t r) { return internal::Contains(internal::Format, r); }

bool IsLineSeparator(char32_t r) { return internal::Contains(internal::LineSeparator, r); }

bool IsParagraphSeparator(char32_t r) {
  return internal::Contains(internal::ParagraphSeparator, r);
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return internal::Contains(internal::Print, r);
}

bool IsGraphic(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return internal::Contains(internal::Graphic, r);
}

char32_t SimpleFold(char32_t r) {
  // In ASCII only uppercase letters change: 'A' gives 'a', while 'a' and every other byte come
  // back unchanged.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  const internal::FoldTable table = internal::SimpleFoldTable;
  std::size_t lo = 0;
  std::size_t hi = table.size();
  // The fold table must be sorted by From. A match returns its To, and a code point not in the
  // table maps to itself.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (r < table[mid].From) {
      hi = mid;
    } else if (r > table[mid].From) {
      lo = mid + 1;
    } else {
      return table[mid].To;
    }
  }
  return r;
}

bool ChangesWhenLowercased(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return internal::Contains(internal::ChangesWhenLowercasedTable, r);
}

const char* TablesVersion() { return internal::UnicodeVersion; }

}  // namespace kovra::unicode
