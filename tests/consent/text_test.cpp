// Property: no text reaches the consent page unless it is exactly the fixed
// wording or a cleaned, bounded, one-line rendering of outside input; a
// request that cannot be shown that way is refused with its exact reason.
// Covers request validation, name/problem cleaning, codes, scope labels,
// lifecycle labels, the window title and the display-safety check.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "consent/consent.h"
#include "consent/internal/rules.h"
#include "consent/internal/title.h"

namespace kovra::consent {
namespace {

// Builds n copies of unit, so limits counted in characters can be hit exactly. For example,
// repeat("Ж", 80) is 80 characters but 160 bytes, which separates a character bound from a byte
// bound.
std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// A string from a literal, embedded NULs included.
template <std::size_t N>
std::string bytes(const char (&s)[N]) {
  // N - 1 drops the literal's terminating NUL. The length constructor is used because the const
  // char* constructor would stop at the first embedded NUL.
  return std::string(s, N - 1);
}

// Baseline that passes every rule: a Cyrillic name with an inner space, a short code and three
// distinct known scopes. Each validation case mutates its own copy, so a failure can only come
// from that case's change.
Request validRequest() {
  return Request{Operator{"Анна Петрова", "op-7"}, {session::ScopeTerminal, session::ScopeFiles, session::ScopeChrome},
                 "1.2.3.4", "S-1"};
}

TEST(DisplayName, CleansToOneSpacedLine) {
  struct Case {
    const char* what;
    std::string raw;
    std::string want;
  };
  // Worked example for the UTF-8 case: "\xff" is dropped and the "\xc3" lead byte before "(" is
  // dropped while "(" is kept. The truncated "\xe2\x82" and the encoded surrogate "\xed\xa0\x80"
  // are also dropped, and "\xc3\xa9" stays as é, giving "A(nné".
  const std::vector<Case> cases = {
      {"tab, LF, CR and LS separate words", "Anna\tB\nC\rD\u2028E\u2029F", "Anna B C D E F"},
      {"white space runs collapse and ends trim", "  \u3000Anna \u00a0  Petrova\u2003 ", "Anna Petrova"},
      {"NUL, other controls and format characters vanish", bytes("An\x00na\x07\u200b\u202e\u0085X"),
       "AnnaX"},
      {"invalid UTF-8 bytes are dropped, valid text kept", "A\xff\xc3(\xe2\x82n\xed\xa0\x80n\xc3\xa9",
       "A(nné"},
      {"a real U+FFFD is kept", "A\uFFFDB", "A\uFFFDB"},
      {"exactly 80 characters (Cyrillic) pass", repeat("Ж", 80), repeat("Ж", 80)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing against an optional makes a refusal (nullopt) fail with a printed value instead of
    // a crash on dereference.
    EXPECT_EQ(DisplayName(c.raw), std::optional<std::string>(c.want));
  }
}

TEST(DisplayName, RefusesEmptyOverlongAndOversizedRaw) {
  // There are two separate bounds: at most 80 characters after cleaning, and at most 1024 raw
  // bytes before it. The raw bound refuses input even when it would clean to a single letter (1 +
  // 1024 and 512 + 1 + 512 bytes are both 1025).
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"only spaces, controls and format characters", bytes(" \t\x01\u200b\u2028\x00 ")},
      {"81 characters after cleaning", repeat("ж", 81)},
      {"1025 raw bytes that would clean to one letter", "A" + std::string(1024, '\x01')},
      {"1025 raw bytes of spaces around a short name", std::string(512, ' ') + "A" + std::string(512, ' ')},
  };
  for (const auto& [what, raw] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(DisplayName(raw), std::nullopt);
  }
  // 1024 raw bytes are still accepted.
  EXPECT_EQ(DisplayName(std::string(1023, ' ') + "A"), std::optional<std::string>("A"));
}

TEST(DisplayProblem, BoundsAndCleans) {
  // DisplayProblem never refuses; input that cleans to nothing yields an empty string.
  EXPECT_EQ(DisplayProblem(""), "");
  EXPECT_EQ(DisplayProblem(" \x01\u200b "), "");
  EXPECT_EQ(DisplayProblem("relay\nunreachable:\r\n  timeout"), "relay unreachable: timeout");
  EXPECT_EQ(DisplayProblem(repeat("я", 300)), repeat("я", 300));
  // Past 300 cleaned characters the text is replaced by a fixed notice rather than truncated, so
  // no partial outside text is shown.
  EXPECT_EQ(DisplayProblem(repeat("я", 301)), "Подробности проблемы скрыты.");
  // Only the cleaned length counts, and there is no byte bound on input.
  EXPECT_EQ(DisplayProblem(repeat(" ", 5000) + repeat("я", 300)), repeat("я", 300));
}

// SafeCode accepts only 1 to 16 bytes drawn from ASCII letters, digits and ".", "_", "-", ":".
// Empty, space, slash, plus, non-ASCII and NUL are all refused.
TEST(SafeCode, AllowedCharactersAndLength) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"aZ09._-:", true},
      {repeat("x", 16), true},
      {repeat("x", 17), false},
      {"", false},
      {"a b", false},
      {"a/b", false},
      {"код", false},
      {bytes("a\x00"), false},
      {"a+b", false},
  };
  for (const auto& [code, want] : cases) {
    EXPECT_EQ(SafeCode(code), want) << '"' << code << '"';
  }
}

// Checks run in a fixed order: name, operator code present, operator code form, session code form,
// scopes present, then each scope in turn. Several cases carry more than one fault, so only that
// order gives the expected message.
TEST(RequestValidate, FirstFailureWinsWithExactText) {
  struct Case {
    const char* what;
    void (*mutate)(Request&);
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid", [](Request&) {}, ""},
      {"empty session code and any version are fine",
       [](Request& r) {
         // The session code is optional: empty passes, and the version is not validated here at
         // all.
         r.SessionCode = "";
         r.Version = "not a version \x01";
       },
       ""},
      {"bad name beats everything else",
       [](Request& r) {
         r.Operator.Name = "\u200b";
         r.Operator.Code = "";
         r.Scopes.clear();
       },
       "consent operator name is empty, unbounded or not valid UTF-8"},
      {"missing operator code",
       [](Request& r) {
         r.Operator.Code = "";
         // The bad session code is ignored because the missing operator code is checked first.
         r.SessionCode = "bad code";
       },
       "consent operator code is required"},
      {"operator code of 17", [](Request& r) { r.Operator.Code = repeat("1", 17); },
       "consent operator code is not a bounded redacted code"},
      {"operator code with a slash", [](Request& r) { r.Operator.Code = "a/b"; },
       "consent operator code is not a bounded redacted code"},
      {"session code with a space",
       [](Request& r) {
         r.SessionCode = "S 1";
         // Scopes are cleared as well to show that the session code check precedes the scopes
         // check.
         r.Scopes.clear();
       },
       "consent session code is not a bounded redacted code"},
      {"no scopes", [](Request& r) { r.Scopes.clear(); }, "consent scopes are required"},
      {"duplicate scope", [](Request& r) { r.Scopes = {session::ScopeFiles, session::ScopeFiles}; },
       "consent scope \"files\" is duplicated"},
      {"unknown scope, quoted with escapes", [](Request& r) { r.Scopes = {session::ScopeTerminal, "shell\n\"x\""}; },
       "consent scope \"shell\\n\\\"x\\\"\" is not a known support scope"},
      {"unknown scope reported before a later duplicate",
       [](Request& r) { r.Scopes = {session::ScopeFiles, "Files", session::ScopeFiles}; },
       "consent scope \"Files\" is not a known support scope"},
  };
  // The valid case expects an empty Message(), which is what an Ok error reports.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request r = validRequest();
    c.mutate(r);
    EXPECT_EQ(r.Validate().Message(), c.want);
    // New reports the very same error.
    auto s = New(r);
    // New must fail exactly when Validate does, so it cannot accept a request that Validate
    // rejects.
    EXPECT_EQ(s.has_value(), c.want.empty());
    if (!s) {
      EXPECT_EQ(s.error().Message(), c.want);
    }
  }
}

TEST(RequestValidate, FixedFailuresAreMatchableSentinels) {
  Request r = validRequest();
  r.Operator.Code = "";
  auto s = New(r);
  ASSERT_FALSE(s);
  // Fixed failures are sentinels matched by errors::Is, so callers need not compare message text.
  EXPECT_TRUE(errors::Is(s.error(), ErrOperatorCodeRequired));
}

// New keeps the cleaned name, not the raw one, and holds its own copy of the request.
TEST(New, KeepsCleanedNameAndOwnCopy) {
  Request r = validRequest();
  r.Operator.Name = "\t Анна\u2028Петрова ";
  auto s = New(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Request().Operator.Name, "Анна Петрова");
  EXPECT_EQ(s->View().OperatorLine, "Оператор: Анна Петрова.");
  // Changing the caller's request after New leaves the stored request as it was: three scopes and
  // the original version.
  r.Scopes.push_back("chrome");
  r.Version = "9.9";
  EXPECT_EQ(s->Request().Scopes.size(), 3u);
  EXPECT_EQ(s->Request().Version, "1.2.3.4");
}

// ScopeOf is an exact, case- and space-sensitive lookup. Label gives an empty string for any
// unknown scope, and ScopeLabels holds exactly the three known names.
TEST(Scopes, LabelsAndLookup) {
  const std::vector<std::pair<std::string, std::string>> known = {
      {"terminal", "терминал"}, {"files", "файлы"}, {"chrome", "диагностика Chrome"}};
  for (const auto& [name, label] : known) {
    auto scope = session::ScopeOf(name);
    ASSERT_TRUE(scope) << name;
    EXPECT_EQ(scope->Name(), name);
    EXPECT_EQ(Label(*scope), label);
    EXPECT_EQ(ScopeLabels().at(name), label);
  }
  EXPECT_EQ(ScopeLabels().size(), known.size());
  for (const char* unknown : {"", "Terminal", "terminal ", "sftp"}) {
    EXPECT_FALSE(session::ScopeOf(unknown)) << unknown;
    EXPECT_EQ(Label(session::Scope(unknown)), "");
  }
}

TEST(Scopes, LineFollowsRequestOrder) {
  Request r = validRequest();
  r.Scopes = {session::ScopeChrome, session::ScopeTerminal};
  auto s = New(r);
  ASSERT_TRUE(s);
  // Labels are joined with ", " in the order the request lists them, not in a fixed scope order.
  EXPECT_EQ(s->View().ScopesLine, "Доступ в этом сеансе: диагностика Chrome, терминал.");
}

// Values 1 to 5 have their own labels; 0 and out-of-range values on either side share the "не
// сообщено" fallback.
TEST(Lifecycle, Labels) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "не сообщено"},
      {1, "ожидание оператора"},
      {2, "оператор подключён"},
      {3, "оператор не подключён"},
      {4, "очистка не подтверждена"},
      {5, "очистка подтверждена"},
      {6, "не сообщено"},
      {-1, "не сообщено"},
  };
  for (const auto& [value, label] : cases) {
    EXPECT_EQ(Label(static_cast<Lifecycle>(value)), label) << value;
  }
}

// The version is trimmed, including no-break and ideographic spaces, then shown only if it has at
// most 64 characters from a safe set that admits '+'. Otherwise it is omitted whole, leaving a
// single space before the dash.
TEST(WindowTitle, VersionOnlyWhenUsable) {
  const std::string dash = "\u2014";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.3.4", "KOVRA Zuzi 1.2.3.4 " + dash + " S"},
      {" \t1.0.0+build_7-rc\u00a0\u3000", "KOVRA Zuzi 1.0.0+build_7-rc " + dash + " S"},
      {repeat("9", 64), "KOVRA Zuzi " + repeat("9", 64) + " " + dash + " S"},
      {repeat("9", 65), "KOVRA Zuzi " + dash + " S"},
      {"", "KOVRA Zuzi " + dash + " S"},
      {"   ", "KOVRA Zuzi " + dash + " S"},
      {"1.0 beta", "KOVRA Zuzi " + dash + " S"},
      {"1.0/2", "KOVRA Zuzi " + dash + " S"},
      {"версия", "KOVRA Zuzi " + dash + " S"},
      {"1.0\xff", "KOVRA Zuzi " + dash + " S"},
  };
  for (const auto& [version, want] : cases) {
    EXPECT_EQ(WindowTitle(version, "S"), want) << '"' << version << '"';
  }
}

// Fields are checked in a fixed order, and within a field the UTF-8 rule comes first, then the
// 600-character bound, then the character rule. Only the first failure is named.
TEST(CheckDisplaySafe, NamesTheFirstBadFieldAndRule) {
  auto s = New(validRequest());
  ASSERT_TRUE(s);
  const View good = s->View();
  // The baseline view must pass, or every case below would report the baseline's fault instead of
  // its own.
  ASSERT_TRUE(good.CheckDisplaySafe().Ok()) << good.CheckDisplaySafe().Message();

  struct Case {
    const char* what;
    void (*mutate)(View&);
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty fields pass", [](View& v) { v.Title.clear(); v.CloseLabel.clear(); }, ""},
      {"invalid UTF-8 in the title", [](View& v) { v.Title += "\xc3"; },
       "consent view title is not valid UTF-8"},
      {"encoded surrogate", [](View& v) { v.Header = "\xed\xa0\x80"; },
       "consent view header is not valid UTF-8"},
      {"600 characters pass", [](View& v) { v.OperatorLine = repeat("щ", 600); }, ""},
      {"601 characters", [](View& v) { v.OperatorLine = repeat("щ", 601); },
       "consent view operator is unbounded"},
      {"line feed", [](View& v) { v.ScopesLine = "a\nb"; },
       "consent view scopes contains an unsafe character"},
      {"NUL", [](View& v) { v.CodesLine = std::string(1, '\0'); },
       "consent view codes contains an unsafe character"},
      {"bidi override", [](View& v) { v.ConsentLine = "a\u202eb"; },
       "consent view consent contains an unsafe character"},
      {"C1 control", [](View& v) { v.Note = "\u0085"; }, "consent view note contains an unsafe character"},
      {"line separator", [](View& v) { v.StatusLine += "\u2028"; },
       "consent view status contains an unsafe character"},
      {"paragraph separator", [](View& v) { v.LocalStatusLine += "\u2029"; },
       "consent view local status contains an unsafe character"},
      {"DEL", [](View& v) { v.ApproveLabel += "\x7f"; },
       "consent view approve label contains an unsafe character"},
      {"zero-width space", [](View& v) { v.DisconnectLabel += "\u200b"; },
       "consent view disconnect label contains an unsafe character"},
      {"tab", [](View& v) { v.CloseLabel += "\t"; },
       "consent view close label contains an unsafe character"},
      {"earlier field wins, UTF-8 rule before length",
       [](View& v) {
         // Status is invalid too, but scopes is checked earlier and its invalid trailing byte
         // outranks its 601-character length.
         v.StatusLine = "\x01";
         v.ScopesLine = repeat("x", 601) + "\xff";
       },
       "consent view scopes is not valid UTF-8"},
      {"length rule before character rule", [](View& v) { v.Title = repeat("\x01", 601); },
       "consent view title is unbounded"},
      {"non-breaking space is allowed", [](View& v) { v.Title = "a\u00a0b"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case mutates a fresh copy of the good view, so one case's changes cannot carry into the
    // next.
    View v = good;
    c.mutate(v);
    EXPECT_EQ(v.CheckDisplaySafe().Message(), c.want);
  }
}

}  // namespace
}  // namespace kovra::consent
