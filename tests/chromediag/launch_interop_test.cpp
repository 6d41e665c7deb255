// The browser held in the job, against the installed Chromium run as an
// unprivileged user (see tests/run-unprivileged): its endpoint is found and
// proven to be the tree's, and every way its life ends leaves nothing of the
// tree behind. The cases a real browser cannot be made to show (never
// writing its endpoint file, dying at once, naming a port someone else owns)
// use small shell-script stand-ins that say so.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "chromediag/launcher.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace kovra::chromediag {
namespace {

using namespace std::chrono_literals;

// pid -> (parent, start time) for every process visible now.
struct ProcInfo {
  int ppid = 0;
  std::string start;
};
std::map<int, ProcInfo> processTable() {
  std::map<int, ProcInfo> out;
  kovra::Result<std::vector<platform::FileInfo>> entries = platform::readDir("/proc");
  if (!entries) return out;
  for (const platform::FileInfo& e : *entries) {
    const int pid = std::atoi(e.name.c_str());
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + e.name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 20 || fields[0] == "Z") continue;
    out[pid] = {std::atoi(fields[1].c_str()), fields[19]};
  }
  return out;
}

// The process and all its descendants, as (pid, start time).
std::set<std::pair<int, std::string>> treeOf(int root) {
  const std::map<int, ProcInfo> table = processTable();
  std::set<int> members = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : table) {
      if (members.contains(info.ppid) && members.insert(pid).second) grew = true;
    }
  }
  std::set<std::pair<int, std::string>> out;
  for (int pid : members) {
    auto it = table.find(pid);
    if (it != table.end()) out.insert({pid, it->second.start});
  }
  return out;
}

std::set<std::pair<int, std::string>> stillRunning(const std::set<std::pair<int, std::string>>& tree) {
  const std::map<int, ProcInfo> table = processTable();
  std::set<std::pair<int, std::string>> left;
  for (const auto& [pid, start] : tree) {
    auto it = table.find(pid);
    if (it != table.end() && it->second.start == start) left.insert({pid, start});
  }
  return left;
}

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kovra::Result<std::string> d = platform::makeTempDir(platform::tempDir(), "kovra-launch-");
    ASSERT_TRUE(d) << d.error().message();
    root = *d;
    profile = platform::filepath::join(root, "profile");
    ASSERT_TRUE(platform::mkdir(profile).ok());
  }
  void TearDown() override { platform::removeAll(root).ignore(); }

  // A stand-in browser: a shell script with this body.
  std::string standIn(const std::string& body) {
    const std::string path = platform::filepath::join(root, "browser.sh");
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
  }

  kovra::Result<std::shared_ptr<Process>> launch(const std::string& exe) {
    ChromeLauncher launcher;
    return launcher.Launch(background(), LaunchSpec{exe, launchArgs(profile), profile});
  }

  std::string root;
  std::string profile;
};

// The installed browser, or a skip when this machine has none.
std::string installedBrowser() {
  ChromeLauncher launcher;
  kovra::Result<std::string> exe = launcher.Resolve(background());
  return exe ? *exe : std::string();
}

TEST_F(LaunchTest, RealBrowserIsProvenAndStoppedWithNothingLeft) {
  const std::string exe = installedBrowser();
  if (exe.empty()) GTEST_SKIP() << "no installed browser";
  ASSERT_NE(::geteuid(), 0U) << "the browser is run unprivileged (tests/run-unprivileged)";
  kovra::Result<std::shared_ptr<Process>> p = launch(exe);
  ASSERT_TRUE(p) << p.error().message();
  Process& browser = **p;
  kovra::Result<devtoolsEndpoint> ep = waitForDevToolsActivePort(background(), browser, profile, 20s);
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_EQ(browser.VerifyEndpoint(ep->Port).message(), "");
  EXPECT_FALSE(browser.Waiter().isSet());
  const auto tree = treeOf(static_cast<int>(browser.PID()));
  EXPECT_GT(tree.size(), 1U) << "the browser starts helper processes";

  const ExitError stop = browser.Stop();
  EXPECT_EQ(stop.message(), "browser lifecycle: stopped");
  EXPECT_TRUE(browser.CleanupVerified());
  EXPECT_TRUE(browser.Waiter().isSet());
  EXPECT_TRUE(stillRunning(tree).empty());
  EXPECT_EQ(browser.VerifyEndpoint(ep->Port).message(), "chromediag: browser handles are no longer held");
  EXPECT_EQ(browser.Stop().Reason, "stopped");
  EXPECT_TRUE(removeProfile(profile));
}

TEST_F(LaunchTest, RealBrowserKilledFromOutsideEndsAsAlreadyExited) {
  const std::string exe = installedBrowser();
  if (exe.empty()) GTEST_SKIP() << "no installed browser";
  kovra::Result<std::shared_ptr<Process>> p = launch(exe);
  ASSERT_TRUE(p) << p.error().message();
  Process& browser = **p;
  ASSERT_TRUE(waitForDevToolsActivePort(background(), browser, profile, 20s));
  const auto tree = treeOf(static_cast<int>(browser.PID()));
  ASSERT_EQ(::kill(static_cast<pid_t>(browser.PID()), SIGKILL), 0);
  ASSERT_TRUE(browser.Waiter().waitFor(10s));

  // Stopped from two tasks at once: both get the first stop's result.
  ExitError other;
  std::thread second([&] { other = browser.Stop(); });
  const ExitError first = browser.Stop();
  second.join();
  EXPECT_EQ(first.Reason, "already-exited");
  EXPECT_EQ(other.Reason, "already-exited");
  EXPECT_TRUE(browser.CleanupVerified());
  EXPECT_TRUE(stillRunning(tree).empty());
  EXPECT_EQ(browser.Stop().Reason, "already-exited");
  EXPECT_TRUE(removeProfile(profile));
}

TEST_F(LaunchTest, StandInThatNeverWritesItsEndpointTimesOut) {
  // Stand-in: a real browser always writes the file (or dies).
  kovra::Result<std::shared_ptr<Process>> p = launch(standIn("exec sleep 60"));
  ASSERT_TRUE(p) << p.error().message();
  kovra::Result<devtoolsEndpoint> ep = waitForDevToolsActivePort(background(), **p, profile, 300ms);
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().message(), "chromediag: browser did not open a local debugging endpoint");
  EXPECT_EQ((*p)->Stop().Reason, "stopped");
  EXPECT_TRUE((*p)->CleanupVerified());
}

TEST_F(LaunchTest, StandInThatExitsAtOnceIsReportedAsExited) {
  // Stand-in: a real browser that fails this early cannot be arranged.
  kovra::Result<std::shared_ptr<Process>> p = launch(standIn("exit 3"));
  ASSERT_TRUE(p) << p.error().message();
  kovra::Result<devtoolsEndpoint> ep = waitForDevToolsActivePort(background(), **p, profile, 10s);
  ASSERT_FALSE(ep);
  EXPECT_TRUE(errors::is(ep.error(), errBrowserExited)) << ep.error().message();
  EXPECT_EQ((*p)->Stop().Reason, "already-exited");
}

TEST_F(LaunchTest, StandInNamingAForeignListenerIsRefused) {
  // Stand-in: the endpoint file names a port this test listens on, as a
  // local program racing the browser could arrange.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  kovra::Result<std::shared_ptr<Process>> p =
      launch(standIn("printf '%s\\n%s\\n' " + std::to_string(port) +
                     " /devtools/browser/0f6b3c2e-3b1a-4c55-9e0d-1a2b3c4d5e6f > DevToolsActivePort\nexec sleep 60"));
  ASSERT_TRUE(p) << p.error().message();
  kovra::Result<devtoolsEndpoint> ep = waitForDevToolsActivePort(background(), **p, profile, 10s);
  ASSERT_TRUE(ep) << ep.error().message();
  ASSERT_EQ(ep->Port, port);
  EXPECT_EQ((*p)->VerifyEndpoint(port).message(), "chromediag: endpoint is owned outside the owned job");
  ::close(fd);
  EXPECT_EQ((*p)->VerifyEndpoint(port).message(), "chromediag: no exact loopback listener for the endpoint port");
  EXPECT_EQ((*p)->Stop().Reason, "stopped");
}

std::vector<std::string> withProxy() {
  std::vector<std::string> args = launchArgs("/tmp/p");
  args.push_back("--proxy-server=127.0.0.1:3128");
  return args;
}

TEST_F(LaunchTest, LaunchRefusesBeforeStartingAnything) {
  const std::string script = standIn("exit 0");
  const std::string link = platform::filepath::join(root, "link.sh");
  ASSERT_EQ(::symlink(script.c_str(), link.c_str()), 0);
  ChromeLauncher launcher;
  struct Case {
    LaunchSpec spec;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{script, withProxy(), profile}, "chromediag: forbidden browser argument \"--proxy-server\""},
      {{link, launchArgs(profile), profile}, "chromediag: browser executable is unavailable"},
      {{root + "/../" + platform::filepath::base(root) + "/browser.sh", launchArgs(profile), profile},
       "chromediag: browser path must be absolute and clean"},
      {{script, launchArgs(root), root}, "chromediag: profile directory is not empty"},
  };
  for (const Case& c : cases) {
    kovra::Result<std::shared_ptr<Process>> p = launcher.Launch(background(), c.spec);
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().message(), c.want);
  }
}

}  // namespace
}  // namespace kovra::chromediag
