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
  static Value Invalid() noexcept { return INVALID_SOCKET; }
  static bool Valid(Value s) noexcept { return s != INVALID_SOCKET; }
  static void Close(Value s) noexcept { closesocket(s); }
};
using UniqueSocket = platform::UniqueResource<SocketTraits>;

Result<UniqueHandle> MakeEvent(bool manualReset) {
  HANDLE h = CreateEventW(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
  if (!h) return Fail(Win32Error(GetLastError(), "CreateEvent"));
  return UniqueHandle(h);
}

// An auto-reset event that ends one waiter's wait: Notify() from any thread.
// Held by shared_ptr so that a context callback that fires late still has a
// live object to notify.
class Waker {
 public:
  static Result<std::shared_ptr<Waker>> Make() {
    auto ev = MakeEvent(false);
    if (!ev) return Fail(ev.error());
    return std::make_shared<Waker>(std::move(*ev));
  }
  explicit Waker(UniqueHandle ev) : ev_(std::move(ev)) {}
  void Notify() const { SetEvent(ev_.Get()); }
  void Drain() const { ResetEvent(ev_.Get()); }
  HANDLE Handle() const { return ev_.Get(); }

 private:
  UniqueHandle ev_;
};

Result<UniqueSocket> NewSocket(int family) {
  // Not inherited: a child process (the shell, the browser) must never hold
  // one of our sockets open.
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Fail(LastSocketError("socket"));
  return UniqueSocket(s);
}

struct IoOutcome {
  DWORD Bytes = 0;
  Error Err;  // an abort reason as given, or a SystemError naming `op`
};

// Runs one overlapped operation on s to its end. start(ov) issues it and
// returns 0 or the immediate WSA error code; state() is asked before every
// wait.
template <typename Start, typename State>
IoOutcome RunOverlapped(SOCKET s, HANDLE ioEvent, const Waker& wake, const char* op, Start start, State state) {
  OVERLAPPED ov{};
  ov.hEvent = ioEvent;
  ResetEvent(ioEvent);
  const int startErr = start(&ov);
  if (startErr != 0 && startErr != WSA_IO_PENDING) return {0, SocketError(startErr, op)};

  Error abort;
  for (;;) {
    IoState st = state();
    if (st.Abort) {
      abort = st.Abort;
      // Fails harmlessly when the operation has completed meanwhile.
      CancelIoEx(reinterpret_cast<HANDLE>(s), &ov);
      break;
    }
    const HANDLE handles[2] = {ioEvent, wake.Handle()};
    const long long ms = WaitMillis(st.Deadline);
    const DWORD r = WaitForMultipleObjects(2, handles, FALSE, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_FAILED) {
      abort = Win32Error(GetLastError(), "WaitForMultipleObjects");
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
  return {0, SocketError(e, op)};
}

template <typename Fn>
Result<Fn> Extension(SOCKET s, GUID guid) {
  Fn fn = nullptr;
  DWORD got = 0;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &fn, sizeof fn, &got, nullptr, nullptr) !=
          0 ||
      !fn) {
    return Fail(LastSocketError("WSAIoctl"));
  }
  return fn;
}

class TCPConn final : public Conn {
 public:
  TCPConn(UniqueSocket s, Network network, UniqueHandle readIo, UniqueHandle writeIo,
          std::shared_ptr<Waker> readWake, std::shared_ptr<Waker> writeWake)
      : s_(s.Release()),
        network_(network),
        local_(LocalOf(s_)),
        remote_(PeerOf(s_)),
        readIo_(std::move(readIo)),
        writeIo_(std::move(writeIo)),
        st_(std::move(readWake), std::move(writeWake)) {}

  ~TCPConn() override { Close().Ignore(); }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    std::lock_guard io(st_.ReadMu);
    st_.ReadWake->Drain();
    IoState st = st_.ReadState();
    if (st.Abort) return Fail(Err("read", st.Abort));
    WSABUF wb{static_cast<ULONG>(std::min<std::size_t>(buf.size(), INT_MAX)), reinterpret_cast<CHAR*>(buf.data())};
    IoOutcome out = RunOverlapped(
        s_, readIo_.Get(), *st_.ReadWake, "read",
        [&](OVERLAPPED* ov) {
          DWORD flags = 0;
          return WSARecv(s_, &wb, 1, nullptr, &flags, ov, nullptr) == 0 ? 0 : WSAGetLastError();
        },
        [this] { return st_.ReadState(); });
    if (out.Err) return Fail(Err("read", out.Err));
    if (out.Bytes == 0) return Fail(io::ErrEOF);
    return static_cast<std::size_t>(out.Bytes);
  }

  Error Write(std::span<const std::uint8_t> data) override {
    std::lock_guard io(st_.WriteMu);
    std::size_t done = 0;
    while (done < data.size()) {
      st_.WriteWake->Drain();
      IoState st = st_.WriteState();
      if (st.Abort) return Err("write", st.Abort);
      const std::size_t chunk = std::min<std::size_t>(data.size() - done, 1u << 30);
      WSABUF wb{static_cast<ULONG>(chunk), reinterpret_cast<CHAR*>(const_cast<std::uint8_t*>(data.data() + done))};
      IoOutcome out = RunOverlapped(
          s_, writeIo_.Get(), *st_.WriteWake, "write",
          [&](OVERLAPPED* ov) { return WSASend(s_, &wb, 1, nullptr, 0, ov, nullptr) == 0 ? 0 : WSAGetLastError(); },
          [this] { return st_.WriteState(); });
      if (out.Err) return Err("write", out.Err);
      if (out.Bytes == 0) return Err("write", io::ErrShortWrite);
      done += out.Bytes;
    }
    return {};
  }

  Error Close() override { return closeOnce_.Call([this] { return CloseNow(); }); }

  Error CloseWrite() override {
    const auto open = st_.LockIfOpen();  // s_ cannot go while held
    if (!open) return Err("shutdown", net::ErrClosed);
    if (shutdown(s_, SD_SEND) != 0) return Err("shutdown", LastSocketError("shutdown"));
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
    // Blocked calls see the wake-up, cancel their operation and leave; only
    // then is the socket released.
    return st_.Close([this]() -> Error {
      if (Error e = CloseSocket(s_)) return Err("close", e);
      return {};
    });
  }

  Error Err(std::string op, Error cause) const { return NewOpError(std::move(op), network_, local_, remote_, cause); }

  Once<Error> closeOnce_;  // runs CloseNow() once; its result for every close()
  SOCKET s_;               // valid while st_.readMu or st_.writeMu is held, or under st_.lockIfOpen()
  const Network network_;
  const TCPAddr local_;
  const TCPAddr remote_;
  const UniqueHandle readIo_;
  const UniqueHandle writeIo_;
  ConnState<Waker> st_;
};

Result<std::unique_ptr<Conn>> MakeConn(UniqueSocket s, Network network, std::shared_ptr<Waker> readWake) {
  if (Error e = SetNoDelay(s.Get())) return Fail(e);
  auto wakes = ConnWakers(std::move(readWake));
  if (!wakes) return Fail(wakes.error());
  auto readIo = MakeEvent(true);
  if (!readIo) return Fail(readIo.error());
  auto writeIo = MakeEvent(true);
  if (!writeIo) return Fail(writeIo.error());
  return std::unique_ptr<Conn>(new TCPConn(std::move(s), network, std::move(*readIo), std::move(*writeIo),
                                           std::move(wakes->first), std::move(wakes->second)));
}

class TCPListener final : public Listener {
 public:
  TCPListener(UniqueSocket s, int family, Network network, LPFN_ACCEPTEX acceptEx)
      : s_(s.Release()), family_(family), network_(network), addr_(LocalOf(s_)), acceptEx_(acceptEx) {}
  ~TCPListener() override { Close().Ignore(); }

  // Accepts may run concurrently, each with its own context: every call has
  // its own wake-up and completion event.
  Result<std::unique_ptr<Conn>> Accept(const Context& ctx) override {
    auto made = Waker::Make();
    if (!made) return Fail(Err(made.error()));
    const std::shared_ptr<Waker> wake = *made;
    auto acceptIo = MakeEvent(true);
    if (!acceptIo) return Fail(Err(acceptIo.error()));
    AcceptCalls<Waker>::Call call(calls_, wake);
    if (!call) return Fail(Err(net::ErrClosed));
    AfterFunc onDone = WhenDone(ctx, [wake] { wake->Notify(); });
    auto state = [&]() -> IoState {
      if (calls_.Closed()) return {net::ErrClosed, {}};
      if (ctx.Done()) return {ctx.Err(), {}};
      return {};
    };
    for (;;) {
      wake->Drain();
      if (IoState st = state(); st.Abort) return Fail(Err(st.Abort));
      auto as = NewSocket(family_);
      if (!as) return Fail(Err(as.error()));
      // AcceptEx wants room for each address plus 16 bytes.
      constexpr DWORD kAddrRoom = sizeof(sockaddr_storage) + 16;
      char addrs[2 * kAddrRoom];
      IoOutcome out = RunOverlapped(
          s_, acceptIo->Get(), *wake, "accept",
          [&](OVERLAPPED* ov) {
            DWORD got = 0;
            return acceptEx_(s_, as->Get(), addrs, 0, kAddrRoom, kAddrRoom, &got, ov) ? 0 : WSAGetLastError();
          },
          state);
      if (out.Err) {
        // A connection reset before we took it is not the listener's failure.
        const SystemError* se = errors::As<SystemError>(out.Err);
        if (se && se->Code == WSAECONNRESET) continue;
        return Fail(Err(out.Err));
      }
      if (setsockopt(as->Get(), SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&s_),
                     sizeof s_) != 0) {
        return Fail(Err(LastSocketError("setsockopt")));
      }
      auto conn = MakeConn(std::move(*as), network_, nullptr);
      if (!conn) return Fail(Err(conn.error()));
      return conn;
    }
  }

  Error Close() override { return closeOnce_.Call([this] { return CloseNow(); }); }

  net::Addr Addr() const override { return addr_; }

 private:
  Error CloseNow() {
    // Woken accepts cancel their AcceptEx and leave.
    calls_.CloseAndWait();
    if (Error e = CloseSocket(s_)) return NewOpError("close", network_, {}, addr_, e);
    return {};
  }

  Error Err(Error cause) const { return NewOpError("accept", network_, {}, addr_, std::move(cause)); }

  Once<Error> closeOnce_;     // runs CloseNow() once; its result for every close()
  AcceptCalls<Waker> calls_;  // accept calls that may be using s_
  SOCKET s_;                  // closed only once calls_.closeAndWait() has returned
  const int family_;
  const Network network_;
  const TCPAddr addr_;
  const LPFN_ACCEPTEX acceptEx_;
};

}  // namespace

Result<std::unique_ptr<Conn>> DialAddr(const Context& ctx, const TCPAddr& to, const Deadline& deadline,
                                       Network network) {
  auto failWith = [&](Error e) { return Fail(NewOpError("dial", network, {}, to, std::move(e))); };
  sockaddr_storage sa{};
  SockLen salen = 0;
  if (!ToSockaddr(to, sa, salen)) return failWith(errors::Make(AddrError{"invalid IP address", to.String()}));

  auto s = NewSocket(sa.ss_family);
  if (!s) return failWith(s.error());
  // ConnectEx works only on a bound socket: bind to the family's wildcard.
  sockaddr_storage any{};
  any.ss_family = sa.ss_family;
  if (bind(s->Get(), reinterpret_cast<const sockaddr*>(&any), salen) != 0) return failWith(LastSocketError("bind"));
  auto connectEx = Extension<LPFN_CONNECTEX>(s->Get(), WSAID_CONNECTEX);
  if (!connectEx) return failWith(connectEx.error());
  auto ioEvent = MakeEvent(true);
  if (!ioEvent) return failWith(ioEvent.error());
  auto wake = Waker::Make();
  if (!wake) return failWith(wake.error());
  std::shared_ptr<Waker> waker = *wake;

  AfterFunc onDone = WhenDone(ctx, [waker] { waker->Notify(); });
  IoOutcome out = RunOverlapped(
      s->Get(), ioEvent->Get(), *waker, "connect",
      [&](OVERLAPPED* ov) {
        return (*connectEx)(s->Get(), reinterpret_cast<const sockaddr*>(&sa), salen, nullptr, 0, nullptr, ov)
                   ? 0
                   : WSAGetLastError();
      },
      [&]() -> IoState {
        if (ctx.Done()) return {ctx.Err(), {}};
        if (Expired(deadline)) return {os::ErrDeadlineExceeded, {}};
        return {{}, deadline};
      });
  if (out.Err) return failWith(out.Err);
  if (setsockopt(s->Get(), SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0) != 0) {
    return failWith(LastSocketError("setsockopt"));
  }
  if (LocalOf(s->Get()) == PeerOf(s->Get())) return failWith(SocketError(WSAECONNREFUSED, "connect"));

  waker->Drain();
  auto conn = MakeConn(std::move(*s), network, waker);
  if (!conn) return failWith(conn.error());
  return conn;
}

Result<std::unique_ptr<Listener>> ListenAddr(const TCPAddr& at, Network network) {
  auto failWith = [&](Error e) { return Fail(NewOpError("listen", network, {}, at, std::move(e))); };
  sockaddr_storage sa{};
  SockLen salen = 0;
  if (!ToSockaddr(at, sa, salen)) return failWith(errors::Make(AddrError{"invalid IP address", at.String()}));

  auto s = NewSocket(sa.ss_family);
  if (!s) return failWith(s.error());
  // No other socket, even one of the same user asking for address reuse, may
  // bind this port while we hold it and take our connections.
  BOOL on = TRUE;
  if (setsockopt(s->Get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return failWith(LastSocketError("setsockopt"));
  }
  if (sa.ss_family == AF_INET6 &&
      setsockopt(s->Get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return failWith(LastSocketError("setsockopt"));
  }
  if (bind(s->Get(), reinterpret_cast<const sockaddr*>(&sa), salen) != 0) return failWith(LastSocketError("bind"));
  if (::listen(s->Get(), SOMAXCONN) != 0) return failWith(LastSocketError("listen"));
  auto acceptEx = Extension<LPFN_ACCEPTEX>(s->Get(), WSAID_ACCEPTEX);
  if (!acceptEx) return failWith(acceptEx.error());
  return std::unique_ptr<Listener>(new TCPListener(std::move(*s), sa.ss_family, network, *acceptEx));
}

}  // namespace kovra::net::internal

#endif  // _WIN32
