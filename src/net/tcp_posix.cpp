// TCP over BSD sockets (the native build is Linux: eventfd, accept4).
//
// Sockets are non-blocking; a call that would block waits in poll() on the
// socket and on the direction's wake-up descriptor. close() marks the socket
// closed, fires both wake-ups, then takes the read and write locks, so the
// descriptor is released only when no call can be inside it: a number the
// kernel hands out again can never be read or written by a late call. A
// listener counts its accept calls in flight instead, and closes its
// descriptor when the woken calls have all left. That work runs once: a
// later or concurrent close() waits for it and returns its result.
#ifndef _WIN32

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <sys/eventfd.h>

#include "base/once.h"
#include "net/internal/accepts.h"
#include "net/internal/connstate.h"
#include "net/internal/socket.h"
#include "platform/handle.h"

namespace kovra::net::internal {

namespace {

using platform::UniqueFd;

// A level-triggered wake-up for one poll() waiter: Notify() from any thread
// makes fd() readable until drain(). Held by shared_ptr so that a context
// callback that fires late still has a live object to notify.
class Waker {
 public:
  static Result<std::shared_ptr<Waker>> Make() {
    auto w = std::shared_ptr<Waker>(new Waker());
    w->fd_.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!w->fd_) return Fail(LastSocketError("eventfd"));
    return w;
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Every read and write drains before it tries the socket, so drain() must
  // cost nothing when no wake-up is pending: the flag is raised after the
  // counter is written and lowered before it is read, so a readable counter
  // always has the flag raised by the time a waiter can see it, and a drain
  // that races a notify at worst leaves one extra (empty) read for the next.
  void Notify() {
    const std::uint64_t one = 1;
    // A full counter (EAGAIN) is already readable, which is all we need.
    [[maybe_unused]] ssize_t n = ::write(fd_.Get(), &one, sizeof one);
    pending_.store(true, std::memory_order_release);
  }
  void Drain() {
    if (!pending_.exchange(false, std::memory_order_acq_rel)) return;
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(fd_.Get(), &count, sizeof count);  // resets the counter
  }
  int Fd() const { return fd_.Get(); }

 private:
  Waker() = default;
  UniqueFd fd_;
  std::atomic<bool> pending_{false};
};

// Waits until fd is ready for `events`, the waker fires or the deadline
// passes. The caller re-checks its state afterwards in every case.
void WaitFd(int fd, short events, const Waker& waker, const Deadline& deadline) {
  pollfd fds[2] = {{fd, events, 0}, {waker.Fd(), POLLIN, 0}};
  const long long ms = WaitMillis(deadline);
  ::poll(fds, 2, static_cast<int>(ms));  // EINTR and errors: the caller loops
}

class TCPConn final : public Conn {
 public:
  TCPConn(UniqueFd fd, Network network, std::shared_ptr<Waker> readWake, std::shared_ptr<Waker> writeWake)
      : fd_(fd.Release()),
        network_(network),
        local_(LocalOf(fd_)),
        remote_(PeerOf(fd_)),
        st_(std::move(readWake), std::move(writeWake)) {}

  ~TCPConn() override { Close().Ignore(); }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    std::lock_guard io(st_.ReadMu);
    for (;;) {
      st_.ReadWake->Drain();
      const IoState st = st_.ReadState();
      if (st.Abort) return Fail(Err("read", st.Abort));
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return Fail(io::ErrEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Err("read", LastSocketError("read")));
      WaitFd(fd_, POLLIN, *st_.ReadWake, st.Deadline);
    }
  }

  Error Write(std::span<const std::uint8_t> data) override {
    std::lock_guard io(st_.WriteMu);
    std::size_t done = 0;
    while (done < data.size()) {
      st_.WriteWake->Drain();
      const IoState st = st_.WriteState();
      if (st.Abort) return Err("write", st.Abort);
      // MSG_NOSIGNAL: a peer that went away is an EPIPE error, not a signal
      // that kills the process.
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Err("write", LastSocketError("write"));
      WaitFd(fd_, POLLOUT, *st_.WriteWake, st.Deadline);
    }
    return {};
  }

  Error Close() override { return closeOnce_.Call([this] { return CloseNow(); }); }

  Error CloseWrite() override {
    const auto open = st_.LockIfOpen();  // fd_ cannot go while held
    if (!open) return Err("shutdown", net::ErrClosed);
    if (::shutdown(fd_, SHUT_WR) != 0) return Err("shutdown", LastSocketError("shutdown"));
    return {};
  }

  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

  Error SetReadDeadline(Deadline t) override {
    return st_.SetReadDeadline(t) ? Error() : Err("set", net::ErrClosed);
  }
  Error SetWriteDeadline(Deadline t) override {
    return st_.SetWriteDeadline(t) ? Error() : Err("set", net::ErrClosed);
  }

 private:
  Error CloseNow() {
    // Blocked calls see the wake-up, find the connection closed and leave;
    // only then is the descriptor released.
    return st_.Close([this]() -> Error {
      if (Error e = CloseSocket(fd_)) return Err("close", e);
      return {};
    });
  }

  Error Err(std::string op, Error cause) const { return NewOpError(std::move(op), network_, local_, remote_, cause); }

  Once<Error> closeOnce_;  // runs CloseNow() once; its result for every close()
  int fd_;                 // valid while st_.readMu or st_.writeMu is held, or under st_.lockIfOpen()
  const Network network_;
  const TCPAddr local_;
  const TCPAddr remote_;
  ConnState<Waker> st_;
};

Result<std::unique_ptr<Conn>> MakeConn(UniqueFd fd, Network network, std::shared_ptr<Waker> readWake) {
  if (Error e = SetNoDelay(fd.Get())) return Fail(e);
  auto wakes = ConnWakers(std::move(readWake));
  if (!wakes) return Fail(wakes.error());
  return std::unique_ptr<Conn>(new TCPConn(std::move(fd), network, std::move(wakes->first), std::move(wakes->second)));
}

class TCPListener final : public Listener {
 public:
  TCPListener(UniqueFd fd, Network network) : fd_(fd.Release()), network_(network), addr_(LocalOf(fd_)) {}
  ~TCPListener() override { Close().Ignore(); }

  // Accepts may run concurrently, each with its own context: every call has
  // its own wake-up, so one call's cancellation never waits for another.
  Result<std::unique_ptr<Conn>> Accept(const Context& ctx) override {
    auto made = Waker::Make();
    if (!made) return Fail(Err(made.error()));
    const std::shared_ptr<Waker> wake = *made;
    AcceptCalls<Waker>::Call call(calls_, wake);
    if (!call) return Fail(Err(net::ErrClosed));
    AfterFunc onDone = WhenDone(ctx, [wake] { wake->Notify(); });
    for (;;) {
      wake->Drain();
      if (calls_.Closed()) return Fail(Err(net::ErrClosed));
      if (ctx.Done()) return Fail(Err(ctx.Err()));
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        auto conn = MakeConn(UniqueFd(fd), network_, nullptr);
        if (!conn) return Fail(Err(conn.error()));
        return conn;
      }
      // A connection reset before we took it is not the listener's failure.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Err(LastSocketError("accept")));
      WaitFd(fd_, POLLIN, *wake, std::nullopt);
    }
  }

  Error Close() override { return closeOnce_.Call([this] { return CloseNow(); }); }

  net::Addr Addr() const override { return addr_; }

 private:
  Error CloseNow() {
    // Woken accepts find the listener closed and leave at once.
    calls_.CloseAndWait();
    if (Error e = CloseSocket(fd_)) return NewOpError("close", network_, {}, addr_, e);
    return {};
  }

  Error Err(Error cause) const { return NewOpError("accept", network_, {}, addr_, std::move(cause)); }

  Once<Error> closeOnce_;     // runs CloseNow() once; its result for every close()
  AcceptCalls<Waker> calls_;  // accept calls that may be using fd_
  int fd_;                    // closed only once calls_.closeAndWait() has returned
  const Network network_;
  const TCPAddr addr_;
};

}  // namespace

Result<std::unique_ptr<Conn>> DialAddr(const Context& ctx, const TCPAddr& to, const Deadline& deadline,
                                       Network network) {
  auto failWith = [&](Error e) { return Fail(NewOpError("dial", network, {}, to, std::move(e))); };
  sockaddr_storage sa{};
  SockLen salen = 0;
  if (!ToSockaddr(to, sa, salen)) return failWith(errors::Make(AddrError{"invalid IP address", to.String()}));

  UniqueFd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.Get() < 0) return failWith(LastSocketError("socket"));
  auto wake = Waker::Make();
  if (!wake) return failWith(wake.error());
  std::shared_ptr<Waker> waker = *wake;

  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), salen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return failWith(LastSocketError("connect"));
    AfterFunc onDone = WhenDone(ctx, [waker] { waker->Notify(); });
    for (;;) {
      waker->Drain();
      if (ctx.Done()) return failWith(ctx.Err());
      if (Expired(deadline)) return failWith(os::ErrDeadlineExceeded);
      pollfd p{fd.Get(), POLLOUT, 0};
      if (::poll(&p, 1, 0) > 0) break;
      WaitFd(fd.Get(), POLLOUT, *waker, deadline);
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return failWith(LastSocketError("getsockopt"));
    if (soErr != 0) return failWith(SocketError(soErr, "connect"));
  }
  // With nothing listening, a connect to a port in the ephemeral range can
  // pick that very port as its own and connect to itself; that is a refusal.
  if (LocalOf(fd.Get()) == PeerOf(fd.Get())) return failWith(SocketError(ECONNREFUSED, "connect"));

  waker->Drain();
  auto conn = MakeConn(std::move(fd), network, waker);
  if (!conn) return failWith(conn.error());
  return conn;
}

Result<std::unique_ptr<Listener>> ListenAddr(const TCPAddr& at, Network network) {
  auto failWith = [&](Error e) { return Fail(NewOpError("listen", network, {}, at, std::move(e))); };
  sockaddr_storage sa{};
  SockLen salen = 0;
  if (!ToSockaddr(at, sa, salen)) return failWith(errors::Make(AddrError{"invalid IP address", at.String()}));

  UniqueFd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.Get() < 0) return failWith(LastSocketError("socket"));
  int on = 1;
  // Lets a restarted listener take its port back from connections still in
  // TIME_WAIT; on POSIX it does not allow two live listeners on one port.
  if (setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return failWith(LastSocketError("setsockopt"));
  }
  if (sa.ss_family == AF_INET6 && setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    return failWith(LastSocketError("setsockopt"));
  }
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), salen) != 0) return failWith(LastSocketError("bind"));
  if (::listen(fd.Get(), SOMAXCONN) != 0) return failWith(LastSocketError("listen"));
  return std::unique_ptr<Listener>(new TCPListener(std::move(fd), network));
}

}  // namespace kovra::net::internal

#endif  // !_WIN32
