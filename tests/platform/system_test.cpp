// The process facts callers build paths and texts from: environment values
// survive the round trip (empty and non-ASCII ones included), an unset
// variable is told apart from an empty one, and the folders and names come
// back absolute, non-empty and without a trailing separator.
#include "platform/system.h"

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kovra::platform {
namespace {

// On Windows a path counts as absolute only with a drive letter, colon and either separator (three
// characters at least, e.g. "C:\x"), or with a UNC "\\" prefix, so drive-relative "C:x" fails.
// Elsewhere only a leading slash counts.
bool isAbsolute(const std::string& path) {
#ifdef _WIN32
  return (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) || path.starts_with("\\\\");
#else
  return path.starts_with("/");
#endif
}

TEST(Environment, ValuesRoundTripAndUnsetDiffersFromEmpty) {
  const std::string name = "KOVRA_PLATFORM_TEST_VARIABLE";
  // The empty value must read back as present but empty. That is the state the unset check after
  // the loop is told apart from.
  const std::string values[] = {"plain", "", "Пользователь \xF0\x9F\x94\x97", "C:\\Users\\x y\\AppData\\Local"};
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(SetEnv(name, value).Ok());
    const std::optional<std::string> got = LookupEnv(name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, value);
  }
  // Passing nullopt removes the variable rather than setting it to empty, so the lookup must then
  // report no value at all.
  ASSERT_TRUE(SetEnv(name, std::nullopt).Ok());
  EXPECT_FALSE(LookupEnv(name).has_value());
  EXPECT_FALSE(LookupEnv("KOVRA_PLATFORM_TEST_NEVER_SET").has_value());
}

TEST(Environment, LongValuesAreReadWhole) {
  // At 5000 characters, a reader that used a small fixed buffer would hand back a cut-off value,
  // which the equality check would catch.
  const std::string value(5000, 'v');
  ASSERT_TRUE(SetEnv("KOVRA_PLATFORM_TEST_LONG", value).Ok());
  EXPECT_EQ(LookupEnv("KOVRA_PLATFORM_TEST_LONG").value_or(""), value);
  // Cleanup only: its result is dropped, so a failed unset cannot fail a test whose checks have
  // already run.
  SetEnv("KOVRA_PLATFORM_TEST_LONG", std::nullopt).Ignore();
}

TEST(SystemFacts, ComputerNameIsASingleNonEmptyLine) {
  const Result<std::string> name = ComputerName();
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  EXPECT_FALSE(name->empty());
  // The three-character string includes an embedded NUL, so CR, LF and NUL are all searched for. A
  // plain literal would stop the set at the NUL.
  EXPECT_EQ(name->find_first_of(std::string("\r\n\0", 3)), std::string::npos);
}

TEST(SystemFacts, ExecutablePathNamesThisTestProgram) {
  const Result<std::string> path = ExecutablePath();
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_TRUE(isAbsolute(*path)) << *path;
#ifdef _WIN32
  EXPECT_TRUE(path->ends_with("platform_tests.exe")) << *path;
#else
  EXPECT_TRUE(path->ends_with("/platform_tests")) << *path;
#endif
}

TEST(SystemFacts, TempDirIsAbsoluteWithoutTrailingSeparator) {
  const std::string dir = TempDirPath();
  EXPECT_TRUE(isAbsolute(dir)) << dir;
  EXPECT_FALSE(dir.ends_with("/") || dir.ends_with("\\")) << dir;
}

#ifndef _WIN32
TEST(SystemFacts, TempDirFollowsTmpdir) {
  // The prior TMPDIR, or nullopt if it was unset, is put back at the end so later tests see the
  // original environment.
  const std::optional<std::string> old = LookupEnv("TMPDIR");
  // Trailing slashes are trimmed but a lone "/" is kept, and an empty or unset TMPDIR both fall
  // back to "/tmp".
  const struct {
    std::optional<std::string> tmpdir;
    std::string want;
  } cases[] = {
      {"/var/tmp/x", "/var/tmp/x"},
      {"/var/tmp/x//", "/var/tmp/x"},
      {"/", "/"},
      {"", "/tmp"},
      {std::nullopt, "/tmp"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SetEnv("TMPDIR", c.tmpdir).Ok());
    EXPECT_EQ(TempDirPath(), c.want) << c.tmpdir.value_or("(unset)");
  }
  SetEnv("TMPDIR", old).Ignore();
}

TEST(SystemFacts, ArgumentsAfterTheProgramName) {
  // The arrays are writable because argv is char*. ProcessArgs skips argv[0], so an argc of 1
  // yields an empty vector.
  char prog[] = "kovra-zuzi", a[] = "--version", b[] = "уже";
  char* argv[] = {prog, a, b, nullptr};
  EXPECT_EQ(ProcessArgs(3, argv), (std::vector<std::string>{"--version", "уже"}));
  EXPECT_TRUE(ProcessArgs(1, argv).empty());
}
#endif

#ifdef _WIN32
TEST(SystemFacts, SystemDirectoryIsAbsoluteAndHoldsTheSystemLibraries) {
  Result<std::string> dir = SystemDirectory();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_TRUE(isAbsolute(*dir)) << *dir;
  EXPECT_NE(dir->back(), '\\');
  // The directory must exist on disk, checked by probing kernel32.dll inside it.
  // INVALID_FILE_ATTRIBUTES means the file is not there.
  EXPECT_NE(::GetFileAttributesA((*dir + "\\kernel32.dll").c_str()), INVALID_FILE_ATTRIBUTES) << *dir;
}
#endif

}  // namespace
}  // namespace kovra::platform
