// TCP over Winsock with overlapped I/O.
//
// Every blocking call issues one overlapped operation and waits for the
// first of: its completion event, the direction's wake event, or the
// deadline. A wake-up re-checks the state; when the socket was closed, the
// deadline passed or the context ended, the operation is cancelled with
// CancelIoEx and its final result collected before the call returns (the
// kernel may still write into the caller's buffer until then; data that
// arrived before the cancel took effect is returned, not dropped). close()
// marks the socket closed, fires both wake events and takes the read and
// write locks, so closesocket runs only when no call can be inside the
// socket: a handle value Windows hands out again is never used by a late call.
// A listener counts its accept calls in flight instead, and closes its socket
// when the woken calls have all left. That work runs once: a later or
// concurrent close() waits for it and returns its result.
#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/once.h"
#include "net/internal/accepts.h"
#include "net/internal/connstate.h"
#include "net/internal/socket.h"
#include "platform/handle.h"

namespace kovra::net::internal {

namespace {

using platform::UniqueHandle;

// closesocket, as UniqueResource traits.
struct SocketTraits {
  using Value = SOCKET;
  static Value invalid() noexcept { return INVALID_SOCKET; }
  static bool valid(Value s) noexcept { return s != INVALID_SOCKET; }
  static void close(Value s) noexcept { closesocket(s); }
};
using UniqueSocket = platform::UniqueResource<SocketTraits>;

Result<UniqueHandle> makeEvent(bool manualReset) {
  HANDLE h = CreateEventW(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
  if (!h) return fail(win32Error(GetLastError(), "CreateEvent"));
  return UniqueHandle(h);
}

// An auto-reset event that ends one waiter's wait: notify() from any thread.
// Held by shared_ptr so that a context callback that fires late still has a
// live object to notify.
class Waker {
 public:
  static Result<std::shared_ptr<Waker>> make() {
    auto ev = makeEvent(false);
    if (!ev) return fail(ev.error());
    return std::make_shared<Waker>(std::move(*ev));
  }
  explicit Waker(UniqueHandle ev) : ev_(std::move(ev)) {}
  void notify() const { SetEvent(ev_.get()); }
  void drain() const { ResetEvent(ev_.get()); }
  HANDLE handle() const { return ev_.get(); }

 private:
  UniqueHandle ev_;
};

Result<UniqueSocket> newSocket(int family) {
  // Not inherited: a child process (the shell, the browser) must never hold
  // one of our sockets open.
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(lastSocketError("socket"));
  return UniqueSocket(s);
}

struct IoOutcome {
  DWORD bytes = 0;
  Error err;  // an abort reason as given, or a SystemError naming `op`
};

// Runs one overlapped operation on s to its end. start(ov) issues it and
// returns 0 or the immediate WSA error code; state() is asked before every
// wait.
template <typename Start, typename State>
IoOutcome runOverlapped(SOCKET s, HANDLE ioEvent, const Waker& wake, const char* op, Start start, State state) {
  OVERLAPPED ov{};
  ov.hEvent = ioEvent;
  ResetEvent(ioEvent);
  const int startErr = start(&ov);
  if (startErr != 0 && startErr != WSA_IO_PENDING) return {0, socketError(startErr, op)};

  Error abort;
  for (;;) {
    IoState st = state();
    if (st.abort) {
      abort = st.abort;
      // Fails harmlessly when the operation has completed meanwhile.
      CancelIoEx(reinterpret_cast<HANDLE>(s), &ov);
      break;
    }
    const HANDLE handles[2] = {ioEvent, wake.handle()};
    const long long ms = waitMillis(st.deadline);
    const DWORD r = WaitForMultipleObjects(2, handles, FALSE, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_FAILED) {
      abort = win32Error(GetLastError(), "WaitForMultipleObjects");
      CancelIoEx(reinterpret_cast<HANDLE>(s), &ov);
      break;
    }
  }
  // Waits for the cancellation too: the kernel is done with the buffer and
  // the OVERLAPPED only after this returns.
  DWORD n = 0;
  DWORD flags = 0;
  if (WSAGetOverlappedResult(s, &ov, &n, TRUE, &flags)) return {n, {}};
  const int e = WSAGetLastError();
  if (abort && (e == WSA_OPERATION_ABORTED || e == ERROR_OPERATION_ABORTED)) return {0, abort};
  return {0, socketError(e, op)};
}

template <typename Fn>
Result<Fn> extension(SOCKET s, GUID guid) {
  Fn fn = nullptr;
  DWORD got = 0;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &fn, sizeof fn, &got, nullptr, nullptr) !=
          0 ||
      !fn) {
    return fail(lastSocketError("WSAIoctl"));
  }
  return fn;
}

class TCPConn final : public Conn {
 public:
  TCPConn(UniqueSocket s, Network network, UniqueHandle readIo, UniqueHandle writeIo,
          std::shared_ptr<Waker> readWake, std::shared_ptr<Waker> writeWake)
      : s_(s.release()),
        network_(network),
        local_(localOf(s_)),
        remote_(peerOf(s_)),
        readIo_(std::move(readIo)),
        writeIo_(std::move(writeIo)),
        st_(std::move(readWake), std::move(writeWake)) {}

  ~TCPConn() override { close().ignore(); }

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    std::lock_guard io(st_.readMu);
    st_.readWake->drain();
    IoState st = st_.readState();
    if (st.abort) return fail(err("read", st.abort));
    WSABUF wb{static_cast<ULONG>(std::min<std::size_t>(buf.size(), INT_MAX)), reinterpret_cast<CHAR*>(buf.data())};
    IoOutcome out = runOverlapped(
        s_, readIo_.get(), *st_.readWake, "read",
        [&](OVERLAPPED* ov) {
          DWORD flags = 0;
          return WSARecv(s_, &wb, 1, nullptr, &flags, ov, nullptr) == 0 ? 0 : WSAGetLastError();
        },
        [this] { return st_.readState(); });
    if (out.err) return fail(err("read", out.err));
    if (out.bytes == 0) return fail(io::ErrEOF);
    return static_cast<std::size_t>(out.bytes);
  }

  Error write(std::span<const std::uint8_t> data) override {
    std::lock_guard io(st_.writeMu);
    std::size_t done = 0;
    while (done < data.size()) {
      st_.writeWake->drain();
      IoState st = st_.writeState();
      if (st.abort) return err("write", st.abort);
      const std::size_t chunk = std::min<std::size_t>(data.size() - done, 1u << 30);
      WSABUF wb{static_cast<ULONG>(chunk), reinterpret_cast<CHAR*>(const_cast<std::uint8_t*>(data.data() + done))};
      IoOutcome out = runOverlapped(
          s_, writeIo_.get(), *st_.writeWake, "write",
          [&](OVERLAPPED* ov) { return WSASend(s_, &wb, 1, nullptr, 0, ov, nullptr) == 0 ? 0 : WSAGetLastError(); },
          [this] { return st_.writeState(); });
      if (out.err) return err("write", out.err);
      if (out.bytes == 0) return err("write", io::ErrShortWrite);
      done += out.bytes;
    }
    return {};
  }

  Error close() override { return closeOnce_.call([this] { return closeNow(); }); }

  Error closeWrite() override {
    const auto open = st_.lockIfOpen();  // s_ cannot go while held
    if (!open) return err("shutdown", net::ErrClosed);
    if (shutdown(s_, SD_SEND) != 0) return err("shutdown", lastSocketError("shutdown"));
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
    // Blocked calls see the wake-up, cancel their operation and leave; only
    // then is the socket released.
    return st_.close([this]() -> Error {
      if (Error e = closeSocket(s_)) return err("close", e);
      return {};
    });
  }

  Error err(std::string op, Error cause) const { return opError(std::move(op), network_, local_, remote_, cause); }

  Once<Error> closeOnce_;  // runs closeNow() once; its result for every close()
  SOCKET s_;               // valid while st_.readMu or st_.writeMu is held, or under st_.lockIfOpen()
  const Network network_;
  const TCPAddr local_;
  const TCPAddr remote_;
  const UniqueHandle readIo_;
  const UniqueHandle writeIo_;
  ConnState<Waker> st_;
};

Result<std::unique_ptr<Conn>> makeConn(UniqueSocket s, Network network, std::shared_ptr<Waker> readWake) {
  if (Error e = setNoDelay(s.get())) return fail(e);
  auto wakes = connWakers(std::move(readWake));
  if (!wakes) return fail(wakes.error());
  auto readIo = makeEvent(true);
  if (!readIo) return fail(readIo.error());
  auto writeIo = makeEvent(true);
  if (!writeIo) return fail(writeIo.error());
  return std::unique_ptr<Conn>(new TCPConn(std::move(s), network, std::move(*readIo), std::move(*writeIo),
                                           std::move(wakes->first), std::move(wakes->second)));
}

class TCPListener final : public Listener {
 public:
  TCPListener(UniqueSocket s, int family, Network network, LPFN_ACCEPTEX acceptEx)
      : s_(s.release()), family_(family), network_(network), addr_(localOf(s_)), acceptEx_(acceptEx) {}
  ~TCPListener() override { close().ignore(); }

  // Accepts may run concurrently, each with its own context: every call has
  // its own wake-up and completion event.
  Result<std::unique_ptr<Conn>> accept(const Context& ctx) override {
    auto made = Waker::make();
    if (!made) return fail(err(made.error()));
    const std::shared_ptr<Waker> wake = *made;
    auto acceptIo = makeEvent(true);
    if (!acceptIo) return fail(err(acceptIo.error()));
    AcceptCalls<Waker>::Call call(calls_, wake);
    if (!call) return fail(err(net::ErrClosed));
    AfterFunc onDone = afterFunc(ctx, [wake] { wake->notify(); });
    auto state = [&]() -> IoState {
      if (calls_.closed()) return {net::ErrClosed, {}};
      if (ctx.done()) return {ctx.err(), {}};
      return {};
    };
    for (;;) {
      wake->drain();
      if (IoState st = state(); st.abort) return fail(err(st.abort));
      auto as = newSocket(family_);
      if (!as) return fail(err(as.error()));
      // AcceptEx wants room for each address plus 16 bytes.
      constexpr DWORD kAddrRoom = sizeof(sockaddr_storage) + 16;
      char addrs[2 * kAddrRoom];
      IoOutcome out = runOverlapped(
          s_, acceptIo->get(), *wake, "accept",
          [&](OVERLAPPED* ov) {
            DWORD got = 0;
            return acceptEx_(s_, as->get(), addrs, 0, kAddrRoom, kAddrRoom, &got, ov) ? 0 : WSAGetLastError();
          },
          state);
      if (out.err) {
        // A connection reset before we took it is not the listener's failure.
        const SystemError* se = errors::as<SystemError>(out.err);
        if (se && se->code == WSAECONNRESET) continue;
        return fail(err(out.err));
      }
      if (setsockopt(as->get(), SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&s_),
                     sizeof s_) != 0) {
        return fail(err(lastSocketError("setsockopt")));
      }
      auto conn = makeConn(std::move(*as), network_, nullptr);
      if (!conn) return fail(err(conn.error()));
      return conn;
    }
  }

  Error close() override { return closeOnce_.call([this] { return closeNow(); }); }

  Addr addr() const override { return addr_; }

 private:
  Error closeNow() {
    // Woken accepts cancel their AcceptEx and leave.
    calls_.closeAndWait();
    if (Error e = closeSocket(s_)) return opError("close", network_, {}, addr_, e);
    return {};
  }

  Error err(Error cause) const { return opError("accept", network_, {}, addr_, std::move(cause)); }

  Once<Error> closeOnce_;     // runs closeNow() once; its result for every close()
  AcceptCalls<Waker> calls_;  // accept calls that may be using s_
  SOCKET s_;                  // closed only once calls_.closeAndWait() has returned
  const int family_;
  const Network network_;
  const TCPAddr addr_;
  const LPFN_ACCEPTEX acceptEx_;
};

}  // namespace

Result<std::unique_ptr<Conn>> dialAddr(const Context& ctx, const TCPAddr& to, const Deadline& deadline,
                                       Network network) {
  auto failWith = [&](Error e) { return fail(opError("dial", network, {}, to, std::move(e))); };
  sockaddr_storage sa{};
  SockLen salen = 0;
  if (!toSockaddr(to, sa, salen)) return failWith(errors::make(AddrError{"invalid IP address", to.String()}));

  auto s = newSocket(sa.ss_family);
  if (!s) return failWith(s.error());
  // ConnectEx works only on a bound socket: bind to the family's wildcard.
  sockaddr_storage any{};
  any.ss_family = sa.ss_family;
  if (bind(s->get(), reinterpret_cast<const sockaddr*>(&any), salen) != 0) return failWith(lastSocketError("bind"));
  auto connectEx = extension<LPFN_CONNECTEX>(s->get(), WSAID_CONNECTEX);
  if (!connectEx) return failWith(connectEx.error());
  auto ioEvent = makeEvent(true);
  if (!ioEvent) return failWith(ioEvent.error());
  auto wake = Waker::make();
  if (!wake) return failWith(wake.error());
  std::shared_ptr<Waker> waker = *wake;

  AfterFunc onDone = afterFunc(ctx, [waker] { waker->notify(); });
  IoOutcome out = runOverlapped(
      s->get(), ioEvent->get(), *waker, "connect",
      [&](OVERLAPPED* ov) {
        return (*connectEx)(s->get(), reinterpret_cast<const sockaddr*>(&sa), salen, nullptr, 0, nullptr, ov)
                   ? 0
                   : WSAGetLastError();
      },
      [&]() -> IoState {
        if (ctx.done()) return {ctx.err(), {}};
        if (expired(deadline)) return {os::ErrDeadlineExceeded, {}};
        return {{}, deadline};
      });
  if (out.err) return failWith(out.err);
  if (setsockopt(s->get(), SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0) != 0) {
    return failWith(lastSocketError("setsockopt"));
  }
  if (localOf(s->get()) == peerOf(s->get())) return failWith(socketError(WSAECONNREFUSED, "connect"));

  waker->drain();
  auto conn = makeConn(std::move(*s), network, waker);
  if (!conn) return failWith(conn.error());
  return conn;
}

Result<std::unique_ptr<Listener>> listenAddr(const TCPAddr& at, Network network) {
  auto failWith = [&](Error e) { return fail(opError("listen", network, {}, at, std::move(e))); };
  sockaddr_storage sa{};
  SockLen salen = 0;
  if (!toSockaddr(at, sa, salen)) return failWith(errors::make(AddrError{"invalid IP address", at.String()}));

  auto s = newSocket(sa.ss_family);
  if (!s) return failWith(s.error());
  // No other socket, even one of the same user asking for address reuse, may
  // bind this port while we hold it and take our connections.
  BOOL on = TRUE;
  if (setsockopt(s->get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return failWith(lastSocketError("setsockopt"));
  }
  if (sa.ss_family == AF_INET6 &&
      setsockopt(s->get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return failWith(lastSocketError("setsockopt"));
  }
  if (bind(s->get(), reinterpret_cast<const sockaddr*>(&sa), salen) != 0) return failWith(lastSocketError("bind"));
  if (::listen(s->get(), SOMAXCONN) != 0) return failWith(lastSocketError("listen"));
  auto acceptEx = extension<LPFN_ACCEPTEX>(s->get(), WSAID_ACCEPTEX);
  if (!acceptEx) return failWith(acceptEx.error());
  return std::unique_ptr<Listener>(new TCPListener(std::move(*s), sa.ss_family, network, *acceptEx));
}

}  // namespace kovra::net::internal

#endif  // _WIN32
