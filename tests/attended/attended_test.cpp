// The controller's one promise: Disconnect() says "no error" only when the
// whole cleanup was proven. Real server, real listener, our SSH client as the
// operator; the handlers are small stand-ins whose cleanup can fail or hang.
#include <gtest/gtest.h>

#include "attended/attended.h"
#include "ssh/buffer.h"
#include "tests/session/session_fixture.h"
#include "tests/support/eventually.h"

namespace kovra::attended {
namespace {

using namespace std::chrono_literals;
using session::testing::InviteFixture;

Context within(Duration d) { return WithTimeout(Background(), d).Ctx; }

// A files handler that holds its channel until revoked, then takes `cleanup`
// to clean up and reports `failure`.
class SlowFiles final : public session::FilesHandler {
 public:
  Duration cleanup = 0s;
  Error failure;
  Signal entered;
  // Written at once, after which the handler ends by itself (no revocation).
  std::string lastWords;
  Error ServeFiles(session::HandlerCall call) override {
    (void)call.First->Reply(true);
    entered.Set();
    if (!lastWords.empty()) {
      (void)call.Channel->Write(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(lastWords.data()), lastWords.size()));
      (void)call.Channel->Close();
      return session::NewHandlerCleanupError(session::ScopeFiles, failure);
    }
    const Context ctx = call.Runtime.Context();
    WaitAny({&ctx, &call.Channel->Closed()}, kovra::internal::DeadlineAfter(30s));
    std::this_thread::sleep_for(cleanup);
    (void)call.Channel->Close();
    if (failure) return session::NewHandlerCleanupError(session::ScopeFiles, failure);
    return Error();
  }
};

struct Grant {
  InviteFixture f;
  std::shared_ptr<SlowFiles> files = std::make_shared<SlowFiles>();
  std::shared_ptr<session::Server> server;
  std::unique_ptr<Controller> ctl;
  std::shared_ptr<net::Listener> listener = session::testing::loopbackListener();
  std::string addr = listener->Addr().String();

  Grant() {
    auto s = session::Server::New(f.config(session::Handlers{nullptr, files, nullptr}));
    EXPECT_TRUE(s.has_value());
    server = *s;
    auto c = Controller::New(server);
    EXPECT_TRUE(c.has_value());
    ctl = std::move(*c);
  }
  // Approves, connects the operator and opens a files channel.
  std::shared_ptr<ssh::Connection> connectOperator() {
    EXPECT_FALSE(ctl->Approve(within(5s), listener));
    auto conn = session::testing::dialOperator(addr, session::testing::operatorConfig(f));
    EXPECT_TRUE(conn.has_value());
    if (!conn) return nullptr;
    auto ch = (*conn)->OpenChannel(within(5s), "session");
    EXPECT_TRUE(ch.has_value());
    ssh::Buffer b;
    b.String("sftp");
    EXPECT_TRUE((*ch)->SendRequest(within(5s), "subsystem", true, b.data()).value_or(false));
    EXPECT_TRUE(files->entered.WaitFor(10s));
    kovra::testsupport::eventually([&] { return ctl->GetPage().State == State::StateConnected; });
    return *conn;
  }
};

TEST(Controller, StateTexts) {
  EXPECT_EQ(StateText(State::StateAuthorized), "authorized");
  EXPECT_EQ(StateText(State::StateConnected), "connected");
  EXPECT_EQ(StateText(State::StateCleanupPending), "cleanup-pending");
  EXPECT_EQ(StateText(static_cast<State>(9)), "unknown");
  EXPECT_EQ(Controller::New(nullptr).error().Message(), "attended: session server is required");
}

TEST(Controller, ApprovalRules) {
  Grant g;
  EXPECT_EQ(g.ctl->Approve(within(5s), nullptr), ErrListenerRequired);
  EXPECT_EQ(g.ctl->GetPage().State, State::StateAuthorized);
  ASSERT_FALSE(g.ctl->Approve(within(5s), g.listener));
  EXPECT_EQ(g.ctl->GetPage().State, State::StateWaiting);
  EXPECT_EQ(g.ctl->Approve(within(5s), g.listener), ErrAlreadyApproved);
  EXPECT_FALSE(g.ctl->Disconnect(within(10s)));
  EXPECT_EQ(g.ctl->Approve(within(5s), g.listener), ErrClosed);
  const Page p = g.ctl->GetPage();
  EXPECT_EQ(p.State, State::StateDisconnected);
  EXPECT_TRUE(p.DisconnectedAt.has_value());
  EXPECT_EQ(p.Op.Name, "Анна Смирнова");
  EXPECT_TRUE(g.ctl->Done().IsSet());
}

TEST(Controller, DisconnectBeforeApprovalIsVerified) {
  Grant g;
  EXPECT_FALSE(g.ctl->Disconnect(within(10s)));
  EXPECT_EQ(g.ctl->GetPage().State, State::StateDisconnected);
  EXPECT_EQ(g.server->State(), session::ServerState::Closed);
  EXPECT_FALSE(g.ctl->Disconnect(within(1s)));  // again: the same verified result
}

TEST(Controller, OperatorLeavingRunsTheCleanupByItself) {
  Grant g;
  auto conn = g.connectOperator();
  ASSERT_TRUE(conn);
  EXPECT_EQ(g.ctl->GetPage().State, State::StateConnected);
  EXPECT_TRUE(g.ctl->GetPage().ConnectedAt.has_value());
  (void)conn->Close();
  ASSERT_TRUE(g.ctl->CleanupRequested().WaitFor(10s));
  ASSERT_TRUE(g.ctl->Done().WaitFor(20s));
  EXPECT_EQ(g.ctl->GetPage().State, State::StateDisconnected);
  // The listener is closed: nobody else can reach the server.
  auto again = net::Dial(Background(), g.addr, 2s);
  EXPECT_FALSE(again.has_value());
}

TEST(Controller, HandlerCleanupFailureIsNeverVerified) {
  Grant g;
  g.files->failure = errors::New("exchange file still open");
  auto conn = g.connectOperator();
  ASSERT_TRUE(conn);
  const Error err = g.ctl->Disconnect(within(20s));
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrCleanupFailed)) << err.Message();
  EXPECT_TRUE(session::IsHandlerCleanupError(err));
  EXPECT_EQ(err.Message(),
            "attended: cleanup failed: attended: handler cleanup: session: files local cleanup failed: exchange file "
            "still open");
  const Page p = g.ctl->GetPage();
  EXPECT_EQ(p.State, State::StateCleanupPending);
  EXPECT_TRUE(p.CleanupFailed);
  EXPECT_EQ(p.LastError, err.Message());
  EXPECT_FALSE(g.ctl->Done().IsSet());
  EXPECT_EQ(g.ctl->Disconnect(within(1s)).Message(), err.Message());  // kept, not replaced
}

// A handler's last output reaches the operator before its cleanup failure
// closes the session, also when the controller serves the session (and so
// sees the session ending): the controller's own cleanup waits for the
// session's flush instead of cutting the stream.
TEST(Controller, AFailedHandlersLastWordsReachTheOperator) {
  Grant g;
  g.files->failure = errors::New("browser tree still alive");
  g.files->lastWords = std::string(1 << 20, 'r') + "\n";
  ASSERT_FALSE(g.ctl->Approve(within(5s), g.listener));
  auto conn = session::testing::dialOperator(g.addr, session::testing::operatorConfig(g.f));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto ch = (*conn)->OpenChannel(within(5s), "session");
  ASSERT_TRUE(ch) << ch.error().Message();
  ssh::Buffer b;
  b.String("sftp");
  ASSERT_TRUE((*ch)->SendRequest(within(5s), "subsystem", true, b.data()).value_or(false));
  std::size_t got = 0;
  std::uint8_t buf[32 * 1024];
  (*ch)->SetReadDeadline(kovra::internal::DeadlineAfter(20s));
  for (;;) {
    auto n = (*ch)->Read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  EXPECT_EQ(got, g.files->lastWords.size());
  const Error err = g.ctl->Disconnect(within(20s));
  EXPECT_TRUE(session::IsHandlerCleanupError(err)) << err.Message();
  EXPECT_NE(err.Message().find("browser tree still alive"), std::string::npos) << err.Message();
  (void)(*conn)->Close();
}

TEST(Controller, ImpatientDisconnectReportsPendingThenVerified) {
  Grant g;
  g.files->cleanup = 1500ms;
  auto conn = g.connectOperator();
  ASSERT_TRUE(conn);
  const Error early = g.ctl->Disconnect(within(200ms));
  ASSERT_TRUE(early);
  EXPECT_TRUE(errors::Is(early, ErrCleanupPending)) << early.Message();
  EXPECT_TRUE(errors::Is(early, context::ErrDeadlineExceeded));
  EXPECT_EQ(early.Message(), "attended: cleanup is not verified: context deadline exceeded");
  EXPECT_FALSE(g.ctl->Disconnect(within(20s)));
  EXPECT_EQ(g.ctl->GetPage().State, State::StateDisconnected);
}

}  // namespace
}  // namespace kovra::attended
