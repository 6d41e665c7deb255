// The inner server's promises, with our own SSH client as the operator over
// loopback TCP: nobody is admitted before the user approved, only the
// invite's key gets in, one operator per server, a stalled handshake is cut,
// channels are classified and limited as the invite allows, and nothing
// starts after the session began to close.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "ssh/buffer.h"
#include "tests/session/session_fixture.h"

namespace kovra::session {
namespace {

using namespace std::chrono_literals;
using testing::InviteFixture;

Context shortCtx() { return WithTimeout(Background(), 10s).Ctx; }

// ---- client-side shims: every SSH client call of these tests goes through here.
Result<std::shared_ptr<ssh::Channel>> openSession(ssh::Connection& c, std::string_view type = "session") {
  return c.OpenChannel(shortCtx(), type);
}
Result<bool> request(ssh::Channel& ch, std::string_view type, ByteView payload = {}, bool wantReply = true) {
  return ch.SendRequest(shortCtx(), type, wantReply, payload);
}

Bytes sshString(std::string_view s) {
  ssh::Buffer b;
  b.String(s);
  return Bytes(b.data().begin(), b.data().end());
}

// Reads what the handler wrote until the channel's end.
std::string readAll(ssh::Channel& ch) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = ch.Read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// One handler for every kind: answers the first request, reports what it
// got, writes "<kind> prelude=<n>\n" and closes, or holds the channel until
// revoked; it can be told to fail its cleanup.
class RecordingHandler final : public TerminalHandler, public FilesHandler, public ChromeHandler {
 public:
  bool hold = false;
  Error cleanupFailure;
  std::atomic<int> served{0};
  Signal entered;
  std::atomic<bool> startAfterRevoke{false};

  Error ServeTerminal(HandlerCall call) override { return serve("terminal", std::move(call)); }
  Error ServeFiles(HandlerCall call) override { return serve("files", std::move(call)); }
  Error ServeChrome(HandlerCall call) override { return serve("chrome", std::move(call)); }

 private:
  Error serve(const std::string& kind, HandlerCall call) {
    ++served;
    for (auto& r : call.Prelude) (void)r->Reply(true);
    (void)call.First->Reply(true);
    entered.Set();
    const std::string line = kind + " prelude=" + std::to_string(call.Prelude.size()) + "\n";
    (void)call.Channel->Write(crypto::View(line));
    if (hold) {
      const Context ctx = call.Runtime.Context();
      WaitAny({&ctx, &call.Channel->Closed()}, kovra::internal::DeadlineAfter(20s));
      if (ctx.Done()) startAfterRevoke = call.Runtime.Start([] { return Error(); }) == ErrHandlerRevoked;
    }
    (void)call.Channel->CloseWrite();
    (void)call.Channel->Close();
    if (cleanupFailure) return NewHandlerCleanupError(ScopeFiles, cleanupFailure);
    return Error();
  }
};

Handlers allHandlers(const std::shared_ptr<RecordingHandler>& h) { return Handlers{h, h, h}; }

// A server serving on a loopback listener on its own thread.
struct Served {
  std::shared_ptr<Server> server;
  std::shared_ptr<net::Listener> listener = testing::loopbackListener();
  std::string addr = listener->Addr().String();
  std::future<Result<std::shared_ptr<Session>>> result;
  CancelableContext ctx = WithCancel(Background());

  explicit Served(Config cfg) {
    auto s = Server::New(std::move(cfg));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    server = *s;
  }
  void serve() {
    result = std::async(std::launch::async, [this] { return server->Serve(ctx.Ctx, listener.get()); });
  }
  Result<std::shared_ptr<Session>> get() {
    if (result.wait_for(20s) != std::future_status::ready) return Fail(errors::New("Serve did not return"));
    return result.get();
  }
  ~Served() {
    ctx.Cancel();
    (void)server->Close();
    (void)listener->Close();
    if (result.valid()) result.wait();
  }
};

// ---- admission rules ---------------------------------------------------------

TEST(Admission, StateMachineOverTime) {
  InviteFixture f;
  ManualClock clock(f.issuedAt);
  Config cfg = f.config();
  cfg.Now = [&clock] { return clock.Now(); };
  auto s = Server::New(cfg);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  Server& srv = **s;
  const Time issued = std::chrono::time_point_cast<std::chrono::seconds>(f.issuedAt);

  struct Step {
    Duration at;
    std::function<Error()> op;
    Error want;
    ServerState after;
  } steps[] = {
      {0s, [&] { return srv.CheckAdmissionOpen(); }, ErrNotApproved, ServerState::Waiting},
      {6min, [&] { return srv.Approve(); }, ErrInviteExpired, ServerState::Waiting},
      {-2min, [&] { return srv.Approve(); }, ErrInviteRejected, ServerState::Waiting},
      {-30s, [&] { return srv.Approve(); }, Error(), ServerState::Approved},  // within the issuer's lead
      {0s, [&] { return srv.Approve(); }, ErrAlreadyApproved, ServerState::Approved},
      {1min, [&] { return srv.CheckAdmissionOpen(); }, Error(), ServerState::Approved},
      {5min, [&] { return srv.CheckAdmissionOpen(); }, ErrInviteExpired, ServerState::Approved},
      {0s, [&] { return srv.Close(); }, Error(), ServerState::Closed},
      {0s, [&] { return srv.Close(); }, Error(), ServerState::Closed},
      {0s, [&] { return srv.Approve(); }, ErrServerClosed, ServerState::Closed},
      {0s, [&] { return srv.CheckAdmissionOpen(); }, ErrServerClosed, ServerState::Closed},
  };
  int i = 0;
  for (const Step& st : steps) {
    clock.Set(issued + st.at);
    const Error got = st.op();
    if (st.want) {
      EXPECT_TRUE(errors::Is(got, st.want)) << "step " << i << ": " << got.Message();
    } else {
      EXPECT_FALSE(got) << "step " << i << ": " << got.Message();
    }
    EXPECT_EQ(srv.State(), st.after) << "step " << i;
    ++i;
  }
}

TEST(Admission, OnlyTheInviteKeyAfterApprovalGetsIn) {
  InviteFixture f;
  Served s(f.config());
  ssh::PublicKey rsaLike;  // an unknown or other key type never passes
  const auto op = f.operatorSigner->PublicKey();
  const auto other = ssh::GenerateEd25519Signer()->PublicKey();
  EXPECT_EQ(s.server->PublicKeyCallback({}, op).error(), ErrKeyNotAuthorized);  // not approved yet
  ASSERT_FALSE(s.server->Approve());
  auto granted = s.server->PublicKeyCallback({}, op);
  ASSERT_TRUE(granted.has_value());
  const auto digest = crypto::Sha256(op.Marshal());
  EXPECT_EQ(granted->Extensions.at(std::string(OperatorKeyMarker)),
            hex::Encode(std::span<const std::uint8_t>(digest.data(), digest.size())));
  EXPECT_EQ(s.server->PublicKeyCallback({}, other).error(), ErrKeyNotAuthorized);
  EXPECT_EQ(s.server->PublicKeyCallback({}, rsaLike).error(), ErrKeyNotAuthorized);
}

TEST(Admission, ConnectionBeforeApprovalWaitsThenIsAdmitted) {
  InviteFixture f;
  Served s(f.config());
  s.serve();
  auto client = std::async(std::launch::async, [&] { return testing::dialOperator(s.addr, testing::operatorConfig(f)); });
  // Serve is still waiting for the approval: nothing answers the client.
  EXPECT_EQ(client.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(s.server->State(), ServerState::Waiting);
  ASSERT_FALSE(s.server->Approve());
  auto session = s.get();
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  auto conn = client.get();
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ(s.server->State(), ServerState::Admitted);
  EXPECT_EQ((*conn)->Metadata().ServerVersion, ServerVersion);
  (*session)->Close();
  EXPECT_TRUE((*session)->Wait(kovra::internal::DeadlineAfter(10s)));
  EXPECT_EQ(s.server->State(), ServerState::Closed);
}

TEST(Admission, FailedHandshakesFreeTheSlotAndServeGoesOn) {
  InviteFixture f;
  Config cfg = f.config();
  // Short against the default 10 s, yet long enough for a whole key exchange
  // under Wine on a busy machine (300 ms cut the good operator's handshake
  // there).
  cfg.HandshakeTimeout = 2s;
  Served s(cfg);
  ASSERT_FALSE(s.server->Approve());
  s.serve();

  // A wrong key is refused.
  auto wrong = testing::dialOperator(s.addr, testing::operatorConfig(f, ssh::GenerateEd25519Signer()));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(errors::Is(wrong.error(), ssh::ErrUnableToAuthenticate)) << wrong.error().Message();

  // A client that stays silent is cut after the handshake limit.
  auto silent = net::Dial(Background(), s.addr, 5s);
  ASSERT_TRUE(silent.has_value());
  std::uint8_t buf[256];
  const MonoTime started = std::chrono::steady_clock::now();
  (void)(*silent)->SetReadDeadline(kovra::internal::DeadlineAfter(10s));
  for (;;) {  // the server's banner, then the end of the stream
    auto n = (*silent)->Read(buf);
    if (!n) break;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);  // the limit, not the default

  // And the right operator still gets in.
  auto good = testing::dialOperator(s.addr, testing::operatorConfig(f));
  ASSERT_TRUE(good.has_value()) << good.error().Message();
  auto session = s.get();
  ASSERT_TRUE(session.has_value()) << session.error().Message();
}

TEST(Admission, CloseDuringHandshakeEndsServe) {
  InviteFixture f;
  Served s(f.config());
  ASSERT_FALSE(s.server->Approve());
  s.serve();
  auto silent = net::Dial(Background(), s.addr, 5s);
  ASSERT_TRUE(silent.has_value());
  std::this_thread::sleep_for(200ms);  // let Serve take it into the handshake
  ASSERT_FALSE(s.server->Close());
  auto r = s.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrServerClosed) << r.error().Message();
}

TEST(Admission, InviteExpiringWhileWaitingEndsServe) {
  InviteFixture f;
  std::atomic<bool> late{false};
  Config cfg = f.config();
  cfg.Now = [&] { return SystemClock().Now() + (late ? std::chrono::minutes(10) : Duration::zero()); };
  Served s(cfg);
  ASSERT_FALSE(s.server->Approve());
  s.serve();
  late = true;
  auto c = net::Dial(Background(), s.addr, 5s);  // the next connection finds the invite expired
  ASSERT_TRUE(c.has_value());
  auto r = s.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrInviteExpired) << r.error().Message();
}

// ---- channels ------------------------------------------------------------------

class SessionTest : public ::testing::Test {
 protected:
  void admit(std::vector<Scope> scopes = {ScopeTerminal, ScopeFiles, ScopeChrome}) {
    f.scopes = std::move(scopes);
    served = std::make_unique<Served>(f.config(allHandlers(handler)));
    ASSERT_FALSE(served->server->Approve());
    served->serve();
    auto c = testing::dialOperator(served->addr, testing::operatorConfig(f));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    conn = *c;
    auto s = served->get();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    session = *s;
  }
  void TearDown() override {
    if (conn) (void)conn->Close();
    if (session) {
      session->Close();
      EXPECT_TRUE(session->Wait(kovra::internal::DeadlineAfter(10s)));
    }
  }

  InviteFixture f;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::unique_ptr<Served> served;
  std::shared_ptr<ssh::Connection> conn;
  std::shared_ptr<Session> session;
};

TEST_F(SessionTest, EachKindReachesItsHandlerWithItsPrelude) {
  admit();
  struct Case {
    std::string type;
    Bytes payload;
    int env;
    std::string want;
  } cases[] = {
      {"shell", {}, 0, "terminal prelude=0\n"},
      {"subsystem", sshString("sftp"), 2, "files prelude=2\n"},
      {"subsystem", sshString("kovra-chrome"), 64, "chrome prelude=64\n"},
  };
  for (const Case& c : cases) {
    auto ch = openSession(*conn);
    ASSERT_TRUE(ch.has_value()) << ch.error().Message();
    for (int i = 0; i < c.env; ++i) {
      ssh::Buffer b;
      b.String("LANG");
      b.String("C");
      (void)request(**ch, "env", b.data(), false);
    }
    auto ok = request(**ch, c.type, c.payload);
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
    EXPECT_TRUE(*ok) << c.type;
    EXPECT_EQ(readAll(**ch), c.want);
  }
}

TEST_F(SessionTest, RefusalsByKindScopeAndShape) {
  admit({ScopeFiles});
  struct Case {
    std::string name, type;
    Bytes payload;
  } cases[] = {
      {"shell without the terminal scope", "shell", {}},
      {"chrome without its scope", "subsystem", sshString("kovra-chrome")},
      {"sftp with a byte after the name", "subsystem", [] { auto b = sshString("sftp"); b.push_back(0); return b; }()},
      {"unknown subsystem", "subsystem", sshString("netconf")},
      {"x11 first", "x11-req", {}},
  };
  for (const Case& c : cases) {
    auto ch = openSession(*conn);
    ASSERT_TRUE(ch.has_value()) << c.name;
    auto ok = request(**ch, c.type, c.payload);
    EXPECT_TRUE(!ok.has_value() || !*ok) << c.name;
    EXPECT_EQ(readAll(**ch), "") << c.name;  // closed without a handler
  }
  EXPECT_EQ(handler->served.load(), 0);

  // A 65th "env" refuses the channel.
  auto ch = openSession(*conn);
  ASSERT_TRUE(ch.has_value());
  for (int i = 0; i < 65; ++i) {
    ssh::Buffer b;
    b.String("K");
    b.String("V");
    (void)request(**ch, "env", b.data(), false);
  }
  auto ok = request(**ch, "subsystem", sshString("sftp"));
  EXPECT_TRUE(!ok.has_value() || !*ok);

  // Channels of other types are refused with their own text.
  auto tcp = openSession(*conn, "direct-tcpip");
  ASSERT_FALSE(tcp.has_value());
  const auto* oe = errors::As<ssh::OpenChannelError>(tcp.error());
  ASSERT_NE(oe, nullptr) << tcp.error().Message();
  EXPECT_EQ(oe->Reason, ssh::RejectReason::AdministrativelyProhibited);
  EXPECT_EQ(oe->Description, RejectUnsupportedType);
}

TEST_F(SessionTest, ThreeChannelsAtMostAndOneLiveChannelPerKind) {
  handler->hold = true;
  admit();
  std::vector<std::shared_ptr<ssh::Channel>> open;
  for (int i = 0; i < 3; ++i) {
    auto ch = openSession(*conn);
    ASSERT_TRUE(ch.has_value()) << i;
    open.push_back(*ch);
  }
  auto fourth = openSession(*conn);
  ASSERT_FALSE(fourth.has_value());
  const auto* oe = errors::As<ssh::OpenChannelError>(fourth.error());
  ASSERT_NE(oe, nullptr);
  EXPECT_EQ(oe->Description, RejectChannelLimit);

  // The first is a live terminal; a second terminal is refused.
  ASSERT_TRUE(request(*open[0], "shell").value_or(false));
  auto again = request(*open[1], "shell");
  EXPECT_FALSE(again.value_or(true));
  EXPECT_EQ(readAll(*open[1]), "");
  // Once a slot is free a new channel is accepted, and once the terminal
  // ended a new terminal is classified. The first terminal's retirement
  // follows its channel's close asynchronously, so a shell asked for too
  // early is refused (as it should be) and the operator asks again.
  (void)open[0]->Close();
  bool granted = false;
  for (int i = 0; i < 200 && !granted; ++i) {
    auto ch = openSession(*conn);
    if (ch && request(**ch, "shell").value_or(false)) {
      granted = true;
      break;
    }
    if (ch) (void)(*ch)->Close();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(granted);
}

TEST_F(SessionTest, CloseRevokesTheGateAndEndsHandlers) {
  handler->hold = true;
  admit();
  auto ch = openSession(*conn);
  ASSERT_TRUE(ch.has_value());
  ASSERT_TRUE(request(**ch, "subsystem", sshString("sftp")).value_or(false));
  ASSERT_TRUE(handler->entered.WaitFor(10s));
  session->Close();
  EXPECT_TRUE(session->Ending().IsSet());
  EXPECT_TRUE(session->Done().IsSet());
  EXPECT_TRUE(session->Wait(kovra::internal::DeadlineAfter(10s)));
  EXPECT_TRUE(handler->startAfterRevoke.load());
  EXPECT_FALSE(session->HandlerCleanupFailure());
  EXPECT_TRUE(conn->Done().WaitFor(10s));
}

TEST_F(SessionTest, AHandlerCleanupFailureClosesTheSessionAndStaysRecorded) {
  handler->cleanupFailure = errors::New("2 files still open");
  admit();
  auto ch = openSession(*conn);
  ASSERT_TRUE(ch.has_value());
  // The failure closes the connection at once, raw socket included, so the
  // handler's answer may be cut off on its way out (seen under Wine on a
  // busy machine); the handler having run is what matters here.
  (void)request(**ch, "subsystem", sshString("sftp"));
  ASSERT_TRUE(session->Done().WaitFor(10s));
  EXPECT_EQ(handler->served.load(), 1);
  EXPECT_TRUE(session->Wait(kovra::internal::DeadlineAfter(10s)));
  const Error failure = session->HandlerCleanupFailure();
  ASSERT_TRUE(IsHandlerCleanupError(failure));
  EXPECT_EQ(failure.Message(), "session: files local cleanup failed: 2 files still open");
  EXPECT_TRUE(conn->Done().WaitFor(10s));
}

TEST(PTYPayload, Shapes) {
  auto pty = [](std::string term, std::uint32_t cols, std::uint32_t rows, std::string modes) {
    ssh::Buffer b;
    b.String(term);
    b.U32(cols);
    b.U32(rows);
    b.U32(0);
    b.U32(0);
    b.String(modes);
    return Bytes(b.data().begin(), b.data().end());
  };
  struct Case {
    std::string name;
    Bytes payload;
    bool ok;
  } cases[] = {
      {"typical", pty("xterm-256color", 80, 24, std::string("\x00", 1)), true},
      {"no modes", pty("vt100", 80, 24, ""), true},
      {"one-letter term", pty("x", 1, 1, ""), true},
      {"empty term", pty("", 80, 24, "abc"), false},
      {"zero columns", pty("xterm", 0, 24, ""), false},
      {"zero rows", pty("xterm", 80, 0, ""), false},
      {"term of 65 bytes", pty(std::string(65, 'x'), 80, 24, ""), false},
      {"modes of 1025 bytes", pty("xterm", 80, 24, std::string(1025, '\0')), false},
      {"trailing byte", [&] { auto p = pty("xterm", 80, 24, ""); p.push_back(0); return p; }(), false},
      {"short", Bytes(24, 0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidPTYPayload(c.payload), c.ok) << c.name;
}

}  // namespace
}  // namespace kovra::session
