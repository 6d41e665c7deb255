// The whole diagnosis against the installed browser, run as the unprivileged
// test user (tests/run-unprivileged), navigating to the local test sites
// (sites.h). Every case checks the verdict, the counters and the allow-listed
// lists, that no page content reaches the JSON, and that the run left nothing
// behind: the browser tree proven gone and the profile folder removed. The
// few browser faults the installed one cannot be made to show run with
// shell-script stand-ins that say so.
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chromediag/diagnose.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "tests/chromediag/sites.h"

namespace kovra::chromediag {
namespace {

using namespace std::chrono_literals;
using testing::Sites;

// The pids whose command line names dir (the browser and its helpers all
// carry the profile argument).
std::vector<int> processesNaming(const std::string& dir) {
  std::vector<int> out;
  kovra::Result<std::vector<platform::FileInfo>> entries = platform::ReadDir("/proc");
  if (!entries) return out;
  for (const platform::FileInfo& e : *entries) {
    const int pid = std::atoi(e.Name.c_str());
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + e.Name + "/cmdline", std::ios::binary);
    const std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find(dir) != std::string::npos) out.push_back(pid);
  }
  return out;
}

// The browser's own process among those naming dir: the one started as the
// browser itself (no "--type=" switch, which every helper process carries).
// Picking the lowest pid instead is wrong once pids wrap around (a long test
// run on a machine with a small pid_max): a renderer could then be "first",
// and killing it leaves the browser alive.
int browserProcessNaming(const std::string& dir) {
  for (const int pid : processesNaming(dir)) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> argv;
    for (std::string arg; std::getline(f, arg, '\0');) argv.push_back(arg);
    if (argv.empty()) continue;
    const std::string exe = argv[0].substr(argv[0].rfind('/') + 1);
    if (exe != "chromium" && exe != "chrome") continue;
    const bool helper = std::any_of(argv.begin() + 1, argv.end(),
                                    [](const std::string& a) { return a.starts_with("--type="); });
    if (!helper) return pid;
  }
  return 0;
}

// Every TCP port listening on a loopback or wildcard address, as any local
// process can read it (/proc/net/tcp and tcp6).
std::vector<int> loopbackListeners() {
  std::vector<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state;
      row >> slot >> local >> remote >> state;
      if (state != "0A") continue;  // LISTEN
      const std::size_t colon = local.rfind(':');
      const std::string addr = local.substr(0, colon);
      // 127.0.0.1, 0.0.0.0, ::1 and :: as the kernel prints them.
      if (addr != "0100007F" && addr != "00000000" && addr != "00000000000000000000000001000000" &&
          addr != "00000000000000000000000000000000") {
        continue;
      }
      ports.push_back(std::stoi(local.substr(colon + 1), nullptr, 16));
    }
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

// What a foreign client gets from GET /json/version on 127.0.0.1:port (the
// browser's debugging port answers with its WebSocket address); bounded.
std::string askForDevTools(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval tv{0, 300'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (int i = 0; i < 4 && answer.size() < 16384; ++i) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return answer;
}

// The ports among the loopback listeners that answer as a DevTools endpoint.
std::vector<int> devToolsEndpoints() {
  std::vector<int> found;
  for (int port : loopbackListeners()) {
    const std::string answer = askForDevTools(port);
    if (answer.find("webSocketDebuggerUrl") != std::string::npos || answer.find("/devtools/browser/") != std::string::npos) {
      found.push_back(port);
    }
  }
  return found;
}

// Files below dir (recursively), as paths relative to it.
std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) out.push_back(std::filesystem::relative(it->path(), dir, ec).string());
  }
  return out;
}

// The profile folders left in root.
std::vector<std::string> profilesIn(const std::string& root) {
  std::vector<std::string> out;
  kovra::Result<std::vector<platform::FileInfo>> entries = platform::ReadDir(root);
  if (!entries) return out;
  for (const platform::FileInfo& e : *entries) {
    if (e.Name.starts_with(ProfilePrefix)) out.push_back(e.Name);
  }
  return out;
}

class DiagnoseInteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sites_ = new Sites();
    startError_ = new std::string(sites_->start());
    if (startError_->empty()) {
      // The browser takes HOME from the environment: the one whose NSS
      // database trusts the sites' CA.
      ::setenv("HOME", sites_->home().c_str(), 1);
    }
  }
  static void TearDownTestSuite() {
    delete sites_;
    sites_ = nullptr;
    delete startError_;
    startError_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(::geteuid(), 0U) << "the browser is run unprivileged (tests/run-unprivileged)";
    ASSERT_EQ(*startError_, "");
    ChromeLauncher probe;
    ASSERT_TRUE(probe.Resolve(Background())) << "no installed browser (scripts/setup installs Chromium)";
    kovra::Result<std::string> d = platform::MakeTempDir(platform::TempDirPath(), "kd-");
    ASSERT_TRUE(d) << d.error().Message();
    root_ = *d;
    launcher_.DataRoot = root_;
    // An empty policy folder: the machine's own policies are not the test's.
    const std::string policies = platform::filepath::Join(root_, "policies");
    ASSERT_TRUE(platform::Mkdir(policies).Ok());
    launcher_.PolicyFolders = {policies};
  }
  void TearDown() override {
    if (!root_.empty()) platform::RemoveAll(root_).Ignore();
  }

  Diagnosis run(const Context& ctx, const std::string& target, Duration timeout = 20s) {
    Options o;
    o.Target = target;
    o.Timeout = timeout;
    return Diagnose(ctx, &launcher_, o);
  }

  // What every run that reached the browser must show afterwards. The polite
  // close can let the browser exit by itself before the stop begins, so
  // "already-exited" is as good an end as "stopped".
  void expectCleanedUp(const chromediag::Result& r) {
    EXPECT_TRUE(r.Cleanup.Code == "stopped" || r.Cleanup.Code == "already-exited") << r.Cleanup.Code;
    EXPECT_TRUE(r.Cleanup.ProcessTreeGone);
    EXPECT_TRUE(r.Cleanup.ProfileRemoved);
    EXPECT_TRUE(profilesIn(root_).empty());
    EXPECT_TRUE(processesNaming(root_ + "/" + std::string(ProfilePrefix)).empty());
    kovra::Result<std::string> json = r.ToJSON();
    ASSERT_TRUE(json) << json.error().Message();
    EXPECT_EQ(json->find("kovra-site-"), std::string::npos) << *json;
    EXPECT_EQ(json->find("/status/"), std::string::npos) << *json;
    EXPECT_EQ(r.Schema, ResultSchema);
    EXPECT_TRUE(r.HTTPFailures && r.NetworkErrors && r.JSErrors) << "lists are written once the browser ran";
  }

  static Sites* sites_;
  static std::string* startError_;
  std::string root_;
  ChromeLauncher launcher_;
};

Sites* DiagnoseInteropTest::sites_ = nullptr;
std::string* DiagnoseInteropTest::startError_ = nullptr;

struct Want {
  std::string status;
  std::string code;
  std::int64_t httpStatus = 0;
  std::string httpClass;
  std::int64_t consoleErrors = 0;
  std::int64_t jsErrors = 0;
  std::vector<std::string> jsTypes;
  std::int64_t httpFailures = 0;
  std::vector<std::int64_t> httpFailureStatuses;
  std::vector<std::pair<std::string, std::int64_t>> networkErrors;
  bool redirected = false;
  std::int64_t documentRequested = 1;
};

TEST_F(DiagnoseInteropTest, PagesGiveTheirVerdicts) {
  struct Case {
    const char* name;
    std::string target;
    Duration timeout;
    Want want;
  };
  auto verdict = [](std::string status, std::string code, std::int64_t http = 0) {
    Want w;
    w.status = std::move(status);
    w.code = std::move(code);
    w.httpStatus = http;
    w.httpClass = HttpClass(http);
    return w;
  };
  const Want loaded = verdict("loaded", "ok", 200);
  Want console = loaded;
  console.consoleErrors = 3;
  console.jsErrors = 2;
  console.jsTypes = {"TypeError", "ReferenceError"};
  Want subFail = loaded;
  // Only scripts, XHR and fetches count as page-level: the image's 404 does not.
  subFail.httpFailures = 1;
  subFail.httpFailureStatuses = {404};
  subFail.networkErrors = {{"ERR_CONNECTION_REFUSED", 1}};
  Want redirected = loaded;
  redirected.redirected = true;
  Want refused = verdict("page-error", "navigation-failed");
  refused.networkErrors = {{"ERR_CONNECTION_REFUSED", 1}};
  // The navigate answer carries the error: the document events that follow
  // belong to a failed navigation and are not counted.
  refused.documentRequested = 0;
  const std::vector<Case> cases = {
      {"clean http", sites_->url(testing::kClean), 20s, loaded},
      {"clean https", sites_->httpsUrl(testing::kClean), 20s, loaded},
      {"console and exceptions", sites_->url(testing::kConsole), 20s, console},
      {"failed sub-resources", sites_->url(testing::kSubFail), 20s, subFail},
      {"redirect chain", sites_->httpsUrl(testing::kRedirect), 20s, redirected},
      {"404 document", sites_->url(testing::status(404)), 20s, verdict("http-error", "http-status", 404)},
      {"500 document", sites_->httpsUrl(testing::status(500)), 20s, verdict("http-error", "http-status", 500)},
      // Long enough for the browser to start and open the page on a loaded
      // machine (3 s was not), so the deadline falls on the page.
      {"never finishes", sites_->url(testing::kStall), 6s, verdict("timeout", "navigation-timeout")},
      {"document never ends", sites_->url(testing::kStallDoc), 6s, verdict("timeout", "navigation-timeout")},
      {"nothing listens", sites_->closedUrl("/"), 20s, refused},
      {"huge page", sites_->url(testing::kHuge), 20s, loaded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    Diagnosis d = run(Background(), c.target, c.timeout);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(d.Err.Message(), "");
    const chromediag::Result& r = d.Result;
    kovra::Result<std::string> json = r.ToJSON();
    SCOPED_TRACE(json ? *json : std::string("no json"));
    EXPECT_EQ(r.Status, c.want.status);
    EXPECT_EQ(r.Navigation.Code, c.want.code);
    EXPECT_EQ(r.Navigation.HTTPStatus, c.want.httpStatus);
    EXPECT_EQ(r.Navigation.HTTPClass, c.want.httpClass);
    EXPECT_EQ(r.ConsoleErrorCount, c.want.consoleErrors);
    EXPECT_EQ(r.JSErrorCount, c.want.jsErrors);
    if (r.JSErrors) {
      std::vector<std::string> types;
      for (const JSError& e : *r.JSErrors) types.push_back(e.Type);
      EXPECT_EQ(types, c.want.jsTypes);
    }
    EXPECT_EQ(r.HTTPFailureCount, c.want.httpFailures);
    if (r.HTTPFailures) {
      std::vector<std::int64_t> statuses;
      for (const HTTPFailure& f : *r.HTTPFailures) {
        statuses.push_back(f.Status);
        EXPECT_EQ(f.Code, "http-status");
      }
      EXPECT_EQ(statuses, c.want.httpFailureStatuses);
    }
    if (r.NetworkErrors) {
      std::vector<std::pair<std::string, std::int64_t>> codes;
      for (const NetworkError& e : *r.NetworkErrors) codes.push_back({e.Code, e.Count});
      EXPECT_EQ(codes, c.want.networkErrors);
    }
    EXPECT_EQ(r.Redirected, c.want.redirected);
    EXPECT_EQ(r.DocumentRequested, c.want.documentRequested);
    EXPECT_EQ(r.Browser.Headless, true);
    EXPECT_GE(r.Browser.Major, MinChromeMajor);
    EXPECT_LT(took, c.timeout + 10s) << "the run is bounded by its timeout and the cleanup";
    expectCleanedUp(r);
  }
}

// The page opens two popups once loaded and sends its top frame elsewhere.
// The popups never become the attached page and the second document belongs
// to a navigation of the page's own, so the first document's answer decides;
// a ready-state reading cut by the page's own navigation is a page error.
TEST_F(DiagnoseInteropTest, PopupsAndTopFrameNavigationDoNotHang) {
  const auto started = std::chrono::steady_clock::now();
  Diagnosis d = run(Background(), sites_->url(testing::kPopups), 20s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(d.Err.Message(), "");
  const chromediag::Result& r = d.Result;
  kovra::Result<std::string> json = r.ToJSON();
  SCOPED_TRACE(json ? *json : std::string("no json"));
  EXPECT_LT(took, 15s);
  if (r.Navigation.Code == "ok") {
    EXPECT_EQ(r.Status, "loaded");
    EXPECT_EQ(r.Navigation.HTTPStatus, 200);
  } else {
    EXPECT_EQ(r.Navigation.Code, "navigation-failed");
    EXPECT_EQ(r.Status, "page-error");
  }
  EXPECT_EQ(r.DocumentRequested, 1);
  EXPECT_FALSE(r.Redirected);
  expectCleanedUp(r);
}

std::size_t requestsOf(const Sites& sites, const std::string& line) {
  const std::vector<std::string> all = sites.requests();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

// Waits until the sites saw one more request line than before (the page is
// mid-load); the sites are shared by the suite, so earlier runs' requests
// are there too.
bool awaitRequest(const Sites& sites, const std::string& line, std::size_t before, Duration within = 15s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (requestsOf(sites, line) > before) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(DiagnoseInteropTest, CallerCancelsMidRun) {
  const CancelableContext caller = WithCancel(Background());
  std::atomic<bool> seen{false};
  std::chrono::steady_clock::time_point canceledAt;
  const std::size_t before = requestsOf(*sites_, "http /stall/sub");
  std::thread canceler([&] {
    seen = awaitRequest(*sites_, "http /stall/sub", before);
    std::this_thread::sleep_for(200ms);
    canceledAt = std::chrono::steady_clock::now();
    caller.Cancel();
  });
  Diagnosis d = run(caller.Ctx, sites_->url(testing::kStall), 20s);
  const auto returned = std::chrono::steady_clock::now();
  canceler.join();
  ASSERT_TRUE(seen.load());
  ASSERT_EQ(d.Err.Message(), "");
  const chromediag::Result& r = d.Result;
  kovra::Result<std::string> json = r.ToJSON();
  SCOPED_TRACE(json ? *json : std::string("no json"));
  EXPECT_EQ(r.Status, "canceled");
  EXPECT_EQ(r.Navigation.Code, "canceled");
  EXPECT_LT(returned - canceledAt, 8s) << "one polling step, then the bounded stop";
  expectCleanedUp(r);
}

TEST_F(DiagnoseInteropTest, BrowserKilledMidRun) {
  std::atomic<int> killed{0};
  const std::size_t before = requestsOf(*sites_, "http /stall/sub");
  std::thread killer([&] {
    if (!awaitRequest(*sites_, "http /stall/sub", before)) return;
    const int browser = browserProcessNaming(root_ + "/" + std::string(ProfilePrefix));
    if (browser != 0 && ::kill(browser, SIGKILL) == 0) killed = browser;
  });
  const auto started = std::chrono::steady_clock::now();
  Diagnosis d = run(Background(), sites_->url(testing::kStall), 20s);
  const auto took = std::chrono::steady_clock::now() - started;
  killer.join();
  ASSERT_NE(killed.load(), 0);
  ASSERT_EQ(d.Err.Message(), "");
  const chromediag::Result& r = d.Result;
  kovra::Result<std::string> json = r.ToJSON();
  SCOPED_TRACE(json ? *json : std::string("no json"));
  EXPECT_EQ(r.Status, "page-error");
  EXPECT_EQ(r.Navigation.Code, "navigation-failed");
  EXPECT_LT(took, 15s) << "a dead browser is noticed, not waited out";
  // "already-exited" when the wait task saw the death before the stop
  // began; a read that failed first can bring the stop ahead of it.
  expectCleanedUp(r);
}

// A deadline that passes while the browser is still starting: the run
// still owns a launched tree, so it reports the timeout as its verdict and
// stops the browser, which never got to report a product.
TEST_F(DiagnoseInteropTest, DeadlineWhileTheBrowserStartsIsATimeout) {
  Diagnosis d = run(Background(), sites_->url(testing::kClean), 150ms);
  ASSERT_EQ(d.Err.Message(), "");
  const chromediag::Result& r = d.Result;
  kovra::Result<std::string> json = r.ToJSON();
  SCOPED_TRACE(json ? *json : std::string("no json"));
  EXPECT_EQ(r.Status, "timeout");
  EXPECT_EQ(r.Navigation.Code, "navigation-timeout");
  EXPECT_TRUE(r.Browser.Product.empty());
  EXPECT_EQ(r.DocumentRequested, 0);
  expectCleanedUp(r);
}

// Two runs at once on one launcher: each owns its profile, tree and
// connection, so neither sees the other's page or stops the other's browser.
TEST_F(DiagnoseInteropTest, TwoRunsAtOnceKeepTheirOwnBrowsers) {
  Diagnosis second;
  std::thread other([&] { second = run(Background(), sites_->httpsUrl(testing::status(404)), 20s); });
  Diagnosis first = run(Background(), sites_->url(testing::kConsole), 20s);
  other.join();
  ASSERT_EQ(first.Err.Message(), "");
  ASSERT_EQ(second.Err.Message(), "");
  EXPECT_EQ(first.Result.Navigation.Code, "ok");
  EXPECT_EQ(first.Result.ConsoleErrorCount, 3);
  EXPECT_EQ(first.Result.Navigation.TargetScheme, "http");
  EXPECT_EQ(second.Result.Navigation.Code, "http-status");
  EXPECT_EQ(second.Result.Navigation.HTTPStatus, 404);
  EXPECT_EQ(second.Result.ConsoleErrorCount, 0);
  EXPECT_EQ(second.Result.Navigation.TargetScheme, "https");
  expectCleanedUp(first.Result);
  expectCleanedUp(second.Result);
}

// Browsers that misbehave in ways the installed one cannot be made to:
// shell-script stand-ins (they say so here) started by the same launcher in
// the same job, each ending the run with its verdict and nothing left.
TEST_F(DiagnoseInteropTest, StandInBrowsersThatNeverServeEndWithTheirVerdicts) {
  struct Case {
    const char* name;
    std::string body;
    Duration timeout;
    const char* status;
    const char* code;
  };
  const std::vector<Case> cases = {
      // Hangs at start: never answers on its pipe; the run's deadline ends it.
      {"hangs at start", "exec sleep 60", 1500ms, "timeout", "navigation-timeout"},
      // Dies before it serves anything: its pipe ends.
      {"exits at once", "exit 3", 20s, "unavailable", "browser-unavailable"},
      // Writes something that is not the protocol on its pipe (descriptor 4).
      {"not the protocol", "printf 'not json\\000' >&4\nexec sleep 60", 20s, "unavailable", "browser-unavailable"},
  };
  const std::string script = platform::filepath::Join(root_, "browser.sh");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(script, std::ios::trunc) << "#!/bin/sh\n" << c.body << "\n";
    ::chmod(script.c_str(), 0700);
    launcher_.Executable = script;
    const auto started = std::chrono::steady_clock::now();
    Diagnosis d = run(Background(), sites_->url(testing::kClean), c.timeout);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(d.Err.Message(), "");
    const chromediag::Result& r = d.Result;
    kovra::Result<std::string> json = r.ToJSON();
    SCOPED_TRACE(json ? *json : std::string("no json"));
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Navigation.Code, c.code);
    EXPECT_TRUE(r.Browser.Product.empty());
    EXPECT_LT(took, 5s);
    expectCleanedUp(r);
  }
}

// The browser's control channel is its pipe: while a diagnosis runs, a
// foreign client that tries every listening loopback port finds no DevTools
// endpoint. The scanner is proven first on an endpoint of its own.
TEST_F(DiagnoseInteropTest, ForeignClientFindsNoDevToolsEndpointDuringTheRun) {
  // A listener of the test's own that answers like a debugging port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int decoy = ntohs(a.sin_port);
  std::thread answerer([fd] {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[1024];
    (void)::recv(c, buf, sizeof buf, 0);
    const std::string body = R"({"webSocketDebuggerUrl":"ws://127.0.0.1/devtools/browser/x"})";
    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  EXPECT_EQ(devToolsEndpoints(), std::vector<int>{decoy});
  ::shutdown(fd, SHUT_RDWR);
  answerer.join();
  ::close(fd);

  // A page that never finishes keeps the browser up until the scanner has
  // scanned three times while the browser was up and had opened the page
  // (so its control channel was in use); then the scanner cancels the run.
  // Counting scans, not waiting out a fixed run, keeps this independent of
  // how fast the browser starts on a loaded machine.
  const CancelableContext caller = WithCancel(Background());
  std::atomic<bool> done{false};
  std::atomic<int> scansWithBrowser{0};
  std::vector<int> found;
  const std::size_t before = requestsOf(*sites_, "http /stall");
  std::thread scanner([&] {
    while (!done.load()) {
      const bool browserUp = browserProcessNaming(root_) != 0 && requestsOf(*sites_, "http /stall") > before;
      std::vector<int> now = devToolsEndpoints();
      if (browserUp && browserProcessNaming(root_) != 0 && ++scansWithBrowser >= 3) caller.Cancel();
      found.insert(found.end(), now.begin(), now.end());
      std::this_thread::sleep_for(100ms);
    }
  });
  Diagnosis d = run(caller.Ctx, sites_->url(testing::kStall), 60s);
  done = true;
  scanner.join();
  ASSERT_EQ(d.Err.Message(), "");
  EXPECT_EQ(d.Result.Status, "canceled") << "the scanner ended the run, not its deadline";
  EXPECT_EQ(d.Result.Browser.Product.empty(), false) << "the browser answered on its pipe";
  EXPECT_GE(scansWithBrowser.load(), 3) << "the scans ran while the browser was up";
  EXPECT_TRUE(found.empty()) << "a DevTools endpoint was reachable on port " << (found.empty() ? 0 : found[0]);
  expectCleanedUp(d.Result);
}

// Downloads are denied for the whole browser before it opens the page: an
// attachment, a script-started download and one from a popup all reach the
// sites and none is saved, neither in the user's Downloads folder nor in the
// profile; the verdict is the page's own.
TEST_F(DiagnoseInteropTest, DownloadsAreDeniedAndTheVerdictIsThePages) {
  struct Case {
    const char* name;
    std::string path;
    const char* status;
    const char* code;
    const char* request;  // the download's request the browser must have made
  };
  const std::vector<Case> cases = {
      {"attachment", std::string(testing::kDownload), "page-error", "navigation-failed", "/download/file"},
      {"script-started", std::string(testing::kDownloadAnchor), "loaded", "ok", "/download/file?via=anchor"},
      {"from a popup", std::string(testing::kDownloadPopup), "loaded", "ok", "/download/file?via=popup"},
  };
  const std::string home = sites_->home();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnosis d = run(Background(), sites_->url(c.path), 20s);
    ASSERT_EQ(d.Err.Message(), "");
    kovra::Result<std::string> json = d.Result.ToJSON();
    SCOPED_TRACE(json ? *json : std::string("no json"));
    EXPECT_EQ(d.Result.Status, c.status);
    EXPECT_EQ(d.Result.Navigation.Code, c.code);
    const std::vector<std::string> requests = sites_->requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), std::string("http ") + c.request), requests.end())
        << "the browser never asked for the download";
    EXPECT_TRUE(filesBelow(home + "/Downloads").empty()) << "the Downloads folder got a file";
    std::vector<std::string> everywhere = filesBelow(home);
    for (const std::string& f : filesBelow(root_)) everywhere.push_back(f);
    for (const std::string& f : everywhere) {
      EXPECT_EQ(f.find("kovra-"), std::string::npos) << f;
      EXPECT_FALSE(f.ends_with(".crdownload")) << f;
    }
    expectCleanedUp(d.Result);
  }
}

TEST_F(DiagnoseInteropTest, PolicyRedirectingTheProfileStartsNothing) {
  std::ofstream(platform::filepath::Join(launcher_.PolicyFolders[0], "redirect.json"))
      << R"({"UserDataDir": "/tmp/elsewhere"})";
  Diagnosis d = run(Background(), sites_->url(testing::kClean), 20s);
  EXPECT_EQ(d.Err.Message(), "chromediag: browser policy check refused the run: user-data-dir");
  const chromediag::Result& r = d.Result;
  EXPECT_EQ(r.Status, "unavailable");
  EXPECT_EQ(r.Navigation.Code, "policy-blocked");
  EXPECT_EQ(r.Cleanup.Code, "not-started");
  EXPECT_TRUE(r.Cleanup.ProcessTreeGone);
  EXPECT_TRUE(r.Cleanup.ProfileRemoved);
  EXPECT_FALSE(r.HTTPFailures || r.NetworkErrors || r.JSErrors);
  EXPECT_TRUE(r.Browser.Product.empty());
  EXPECT_TRUE(profilesIn(root_).empty());
  EXPECT_TRUE(processesNaming(root_).empty());
}

}  // namespace
}  // namespace kovra::chromediag
#endif
