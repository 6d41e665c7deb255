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

Context within(Duration d) { return withTimeout(background(), d).ctx; }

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
    (void)call.first->reply(true);
    entered.set();
    if (!lastWords.empty()) {
      (void)call.channel->write(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(lastWords.data()), lastWords.size()));
      (void)call.channel->close();
      return session::handlerCleanupError(session::ScopeFiles, failure);
    }
    const Context ctx = call.runtime.Context();
    waitAny({&ctx, &call.channel->closed()}, kovra::internal::deadlineAfter(30s));
    std::this_thread::sleep_for(cleanup);
    (void)call.channel->close();
    if (failure) return session::handlerCleanupError(session::ScopeFiles, failure);
    return Error();
  }
};

struct Grant {
  InviteFixture f;
  std::shared_ptr<SlowFiles> files = std::make_shared<SlowFiles>();
  std::shared_ptr<session::Server> server;
  std::unique_ptr<Controller> ctl;
  std::shared_ptr<net::Listener> listener = session::testing::loopbackListener();
  std::string addr = listener->addr().String();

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
    auto ch = (*conn)->openChannel(within(5s), "session");
    EXPECT_TRUE(ch.has_value());
    ssh::Buffer b;
    b.string("sftp");
    EXPECT_TRUE((*ch)->sendRequest(within(5s), "subsystem", true, b.data()).value_or(false));
    EXPECT_TRUE(files->entered.waitFor(10s));
    kovra::testsupport::eventually([&] { return ctl->GetPage().state == State::StateConnected; });
    return *conn;
  }
};

TEST(Controller, StateTexts) {
  EXPECT_EQ(stateText(State::StateAuthorized), "authorized");
  EXPECT_EQ(stateText(State::StateConnected), "connected");
  EXPECT_EQ(stateText(State::StateCleanupPending), "cleanup-pending");
  EXPECT_EQ(stateText(static_cast<State>(9)), "unknown");
  EXPECT_EQ(Controller::New(nullptr).error().message(), "attended: session server is required");
}

TEST(Controller, ApprovalRules) {
  Grant g;
  EXPECT_EQ(g.ctl->Approve(within(5s), nullptr), ErrListenerRequired);
  EXPECT_EQ(g.ctl->GetPage().state, State::StateAuthorized);
  ASSERT_FALSE(g.ctl->Approve(within(5s), g.listener));
  EXPECT_EQ(g.ctl->GetPage().state, State::StateWaiting);
  EXPECT_EQ(g.ctl->Approve(within(5s), g.listener), ErrAlreadyApproved);
  EXPECT_FALSE(g.ctl->Disconnect(within(10s)));
  EXPECT_EQ(g.ctl->Approve(within(5s), g.listener), ErrClosed);
  const Page p = g.ctl->GetPage();
  EXPECT_EQ(p.state, State::StateDisconnected);
  EXPECT_TRUE(p.DisconnectedAt.has_value());
  EXPECT_EQ(p.op.Name, "Анна Смирнова");
  EXPECT_TRUE(g.ctl->Done().isSet());
}

TEST(Controller, DisconnectBeforeApprovalIsVerified) {
  Grant g;
  EXPECT_FALSE(g.ctl->Disconnect(within(10s)));
  EXPECT_EQ(g.ctl->GetPage().state, State::StateDisconnected);
  EXPECT_EQ(g.server->state(), session::ServerState::Closed);
  EXPECT_FALSE(g.ctl->Disconnect(within(1s)));  // again: the same verified result
}

TEST(Controller, OperatorLeavingRunsTheCleanupByItself) {
  Grant g;
  auto conn = g.connectOperator();
  ASSERT_TRUE(conn);
  EXPECT_EQ(g.ctl->GetPage().state, State::StateConnected);
  EXPECT_TRUE(g.ctl->GetPage().ConnectedAt.has_value());
  (void)conn->close();
  ASSERT_TRUE(g.ctl->CleanupRequested().waitFor(10s));
  ASSERT_TRUE(g.ctl->Done().waitFor(20s));
  EXPECT_EQ(g.ctl->GetPage().state, State::StateDisconnected);
  // The listener is closed: nobody else can reach the server.
  auto again = net::dial(background(), g.addr, 2s);
  EXPECT_FALSE(again.has_value());
}

TEST(Controller, HandlerCleanupFailureIsNeverVerified) {
  Grant g;
  g.files->failure = errors::New("exchange file still open");
  auto conn = g.connectOperator();
  ASSERT_TRUE(conn);
  const Error err = g.ctl->Disconnect(within(20s));
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::is(err, ErrCleanupFailed)) << err.message();
  EXPECT_TRUE(session::isHandlerCleanupError(err));
  EXPECT_EQ(err.message(),
            "attended: cleanup failed: attended: handler cleanup: session: files local cleanup failed: exchange file "
            "still open");
  const Page p = g.ctl->GetPage();
  EXPECT_EQ(p.state, State::StateCleanupPending);
  EXPECT_TRUE(p.CleanupFailed);
  EXPECT_EQ(p.LastError, err.message());
  EXPECT_FALSE(g.ctl->Done().isSet());
  EXPECT_EQ(g.ctl->Disconnect(within(1s)).message(), err.message());  // kept, not replaced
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
  ASSERT_TRUE(conn) << conn.error().message();
  auto ch = (*conn)->openChannel(within(5s), "session");
  ASSERT_TRUE(ch) << ch.error().message();
  ssh::Buffer b;
  b.string("sftp");
  ASSERT_TRUE((*ch)->sendRequest(within(5s), "subsystem", true, b.data()).value_or(false));
  std::size_t got = 0;
  std::uint8_t buf[32 * 1024];
  (*ch)->setReadDeadline(kovra::internal::deadlineAfter(20s));
  for (;;) {
    auto n = (*ch)->read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  EXPECT_EQ(got, g.files->lastWords.size());
  const Error err = g.ctl->Disconnect(within(20s));
  EXPECT_TRUE(session::isHandlerCleanupError(err)) << err.message();
  EXPECT_NE(err.message().find("browser tree still alive"), std::string::npos) << err.message();
  (void)(*conn)->close();
}

TEST(Controller, ImpatientDisconnectReportsPendingThenVerified) {
  Grant g;
  g.files->cleanup = 1500ms;
  auto conn = g.connectOperator();
  ASSERT_TRUE(conn);
  const Error early = g.ctl->Disconnect(within(200ms));
  ASSERT_TRUE(early);
  EXPECT_TRUE(errors::is(early, ErrCleanupPending)) << early.message();
  EXPECT_TRUE(errors::is(early, context::ErrDeadlineExceeded));
  EXPECT_EQ(early.message(), "attended: cleanup is not verified: context deadline exceeded");
  EXPECT_FALSE(g.ctl->Disconnect(within(20s)));
  EXPECT_EQ(g.ctl->GetPage().state, State::StateDisconnected);
}

}  // namespace
}  // namespace kovra::attended
