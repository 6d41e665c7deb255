// The generated Unicode class tables answer the way quoting and text rules
// need: which characters print as themselves, which are white space, which
// are invisible controls and format characters; and simple case folding makes
// case-insensitive names equal exactly when Windows-style folding would.
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "base/strings.h"

namespace kovra {
namespace {

TEST(Unicode, ClassTable) {
  struct Case {
    char32_t r;
    bool space, control, format, zl, zp, print, graphic;
  };
  // clang-format off
  const Case cases[] = {
      // rune      space  Cc     Cf     Zl     Zp     print  graphic
      {U'a',       false, false, false, false, false, true,  true},
      {U' ',       true,  false, false, false, false, true,  true},
      {U'~',       false, false, false, false, false, true,  true},
      {U'\t',      true,  true,  false, false, false, false, false},
      {U'\n',      true,  true,  false, false, false, false, false},
      {0x1C,       false, true,  false, false, false, false, false},  // Cc but not White_Space
      {0x7F,       false, true,  false, false, false, false, false},
      {0x85,       true,  true,  false, false, false, false, false},  // NEL
      {0x9F,       false, true,  false, false, false, false, false},
      {0xA0,       true,  false, false, false, false, false, true},   // NBSP: graphic, not print
      {0xAD,       false, false, true,  false, false, false, false},  // soft hyphen
      {0x301,      false, false, false, false, false, true,  true},   // combining acute (Mn)
      {0x378,      false, false, false, false, false, false, false},  // unassigned
      {0x42F,      false, false, false, false, false, true,  true},   // Я
      {0x61C,      false, false, true,  false, false, false, false},  // Arabic letter mark
      {0x1680,     true,  false, false, false, false, false, true},
      {0x180E,     false, false, true,  false, false, false, false},  // left White_Space in 6.3
      {0x2000,     true,  false, false, false, false, false, true},
      {0x200A,     true,  false, false, false, false, false, true},
      {0x200B,     false, false, true,  false, false, false, false},  // zero width space is Cf
      {0x200E,     false, false, true,  false, false, false, false},
      {0x2028,     true,  false, false, true,  false, false, false},
      {0x2029,     true,  false, false, false, true,  false, false},
      {0x202E,     false, false, true,  false, false, false, false},  // RLO
      {0x202F,     true,  false, false, false, false, false, true},
      {0x205F,     true,  false, false, false, false, false, true},
      {0x2066,     false, false, true,  false, false, false, false},
      {0x20AC,     false, false, false, false, false, true,  true},   // €
      {0x3000,     true,  false, false, false, false, false, true},
      {0x4E16,     false, false, false, false, false, true,  true},
      {0xD800,     false, false, false, false, false, false, false},  // surrogate
      {0xE000,     false, false, false, false, false, false, false},  // private use
      {0xFEFF,     false, false, true,  false, false, false, false},  // BOM
      {0xFFFD,     false, false, false, false, false, true,  true},
      {0xFFFF,     false, false, false, false, false, false, false},
      {0x1F600,    false, false, false, false, false, true,  true},   // emoji (So)
      {0xE0001,    false, false, true,  false, false, false, false},  // language tag
      {0x10FFFF,   false, false, false, false, false, false, false},
      {0x110000,   false, false, false, false, false, false, false},
      {0xFFFFFFFF, false, false, false, false, false, false, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned long>(c.r));
    EXPECT_EQ(unicode::IsWhiteSpace(c.r), c.space);
    EXPECT_EQ(unicode::IsControl(c.r), c.control);
    EXPECT_EQ(unicode::IsFormat(c.r), c.format);
    EXPECT_EQ(unicode::IsLineSeparator(c.r), c.zl);
    EXPECT_EQ(unicode::IsParagraphSeparator(c.r), c.zp);
    EXPECT_EQ(unicode::IsPrint(c.r), c.print);
    EXPECT_EQ(unicode::IsGraphic(c.r), c.graphic);
  }
}

// "Equals its own lowercase form" is decided by these code points, so a
// non-ASCII capital is told apart from a mere non-letter.
TEST(Unicode, ChangesWhenLowercased) {
  struct Case {
    char32_t r;
    bool changes;
  };
  const Case cases[] = {
      {U'A', true},     {U'Z', true},     {U'a', false},    {U'@', false},    {U'[', false},
      {U'0', false},    {0xC9, true},     {0xE9, false},    {0xDF, false},    {0x130, true},
      {0x1C5, true},    {0x1C6, false},   {0x3A3, true},    {0x3C2, false},   {0x410, true},
      {0x42F, true},    {0x44F, false},   {0x1E9E, true},   {0x2160, true},   {0x24B6, true},
      {0xFF21, true},   {0xFF41, false},  {0x10400, true},  {0x1D400, false}, {0xD800, false},
      {0x10FFFF, false}, {0x110000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode::ChangesWhenLowercased(c.r), c.changes)
        << "U+" << std::hex << static_cast<unsigned long>(c.r);
  }
  for (char32_t r = 0; r < 0x80; ++r) {
    EXPECT_EQ(unicode::ChangesWhenLowercased(r),
              unicode::internal::Contains(unicode::internal::ChangesWhenLowercasedTable, r))
        << static_cast<unsigned long>(r);
  }
}

// The ASCII shortcuts and the generated tables must agree, and the classes
// must keep their relations everywhere, not only at the sampled points.
TEST(Unicode, ClassesAreConsistentOverAllCodePoints) {
  int whiteSpace = 0;
  std::uint32_t firstBad = 0xFFFFFFFF;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    const bool print = unicode::IsPrint(r);
    const bool graphic = unicode::IsGraphic(r);
    const bool space = unicode::IsWhiteSpace(r);
    bool ok = print == (r == ' ' || unicode::internal::Contains(unicode::internal::Print, r)) &&
              space == unicode::internal::Contains(unicode::internal::WhiteSpace, r) &&
              (!print || graphic) && (graphic == print || space);  // Zs only in between
    if (unicode::IsControl(r) || unicode::IsFormat(r) || unicode::IsLineSeparator(r) ||
        unicode::IsParagraphSeparator(r)) {
      ok = ok && !graphic;
    }
    if (!ok && firstBad == 0xFFFFFFFF) firstBad = r;
    whiteSpace += space ? 1 : 0;
  }
  EXPECT_EQ(firstBad, 0xFFFFFFFFu) << "first inconsistent code point";
  EXPECT_EQ(whiteSpace, 25);  // the White_Space property's size since Unicode 6.3
  EXPECT_GE(std::string(unicode::TablesVersion()), "14");
}

TEST(Unicode, SimpleFold) {
  const struct {
    char32_t r;
    char32_t folded;
  } cases[] = {
      {'A', 'a'},       {'z', 'z'},       {'@', '@'},        {0xC5, 0xE5},       // Å
      {0x212B, 0xE5},                                                              // Angstrom sign
      {0x212A, 'k'},                                                               // Kelvin sign
      {0x17F, 's'},                                                                // long s
      {0x3A3, 0x3C3},   {0x3C2, 0x3C3},                                            // Σ, final ς
      {0x41F, 0x43F},   {0x401, 0x451},                                            // П, Ё
      {0x1E9E, 0xDF},                                                              // ẞ (status S)
      {0x1F88, 0x1F80},                                                            // status S
      {0xDF, 0xDF},                                                                // ß: full folding only
      {0x130, 0x130},                                                              // İ: no simple folding
      {0x13F8, 0x13F0},                                                            // Cherokee folds to upper
      {0x10400, 0x10428},                                                          // Deseret, outside the BMP
      {0xFFFD, 0xFFFD}, {0x10FFFF, 0x10FFFF}, {0x110000, 0x110000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(unicode::SimpleFold(c.r)), static_cast<std::uint32_t>(c.folded))
        << std::hex << static_cast<std::uint32_t>(c.r);
  }
}

// Folding is a projection onto one member of each case class: folding twice
// changes nothing, and the ASCII shortcut agrees with the table.
TEST(Unicode, SimpleFoldIsIdempotentAndTableSorted) {
  std::uint32_t firstBad = 0xFFFFFFFF;
  int folded = 0;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    const char32_t f = unicode::SimpleFold(r);
    if (f != r) ++folded;
    if (unicode::SimpleFold(f) != f && firstBad == 0xFFFFFFFF) firstBad = r;
  }
  EXPECT_EQ(firstBad, 0xFFFFFFFFu);
  EXPECT_EQ(folded, static_cast<int>(unicode::internal::SimpleFoldTable.size()));
  const auto table = unicode::internal::SimpleFoldTable;
  for (std::size_t i = 1; i < table.size(); ++i) ASSERT_LT(table[i - 1].From, table[i].From) << i;
  for (const auto& p : table) {
    if (p.From < 0x80) {
      EXPECT_EQ(p.To, p.From + 0x20);
    }
  }
}

TEST(Strings, EqualFold) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"abc", "ABC", true},
      {"Program Files", "PROGRAM FILES", true},
      {"Пользователь", "ПОЛЬЗОВАТЕЛЬ", true},
      {"ΣΑΣ", "σας", true},
      {"\u212Aelvin", "KELVIN", true},  // the Kelvin sign
      {"straße", "STRAẞE", true},
      {"straße", "STRASSE", false},  // full folding would say yes
      {"İ", "i", false},
      {"abc", "abcd", false},
      {"abc", "abd", false},
      {"a\xFF", "A\xFF", true},  // the same broken byte
      {"a\xFF", "a\xFE", false},  // different broken bytes never match
      {"a\xFF", "a\xEF\xBF\xBD", false},  // a broken byte is not U+FFFD
      {"\xC3", "\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strings::EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(strings::EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace kovra
