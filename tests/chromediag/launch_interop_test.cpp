// The browser held in the job, against the installed Chromium run as an
// unprivileged user (see tests/run-unprivileged): it answers on its pipe and
// is proven to be the tree's, and every way its life ends leaves nothing of
// the tree behind. The cases a real browser cannot be made to show (never
// answering, dying at once, what exactly it inherits) use small stand-ins
// that say so.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "chromediag/cdp/cdp.h"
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
  kovra::Result<std::vector<platform::FileInfo>> entries = platform::ReadDir("/proc");
  if (!entries) return out;
  for (const platform::FileInfo& e : *entries) {
    const int pid = std::atoi(e.Name.c_str());
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + e.Name + "/stat");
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
    kovra::Result<std::string> d = platform::MakeTempDir(platform::TempDirPath(), "kovra-launch-");
    ASSERT_TRUE(d) << d.error().Message();
    root = *d;
    profile = platform::filepath::Join(root, "profile");
    ASSERT_TRUE(platform::Mkdir(profile).Ok());
  }
  void TearDown() override { platform::RemoveAll(root).Ignore(); }

  // A stand-in browser: a shell script with this body.
  std::string standIn(const std::string& body) {
    const std::string path = platform::filepath::Join(root, "browser.sh");
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
  }

  kovra::Result<std::shared_ptr<Process>> launch(const std::string& exe) {
    ChromeLauncher launcher;
    return launcher.Launch(Background(), LaunchSpec{exe, LaunchArgs(profile), profile});
  }

  std::string root;
  std::string profile;
};

// The browser's singleton folders (its lock socket) in the temporary folder;
// it removes them only on an orderly exit, and the launcher's stop is not
// one, so the profile's removal takes the folder its link names.
std::set<std::string> singletonFolders() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(platform::TempDirPath(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("org.chromium.Chromium.") || name.starts_with(".org.chromium.Chromium.")) out.insert(name);
  }
  return out;
}

// The installed browser, or empty when this machine has none.
std::string installedBrowser() {
  ChromeLauncher launcher;
  kovra::Result<std::string> exe = launcher.Resolve(Background());
  return exe ? *exe : std::string();
}

TEST_F(LaunchTest, RealBrowserIsProvenAndStoppedWithNothingLeft) {
  const std::string exe = installedBrowser();
  ASSERT_NE(exe, "") << "no installed browser (scripts/setup installs Chromium)";
  ASSERT_NE(::geteuid(), 0U) << "the browser is run unprivileged (tests/run-unprivileged)";
  const std::set<std::string> singletonsBefore = singletonFolders();
  kovra::Result<std::shared_ptr<Process>> p = launch(exe);
  ASSERT_TRUE(p) << p.error().Message();
  Process& browser = **p;
  auto conn = cdp::Conn::Start(browser.TakeTransport(), {});
  EXPECT_EQ(browser.TakeTransport(), nullptr) << "the channel is handed out once";
  const CancelableContext bounded = WithTimeout(Background(), 20s);
  kovra::Result<std::string> version = conn->Call(bounded.Ctx, "Browser.getVersion");
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_NE(version->find("HeadlessChrome/"), std::string::npos) << *version;
  EXPECT_EQ(browser.VerifyEndpoint().Message(), "");
  EXPECT_FALSE(browser.Waiter().IsSet());
  const auto tree = treeOf(static_cast<int>(browser.PID()));
  EXPECT_GT(tree.size(), 1U) << "the browser starts helper processes";

  const ExitError stop = browser.Stop();
  EXPECT_EQ(stop.Message(), "browser lifecycle: stopped");
  EXPECT_TRUE(browser.CleanupVerified());
  EXPECT_TRUE(browser.Waiter().IsSet());
  EXPECT_TRUE(stillRunning(tree).empty());
  EXPECT_EQ(browser.VerifyEndpoint().Message(), "chromediag: browser handles are no longer held");
  EXPECT_EQ(browser.Stop().Reason, "stopped");
  // The browser's end of the pipe went with it.
  EXPECT_TRUE(conn->Done().WaitFor(10s));
  EXPECT_TRUE(RemoveProfile(profile));
  EXPECT_EQ(singletonFolders(), singletonsBefore) << "removing the profile removes the browser's lock folder";
}

TEST_F(LaunchTest, RealBrowserKilledFromOutsideEndsAsAlreadyExited) {
  const std::string exe = installedBrowser();
  ASSERT_NE(exe, "") << "no installed browser (scripts/setup installs Chromium)";
  kovra::Result<std::shared_ptr<Process>> p = launch(exe);
  ASSERT_TRUE(p) << p.error().Message();
  Process& browser = **p;
  auto conn = cdp::Conn::Start(browser.TakeTransport(), {});
  const CancelableContext bounded = WithTimeout(Background(), 20s);
  ASSERT_TRUE(conn->Call(bounded.Ctx, "Browser.getVersion"));
  const auto tree = treeOf(static_cast<int>(browser.PID()));
  ASSERT_EQ(::kill(static_cast<pid_t>(browser.PID()), SIGKILL), 0);
  ASSERT_TRUE(browser.Waiter().WaitFor(10s));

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
  EXPECT_TRUE(RemoveProfile(profile));
}

TEST_F(LaunchTest, StandInThatNeverAnswersEndsAtTheCallersBound) {
  // Stand-in: a real browser always answers on its pipe (or dies).
  kovra::Result<std::shared_ptr<Process>> p = launch(standIn("exec sleep 60"));
  ASSERT_TRUE(p) << p.error().Message();
  auto conn = cdp::Conn::Start((*p)->TakeTransport(), {});
  const CancelableContext bounded = WithTimeout(Background(), 300ms);
  kovra::Result<std::string> version = conn->Call(bounded.Ctx, "Browser.getVersion");
  ASSERT_FALSE(version);
  EXPECT_TRUE(errors::Is(version.error(), context::ErrDeadlineExceeded)) << version.error().Message();
  EXPECT_EQ((*p)->Stop().Reason, "stopped");
  EXPECT_TRUE((*p)->CleanupVerified());
}

TEST_F(LaunchTest, StandInThatExitsAtOnceEndsItsPipe) {
  // Stand-in: a real browser that fails this early cannot be arranged.
  kovra::Result<std::shared_ptr<Process>> p = launch(standIn("exit 3"));
  ASSERT_TRUE(p) << p.error().Message();
  auto conn = cdp::Conn::Start((*p)->TakeTransport(), {});
  ASSERT_TRUE(conn->Done().WaitFor(10s));
  EXPECT_EQ(conn->ReadErr(), cdp::ErrPipeClosed);
  ASSERT_TRUE((*p)->Waiter().WaitFor(10s));
  EXPECT_EQ((*p)->Stop().Reason, "already-exited");
}

TEST_F(LaunchTest, StandInGetsItsPipeOnThreeAndFourAndNothingElse) {
  // Stand-in: what the browser inherits, listed by the started program itself
  // (fstat on every number, opening nothing), then one message echoed from
  // descriptor 3 to 4. A descriptor of this process without close-on-exec
  // must not reach it.
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);
  kovra::Result<std::shared_ptr<Process>> p = launch(standIn(
      "exec python3 -c 'import os\n"
      "fds=[]\n"
      "for fd in range(1024):\n"
      "  try: os.fstat(fd); fds.append(str(fd))\n"
      "  except OSError: pass\n"
      "os.write(4, (\" \".join(fds)).encode() + b\"\\0\")\n"
      "m=b\"\"\n"
      "while not m.endswith(b\"\\0\"): m += os.read(3, 1)\n"
      "os.write(4, b\"echo \" + m)\n'"));
  ::close(stray[0]);
  ::close(stray[1]);
  ASSERT_TRUE(p) << p.error().Message();
  std::unique_ptr<cdp::Transport> pipe = (*p)->TakeTransport();
  ASSERT_NE(pipe, nullptr);
  kovra::Result<std::string> fds = pipe->Receive();
  ASSERT_TRUE(fds) << fds.error().Message();
  EXPECT_EQ(*fds, "0 1 2 3 4");
  ASSERT_EQ(pipe->Send("hello"), Error());
  kovra::Result<std::string> echo = pipe->Receive();
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(*echo, "echo hello");
  // The program ended: its end of the pipe is gone.
  EXPECT_EQ(pipe->Receive().error(), cdp::ErrPipeClosed);
  pipe->Close("done").Ignore();
  ASSERT_TRUE((*p)->Waiter().WaitFor(10s));
  EXPECT_EQ((*p)->Stop().Reason, "already-exited");
}

std::vector<std::string> withProxy() {
  std::vector<std::string> args = LaunchArgs("/tmp/p");
  args.push_back("--proxy-server=127.0.0.1:3128");
  return args;
}

TEST_F(LaunchTest, LaunchRefusesBeforeStartingAnything) {
  const std::string script = standIn("exit 0");
  const std::string link = platform::filepath::Join(root, "link.sh");
  ASSERT_EQ(::symlink(script.c_str(), link.c_str()), 0);
  ChromeLauncher launcher;
  struct Case {
    LaunchSpec spec;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{script, withProxy(), profile}, "chromediag: forbidden browser argument \"--proxy-server\""},
      {{link, LaunchArgs(profile), profile}, "chromediag: browser executable is unavailable"},
      {{root + "/../" + platform::filepath::Base(root) + "/browser.sh", LaunchArgs(profile), profile},
       "chromediag: browser path must be absolute and clean"},
      {{script, LaunchArgs(root), root}, "chromediag: profile directory is not empty"},
  };
  for (const Case& c : cases) {
    kovra::Result<std::shared_ptr<Process>> p = launcher.Launch(Background(), c.spec);
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace kovra::chromediag
