// Protects the diagnosis run's verdicts and its promises before and around
// the browser: a bad address or a missing launcher stops the run before
// anything is created; a browser that cannot be found, is refused by policy
// or fails to launch yields the early result with the right code and no
// profile left behind; a launched browser is always stopped, its profile
// removed, and "cleanup" says what really happened. The outcome mapping
// (codes, statuses, HTTP classes) and the ready-state wait are checked as
// tables.
//
// What needs a real browser (the endpoint, the page session, navigation,
// events) runs against Chromium in the interop suite; here the launcher and
// the browser process are stand-ins written for the test.
#include "chromediag/diagnose.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>

#include "base/format.h"

namespace kovra::chromediag {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ValidateTargetTest, ScopeOrRefusal) {
  struct Case {
    std::string raw;
    std::string scheme, hostPort;  // empty: refused
  } cases[] = {
      {"http://example.test/path?q=1", "http", "example.test:80"},
      {"https://example.test", "https", "example.test:443"},
      {"HTTPS://Example.test:8443/", "https", "Example.test:8443"},
      {"http://127.0.0.1:9/", "http", "127.0.0.1:9"},
      {"http://[::1]:8080/x", "http", "[::1]:8080"},
      {"https://[2001:db8::7]/", "https", "[2001:db8::7]:443"},
      {"http://user@example.test/", "", ""},
      {"http://user:pw@example.test/", "", ""},
      {"ftp://example.test/", "", ""},
      {"file:///etc/passwd", "", ""},
      {" http://example.test/", "", ""},
      {"http://example.test/ ", "", ""},
      {"http:///path", "", ""},
      {"http://:80/", "", ""},
      {"example.test", "", ""},
      {"", "", ""},
      {"http://" + std::string(256, 'a') + "/", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    kovra::Result<TargetScope> scope = ValidateTarget(c.raw);
    if (c.scheme.empty()) {
      ASSERT_FALSE(scope);
      EXPECT_EQ(scope.error(), ErrInvalidTarget);
      continue;
    }
    ASSERT_TRUE(scope) << scope.error().Message();
    EXPECT_EQ(scope->Scheme, c.scheme);
    EXPECT_EQ(scope->HostPort, c.hostPort);
  }
  EXPECT_TRUE(ValidateTarget("http://" + std::string(255, 'a') + "/"));
}

TEST(OutcomeTest, StatusAndClassOfEveryCode) {
  const std::pair<const char*, const char*> statuses[] = {
      {"ok", "loaded"},
      {"http-status", "http-error"},
      {"navigation-failed", "page-error"},
      {"no-document-evidence", "page-error"},
      {"navigation-timeout", "timeout"},
      {"canceled", "canceled"},
      {"browser-unavailable", "unavailable"},
      {"browser-version", "unsupported"},
      {"probe-failed", "unavailable"},
      {"unsupported-platform", "unsupported"},
      {"chrome-not-found", "page-error"},
      {"", "page-error"},
  };
  for (const auto& [code, status] : statuses) EXPECT_EQ(StatusOf(code), status) << code;
  const std::pair<std::int64_t, const char*> classes[] = {{0, ""},      {199, ""},     {200, "2xx"}, {299, "2xx"},
                                                          {301, "3xx"}, {404, "4xx"},  {500, "5xx"}, {599, "5xx"},
                                                          {600, ""},    {-200, ""}};
  for (const auto& [status, cls] : classes) EXPECT_EQ(HttpClass(status), cls) << status;
}

TEST(OutcomeTest, BuildOutcomeFirstMatchWins) {
  CollectorSnapshot loaded;
  loaded.MainResponseSeen = true;
  loaded.MainResponseStatus = 204;
  loaded.DocumentRequested = 1;
  loaded.HttpFailures = {{500, "http-status"}};
  loaded.HttpFailureCount = 3;
  loaded.NetworkErrors = {{"ERR_FAILED", 2}};
  loaded.NetworkErrorCount = 2;
  loaded.JsErrors = {{"TypeError"}};
  loaded.JsErrorCount = 4;
  loaded.ConsoleErrorCount = 5;
  loaded.Redirected = true;
  CollectorSnapshot notFound = loaded;
  notFound.MainResponseStatus = 404;
  notFound.DocumentFailed = DocumentError{"http-status", 404, ""};
  CollectorSnapshot refused = loaded;
  refused.MainResponseSeen = false;
  refused.DocumentFailed = DocumentError{"navigation-failed", 0, "ERR_CONNECTION_REFUSED"};
  CollectorSnapshot nothing;

  struct Case {
    const char* name;
    std::string completion;
    const CollectorSnapshot& snap;
    std::string code;
    std::int64_t status;
    std::string cls;
  } cases[] = {
      {"timeout beats a loaded page", "timeout", loaded, "navigation-timeout", 0, ""},
      {"canceled beats a failure", "canceled", notFound, "canceled", 0, ""},
      {"document 404", "", notFound, "http-status", 404, "4xx"},
      {"document failure beats ready-state", "ready-state", refused, "navigation-failed", 0, ""},
      {"ready-state without document failure", "ready-state", loaded, "navigation-failed", 0, ""},
      {"loaded", "", loaded, "ok", 204, "2xx"},
      {"ready without a response", "", nothing, "no-document-evidence", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeOutcome out = BuildOutcome(c.completion, 1500ms, c.snap);
    EXPECT_EQ(out.Code, c.code);
    EXPECT_EQ(out.HTTPStatus, c.status);
    EXPECT_EQ(out.HTTPClass, c.cls);
    EXPECT_EQ(out.Duration, 1500ms);
    // The counters travel with every verdict.
    EXPECT_EQ(out.HTTPFailures, c.snap.HttpFailures);
    EXPECT_EQ(out.HTTPFailureCount, c.snap.HttpFailureCount);
    EXPECT_EQ(out.NetworkErrors, c.snap.NetworkErrors);
    EXPECT_EQ(out.JSErrorCount, c.snap.JsErrorCount);
    EXPECT_EQ(out.ConsoleErrorCount, c.snap.ConsoleErrorCount);
    EXPECT_EQ(out.DocumentRequested, c.snap.DocumentRequested);
    EXPECT_EQ(out.Redirected, c.snap.Redirected);
  }
  EXPECT_EQ(CanceledOrTimedOut(context::ErrDeadlineExceeded).Code, "navigation-timeout");
  EXPECT_EQ(CanceledOrTimedOut(context::ErrCanceled).Code, "canceled");
}

TEST(OutcomeTest, TerminalResultCodeByCause) {
  const TargetScope scope{"https", "example.test:443"};
  struct Case {
    const char* name;
    Error cause;
    std::string code, status;
  } cases[] = {
      {"probe failed, even wrapping another cause", Errorf("%w: %w", ErrProbeFailed, ErrBrowserNotFound),
       "probe-failed", "unavailable"},
      {"unsupported platform", ErrUnsupportedPlatform, "unsupported-platform", "unsupported"},
      {"not found, wrapped", Errorf("resolve: %w", ErrBrowserNotFound), "chrome-not-found", "unavailable"},
      {"canceled", context::ErrCanceled, "canceled", "canceled"},
      {"deadline", context::ErrDeadlineExceeded, "navigation-timeout", "timeout"},
      {"policy", errors::Make(PolicyError{"user-data-dir"}), "policy-blocked", "unavailable"},
      {"version", errors::Make(VersionError{"too-old"}), "browser-version", "unsupported"},
      {"anything else", errors::New("chromediag: browser cannot be created in the job"), "browser-unavailable",
       "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const chromediag::Result r = TerminalResult(scope, 3s, c.cause, false);
    EXPECT_EQ(r.Navigation.Code, c.code);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Schema, ResultSchema);
    EXPECT_EQ(r.Navigation.TargetHostPort, "example.test:443");
    EXPECT_EQ(r.TotalDuration, 3s);
    EXPECT_EQ(r.Cleanup.Code, "not-started");
    EXPECT_TRUE(r.Cleanup.ProcessTreeGone);
    EXPECT_FALSE(r.Cleanup.ProfileRemoved);
    EXPECT_FALSE(r.HTTPFailures.has_value());
    EXPECT_TRUE(r.ProfileIsolated && r.SandboxRestricted);
  }
}

TEST(WaitDocumentReadyTest, ThreeCompleteReadingsInAnyOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> states;  // "!" is a read error; repeated last
    Duration timeout;
    bool cancel;
    std::string want;
  } cases[] = {
      {"three complete", {"complete"}, 5s, false, ""},
      {"count survives other states", {"complete", "loading", "complete", "interactive", "complete"}, 5s, false, ""},
      {"never complete", {"loading"}, 400ms, false, "timeout"},
      {"two complete then loading forever", {"complete", "complete", "loading"}, 400ms, false, "timeout"},
      {"unreadable", {"interactive", "!"}, 5s, false, "ready-state"},
      {"canceled", {"loading"}, 5s, true, "canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CancelableContext ctx = WithCancel(Background());
    if (c.cancel) ctx.Cancel();
    std::size_t i = 0;
    auto read = [&]() -> kovra::Result<std::string> {
      const std::string& s = c.states[std::min(i++, c.states.size() - 1)];
      if (s == "!") return Fail(errors::New("chromediag: ready state unavailable"));
      return s;
    };
    EXPECT_EQ(WaitDocumentReady(ctx.Ctx, read, c.timeout), c.want);
  }
  // The run's own deadline reads as a timeout, not as a cancellation.
  const CancelableContext expiring = WithTimeout(Background(), 150ms);
  EXPECT_EQ(WaitDocumentReady(expiring.Ctx, [] { return kovra::Result<std::string>("loading"); }, 5s), "timeout");
}

// ---- Diagnose with stand-ins ---------------------------------------------

// A stand-in for a browser tree, for what real Chromium cannot be made to
// show on demand: its first process has already exited (so its control
// channel is gone), and the stop reports what the test chose.
class StandInProcess final : public Process {
 public:
  StandInProcess(std::string stopReason, bool verified) : reason_(std::move(stopReason)), verified_(verified) {
    exited_.Set();
  }
  bool CleanupVerified() const override { return stops_.load() > 0 && verified_; }
  std::uint32_t PID() const override { return 4242; }
  ExitError Stop() override {
    ++stops_;
    return ExitError{reason_};
  }
  Error VerifyEndpoint() override { return errors::New("chromediag: browser is not in the owned job"); }
  // Its control channel ended with its first process.
  std::unique_ptr<cdp::Transport> TakeTransport() override { return nullptr; }
  const Signal& Waiter() const override { return exited_; }
  std::atomic<int> stops_{0};

 private:
  const std::string reason_;
  const bool verified_;
  Signal exited_;
};

// A stand-in launcher: what real Chromium cannot show here (no browser
// installed, an administrator policy, a failing start) on request.
class StandInLauncher final : public Launcher {
 public:
  Error resolveErr;
  Error policy;
  Error launchErr;
  std::shared_ptr<Process> process;
  std::string root;
  int launches = 0;
  LaunchSpec spec;

  kovra::Result<std::shared_ptr<Process>> Launch(const Context&, const LaunchSpec& s) override {
    ++launches;
    spec = s;
    // The profile exists and is ours while the browser would start.
    EXPECT_TRUE(fs::is_directory(s.ProfileDir));
    if (launchErr) return Fail(launchErr);
    return process;
  }
  kovra::Result<std::string> Resolve(const Context&) override {
    if (resolveErr) return Fail(resolveErr);
    return std::string("/opt/stand-in/chrome");
  }
  std::optional<std::string> DataRootPath() const override {
    return root.empty() ? std::nullopt : std::optional<std::string>(root);
  }
  Error PolicyBlock() const override { return policy; }
};

class DiagnoseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("kovra-diagnose-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    launcher.root = root.string();
  }
  void TearDown() override { fs::remove_all(root); }

  std::size_t entriesInRoot() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root), fs::directory_iterator()));
  }

  Options options(std::string target = "https://example.test:8443/app") {
    Options o;
    o.Target = std::move(target);
    o.Timeout = 5s;
    return o;
  }

  fs::path root;
  StandInLauncher launcher;
};

TEST_F(DiagnoseTest, RefusalsBeforeAnythingStarts) {
  Diagnosis d = Diagnose(Background(), &launcher, options("http://user@example.test/"));
  EXPECT_EQ(d.Err, ErrInvalidTarget);
  EXPECT_TRUE(d.Result.Schema.empty());

  d = Diagnose(Background(), nullptr, options());
  EXPECT_EQ(d.Err, ErrLauncherRequired);
  EXPECT_EQ(d.Err.Message(), "chromediag: a launcher is required");
  EXPECT_TRUE(d.Result.Schema.empty());

  CancelableContext canceled = WithCancel(Background());
  canceled.Cancel();
  d = Diagnose(canceled.Ctx, &launcher, options());
  EXPECT_TRUE(errors::Is(d.Err, context::ErrCanceled));
  EXPECT_TRUE(d.Result.Schema.empty());
  EXPECT_EQ(launcher.launches, 0);
  EXPECT_EQ(entriesInRoot(), 0u);
}

TEST_F(DiagnoseTest, EarlyResultsCreateNothingAndLeaveNothing) {
  struct Case {
    const char* name;
    std::function<void(StandInLauncher&)> arrange;
    std::string code, status;
    int launches;
    std::string cleanup = "not-started";
    bool treeGone = true;
  } cases[] = {
      {"no browser installed", [](StandInLauncher& l) { l.resolveErr = ErrBrowserNotFound; }, "chrome-not-found",
       "unavailable", 0},
      {"policy redirects the profile", [](StandInLauncher& l) { l.policy = errors::Make(PolicyError{"user-data-dir"}); },
       "policy-blocked", "unavailable", 0},
      {"launch fails", [](StandInLauncher& l) { l.launchErr = errors::New("chromediag: browser cannot be resumed"); },
       "browser-unavailable", "unavailable", 1},
      // The start created the browser and gave up; its tree was not proven
      // gone: not "not started", a cleanup that failed.
      {"failed start without proof",
       [](StandInLauncher& l) {
         l.launchErr = errors::Join(errors::New("chromediag: browser cannot be resumed"), ErrStartNotProvenGone);
       },
       "browser-unavailable", "unavailable", 1, "stop-failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInLauncher l;
    l.root = root.string();
    c.arrange(l);
    const Diagnosis d = Diagnose(Background(), &l, options());
    ASSERT_TRUE(d.Err);
    const chromediag::Result& r = d.Result;
    EXPECT_EQ(r.Navigation.Code, c.code);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Navigation.TargetScheme, "https");
    EXPECT_EQ(r.Navigation.TargetHostPort, "example.test:8443");
    EXPECT_EQ(r.Cleanup.Code, c.cleanup);
    EXPECT_EQ(r.Cleanup.ProcessTreeGone, c.treeGone);
    EXPECT_TRUE(r.Cleanup.ProfileRemoved);
    EXPECT_FALSE(r.HTTPFailures || r.NetworkErrors || r.JSErrors);
    EXPECT_TRUE(r.Browser.Product.empty());
    EXPECT_EQ(l.launches, c.launches);
    // Whatever was made for the run is gone, also after a failed launch.
    EXPECT_EQ(entriesInRoot(), 0u);
  }
  // The no-browser result as the operator reads it.
  StandInLauncher missing;
  missing.resolveErr = ErrBrowserNotFound;
  Diagnosis d = Diagnose(Background(), &missing, options());
  EXPECT_EQ(d.Err, ErrBrowserNotFound);
  d.Result.TotalDuration = Duration::zero();
  EXPECT_EQ(d.Result.ToJSON().value_or(""),
            R"({"schema":"kovra-zuzi/chromediag-v1","browser":{"product":"","major":0,"headless":false},)"
            R"("status":"unavailable","navigation":{"code":"chrome-not-found","http_status":0,"http_class":"",)"
            R"("target_scheme":"https","target_host_port":"example.test:8443","duration_ns":0},)"
            R"("http_failures":null,"http_failure_count":0,"network_errors":null,"network_error_count":0,)"
            R"("js_errors":null,"js_error_count":0,"console_error_count":0,"document_requested":0,)"
            R"("redirected":false,"launch_duration_ns":0,"total_duration_ns":0,"proxy_overridden":false,)"
            R"("profile_isolated":true,"sandbox_restricted":true,)"
            R"("cleanup":{"code":"not-started","process_tree_gone":true,"profile_removed":true}})");
}

TEST_F(DiagnoseTest, LaunchedBrowserIsAlwaysStoppedAndTheCleanupTellsHow) {
  struct Case {
    std::string stopReason;
    bool verified;
    std::string code;
  } cases[] = {
      {"stopped", true, "stopped"},
      {"already-exited", true, "already-exited"},
      {"stop-failed", true, "stop-failed"},
      {"stopped", false, "stop-failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopReason + (c.verified ? " verified" : " unverified"));
    auto process = std::make_shared<StandInProcess>(c.stopReason, c.verified);
    launcher.process = process;
    const Diagnosis d = Diagnose(Background(), &launcher, options());
    ASSERT_FALSE(d.Err) << d.Err.Message();
    const chromediag::Result& r = d.Result;
    // The browser never offered an endpoint: it is unavailable, not a page fault.
    EXPECT_EQ(r.Navigation.Code, "browser-unavailable");
    EXPECT_EQ(r.Status, "unavailable");
    EXPECT_EQ(process->stops_.load(), 1);
    EXPECT_EQ(r.Cleanup.Code, c.code);
    EXPECT_EQ(r.Cleanup.ProcessTreeGone, c.verified);
    EXPECT_TRUE(r.Cleanup.ProfileRemoved);
    EXPECT_EQ(entriesInRoot(), 0u);
    // Launched runs write lists, empty rather than null.
    EXPECT_TRUE(r.HTTPFailures && r.NetworkErrors && r.JSErrors);
    EXPECT_TRUE(r.Browser.Product.empty());
    EXPECT_GE(r.TotalDuration, r.LaunchDuration);
  }
  // The command line handed to the launcher: the resolved browser, the
  // fixed flags, and a fresh profile folder of ours in the data root.
  EXPECT_EQ(launcher.spec.Executable, "/opt/stand-in/chrome");
  EXPECT_EQ(launcher.spec.Args, LaunchArgs(launcher.spec.ProfileDir));
  EXPECT_EQ(fs::path(launcher.spec.ProfileDir).parent_path(), root);
  EXPECT_TRUE(fs::path(launcher.spec.ProfileDir).filename().string().starts_with("kovra-chromediag-profile-"));
}

}  // namespace
}  // namespace kovra::chromediag
