// base64 and hex round-trip every input, and strict decoding refuses every
// text that is not the one canonical encoding of its bytes (so that a signed
// or pinned value cannot be spelled two ways), naming what was wrong.
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kovra {
namespace {

using base64::DecodeError;
using Reason = base64::DecodeError::Reason;

// Each row holds the same bytes in the four forms. The raw forms drop the '=' padding, and
// standard and URL differ only in the characters for 62 and 63.
TEST(Base64, KnownVectorsInAllFourForms) {
  struct Case {
    std::string data, std, rawStd, url, rawUrl;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      // Values 62 and 63 are where the alphabets differ.
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
      {"\xfb\xf0", "+/A=", "+/A", "-_A=", "-_A"},
  };
  // Every form is checked both ways: the encoding must be exact, and decoding it must give back
  // the original bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(base64::Encode(c.data, base64::Std), c.std);
    EXPECT_EQ(base64::Encode(c.data, base64::RawStd), c.rawStd);
    EXPECT_EQ(base64::Encode(c.data, base64::Url), c.url);
    EXPECT_EQ(base64::Encode(c.data, base64::RawUrl), c.rawUrl);
    EXPECT_EQ(base64::DecodeToString(c.std, base64::Std), c.data);
    EXPECT_EQ(base64::DecodeToString(c.rawStd, base64::RawStd), c.data);
    EXPECT_EQ(base64::DecodeToString(c.url, base64::Url), c.data);
    EXPECT_EQ(base64::DecodeToString(c.rawUrl, base64::RawUrl), c.data);
  }
}

TEST(Base64, EveryLengthAndByteRoundTrips) {
  std::vector<std::uint8_t> data;
  // Lengths 0 to 300 cover each remainder modulo 3 many times, and with it every padding case.
  for (int n = 0; n <= 300; ++n) {
    for (const base64::Encoding enc : {base64::Std, base64::RawStd, base64::Url, base64::RawUrl}) {
      const std::string text = base64::Encode(data, enc);
      // EncodedLen must predict the exact text size. For example, 4 bytes give 8 characters in Std
      // ("Zm9vYg==") and 6 in RawStd.
      ASSERT_EQ(text.size(), base64::EncodedLen(data.size(), enc));
      const auto back = base64::Decode(text, enc);
      ASSERT_TRUE(back.has_value()) << text << ": " << back.error().Message();
      ASSERT_EQ(*back, data);
    }
    // 167 is odd and so coprime with 256, which makes n*167+13 take each byte value once as n runs
    // over 0 to 255.
    data.push_back(static_cast<std::uint8_t>(n * 167 + 13));  // visits all 256 values
  }
}

TEST(Base64, StrictDecodingRefusals) {
  struct Case {
    std::string text;
    base64::Encoding enc;
    Reason reason;
    std::size_t offset;
  };
  // Offset is the input byte where decoding stopped. For "Zg=" it is 3, the end, where the second
  // '=' was due. For "Zh==" it is 1: a one-byte group uses only the top 2 bits of the second
  // character, 'h' is 33 (100001) with a low bit set, and 'g' is 32 (100000).
  const Case cases[] = {
      {"Zm9v!", base64::Std, Reason::IllegalCharacter, 4},
      {"Zm 9v", base64::Std, Reason::IllegalCharacter, 2},
      {"Zm9v\n", base64::Std, Reason::IllegalCharacter, 4},  // line breaks refused by default
      {"-_-_", base64::Std, Reason::IllegalCharacter, 0},    // URL characters in standard text
      {"+/+/", base64::RawUrl, Reason::IllegalCharacter, 0},  // and the other way round
      {"Zg==", base64::RawUrl, Reason::UnexpectedPadding, 2},
      {"Zm9v====", base64::Std, Reason::UnexpectedPadding, 4},
      {"Z===", base64::Std, Reason::UnexpectedPadding, 1},
      {"Zg", base64::Std, Reason::MissingPadding, 2},
      {"Zg=", base64::Std, Reason::MissingPadding, 3},
      {"Zg=A", base64::Std, Reason::MissingPadding, 3},
      {"Zm8==", base64::Std, Reason::DataAfterPadding, 4},
      {"Zg==Zg==", base64::Std, Reason::DataAfterPadding, 4},
      {"Z", base64::RawStd, Reason::Truncated, 0},
      {"Zm9vY", base64::RawUrl, Reason::Truncated, 4},
      {"Zh==", base64::Std, Reason::TrailingBits, 1},  // "Zg==" is the only spelling of "f"
      {"Zh", base64::RawUrl, Reason::TrailingBits, 1},
      {"Zm9=", base64::Std, Reason::TrailingBits, 2},  // "Zm8=" is the only spelling of "fo"
  };
  // Every refusal must match the general ErrCorrupt and also carry a DecodeError detail, reached
  // with As, that gives the reason and offset.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = base64::Decode(c.text, c.enc);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errors::Is(got.error(), base64::ErrCorrupt));
    const auto* detail = errors::As<DecodeError>(got.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->Why, c.reason);
    EXPECT_EQ(detail->Offset, c.offset);
  }
}

TEST(Base64, RefusalTextsNameReasonAndOffset) {
  // The one-argument Decode accepts padded text, since "Zh==" fails on its trailing bits and not
  // on its padding.
  EXPECT_EQ(base64::Decode("Zm9v!").error().Message(), "base64: illegal character at input byte 4");
  EXPECT_EQ(base64::Decode("Zh==").error().Message(), "base64: non-zero trailing bits at input byte 1");
  EXPECT_EQ(base64::Decode("Zg", base64::Std).error().Message(),
            "base64: missing padding at input byte 2");
}

TEST(Base64, LineBreaksSkippedOnlyOnRequest) {
  const auto skip = base64::LineBreaks::Skip;
  struct Case {
    std::string text;
    base64::Encoding enc;
    std::string want;
  };
  const Case cases[] = {
      {"Zm9v\r\nYmFy", base64::Std, "foobar"},
      {"\nZ\rm\n9\r\nv\n", base64::RawUrl, "foo"},
      {"Zg=\r\n=\n", base64::Std, "f"},  // even inside the padding
      {"\r\n", base64::RawStd, ""},
  };
  // Each text must decode when line breaks are skipped and be refused when they are not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64::DecodeToString(c.text, c.enc, skip), c.want);
    EXPECT_FALSE(base64::Decode(c.text, c.enc).has_value());
  }
  // Offsets still count the skipped bytes; other blanks stay refused.
  const auto tab = base64::Decode("Zm\r\n\t9v", base64::Std, skip);
  ASSERT_FALSE(tab.has_value());
  EXPECT_EQ(errors::As<DecodeError>(tab.error())->Offset, 4u);
}

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(hex::Encode(bytes), "00017f80abcdefff");
  EXPECT_EQ(hex::Encode(std::string_view("Hi")), "4869");
  EXPECT_EQ(hex::Decode("00017f80abcdefff"), bytes);
  // Decoding accepts upper, lower and mixed case, while Encode always writes lowercase.
  EXPECT_EQ(hex::Decode("00017F80ABCDEFFF"), bytes);
  EXPECT_EQ(hex::Decode("00017f80ABcdEFff"), bytes);
  EXPECT_EQ(hex::DecodeToString(""), "");
  std::vector<std::uint8_t> all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(hex::Decode(hex::Encode(all)), all);
}

TEST(Hex, StrictDecodingRefusals) {
  using HexReason = hex::DecodeError::Reason;
  struct Case {
    std::string text;
    HexReason reason;
    std::size_t offset;
    std::string message;
  };
  // For InvalidByte, the offset is the first bad byte and the message gives that byte's value; 'x'
  // is 0x78, so a "0x" prefix is refused. For OddLength, the offset is the input length, as with
  // "abc" at 3.
  const Case cases[] = {
      {"abc", HexReason::OddLength, 3, "hex: odd length"},
      {"0g", HexReason::InvalidByte, 1, "hex: invalid byte 0x67 at input byte 1"},
      {"0x12", HexReason::InvalidByte, 1, "hex: invalid byte 0x78 at input byte 1"},
      {" 12", HexReason::InvalidByte, 0, "hex: invalid byte 0x20 at input byte 0"},
      {"12\n", HexReason::InvalidByte, 2, "hex: invalid byte 0x0a at input byte 2"},
      {"1<3", HexReason::InvalidByte, 1, "hex: invalid byte 0x3c at input byte 1"},
      {std::string("12\xff", 3), HexReason::InvalidByte, 2, "hex: invalid byte 0xff at input byte 2"},
  };
  // Each refusal must match ErrInvalid, have the exact message, and carry a hex::DecodeError with
  // the reason and offset.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = hex::Decode(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errors::Is(got.error(), hex::ErrInvalid));
    EXPECT_EQ(got.error().Message(), c.message);
    const auto* detail = errors::As<hex::DecodeError>(got.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->Why, c.reason);
    EXPECT_EQ(detail->Offset, c.offset);
  }
}

}  // namespace
}  // namespace kovra
