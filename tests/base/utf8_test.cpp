// UTF-8 decoding accepts exactly the shortest-form encodings of valid code
// points and reads everything else one byte at a time as U+FFFD, the way Go
// does; counts, validation and repair agree with decoding.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <string>

namespace kovra {
namespace {

std::string b(std::initializer_list<unsigned> bytes) {
  std::string s;
  for (unsigned v : bytes) s.push_back(static_cast<char>(v));
  return s;
}

TEST(Utf8, DecodeRuneTable) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"", utf8::RuneError, 0},
      {"a", 'a', 1},
      {b({0x00}), 0, 1},
      {b({0x7F}), 0x7F, 1},
      {b({0xC2, 0x80}), 0x80, 2},
      {b({0xDF, 0xBF}), 0x7FF, 2},
      {b({0xE0, 0xA0, 0x80}), 0x800, 3},
      {b({0xED, 0x9F, 0xBF}), 0xD7FF, 3},
      {b({0xEE, 0x80, 0x80}), 0xE000, 3},
      {b({0xEF, 0xBF, 0xBD}), 0xFFFD, 3},  // a real U+FFFD is not an error
      {b({0xEF, 0xBF, 0xBF}), 0xFFFF, 3},
      {b({0xF0, 0x90, 0x80, 0x80}), 0x10000, 4},
      {b({0xF4, 0x8F, 0xBF, 0xBF}), 0x10FFFF, 4},
      {"Яx", 0x42F, 2},                       // only the first rune
      {b({0x80}), utf8::RuneError, 1},        // lone continuation
      {b({0xC0, 0x80}), utf8::RuneError, 1},  // overlong NUL
      {b({0xC1, 0xBF}), utf8::RuneError, 1},
      {b({0xE0, 0x9F, 0xBF}), utf8::RuneError, 1},        // overlong 3-byte
      {b({0xF0, 0x8F, 0xBF, 0xBF}), utf8::RuneError, 1},  // overlong 4-byte
      {b({0xED, 0xA0, 0x80}), utf8::RuneError, 1},        // surrogate U+D800
      {b({0xED, 0xBF, 0xBF}), utf8::RuneError, 1},        // surrogate U+DFFF
      {b({0xF4, 0x90, 0x80, 0x80}), utf8::RuneError, 1},  // U+110000
      {b({0xF5, 0x80, 0x80, 0x80}), utf8::RuneError, 1},
      {b({0xFF}), utf8::RuneError, 1},
      {b({0xE2, 0x82}), utf8::RuneError, 1},        // truncated
      {b({0xF0, 0x9F, 0x98}), utf8::RuneError, 1},  // truncated
      {b({0xE2, 0x28, 0xA1}), utf8::RuneError, 1},  // bad second byte
      {b({0xE2, 0x82, 0x28}), utf8::RuneError, 1},  // bad third byte
      {b({0xF0, 0x9F, 0x98, 0x28}), utf8::RuneError, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const auto [rune, size] = utf8::DecodeRune(c.in);
    EXPECT_EQ(rune, c.rune);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(utf8::Valid(c.in), c.in.empty() || c.rune != utf8::RuneError || c.size == 3);
  }
}

// Shortest form is the only accepted form: a 2-, 3- or 4-byte string decodes
// to its full length exactly when it is the encoding of the rune it yields.
// (Plain checks in the loops, one assertion at the end: millions of cases.)
TEST(Utf8, ExhaustivelyOnlyShortestFormsDecode) {
  std::string enc;
  std::string firstBad;
  auto check = [&](const std::string& s) {
    const auto d = utf8::DecodeRune(s);
    enc.clear();
    utf8::AppendRune(enc, d.Rune);
    const bool whole = d.Size == s.size();
    if (whole != (enc == s) || (!whole && d.Size != 1)) {
      if (firstBad.empty()) firstBad = testing::PrintToString(s);
    }
  };
  std::string s(2, '\0');
  for (unsigned x = 0x8000; x < 0x10000; ++x) {
    s[0] = static_cast<char>(x >> 8);
    s[1] = static_cast<char>(x);
    check(s);
  }
  s.assign(3, '\0');
  for (unsigned x = 0xE00000; x < 0xF00000; ++x) {
    s[0] = static_cast<char>(x >> 16);
    s[1] = static_cast<char>(x >> 8);
    s[2] = static_cast<char>(x);
    check(s);
  }
  s.assign(4, '\0');
  for (unsigned x = 0xF00000; x < 0xF80000; ++x) {
    for (unsigned last : {0x7Fu, 0x80u, 0xBFu}) {
      s[0] = static_cast<char>(x >> 16);
      s[1] = static_cast<char>(x >> 8);
      s[2] = static_cast<char>(x);
      s[3] = static_cast<char>(last);
      check(s);
    }
  }
  EXPECT_EQ(firstBad, "");
}

TEST(Utf8, EveryRuneEncodesAndDecodesBack) {
  std::string enc;
  std::uint32_t firstBad = 0xFFFFFFFF;
  for (char32_t r = 0; r <= 0x110010; ++r) {
    enc.assign("ab");
    utf8::AppendRune(enc, r);
    const std::string_view encoded = std::string_view(enc).substr(2);
    const bool valid = r <= 0x10FFFF && (r < 0xD800 || r > 0xDFFF);
    bool ok = utf8::ValidRune(r) == valid;
    if (!valid) {
      ok = ok && encoded == "\xEF\xBF\xBD" && utf8::RuneLen(r) == 0;
    } else {
      const auto d = utf8::DecodeRune(encoded);
      const auto last = utf8::DecodeLastRune(enc);
      ok = ok && encoded.size() == utf8::RuneLen(r) && d.Rune == r && d.Size == encoded.size() &&
           last.Rune == r && last.Size == encoded.size();
    }
    if (!ok && firstBad == 0xFFFFFFFF) firstBad = r;
  }
  EXPECT_EQ(firstBad, 0xFFFFFFFFu) << "first failing rune";
  EXPECT_EQ(utf8::EncodeRune(0x1F600), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8::EncodeRune(0x20AC), "\xE2\x82\xAC");
}

TEST(Utf8, DecodeLastRuneTable) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"", utf8::RuneError, 0},
      {"abc", 'c', 1},
      {"aЯ", 0x42F, 2},
      {"€", 0x20AC, 3},
      {b({0xE2, 0x82}), utf8::RuneError, 1},              // truncated at the end
      {b({0x80, 0x80, 0x80, 0x80}), utf8::RuneError, 1},  // no leading byte in reach
      {b({0xF0, 0x9F, 0x98, 0x80, 0x80}), utf8::RuneError, 1},  // one continuation too many
      {b({0xED, 0xA0, 0x80}), utf8::RuneError, 1},              // surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const auto [rune, size] = utf8::DecodeLastRune(c.in);
    EXPECT_EQ(rune, c.rune);
    EXPECT_EQ(size, c.size);
  }
}

TEST(Utf8, CountValidateAndRepair) {
  struct Case {
    std::string in;
    std::size_t runes;
    bool valid;
    std::string repaired;  // ToValid(in, "?")
  };
  const Case cases[] = {
      {"", 0, true, ""},
      {"hello", 5, true, "hello"},
      {"Привет, 世界 😀", 12, true, "Привет, 世界 😀"},
      {b({'a', 0xFF, 'b'}), 3, false, "a?b"},
      {b({'a', 0xFF, 0xFE, 0x80, 'b'}), 5, false, "a?b"},  // one run, one replacement
      {b({0xE2, 0x82}), 2, false, "?"},
      {b({0xE2, 0x82, 'x', 0xE2, 0x82, 0xAC}), 4, false, "?x€"},
      {b({0xED, 0xA0, 0x80}), 3, false, "?"},
      {b({0xC0, 0xAF}), 2, false, "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(utf8::RuneCount(c.in), c.runes);
    EXPECT_EQ(utf8::Valid(c.in), c.valid);
    EXPECT_EQ(utf8::ToValid(c.in, "?"), c.repaired);
  }
}

}  // namespace
}  // namespace kovra
