// The device's relay transport and forwarded listener against a relay
// server of ours: an in-process SSH server on 127.0.0.1 that takes the
// device password, answers "tcpip-forward" and the registration as each
// test scripts it, sends invites and opens "forwarded-tcpip" channels.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "net/tcp.h"
#include "relay/forwarded.h"
#include "relay/protocol.h"
#include "relay/relay.h"
#include "ssh/forward.h"
#include "ssh/messages.h"
#include "ssh/netconn.h"
#include "ssh/server.h"
#include "tests/support/refusing_port.h"

namespace kovra::relay {
namespace {

using namespace std::chrono_literals;

// The server's password callback accepts only this exact string, paired with DeviceUser. Any other
// token fails authentication.
constexpr std::string_view kPassword = "device-password-44-characters-of-base64xxxx=";

std::string text(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
// The view borrows the string's bytes without copying, so the string must outlive it. text(), by
// contrast, copies into a new string.
ByteView view(const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// How the test relay answers a request of one kind.
enum class Answer { Ok, Refuse, Silent };

// Accepts one connection on an ephemeral loopback port in a background thread, runs the server
// handshake, then answers the device's global requests as the public fields say. conn_,
// registrations_, names_, held_ and stopped_ are shared between that thread and the test's calls
// under mu_.
class TestRelay {
 public:
  // Port 0 lets the system pick a free port. The thread starts last because serve() uses
  // listener_.
  explicit TestRelay(std::shared_ptr<const ssh::Signer> host = ssh::GenerateEd25519Signer()) : host_(std::move(host)) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    thread_ = std::thread([this] { serve(); });
  }
  // Stopping in the destructor joins the serve thread before the members it uses are destroyed.
  ~TestRelay() { stop(); }

  // Kills the relay side: the listener and the outer connection.
  void stop() {
    (void)listener_->Close();
    // Closing the outer connection ends the request loop's Pop in serve(), so the join below can
    // return.
    if (auto c = conn()) (void)c->Close();
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      // Requests held unanswered by Answer::Silent get a failure reply here, so nothing on the
      // device side is left waiting on them.
      for (auto& r : held_) (void)r->Reply(false);
      held_.clear();
    }
    if (thread_.joinable()) thread_.join();
  }

  std::string addr() const { return listener_->Addr().String(); }
  const ssh::PublicKey& hostKey() const { return host_->PublicKey(); }

  // These are set by a test before the device sends the matching request. serve() reads them under
  // the lock as each request arrives.
  Answer forward = Answer::Ok;
  Bytes forwardReply = ssh::EncodeForwardPort(40123);
  Answer registration = Answer::Ok;

  std::shared_ptr<ssh::Connection> conn() {
    std::lock_guard lock(mu_);
    return conn_;
  }
  std::vector<RegisterRequest> registrations() {
    std::lock_guard lock(mu_);
    return registrations_;
  }
  std::vector<std::string> requestNames() {
    std::lock_guard lock(mu_);
    return names_;
  }

  // The server side of the handshake may still be storing its connection
  // when the device's dial has already returned: wait for it, boundedly.
  std::shared_ptr<ssh::Connection> serverConn() {
    // Polls every 5 ms for up to 5 s. A null result is turned into an error by invite() and
    // openForwarded().
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      if (auto c = conn()) return c;
      if (std::chrono::steady_clock::now() > until) return nullptr;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Sends the invite as a global request from relay to device with want-reply set, so the returned
  // reply carries the device's decision.
  Result<ssh::GlobalReply> invite(const std::string& payload) {
    auto c = serverConn();
    if (!c) return Fail(errors::New("test relay: no connection"));
    return c->SendRequest(WithTimeout(Background(), 5s).Ctx, RequestInvite, true, view(payload));
  }
  Result<std::shared_ptr<ssh::Channel>> openForwarded(std::string connected, std::uint32_t port,
                                                      std::string origin = "203.0.113.9") {
    // The channel names the connected host and port, which must match the approved listener, plus
    // the originator and a fixed originator port of 50000. The latter is why remote addresses end
    // in ":50000".
    ssh::ForwardedTcpipMsg m{std::move(connected), port, std::move(origin), 50000};
    auto c = serverConn();
    if (!c) return Fail(errors::New("test relay: no connection"));
    return ssh::OpenForwardedTcpip(WithTimeout(Background(), 5s).Ctx, *c, m);
  }

 private:
  void serve() {
    // Only one connection is ever accepted, so each test needing a second dial builds a new
    // TestRelay.
    auto raw = listener_->Accept(Context());
    if (!raw) return;
    ssh::ServerConfig cfg;
    cfg.HostKey = host_;
    cfg.PasswordCallback = [](const ssh::ConnMetadata& meta, std::string_view pw) -> Result<ssh::Permissions> {
      if (meta.User != DeviceUser || pw != kPassword) return Fail(errors::New("denied"));
      return ssh::Permissions{};
    };
    auto conn = ssh::ServerHandshake(std::shared_ptr<net::Conn>(std::move(*raw)), cfg, WithTimeout(Background(), 10s).Ctx);
    if (!conn) return;
    {
      std::lock_guard lock(mu_);
      conn_ = *conn;
      // If stop() ran before the handshake finished, it found no connection to close. Checking
      // stopped_ under the same lock closes that gap.
      if (stopped_) (void)conn_->Close();
    }
    for (;;) {
      // Pop fails once the connection is closed, which ends the thread.
      auto req = (*conn)->GlobalRequests().Pop(Context());
      if (!req) return;
      auto r = std::move(*req);
      // Requests of any type other than forward and register are refused.
      Answer a = Answer::Refuse;
      Bytes reply;
      {
        std::lock_guard lock(mu_);
        // Names are recorded before answering, silent requests included, so requestNames() shows
        // everything the device sent.
        names_.push_back(r->Type());
        if (r->Type() == ssh::RequestTcpipForward) {
          a = forward;
          reply = forwardReply;
        } else if (r->Type() == RequestRegister) {
          a = registration;
          // Only payloads that decode are recorded, so registrations() holds just what a relay
          // could read.
          if (auto d = DecodeRegisterRequest(text(r->Payload()))) registrations_.push_back(*d);
        }
        // A silent request is parked in held_ and skipped by continue, so it gets no reply until
        // stop() refuses it.
        if (a == Answer::Silent) {
          held_.push_back(r);
          continue;
        }
      }
      (void)r->Reply(a == Answer::Ok, a == Answer::Ok ? ByteView(reply) : ByteView());
    }
  }

  std::shared_ptr<const ssh::Signer> host_;
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::shared_ptr<ssh::Connection> conn_;
  std::vector<RegisterRequest> registrations_;
  std::vector<std::string> names_;
  std::vector<ssh::RequestPtr> held_;
  bool stopped_ = false;
};

Identity testIdentity() {
  // The pairing code, name and nonce (32 bytes of 7) are fixed, which the registration checks rely
  // on. The host key is newly generated on each call.
  return Identity{"042133", "DESKTOP-7Q2", Bytes(32, 7), ssh::AuthorizedKeyLine(ssh::GenerateEd25519Signer()->PublicKey())};
}

Endpoint testConfig(const TestRelay& relay) {
  Endpoint cfg;
  cfg.RelayAddress = relay.addr();
  cfg.DeviceToken = std::string(kPassword);
  cfg.RelayHostKey = relay.hostKey();
  return cfg;
}

Context within(Duration d) { return WithTimeout(Background(), d).Ctx; }

std::shared_ptr<Relay> dialed(TestRelay&, Endpoint cfg) {
  // Builds the relay and dials with a 10 s limit, recording any failure of either step as a test
  // failure.
  auto relay = Relay::New(testIdentity(), std::move(cfg));
  EXPECT_TRUE(relay) << relay.error().Message();
  Error err = (*relay)->Dial(within(10s));
  EXPECT_FALSE(err) << err.Message();
  return *relay;
}

TEST(Relay, RegistersWithAndWithoutConsentAndForwards) {
  TestRelay server;
  auto relay = dialed(server, testConfig(server));
  EXPECT_TRUE(relay->Connected());
  // A second Dial on a dialed relay fails with ErrAlreadyDialed rather than opening a new
  // connection.
  EXPECT_TRUE(errors::Is(relay->Dial(within(1s)), ErrAlreadyDialed));

  ASSERT_FALSE(relay->Forward(within(5s)));
  EXPECT_EQ(relay->ForwardAddress(), "127.0.0.1:40123");
  ASSERT_FALSE(relay->Register(within(5s), false));
  // Registrations reach the server in order: first without consent, then with it.
  ASSERT_FALSE(relay->Register(within(5s), true));
  auto regs = server.registrations();
  ASSERT_EQ(regs.size(), 2u);
  const Identity id = testIdentity();
  EXPECT_EQ(regs[0].Code, "042133");
  EXPECT_EQ(regs[0].Name, "DESKTOP-7Q2");
  EXPECT_FALSE(regs[0].Consent);
  EXPECT_TRUE(regs[1].Consent);
  EXPECT_EQ(regs[1].Nonce, EncodeNonce(Bytes(32, 7)));
  EXPECT_TRUE(regs[1].HostKey.starts_with("ssh-ed25519 "));

  server.registration = Answer::Refuse;
  Error denied = relay->Register(within(5s), true);
  // A plain refusal from the relay maps to exactly ErrRegistrationDenied.
  EXPECT_EQ(denied, ErrRegistrationDenied);

  ASSERT_FALSE(relay->Close(within(5s)));
  // After Close, Done is set and Connected is false. A second Close hands back the first result,
  // and Register fails with ErrNotConnected.
  EXPECT_TRUE(relay->Done().IsSet());
  EXPECT_FALSE(relay->Connected());
  EXPECT_FALSE(relay->Close(within(5s)));  // the first result again
  EXPECT_TRUE(errors::Is(relay->Register(within(1s), false), ErrNotConnected));
}

TEST(Relay, ForwardReplies) {
  struct Case {
    const char* name;
    Answer answer;
    Bytes reply;
    Error want;
    std::string text;
  };
  // Worked cases: {0,1} is 2 bytes, not the 4 a port needs. {0,1,0,0} is 65536, above 65535.
  // {0,0,0x1f,0x90} is 0x1f90, i.e. 31*256+144 = 8080. Each failure leaves ForwardAddress empty.
  const std::vector<Case> cases = {
      {"2 bytes", Answer::Ok, Bytes{0, 1}, ErrForwardReply, "remote: relay returned a malformed forwarded port: reply length 2"},
      {"port 0", Answer::Ok, Bytes{0, 0, 0, 0}, ErrForwardReply, "remote: relay returned a malformed forwarded port: port 0"},
      {"port 65536", Answer::Ok, Bytes{0, 1, 0, 0}, ErrForwardReply, ""},
      {"refused", Answer::Refuse, {}, ErrForwardDenied, "remote: relay denied the forwarded listener"},
      {"port 8080", Answer::Ok, Bytes{0, 0, 0x1f, 0x90}, Error(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own server, since a TestRelay accepts only one connection.
    TestRelay server;
    server.forward = c.answer;
    server.forwardReply = c.reply;
    auto relay = dialed(server, testConfig(server));
    Error err = relay->Forward(within(5s));
    if (!c.want) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(relay->ForwardAddress(), "127.0.0.1:8080");
      continue;
    }
    EXPECT_TRUE(errors::Is(err, c.want)) << err.Message();
    if (!c.text.empty()) {
      EXPECT_EQ(err.Message(), c.text);
    }
    EXPECT_EQ(relay->ForwardAddress(), "");
  }
}

TEST(Relay, DialFailuresMapToTheirSentinels) {
  {
    TestRelay server;
    Endpoint cfg = testConfig(server);
    // A key the server does not hold is pinned, so host key verification fails. Even after that
    // failed dial, a second Dial gets ErrAlreadyDialed, so a Relay dials at most once.
    cfg.RelayHostKey = ssh::GenerateEd25519Signer()->PublicKey();
    auto relay = Relay::New(testIdentity(), cfg);
    ASSERT_TRUE(relay);
    Error err = (*relay)->Dial(within(10s));
    EXPECT_TRUE(errors::Is(err, ErrRelayHostKey)) << err.Message();
    EXPECT_NE(err.Message().find("remote: pinned relay host key: marshaled key differs from the pinned key"),
              std::string::npos)
        << err.Message();
    EXPECT_TRUE(errors::Is((*relay)->Dial(within(1s)), ErrAlreadyDialed));
  }
  {
    TestRelay server;
    Endpoint cfg = testConfig(server);
    // The server's callback rejects this token, and the device maps the rejection to ErrRelayAuth.
    cfg.DeviceToken = "wrong password";
    auto relay = Relay::New(testIdentity(), cfg);
    ASSERT_TRUE(relay);
    Error err = (*relay)->Dial(within(10s));
    EXPECT_TRUE(errors::Is(err, ErrRelayAuth)) << err.Message();
  }
  {
    const testsupport::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const std::string addr = refusing.address();
    TestRelay server;
    Endpoint cfg = testConfig(server);
    cfg.RelayAddress = addr;  // nobody listens there
    auto relay = Relay::New(testIdentity(), cfg);
    ASSERT_TRUE(relay);
    Error err = (*relay)->Dial(within(10s));
    EXPECT_TRUE(errors::Is(err, ErrRelayUnreachable)) << err.Message();
    // The message starts with the address, then ": " and the underlying cause.
    EXPECT_TRUE(err.Message().starts_with("remote: relay is unreachable: " + addr + ": ")) << err.Message();
  }
  {
    // A peer that accepts TCP and never speaks: the handshake limit ends it.
    auto l = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    TestRelay server;
    Endpoint cfg = testConfig(server);
    cfg.RelayAddress = (*l)->Addr().String();
    // The listener l accepts at the TCP level but never runs a handshake. The 300 ms limit, not
    // the 10 s context, must end the dial, hence the 5 s bound below.
    cfg.HandshakeTimeout = 300ms;
    auto relay = Relay::New(testIdentity(), cfg);
    ASSERT_TRUE(relay);
    const auto start = std::chrono::steady_clock::now();
    Error err = (*relay)->Dial(within(10s));
    EXPECT_TRUE(errors::Is(err, ErrRelayUnreachable)) << err.Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// A dial that the caller's context ends is still an unreachable relay (the
// user's problem text depends on it), and still the caller's cancellation.
TEST(Relay, ADialEndedByTheContextIsUnreachable) {
  TestRelay server;
  for (const bool deadline : {false, true}) {
    auto relay = Relay::New(testIdentity(), testConfig(server));
    ASSERT_TRUE(relay);
    // Covers both an already expired deadline and an explicit cancel. The error must wrap
    // ErrRelayUnreachable and also the context's own error.
    auto c = deadline ? WithTimeout(Background(), Duration::zero()) : WithCancel(Background());
    c.Cancel();
    const Error err = (*relay)->Dial(c.Ctx);
    EXPECT_TRUE(errors::Is(err, ErrRelayUnreachable)) << err.Message();
    EXPECT_TRUE(errors::Is(err, deadline ? context::ErrDeadlineExceeded : context::ErrCanceled)) << err.Message();
    EXPECT_TRUE(err.Message().starts_with("remote: relay is unreachable: " + server.addr() + ": ")) << err.Message();
  }
}

TEST(Relay, NewRefusesBadConfigAndIdentity) {
  TestRelay server;
  Endpoint cfg = testConfig(server);
  Identity id = testIdentity();
  // A two-digit code fails the identity check. The second call uses a valid identity, so the empty
  // token fails the endpoint check instead.
  id.PairingCode = "12";
  auto r1 = Relay::New(id, cfg);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), ErrPairingCodeForm);
  cfg.DeviceToken.clear();
  auto r2 = Relay::New(testIdentity(), cfg);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(errors::Is(r2.error(), ErrEndpointIncomplete));
}

TEST(Relay, AnUnansweredRequestCostsTheConnection) {
  TestRelay server;
  server.registration = Answer::Silent;
  Endpoint cfg = testConfig(server);
  // The relay never answers the registration, so the 300 ms request limit ends the wait even
  // though the caller allows 10 s. The device then gives up the whole connection, which sets Done.
  cfg.RequestTimeout = 300ms;
  auto relay = dialed(server, cfg);
  Error err = relay->Register(within(10s), false);
  EXPECT_TRUE(errors::Is(err, ErrRegistrationDenied)) << err.Message();
  EXPECT_EQ(err.Message(), "remote: relay denied device registration: context deadline exceeded");
  // Only the register request reached the server: the device sent nothing else after the timeout.
  EXPECT_TRUE(server.requestNames() == std::vector<std::string>{std::string(RequestRegister)});
  ASSERT_TRUE(relay->Done().WaitFor(5s));
  EXPECT_FALSE(relay->Connected());
  EXPECT_FALSE(relay->Close(within(5s)));
}

TEST(Relay, InvitesGoToTheHandlerOnTheRequestLoop) {
  TestRelay server;
  auto relay = dialed(server, testConfig(server));
  // Before a handler is set every invite is refused.
  auto early = server.invite(R"({"invite":"t","host_key":"k"})");
  // With no handler set, the invite is answered with failure rather than left pending.
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->Ok);

  std::vector<std::string> seen;
  relay->SetInviteHandler([&](const std::string& payload) {
    seen.push_back(payload);
    // The handler accepts payloads containing "good". An accepted invite is answered with an empty
    // payload.
    return InviteDecision{payload.find("good") != std::string::npos, errors::New("not sent")};
  });
  auto yes = server.invite(R"({"invite":"good","host_key":"k"})");
  auto no = server.invite("bare-token");
  ASSERT_TRUE(yes && no);
  EXPECT_TRUE(yes->Ok);
  EXPECT_TRUE(yes->Payload.empty());
  EXPECT_FALSE(no->Ok);
  // The handler sees raw payloads, the bare token included, in the order they were sent.
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"invite":"good","host_key":"k"})", "bare-token"}));
  // Other requests from the relay are refused.
  auto other = server.serverConn()->SendRequest(within(5s), "other@kovra-help", true);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Ok);
  ASSERT_FALSE(relay->Close(within(5s)));
}

// The relay's keep-alive gets success, answered by the connection itself:
// an invite held on the request loop does not keep it from its answer (which
// follows the invite's, as replies keep the order of the requests).
TEST(Relay, KeepalivesAreAnsweredWithSuccessEvenDuringAnInvite) {
  TestRelay server;
  auto relay = dialed(server, testConfig(server));
  auto idle = server.serverConn()->SendRequest(within(5s), ssh::RequestKeepalive, true);
  ASSERT_TRUE(idle) << idle.error().Message();
  EXPECT_TRUE(idle->Ok);

  // The handler blocks on release, and inHandler confirms the invite is held before the keepalive
  // is sent. Both replies are checked only after the handler is let go.
  Signal inHandler, release;
  relay->SetInviteHandler([&](const std::string&) {
    inHandler.Set();
    (void)release.WaitFor(10s);
    return InviteDecision{true, Error()};
  });
  Result<ssh::GlobalReply> invited = Fail(errors::New("not sent"));
  // invited is written on the relayLoop thread and read only after join(). The same holds for
  // alive and prober.
  std::thread relayLoop([&] { invited = server.invite(R"({"invite":"t","host_key":"k"})"); });
  ASSERT_TRUE(inHandler.WaitFor(5s));
  Result<ssh::GlobalReply> alive = Fail(errors::New("not sent"));
  std::thread prober([&] { alive = server.serverConn()->SendRequest(within(5s), ssh::RequestKeepalive, true); });
  release.Set();
  relayLoop.join();
  prober.join();
  ASSERT_TRUE(invited && alive);
  EXPECT_TRUE(invited->Ok);
  EXPECT_TRUE(alive->Ok);
  ASSERT_FALSE(relay->Close(within(5s)));
}

TEST(Relay, ForwardedChannelsReachTheSink) {
  TestRelay server;
  auto relay = dialed(server, testConfig(server));
  ASSERT_FALSE(relay->Forward(within(5s)));

  // No sink yet: refused as not approved.
  auto early = server.openForwarded("127.0.0.1", 40123);
  ASSERT_FALSE(early);
  auto* open = errors::As<ssh::OpenChannelError>(early.error());
  ASSERT_NE(open, nullptr) << early.error().Message();
  EXPECT_EQ(open->Reason, ssh::RejectReason::AdministrativelyProhibited);
  EXPECT_EQ(open->Description, "session is not approved");

  auto listener = ForwardedListener::New(relay->ForwardAddress());
  ASSERT_TRUE(listener);
  relay->SetForwardSink(*listener);

  for (auto [host, port] : std::vector<std::pair<std::string, std::uint32_t>>{{"127.0.0.1", 40124},
                                                                              {"::ffff:127.0.0.1", 40123}}) {
    auto wrong = server.openForwarded(host, port);
    ASSERT_FALSE(wrong);
    auto* e = errors::As<ssh::OpenChannelError>(wrong.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Description, "forwarded channel is not for the approved listener");
  }

  auto ch = server.openForwarded("127.0.0.1", 40123, "198.51.100.7");
  ASSERT_TRUE(ch) << ch.error().Message();
  auto conn = (*listener)->Accept(within(5s));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->LocalAddr().String(), "127.0.0.1:40123");
  EXPECT_EQ((*conn)->RemoteAddr().String(), "198.51.100.7:50000");
  const std::string hello = "hello inner server";
  // Bytes written on the relay's channel must arrive whole on the accepted connection.
  ASSERT_FALSE((*ch)->Write(view(hello)));
  std::string got(hello.size(), '\0');
  ASSERT_FALSE(io::ReadFull(**conn, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, hello);
  // An originator by name is still a TCP endpoint.
  auto named = server.openForwarded("127.0.0.1", 40123, "operator-gw.example");
  ASSERT_TRUE(named) << named.error().Message();
  auto namedConn = (*listener)->Accept(within(5s));
  ASSERT_TRUE(namedConn) << namedConn.error().Message();
  EXPECT_EQ((*namedConn)->RemoteAddr().Network(), "tcp");
  EXPECT_EQ((*namedConn)->RemoteAddr().String(), "operator-gw.example:50000");
  EXPECT_EQ((*namedConn)->LocalAddr().Network(), "tcp");
  ASSERT_FALSE((*namedConn)->Close());
  // Requests on the forwarded channel are refused, not left hanging.
  auto asked = (*ch)->SendRequest(within(5s), "env", true);
  ASSERT_TRUE(asked);
  EXPECT_FALSE(*asked);
  ASSERT_FALSE((*conn)->Close());
  ASSERT_FALSE(relay->Close(within(5s)));
}

TEST(Relay, RelayKilledMidSessionSetsDone) {
  auto server = std::make_unique<TestRelay>();
  auto relay = dialed(*server, testConfig(*server));
  ASSERT_FALSE(relay->Register(within(5s), true));
  // Stopping closes the outer connection mid-session. Done must then fire and WaitErr report an
  // error. Depending on timing, a later Register sees either ErrNotConnected or a denial.
  server->stop();
  ASSERT_TRUE(relay->Done().WaitFor(5s));
  EXPECT_FALSE(relay->Connected());
  EXPECT_TRUE(relay->WaitErr());
  EXPECT_TRUE(errors::Is(relay->Register(within(1s), false), ErrNotConnected) ||
              errors::Is(relay->Register(within(1s), false), ErrRegistrationDenied));
  EXPECT_FALSE(relay->Close(within(5s)));
}

TEST(Relay, CloseWaitsForADialInProgress) {
  // A peer that accepts TCP and never speaks keeps the dial in its handshake.
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  TestRelay server;
  Endpoint cfg = testConfig(server);
  cfg.RelayAddress = (*l)->Addr().String();
  cfg.HandshakeTimeout = 500ms;
  auto relay = Relay::New(testIdentity(), cfg);
  ASSERT_TRUE(relay);
  const auto start = std::chrono::steady_clock::now();
  Error dialErr;
  std::thread dialer([&] { dialErr = (*relay)->Dial(within(10s)); });
  // The pause lets the dialer thread enter its handshake before Close is called.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE((*relay)->Close(within(5s)));
  // Close took the dial mutex only once the handshake limit ended the dial.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
  dialer.join();
  EXPECT_TRUE(errors::Is(dialErr, ErrRelayUnreachable)) << dialErr.Message();
}

// ---- Forwarded listener on its own ------------------------------------------

TEST(ForwardedListener, AddressRules) {
  // The refused addresses are: a host name, IPv6 loopback, port 0, another loopback address, no
  // port, and port 70000, which is above 65535.
  for (const char* bad : {"localhost:22", "[::1]:22", "127.0.0.1:0", "127.0.0.2:22", "127.0.0.1", "127.0.0.1:70000"}) {
    auto l = ForwardedListener::New(bad);
    EXPECT_FALSE(l) << bad;
  }
  // A port with a leading zero is accepted and normalised to 22.
  auto ok = ForwardedListener::New("127.0.0.1:022");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->Addr().String(), "127.0.0.1:22");
  // An originator with a newline, or one of 257 bytes, becomes "unknown". A plain address passes
  // unchanged.
  EXPECT_EQ(SanitizeOriginator("a\nb"), "unknown");
  EXPECT_EQ(SanitizeOriginator(std::string(257, 'a')), "unknown");
  EXPECT_EQ(SanitizeOriginator("10.0.0.1"), "10.0.0.1");
}

TEST(ForwardedListener, BacklogAndClose) {
  TestRelay server;
  auto relay = dialed(server, testConfig(server));
  ASSERT_FALSE(relay->Forward(within(5s)));
  auto listener = ForwardedListener::New(relay->ForwardAddress());
  ASSERT_TRUE(listener);
  relay->SetForwardSink(*listener);

  std::vector<std::shared_ptr<ssh::Channel>> chans;
  for (int i = 0; i < 5; ++i) {
    // The first originator contains CR LF, so it later shows as "unknown" in RemoteAddr.
    auto ch = server.openForwarded("127.0.0.1", 40123, i == 0 ? "bad\r\nhost" : "198.51.100.7");
    ASSERT_TRUE(ch) << ch.error().Message();  // taken channels are accepted, even the fifth
    chans.push_back(*ch);
  }
  // The fifth was closed at once.
  ASSERT_TRUE(chans[4]->Closed().WaitFor(5s));
  EXPECT_FALSE(chans[0]->Closed().IsSet());
  auto first = (*listener)->Accept(within(5s));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->RemoteAddr().String(), "unknown:50000");
  // Deadlines work on the channel as on a socket.
  EXPECT_FALSE((*first)->SetReadDeadline(std::chrono::steady_clock::now()));

  EXPECT_FALSE((*listener)->Close());
  // Closing the listener closes channels that were queued but never accepted, here 1 to 3.
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(chans[i]->Closed().WaitFor(5s)) << i;
  auto after = (*listener)->Accept(within(1s));
  ASSERT_FALSE(after);
  // Accept after Close fails with exactly ErrForwardedListenerClosed.
  EXPECT_EQ(after.error(), ErrForwardedListenerClosed);
  auto late = server.openForwarded("127.0.0.1", 40123);
  // An open after Close still succeeds at the SSH level, and the channel is then closed at once.
  ASSERT_TRUE(late);  // accepted, then closed
  EXPECT_TRUE((*late)->Closed().WaitFor(5s));
  EXPECT_FALSE(chans[0]->Closed().IsSet());  // the delivered one lives on
  (void)(*first)->Close();
  ASSERT_FALSE(relay->Close(within(5s)));
}

}  // namespace
}  // namespace kovra::relay
