// Opening the page session against ws_peer.py playing the browser's side of
// the protocol, for answers the installed browser never gives: a product
// below the version floor, no page target or two of them, an attach answer
// without a session, a refused setup command. Each is refused with its text,
// the connection is closed with its reason, and the probe turns it into the
// outcome code the run reports. The peer is not a browser in a job, so the
// process is a stand-in whose ownership proof always passes and whose
// control channel is the WebSocket client dialled to the peer (the other
// implementation of the protocol's transport); the real browser's session
// runs over its pipe in the interop suite.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "chromediag/internal/browser.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "ws_peer.h"

namespace kovra::chromediag {
namespace {

using namespace std::chrono_literals;
using testing::Peer;

// Stand-in: the peer's WebSocket stands for the tree's own pipe.
class PeerProcess final : public Process {
 public:
  bool CleanupVerified() const override { return true; }
  std::uint32_t PID() const override { return 1; }
  ExitError Stop() override { return {"stopped"}; }
  Error VerifyEndpoint() override { return {}; }
  std::unique_ptr<cdp::Transport> TakeTransport() override {
    auto socket = ws::Dial(Background(), "ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/x");
    EXPECT_TRUE(socket) << socket.error().Message();
    return socket ? cdp::WebSocketTransport(std::move(*socket)) : nullptr;
  }
  const Signal& Waiter() const override { return exited_; }
  int port = 0;

 private:
  Signal exited_;
};

std::string hexOf(std::string_view s) { return hex::Encode(s); }

TEST(OpenSessionPeer, RefusedAnswersCloseWithTheirReasonAndGiveTheirCode) {
  struct Case {
    const char* fault;
    const char* error;
    const char* closeReason;
    const char* probeCode;
  } cases[] = {
      {"old", "chromediag: browser too-old", "unsupported product", "browser-version"},
      {"no-page", "chromediag: expected one page target, got 0", "no page target", "browser-unavailable"},
      {"two-pages", "chromediag: expected one page target, got 2", "no page target", "browser-unavailable"},
      {"no-session", "chromediag: attach answer has no session", "attach answer unusable", "browser-unavailable"},
      {"setup-fails", "chromediag: protocol setup Runtime.enable: cdp: Runtime.enable failed: code -32000",
       "setup failed", "browser-unavailable"},
      // No page is opened in a browser that may still save downloads.
      {"downloads-stay",
       "chromediag: protocol setup Browser.setDownloadBehavior: cdp: Browser.setDownloadBehavior failed: code -32000",
       "setup failed", "browser-unavailable"},
  };
  auto process = std::make_shared<PeerProcess>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    {
      Peer peer("ok", "", std::string("browser:") + c.fault);
      ASSERT_NE(peer.port(), 0);
      process->port = peer.port();
      auto session = internal::OpenSession(Background(), process, process->TakeTransport(), [](const cdp::Event&) {});
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().Message(), c.error);
      const std::string report = peer.report();
      EXPECT_NE(report.find("op=8 payload=03e8" + hexOf(c.closeReason) + "\n"), std::string::npos) << report;
    }
    {
      // The same answers reached through the probe, as a run meets them.
      Peer peer("ok", "", std::string("browser:") + c.fault);
      process->port = peer.port();
      Options o;
      o.Target = "http://127.0.0.1:9/";
      internal::ProbeResult probed = internal::Probe(Background(), process, o);
      EXPECT_EQ(probed.Outcome.Code, c.probeCode);
      EXPECT_EQ(probed.Err.Message(), "");
      EXPECT_TRUE(probed.Outcome.BrowserProduct.empty());
    }
  }
}

TEST(OpenSessionPeer, SetupAttachesFlattenedAndEnablesTheDomainsInOrder) {
  Peer peer("ok", "", "browser:none");
  auto process = std::make_shared<PeerProcess>();
  process->port = peer.port();
  auto session = internal::OpenSession(Background(), process, process->TakeTransport(), [](const cdp::Event&) {});
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ((*session)->Product().Major, 126);
  (*session)->Close("done");
  const std::string report = peer.report();
  std::vector<std::string> commands;
  std::size_t at = 0;
  while ((at = report.find("cmd ", at)) != std::string::npos) {
    const std::size_t end = report.find('\n', at);
    commands.push_back(report.substr(at + 4, end - at - 4));
    at = end;
  }
  const std::vector<std::string> want = {
      R"({"id":1,"method":"Browser.getVersion"})",
      R"({"id":2,"method":"Browser.setDownloadBehavior","params":{"behavior":"deny"}})",
      R"({"id":3,"method":"Target.getTargets"})",
      R"({"id":4,"method":"Target.attachToTarget","params":{"flatten":true,"targetId":"PAGE1"}})",
      R"({"id":5,"method":"Page.enable","sessionId":"S1"})",
      R"({"id":6,"method":"Runtime.enable","sessionId":"S1"})",
      R"({"id":7,"method":"Network.enable","params":{},"sessionId":"S1"})",
  };
  EXPECT_EQ(commands, want) << report;
}

}  // namespace
}  // namespace kovra::chromediag
#endif
