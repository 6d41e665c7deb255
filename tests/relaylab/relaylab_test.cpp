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

// Builds a context that ends d from now; only its Ctx is kept, and the cancel half of the
// WithTimeout result is dropped.
Context within(Duration d) { return WithTimeout(Background(), d).Ctx; }

// One fresh loopback relay server per test. It is built from the generated host signer and the
// egress public key, and the tests expect a handshake with any other egress key to fail.
struct Lab {
  std::shared_ptr<const ssh::Signer> host = ssh::GenerateEd25519Signer();
  std::shared_ptr<const ssh::Signer> egress = ssh::GenerateEd25519Signer();
  std::shared_ptr<Server> relay;

  Lab() {
    auto s = Server::New({host, egress->PublicKey()});
    EXPECT_TRUE(s) << s.error().Message();
    relay = *s;
  }
  // A false Error means success. Several tests close the relay themselves first, so this also
  // expects a second Close to succeed.
  ~Lab() { EXPECT_FALSE(relay->Close(within(10s))); }
  // Relay address, pinned host key and egress signer. The last three fields stay empty or zero.
  Config config() const { return Config{relay->Addr(), host->PublicKey(), egress, "", 0s, 0s}; }
};

// On a failed dial this records a non-fatal failure and returns nullptr, so callers must check the
// result before dereferencing it.
std::unique_ptr<net::Conn> connectTo(const std::string& addr) {
  auto c = net::Dial(within(5s), addr, 5s);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

// Passes only if a read within 5s ends without data and not by the deadline. Data arriving fails
// it, and so does a timeout, which would mean the peer never closed.
void expectClosedByPeer(net::Conn& c) {
  (void)c.SetReadDeadline(internal::DeadlineAfter(5s));
  std::uint8_t b[1];
  auto n = c.Read(b);
  EXPECT_FALSE(n) << "read data instead of the end";
  if (!n) {
    EXPECT_FALSE(net::IsTimeout(n.error())) << n.error().Message();
  }
}

// Full lifecycle: dial, listen, carry one round trip both ways, abort, then check the relay's
// counters after its close.
TEST(LabPair, CarriesBytesAndProvesTheAbort) {
  Lab lab;
  auto session = Session::Dial(within(10s), lab.config());
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_TRUE(ssh::SameKey((*session)->SeenRelayHostKey(), lab.host->PublicKey()));
  auto listener = (*session)->Listen(within(10s));
  ASSERT_TRUE(listener) << listener.error().Message();
  auto fwd = lab.relay->WaitForwardAddr(within(5s));
  ASSERT_TRUE(fwd);
  // The address the relay forwards from must match the one the client-side listener reports.
  EXPECT_EQ(*fwd, (*listener)->Addr().String());
  // A session holds at most one listener; a second Listen is refused while the first exists.
  EXPECT_TRUE(errors::Is((*session)->Listen(within(1s)).error(), ErrListenerAlreadyAllocated));

  auto client = connectTo(*fwd);
  ASSERT_TRUE(client);
  auto served = (*listener)->Accept(within(5s));
  ASSERT_TRUE(served) << served.error().Message();
  const std::string ping = "ping", pong = "pong!";
  ASSERT_FALSE(client->Write(std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size())));
  std::string got(ping.size(), '\0');
  ASSERT_FALSE(io::ReadFull(**served, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, ping);
  ASSERT_FALSE((*served)->Write(std::span(reinterpret_cast<const std::uint8_t*>(pong.data()), pong.size())));
  std::string back(pong.size(), '\0');
  ASSERT_FALSE(io::ReadFull(*client, std::span(reinterpret_cast<std::uint8_t*>(back.data()), back.size())));
  EXPECT_EQ(back, pong);
  (void)(*served)->Close();

  // Abort returns a result/error pair whose flags report each teardown stage separately.
  auto [result, err] = (*session)->Abort(within(10s));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(result.OuterClosed);
  EXPECT_TRUE(result.MuxEnded);
  EXPECT_TRUE(result.ProtocolSettled);
  EXPECT_TRUE(result.OuterSettled);
  EXPECT_TRUE(result.ListenerRetired);
  EXPECT_TRUE(result.Retire.RemoteCancelAttempted && result.Retire.RemoteCancelSettled);
  // Repeating Abort still reports a settled outer connection; only that flag is checked here.
  auto again = (*session)->Abort(within(1s));
  EXPECT_TRUE(again.first.OuterSettled);
  EXPECT_TRUE(errors::Is((*session)->Listen(within(1s)).error(), ErrClosed));
  expectClosedByPeer(*client);

  // Compared against a default Error, which means no error.
  ASSERT_TRUE(lab.relay->Close(within(10s)) == Error());
  auto st = lab.relay->GetStats();
  // One accept, one handshake and one granted forward carrying one stream: the whole session left
  // exactly one of each.
  EXPECT_EQ(st.Accepts, 1);
  EXPECT_EQ(st.Handshakes, 1);
  EXPECT_EQ(st.ForwardRequests, 1);
  EXPECT_EQ(st.ForwardDenied, 0);
  EXPECT_EQ(st.Forwarded, 1);
  EXPECT_EQ(st.OuterClosed, 1);
  EXPECT_FALSE(st.ForwardListenerOpen);
  // The stats keep the last forward address, while ForwardAddr() is empty once the forwarding is
  // gone.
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
  for (int i = 0; i < 3; ++i) clients.push_back(connectTo((*listener)->Addr().String()));
  // Two wait as candidates, the third is released.
  kovra::testsupport::eventually([&] { return (*listener)->GetCounters().Accepted >= 3; });
  // No one has called Accept yet, so nothing is delivered: three accepted and one release attempt.
  auto counters = (*listener)->GetCounters();
  EXPECT_EQ(counters.Accepted, 3);
  EXPECT_EQ(counters.ReleaseAttempts, 1);
  EXPECT_EQ(counters.Delivered, 0);

  auto [result, err] = (*session)->Abort(within(10s));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(result.OuterSettled && result.ProtocolSettled && result.ListenerRetired);
  // Each queued connection, delivered or not, must be closed by the abort.
  for (auto& c : clients) expectClosedByPeer(*c);
  // The retired listener answers Accept with net::ErrClosed.
  auto after = (*listener)->Accept(within(1s));
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::Is(after.error(), net::ErrClosed));
}

TEST(LabPair, AbortWhileTheForwardingIsBeingCancelled) {
  Lab lab;
  auto session = Session::Dial(within(10s), lab.config());
  ASSERT_TRUE(session);
  auto listener = (*session)->Listen(within(10s));
  ASSERT_TRUE(listener);
  auto queued = connectTo((*listener)->Addr().String());
  // Close returns at once, so Abort below has to wait for the cancel already in flight.
  // LocalClosed and RemoteCancelSettled check that it did.
  EXPECT_FALSE((*listener)->Close());  // starts the remote cancel in the background
  auto [result, err] = (*session)->Abort(within(10s));
  EXPECT_FALSE(err) << err.Message();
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
  // Closing the relay ends the session's outer connection from the far side.
  ASSERT_FALSE(lab.relay->Close(within(10s)));
  // The end of the outer connection starts the abort by itself.
  ASSERT_TRUE((*session)->AbortDone().WaitFor(10s));
  // Abort can still be called after the self-started abort and reports the same settled stages.
  auto [result, err] = (*session)->Abort(within(5s));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(result.MuxEnded && result.OuterSettled && result.ProtocolSettled);
  EXPECT_TRUE(result.ListenerRetired);
  EXPECT_FALSE(result.Retire.RemoteCancelConfirmed);  // nobody left to confirm it
}

TEST(LabPair, PinsAndRefusals) {
  Lab lab;
  {
    Config cfg = lab.config();
    // A wrong pinned host key fails with a message naming the key actually seen, in SHA256
    // fingerprint form.
    cfg.RelayHostKey = ssh::GenerateEd25519Signer()->PublicKey();
    auto s = Session::Dial(within(10s), cfg);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Message().find("relaylab: relay host key mismatch: got SHA256:"), std::string::npos)
        << s.error().Message();
  }
  {
    Config cfg = lab.config();
    // The relay refuses an unknown egress key, so the failure surfaces from the outer handshake.
    cfg.EgressSigner = ssh::GenerateEd25519Signer();
    auto s = Session::Dial(within(10s), cfg);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Message().starts_with("relaylab: outer ssh handshake: ")) << s.error().Message();
  }
  // A hostname, port 0 and a non-loopback address must each fail as both an invalid config and a
  // non-loopback address.
  for (const char* bad : {"localhost:22", "127.0.0.1:0", "10.0.0.1:22"}) {
    Config cfg = lab.config();
    cfg.RelayAddress = bad;
    auto s = Session::Dial(within(1s), cfg);
    ASSERT_FALSE(s);
    EXPECT_TRUE(errors::Is(s.error(), ErrInvalidConfig) && errors::Is(s.error(), ErrNonLoopbackAddress)) << bad;
  }
  // The two failed handshakes did not use up the relay's one client, once
  // the relay has finished with them.
  // (A refused one may itself have met the other still live and been
  // rejected as a second client.)
  auto settled = [&] {
    auto s = lab.relay->GetStats();
    // Settled means every accepted connection has ended, either closed or rejected as an outer
    // client.
    return s.OuterClosed + s.RejectedOuter == s.Accepts;
  };
  kovra::testsupport::eventually([&] { return settled(); });
  ASSERT_TRUE(settled());
  // Taken as a baseline, because the refusal counted below must add exactly one to it.
  const auto rejectedBefore = lab.relay->GetStats().RejectedOuter;
  auto good = Session::Dial(within(10s), lab.config());
  ASSERT_TRUE(good) << good.error().Message();
  // The relay serves one outer client at a time, so a second dial while the first is live fails.
  auto second = Session::Dial(within(10s), lab.config());
  EXPECT_FALSE(second);
  // The relay counts its side of the handshake a moment after ours ends.
  kovra::testsupport::eventually([&] { return lab.relay->GetStats().Handshakes != 0; });
  auto st = lab.relay->GetStats();
  // Only the good session completed a handshake; the earlier failed ones are not counted.
  EXPECT_EQ(st.Handshakes, 1);
  EXPECT_EQ(st.RejectedOuter, rejectedBefore + 1);
  (void)(*good)->Abort(within(5s));
}

// Speaks raw SSH to the relay to probe its forwarding rule directly, without the session layer.
TEST(LoopbackRelay, DeniesForwardsOutsideTheOneRule) {
  Lab lab;
  auto raw = net::Dial(within(5s), lab.relay->Addr(), 5s);
  ASSERT_TRUE(raw);
  ssh::ClientConfig cc;
  cc.User = "kovra-help";
  cc.Auth = {ssh::AuthMethod::WithSigner(lab.egress)};
  cc.HostKeyCallback = ssh::FixedHostKey(lab.host->PublicKey());
  auto conn = ssh::ClientHandshake(std::shared_ptr<net::Conn>(std::move(*raw)), cc, within(10s));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->Metadata().ServerVersion, loopbackrelay::ServerVersion);
  // A wildcard bind address is denied.
  EXPECT_FALSE(ssh::StartTcpipForward(within(5s), **conn, "0.0.0.0", 0));
  EXPECT_FALSE(ssh::StartTcpipForward(within(5s), **conn, "127.0.0.1", 2222));
  auto port = ssh::StartTcpipForward(within(5s), **conn, "127.0.0.1", 0);
  ASSERT_TRUE(port);
  EXPECT_FALSE(ssh::StartTcpipForward(within(5s), **conn, "127.0.0.1", 0));  // only once in its life
  // The cancel succeeds and clears the forward address, which the next line checks.
  EXPECT_FALSE(ssh::CancelTcpipForward(within(5s), **conn, "127.0.0.1", *port));
  EXPECT_EQ(lab.relay->ForwardAddr(), "");
  auto st = lab.relay->GetStats();
  // Four requests, three of them denied, plus one cancel; the port granted is still reported.
  EXPECT_EQ(st.ForwardRequests, 4);
  EXPECT_EQ(st.ForwardDenied, 3);
  EXPECT_EQ(st.ForwardCancels, 1);
  EXPECT_EQ(st.ForwardPort, *port);
  // The relay opens no session channels for this client.
  auto ch = (*conn)->OpenChannel(within(5s), "session");
  EXPECT_FALSE(ch);
  (void)(*conn)->Close();
}

// A caller that gives up on the forwarding learns its own reason back.
TEST(LoopbackRelay, WaitForwardAddrWrapsTheContextsCause) {
  Lab lab;
  const Error shutdown = errors::New("test: the self-check is shutting down");
  auto c = WithCancel(Background());
  // Cancelled before the call, so WaitForwardAddr fails at once with the cause wrapped under its
  // own prefix.
  c.CancelWithCause(shutdown);
  auto fwd = lab.relay->WaitForwardAddr(c.Ctx);
  ASSERT_FALSE(fwd);
  EXPECT_TRUE(errors::Is(fwd.error(), shutdown)) << fwd.error().Message();
  EXPECT_EQ(fwd.error().Message(), "loopbackrelay: wait for forwarded listener: test: the self-check is shutting down");
}

TEST(LoopbackRelay, ClosePendingWhileCarrying) {
  Lab lab;
  auto session = Session::Dial(within(10s), lab.config());
  ASSERT_TRUE(session);
  auto listener = (*session)->Listen(within(10s));
  ASSERT_TRUE(listener);
  auto client = connectTo((*listener)->Addr().String());
  auto served = (*listener)->Accept(within(5s));
  ASSERT_TRUE(served);
  auto ended = WithCancel(Background());
  // Already cancelled, so Close has no time to wait for the copy tasks of the stream still open.
  ended.Cancel();
  Error err = lab.relay->Close(ended.Ctx);
  // The copy tasks may finish in the instant between; then success is honest too.
  if (err) {
    EXPECT_TRUE(errors::Is(err, loopbackrelay::ErrClosePending)) << err.Message();
  }
  (void)(*session)->Abort(within(5s));
}

}  // namespace
}  // namespace kovra::relaylab
