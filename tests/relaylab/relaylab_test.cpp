// The lab pair against each other: the loopback relay server and the lab
// relay client, both real SSH over 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include "loopbackrelay/loopbackrelay.h"
#include "net/tcp.h"
#include "relaylab/relaylab.h"
#include "ssh/client.h"
#include "tests/support/eventually.h"

namespace kovra::relaylab {
namespace {

using namespace std::chrono_literals;
using loopbackrelay::Server;

Context within(Duration d) { return withTimeout(background(), d).ctx; }

struct Lab {
  std::shared_ptr<const ssh::Signer> host = ssh::generateEd25519Signer();
  std::shared_ptr<const ssh::Signer> egress = ssh::generateEd25519Signer();
  std::shared_ptr<Server> relay;

  Lab() {
    auto s = Server::New({host, egress->publicKey()});
    EXPECT_TRUE(s) << s.error().message();
    relay = *s;
  }
  ~Lab() { EXPECT_FALSE(relay->Close(within(10s))); }
  Config config() const { return Config{relay->Addr(), host->publicKey(), egress, "", 0s, 0s}; }
};

std::unique_ptr<net::Conn> connectTo(const std::string& addr) {
  auto c = net::dial(within(5s), addr, 5s);
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

void expectClosedByPeer(net::Conn& c) {
  (void)c.setReadDeadline(internal::deadlineAfter(5s));
  std::uint8_t b[1];
  auto n = c.read(b);
  EXPECT_FALSE(n) << "read data instead of the end";
  if (!n) {
    EXPECT_FALSE(net::isTimeout(n.error())) << n.error().message();
  }
}

TEST(LabPair, CarriesBytesAndProvesTheAbort) {
  Lab lab;
  auto session = Session::Dial(within(10s), lab.config());
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_TRUE(ssh::sameKey((*session)->SeenRelayHostKey(), lab.host->publicKey()));
  auto listener = (*session)->Listen(within(10s));
  ASSERT_TRUE(listener) << listener.error().message();
  auto fwd = lab.relay->WaitForwardAddr(within(5s));
  ASSERT_TRUE(fwd);
  EXPECT_EQ(*fwd, (*listener)->addr().String());
  EXPECT_TRUE(errors::is((*session)->Listen(within(1s)).error(), ErrListenerAlreadyAllocated));

  auto client = connectTo(*fwd);
  ASSERT_TRUE(client);
  auto served = (*listener)->accept(within(5s));
  ASSERT_TRUE(served) << served.error().message();
  const std::string ping = "ping", pong = "pong!";
  ASSERT_FALSE(client->write(std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size())));
  std::string got(ping.size(), '\0');
  ASSERT_FALSE(io::readFull(**served, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, ping);
  ASSERT_FALSE((*served)->write(std::span(reinterpret_cast<const std::uint8_t*>(pong.data()), pong.size())));
  std::string back(pong.size(), '\0');
  ASSERT_FALSE(io::readFull(*client, std::span(reinterpret_cast<std::uint8_t*>(back.data()), back.size())));
  EXPECT_EQ(back, pong);
  (void)(*served)->close();

  auto [result, err] = (*session)->Abort(within(10s));
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(result.OuterClosed);
  EXPECT_TRUE(result.MuxEnded);
  EXPECT_TRUE(result.ProtocolSettled);
  EXPECT_TRUE(result.OuterSettled);
  EXPECT_TRUE(result.ListenerRetired);
  EXPECT_TRUE(result.Retire.RemoteCancelAttempted && result.Retire.RemoteCancelSettled);
  auto again = (*session)->Abort(within(1s));
  EXPECT_TRUE(again.first.OuterSettled);
  EXPECT_TRUE(errors::is((*session)->Listen(within(1s)).error(), ErrClosed));
  expectClosedByPeer(*client);

  ASSERT_TRUE(lab.relay->Close(within(10s)) == Error());
  auto st = lab.relay->GetStats();
  EXPECT_EQ(st.Accepts, 1);
  EXPECT_EQ(st.Handshakes, 1);
  EXPECT_EQ(st.ForwardRequests, 1);
  EXPECT_EQ(st.ForwardDenied, 0);
  EXPECT_EQ(st.Forwarded, 1);
  EXPECT_EQ(st.OuterClosed, 1);
  EXPECT_FALSE(st.ForwardListenerOpen);
  EXPECT_EQ(st.ForwardAddr, *fwd);
  EXPECT_EQ(lab.relay->ForwardAddr(), "");
}

TEST(LabPair, AbortWhileConnectionsAreQueued) {
  Lab lab;
  auto session = Session::Dial(within(10s), lab.config());
  ASSERT_TRUE(session);
  auto listener = (*session)->Listen(within(10s));
  ASSERT_TRUE(listener);
  std::vector<std::unique_ptr<net::Conn>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connectTo((*listener)->addr().String()));
  // Two wait as candidates, the third is released.
  kovra::testsupport::eventually([&] { return (*listener)->GetCounters().accepted >= 3; });
  auto counters = (*listener)->GetCounters();
  EXPECT_EQ(counters.accepted, 3);
  EXPECT_EQ(counters.releaseAttempts, 1);
  EXPECT_EQ(counters.delivered, 0);

  auto [result, err] = (*session)->Abort(within(10s));
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(result.OuterSettled && result.ProtocolSettled && result.ListenerRetired);
  for (auto& c : clients) expectClosedByPeer(*c);
  auto after = (*listener)->accept(within(1s));
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::is(after.error(), net::ErrClosed));
}

TEST(LabPair, AbortWhileTheForwardingIsBeingCancelled) {
  Lab lab;
  auto session = Session::Dial(within(10s), lab.config());
  ASSERT_TRUE(session);
  auto listener = (*session)->Listen(within(10s));
  ASSERT_TRUE(listener);
  auto queued = connectTo((*listener)->addr().String());
  EXPECT_FALSE((*listener)->close());  // starts the remote cancel in the background
  auto [result, err] = (*session)->Abort(within(10s));
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(result.OuterSettled);
  EXPECT_TRUE(result.ProtocolSettled);
  EXPECT_TRUE(result.Retire.LocalClosed && result.Retire.RemoteCancelSettled);
  expectClosedByPeer(*queued);
  ASSERT_FALSE(lab.relay->Close(within(10s)));
  EXPECT_FALSE(lab.relay->GetStats().ForwardListenerOpen);
}

TEST(LabPair, AbortAfterTheRelayDied) {
  Lab lab;
  auto session = Session::Dial(within(10s), lab.config());
  ASSERT_TRUE(session);
  auto listener = (*session)->Listen(within(10s));
  ASSERT_TRUE(listener);
  ASSERT_FALSE(lab.relay->Close(within(10s)));
  // The end of the outer connection starts the abort by itself.
  ASSERT_TRUE((*session)->AbortDone().waitFor(10s));
  auto [result, err] = (*session)->Abort(within(5s));
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(result.MuxEnded && result.OuterSettled && result.ProtocolSettled);
  EXPECT_TRUE(result.ListenerRetired);
  EXPECT_FALSE(result.Retire.RemoteCancelConfirmed);  // nobody left to confirm it
}

TEST(LabPair, PinsAndRefusals) {
  Lab lab;
  {
    Config cfg = lab.config();
    cfg.RelayHostKey = ssh::generateEd25519Signer()->publicKey();
    auto s = Session::Dial(within(10s), cfg);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("relaylab: relay host key mismatch: got SHA256:"), std::string::npos)
        << s.error().message();
  }
  {
    Config cfg = lab.config();
    cfg.EgressSigner = ssh::generateEd25519Signer();
    auto s = Session::Dial(within(10s), cfg);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("relaylab: outer ssh handshake: ")) << s.error().message();
  }
  for (const char* bad : {"localhost:22", "127.0.0.1:0", "10.0.0.1:22"}) {
    Config cfg = lab.config();
    cfg.RelayAddress = bad;
    auto s = Session::Dial(within(1s), cfg);
    ASSERT_FALSE(s);
    EXPECT_TRUE(errors::is(s.error(), ErrInvalidConfig) && errors::is(s.error(), ErrNonLoopbackAddress)) << bad;
  }
  // The two failed handshakes did not use up the relay's one client, once
  // the relay has finished with them.
  // (A refused one may itself have met the other still live and been
  // rejected as a second client.)
  auto settled = [&] {
    auto s = lab.relay->GetStats();
    return s.OuterClosed + s.RejectedOuter == s.Accepts;
  };
  kovra::testsupport::eventually([&] { return settled(); });
  ASSERT_TRUE(settled());
  const auto rejectedBefore = lab.relay->GetStats().RejectedOuter;
  auto good = Session::Dial(within(10s), lab.config());
  ASSERT_TRUE(good) << good.error().message();
  auto second = Session::Dial(within(10s), lab.config());
  EXPECT_FALSE(second);
  // The relay counts its side of the handshake a moment after ours ends.
  kovra::testsupport::eventually([&] { return lab.relay->GetStats().Handshakes != 0; });
  auto st = lab.relay->GetStats();
  EXPECT_EQ(st.Handshakes, 1);
  EXPECT_EQ(st.RejectedOuter, rejectedBefore + 1);
  (void)(*good)->Abort(within(5s));
}

TEST(LoopbackRelay, DeniesForwardsOutsideTheOneRule) {
  Lab lab;
  auto raw = net::dial(within(5s), lab.relay->Addr(), 5s);
  ASSERT_TRUE(raw);
  ssh::ClientConfig cc;
  cc.user = "kovra-help";
  cc.auth = {ssh::AuthMethod::withSigner(lab.egress)};
  cc.hostKeyCallback = ssh::fixedHostKey(lab.host->publicKey());
  auto conn = ssh::clientHandshake(std::shared_ptr<net::Conn>(std::move(*raw)), cc, within(10s));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->metadata().serverVersion, loopbackrelay::ServerVersion);
  EXPECT_FALSE(ssh::requestTcpipForward(within(5s), **conn, "0.0.0.0", 0));
  EXPECT_FALSE(ssh::requestTcpipForward(within(5s), **conn, "127.0.0.1", 2222));
  auto port = ssh::requestTcpipForward(within(5s), **conn, "127.0.0.1", 0);
  ASSERT_TRUE(port);
  EXPECT_FALSE(ssh::requestTcpipForward(within(5s), **conn, "127.0.0.1", 0));  // only once in its life
  EXPECT_FALSE(ssh::cancelTcpipForward(within(5s), **conn, "127.0.0.1", *port));
  EXPECT_EQ(lab.relay->ForwardAddr(), "");
  auto st = lab.relay->GetStats();
  EXPECT_EQ(st.ForwardRequests, 4);
  EXPECT_EQ(st.ForwardDenied, 3);
  EXPECT_EQ(st.ForwardCancels, 1);
  EXPECT_EQ(st.ForwardPort, *port);
  auto ch = (*conn)->openChannel(within(5s), "session");
  EXPECT_FALSE(ch);
  (void)(*conn)->close();
}

// A caller that gives up on the forwarding learns its own reason back.
TEST(LoopbackRelay, WaitForwardAddrWrapsTheContextsCause) {
  Lab lab;
  const Error shutdown = errors::New("test: the self-check is shutting down");
  auto c = withCancel(background());
  c.cancelWithCause(shutdown);
  auto fwd = lab.relay->WaitForwardAddr(c.ctx);
  ASSERT_FALSE(fwd);
  EXPECT_TRUE(errors::is(fwd.error(), shutdown)) << fwd.error().message();
  EXPECT_EQ(fwd.error().message(), "loopbackrelay: wait for forwarded listener: test: the self-check is shutting down");
}

TEST(LoopbackRelay, ClosePendingWhileCarrying) {
  Lab lab;
  auto session = Session::Dial(within(10s), lab.config());
  ASSERT_TRUE(session);
  auto listener = (*session)->Listen(within(10s));
  ASSERT_TRUE(listener);
  auto client = connectTo((*listener)->addr().String());
  auto served = (*listener)->accept(within(5s));
  ASSERT_TRUE(served);
  auto ended = withCancel(background());
  ended.cancel();
  Error err = lab.relay->Close(ended.ctx);
  // The copy tasks may finish in the instant between; then success is honest too.
  if (err) {
    EXPECT_TRUE(errors::is(err, loopbackrelay::ErrClosePending)) << err.message();
  }
  (void)(*session)->Abort(within(5s));
}

}  // namespace
}  // namespace kovra::relaylab
