// The launcher's refusals: the one command line, the throw-away profile,
// the product floor and the managed policy folders. Each table is the set of inputs an operator
// or a hostile local program could hand us.
#include "chromediag/launcher.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/strings.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace kovra::chromediag {
namespace {

// Takes the list by value, so the caller's vector is left untouched, and appends the extra
// switches at the end, after the profile switch. For example, the 23 fixed entries plus one proxy
// switch give 24.
std::vector<std::string> withArgs(std::vector<std::string> args, std::initializer_list<std::string> extra) {
  args.insert(args.end(), extra);
  return args;
}

// std::erase drops only entries equal to the whole string, value included. A switch with another
// value, such as "--user-data-dir=/tmp/q", stays, and a missing entry leaves the copy unchanged.
std::vector<std::string> without(std::vector<std::string> args, const std::string& drop) {
  std::erase(args, drop);
  return args;
}

// Each case changes one thing in the accepted fixed line, so the expected message pins which rule
// the validator applies to that change.
TEST(LaunchArgsTest, FixedLineIsValidAndEverySwitchIsChecked) {
  const std::vector<std::string> good = LaunchArgs("/tmp/p");
  // Pins the fixed line at 23 entries with the profile switch last, so adding or dropping a fixed
  // switch fails here first.
  ASSERT_EQ(good.size(), 23U);
  EXPECT_EQ(good.back(), "--user-data-dir=/tmp/p");
  EXPECT_EQ(ValidateLaunchArgs(good).Message(), "");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* want;
  };
  // The "a port" case removes the pipe and adds a port, yet expects the forbidden-argument text. A
  // forbidden switch is therefore reported ahead of the missing pipe. A value of only spaces and a
  // tab counts as an empty profile.
  const std::vector<Case> cases = {
      {"proxy", withArgs(good, {"--proxy-server=127.0.0.1:8080"}), "chromediag: forbidden browser argument \"--proxy-server\""},
      {"no sandbox", withArgs(good, {"--no-sandbox"}), "chromediag: forbidden browser argument \"--no-sandbox\""},
      // No other control channel than the launch's own pipe.
      {"a port", withArgs(without(good, "--remote-debugging-pipe"), {"--remote-debugging-port=0"}),
       "chromediag: forbidden browser argument \"--remote-debugging-port\""},
      {"a port beside the pipe", withArgs(good, {"--remote-debugging-port=9222"}),
       "chromediag: forbidden browser argument \"--remote-debugging-port\""},
      {"named pipe handles", withArgs(good, {"--remote-debugging-io-pipes=3,4"}),
       "chromediag: forbidden browser argument \"--remote-debugging-io-pipes\""},
      {"an address", withArgs(good, {"--remote-debugging-address=0.0.0.0"}),
       "chromediag: forbidden browser argument \"--remote-debugging-address\""},
      {"unknown switch", withArgs(good, {"--enable-logging"}), "chromediag: unexpected browser argument \"--enable-logging\""},
      {"no headless", without(good, "--headless=new"), "chromediag: incomplete browser command line"},
      {"no pipe", without(good, "--remote-debugging-pipe"), "chromediag: incomplete browser command line"},
      {"no profile", without(good, "--user-data-dir=/tmp/p"), "chromediag: incomplete browser command line"},
      {"blank profile", withArgs(without(good, "--user-data-dir=/tmp/p"), {"--user-data-dir=  \t"}),
       "chromediag: empty profile argument"},
      {"two profiles", withArgs(good, {"--user-data-dir=/tmp/q"}), "chromediag: duplicate profile argument"},
      {"two pipes", withArgs(good, {"--remote-debugging-pipe"}), "chromediag: duplicate debugging pipe argument"},
      {"two headless", withArgs(good, {"--headless=new"}), "chromediag: duplicate headless argument"},
      {"two features", withArgs(good, {"--disable-features=MediaRouter"}), "chromediag: duplicate features argument"},
      {"empty", {}, "chromediag: empty browser command line"},
  };
  // The case name is streamed into each failure, because the expected texts repeat across cases.
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateLaunchArgs(c.args).Message(), c.want) << c.name;
  }
  // The features switch is optional; a start page is not a switch.
  EXPECT_EQ(ValidateLaunchArgs(withArgs(without(good, "--disable-features=MediaRouter"), {"https://x.test/"})).Message(),
            "");
}

// Each test gets its own fresh temporary folder. TearDown removes it and ignores any error, so a
// failed removal cannot fail the test.
class ProfileDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kovra::Result<std::string> d = platform::MakeTempDir(platform::TempDirPath(), "kovra-profile-");
    ASSERT_TRUE(d) << d.error().Message();
    root = *d;
  }
  void TearDown() override { platform::RemoveAll(root).Ignore(); }
  std::string root;
};

// An empty folder is the only accepted input. Each other case breaks exactly one requirement: a
// blank path, a missing path, a plain file, a folder with content, or a path carrying a
// real-profile marker.
TEST_F(ProfileDirTest, RefusesAnythingButAnEmptyThrowAwayFolder) {
  const std::string empty = platform::filepath::Join(root, "p");
  ASSERT_TRUE(platform::Mkdir(empty).Ok());
  const std::string full = platform::filepath::Join(root, "full");
  ASSERT_TRUE(platform::Mkdir(full).Ok());
  std::ofstream(platform::filepath::Join(full, "x")) << "x";
  const std::string file = platform::filepath::Join(root, "file");
  std::ofstream(file) << "x";
  // Empty, and still refused: the marker is in the path.
  const std::string real = platform::filepath::Join({root, "Google", "Chrome", "User Data"});
  // MkdirAll creates the nested "Google/Chrome/User Data" path. It stays empty, so only the marker
  // in its path can cause the refusal.
  ASSERT_TRUE(platform::MkdirAll(real).Ok());

  struct Case {
    std::string dir;
    const char* want;
  };
  const std::vector<Case> cases = {
      {empty, ""},
      {"", "chromediag: empty profile directory"},
      {platform::filepath::Join(root, "missing"), "chromediag: profile directory is not accessible"},
      {file, "chromediag: profile path is not a directory"},
      {full, "chromediag: profile directory is not empty"},
      {real, "chromediag: refusing a real browser profile location"},
  };
  // An accepted folder yields an Error whose Message is empty. That is why the first case expects
  // "".
  for (const Case& c : cases) EXPECT_EQ(CheckProfileDirectory(c.dir).Message(), c.want) << c.dir;

  // Removing twice must both report true. The second call finds nothing to remove and still counts
  // the folder as gone.
  EXPECT_TRUE(RemoveProfile(full));
  EXPECT_TRUE(RemoveProfile(full)) << "a folder that is gone already counts as removed";
}

// Markers match with backslashes or slashes and in any letter case: "chromium" and "Chromium" both
// count. "/tmp/my-chromium" does not, because the marker must start a path element.
TEST(ProfileLocationTest, MarkersMatchInAnyCaseAndSeparator) {
  struct Case {
    const char* path;
    bool real;
  };
  const Case cases[] = {
      {"C:\\Users\\u\\AppData\\Local\\Google\\Chrome\\User Data", true},
      {"C:\\Users\\u\\AppData\\Local\\Google\\Chrome Beta\\User Data\\Default", true},
      {"C:\\Users\\u\\AppData\\Local\\Microsoft\\Edge\\User Data", true},
      {"/home/u/.config/google-chrome", true},
      {"/home/u/.config/chromium/Default", true},
      {"/home/u/.config/Chromium", true},
      {"C:\\Users\\u\\AppData\\Local\\Temp\\kovra-chromediag-1", false},
      {"/tmp/kovra-chromediag-1", false},
      {"/tmp/my-chromium", false},  // the marker must start an element
  };
  for (const Case& c : cases) EXPECT_EQ(IsRealProfileLocation(c.path), c.real) << c.path;
}

// A non-empty reason means refusal with a VersionError whose Reason equals it. The message is
// "chromediag: browser " followed by that reason. An empty reason means acceptance with the given
// major.
TEST(BrowserProductTest, EnforcesNameVersionFormAndFloor) {
  struct Case {
    std::string product;
    const char* reason;  // empty: accepted
    std::int64_t major;
  };
  // The cases set the floor: major 112 is accepted and 111 is too old. Length is checked before
  // form. "HeadlessChrome/" is 15 bytes, so 66 more digits make 81 and the product is refused,
  // while 65 make 80 and only the malformed version refuses it. Surrounding whitespace is trimmed
  // before checking.
  const std::vector<Case> cases = {
      {"Chrome/112.0.5615.49", "", 112},
      {" HeadlessChrome/126.0.6478.126\n", "", 126},
      {"HeadlessChrome/111.0.5563.64", "too-old", 0},
      {"Chrome/0.0.0.1", "too-old", 0},
      {"Chromium/126.0.6478.126", "unexpected-product", 0},
      {"HeadlessChrome", "unexpected-product", 0},
      {"HeadlessChrome/" + std::string(66, '1'), "unexpected-product", 0},  // 81 bytes
      {"HeadlessChrome/" + std::string(65, '1'), "unknown-version", 0},     // 80: the form decides
      {"Chrome/126.0.6478", "unknown-version", 0},
      {"Chrome/1260.0.6478.126", "unknown-version", 0},
      {"Chrome/126.0.6478.126.1", "unknown-version", 0},
      {"Chrome/126.0.6478.12a", "unknown-version", 0},
      {"Chrome/126..6478.126", "unknown-version", 0},
  };
  for (const Case& c : cases) {
    kovra::Result<BrowserInfo> info = CheckBrowserProduct(c.product);
    // Compares the first character, so an empty reason string selects the accepted branch.
    if (*c.reason != '\0') {
      ASSERT_FALSE(info) << c.product;
      const VersionError* v = errors::As<VersionError>(info.error());
      ASSERT_NE(v, nullptr) << c.product;
      EXPECT_EQ(v->Reason, c.reason) << c.product;
      EXPECT_EQ(info.error().Message(), std::string("chromediag: browser ") + c.reason);
      continue;
    }
    ASSERT_TRUE(info) << c.product << ": " << info.error().Message();
    EXPECT_EQ(info->Major, c.major);
    EXPECT_TRUE(info->Headless);
    // The reported product is the trimmed input, so a trailing newline from the browser never
    // reaches it.
    EXPECT_EQ(info->Product, std::string(strings::TrimSpace(c.product)));
  }
}

#ifndef _WIN32
// The scope tells the operator which rule refused the run. Only files ending in ".json" are read,
// so "notes.txt" and "a.json.bak" are ignored. Every listed folder is read, so a redirect in a
// later file still refuses the run.
TEST_F(ProfileDirTest, PolicyFoldersRefuseARedirectOrWhatCannotBeRead) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    const char* scope;  // empty: the run may go on
  };
  const std::vector<Case> cases = {
      {"no files", {}, ""},
      {"other policies", {{"a.json", R"({"HomepageLocation":"https://x.test/"})"}}, ""},
      {"not json files are not read", {{"notes.txt", "{"}, {"a.json.bak", "UserDataDir"}}, ""},
      {"redirect", {{"a.json", R"({"UserDataDir":"/tmp/elsewhere"})"}}, "user-data-dir"},
      {"redirect in a later file", {{"a.json", "{}"}, {"b.json", R"({"UserDataDir":"${HOME}"})"}}, "user-data-dir"},
      {"broken json", {{"a.json", R"({"UserDataDir":)"}}, "policy-unreadable"},
      {"non-string", {{"a.json", R"({"UserDataDir":7})"}}, "policy-unreadable"},
  };
  // The counter gives each case its own folder (f0, f1, …), so files from earlier cases never leak
  // into later ones.
  int n = 0;
  for (const Case& c : cases) {
    const std::string folder = platform::filepath::Join(root, "f" + std::to_string(n++));
    ASSERT_TRUE(platform::Mkdir(folder).Ok());
    for (const auto& [name, content] : c.files) std::ofstream(platform::filepath::Join(folder, name)) << content;
    // This folder is never created and is listed first. The accepted cases thus also show that an
    // absent policy folder is passed over rather than refused.
    const std::string missing = platform::filepath::Join(root, "missing");
    ChromeLauncher launcher;
    launcher.PolicyFolders = {missing, folder};
    const Error err = launcher.PolicyBlock();
    if (*c.scope == '\0') {
      EXPECT_TRUE(err.Ok()) << c.name << ": " << err.Message();
      continue;
    }
    const PolicyError* p = errors::As<PolicyError>(err);
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->Scope, c.scope) << c.name;
    EXPECT_EQ(err.Message(), std::string("chromediag: browser policy check refused the run: ") + c.scope);
  }
  // A folder that exists but is not a folder cannot be read.
  const std::string notFolder = platform::filepath::Join(root, "plain");
  std::ofstream(notFolder) << "x";
  // The free function takes the folder list directly. A path that exists as a plain file counts as
  // unreadable, unlike a missing one.
  EXPECT_EQ(BrowserPolicyBlock({notFolder}).Message(), "chromediag: browser policy check refused the run: policy-unreadable");
}
#endif

// Resolve refuses relative or uncleaned paths by form alone, and absent paths or directories as
// not found. The test binary itself is then accepted, so Resolve checks path form and presence,
// not which program the file is.
TEST(ResolveTest, FixedExecutableMustBeAbsoluteCleanAndPresent) {
  ChromeLauncher l;
  struct Case {
    std::string exe;
    Error want;
    const char* text;
  };
  // ExecutablePath is dereferenced unchecked, so the test assumes it always succeeds.
  const std::string self = *platform::ExecutablePath();
  const std::string dir = platform::filepath::Dir(self);
  const std::vector<Case> cases = {
      {"chrome", {}, "chromediag: browser path must be absolute and clean"},
      {dir + "/./" + platform::filepath::Base(self), {}, "chromediag: browser path must be absolute and clean"},
      {platform::filepath::Join(dir, "no-such-browser"), ErrBrowserNotFound, "chromediag: installed Chrome not found"},
      {dir, ErrBrowserNotFound, "chromediag: installed Chrome not found"},
  };
  for (const Case& c : cases) {
    l.Executable = c.exe;
    kovra::Result<std::string> got = l.Resolve(Background());
    ASSERT_FALSE(got) << c.exe;
    EXPECT_EQ(got.error().Message(), c.text) << c.exe;
    // The first two cases carry an empty Error. Only their text is checked, since they fail before
    // any lookup.
    if (c.want) {
      EXPECT_TRUE(errors::Is(got.error(), c.want)) << c.exe;
    }
  }
  l.Executable = self;
  kovra::Result<Inspection> in = Inspect(Background(), l);
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_TRUE(in->Supported);
  EXPECT_EQ(in->Executable, self);
#ifdef _WIN32
  EXPECT_EQ(in->Platform, "windows/amd64");
#else
  EXPECT_EQ(in->Platform, "linux/amd64");
#endif
}

}  // namespace
}  // namespace kovra::chromediag
