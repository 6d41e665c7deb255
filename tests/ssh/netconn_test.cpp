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
  while (auto r = server->globalRequests().pop(bounded())) {
    if ((*r)->type() == RequestTcpipForward) {
      (*r)->reply(true, encodeForwardPort(kForwardPort)).ignore();
    } else {
      (*r)->reply((*r)->type() == RequestCancelTcpipForward).ignore();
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

  auto remote = RemoteListener::listen(bounded(), device, "127.0.0.1", 0);
  ASSERT_TRUE(remote.has_value()) << remote.error().message();
  ForwardListener listener(*remote);
  const net::Addr listening = listener.addr();
  EXPECT_EQ(listening.String(), "127.0.0.1:4242");

  auto innerServer = std::async(std::launch::async, [&]() -> Result<std::shared_ptr<Connection>> {
    auto conn = listener.accept(bounded());
    if (!conn) return fail(conn.error());
    const net::Addr local = (*conn)->localAddr(), peer = (*conn)->remoteAddr();
    EXPECT_EQ(local.String(), "127.0.0.1:4242");
    EXPECT_EQ(peer.String(), "127.0.0.1:50000");
    return serverHandshake(std::shared_ptr<net::Conn>(std::move(*conn)), sshServerConfig(inner), bounded());
  });
  ForwardedTcpipMsg info{"127.0.0.1", kForwardPort, "127.0.0.1", 50000};
  auto fwd = openForwardedTcpip(bounded(), *relay, info);
  ASSERT_TRUE(fwd.has_value()) << fwd.error().message();
  auto innerClient = clientHandshake(std::make_shared<ChannelConn>(*fwd), sshClientConfig(inner), bounded());
  ASSERT_TRUE(innerClient.has_value()) << innerClient.error().message();
  auto innerConn = innerServer.get();
  ASSERT_TRUE(innerConn.has_value()) << innerConn.error().message();

  // A session inside: data both ways through both layers of flow control.
  std::thread echo([c = *innerConn] {
    auto nc = c->incomingChannels().pop(bounded());
    if (!nc) return;
    auto ch = (*nc)->accept();
    if (!ch) return;
    (void)io::copy(**ch, **ch);
    (*ch)->closeWrite().ignore();
    (*ch)->close().ignore();
  });
  auto session = (*innerClient)->openChannel(bounded(), "session");
  ASSERT_TRUE(session.has_value());
  Bytes sent = pattern(ChannelWindowBytes + 300000);
  std::thread writer([&] {
    EXPECT_FALSE((*session)->write(sent));
    (*session)->closeWrite().ignore();
  });
  auto got = io::readAll(**session, sent.size() + 1);
  writer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(Bytes(got->begin(), got->end()) == sent);
  echo.join();
  EXPECT_FALSE((*innerClient)->close());
  EXPECT_TRUE((*innerConn)->done().waitFor(5s));

  // Closing the listener cancels the forward; later calls repeat the result.
  EXPECT_FALSE(listener.close());
  EXPECT_FALSE(listener.close());
  auto after = listener.accept(bounded());
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(errors::is(after.error(), net::ErrClosed)) << after.error().message();
  device->close().ignore();
  relay->close().ignore();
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
    auto nc = p.server->incomingChannels().pop(bounded());
    if (!nc) return nullptr;
    auto ch = (*nc)->accept();
    return ch ? *ch : nullptr;
  });
  auto ch = p.client->openChannel(bounded(), "session");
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
  auto blocked = std::async(std::launch::async, [&] { return p.conn->read(buf); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  ASSERT_FALSE(p.conn->setReadDeadline(std::chrono::steady_clock::now()));
  auto r = blocked.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::is(r.error(), os::ErrDeadlineExceeded)) << r.error().message();
  EXPECT_TRUE(net::isTimeout(r.error()));

  // A passed deadline fails even with data ready, until it is lifted.
  ASSERT_FALSE(p.peer->write(io::bytes("ready")));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(p.conn->read(buf).has_value());
  ASSERT_FALSE(p.conn->setReadDeadline(std::nullopt));
  auto n = p.conn->read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + std::ptrdiff_t(*n)), "ready");

  // A write waiting for the peer's window (nobody reads there) ends at its deadline.
  ASSERT_FALSE(p.conn->setWriteDeadline(std::chrono::steady_clock::now() + 300ms));
  const auto start = std::chrono::steady_clock::now();
  Error w = p.conn->write(pattern(2 * ChannelWindowBytes));
  EXPECT_TRUE(errors::is(w, os::ErrDeadlineExceeded)) << w.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  p.client->close().ignore();
  p.server->close().ignore();
}

TEST(SshNetConn, CloseEndsBlockedCallsAndIsIdempotent) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  auto p = openPair(pair, k);
  ASSERT_TRUE(p.conn && p.peer);
  std::vector<std::uint8_t> buf(16);

  // Half-close: the peer reads the end of our data, we still read theirs.
  ASSERT_FALSE(p.conn->write(io::bytes("last words")));
  ASSERT_FALSE(p.conn->closeWrite());
  auto all = io::readAll(*p.peer, 100);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, "last words");
  ASSERT_FALSE(p.peer->write(io::bytes("reply")));
  auto n = p.conn->read(buf);
  ASSERT_TRUE(n.has_value());

  auto blocked = std::async(std::launch::async, [&] { return p.conn->read(buf); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(p.conn->close());
  auto r = blocked.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::is(r.error(), net::ErrClosed)) << r.error().message();
  EXPECT_FALSE(p.conn->close());
  EXPECT_TRUE(errors::is(p.conn->write(io::bytes("x")), net::ErrClosed));
  EXPECT_TRUE(errors::is(p.conn->setDeadline(std::nullopt), net::ErrClosed));
  // The peer sees the channel end.
  EXPECT_TRUE(p.peer->closed().waitFor(5s));
  p.client->close().ignore();
  p.server->close().ignore();
}

// The peer's end of stream is a plain io::ErrEOF, as on a socket.
TEST(SshNetConn, PeerCloseIsEndOfStream) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  auto p = openPair(pair, k);
  ASSERT_TRUE(p.conn && p.peer);
  ASSERT_FALSE(p.peer->close());
  std::vector<std::uint8_t> buf(16);
  auto r = p.conn->read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), io::ErrEOF);
  p.client->close().ignore();
  p.server->close().ignore();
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
    auto fwd = requestTcpipForward(bounded(), **b.client, longName, 0);
    ASSERT_FALSE(fwd.has_value());
    EXPECT_TRUE(errors::is(fwd.error(), ErrForwardAddress)) << fwd.error().message();
    EXPECT_TRUE(errors::is(cancelTcpipForward(bounded(), **b.client, longName, 1), ErrForwardAddress));
    auto ch = openForwardedTcpip(bounded(), **b.server, ForwardedTcpipMsg{"127.0.0.1", 22, longName, 1});
    ASSERT_FALSE(ch.has_value());
    EXPECT_TRUE(errors::is(ch.error(), ErrForwardAddress));
  }
  // Nothing reached the peer: the connection carries on.
  EXPECT_FALSE((*b.client)->sendKeepalive(bounded()));
}

}  // namespace
}  // namespace kovra::ssh
