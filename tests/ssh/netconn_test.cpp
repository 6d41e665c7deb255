// Protects the adapters that make SSH nest: a channel as a net::Conn (with
// deadlines that interrupt blocked calls and an idempotent close) and a
// remote listener as a net::Listener, proven by a full SSH handshake of our
// client and server over a forwarded channel of another SSH connection.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/support/ssh_pair.h"

namespace kovra::ssh {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// The outer server's side of remote forwarding, as a relay would do it:
// answers "tcpip-forward" with a fixed port and "cancel-tcpip-forward" with
// success.
constexpr std::uint32_t kForwardPort = 4242;
void answerForwards(std::shared_ptr<Connection> server) {
  while (auto r = server->GlobalRequests().Pop(bounded())) {
    if ((*r)->Type() == RequestTcpipForward) {
      (*r)->Reply(true, EncodeForwardPort(kForwardPort)).Ignore();
    } else {
      (*r)->Reply((*r)->Type() == RequestCancelTcpipForward).Ignore();
    }
  }
}

TEST(SshNetConn, SshHandshakeOverAForwardedChannel) {
  SshKeys outer, inner;
  SshPair pair(sshServerConfig(outer));
  auto both = pair.connect(sshClientConfig(outer));
  ASSERT_TRUE(both.client.has_value());
  auto device = *both.client;  // asks for the forward, serves the inner SSH
  auto relay = *both.server;   // opens forwarded channels, runs the inner client
  std::thread forwards(answerForwards, relay);

  auto remote = RemoteListener::Listen(bounded(), device, "127.0.0.1", 0);
  ASSERT_TRUE(remote.has_value()) << remote.error().Message();
  ForwardListener listener(*remote);
  const net::Addr listening = listener.Addr();
  EXPECT_EQ(listening.String(), "127.0.0.1:4242");

  auto innerServer = std::async(std::launch::async, [&]() -> Result<std::shared_ptr<Connection>> {
    auto conn = listener.Accept(bounded());
    if (!conn) return Fail(conn.error());
    const net::Addr local = (*conn)->LocalAddr(), peer = (*conn)->RemoteAddr();
    EXPECT_EQ(local.String(), "127.0.0.1:4242");
    EXPECT_EQ(peer.String(), "127.0.0.1:50000");
    return ServerHandshake(std::shared_ptr<net::Conn>(std::move(*conn)), sshServerConfig(inner), bounded());
  });
  ForwardedTcpipMsg info{"127.0.0.1", kForwardPort, "127.0.0.1", 50000};
  auto fwd = OpenForwardedTcpip(bounded(), *relay, info);
  ASSERT_TRUE(fwd.has_value()) << fwd.error().Message();
  auto innerClient = ClientHandshake(std::make_shared<ChannelConn>(*fwd), sshClientConfig(inner), bounded());
  ASSERT_TRUE(innerClient.has_value()) << innerClient.error().Message();
  auto innerConn = innerServer.get();
  ASSERT_TRUE(innerConn.has_value()) << innerConn.error().Message();

  // A session inside: data both ways through both layers of flow control.
  std::thread echo([c = *innerConn] {
    auto nc = c->IncomingChannels().Pop(bounded());
    if (!nc) return;
    auto ch = (*nc)->Accept();
    if (!ch) return;
    (void)io::Copy(**ch, **ch);
    (*ch)->CloseWrite().Ignore();
    (*ch)->Close().Ignore();
  });
  auto session = (*innerClient)->OpenChannel(bounded(), "session");
  ASSERT_TRUE(session.has_value());
  Bytes sent = pattern(ChannelWindowBytes + 300000);
  std::thread writer([&] {
    EXPECT_FALSE((*session)->Write(sent));
    (*session)->CloseWrite().Ignore();
  });
  auto got = io::ReadAll(**session, sent.size() + 1);
  writer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(Bytes(got->begin(), got->end()) == sent);
  echo.join();
  EXPECT_FALSE((*innerClient)->Close());
  EXPECT_TRUE((*innerConn)->Done().WaitFor(5s));

  // Closing the listener cancels the forward; later calls repeat the result.
  EXPECT_FALSE(listener.Close());
  EXPECT_FALSE(listener.Close());
  auto after = listener.Accept(bounded());
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(errors::Is(after.error(), net::ErrClosed)) << after.error().Message();
  device->Close().Ignore();
  relay->Close().Ignore();
  forwards.join();
}

// One channel, our side wrapped as a net::Conn, the peer's side raw.
struct ChannelPair {
  std::shared_ptr<Connection> client, server;
  std::unique_ptr<ChannelConn> conn;
  std::shared_ptr<Channel> peer;
};

ChannelPair openPair(SshPair& pair, const SshKeys& k) {
  ChannelPair p;
  auto both = pair.connect(sshClientConfig(k));
  if (!both.client || !both.server) return p;
  p.client = *both.client;
  p.server = *both.server;
  auto accepted = std::async(std::launch::async, [&]() -> std::shared_ptr<Channel> {
    auto nc = p.server->IncomingChannels().Pop(bounded());
    if (!nc) return nullptr;
    auto ch = (*nc)->Accept();
    return ch ? *ch : nullptr;
  });
  auto ch = p.client->OpenChannel(bounded(), "session");
  p.peer = accepted.get();
  if (ch) p.conn = std::make_unique<ChannelConn>(*ch);
  return p;
}

TEST(SshNetConn, DeadlinesInterruptBlockedCalls) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  auto p = openPair(pair, k);
  ASSERT_TRUE(p.conn && p.peer);
  std::vector<std::uint8_t> buf(16);

  // A read blocked without a deadline ends when one in the past is set.
  auto blocked = std::async(std::launch::async, [&] { return p.conn->Read(buf); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  ASSERT_FALSE(p.conn->SetReadDeadline(std::chrono::steady_clock::now()));
  auto r = blocked.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), os::ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_TRUE(net::IsTimeout(r.error()));

  // A passed deadline fails even with data ready, until it is lifted.
  ASSERT_FALSE(p.peer->Write(io::Bytes("ready")));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(p.conn->Read(buf).has_value());
  ASSERT_FALSE(p.conn->SetReadDeadline(std::nullopt));
  auto n = p.conn->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + std::ptrdiff_t(*n)), "ready");

  // A write waiting for the peer's window (nobody reads there) ends at its deadline.
  ASSERT_FALSE(p.conn->SetWriteDeadline(std::chrono::steady_clock::now() + 300ms));
  const auto start = std::chrono::steady_clock::now();
  Error w = p.conn->Write(pattern(2 * ChannelWindowBytes));
  EXPECT_TRUE(errors::Is(w, os::ErrDeadlineExceeded)) << w.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  p.client->Close().Ignore();
  p.server->Close().Ignore();
}

TEST(SshNetConn, CloseEndsBlockedCallsAndIsIdempotent) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  auto p = openPair(pair, k);
  ASSERT_TRUE(p.conn && p.peer);
  std::vector<std::uint8_t> buf(16);

  // Half-close: the peer reads the end of our data, we still read theirs.
  ASSERT_FALSE(p.conn->Write(io::Bytes("last words")));
  ASSERT_FALSE(p.conn->CloseWrite());
  auto all = io::ReadAll(*p.peer, 100);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, "last words");
  ASSERT_FALSE(p.peer->Write(io::Bytes("reply")));
  auto n = p.conn->Read(buf);
  ASSERT_TRUE(n.has_value());

  auto blocked = std::async(std::launch::async, [&] { return p.conn->Read(buf); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(p.conn->Close());
  auto r = blocked.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), net::ErrClosed)) << r.error().Message();
  EXPECT_FALSE(p.conn->Close());
  EXPECT_TRUE(errors::Is(p.conn->Write(io::Bytes("x")), net::ErrClosed));
  EXPECT_TRUE(errors::Is(p.conn->SetDeadline(std::nullopt), net::ErrClosed));
  // The peer sees the channel end.
  EXPECT_TRUE(p.peer->Closed().WaitFor(5s));
  p.client->Close().Ignore();
  p.server->Close().Ignore();
}

// The peer's end of stream is a plain io::ErrEOF, as on a socket.
TEST(SshNetConn, PeerCloseIsEndOfStream) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  auto p = openPair(pair, k);
  ASSERT_TRUE(p.conn && p.peer);
  ASSERT_FALSE(p.peer->Close());
  std::vector<std::uint8_t> buf(16);
  auto r = p.conn->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), io::ErrEOF);
  p.client->Close().Ignore();
  p.server->Close().Ignore();
}

// An address that cannot fit its message is refused before anything is
// sent; it used to go out silently cut short.
TEST(SshForwarding, OverlongAddressesAreRefusedNotTruncated) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  auto b = pair.connect(sshClientConfig(k));
  ASSERT_TRUE(b.client.has_value());
  ASSERT_TRUE(b.server.has_value());
  // Just past the limit, and far past the message buffers (which cut it).
  for (std::size_t n : {MaxForwardAddressBytes + 1, std::size_t(4000)}) {
    const std::string longName(n, 'a');
    auto fwd = StartTcpipForward(bounded(), **b.client, longName, 0);
    ASSERT_FALSE(fwd.has_value());
    EXPECT_TRUE(errors::Is(fwd.error(), ErrForwardAddress)) << fwd.error().Message();
    EXPECT_TRUE(errors::Is(CancelTcpipForward(bounded(), **b.client, longName, 1), ErrForwardAddress));
    auto ch = OpenForwardedTcpip(bounded(), **b.server, ForwardedTcpipMsg{"127.0.0.1", 22, longName, 1});
    ASSERT_FALSE(ch.has_value());
    EXPECT_TRUE(errors::Is(ch.error(), ErrForwardAddress));
  }
  // Nothing reached the peer: the connection carries on.
  EXPECT_FALSE((*b.client)->SendKeepalive(bounded()));
}

}  // namespace
}  // namespace kovra::ssh
