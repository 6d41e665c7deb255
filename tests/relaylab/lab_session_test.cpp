// The whole lab path with real parts at every hop: our operator's SSH client
// dials the loopback relay's forwarded port, the relay carries the TCP stream
// to the lab session as a "forwarded-tcpip" channel, the lab listener hands it
// to the inner session server, and the attended controller turns the approval
// into a served session and its verified cleanup. The property protected: an
// operator reaches the handlers end to end only through the relay, and
// whatever ends the session (the user's disconnect, the relay dying) leaves
// every party settled within bounded time, with the lab's abort evidence.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "attended/attended.h"
#include "crypto/crypto.h"
#include "loopbackrelay/loopbackrelay.h"
#include "relaylab/relaylab.h"
#include "ssh/buffer.h"
#include "tests/session/session_fixture.h"

namespace kovra::relaylab {
namespace {

using namespace std::chrono_literals;
using session::testing::InviteFixture;

Context expiresIn(Duration d) { return WithTimeout(Background(), d).Ctx; }

// Serves every kind of channel the same way: launches nothing but still goes
// through the gate, echoes what the operator writes until the channel ends,
// then closes it. The counters say which kinds were reached and cleaned up.
class EchoHandler final : public session::TerminalHandler,
                          public session::FilesHandler,
                          public session::ChromeHandler {
 public:
  std::atomic<int> terminal{0}, files{0}, chrome{0}, returned{0};

  Error ServeTerminal(session::HandlerCall call) override { return serve(terminal, std::move(call)); }
  Error ServeFiles(session::HandlerCall call) override { return serve(files, std::move(call)); }
  Error ServeChrome(session::HandlerCall call) override { return serve(chrome, std::move(call)); }

 private:
  Error serve(std::atomic<int>& kind, session::HandlerCall call) {
    for (auto& r : call.Prelude) (void)r->Reply(true);
    const bool started = !call.Runtime.Start([] { return Error(); });
    (void)call.First->Reply(started);
    ++kind;
    // The session closes the channel when it ends, which ends this read; the
    // deadline only keeps a broken session from holding the test.
    call.Channel->SetReadDeadline(kovra::internal::DeadlineAfter(30s));
    std::uint8_t buf[4096];
    while (started) {
      auto n = call.Channel->Read(buf);
      if (!n || *n == 0) break;
      if (call.Channel->Write(std::span(buf, *n))) break;
    }
    (void)call.Channel->Close();
    ++returned;
    return Error();
  }
};

// The lab relay, a lab session with its forwarded listener, and a controller
// over a session server that serves on that listener.
struct LabGrant {
  std::shared_ptr<const ssh::Signer> relayHost = ssh::GenerateEd25519Signer();
  std::shared_ptr<const ssh::Signer> egress = ssh::GenerateEd25519Signer();
  std::shared_ptr<loopbackrelay::Server> relay;
  std::unique_ptr<Session> lab;
  std::shared_ptr<Listener> listener;
  std::string forwardAddr;
  InviteFixture f;
  std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();
  std::shared_ptr<session::Server> server;
  std::unique_ptr<attended::Controller> ctl;

  // Everything up to the approval; false (with a test failure) when a part
  // could not be set up.
  bool start() {
    auto r = loopbackrelay::Server::New({relayHost, egress->PublicKey()});
    if (!r) return fail("relay", r.error());
    relay = *r;
    auto s = Session::Dial(expiresIn(10s), Config{relay->Addr(), relayHost->PublicKey(), egress, "", 0s, 0s});
    if (!s) return fail("dial", s.error());
    lab = std::move(*s);
    auto l = lab->Listen(expiresIn(10s));
    if (!l) return fail("listen", l.error());
    listener = *l;
    auto fwd = relay->WaitForwardAddr(expiresIn(5s));
    if (!fwd) return fail("forward", fwd.error());
    forwardAddr = *fwd;
    auto srv = session::Server::New(f.config(session::Handlers{handler, handler, handler}));
    if (!srv) return fail("server", srv.error());
    server = *srv;
    auto c = attended::Controller::New(server);
    if (!c) return fail("controller", c.error());
    ctl = std::move(*c);
    if (Error e = ctl->Approve(expiresIn(5s), listener)) return fail("approve", e);
    return true;
  }

  // The operator's SSH connection, dialled to the relay's forwarded port.
  std::shared_ptr<ssh::Connection> connectOperator() {
    auto conn = session::testing::dialOperator(forwardAddr, session::testing::operatorConfig(f));
    EXPECT_TRUE(conn) << conn.error().Message();
    if (!conn) return nullptr;
    for (int i = 0; i < 500 && ctl->GetPage().State != attended::State::StateConnected; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(ctl->GetPage().State, attended::State::StateConnected);
    return *conn;
  }

  ~LabGrant() {
    // Bounded teardown whatever the test left behind.
    if (ctl) (void)ctl->Disconnect(expiresIn(20s));
    if (lab) (void)lab->Abort(expiresIn(10s));
    if (relay) {
      EXPECT_FALSE(relay->Close(expiresIn(10s)));
    }
  }

 private:
  static bool fail(const char* step, const Error& e) {
    ADD_FAILURE() << step << ": " << e.Message();
    return false;
  }
};

// Opens a "session" channel classified by `request` (with an optional
// subsystem name) and checks that bytes come back from the handler.
void expectEcho(ssh::Connection& conn, std::string_view request, std::string_view subsystem) {
  SCOPED_TRACE(std::string(request) + " " + std::string(subsystem));
  auto ch = conn.OpenChannel(expiresIn(5s), "session");
  ASSERT_TRUE(ch) << ch.error().Message();
  ssh::Buffer payload;
  if (!subsystem.empty()) payload.String(subsystem);
  auto ok = (*ch)->SendRequest(expiresIn(5s), request, true, payload.data());
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE(*ok);
  const std::string text = "through the relay: " + std::string(request) + std::string(subsystem);
  ASSERT_FALSE((*ch)->Write(crypto::View(text)));
  (*ch)->SetReadDeadline(kovra::internal::DeadlineAfter(10s));
  std::string back(text.size(), '\0');
  ASSERT_FALSE(io::ReadFull(**ch, std::span(reinterpret_cast<std::uint8_t*>(back.data()), back.size())));
  EXPECT_EQ(back, text);
}

TEST(LabSession, OperatorReachesHandlersThroughTheRelayAndDisconnectIsVerified) {
  LabGrant g;
  ASSERT_TRUE(g.start());
  auto conn = g.connectOperator();
  ASSERT_TRUE(conn);
  expectEcho(*conn, "shell", "");
  expectEcho(*conn, "subsystem", "sftp");
  expectEcho(*conn, "subsystem", "kovra-chrome");
  EXPECT_EQ(g.handler->terminal.load(), 1);
  EXPECT_EQ(g.handler->files.load(), 1);
  EXPECT_EQ(g.handler->chrome.load(), 1);
  // The server admitted its one connection, so the controller closed the
  // forwarded listener: nobody else gets in through the relay.
  const auto page = g.ctl->GetPage();
  EXPECT_EQ(page.Op.Name, "Анна Смирнова");
  EXPECT_TRUE(page.ConnectedAt.has_value());

  const Error err = g.ctl->Disconnect(expiresIn(20s));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(g.ctl->Done().IsSet());
  EXPECT_EQ(g.ctl->GetPage().State, attended::State::StateDisconnected);
  EXPECT_EQ(g.handler->returned.load(), 3);
  EXPECT_EQ(g.server->State(), session::ServerState::Closed);
  // The operator's side sees the end of its connection through the relay.
  (void)conn->Wait(expiresIn(10s));
  EXPECT_TRUE(conn->Done().IsSet()) << "operator connection still open";

  auto [result, abortErr] = g.lab->Abort(expiresIn(10s));
  EXPECT_FALSE(abortErr) << abortErr.Message();
  EXPECT_TRUE(result.OuterClosed);
  EXPECT_FALSE(result.OuterCloseErr) << result.OuterCloseErr.Message();
  EXPECT_TRUE(result.MuxEnded);
  EXPECT_TRUE(result.ProtocolSettled);
  EXPECT_TRUE(result.OuterSettled);
  EXPECT_TRUE(result.ListenerRetired);
  EXPECT_TRUE(result.Retire.LocalClosed);
  EXPECT_TRUE(result.Retire.RemoteCancelAttempted);
  EXPECT_TRUE(result.Retire.RemoteCancelSettled);
  // The controller closed the listener while the relay was alive, so the
  // relay confirmed the cancel.
  EXPECT_TRUE(result.Retire.RemoteCancelConfirmed) << result.Retire.RemoteCancelErr.Message();

  ASSERT_FALSE(g.relay->Close(expiresIn(10s)));
  const auto st = g.relay->GetStats();
  EXPECT_EQ(st.Handshakes, 1);
  EXPECT_EQ(st.Forwarded, 1);
  EXPECT_EQ(st.RejectedForwarded, 0);
  EXPECT_EQ(st.ForwardCancels, 1);
  EXPECT_FALSE(st.ForwardListenerOpen);
  const auto counters = g.listener->GetCounters();
  EXPECT_EQ(counters.Accepted, 1);
  EXPECT_EQ(counters.Delivered, 1);
}

TEST(LabSession, RelayKilledMidSessionSettlesEveryone) {
  LabGrant g;
  ASSERT_TRUE(g.start());
  auto conn = g.connectOperator();
  ASSERT_TRUE(conn);
  expectEcho(*conn, "shell", "");

  ASSERT_FALSE(g.relay->Close(expiresIn(10s)));
  // The outer connection's end aborts the lab session by itself; the inner
  // session over the forwarded channel ends with it, and the controller's
  // cleanup runs without anyone asking.
  ASSERT_TRUE(g.lab->AbortDone().WaitFor(10s));
  ASSERT_TRUE(g.ctl->CleanupRequested().WaitFor(10s));
  ASSERT_TRUE(g.ctl->Settled().WaitFor(30s));
  const Error err = g.ctl->Disconnect(expiresIn(5s));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(g.ctl->GetPage().State, attended::State::StateDisconnected);
  EXPECT_EQ(g.handler->returned.load(), 1);
  EXPECT_TRUE(conn->Done().WaitFor(10s));

  auto [result, abortErr] = g.lab->Abort(expiresIn(5s));
  EXPECT_FALSE(abortErr) << abortErr.Message();
  EXPECT_TRUE(result.MuxEnded && result.OuterSettled && result.ProtocolSettled);
  EXPECT_TRUE(result.ListenerRetired);
  EXPECT_TRUE(result.Retire.RemoteCancelSettled);
}

}  // namespace
}  // namespace kovra::relaylab
