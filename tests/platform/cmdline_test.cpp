// A Windows command line carries every argument back to the child unchanged:
// blanks, quotes and backslash runs (before a quote, at the end of a quoted
// argument) survive, the program name follows its own rule (no escapes), and
// what cannot be written is refused. Under Wine each line is also split by
// the system's own CommandLineToArgvW.
#include "platform/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include "platform/utf16.h"
#endif

namespace kovra::platform {
namespace {

struct LineCase {
  std::string program;
  std::vector<std::string> args;
  std::string line;
};

const std::vector<LineCase>& lineCases() {
  static const std::vector<LineCase> cases = {
      {R"(C:\bin\ps.exe)", {"-NoLogo", "-NoProfile"}, R"(C:\bin\ps.exe -NoLogo -NoProfile)"},
      {R"(C:\Program Files\x.exe)", {}, R"("C:\Program Files\x.exe")"},
      // The program name has no escapes: its trailing backslash stays single.
      {R"(C:\dir with space\x)", {"a"}, R"("C:\dir with space\x" a)"},
      {"p", {""}, R"(p "")"},
      {"p", {"a b", "c\td"}, "p \"a b\" \"c\td\""},
      {"p", {R"(a"b)"}, R"(p "a\"b")"},
      // Backslashes are literal unless a quote follows.
      {"p", {R"(a\b)", R"(a\\b)", R"(C:\dir\)"}, R"(p a\b a\\b C:\dir\)"},
      {"p", {R"(a b\)"}, R"(p "a b\\")"},
      {"p", {R"(a\"b)"}, R"(p "a\\\"b")"},
      {"p", {R"(\\")"}, R"(p "\\\\\"")"},
      {"p", {"--user-data-dir=C:\\Users\\Иван Петров\\tmp\\"}, "p \"--user-data-dir=C:\\Users\\Иван Петров\\tmp\\\\\""},
      // Only spaces and tabs separate arguments.
      {"p", {"a\nb"}, "p a\nb"},
  };
  return cases;
}

TEST(CommandLineTest, QuotesEachArgumentSoThatItSplitsBack) {
  for (const LineCase& tc : lineCases()) {
    Result<std::string> line = WindowsCommandLine(tc.program, tc.args);
    ASSERT_TRUE(line) << tc.line << ": " << line.error().Message();
    EXPECT_EQ(*line, tc.line);
#ifdef _WIN32
    const std::u16string wline = ToUtf16(*line).value();
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(reinterpret_cast<const wchar_t*>(wline.c_str()), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> split;
    for (int i = 0; i < argc; ++i) {
      split.push_back(ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(argv[i]))).value());
    }
    ::LocalFree(argv);
    std::vector<std::string> want = {tc.program};
    want.insert(want.end(), tc.args.begin(), tc.args.end());
    EXPECT_EQ(split, want) << *line;
#endif
  }
}

TEST(CommandLineTest, RefusesWhatCannotBeWritten) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {R"(C:\a"b.exe)", {}},
      {std::string("p\0q", 3), {}},
      {"p", {std::string("a\0b", 3)}},
  };
  for (const auto& [program, args] : cases) {
    Result<std::string> line = WindowsCommandLine(program, args);
    ASSERT_FALSE(line) << program;
    EXPECT_TRUE(errors::Is(line.error(), os::ErrInvalid)) << line.error().Message();
  }
}

}  // namespace
}  // namespace kovra::platform
