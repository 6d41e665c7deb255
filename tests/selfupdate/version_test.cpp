// Version texts are parsed strictly and in a fixed order of checks (each
// refusal keeps its own identity), and versions order component by component
// as numbers, not as text: what downgrade refusal and the version mode rely on.
#include "selfupdate/version.h"

#include <gtest/gtest.h>

#include <string>

#include "kovra/buildsettings.h"

namespace kovra::selfupdate {
namespace {

TEST(ParseVersion, RefusesMalformedTextsWithTheFirstFailingCheck) {
  const struct {
    std::string text;
    Error want;
  } cases[] = {
      {"", ErrVersionEmpty},
      {" 1.2.3.4", ErrVersionEmpty},
      {"1.2.3.4 ", ErrVersionEmpty},
      {"1.2.3.4\n", ErrVersionEmpty},
      {"\xc2\xa0" "1.2.3.4", ErrVersionEmpty},  // no-break space counts as white space
      {"1.2.3", ErrVersionComponentCount},
      {"1.2.3.4.5", ErrVersionComponentCount},
      {"1234", ErrVersionComponentCount},
      {"1.2..4", ErrVersionComponentInvalid},
      {".1.2.3", ErrVersionComponentInvalid},
      {"1.2.3.", ErrVersionComponentInvalid},
      {"1.2.3.1234567890123456789", ErrVersionComponentInvalid},  // 19 digits
      {"1.02.3.4", ErrVersionLeadingZero},
      {"00.0.0.0", ErrVersionLeadingZero},
      {"0x1.0.0.0", ErrVersionLeadingZero},  // the leading-zero check comes first
      {"1.+2.3.4", ErrVersionNotNumber},
      {"1.-2.3.4", ErrVersionNotNumber},
      {"1.2.3.4a", ErrVersionNotNumber},
      {"1. 2.3.4", ErrVersionNotNumber},
      {"1.2.3.\xd9\xa4", ErrVersionNotNumber},  // ARABIC-INDIC DIGIT FOUR is no ASCII digit
      // The first bad piece decides, not the worst one.
      {"1.x.01.4", ErrVersionNotNumber},
      {"1.01.x.4", ErrVersionLeadingZero},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Version> got = ParseVersion(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want) << got.error().Message();
    EXPECT_TRUE(errors::Unwrap(got.error()).empty());
  }
}

TEST(ParseVersion, ErrorTextsAreExact) {
  EXPECT_EQ(ErrVersionEmpty.Message(), "selfupdate: version is empty");
  EXPECT_EQ(ErrVersionComponentCount.Message(), "selfupdate: version must have four numeric components");
  EXPECT_EQ(ErrVersionComponentInvalid.Message(), "selfupdate: version component is invalid");
  EXPECT_EQ(ErrVersionLeadingZero.Message(), "selfupdate: version component has a leading zero");
  EXPECT_EQ(ErrVersionNotNumber.Message(), "selfupdate: version component is not a number");
}

TEST(ParseVersion, AcceptsWellFormedTextsAndPrintsThemBack) {
  const struct {
    std::string text;
    Version want;
  } cases[] = {
      {"0.8.0.6", {{0, 8, 0, 6}}},
      {"0.0.0.0", {{0, 0, 0, 0}}},
      {"1.10.0.0", {{1, 10, 0, 0}}},
      {"999999999999999999.0.0.1", {{999999999999999999ULL, 0, 0, 1}}},  // 18 digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Version> got = ParseVersion(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->String(), c.text);
  }
}

TEST(Version, ZeroIsValidAndOnlyAllZerosIsZero) {
  EXPECT_TRUE(ParseVersion("0.0.0.0")->IsZero());
  EXPECT_TRUE(Version{}.IsZero());
  for (const char* text : {"0.0.0.1", "1.0.0.0", "0.1.0.0", "0.0.1.0"}) {
    EXPECT_FALSE(ParseVersion(text)->IsZero()) << text;
  }
}

TEST(Version, ComparesComponentsAsNumbersMostSignificantFirst) {
  const struct {
    Version a, b;
    int want;
  } cases[] = {
      {{{1, 10, 0, 0}}, {{1, 9, 9, 9}}, 1},  // 10 > 9 although "10" < "9" as text
      {{{1, 9, 9, 9}}, {{1, 10, 0, 0}}, -1},
      {{{0, 8, 0, 6}}, {{0, 8, 0, 6}}, 0},
      {{{0, 8, 0, 6}}, {{0, 8, 0, 7}}, -1},
      {{{2, 0, 0, 0}}, {{1, 999, 999, 999}}, 1},
      {{{0, 0, 0, 0}}, {{0, 0, 0, 0}}, 0},
      {{{~0ULL, 0, 0, 0}}, {{1, 0, 0, 0}}, 1},  // unsigned, no sign trouble at the top
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.String() + " vs " + c.b.String());
    EXPECT_EQ(c.a.Compare(c.b), c.want);
    EXPECT_EQ(c.b.Compare(c.a), -c.want);
  }
}

TEST(Version, TheBuildVersionParses) {
  const Result<Version> v = ParseVersion(buildsettings::BuildVersion);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->String(), buildsettings::BuildVersion);
}

}  // namespace
}  // namespace kovra::selfupdate
