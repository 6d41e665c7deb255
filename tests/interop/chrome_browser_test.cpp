// The chrome channel end to end with the real diagnosis: OpenSSH's
// `ssh -s kovra-chrome` into the inner session server, whose chrome handler
// runs Diagnose with the installed browser against the local test sites.
// Everything (ssh, its keys, the session server, the browser) runs as the
// unprivileged test user (tests/run-unprivileged), as the browser refuses
// root with its sandbox on.
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "chromediag/launcher.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "tests/chromediag/sites.h"
#include "tests/interop/chrome_operator.h"

namespace kovra::chromediag {
namespace {

using namespace std::chrono_literals;
using chromediag::testing::Sites;

class BrowserChrome : public testing::ChromeOperatorFixture {
 protected:
  static void SetUpTestSuite() {
    sites_ = new Sites();
    startError_ = new std::string(sites_->start());
    // The browser (and ssh) take HOME from the environment: the one whose
    // NSS database trusts the sites' CA.
    if (startError_->empty()) ::setenv("HOME", sites_->home().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete sites_;
    delete startError_;
    sites_ = nullptr;
    startError_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(::geteuid(), 0U) << "the browser is run unprivileged (tests/run-unprivileged)";
    ASSERT_EQ(*startError_, "");
    chromediag::ChromeLauncher installed;
    ASSERT_TRUE(installed.Resolve(Background())) << "no installed browser (scripts/setup installs Chromium)";
    kovra::Result<std::string> d = platform::MakeTempDir(platform::TempDirPath(), "kc-");
    ASSERT_TRUE(d) << d.error().Message();
    root_ = *d;
    const std::string policies = platform::filepath::Join(root_, "policies");
    ASSERT_TRUE(platform::Mkdir(policies).Ok());
    launcher_.DataRoot = root_;
    launcher_.PolicyFolders = {policies};
    testing::ChromeOperatorFixture::SetUp();
  }
  void TearDown() override {
    testing::ChromeOperatorFixture::TearDown();
    if (!root_.empty()) platform::RemoveAll(root_).Ignore();
  }

  // The handler's diagnosis with this test's launcher (its own profile root
  // and an empty policy folder, so the machine's policies stay out).
  ChromeDiagnoser makeDiagnoser() override {
    return [this](const Context& ctx, const chromediag::Options& o) {
      chromediag::Diagnosis d = chromediag::Diagnose(ctx, &launcher_, o);
      last_.set_value(d.Result);
      return d;
    };
  }

  bool profilesLeft() const {
    kovra::Result<std::vector<platform::FileInfo>> entries = platform::ReadDir(root_);
    if (!entries) return true;
    for (const platform::FileInfo& e : *entries) {
      if (e.Name.starts_with(chromediag::ProfilePrefix)) return true;
    }
    return false;
  }

  static Sites* sites_;
  static std::string* startError_;
  std::string root_;
  chromediag::ChromeLauncher launcher_;
  std::promise<chromediag::Result> last_;
};

Sites* BrowserChrome::sites_ = nullptr;
std::string* BrowserChrome::startError_ = nullptr;

TEST_F(BrowserChrome, OneAddressInTheRealVerdictOut) {
  startMaster();
  testing::ProcessResult r = chrome(sites_->httpsUrl(chromediag::testing::kConsole) + "\n");
  EXPECT_FALSE(r.out.empty()) << r.err;
  std::future<chromediag::Result> ran = last_.get_future();
  ASSERT_EQ(ran.wait_for(0s), std::future_status::ready);
  const chromediag::Result result = ran.get();
  // The operator gets exactly the diagnosis's own line.
  EXPECT_EQ(r.out, testing::jsonLine(result));
  EXPECT_EQ(r.out.find("kovra-site-"), std::string::npos);
  EXPECT_EQ(result.Status, "loaded");
  EXPECT_EQ(result.Navigation.Code, "ok");
  EXPECT_EQ(result.Navigation.TargetScheme, "https");
  EXPECT_EQ(result.Navigation.TargetHostPort, "127.0.0.1:" + std::to_string(sites_->httpsPort()));
  EXPECT_EQ(result.ConsoleErrorCount, 3);
  EXPECT_EQ(result.JSErrorCount, 2);
  // The polite close may let the browser exit before the stop begins.
  EXPECT_TRUE(result.Cleanup.Code == "stopped" || result.Cleanup.Code == "already-exited") << result.Cleanup.Code;
  EXPECT_TRUE(result.Cleanup.ProcessTreeGone);
  EXPECT_TRUE(result.Cleanup.ProfileRemoved);
  EXPECT_FALSE(profilesLeft());
}

TEST_F(BrowserChrome, RevocationMidRunEndsWithTheBrowserGone) {
  startMaster();
  auto run = std::async(std::launch::async,
                        [this] { return chrome(sites_->url(chromediag::testing::kStall) + "\n"); });
  // The page is loading once its never-arriving image was asked for.
  bool loading = false;
  for (int i = 0; i < 750 && !loading; ++i) {
    for (const std::string& line : sites_->requests()) loading = loading || line == "http /stall/sub";
    if (!loading) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(loading);
  const auto revoked = std::chrono::steady_clock::now();
  const Error err = ctl->Disconnect(WithTimeout(Background(), 20s).Ctx);
  const auto disconnected = std::chrono::steady_clock::now();
  EXPECT_FALSE(err) << err.Message();
  expectCleanCleanup = false;
  std::future<chromediag::Result> ran = last_.get_future();
  ASSERT_EQ(ran.wait_for(20s), std::future_status::ready);
  const chromediag::Result result = ran.get();
  EXPECT_EQ(result.Status, "canceled");
  EXPECT_EQ(result.Navigation.Code, "canceled");
  // The polite close may let the browser exit before the stop begins.
  EXPECT_TRUE(result.Cleanup.Code == "stopped" || result.Cleanup.Code == "already-exited") << result.Cleanup.Code;
  EXPECT_TRUE(result.Cleanup.ProcessTreeGone);
  EXPECT_TRUE(result.Cleanup.ProfileRemoved);
  EXPECT_FALSE(profilesLeft());
  EXPECT_LT(disconnected - revoked, 10s);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  (void)run.get();
}

}  // namespace
}  // namespace kovra::chromediag
