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

// A level-triggered wake-up for one poll() waiter: notify() from any thread
// makes fd() readable until drain(). Held by shared_ptr so that a context
// callback that fires late still has a live object to notify.
class Waker {
 public:
  static Result<std::shared_ptr<Waker>> make() {
    auto w = std::shared_ptr<Waker>(new Waker());
    w->fd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!w->fd_) return fail(lastSocketError("eventfd"));
    return w;
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Every read and write drains before it tries the socket, so drain() must
  // cost nothing when no wake-up is pending: the flag is raised after the
  // counter is written and lowered before it is read, so a readable counter
  // always has the flag raised by the time a waiter can see it, and a drain
  // that races a notify at worst leaves one extra (empty) read for the next.
  void notify() {
    const std::uint64_t one = 1;
    // A full counter (EAGAIN) is already readable, which is all we need.
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
    pending_.store(true, std::memory_order_release);
  }
  void drain() {
    if (!pending_.exchange(false, std::memory_order_acq_rel)) return;
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(fd_.get(), &count, sizeof count);  // resets the counter
  }
  int fd() const { return fd_.get(); }

 private:
  Waker() = default;
  UniqueFd fd_;
  std::atomic<bool> pending_{false};
};

// Waits until fd is ready for `events`, the waker fires or the deadline
// passes. The caller re-checks its state afterwards in every case.
void waitFd(int fd, short events, const Waker& waker, const Deadline& deadline) {
  pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
  const long long ms = waitMillis(deadline);
  ::poll(fds, 2, static_cast<int>(ms));  // EINTR and errors: the caller loops
}

class TCPConn final : public Conn {
 public:
  TCPConn(UniqueFd fd, Network network, std::shared_ptr<Waker> readWake, std::shared_ptr<Waker> writeWake)
      : fd_(fd.release()),
        network_(network),
        local_(localOf(fd_)),
        remote_(peerOf(fd_)),
        st_(std::move(readWake), std::move(writeWake)) {}

  ~TCPConn() override { close().ignore(); }

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    std::lock_guard io(st_.readMu);
    for (;;) {
      st_.readWake->drain();
      const IoState st = st_.readState();
      if (st.abort) return fail(err("read", st.abort));
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return fail(io::ErrEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(err("read", lastSocketError("read")));
      waitFd(fd_, POLLIN, *st_.readWake, st.deadline);
    }
  }

  Error write(std::span<const std::uint8_t> data) override {
    std::lock_guard io(st_.writeMu);
    std::size_t done = 0;
    while (done < data.size()) {
      st_.writeWake->drain();
      const IoState st = st_.writeState();
      if (st.abort) return err("write", st.abort);
      // MSG_NOSIGNAL: a peer that went away is an EPIPE error, not a signal
      // that kills the process.
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return err("write", lastSocketError("write"));
      waitFd(fd_, POLLOUT, *st_.writeWake, st.deadline);
    }
    return {};
  }

  Error close() override { return closeOnce_.call([this] { return closeNow(); }); }

  Error closeWrite() override {
    const auto open = st_.lockIfOpen();  // fd_ cannot go while held
    if (!open) return err("shutdown", net::ErrClosed);
    if (::shutdown(fd_, SHUT_WR) != 0) return err("shutdown", lastSocketError("shutdown"));
    return {};
  }

  Addr localAddr() const override { return local_; }
  Addr remoteAddr() const override { return remote_; }

  Error setReadDeadline(Deadline t) override {
    return st_.setReadDeadline(t) ? Error() : err("set", net::ErrClosed);
  }
  Error setWriteDeadline(Deadline t) override {
    return st_.setWriteDeadline(t) ? Error() : err("set", net::ErrClosed);
  }

 private:
  Error closeNow() {
    // Blocked calls see the wake-up, find the connection closed and leave;
    // only then is the descriptor released.
    return st_.close([this]() -> Error {
      if (Error e = closeSocket(fd_)) return err("close", e);
      return {};
    });
  }

  Error err(std::string op, Error cause) const { return opError(std::move(op), network_, local_, remote_, cause); }

  Once<Error> closeOnce_;  // runs closeNow() once; its result for every close()
  int fd_;                 // valid while st_.readMu or st_.writeMu is held, or under st_.lockIfOpen()
  const Network network_;
  const TCPAddr local_;
  const TCPAddr remote_;
  ConnState<Waker> st_;
};

Result<std::unique_ptr<Conn>> makeConn(UniqueFd fd, Network network, std::shared_ptr<Waker> readWake) {
  if (Error e = setNoDelay(fd.get())) return fail(e);
  auto wakes = connWakers(std::move(readWake));
  if (!wakes) return fail(wakes.error());
  return std::unique_ptr<Conn>(new TCPConn(std::move(fd), network, std::move(wakes->first), std::move(wakes->second)));
}

class TCPListener final : public Listener {
 public:
  TCPListener(UniqueFd fd, Network network) : fd_(fd.release()), network_(network), addr_(localOf(fd_)) {}
  ~TCPListener() override { close().ignore(); }

  // Accepts may run concurrently, each with its own context: every call has
  // its own wake-up, so one call's cancellation never waits for another.
  Result<std::unique_ptr<Conn>> accept(const Context& ctx) override {
    auto made = Waker::make();
    if (!made) return fail(err(made.error()));
    const std::shared_ptr<Waker> wake = *made;
    AcceptCalls<Waker>::Call call(calls_, wake);
    if (!call) return fail(err(net::ErrClosed));
    AfterFunc onDone = afterFunc(ctx, [wake] { wake->notify(); });
    for (;;) {
      wake->drain();
      if (calls_.closed()) return fail(err(net::ErrClosed));
      if (ctx.done()) return fail(err(ctx.err()));
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        auto conn = makeConn(UniqueFd(fd), network_, nullptr);
        if (!conn) return fail(err(conn.error()));
        return conn;
      }
      // A connection reset before we took it is not the listener's failure.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(err(lastSocketError("accept")));
      waitFd(fd_, POLLIN, *wake, std::nullopt);
    }
  }

  Error close() override { return closeOnce_.call([this] { return closeNow(); }); }

  Addr addr() const override { return addr_; }

 private:
  Error closeNow() {
    // Woken accepts find the listener closed and leave at once.
    calls_.closeAndWait();
    if (Error e = closeSocket(fd_)) return opError("close", network_, {}, addr_, e);
    return {};
  }

  Error err(Error cause) const { return opError("accept", network_, {}, addr_, std::move(cause)); }

  Once<Error> closeOnce_;     // runs closeNow() once; its result for every close()
  AcceptCalls<Waker> calls_;  // accept calls that may be using fd_
  int fd_;                    // closed only once calls_.closeAndWait() has returned
  const Network network_;
  const TCPAddr addr_;
};

}  // namespace

Result<std::unique_ptr<Conn>> dialAddr(const Context& ctx, const TCPAddr& to, const Deadline& deadline,
                                       Network network) {
  auto failWith = [&](Error e) { return fail(opError("dial", network, {}, to, std::move(e))); };
  sockaddr_storage sa{};
  SockLen salen = 0;
  if (!toSockaddr(to, sa, salen)) return failWith(errors::make(AddrError{"invalid IP address", to.String()}));

  UniqueFd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) return failWith(lastSocketError("socket"));
  auto wake = Waker::make();
  if (!wake) return failWith(wake.error());
  std::shared_ptr<Waker> waker = *wake;

  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), salen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return failWith(lastSocketError("connect"));
    AfterFunc onDone = afterFunc(ctx, [waker] { waker->notify(); });
    for (;;) {
      waker->drain();
      if (ctx.done()) return failWith(ctx.err());
      if (expired(deadline)) return failWith(os::ErrDeadlineExceeded);
      pollfd p{fd.get(), POLLOUT, 0};
      if (::poll(&p, 1, 0) > 0) break;
      waitFd(fd.get(), POLLOUT, *waker, deadline);
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return failWith(lastSocketError("getsockopt"));
    if (soErr != 0) return failWith(socketError(soErr, "connect"));
  }
  // With nothing listening, a connect to a port in the ephemeral range can
  // pick that very port as its own and connect to itself; that is a refusal.
  if (localOf(fd.get()) == peerOf(fd.get())) return failWith(socketError(ECONNREFUSED, "connect"));

  waker->drain();
  auto conn = makeConn(std::move(fd), network, waker);
  if (!conn) return failWith(conn.error());
  return conn;
}

Result<std::unique_ptr<Listener>> listenAddr(const TCPAddr& at, Network network) {
  auto failWith = [&](Error e) { return fail(opError("listen", network, {}, at, std::move(e))); };
  sockaddr_storage sa{};
  SockLen salen = 0;
  if (!toSockaddr(at, sa, salen)) return failWith(errors::make(AddrError{"invalid IP address", at.String()}));

  UniqueFd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) return failWith(lastSocketError("socket"));
  int on = 1;
  // Lets a restarted listener take its port back from connections still in
  // TIME_WAIT; on POSIX it does not allow two live listeners on one port.
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return failWith(lastSocketError("setsockopt"));
  }
  if (sa.ss_family == AF_INET6 && setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    return failWith(lastSocketError("setsockopt"));
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), salen) != 0) return failWith(lastSocketError("bind"));
  if (::listen(fd.get(), SOMAXCONN) != 0) return failWith(lastSocketError("listen"));
  return std::unique_ptr<Listener>(new TCPListener(std::move(fd), network));
}

}  // namespace kovra::net::internal

#endif  // !_WIN32
