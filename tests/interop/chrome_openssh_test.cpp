// OpenSSH's ssh as the operator asking for the "kovra-chrome" subsystem of
// the inner session server: one address line in, one JSON line out. A second
// line is ignored; an over-long, non-http(s), CR LF-ended or credentialed
// address gets the invalid-target line and never reaches the diagnosis; an
// unverified browser cleanup is still written to the operator and then
// named, with scope "chrome", in the session's cleanup report; a revocation
// mid-run cancels the diagnosis; a channel request during the run that wants
// an answer is refused; another subsystem name is refused.
//
// The diagnosis itself is a stand-in written here (the handler takes one):
// the real browser behind the same handler runs in chrome_browser_test.cpp. The one case OpenSSH cannot
// produce (a channel request with a reply wanted in the middle of a
// subsystem) is driven by our own SSH client.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "ssh/buffer.h"
#include "tests/interop/chrome_operator.h"

namespace kovra::chromediag {
namespace {

using namespace std::chrono_literals;
using testing::jsonLine;
using testing::ProcessResult;

// A stand-in for the browser diagnosis: records what it was asked, can hold
// the run until the session's context ends, and answers what the test set.
struct StandInDiagnoser {
  std::mutex mu;
  std::vector<chromediag::Options> calls;  // guarded by mu
  chromediag::Result answer;               // guarded by mu
  bool holdUntilCanceled = false;          // guarded by mu
  bool holdUntilReleased = false;          // guarded by mu
  Signal entered;
  Signal release;
  std::atomic<bool> sawCancel{false};

  StandInDiagnoser() { answer = loaded(); }

  static chromediag::Result loaded() {
    chromediag::Result r;
    r.Schema = chromediag::ResultSchema;
    r.Browser = {"HeadlessChrome/126.0.6478.126", 126, true};
    r.Status = "loaded";
    r.Navigation = {"ok", 200, "2xx", "https", "example.test:443", 120ms};
    r.HTTPFailures.emplace();
    r.NetworkErrors.emplace();
    r.JSErrors.emplace();
    r.ProfileIsolated = r.SandboxRestricted = true;
    r.Cleanup = {"stopped", true, true};
    return r;
  }

  ChromeDiagnoser fn() {
    return [this](const Context& ctx, const chromediag::Options& o) -> chromediag::Diagnosis {
      bool hold, held;
      chromediag::Result r;
      {
        std::lock_guard lock(mu);
        calls.push_back(o);
        hold = holdUntilCanceled;
        held = holdUntilReleased;
        r = answer;
      }
      entered.Set();
      if (hold) {
        sawCancel = ctx.WaitFor(20s);
        r.Status = "canceled";
        r.Navigation.Code = "canceled";
      } else if (held) {
        release.WaitFor(20s);
      }
      return {r, {}};
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

class OperatorChrome : public testing::ChromeOperatorFixture {
 protected:
  ChromeDiagnoser makeDiagnoser() override { return diagnoser.fn(); }
  StandInDiagnoser diagnoser;
};

TEST_F(OperatorChrome, OneLineInOneJSONLineOutSecondLineIgnored) {
  startMaster();
  ProcessResult r = chrome("https://example.test/page?x=1\nhttps://second.test/\n");
  // The channel closes without an exit status (the result line is the
  // answer), so ssh's own exit code says nothing here.
  EXPECT_EQ(r.out, jsonLine(StandInDiagnoser::loaded()));
  ASSERT_EQ(diagnoser.count(), 1u);
  const chromediag::Options& o = diagnoser.calls[0];
  EXPECT_EQ(o.Target, "https://example.test/page?x=1");
  EXPECT_EQ(o.Timeout, 30s);
  EXPECT_EQ(o.Limits.MaxPageErrors, 8);
  EXPECT_EQ(o.Limits.MaxJSErrors, 8);
  EXPECT_EQ(o.Limits.MaxNetworkErrors, 8);
}

TEST_F(OperatorChrome, RefusedAddressesGetTheInvalidTargetLineAndNeverReachTheDiagnosis) {
  startMaster();
  const std::string target2048 = "https://example.test/" + std::string(2048 - 21, 'p');
  struct Case {
    const char* name;
    std::string input;
    bool diagnosed;
  } cases[] = {
      {"2048 bytes and a line feed", target2048 + "\n", true},
      {"2049 bytes and a line feed", target2048 + "p\n", false},
      {"far too long, no line feed", std::string(5000, 'h'), false},
      {"not http", "ftp://example.test/\n", false},
      {"file", "file:///etc/passwd\n", false},
      {"CR LF", "https://example.test/\r\n", false},
      {"credentials", "https://user:pw@example.test/\n", false},
      {"a switch", "--remote-debugging-port=9222\n", false},
      {"a Windows path", "C:\\Windows\\win.ini\n", false},
      {"empty line", "\n", false},
      {"last line without line feed", "https://example.test/end", true},
  };
  const std::string invalid = jsonLine(InvalidChromeTargetResult());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = diagnoser.count();
    ProcessResult r = chrome(c.input);
    EXPECT_EQ(diagnoser.count(), before + (c.diagnosed ? 1 : 0));
    EXPECT_EQ(r.out, c.diagnosed ? jsonLine(StandInDiagnoser::loaded()) : invalid);
  }
  EXPECT_EQ(invalid,
            R"({"schema":"kovra-zuzi/chromediag-v1","browser":{"product":"","major":0,"headless":false},)"
            R"("status":"unsupported","navigation":{"code":"invalid-target","http_status":0,"http_class":"",)"
            R"("target_scheme":"","target_host_port":"","duration_ns":0},"http_failures":null,)"
            R"("http_failure_count":0,"network_errors":null,"network_error_count":0,"js_errors":null,)"
            R"("js_error_count":0,"console_error_count":0,"document_requested":0,"redirected":false,)"
            R"("launch_duration_ns":0,"total_duration_ns":0,"proxy_overridden":false,"profile_isolated":true,)"
            R"("sandbox_restricted":true,"cleanup":{"code":"not-started","process_tree_gone":false,)"
            R"("profile_removed":false}})"
            "\n");
}

TEST_F(OperatorChrome, AnUnverifiedCleanupIsWrittenThenReportedForScopeChrome) {
  {
    std::lock_guard lock(diagnoser.mu);
    diagnoser.answer.Cleanup = {"stop-failed", false, true};
  }
  startMaster();
  ProcessResult r = chrome("https://example.test/\n");
  chromediag::Result want = StandInDiagnoser::loaded();
  want.Cleanup = {"stop-failed", false, true};
  EXPECT_EQ(r.out, jsonLine(want));
  const Error err = ctl->Disconnect(WithTimeout(Background(), 20s).Ctx);
  expectCleanCleanup = false;
  ASSERT_TRUE(errors::Is(err, attended::ErrCleanupFailed)) << err.Message();
  EXPECT_NE(err.Message().find("session: chrome local cleanup failed: chrome cleanup is not verified: "
                               "code=stop-failed process_tree_gone=false profile_removed=true"),
            std::string::npos)
      << err.Message();
}

TEST_F(OperatorChrome, RevocationMidRunCancelsTheDiagnosisAndEndsTheChannel) {
  {
    std::lock_guard lock(diagnoser.mu);
    diagnoser.holdUntilCanceled = true;
  }
  startMaster();
  auto run = std::async(std::launch::async, [this] { return chrome("https://example.test/slow\n"); });
  ASSERT_TRUE(diagnoser.entered.WaitFor(20s));
  const Error err = ctl->Disconnect(WithTimeout(Background(), 20s).Ctx);
  EXPECT_FALSE(err) << err.Message();
  expectCleanCleanup = false;
  EXPECT_TRUE(diagnoser.sawCancel.load());
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  (void)run.get();
}

TEST_F(OperatorChrome, AnotherSubsystemNameIsRefused) {
  startMaster();
  for (const char* name : {"kovra-chromex", "kovra-chrom", "sftp"}) {
    SCOPED_TRACE(name);
    ProcessResult r = chrome("https://example.test/\n", name);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_EQ(diagnoser.count(), 0u);
}

// OpenSSH sends no channel request with a reply wanted once a subsystem
// runs, so this one operator is our own SSH client.
class OwnClientChrome : public OperatorChrome {
 protected:
  bool opensshOperator() const override { return false; }
};

TEST_F(OwnClientChrome, AChannelRequestDuringTheRunIsRefused) {
  {
    std::lock_guard lock(diagnoser.mu);
    diagnoser.holdUntilReleased = true;
  }
  auto conn = session::testing::dialOperator(addr, session::testing::operatorConfig(f));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto ch = (*conn)->OpenChannel(Background(), "session");
  ASSERT_TRUE(ch.has_value()) << ch.error().Message();
  ssh::Buffer name;
  name.String("kovra-chrome");
  ASSERT_TRUE((*ch)->SendRequest(WithTimeout(Background(), 10s).Ctx, "subsystem", true,
                                 ByteView(name.data().data(), name.data().size()))
                  .value_or(false));
  const std::string line = "https://example.test/\n";
  ASSERT_FALSE((*ch)->Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(line.data()),
                                                          line.size())));
  ASSERT_TRUE(diagnoser.entered.WaitFor(20s));
  ssh::Buffer env;
  env.String("LANG");
  env.String("C");
  kovra::Result<bool> answered = (*ch)->SendRequest(WithTimeout(Background(), 10s).Ctx, "env", true,
                                             ByteView(env.data().data(), env.data().size()));
  ASSERT_TRUE(answered.has_value()) << answered.error().Message();
  EXPECT_FALSE(*answered);
  diagnoser.release.Set();
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    kovra::Result<std::size_t> n = (*ch)->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_EQ(out, jsonLine(StandInDiagnoser::loaded()));
  (*conn)->Close().Ignore();
}

}  // namespace
}  // namespace kovra::chromediag
