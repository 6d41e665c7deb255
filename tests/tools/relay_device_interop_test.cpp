// The device's own relay side (relay::Relay, relay::ForwardedListener)
// against the real kovra-relay binary, with OpenSSH as the operator: the
// registration as operators see it, invites reaching the device's handler and
// its answer reaching the operator, a forwarded stream reaching the listener
// byte for byte, the whole product path (ssh -J -> kovra-relay -> Relay ->
// ForwardedListener -> session::Server + attended::Controller), the dial
// failures' identities, and the relay dying under a live session.
//
// A relay that stops answering requests cannot be made with kovra-relay; the
// in-process relay of tests/remote covers that the request limit costs the
// outer connection.
#include <gtest/gtest.h>
#include <signal.h>

#include "attended/attended.h"
#include "base/strings.h"
#include "remote/config.h"
#include "remote/service.h"
#include "relay/forwarded.h"
#include "relay/protocol.h"
#include "relay/relay.h"
#include "session/server.h"
#include "tests/tools/relay_peer.h"

namespace kovra::relaytest {
namespace {

constexpr const char* kRelay = KOVRA_RELAY_TOOL;

std::string sha256Line(ByteView data) {
  crypto::Hasher h(crypto::HashAlgo::Sha256);
  h.Update(data);
  return "sha256 " + hex::Encode(h.Finish()) + " " + std::to_string(data.size()) + "\n";
}

// The terminal handler of the device's inner server in these tests: "exec
// hash" answers with the hash of standard input; "exec hold" keeps the
// channel until the session is revoked or the channel closes.
class TestTerminal final : public session::TerminalHandler {
 public:
  Signal holding;
  std::atomic<int> calls{0};

  Error ServeTerminal(session::HandlerCall call) override {
    ++calls;
    for (auto& r : call.Prelude) (void)r->Reply(false);
    auto exec = call.First->Type() == ssh::RequestExec ? ssh::ExecMsg::Decode(call.First->Payload())
                                                        : Result<ssh::ExecMsg>(Fail(errors::New("test: not exec")));
    const std::string command = exec ? exec->Command : "";
    const bool known = command == "hash" || command == "hold";
    (void)call.First->Reply(known);
    if (!known) {
      (void)call.Channel->Close();
      return Error();
    }
    if (command == "hold") {
      holding.Set();
      const Context ctx = call.Runtime.Context();
      WaitAny({&ctx, &call.Channel->Closed()}, kovra::internal::DeadlineAfter(60s));
      (void)call.Channel->Close();
      return Error();
    }
    crypto::Hasher h(crypto::HashAlgo::Sha256);
    std::uint64_t total = 0;
    std::vector<std::uint8_t> buf(64 * 1024);
    while (auto n = call.Channel->Read(buf)) {
      h.Update(ByteView(buf.data(), *n));
      total += *n;
    }
    (void)call.Channel->Write(ssh::View("sha256 " + hex::Encode(h.Finish()) + " " + std::to_string(total) + "\n"));
    ssh::Buffer status(4);
    status.U32(0);
    (void)call.Channel->SendRequest(bounded(5s), ssh::RequestExitStatus, false, status.data());
    (void)call.Channel->CloseWrite();
    (void)call.Channel->Close();
    return Error();
  }
};

// The device as the product builds it: a Relay from the build settings'
// parser, the forwarded listener as its sink, and an invite handler that
// verifies the invite by making the inner session server for it (the user's
// answer is `userAccepts`).
struct ProductDevice {
  const RelayProcess& relayProc;
  std::shared_ptr<const ssh::Signer> host = remote::NewInnerHostSigner().value();
  relay::Identity id;
  remote::Config cfg;
  std::shared_ptr<relay::Relay> relay;
  std::shared_ptr<relay::ForwardedListener> listener;
  std::shared_ptr<TestTerminal> terminal = std::make_shared<TestTerminal>();
  std::atomic<bool> userAccepts{true};
  std::atomic<int> invites{0};

  std::mutex mu;
  std::shared_ptr<session::Server> server;  // guarded by mu
  Error inviteErr;                          // guarded by mu
  std::unique_ptr<attended::Controller> ctl;

  ProductDevice(const RelayProcess& p, std::string code, std::string name = "OFFICE-PC")
      : relayProc(p),
        id{std::move(code), std::move(name), crypto::RandomBytes(32), ssh::AuthorizedKeyLine(host->PublicKey())} {
    auto c = remote::BuildConfigFromValues(p.address(), p.password, hex::Encode(std::span<const std::uint8_t>(p.issuer.Pub)),
                                           p.hostKeyLine);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (c) cfg = *c;
    cfg.DialTimeout = 5s;
    cfg.HandshakeTimeout = 10s;
    cfg.RequestTimeout = 5s;
  }
  ~ProductDevice() {
    if (ctl) {
      EXPECT_FALSE(ctl->Disconnect(bounded(20s)));
    }
    if (relay) {
      EXPECT_FALSE(relay->Close(bounded(10s)));
    }
  }

  Error dial() {
    auto r = relay::Relay::New(id, cfg.Endpoint());
    if (!r) return r.error();
    relay = *r;
    relay->SetInviteHandler([this](const std::string& payload) { return onInvite(payload); });
    return relay->Dial(bounded(15s));
  }
  // Dial, forward, sink and registration, as a launch does them.
  Error up(bool consent) {
    if (Error err = dial()) return err;
    if (Error err = relay->Forward(bounded(10s))) return err;
    auto l = relay::ForwardedListener::New(relay->ForwardAddress());
    if (!l) return l.error();
    listener = *l;
    relay->SetForwardSink(listener);
    return relay->Register(bounded(10s), consent);
  }

  relay::InviteDecision onInvite(const std::string& payload) {
    ++invites;
    auto decline = [&](Error err) {
      std::lock_guard lk(mu);
      inviteErr = err;
      return relay::InviteDecision{false, err};
    };
    auto req = relay::DecodeInviteRequest(payload);
    if (!req) return decline(req.error());
    if (req->HostKey != id.HostPublicKey) return decline(errors::New("test: the relay holds another inner host key"));
    session::Config sc;
    sc.Issuer = cfg.Issuer;
    sc.Invite = req->Invite;
    sc.DeviceNonce = id.DeviceNonce;
    sc.HostSigner = host;
    sc.Handlers = session::Handlers{terminal, nullptr, nullptr};
    auto srv = session::Server::New(std::move(sc));
    if (!srv) return decline(srv.error());
    if (!userAccepts) return decline(errors::New("test: the user declined"));
    std::lock_guard lk(mu);
    server = *srv;
    inviteErr = Error();
    return relay::InviteDecision{true, Error()};
  }

  // The user approves: the controller serves on the forwarded listener.
  void approve() {
    std::shared_ptr<session::Server> srv;
    {
      std::lock_guard lk(mu);
      srv = server;
    }
    ASSERT_TRUE(srv);
    auto c = attended::Controller::New(srv);
    ASSERT_TRUE(c.has_value());
    ctl = std::move(*c);
    ASSERT_FALSE(ctl->Approve(bounded(5s), listener));
  }
};

// `connect CODE` as alice; on success the device's known_hosts line is
// added for the operator.
ssh::interop::ProcessResult connectAs(const RelayProcess& relay, const std::string& code) {
  auto r = relay.command("alice", "connect " + code);
  const std::string known = lineStarting(r.out, "kovra-" + code + " ssh-ed25519");
  if (!known.empty()) relay.dir.write("known_hosts", relay.dir.read("known_hosts") + known + "\n");
  return r;
}

TEST(RelayDeviceInterop, RegistrationWithAndWithoutConsent) {
  TempDir dir;
  RelayProcess relay(dir, kRelay, {"alice"});
  ProductDevice device(relay, "271828", "RECEPTION-PC");
  ASSERT_FALSE(device.up(false)) << relay.log();
  EXPECT_TRUE(device.relay->Connected());
  EXPECT_TRUE(device.relay->ForwardAddress().starts_with("127.0.0.1:")) << device.relay->ForwardAddress();

  auto hidden = relay.command("alice", "devices");
  ASSERT_EQ(hidden.exitCode, 0) << hidden.err;
  EXPECT_FALSE(contains(hidden.out, "271828")) << hidden.out;
  auto refused = relay.command("alice", "connect 271828");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(contains(refused.err, "device 271828 has not consented to support")) << refused.err;
  EXPECT_EQ(device.invites.load(), 0);

  // Consent given on the same connection.
  ASSERT_FALSE(device.relay->Register(bounded(10s), true));
  auto listed = relay.command("alice", "devices");
  EXPECT_TRUE(contains(listed.out, "271828")) << listed.out;
  EXPECT_TRUE(contains(listed.out, "RECEPTION-PC")) << listed.out;

  // A second launch with the same code is refused with its own identity,
  // and its outer connection keeps working.
  ProductDevice twin(relay, "271828");
  const Error taken = twin.up(true);
  EXPECT_TRUE(errors::Is(taken, relay::ErrRegistrationDenied)) << taken.Message();
  EXPECT_TRUE(twin.relay->Connected());

  // A device that closes is forgotten.
  EXPECT_FALSE(device.relay->Close(bounded(10s)));
  EXPECT_TRUE(device.relay->Done().IsSet());
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !contains(relay.command("alice", "devices").out, "271828");
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);

  // Its code stays held for its launch: another launch is refused, and the
  // user sees the registration problem; the same launch, reconnecting,
  // takes the code back at once.
  const Error held = twin.relay->Register(bounded(10s), true);
  EXPECT_TRUE(errors::Is(held, relay::ErrRegistrationDenied)) << held.Message();
  EXPECT_EQ(remote::ProblemFor(held), remote::ProblemRegistration);
  ProductDevice again(relay, "271828", "RECEPTION-PC");
  again.host = device.host;
  again.id = device.id;
  ASSERT_FALSE(again.up(true)) << relay.log();
  EXPECT_TRUE(contains(relay.command("alice", "devices").out, "271828"));
}

TEST(RelayDeviceInterop, InvitesReachTheHandlerAndTheOperatorSeesTheAnswer) {
  TempDir dir;
  RelayProcess relay(dir, kRelay, {"alice"});
  ProductDevice device(relay, "161803");
  ASSERT_FALSE(device.up(true)) << relay.log();

  // The user says no.
  device.userAccepts = false;
  auto no = connectAs(relay, "161803");
  EXPECT_EQ(no.exitCode, 1);
  EXPECT_TRUE(contains(no.err, "device 161803 declined the invite")) << no.err;
  EXPECT_EQ(device.invites.load(), 1);

  // A token signed for another launch fails the device's own verification.
  device.userAccepts = true;
  session::Claims claims;
  claims.InviteID = "elsewhere-1";
  claims.DeviceNonce = crypto::RandomBytes(32);
  claims.OperatorName = "alice";
  claims.OperatorSSHKey = std::string(strings::TrimSpace(dir.read("alice.pub")));
  claims.Scopes = {session::ScopeTerminal};
  claims.IssuedAt = std::chrono::floor<std::chrono::seconds>(SystemClock().Now());
  claims.ExpiresAt = claims.IssuedAt + 300s;
  auto token = session::SignInvite(relay.issuer.Priv, claims);
  ASSERT_TRUE(token.has_value());
  dir.write("token", *token + "\n");
  auto foreign = relay.command("alice", "invite 161803", dir.file("token"));
  EXPECT_EQ(foreign.exitCode, 1);
  EXPECT_TRUE(contains(foreign.err, "device 161803 declined the invite")) << foreign.err;
  EXPECT_EQ(device.invites.load(), 2);
  {
    std::lock_guard lk(device.mu);
    EXPECT_TRUE(device.inviteErr) << "a foreign launch's invite was taken";
    EXPECT_FALSE(device.server);
  }

  // The relay's own invite is verified and accepted; the operator is told
  // how to reach the device, under the device's own inner host key.
  auto yes = connectAs(relay, "161803");
  ASSERT_EQ(yes.exitCode, 0) << yes.err << relay.log();
  EXPECT_TRUE(contains(yes.out, "device 161803 (OFFICE-PC) accepted the invite for operator alice")) << yes.out;
  EXPECT_EQ(lineStarting(yes.out, "kovra-161803 "), "kovra-161803 " + device.id.HostPublicKey) << yes.out;
  EXPECT_EQ(device.invites.load(), 3);
  std::lock_guard lk(device.mu);
  ASSERT_TRUE(device.server);
  EXPECT_EQ(device.server->Info().OperatorName, "alice");
}

// ssh -W to the device's code: the stream arrives at the forwarded listener
// as a connection, and bytes go both ways unchanged.
TEST(RelayDeviceInterop, ForwardedStreamReachesTheListener) {
  TempDir dir;
  RelayProcess relay(dir, kRelay, {"alice"});
  ProductDevice device(relay, "577215");
  ASSERT_FALSE(device.up(true)) << relay.log();
  ASSERT_EQ(connectAs(relay, "577215").exitCode, 0) << relay.log();

  const Bytes data = crypto::RandomBytes(1 << 20);
  dir.write("upload", std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  std::string received;
  std::string origin;
  std::thread deviceSide([&] {
    auto conn = device.listener->Accept(bounded(60s));
    if (!conn) return;
    origin = (*conn)->RemoteAddr().String();
    std::vector<std::uint8_t> buf(64 * 1024);
    while (auto n = (*conn)->Read(buf)) received.append(reinterpret_cast<const char*>(buf.data()), *n);
    Bytes got(received.begin(), received.end());
    (void)(*conn)->Write(ssh::View(sha256Line(got)));
    (void)(*conn)->Close();
  });
  auto op = ssh::interop::run({"ssh", "-F", relay.operatorConfig("alice"), "-p", std::to_string(relay.port), "-W",
                               "577215:22", "operator@127.0.0.1"},
                              60s, dir.file("upload"));
  (void)device.listener->Close();  // ends an accept the stream never reached
  deviceSide.join();
  EXPECT_EQ(op.exitCode, 0) << op.err << relay.log();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == dir.read("upload"));
  EXPECT_EQ(op.out, sha256Line(data));
  EXPECT_TRUE(origin.starts_with("127.0.0.1:")) << origin;
}

// The product path end to end, and the access closed after Disconnect.
TEST(RelayDeviceInterop, OpenSshOperatorReachesTheInnerServerThroughTheRelay) {
  TempDir dir;
  RelayProcess relay(dir, kRelay, {"alice"});
  ProductDevice device(relay, "314159");
  ASSERT_FALSE(device.up(true)) << relay.log();
  ASSERT_EQ(connectAs(relay, "314159").exitCode, 0) << relay.log();
  ASSERT_NO_FATAL_FAILURE(device.approve());

  const Bytes data = crypto::RandomBytes(2 << 20);
  dir.write("upload", std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  auto op = relay.throughRelay("alice", "314159", "hash", dir.file("upload"));
  ASSERT_EQ(op.exitCode, 0) << op.err << relay.log();
  EXPECT_EQ(op.out, sha256Line(data));
  EXPECT_EQ(device.terminal->calls.load(), 1);

  const Error err = device.ctl->Disconnect(bounded(20s));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(device.ctl->GetPage().State, attended::State::StateDisconnected);
  EXPECT_TRUE(device.ctl->Done().IsSet());
  EXPECT_EQ(device.ctl->GetPage().Op.Name, "alice");

  // The grant is over: the relay still carries the operator to the device,
  // whose closed listener takes the channel and closes it at once, before
  // any SSH identification.
  auto again = relay.throughRelay("alice", "314159", "hash");
  EXPECT_NE(again.exitCode, 0);
  EXPECT_TRUE(contains(again.err, "kex_exchange_identification: Connection closed by remote host")) << again.err;
  EXPECT_EQ(device.terminal->calls.load(), 1);
  EXPECT_TRUE(device.relay->Connected());
}

TEST(RelayDeviceInterop, DialFailuresKeepTheirIdentity) {
  TempDir dir;
  RelayProcess relay(dir, kRelay, {"alice"});
  const struct {
    const char* name;
    std::function<void(remote::Config&)> change;
    Error want;
    const char* text;
  } cases[] = {
      {"wrong host key", [](remote::Config& c) { c.RelayHostKey = ssh::GenerateEd25519Signer()->PublicKey(); },
       relay::ErrRelayHostKey, "marshaled key differs from the pinned key"},
      {"wrong device password", [](remote::Config& c) { c.DeviceToken = "not-the-device-password"; },
       relay::ErrRelayAuth, ""},
  };
  for (const auto& c : cases) {
    ProductDevice device(relay, "111111");
    c.change(device.cfg);
    const Error err = device.dial();
    EXPECT_TRUE(errors::Is(err, c.want)) << c.name << ": " << err.Message();
    EXPECT_TRUE(contains(err.Message(), c.text)) << c.name << ": " << err.Message();
    EXPECT_FALSE(device.relay->Connected()) << c.name;
  }
  // The relay logs a refused login once its handshake has ended, which may
  // be after the device has given up.
  const std::string log = relay.logWith({"wrong device password"});
  EXPECT_TRUE(contains(log, "wrong device password")) << log;
  EXPECT_FALSE(contains(relay.log(), "not-the-device-password"));
}

// The relay process dies while an operator's session is open: the outer
// connection's Done fires, the session ends, the controller proves its
// cleanup, and every close returns in time.
TEST(RelayDeviceInterop, RelayKilledMidSession) {
  TempDir dir;
  RelayProcess relay(dir, kRelay, {"alice"});
  ProductDevice device(relay, "693147");
  ASSERT_FALSE(device.up(true)) << relay.log();
  ASSERT_EQ(connectAs(relay, "693147").exitCode, 0) << relay.log();
  ASSERT_NO_FATAL_FAILURE(device.approve());

  ssh::interop::Child op({"ssh", "-F", relay.operatorConfig("alice"), "-J", "operator@" + relay.address(), "-o",
                          "HostKeyAlias=kovra-693147", "kovra@693147", "hold"},
                         dir.file("operator.log"));
  ASSERT_TRUE(device.terminal->holding.WaitFor(30s)) << dir.read("operator.log") << relay.log();
  for (int i = 0; i < 200 && device.ctl->GetPage().State != attended::State::StateConnected; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(device.ctl->GetPage().State, attended::State::StateConnected);
  EXPECT_FALSE(device.relay->Done().IsSet());

  ASSERT_EQ(::kill(relay.child->pid(), SIGKILL), 0);
  relay.child.reset();  // reaps it

  ASSERT_TRUE(device.relay->Done().WaitFor(10s));
  EXPECT_FALSE(device.relay->Connected());
  EXPECT_TRUE(device.relay->WaitErr());
  // The session lived on the dead connection: the controller cleans up by
  // itself, and that cleanup is verified.
  ASSERT_TRUE(device.ctl->Settled().WaitFor(30s));
  const Error err = device.ctl->Disconnect(bounded(20s));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(device.ctl->GetPage().State, attended::State::StateDisconnected);
  EXPECT_FALSE(device.relay->Close(bounded(10s)));
}

}  // namespace
}  // namespace kovra::relaytest
