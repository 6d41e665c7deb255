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
#include "tests/support/eventually.h"
#include "tests/support/refusing_port.h"

namespace kovra::net {
namespace {

using namespace std::chrono_literals;

// Generous: only a hang, never slowness, should trip it.
constexpr auto kBound = 10s;

// A steady clock, so the deadlines and elapsed-time checks below are unaffected by changes to the
// wall clock.
MonoTime now() { return std::chrono::steady_clock::now(); }

// std::launch::async forces a new thread. A blocking call then really runs while the test thread
// acts on it; a deferred launch would only run inside get() and deadlock the test.
template <typename F>
auto async(F f) {
  return std::async(std::launch::async, std::move(f));
}

// False means the call did not end within kBound, that is, it hung. Callers ASSERT on this before
// get(), which would otherwise block without limit.
template <typename T>
bool finishes(std::future<T>& f) {
  return f.wait_for(kBound) == std::future_status::ready;
}

// Port 0 lets the system choose a free port. On failure this records a test failure and returns
// null, so callers ASSERT on the pointer.
std::unique_ptr<Listener> listenLoopback() {
  auto ln = Listen("127.0.0.1:0");
  EXPECT_TRUE(ln.has_value()) << ln.error().Message();
  return ln ? std::move(*ln) : nullptr;
}

// The listener is kept alive with both ends so its address stays valid for checks.
struct Pair {
  std::unique_ptr<Listener> ln;
  std::unique_ptr<Conn> client;
  std::unique_ptr<Conn> server;
};

// Dial runs before Accept on one thread. The loopback connect completes into the listener's queue,
// so Accept then finds it waiting. A member whose step failed is left null.
Pair connectedPair() {
  Pair p;
  p.ln = listenLoopback();
  auto c = Dial(Background(), p.ln->Addr().String(), 5s);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  auto s = p.ln->Accept(Background());
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  if (c) p.client = std::move(*c);
  if (s) p.server = std::move(*s);
  return p;
}

// ReadFull loops until n bytes have arrived, so short reads are hidden. An error fails the test
// and returns whatever was filled, padded with zero bytes.
std::string readN(Conn& c, std::size_t n) {
  std::string out(n, '\0');
  Error err = io::ReadFull(c, {reinterpret_cast<std::uint8_t*>(out.data()), n});
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// Writes until the send path is full: the peer is not reading, so the last
// write times out. Leaves no write deadline behind.
void fillSendPath(Conn& c) {
  const std::vector<std::uint8_t> chunk(64 * 1024, 'f');
  ASSERT_FALSE(c.SetWriteDeadline(now() + 300ms));
  Error err;
  for (int i = 0; i < 4096 && !err; ++i) err = c.Write(chunk);
  ASSERT_TRUE(IsTimeout(err)) << err.Message();
  // Lifting the deadline matters: without it, the callers' later writes would fail at once instead
  // of blocking as the tests need.
  ASSERT_FALSE(c.SetWriteDeadline(std::nullopt));
}

// The addresses must pair up: the client's remote and the server's local are the listener's
// address, and each end's remote is the other's local.
TEST(TCP, EchoesBothWaysHalfClosesAndReportsAddresses) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);

  const Addr lnAddr = p.ln->Addr();
  const TCPAddr* la = lnAddr.Tcp();
  ASSERT_NE(la, nullptr);
  EXPECT_TRUE(la->Ip.IsLoopbackV4());
  EXPECT_NE(la->Port, 0);
  EXPECT_EQ(p.client->RemoteAddr(), p.ln->Addr());
  EXPECT_EQ(p.server->LocalAddr(), p.ln->Addr());
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());

  ASSERT_FALSE(p.client->Write(io::Bytes("hello")));
  EXPECT_EQ(readN(*p.server, 5), "hello");
  ASSERT_FALSE(p.server->Write(io::Bytes("world")));
  EXPECT_EQ(readN(*p.client, 5), "world");

  // After a half-close the server reads end of stream but can still answer.
  ASSERT_FALSE(p.client->CloseWrite());
  std::uint8_t b[8];
  // After the client's CloseWrite, the server's Read reports end of stream as the error
  // io::ErrEOF, not as a zero count. The reverse direction still works.
  auto eof = p.server->Read(b);
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error(), io::ErrEOF);
  ASSERT_FALSE(p.server->Write(io::Bytes("bye")));
  EXPECT_EQ(readN(*p.client, 3), "bye");

  // Dropping the owner closes the socket.
  p.server.reset();
  // Resetting the server's owner closed its socket, which the client sees as io::ErrEOF.
  eof = p.client->Read(b);
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error(), io::ErrEOF);
}

// Eight MiB go each way at once, with a different salt per direction, so swapped or reordered
// bytes show. Writers and readers run concurrently because two sequential writes of this size
// could both block on full buffers. Trace of the pattern: i = 1 with salt 7 gives 38.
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
  auto sendUp = async([&] { return p.client->Write(up); });
  auto sendDown = async([&] { return p.server->Write(down); });
  std::vector<std::uint8_t> gotUp(kSize), gotDown(kSize);
  auto recvUp = async([&] { return io::ReadFull(*p.server, gotUp); });
  // The test thread is the fourth party and reads the downstream direction itself.
  Error recvDownErr = io::ReadFull(*p.client, gotDown);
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

  // The deadline is a point in time, not a duration. The failed Read must return no earlier than
  // it, with a message naming both ends as "local->remote".
  const MonoTime deadline = now() + 150ms;
  ASSERT_FALSE(p.server->SetReadDeadline(deadline));
  auto r = p.server->Read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_GE(now(), deadline);
  EXPECT_TRUE(errors::Is(r.error(), os::ErrDeadlineExceeded));
  EXPECT_TRUE(IsTimeout(r.error()));
  EXPECT_EQ(r.error().Message(), "read tcp " + p.server->LocalAddr().String() + "->" +
                                     p.server->RemoteAddr().String() + ": i/o timeout");

  // A passed deadline fails even with data waiting, until it is lifted.
  ASSERT_FALSE(p.client->Write(io::Bytes("x")));
  // Gives "x" time to arrive, so the failing Read shows that a passed deadline wins over data that
  // is ready.
  std::this_thread::sleep_for(50ms);
  r = p.server->Read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsTimeout(r.error()));
  ASSERT_FALSE(p.server->SetReadDeadline(std::nullopt));
  EXPECT_EQ(readN(*p.server, 1), "x");
}

// A deadline set from another thread to the current time must wake a call that is already blocked.
// Read is tested first, then Write.
TEST(TCP, DeadlineSetWhileBlockedInterruptsTheCall) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);

  auto reader = async([&] {
    std::uint8_t b[8];
    return p.server->Read(b);
  });
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(p.server->SetReadDeadline(now()));
  ASSERT_TRUE(finishes(reader));
  auto r = reader.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsTimeout(r.error())) << r.error().Message();

  // Filling the send path first makes the 8 MiB write truly block, so the deadline is what ends
  // it.
  fillSendPath(*p.client);
  const std::vector<std::uint8_t> big(8 * 1024 * 1024, 'm');
  auto writer = async([&] { return p.client->Write(big); });
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(p.client->SetWriteDeadline(now()));
  ASSERT_TRUE(finishes(writer));
  Error w = writer.get();
  EXPECT_TRUE(IsTimeout(w)) << w.Message();

  // Interrupted, not broken: with the deadline lifted, the bytes queued by
  // the client are read.
  ASSERT_FALSE(p.server->SetReadDeadline(std::nullopt));
  // The first queued byte is an 'f' from fillSendPath's chunks. This shows that the stream kept
  // its bytes and their order across both interrupts.
  EXPECT_EQ(readN(*p.server, 1), "f");
}

// Close on the client and on the listener must end a blocked Read, a blocked Write and a blocked
// Accept, each with net::ErrClosed. The Accept text names only the listener's address.
TEST(TCP, CloseUnblocksReadWriteAndAccept) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);

  // One connection blocked both ways: nothing to read, no room to write.
  auto reader = async([&] {
    std::uint8_t b[8];
    return p.client->Read(b);
  });
  fillSendPath(*p.client);
  const std::vector<std::uint8_t> big(8 * 1024 * 1024, 's');
  auto writer = async([&] { return p.client->Write(big); });
  auto acceptor = async([&] { return p.ln->Accept(Background()); });
  std::this_thread::sleep_for(100ms);

  ASSERT_FALSE(p.client->Close());
  ASSERT_FALSE(p.ln->Close());
  ASSERT_TRUE(finishes(reader) && finishes(writer) && finishes(acceptor));

  auto r = reader.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), net::ErrClosed)) << r.error().Message();
  Error w = writer.get();
  EXPECT_TRUE(errors::Is(w, net::ErrClosed)) << w.Message();
  auto a = acceptor.get();
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(errors::Is(a.error(), net::ErrClosed)) << a.error().Message();
  EXPECT_EQ(a.error().Message(), "accept tcp " + p.ln->Addr().String() + ": use of closed network connection");

  // Every later call fails the same way, except close(), which returns what
  // the first close returned.
  std::uint8_t b[1];
  EXPECT_TRUE(errors::Is(p.client->Read(b).error(), net::ErrClosed));
  EXPECT_TRUE(errors::Is(p.client->Write(io::Bytes("x")), net::ErrClosed));
  EXPECT_TRUE(errors::Is(p.client->SetDeadline(now()), net::ErrClosed));
  EXPECT_TRUE(errors::Is(p.client->CloseWrite(), net::ErrClosed));
  // Close returns the first Close's result, which here was success.
  EXPECT_FALSE(p.client->Close());
  EXPECT_TRUE(errors::Is(p.ln->Accept(Background()).error(), net::ErrClosed));
  EXPECT_FALSE(p.ln->Close());
}

// Owners close from several places at once (a watcher, a cleanup path, the
// destructor): every close of a connection or listener gets the first one's
// result, and the calls blocked inside still end with net::ErrClosed.
TEST(TCP, ConcurrentAndRepeatedClosesShareTheFirstResult) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  auto reader = async([&] {
    std::uint8_t b[8];
    return p.server->Read(b);
  });
  auto acceptor = async([&] { return p.ln->Accept(Background()); });
  std::this_thread::sleep_for(50ms);

  constexpr int kClosers = 4;
  std::vector<std::future<Error>> closes;
  for (int i = 0; i < kClosers; ++i) {
    closes.push_back(async([&] { return p.server->Close(); }));
    closes.push_back(async([&] { return p.ln->Close(); }));
  }
  for (auto& c : closes) {
    ASSERT_TRUE(finishes(c));
    Error err = c.get();
    EXPECT_FALSE(err) << err.Message();
  }
  ASSERT_TRUE(finishes(reader) && finishes(acceptor));
  EXPECT_TRUE(errors::Is(reader.get().error(), net::ErrClosed));
  EXPECT_TRUE(errors::Is(acceptor.get().error(), net::ErrClosed));
  EXPECT_FALSE(p.server->Close());
  EXPECT_FALSE(p.ln->Close());
  // The peer sees the connection end.
  std::uint8_t b[1];
  // The server's close reaches the peer as end of stream.
  EXPECT_EQ(p.client->Read(b).error(), io::ErrEOF);
}

// Each round closes a connection while a reader is blocked inside it, then opens new sockets that
// may take the freed descriptor number. The old reader must end with net::ErrClosed and no bytes,
// and "payload" must reach its new owner. Twenty rounds are run because reuse is likely but not
// certain.
TEST(TCP, ClosedConnNeverReadsFromAReusedDescriptor) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Pair a = connectedPair();
    ASSERT_TRUE(a.client && a.server);
    auto reader = async([&] {
      std::string stolen;
      std::uint8_t b[64];
      for (;;) {
        auto r = a.server->Read(b);
        if (!r) return std::make_pair(stolen, r.error());
        stolen.append(reinterpret_cast<const char*>(b), *r);
      }
    });
    // Gives the reader time to enter Read before the close.
    std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(a.server->Close());
    // New sockets are likely to get the number the closed one had.
    Pair b = connectedPair();
    ASSERT_TRUE(b.client && b.server);
    ASSERT_FALSE(b.client->Write(io::Bytes("payload")));
    ASSERT_TRUE(finishes(reader));
    auto [stolen, err] = reader.get();
    EXPECT_EQ(stolen, "");
    EXPECT_TRUE(errors::Is(err, net::ErrClosed)) << err.Message();
    EXPECT_EQ(readN(*b.server, 7), "payload");
  }
}

// Each Accept is ended only by its own context. Cancelling one leaves the other still waiting, and
// a context timeout gives context::ErrDeadlineExceeded, which counts as a timeout. The listener
// then still accepts a real connection.
TEST(TCP, ContextEndsBlockedAcceptAndListenerStaysUsable) {
  auto ln = listenLoopback();
  ASSERT_TRUE(ln);

  // Two accepts wait at once; cancelling one leaves the other waiting.
  auto cancelable = WithCancel(Background());
  auto other = WithCancel(Background());
  auto acceptor = async([&] { return ln->Accept(cancelable.Ctx); });
  auto bystander = async([&] { return ln->Accept(other.Ctx); });
  std::this_thread::sleep_for(100ms);
  cancelable.Cancel();
  ASSERT_TRUE(finishes(acceptor));
  auto a = acceptor.get();
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(errors::Is(a.error(), context::ErrCanceled)) << a.error().Message();
  // Still waiting after 100 ms shows the first cancel did not reach the bystander's Accept.
  EXPECT_EQ(bystander.wait_for(100ms), std::future_status::timeout);
  other.Cancel();
  ASSERT_TRUE(finishes(bystander));
  EXPECT_TRUE(errors::Is(bystander.get().error(), context::ErrCanceled));

  auto timed = WithTimeout(Background(), 100ms);
  a = ln->Accept(timed.Ctx);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(errors::Is(a.error(), context::ErrDeadlineExceeded)) << a.error().Message();
  EXPECT_TRUE(IsTimeout(a.error()));

  auto c = Dial(Background(), ln->Addr().String(), 5s);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  a = ln->Accept(Background());
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ((*a)->RemoteAddr(), (*c)->LocalAddr());
}

// A listening socket whose accept queue is full: further connects are left
// waiting for an answer, which is how a dial can be made to block on loopback.
class FullBacklog {
 public:
  // Binds port 0 on loopback with a listen backlog of 0 and never accepts. Dials of 300 ms each
  // then fill the queue, and each success is held in held_ so its queue slot stays taken. The
  // first dial that times out sets blocking_. If all 16 succeed, blocking_ stays false and the
  // dial test stops at its first assert.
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
    // getsockname reads back the port the system chose, because sin_port was zero at bind.
    address_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    // Fill the queue: dial until one dial is left waiting.
    for (int i = 0; i < 16; ++i) {
      auto c = Dial(Background(), address_, 300ms);
      if (!c) {
        // A failure that is not a timeout, such as a refusal, also ends the loop but leaves
        // blocking_ false.
        blocking_ = IsTimeout(c.error());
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

// Three ways of ending a waiting dial. Dial's own timeout gives os::ErrDeadlineExceeded with an
// "i/o timeout" text. With a 0s timeout the dial keeps waiting until the cancel and ends with
// context::ErrCanceled. A 100 ms context deadline beats the 10 s timeout and gives
// context::ErrDeadlineExceeded.
TEST(TCP, DialEndsOnTimeoutOrContext) {
  FullBacklog full;
  ASSERT_TRUE(full.blocking()) << "the platform answered every connect; cannot make a dial wait";

  const MonoTime start = now();
  auto c = Dial(Background(), full.address(), 150ms);
  ASSERT_FALSE(c.has_value());
  EXPECT_GE(now() - start, 150ms);
  EXPECT_TRUE(errors::Is(c.error(), os::ErrDeadlineExceeded)) << c.error().Message();
  EXPECT_EQ(c.error().Message(), "dial tcp " + full.address() + ": i/o timeout");

  auto cancelable = WithCancel(Background());
  auto dialer = async([&] { return Dial(cancelable.Ctx, full.address(), 0s); });
  std::this_thread::sleep_for(100ms);
  cancelable.Cancel();
  ASSERT_TRUE(finishes(dialer));
  c = dialer.get();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(errors::Is(c.error(), context::ErrCanceled)) << c.error().Message();

  auto timed = WithTimeout(Background(), 100ms);
  c = Dial(timed.Ctx, full.address(), 10s);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(errors::Is(c.error(), context::ErrDeadlineExceeded)) << c.error().Message();
}

// A refusal comes back as an OpError with Op "dial" and the target address. Its text begins "dial
// tcp <addr>: connect: ", followed by the system's own reason. Unlike Listen, an empty host here
// reads "missing host in address".
TEST(TCP, DialRefusalsAndBadAddresses) {
  // A port held bound by the test, where nothing listens.
  const testsupport::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string freeAddr = refusing.address();
  auto c = Dial(Background(), freeAddr, 5s);
  ASSERT_FALSE(c.has_value());
  const OpError* op = errors::As<OpError>(c.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Op, "dial");
  EXPECT_EQ(op->Addr.String(), freeAddr);
  EXPECT_EQ(c.error().Message().rfind("dial tcp " + freeAddr + ": connect: ", 0), 0u) << c.error().Message();

  const std::pair<const char*, const char*> bad[] = {
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "dial tcp: address 99999: invalid port"},
      {":80", "dial tcp: address :80: missing host in address"},
  };
  for (const auto& [in, want] : bad) {
    c = Dial(Background(), in, 5s);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), want);
  }
  // Restricting the dial to IPv6 makes an IPv4 literal unusable, so it fails before any connect is
  // tried.
  c = Dial(Background(), "127.0.0.1:1", 5s, Network::TCP6);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "dial tcp6: address 127.0.0.1: no suitable address found");

  // An already cancelled context: refused before any connection is made.
  auto ln = listenLoopback();
  ASSERT_TRUE(ln);
  auto cancelable = WithCancel(Background());
  cancelable.Cancel();
  c = Dial(cancelable.Ctx, ln->Addr().String(), 5s);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(errors::Is(c.error(), context::ErrCanceled));
  // The Accept timing out shows that the cancelled Dial never reached the listener.
  auto timed = WithTimeout(Background(), 200ms);
  EXPECT_TRUE(errors::Is(ln->Accept(timed.Ctx).error(), context::ErrDeadlineExceeded));
}

TEST(TCP, DialResolvesAHostName) {
  auto ln = listenLoopback();
  ASSERT_TRUE(ln);
  const Addr lnAddr = ln->Addr();
  auto c = Dial(Background(), "localhost:" + std::to_string(lnAddr.Tcp()->Port), 5s, Network::TCP4);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr(), ln->Addr());
  // The lookup's worker thread ends on its own.
  EXPECT_TRUE(testsupport::eventually([] { return PendingLookups() == 0; }, kBound)) << PendingLookups();
}

// Listen accepts only numeric hosts. Binding an address that is already in use fails with an
// OpError whose Op is "listen".
TEST(TCP, ListenTakesOnlyNumericHostsAndFreePorts) {
  const std::pair<const char*, const char*> bad[] = {
      {"localhost:0", "listen tcp: address localhost:0: host is not a numeric IP address"},
      {":0", "listen tcp: address :0: host is not a numeric IP address"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
  };
  for (const auto& [in, want] : bad) {
    auto ln = Listen(in);
    ASSERT_FALSE(ln.has_value());
    EXPECT_EQ(ln.error().Message(), want);
  }
  auto first = listenLoopback();
  ASSERT_TRUE(first);
  auto second = Listen(first->Addr().String());
  ASSERT_FALSE(second.has_value());
  const OpError* op = errors::As<OpError>(second.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Op, "listen");
}

// Early writes may succeed into the buffers; a later one fails once the closed peer rejects the
// data. The error must be neither a timeout (the 5 s deadline turns a hang into one) nor
// net::ErrClosed, which is kept for a local close. Reaching the asserts shows that the broken pipe
// did not end the process.
TEST(TCP, WriteToVanishedPeerFailsWithoutKillingTheProcess) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_FALSE(p.server->Close());
  ASSERT_FALSE(p.client->SetWriteDeadline(now() + 5s));
  const std::vector<std::uint8_t> chunk(16 * 1024, 'z');
  Error err;
  for (int i = 0; i < 1000 && !err; ++i) {
    err = p.client->Write(chunk);
    // The pause gives the peer's rejection time to arrive between writes.
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(err);
  EXPECT_FALSE(IsTimeout(err)) << err.Message();
  EXPECT_FALSE(errors::Is(err, net::ErrClosed)) << err.Message();
}

}  // namespace
}  // namespace kovra::net
