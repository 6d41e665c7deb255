// Text crosses the Win32 boundary unchanged or not at all: every valid UTF-8
// text makes the round trip through UTF-16, and anything that could not
// (invalid UTF-8, unpaired surrogates, a NUL that would cut a C string short)
// is refused rather than patched. Only text that is merely shown is patched,
// one U+FFFD per bad byte, and the rest of it still shows.
#include "platform/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace kovra::platform {
namespace {

TEST(Utf16, ValidTextMakesTheRoundTrip) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"Local\\KOVRA.Zuzi.Preview.SingleInstance.v1", u"Local\\KOVRA.Zuzi.Preview.SingleInstance.v1"},
      {"уже запущен", u"уже запущен"},
      {"\xEF\xBF\xBD", u"\xFFFD"},                         // a genuine U+FFFD is text, not an error
      {"\xED\x9F\xBF\xEE\x80\x80", u"\xD7FF\xE000"},       // both sides of the surrogate block
      {"\xF0\x9F\x94\x97", u"\xD83D\xDD17"},               // U+1F517 as a pair
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},               // U+10FFFF, the last code point
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    const Result<std::u16string> wide = ToUtf16(c.utf8);
    ASSERT_TRUE(wide.has_value()) << wide.error().Message();
    EXPECT_EQ(*wide, c.utf16);
    const Result<std::string> back = ToUtf8(*wide);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.utf8);
    EXPECT_EQ(ToUtf8Lossy(*wide), c.utf8);
  }
}

TEST(Utf16, InvalidUtf8IsRefused) {
  const std::string cases[] = {
      "\x80",                  // lone continuation byte
      "ab\xC3",                // truncated two-byte sequence at the end
      "\xE2\x82x",             // truncated three-byte sequence in the middle
      "\xC0\xAF",              // overlong '/'
      "\xE0\x80\xAF",          // overlong '/', three bytes
      "\xED\xA0\x80",          // an encoded surrogate (U+D800)
      "\xF4\x90\x80\x80",      // above U+10FFFF
      "\xFF",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    const Result<std::u16string> wide = ToUtf16(c);
    ASSERT_FALSE(wide.has_value());
    EXPECT_EQ(wide.error(), ErrInvalidUtf8);
  }
}

TEST(Utf16, ShownTextReplacesEachBadByteAndNul) {
  const struct {
    std::string utf8;
    std::u16string shown;
  } cases[] = {
      {"", u""},
      {"уже запущен \xF0\x9F\x94\x97", u"уже запущен \xD83D\xDD17"},  // valid: as ToUtf16
      {"\xEF\xBF\xBD", u"\xFFFD"},
      {"bad \xFF text", u"bad \xFFFD text"},
      {"ab\xC3", u"ab\xFFFD"},                            // truncated at the end
      {"\xE2\x82x", u"\xFFFD\xFFFDx"},                   // truncated: one per byte
      {"\xC0\xAF/", u"\xFFFD\xFFFD/"},                   // overlong
      {"\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},          // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},  // above U+10FFFF
      {std::string("nul\0inside", 10), u"nul\xFFFDinside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.utf8));
    EXPECT_EQ(ToUtf16Lossy(c.utf8), c.shown);
    if (const Result<std::u16string> strict = ToUtf16(c.utf8)) {
      EXPECT_EQ(*strict, c.shown);
    }
  }
}

TEST(Utf16, NulIsRefusedUnlessAllowed) {
  const std::string text("a\0b", 3);
  const Result<std::u16string> refused = ToUtf16(text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrTextHasNul);
  const Result<std::u16string> allowed = ToUtf16(text, NulPolicy::Allow);
  ASSERT_TRUE(allowed.has_value());
  EXPECT_EQ(*allowed, std::u16string(u"a\0b", 3));
}

TEST(Utf16, UnpairedSurrogatesAreRefusedOrShownAsReplacement) {
  const struct {
    std::u16string utf16;
    std::string lossy;
  } cases[] = {
      {u"a\xD800", "a\xEF\xBF\xBD"},                        // high surrogate at the end
      {u"\xD800x", "\xEF\xBF\xBDx"},                        // high surrogate before a non-surrogate
      {u"\xDC00", "\xEF\xBF\xBD"},                          // lone low surrogate
      {u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // a pair in the wrong order
      {u"\xD800\xD800\xDC00", "\xEF\xBF\xBD\xF0\x90\x80\x80"},  // the second high pairs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lossy);
    const Result<std::string> strict = ToUtf8(c.utf16);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error(), ErrInvalidUtf16);
    EXPECT_EQ(ToUtf8Lossy(c.utf16), c.lossy);
  }
}

}  // namespace
}  // namespace kovra::platform
