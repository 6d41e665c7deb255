// The launcher's refusals: the one command line, the throw-away profile,
// the DevToolsActivePort file, the product floor, the listener table and
// the managed policy folders. Each table is the set of inputs an operator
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

std::vector<std::string> withArgs(std::vector<std::string> args, std::initializer_list<std::string> extra) {
  args.insert(args.end(), extra);
  return args;
}

std::vector<std::string> without(std::vector<std::string> args, const std::string& drop) {
  std::erase(args, drop);
  return args;
}

TEST(LaunchArgsTest, FixedLineIsValidAndEverySwitchIsChecked) {
  const std::vector<std::string> good = launchArgs("/tmp/p");
  ASSERT_EQ(good.size(), 23U);
  EXPECT_EQ(good.back(), "--user-data-dir=/tmp/p");
  EXPECT_EQ(validateLaunchArgs(good).message(), "");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"proxy", withArgs(good, {"--proxy-server=127.0.0.1:8080"}), "chromediag: forbidden browser argument \"--proxy-server\""},
      {"no sandbox", withArgs(good, {"--no-sandbox"}), "chromediag: forbidden browser argument \"--no-sandbox\""},
      {"fixed port", withArgs(without(good, "--remote-debugging-port=0"), {"--remote-debugging-port=9222"}),
       "chromediag: unexpected browser argument \"--remote-debugging-port=9222\""},
      {"unknown switch", withArgs(good, {"--enable-logging"}), "chromediag: unexpected browser argument \"--enable-logging\""},
      {"no headless", without(good, "--headless=new"), "chromediag: incomplete browser command line"},
      {"no port", without(good, "--remote-debugging-port=0"), "chromediag: incomplete browser command line"},
      {"no profile", without(good, "--user-data-dir=/tmp/p"), "chromediag: incomplete browser command line"},
      {"blank profile", withArgs(without(good, "--user-data-dir=/tmp/p"), {"--user-data-dir=  \t"}),
       "chromediag: empty profile argument"},
      {"two profiles", withArgs(good, {"--user-data-dir=/tmp/q"}), "chromediag: duplicate profile argument"},
      {"two ports", withArgs(good, {"--remote-debugging-port=0"}), "chromediag: duplicate debugging port argument"},
      {"two headless", withArgs(good, {"--headless=new"}), "chromediag: duplicate headless argument"},
      {"two features", withArgs(good, {"--disable-features=MediaRouter"}), "chromediag: duplicate features argument"},
      {"empty", {}, "chromediag: empty browser command line"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validateLaunchArgs(c.args).message(), c.want) << c.name;
  }
  // The features switch is optional; a start page is not a switch.
  EXPECT_EQ(validateLaunchArgs(withArgs(without(good, "--disable-features=MediaRouter"), {"https://x.test/"})).message(),
            "");
}

class ProfileDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kovra::Result<std::string> d = platform::makeTempDir(platform::tempDir(), "kovra-profile-");
    ASSERT_TRUE(d) << d.error().message();
    root = *d;
  }
  void TearDown() override { platform::removeAll(root).ignore(); }
  std::string root;
};

TEST_F(ProfileDirTest, RefusesAnythingButAnEmptyThrowAwayFolder) {
  const std::string empty = platform::filepath::join(root, "p");
  ASSERT_TRUE(platform::mkdir(empty).ok());
  const std::string full = platform::filepath::join(root, "full");
  ASSERT_TRUE(platform::mkdir(full).ok());
  std::ofstream(platform::filepath::join(full, "x")) << "x";
  const std::string file = platform::filepath::join(root, "file");
  std::ofstream(file) << "x";
  // Empty, and still refused: the marker is in the path.
  const std::string real = platform::filepath::join({root, "Google", "Chrome", "User Data"});
  ASSERT_TRUE(platform::mkdirAll(real).ok());

  struct Case {
    std::string dir;
    const char* want;
  };
  const std::vector<Case> cases = {
      {empty, ""},
      {"", "chromediag: empty profile directory"},
      {platform::filepath::join(root, "missing"), "chromediag: profile directory is not accessible"},
      {file, "chromediag: profile path is not a directory"},
      {full, "chromediag: profile directory is not empty"},
      {real, "chromediag: refusing a real browser profile location"},
  };
  for (const Case& c : cases) EXPECT_EQ(checkProfileDirectory(c.dir).message(), c.want) << c.dir;

  EXPECT_TRUE(removeProfile(full));
  EXPECT_TRUE(removeProfile(full)) << "a folder that is gone already counts as removed";
}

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
  for (const Case& c : cases) EXPECT_EQ(isRealProfileLocation(c.path), c.real) << c.path;
}

TEST(DevToolsActivePortTest, ParsesOnlyAPortAndABrowserPath) {
  const std::string uuid = "/devtools/browser/0f6b3c2e-3b1a-4c55-9e0d-1a2b3c4d5e6f";
  struct Case {
    std::string content;
    int port;  // 0: refused with `want`
    const char* want;
  };
  const std::vector<Case> cases = {
      {"9222\n" + uuid + "\n", 9222, ""},
      {"9222\r\n" + uuid + "\r\n", 9222, ""},
      {"  1024 \n /devtools/browser/0F6B3C2E-3B1A-4C55-9E0D-1A2B3C4D5E6F \n", 1024, ""},
      {"80\n" + uuid, 0, "chromediag: invalid DevTools port"},
      {"65536\n" + uuid, 0, "chromediag: invalid DevTools port"},
      {"+9222\n" + uuid, 0, "chromediag: invalid DevTools port"},
      {"9222", 0, "chromediag: malformed DevToolsActivePort"},
      {"", 0, "chromediag: malformed DevToolsActivePort"},
      {"9222\n/devtools/browser/not-a-uuid", 0, "chromediag: invalid DevTools browser path"},
      {"9222\n" + uuid + "?x", 0, "chromediag: invalid DevTools browser path"},
      {"9222\n/devtools/page/0f6b3c2e-3b1a-4c55-9e0d-1a2b3c4d5e6f", 0, "chromediag: invalid DevTools browser path"},
      {"9222\n/devtools/browser/0f6b3c2e3b1a-4c55-9e0d-1a2b3c4d5e6f0", 0, "chromediag: invalid DevTools browser path"},
  };
  for (const Case& c : cases) {
    kovra::Result<devtoolsEndpoint> ep = parseDevToolsActivePort(c.content);
    if (c.port == 0) {
      ASSERT_FALSE(ep) << c.content;
      EXPECT_EQ(ep.error().message(), c.want) << c.content;
      continue;
    }
    ASSERT_TRUE(ep) << c.content << ": " << ep.error().message();
    EXPECT_EQ(ep->Port, c.port);
    EXPECT_EQ(ep->webSocketURL(), "ws://127.0.0.1:" + std::to_string(c.port) + ep->Path);
  }
}

TEST(BrowserProductTest, EnforcesNameVersionFormAndFloor) {
  struct Case {
    std::string product;
    const char* reason;  // empty: accepted
    std::int64_t major;
  };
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
    kovra::Result<BrowserInfo> info = checkBrowserProduct(c.product);
    if (*c.reason != '\0') {
      ASSERT_FALSE(info) << c.product;
      const VersionError* v = errors::as<VersionError>(info.error());
      ASSERT_NE(v, nullptr) << c.product;
      EXPECT_EQ(v->Reason, c.reason) << c.product;
      EXPECT_EQ(info.error().message(), std::string("chromediag: browser ") + c.reason);
      continue;
    }
    ASSERT_TRUE(info) << c.product << ": " << info.error().message();
    EXPECT_EQ(info->Major, c.major);
    EXPECT_TRUE(info->Headless);
    EXPECT_EQ(info->Product, std::string(strings::trimSpace(c.product)));
  }
}

// A table as the system lays it out: count, then 24-byte rows.
Bytes table(const std::vector<tcpListenerRow>& rows, std::uint32_t count) {
  Bytes b;
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(count);
  for (const tcpListenerRow& r : rows) {
    put(r.State);
    put(r.LocalAddr);
    put(r.LocalPort);
    put(0);
    put(0);
    put(r.PID);
  }
  return b;
}

constexpr std::uint32_t Loopback = 0x0100007F;
constexpr std::uint32_t Any = 0;
// 9222 in network order in the low two bytes.
constexpr std::uint32_t Port9222 = 0x0624;

TEST(ListenerTableTest, ParsesRowsAndRefusesTruncatedTables) {
  const std::vector<tcpListenerRow> rows = {{2, Loopback, Port9222, 41}, {2, Any, 0x5000, 7}};
  kovra::Result<std::vector<tcpListenerRow>> parsed = parseTCPListenerTable(table(rows, 2));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, rows);

  Bytes padded = table(rows, 1);  // a buffer larger than its rows is fine
  EXPECT_EQ(parseTCPListenerTable(padded)->size(), 1U);

  EXPECT_EQ(parseTCPListenerTable(Bytes{1, 0, 0}).error().message(), "chromediag: TCP table is too short");
  EXPECT_EQ(parseTCPListenerTable(table(rows, 3)).error().message(), "chromediag: TCP table count exceeds its buffer");
  Bytes cut = table(rows, 2);
  cut.pop_back();
  EXPECT_EQ(parseTCPListenerTable(cut).error().message(), "chromediag: TCP table count exceeds its buffer");
  EXPECT_EQ(parseTCPListenerTable(table({}, 0xFFFFFFFF)).error().message(),
            "chromediag: TCP table count exceeds its buffer");
}

TEST(ListenerTableTest, OwnerOnlyForOneExactLoopbackListener) {
  struct Case {
    const char* name;
    std::vector<tcpListenerRow> rows;
    int port;
    std::uint32_t owner;  // 0: refused with `want`
    const char* want;
  };
  const std::vector<Case> cases = {
      {"ours", {{2, Loopback, Port9222, 41}}, 9222, 41, ""},
      {"same owner twice", {{2, Loopback, Port9222, 41}, {2, Loopback, Port9222, 41}}, 9222, 41, ""},
      {"other ports and states ignored", {{5, Any, Port9222, 9}, {2, Any, 0x2506, 9}, {2, Loopback, Port9222, 41}},
       9222, 41, ""},
      {"wildcard, even if ours", {{2, Loopback, Port9222, 41}, {2, Any, Port9222, 41}}, 9222, 0,
       "chromediag: endpoint port is bound outside the loopback literal"},
      {"two owners", {{2, Loopback, Port9222, 41}, {2, Loopback, Port9222, 42}}, 9222, 0,
       "chromediag: endpoint port has more than one owner"},
      {"none", {{2, Loopback, 0x2506, 41}}, 9222, 0, "chromediag: no exact loopback listener for the endpoint port"},
      {"port 0", {}, 0, 0, "chromediag: invalid endpoint port"},
      {"port too big", {}, 65536, 0, "chromediag: invalid endpoint port"},
  };
  for (const Case& c : cases) {
    kovra::Result<std::uint32_t> owner = listenerOwnerPID(c.rows, c.port);
    if (c.owner == 0) {
      ASSERT_FALSE(owner) << c.name;
      EXPECT_EQ(owner.error().message(), c.want) << c.name;
    } else {
      ASSERT_TRUE(owner) << c.name << ": " << owner.error().message();
      EXPECT_EQ(*owner, c.owner) << c.name;
    }
  }
}

#ifndef _WIN32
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
  int n = 0;
  for (const Case& c : cases) {
    const std::string folder = platform::filepath::join(root, "f" + std::to_string(n++));
    ASSERT_TRUE(platform::mkdir(folder).ok());
    for (const auto& [name, content] : c.files) std::ofstream(platform::filepath::join(folder, name)) << content;
    const std::string missing = platform::filepath::join(root, "missing");
    ChromeLauncher launcher;
    launcher.policyFolders = {missing, folder};
    const Error err = launcher.policyBlock();
    if (*c.scope == '\0') {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
      continue;
    }
    const PolicyError* p = errors::as<PolicyError>(err);
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->Scope, c.scope) << c.name;
    EXPECT_EQ(err.message(), std::string("chromediag: browser policy check refused the run: ") + c.scope);
  }
  // A folder that exists but is not a folder cannot be read.
  const std::string notFolder = platform::filepath::join(root, "plain");
  std::ofstream(notFolder) << "x";
  EXPECT_EQ(browserPolicyBlock({notFolder}).message(), "chromediag: browser policy check refused the run: policy-unreadable");
}
#endif

TEST(ResolveTest, FixedExecutableMustBeAbsoluteCleanAndPresent) {
  ChromeLauncher l;
  struct Case {
    std::string exe;
    Error want;
    const char* text;
  };
  const std::string self = *platform::executablePath();
  const std::string dir = platform::filepath::dir(self);
  const std::vector<Case> cases = {
      {"chrome", {}, "chromediag: browser path must be absolute and clean"},
      {dir + "/./" + platform::filepath::base(self), {}, "chromediag: browser path must be absolute and clean"},
      {platform::filepath::join(dir, "no-such-browser"), ErrBrowserNotFound, "chromediag: installed Chrome not found"},
      {dir, ErrBrowserNotFound, "chromediag: installed Chrome not found"},
  };
  for (const Case& c : cases) {
    l.executable = c.exe;
    kovra::Result<std::string> got = l.Resolve(background());
    ASSERT_FALSE(got) << c.exe;
    EXPECT_EQ(got.error().message(), c.text) << c.exe;
    if (c.want) {
      EXPECT_TRUE(errors::is(got.error(), c.want)) << c.exe;
    }
  }
  l.executable = self;
  kovra::Result<Inspection> in = Inspect(background(), l);
  ASSERT_TRUE(in) << in.error().message();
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
