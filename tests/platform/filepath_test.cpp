// Path text rules, both styles on every build: what the updater compares and
// the exchange folder reports must mean the same file on Windows as the
// cleaned text says. In particular ".." never climbs above a root, a drive or
// a UNC share; cleaning or joining never turns a relative path into a drive
// or UNC path; Windows names compare without regard to case.
#include "platform/filepath.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kovra::platform::filepath {
namespace {

// P and W select the rule set per call, so the Posix and Windows tables both run on every build,
// whatever the host system is.
constexpr Style P = Style::Posix;
constexpr Style W = Style::Windows;

// Pairs an input path with the exact text Clean must return; both views point at string literals,
// so the table owns no storage.
struct Case {
  std::string_view in;
  std::string_view want;
};

// Relative paths keep ".." steps that have nothing left to pop. For example, in
// "abc/def/../../../ghi/jkl/../../../mno" the first two ".." steps remove def and abc, and the
// third stays as "..". Then ghi and jkl are added and removed, the last ".." gives "../..", and
// mno ends as "../../mno".
TEST(FilePath, CleanPosix) {
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"../../abc", "../../abc"},
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/../../././../def", "../../def"},
      {"a\\b/..\\c", "a\\b/..\\c"},  // a backslash is a name character here
      {"c:/x/../y", "c:/y"},
  };
  // Cleaning the cleaned text must return it unchanged. A second pass that still changed the text
  // would show that Clean's output is not in its own normal form.
  for (const Case& c : cases) {
    EXPECT_EQ(Clean(c.in, P), c.want) << c.in;
    EXPECT_EQ(Clean(Clean(c.in, P), P), c.want) << "clean is idempotent: " << c.in;
  }
}

// Separators become backslashes and ".." stops at a drive root or UNC share. Cleaning also never
// creates a volume. "a/../c:" would collapse to "c:", a drive, so a leading ".\" keeps it a
// relative name.
TEST(FilePath, CleanWindows) {
  const Case cases[] = {
      {"", "."},
      {"/", "\\"},
      {"a/b\\c//d", "a\\b\\c\\d"},
      {"abc\\def\\..\\..\\..", ".."},
      {"c:", "c:."},
      {"c:\\", "c:\\"},
      {"c:/abc/", "c:\\abc"},
      {"c:\\abc\\def\\..\\..", "c:\\"},
      {"c:\\..\\..\\abc", "c:\\abc"},  // never above the drive's root
      {"c:..\\abc", "c:..\\abc"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\foo\\..\\..\\..\\bar", "\\\\host\\share\\bar"},  // nor above the share
      {"//host/share/foo/../baz", "\\\\host\\share\\baz"},
      {"\\\\host\\share\\..", "\\\\host\\share\\"},
      {"\\\\?\\UNC\\host\\share\\..\\..", "\\\\?\\UNC\\host\\share\\"},
      {"\\\\.\\C:\\a\\..\\..\\..\\bar", "\\\\.\\C:\\bar"},
      {"\\\\?\\c:\\\\\\a\\.\\b", "\\\\?\\c:\\a\\b"},
      {"//abc", "\\\\abc"},
      {"\\\\i\\..\\c$", "\\\\i\\..\\c$"},  // "i\.." is the host and share, not a step up
      // Cleaning must not create a volume that was not there.
      {"a/../c:", ".\\c:"},
      {"a\\..\\c:\\x", ".\\c:\\x"},
      {".\\c:foo", ".\\c:foo"},
      {"\\a\\..\\??\\c:\\x", "\\.\\??\\c:\\x"},
      {"\\??\\c:\\x\\..\\y", "\\??\\c:\\y"},
  };
  // The idempotence check matters most for the ".\" cases: if the second pass dropped that prefix,
  // a relative path would turn into a drive path.
  for (const Case& c : cases) {
    EXPECT_EQ(Clean(c.in, W), c.want) << c.in;
    EXPECT_EQ(Clean(Clean(c.in, W), W), c.want) << "clean is idempotent: " << c.in;
  }
}

// VolumeName returns the drive, UNC or device prefix. IsAbs is true only when a root follows a
// drive, or for UNC and device forms. "\a" has a root but no volume, and "c:" has a volume but no
// root, so both are relative.
TEST(FilePath, VolumeNameAndIsAbs) {
  const struct {
    std::string_view path;
    std::string_view volume;
    bool abs;
  } windows[] = {
      {"", "", false},
      {"a\\b", "", false},
      {"\\a", "", false},  // rooted on the current drive only
      {"c:", "c:", false},
      {"C:a", "C:", false},
      {"c:\\", "c:", true},
      {"c:/foo", "c:", true},
      {"\\\\host", "\\\\host", true},
      {"//host/share", "//host/share", true},
      {"\\\\host\\share\\a", "\\\\host\\share", true},
      {"\\\\?\\c:\\x", "\\\\?\\c:", true},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe", true},
      {"\\\\?\\UNC\\host\\share\\x", "\\\\?\\UNC\\host\\share", true},
      {"\\??\\c:\\x", "\\??\\c:", true},
  };
  for (const auto& c : windows) {
    EXPECT_EQ(VolumeName(c.path, W), c.volume) << c.path;
    EXPECT_EQ(IsAbs(c.path, W), c.abs) << c.path;
  }
  // Posix style has no volumes at all, so drive-like and UNC-like text counts as ordinary relative
  // names.
  const struct {
    std::string_view path;
    bool abs;
  } posix[] = {{"", false}, {"a", false}, {"/", true}, {"/a/b", true}, {"c:/a", false}, {"\\\\host\\s", false}};
  for (const auto& c : posix) {
    EXPECT_EQ(VolumeName(c.path, P), "") << c.path;
    EXPECT_EQ(IsAbs(c.path, P), c.abs) << c.path;
  }
}

// Empty elements are dropped and the joined text is cleaned; with nothing left the result is ""
// rather than ".". For example, {"a", "../../b"} joins to "a/../../b", which cleans to "../b".
TEST(FilePath, Join) {
  const struct {
    Style style;
    std::initializer_list<std::string_view> elems;
    std::string_view want;
  } cases[] = {
      {P, {}, ""},
      {P, {"", ""}, ""},
      {P, {"a", "b"}, "a/b"},
      {P, {"a", ""}, "a"},
      {P, {"", "b"}, "b"},
      {P, {"/", "a"}, "/a"},
      {P, {"/", "/a"}, "/a"},
      {P, {"a/", "/b"}, "a/b"},
      {P, {"/a", ".."}, "/"},
      {P, {"a", "../../b"}, "../b"},
      {P, {"/a", "b", "c"}, "/a/b/c"},
      {W, {"a", "b"}, "a\\b"},
      {W, {"C:", "a"}, "C:a"},
      {W, {"C:", "\\a"}, "C:\\a"},
      {W, {"C:\\", "a"}, "C:\\a"},
      {W, {"C:\\base", "..\\..\\x"}, "C:\\x"},
      {W, {"\\\\host\\share", "x"}, "\\\\host\\share\\x"},
      {W, {"\\", "\\host\\share"}, "\\host\\share"},  // no UNC path out of non-UNC parts
      {W, {"\\", "/", "host", "share"}, "\\host\\share"},
      {W, {"\\", "??", "c:\\x"}, "\\.\\??\\c:\\x"},
      {W, {"a", "\\\\host"}, "a\\host"},
      {W, {"C:\\Users\\Пользователь", "AppData/Local"}, "C:\\Users\\Пользователь\\AppData\\Local"},
  };
  // An initializer_list cannot be streamed into a failure message, so the elements are spelled
  // out, separated by " | ".
  for (const auto& c : cases) {
    std::string label;
    for (const auto e : c.elems) label += std::string(e) + " | ";
    EXPECT_EQ(Join(c.elems, c.style), c.want) << label;
  }
  // The two-argument overload is checked on its own, apart from the list form.
  EXPECT_EQ(Join("a", "b", P), "a/b");
}

// Base drops trailing separators before taking the last element, and a bare root or volume gives
// the separator. Dir cleans everything up to the last separator: for "x/" the last element is
// empty, so the Dir result is "x".
TEST(FilePath, BaseAndDir) {
  const struct {
    Style style;
    std::string_view path;
    std::string_view base;
    std::string_view dir;
  } cases[] = {
      {P, "", ".", "."},
      {P, ".", ".", "."},
      {P, "/", "/", "/"},
      {P, "////", "/", "/"},
      {P, "/.", ".", "/"},
      {P, "/foo", "foo", "/"},
      {P, "x/", "x", "x"},
      {P, "abc", "abc", "."},
      {P, "abc/def", "def", "abc"},
      {P, "a/b/.x", ".x", "a/b"},
      {P, "/a/b/c.exe.staged", "c.exe.staged", "/a/b"},
      {W, "c:", "\\", "c:."},
      {W, "c:\\", "\\", "c:\\"},
      {W, "c:.", ".", "c:."},
      {W, "c:\\a\\b", "b", "c:\\a"},
      {W, "c:/a/b", "b", "c:\\a"},
      {W, "c:a\\b", "b", "c:a"},
      {W, "c:a\\b\\c", "c", "c:a\\b"},
      {W, "\\\\host\\share", "\\", "\\\\host\\share"},
      {W, "\\\\host\\share\\", "\\", "\\\\host\\share\\"},
      {W, "\\\\host\\share\\a", "a", "\\\\host\\share\\"},
      {W, "\\\\host\\share\\a\\b", "b", "\\\\host\\share\\a"},
      {W, "C:\\Program Files\\KOVRA\\kovra-zuzi.exe", "kovra-zuzi.exe", "C:\\Program Files\\KOVRA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.path, c.style), c.base) << c.path;
    EXPECT_EQ(Dir(c.path, c.style), c.dir) << c.path;
  }
}

// Both paths are cleaned before their common elements are matched. For example, from "a/b/c" to
// "a/c/d" the shared part is "a", so two steps up leave b and c, giving "../../c/d". Rel fails
// when the base holds ".." the target cannot match, when only one path is absolute, or when the
// volumes differ.
TEST(FilePath, Rel) {
  const struct {
    Style style;
    std::string_view base, target, want;  // want "" means ErrNotRelative
  } cases[] = {
      {P, "a/b", "a/b", "."},
      {P, "a/b/.", "a/b", "."},
      {P, "./a/b", "a/b", "."},
      {P, "ab/cd", "ab/cde", "../cde"},
      {P, "ab/cd", "ab/c", "../c"},
      {P, "a/b", "a/b/c/d", "c/d"},
      {P, "a/b", "a/b/../c", "../c"},
      {P, "a/b/../c", "a/b", "../b"},
      {P, "a/b/c", "a/c/d", "../../c/d"},
      {P, "a/b", "c/d", "../../c/d"},
      {P, "a/b/c/d/", "a/b/", "../.."},
      {P, "../../a/b", "../../a/b/c/d", "c/d"},
      {P, "/a/b", "/a/b/c/d", "c/d"},
      {P, "/../../a/b", "/a/b/c/d", "c/d"},
      {P, "/", "/a", "a"},
      {P, "/a", "/", ".."},
      {P, ".", "a/b", "a/b"},
      {P, ".", "..", ".."},
      {P, "a", ".", ".."},
      {P, "/a/b", "/a/B", "../B"},  // case matters here
      {P, "..", ".", ""},
      {P, "..", "a", ""},
      {P, "../..", "..", ""},
      {P, "a", "/a", ""},
      {P, "/a", "a", ""},
      {W, "C:a\\b\\c", "C:a/b/d", "..\\d"},
      {W, "C:\\Projects", "c:\\projects\\src", "src"},
      {W, "C:\\Projects", "c:\\projects", "."},
      {W, "C:\\Projects\\a\\..", "c:\\projects", "."},
      {W, "C:\\Users\\Straße", "c:\\users\\STRAẞE\\AppData", "AppData"},
      {W, "\\\\host\\share", "\\\\host\\share\\file.txt", "file.txt"},
      {W, "\\\\host\\share", "\\\\HOST\\SHARE\\a", "a"},
      {W, "C:\\Users\\me\\AppData\\Local", "C:\\Users\\me\\AppData\\Local\\KOVRA Zuzi\\exchange",
       "KOVRA Zuzi\\exchange"},
      {W, "C:\\Users\\me\\AppData\\Local", "C:\\Users\\me\\exchange", "..\\..\\exchange"},
      {W, "C:\\", "D:\\", ""},
      {W, "C:", "D:", ""},
      {W, "\\a", "a", ""},
      {W, "C:\\x", "\\x", ""},
  };
  // An empty want means the call must fail with ErrNotRelative.
  for (const auto& c : cases) {
    const Result<std::string> got = Rel(c.base, c.target, c.style);
    if (c.want.empty()) {
      // The streamed *got is evaluated only when this assertion fails, which happens only when got
      // holds a value, so the dereference always finds one.
      ASSERT_FALSE(got.has_value()) << c.base << " -> " << c.target << " gave " << *got;
      EXPECT_TRUE(errors::Is(got.error(), ErrNotRelative));
      // The error message must quote the target path, so a caller can tell which path was refused.
      EXPECT_NE(got.error().Message().find(std::string(c.target)), std::string::npos) << got.error().Message();
    } else {
      ASSERT_TRUE(got.has_value()) << c.base << " -> " << c.target << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.base << " -> " << c.target;
      // The promise of rel: joining it back gives the target.
      EXPECT_TRUE(Equal(Join(c.base, *got, c.style), c.target, c.style)) << c.base << " -> " << c.target;
    }
  }
}

// Both sides are cleaned before they are compared. Windows style folds case, Cyrillic and ẞ
// included, while Posix style does not. "C:\a" and "C:a" differ because the second is relative to
// the drive's current folder.
TEST(FilePath, Equal) {
  const struct {
    Style style;
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {P, "/a//b/", "/a/b", true},
      {P, "/a/./b/../c", "/a/c", true},
      {P, "/a/b", "/a/B", false},
      {W, "C:\\Users\\A", "c:/users/a/", true},
      {W, "C:\\a\\..\\b", "c:\\B", true},
      {W, "C:\\ПАПКА", "c:\\папка", true},
      {W, "C:\\a", "D:\\a", false},
      {W, "C:\\a", "C:a", false},
      {W, "\\\\Host\\Share\\x", "//host/share/X", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Equal(c.a, c.b, c.style), c.equal) << c.a << " vs " << c.b;
}

// Abs uses the host style. A relative path is joined onto the current folder and then cleaned, and
// the empty path is treated as ".".
TEST(FilePath, AbsResolvesAgainstTheCurrentFolder) {
  const Result<std::string> here = Abs(".");
  ASSERT_TRUE(here.has_value()) << here.error().Message();
  EXPECT_TRUE(IsAbs(*here)) << *here;
  const Result<std::string> sub = Abs("a/b/../c");
  ASSERT_TRUE(sub.has_value()) << sub.error().Message();
  EXPECT_EQ(*sub, Join(*here, "a/c"));
  const Result<std::string> empty = Abs("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, *here);
  // An absolute path only gets cleaned.
  const std::string root = *here + std::string(1, Separator()) + "x" + std::string(2, Separator()) + "..";
  const Result<std::string> cleaned = Abs(root);
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(*cleaned, *here);
}

}  // namespace
}  // namespace kovra::platform::filepath
