// The test sites, proven with the bare browser (no code of ours in between):
// the HTTPS sites are trusted through the test's HOME alone, the documents
// answer and land as the diagnosis suite expects, the never-finishing pages
// never finish, the closed port refuses, and stopping the sites ends every
// held connection.
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/chromediag/bare_browser.h"
#include "tests/chromediag/sites.h"

namespace kovra::chromediag::testing {
namespace {

using namespace std::chrono_literals;

class SitesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sites_.start(), "");
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam(kBrowserTestUser);
      ASSERT_NE(pw, nullptr) << "root and no " << kBrowserTestUser << " to run the browser as (scripts/setup makes it)";
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
      ASSERT_EQ(sites_.handTo(uid_, gid_), "");
    }
  }

  bool browserMissing() const { return bareBrowserExecutable().empty(); }

  // A second HOME without the test CA.
  std::string plainHome() {
    std::string h = sites_.home() + "/plain-home";
    std::filesystem::create_directories(h);
    if (::geteuid() == 0 && ::chown(h.c_str(), uid_, gid_) != 0) return {};
    return h;
  }

  bool requested(const std::string& line) const {
    const auto r = sites_.requests();
    return std::find(r.begin(), r.end(), line) != r.end();
  }

  Sites sites_;
  unsigned uid_ = 0, gid_ = 0;
};

// Connects to 127.0.0.1:port; the socket, or -errno.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;
    ::close(fd);
    return -e;
  }
  return fd;
}

// Reads what comes within the bound; false once the peer closed.
bool readFor(int fd, std::string& into, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
  }
}

TEST_F(SitesTest, BareBrowserLoadsTheSitesTrusted) {
  ASSERT_FALSE(browserMissing()) << "no Chromium installed (scripts/setup installs it)";
  struct Case {
    std::string url;
    std::vector<std::string> markers;  // one of them in the dumped DOM of the page the browser ended on
    std::vector<std::string> hops;  // requests the sites must have seen
  };
  const Case cases[] = {
      {sites_.httpsUrl(kClean), {"kovra-site-clean"}, {"https /clean"}},
      {sites_.url(kClean, true, "localhost"), {"kovra-site-clean"}, {}},
      {sites_.url(kClean), {"kovra-site-clean"}, {"http /clean"}},
      {sites_.url(status(404)), {"kovra-site-status-404"}, {"http /status/404"}},
      {sites_.httpsUrl(status(500)), {"kovra-site-status-500"}, {"https /status/500"}},
      {sites_.url(kRedirect), {"kovra-site-landed"}, {"http /redirect", "http /redirect/2", "http /landed"}},
      {sites_.httpsUrl(kRedirect), {"kovra-site-landed"}, {"https /redirect", "https /redirect/2", "https /landed"}},
      {sites_.httpsUrl(kSubFail), {"kovra-site-subfail"}, {"https /missing.js", "https /missing.png"}},
      {sites_.httpsUrl(kConsole), {"kovra-site-console"}, {}},
      {sites_.httpsUrl(kPopups), {"kovra-site-popups", "kovra-site-elsewhere"}, {"https /elsewhere"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const BareRun run = bareNavigation(c.url, sites_.home(), 30s);
    ASSERT_EQ(run.error, "");
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.log;
    EXPECT_TRUE(std::any_of(c.markers.begin(), c.markers.end(),
                            [&run](const std::string& m) { return run.dom.find(m) != std::string::npos; }))
        << run.dom.substr(0, 400) << run.log;
    for (const auto& hop : c.hops) EXPECT_TRUE(requested(hop)) << hop;
  }
}

TEST_F(SitesTest, HugePageArrivesWhole) {
  ASSERT_FALSE(browserMissing()) << "no Chromium installed (scripts/setup installs it)";
  const BareRun run = bareNavigation(sites_.httpsUrl(kHuge), sites_.home(), 60s);
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.exitCode, 0) << run.log;
  EXPECT_GE(run.dom.size(), 8u << 20);
  EXPECT_NE(run.dom.find("kovra-site-huge"), std::string::npos);
  EXPECT_NE(run.dom.rfind("</body></html>"), std::string::npos);
}

// The trust comes from the HOME's NSS database and nothing else: a HOME
// without it gets the certificate refused (so the trusted loads above are not
// a machine that trusts anything).
TEST_F(SitesTest, HomeWithoutTheDatabaseRefusesTheCertificate) {
  ASSERT_FALSE(browserMissing()) << "no Chromium installed (scripts/setup installs it)";
  const std::string home = plainHome();
  ASSERT_FALSE(home.empty());
  const BareRun run = bareNavigation(sites_.httpsUrl(kClean), home, 30s);
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.dom.find("kovra-site-clean"), std::string::npos);
  EXPECT_NE(run.log.find("ERR_CERT_AUTHORITY_INVALID"), std::string::npos) << run.log;
}

TEST_F(SitesTest, NeverFinishingPagesNeverLoad) {
  ASSERT_FALSE(browserMissing()) << "no Chromium installed (scripts/setup installs it)";
  struct Case {
    std::string_view path;
    std::string held;  // the request left hanging
  };
  for (const Case& c : {Case{kStall, "https /stall/sub"}, Case{kStallDoc, "https /stall-doc"}}) {
    SCOPED_TRACE(c.path);
    // Long enough for a browser starting on a loaded machine to have sent
    // the request that is then held.
    const BareRun run = bareNavigation(sites_.httpsUrl(c.path), sites_.home(), 8s);
    ASSERT_EQ(run.error, "");
    EXPECT_TRUE(run.timedOut);
    EXPECT_EQ(run.dom, "");
    EXPECT_TRUE(requested(c.held));
  }
}

TEST_F(SitesTest, ClosedPortRefusesAtOnce) {
  EXPECT_EQ(connectTo(sites_.closedPort()), -ECONNREFUSED);
  // Still refused later: the port stays held, nobody else takes it.
  const int fd = connectTo(sites_.httpPort());
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(connectTo(sites_.closedPort()), -ECONNREFUSED);
}

// A held connection keeps its stall while the sites run and ends when they
// stop, within the destructor's bound, whatever the page was doing.
TEST(SitesStop, EndsHeldConnections) {
  auto sites = std::make_unique<Sites>();
  ASSERT_EQ(sites->start(), "");
  const std::string dir = std::filesystem::path(sites->home()).parent_path();
  struct Held {
    std::string_view path;
    std::string first;  // what arrives before the stall
  };
  std::vector<int> fds;
  for (const Held& h : {Held{"/stall/sub", "Content-Length: 4096"}, Held{kStallDoc, "kovra-site-stall-doc"}}) {
    SCOPED_TRACE(h.path);
    const int fd = connectTo(sites->httpPort());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    const std::string req = "GET " + std::string(h.path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string got;
    EXPECT_TRUE(readFor(fd, got, 1500ms)) << "closed early: " << got;
    EXPECT_NE(got.find(h.first), std::string::npos) << got;
  }
  const auto t0 = std::chrono::steady_clock::now();
  sites.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  for (int fd : fds) {
    std::string rest;
    EXPECT_FALSE(readFor(fd, rest, 1s));
    ::close(fd);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace kovra::chromediag::testing
#endif
