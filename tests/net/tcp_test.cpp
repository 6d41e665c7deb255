// Protects the TCP streams and listeners on 127.0.0.1: bytes arrive intact
// and in order, deadlines and contexts end waits with the right errors,
// close() from another thread ends blocked read, write and accept calls
// (and never lets a late call touch a reused descriptor), and writes to a
// vanished peer fail instead of killing the process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "base/context.h"
#include "base/io.h"
#include "net/tcp.h"
#include "tests/support/refusing_port.h"

namespace kovra::net {
namespace {

using namespace std::chrono_literals;

// Generous: only a hang, never slowness, should trip it.
constexpr auto kBound = 10s;

MonoTime now() { return std::chrono::steady_clock::now(); }

template <typename F>
auto async(F f) {
  return std::async(std::launch::async, std::move(f));
}

template <typename T>
bool finishes(std::future<T>& f) {
  return f.wait_for(kBound) == std::future_status::ready;
}

std::unique_ptr<Listener> listenLoopback() {
  auto ln = listen("127.0.0.1:0");
  EXPECT_TRUE(ln.has_value()) << ln.error().message();
  return ln ? std::move(*ln) : nullptr;
}

struct Pair {
  std::unique_ptr<Listener> ln;
  std::unique_ptr<Conn> client;
  std::unique_ptr<Conn> server;
};

Pair connectedPair() {
  Pair p;
  p.ln = listenLoopback();
  auto c = dial(background(), p.ln->addr().String(), 5s);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  auto s = p.ln->accept(background());
  EXPECT_TRUE(s.has_value()) << s.error().message();
  if (c) p.client = std::move(*c);
  if (s) p.server = std::move(*s);
  return p;
}

std::string readN(Conn& c, std::size_t n) {
  std::string out(n, '\0');
  Error err = io::readFull(c, {reinterpret_cast<std::uint8_t*>(out.data()), n});
  EXPECT_FALSE(err) << err.message();
  return out;
}

// Writes until the send path is full: the peer is not reading, so the last
// write times out. Leaves no write deadline behind.
void fillSendPath(Conn& c) {
  const std::vector<std::uint8_t> chunk(64 * 1024, 'f');
  ASSERT_FALSE(c.setWriteDeadline(now() + 300ms));
  Error err;
  for (int i = 0; i < 4096 && !err; ++i) err = c.write(chunk);
  ASSERT_TRUE(isTimeout(err)) << err.message();
  ASSERT_FALSE(c.setWriteDeadline(std::nullopt));
}

TEST(TCP, EchoesBothWaysHalfClosesAndReportsAddresses) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);

  const Addr lnAddr = p.ln->addr();
  const TCPAddr* la = lnAddr.tcp();
  ASSERT_NE(la, nullptr);
  EXPECT_TRUE(la->ip.isLoopbackV4());
  EXPECT_NE(la->port, 0);
  EXPECT_EQ(p.client->remoteAddr(), p.ln->addr());
  EXPECT_EQ(p.server->localAddr(), p.ln->addr());
  EXPECT_EQ(p.server->remoteAddr(), p.client->localAddr());

  ASSERT_FALSE(p.client->write(io::bytes("hello")));
  EXPECT_EQ(readN(*p.server, 5), "hello");
  ASSERT_FALSE(p.server->write(io::bytes("world")));
  EXPECT_EQ(readN(*p.client, 5), "world");

  // After a half-close the server reads end of stream but can still answer.
  ASSERT_FALSE(p.client->closeWrite());
  std::uint8_t b[8];
  auto eof = p.server->read(b);
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error(), io::ErrEOF);
  ASSERT_FALSE(p.server->write(io::bytes("bye")));
  EXPECT_EQ(readN(*p.client, 3), "bye");

  // Dropping the owner closes the socket.
  p.server.reset();
  eof = p.client->read(b);
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error(), io::ErrEOF);
}

TEST(TCP, LargeTransfersBothWaysAtOnceArriveIntact) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  constexpr std::size_t kSize = 8 * 1024 * 1024;
  auto pattern = [](std::size_t i, std::uint8_t salt) { return static_cast<std::uint8_t>((i * 31 + salt) & 0xff); };
  std::vector<std::uint8_t> up(kSize), down(kSize);
  for (std::size_t i = 0; i < kSize; ++i) {
    up[i] = pattern(i, 1);
    down[i] = pattern(i, 7);
  }
  auto sendUp = async([&] { return p.client->write(up); });
  auto sendDown = async([&] { return p.server->write(down); });
  std::vector<std::uint8_t> gotUp(kSize), gotDown(kSize);
  auto recvUp = async([&] { return io::readFull(*p.server, gotUp); });
  Error recvDownErr = io::readFull(*p.client, gotDown);
  ASSERT_TRUE(finishes(sendUp) && finishes(sendDown) && finishes(recvUp));
  EXPECT_FALSE(sendUp.get());
  EXPECT_FALSE(sendDown.get());
  EXPECT_FALSE(recvUp.get());
  EXPECT_FALSE(recvDownErr);
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);
}

TEST(TCP, ReadDeadlineFiresStaysAndCanBeLifted) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  std::uint8_t b[8];

  const MonoTime deadline = now() + 150ms;
  ASSERT_FALSE(p.server->setReadDeadline(deadline));
  auto r = p.server->read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_GE(now(), deadline);
  EXPECT_TRUE(errors::is(r.error(), os::ErrDeadlineExceeded));
  EXPECT_TRUE(isTimeout(r.error()));
  EXPECT_EQ(r.error().message(), "read tcp " + p.server->localAddr().String() + "->" +
                                     p.server->remoteAddr().String() + ": i/o timeout");

  // A passed deadline fails even with data waiting, until it is lifted.
  ASSERT_FALSE(p.client->write(io::bytes("x")));
  std::this_thread::sleep_for(50ms);
  r = p.server->read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isTimeout(r.error()));
  ASSERT_FALSE(p.server->setReadDeadline(std::nullopt));
  EXPECT_EQ(readN(*p.server, 1), "x");
}

TEST(TCP, DeadlineSetWhileBlockedInterruptsTheCall) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);

  auto reader = async([&] {
    std::uint8_t b[8];
    return p.server->read(b);
  });
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(p.server->setReadDeadline(now()));
  ASSERT_TRUE(finishes(reader));
  auto r = reader.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isTimeout(r.error())) << r.error().message();

  fillSendPath(*p.client);
  const std::vector<std::uint8_t> big(8 * 1024 * 1024, 'm');
  auto writer = async([&] { return p.client->write(big); });
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(p.client->setWriteDeadline(now()));
  ASSERT_TRUE(finishes(writer));
  Error w = writer.get();
  EXPECT_TRUE(isTimeout(w)) << w.message();

  // Interrupted, not broken: with the deadline lifted, the bytes queued by
  // the client are read.
  ASSERT_FALSE(p.server->setReadDeadline(std::nullopt));
  EXPECT_EQ(readN(*p.server, 1), "f");
}

TEST(TCP, CloseUnblocksReadWriteAndAccept) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);

  // One connection blocked both ways: nothing to read, no room to write.
  auto reader = async([&] {
    std::uint8_t b[8];
    return p.client->read(b);
  });
  fillSendPath(*p.client);
  const std::vector<std::uint8_t> big(8 * 1024 * 1024, 's');
  auto writer = async([&] { return p.client->write(big); });
  auto acceptor = async([&] { return p.ln->accept(background()); });
  std::this_thread::sleep_for(100ms);

  ASSERT_FALSE(p.client->close());
  ASSERT_FALSE(p.ln->close());
  ASSERT_TRUE(finishes(reader) && finishes(writer) && finishes(acceptor));

  auto r = reader.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::is(r.error(), net::ErrClosed)) << r.error().message();
  Error w = writer.get();
  EXPECT_TRUE(errors::is(w, net::ErrClosed)) << w.message();
  auto a = acceptor.get();
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(errors::is(a.error(), net::ErrClosed)) << a.error().message();
  EXPECT_EQ(a.error().message(), "accept tcp " + p.ln->addr().String() + ": use of closed network connection");

  // Every later call fails the same way, except close(), which returns what
  // the first close returned.
  std::uint8_t b[1];
  EXPECT_TRUE(errors::is(p.client->read(b).error(), net::ErrClosed));
  EXPECT_TRUE(errors::is(p.client->write(io::bytes("x")), net::ErrClosed));
  EXPECT_TRUE(errors::is(p.client->setDeadline(now()), net::ErrClosed));
  EXPECT_TRUE(errors::is(p.client->closeWrite(), net::ErrClosed));
  EXPECT_FALSE(p.client->close());
  EXPECT_TRUE(errors::is(p.ln->accept(background()).error(), net::ErrClosed));
  EXPECT_FALSE(p.ln->close());
}

// Owners close from several places at once (a watcher, a cleanup path, the
// destructor): every close of a connection or listener gets the first one's
// result, and the calls blocked inside still end with net::ErrClosed.
TEST(TCP, ConcurrentAndRepeatedClosesShareTheFirstResult) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  auto reader = async([&] {
    std::uint8_t b[8];
    return p.server->read(b);
  });
  auto acceptor = async([&] { return p.ln->accept(background()); });
  std::this_thread::sleep_for(50ms);

  constexpr int kClosers = 4;
  std::vector<std::future<Error>> closes;
  for (int i = 0; i < kClosers; ++i) {
    closes.push_back(async([&] { return p.server->close(); }));
    closes.push_back(async([&] { return p.ln->close(); }));
  }
  for (auto& c : closes) {
    ASSERT_TRUE(finishes(c));
    Error err = c.get();
    EXPECT_FALSE(err) << err.message();
  }
  ASSERT_TRUE(finishes(reader) && finishes(acceptor));
  EXPECT_TRUE(errors::is(reader.get().error(), net::ErrClosed));
  EXPECT_TRUE(errors::is(acceptor.get().error(), net::ErrClosed));
  EXPECT_FALSE(p.server->close());
  EXPECT_FALSE(p.ln->close());
  // The peer sees the connection end.
  std::uint8_t b[1];
  EXPECT_EQ(p.client->read(b).error(), io::ErrEOF);
}

TEST(TCP, ClosedConnNeverReadsFromAReusedDescriptor) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Pair a = connectedPair();
    ASSERT_TRUE(a.client && a.server);
    auto reader = async([&] {
      std::string stolen;
      std::uint8_t b[64];
      for (;;) {
        auto r = a.server->read(b);
        if (!r) return std::make_pair(stolen, r.error());
        stolen.append(reinterpret_cast<const char*>(b), *r);
      }
    });
    std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(a.server->close());
    // New sockets are likely to get the number the closed one had.
    Pair b = connectedPair();
    ASSERT_TRUE(b.client && b.server);
    ASSERT_FALSE(b.client->write(io::bytes("payload")));
    ASSERT_TRUE(finishes(reader));
    auto [stolen, err] = reader.get();
    EXPECT_EQ(stolen, "");
    EXPECT_TRUE(errors::is(err, net::ErrClosed)) << err.message();
    EXPECT_EQ(readN(*b.server, 7), "payload");
  }
}

TEST(TCP, ContextEndsBlockedAcceptAndListenerStaysUsable) {
  auto ln = listenLoopback();
  ASSERT_TRUE(ln);

  // Two accepts wait at once; cancelling one leaves the other waiting.
  auto cancelable = withCancel(background());
  auto other = withCancel(background());
  auto acceptor = async([&] { return ln->accept(cancelable.ctx); });
  auto bystander = async([&] { return ln->accept(other.ctx); });
  std::this_thread::sleep_for(100ms);
  cancelable.cancel();
  ASSERT_TRUE(finishes(acceptor));
  auto a = acceptor.get();
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(errors::is(a.error(), context::ErrCanceled)) << a.error().message();
  EXPECT_EQ(bystander.wait_for(100ms), std::future_status::timeout);
  other.cancel();
  ASSERT_TRUE(finishes(bystander));
  EXPECT_TRUE(errors::is(bystander.get().error(), context::ErrCanceled));

  auto timed = withTimeout(background(), 100ms);
  a = ln->accept(timed.ctx);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(errors::is(a.error(), context::ErrDeadlineExceeded)) << a.error().message();
  EXPECT_TRUE(isTimeout(a.error()));

  auto c = dial(background(), ln->addr().String(), 5s);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  a = ln->accept(background());
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ((*a)->remoteAddr(), (*c)->localAddr());
}

// A listening socket whose accept queue is full: further connects are left
// waiting for an answer, which is how a dial can be made to block on loopback.
class FullBacklog {
 public:
  FullBacklog() {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    fd_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 0);
#ifdef _WIN32
    int len = sizeof sa;
#else
    socklen_t len = sizeof sa;
#endif
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    // Fill the queue: dial until one dial is left waiting.
    for (int i = 0; i < 16; ++i) {
      auto c = dial(background(), address_, 300ms);
      if (!c) {
        blocking_ = isTimeout(c.error());
        break;
      }
      held_.push_back(std::move(*c));
    }
  }
  ~FullBacklog() {
#ifdef _WIN32
    ::closesocket(fd_);
#else
    ::close(fd_);
#endif
  }
  const std::string& address() const { return address_; }
  bool blocking() const { return blocking_; }

 private:
#ifdef _WIN32
  SOCKET fd_;
#else
  int fd_;
#endif
  std::string address_;
  bool blocking_ = false;
  std::vector<std::unique_ptr<Conn>> held_;
};

TEST(TCP, DialEndsOnTimeoutOrContext) {
  FullBacklog full;
  ASSERT_TRUE(full.blocking()) << "the platform answered every connect; cannot make a dial wait";

  const MonoTime start = now();
  auto c = dial(background(), full.address(), 150ms);
  ASSERT_FALSE(c.has_value());
  EXPECT_GE(now() - start, 150ms);
  EXPECT_TRUE(errors::is(c.error(), os::ErrDeadlineExceeded)) << c.error().message();
  EXPECT_EQ(c.error().message(), "dial tcp " + full.address() + ": i/o timeout");

  auto cancelable = withCancel(background());
  auto dialer = async([&] { return dial(cancelable.ctx, full.address(), 0s); });
  std::this_thread::sleep_for(100ms);
  cancelable.cancel();
  ASSERT_TRUE(finishes(dialer));
  c = dialer.get();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(errors::is(c.error(), context::ErrCanceled)) << c.error().message();

  auto timed = withTimeout(background(), 100ms);
  c = dial(timed.ctx, full.address(), 10s);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(errors::is(c.error(), context::ErrDeadlineExceeded)) << c.error().message();
}

TEST(TCP, DialRefusalsAndBadAddresses) {
  // A port held bound by the test, where nothing listens.
  const testsupport::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string freeAddr = refusing.address();
  auto c = dial(background(), freeAddr, 5s);
  ASSERT_FALSE(c.has_value());
  const OpError* op = errors::as<OpError>(c.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op, "dial");
  EXPECT_EQ(op->addr.String(), freeAddr);
  EXPECT_EQ(c.error().message().rfind("dial tcp " + freeAddr + ": connect: ", 0), 0u) << c.error().message();

  const std::pair<const char*, const char*> bad[] = {
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "dial tcp: address 99999: invalid port"},
      {":80", "dial tcp: address :80: missing host in address"},
  };
  for (const auto& [in, want] : bad) {
    c = dial(background(), in, 5s);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), want);
  }
  c = dial(background(), "127.0.0.1:1", 5s, Network::TCP6);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "dial tcp6: address 127.0.0.1: no suitable address found");

  // An already cancelled context: refused before any connection is made.
  auto ln = listenLoopback();
  ASSERT_TRUE(ln);
  auto cancelable = withCancel(background());
  cancelable.cancel();
  c = dial(cancelable.ctx, ln->addr().String(), 5s);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(errors::is(c.error(), context::ErrCanceled));
  auto timed = withTimeout(background(), 200ms);
  EXPECT_TRUE(errors::is(ln->accept(timed.ctx).error(), context::ErrDeadlineExceeded));
}

TEST(TCP, DialResolvesAHostName) {
  auto ln = listenLoopback();
  ASSERT_TRUE(ln);
  const Addr lnAddr = ln->addr();
  auto c = dial(background(), "localhost:" + std::to_string(lnAddr.tcp()->port), 5s, Network::TCP4);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ((*c)->remoteAddr(), ln->addr());
  // The lookup's worker thread ends on its own.
  const MonoTime until = now() + kBound;
  while (pendingLookups() != 0 && now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pendingLookups(), 0);
}

TEST(TCP, ListenTakesOnlyNumericHostsAndFreePorts) {
  const std::pair<const char*, const char*> bad[] = {
      {"localhost:0", "listen tcp: address localhost:0: host is not a numeric IP address"},
      {":0", "listen tcp: address :0: host is not a numeric IP address"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
  };
  for (const auto& [in, want] : bad) {
    auto ln = listen(in);
    ASSERT_FALSE(ln.has_value());
    EXPECT_EQ(ln.error().message(), want);
  }
  auto first = listenLoopback();
  ASSERT_TRUE(first);
  auto second = listen(first->addr().String());
  ASSERT_FALSE(second.has_value());
  const OpError* op = errors::as<OpError>(second.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op, "listen");
}

TEST(TCP, WriteToVanishedPeerFailsWithoutKillingTheProcess) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_FALSE(p.server->close());
  ASSERT_FALSE(p.client->setWriteDeadline(now() + 5s));
  const std::vector<std::uint8_t> chunk(16 * 1024, 'z');
  Error err;
  for (int i = 0; i < 1000 && !err; ++i) {
    err = p.client->write(chunk);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(err);
  EXPECT_FALSE(isTimeout(err)) << err.message();
  EXPECT_FALSE(errors::is(err, net::ErrClosed)) << err.message();
}

}  // namespace
}  // namespace kovra::net
