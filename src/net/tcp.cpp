// The portable half of TCP: address checks, name lookup, the dial loop over
// resolved addresses, and the helpers both platform halves share.
#include "net/tcp.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <unistd.h>
#endif

#include "base/format.h"
#include "base/signal.h"
#include "net/internal/socket.h"

namespace kovra::net {

std::string_view NetworkName(Network network) {
  switch (network) {
    case Network::TCP4:
      return "tcp4";
    case Network::TCP6:
      return "tcp6";
    case Network::TCP:
      break;
  }
  return "tcp";
}

namespace internal {

Error EnsureStartup() {
#ifdef _WIN32
  static const Error result = [] {
    WSADATA data;
    const int rc = WSAStartup(MAKEWORD(2, 2), &data);
    return rc == 0 ? Error() : Win32Error(static_cast<unsigned long>(rc), "WSAStartup");
  }();
  return result;
#else
  return {};
#endif
}

Error SocketError(long code, std::string op) {
#ifdef _WIN32
  return Win32Error(static_cast<unsigned long>(code), std::move(op));
#else
  return ErrnoError(static_cast<int>(code), std::move(op));
#endif
}

Error LastSocketError(std::string op) {
#ifdef _WIN32
  return SocketError(WSAGetLastError(), std::move(op));
#else
  return SocketError(errno, std::move(op));
#endif
}

namespace {

// A zone names an interface; a decimal zone is its index.
unsigned long ZoneIndex(const std::string& zone) {
  if (zone.empty()) return 0;
  if (std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; }) && zone.size() < 10) {
    return std::stoul(zone);
  }
#ifdef _WIN32
  return 0;
#else
  return if_nametoindex(zone.c_str());
#endif
}

std::string ZoneName(unsigned long index) {
  if (index == 0) return {};
#ifndef _WIN32
  char name[IF_NAMESIZE + 1] = {};
  if (if_indextoname(static_cast<unsigned>(index), name)) return name;
#endif
  return std::to_string(index);
}

}  // namespace

bool ToSockaddr(const TCPAddr& addr, sockaddr_storage& out, SockLen& len) {
  std::memset(&out, 0, sizeof out);
  if (addr.Ip.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(addr.Port);
    const auto b = addr.Ip.As4();
    std::memcpy(&sin->sin_addr, b.data(), b.size());
    len = sizeof(sockaddr_in);
    return true;
  }
  if (addr.Ip.Is6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(addr.Port);
    const auto b = addr.Ip.As16();
    std::memcpy(&sin6->sin6_addr, b.data(), b.size());
    sin6->sin6_scope_id = static_cast<decltype(sin6->sin6_scope_id)>(ZoneIndex(addr.Ip.Zone()));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

TCPAddr FromSockaddr(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&sa);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &sin->sin_addr, b.size());
    return TCPAddr{IP::V4(b), ntohs(sin->sin_port)};
  }
  if (sa.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &sin6->sin6_addr, b.size());
    return TCPAddr{IP::V6(b, ZoneName(sin6->sin6_scope_id)), ntohs(sin6->sin6_port)};
  }
  return TCPAddr{};
}

Error CloseSocket(NativeSocket& s) {
#ifdef _WIN32
  const int rc = closesocket(std::exchange(s, InvalidSocket));
#else
  const int rc = ::close(std::exchange(s, InvalidSocket));
#endif
  if (rc != 0) return LastSocketError("close");
  return {};
}

Error SetNoDelay(NativeSocket s) {
  int on = 1;
  // Winsock takes the option as char*; POSIX takes any pointer.
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return LastSocketError("setsockopt");
  }
  return {};
}

TCPAddr LocalOf(NativeSocket s) {
  sockaddr_storage ss{};
  SockLen len = sizeof ss;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FromSockaddr(ss);
}

TCPAddr PeerOf(NativeSocket s) {
  sockaddr_storage ss{};
  SockLen len = sizeof ss;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FromSockaddr(ss);
}

int FamilyFor(const IP& ip, Network network) {
  if (ip.Is4() && network != Network::TCP6) return AF_INET;
  if (ip.Is6() && network != Network::TCP4) return AF_INET6;
  return 0;
}

long long WaitMillis(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto now = std::chrono::steady_clock::now();
  if (*deadline <= now) return 0;
  const auto left = *deadline - now;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  if (std::chrono::milliseconds(ms) < left) ++ms;
  // About a day: fits every platform's wait call with room to spare.
  constexpr long long kMaxWaitMillis = 86'400'000;
  return std::min<long long>(ms, kMaxWaitMillis);
}

bool Expired(const Deadline& deadline) { return deadline && *deadline <= std::chrono::steady_clock::now(); }

Error NewOpError(std::string op, Network network, Addr source, Addr addr, Error err) {
  return errors::Make(
      OpError{std::move(op), std::string(NetworkName(network)), std::move(source), std::move(addr), std::move(err)});
}

// Lookups running on worker threads, including those whose caller gave up.
std::atomic<int> gLookupsInFlight{0};

namespace {

struct LookupState {
  Signal Done;
  kovra::Result<std::vector<IP>> Result;  // written before done is set, read after
};

Error LookupFailure(int code) {
#ifdef _WIN32
  if (code == WSAHOST_NOT_FOUND || code == WSANO_DATA) return errors::New("no such host");
  return SocketError(code, "getaddrinfo");
#else
  if (code == EAI_NONAME
#ifdef EAI_NODATA
      || code == EAI_NODATA
#endif
  ) {
    return errors::New("no such host");
  }
  if (code == EAI_SYSTEM) return LastSocketError("getaddrinfo");
  return errors::New(gai_strerror(code));
#endif
}

Result<std::vector<IP>> SystemLookup(const std::string& host, Network network) {
  addrinfo hints{};
  hints.ai_family = network == Network::TCP4 ? AF_INET : network == Network::TCP6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return Fail(LookupFailure(rc));
  std::vector<IP> ips;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (!ai->ai_addr || (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, std::min<std::size_t>(sizeof ss, static_cast<std::size_t>(ai->ai_addrlen)));
    const IP ip = FromSockaddr(ss).Ip;
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  }
  freeaddrinfo(list);
  if (ips.empty()) return Fail(errors::New("no such host"));
  return ips;
}

Result<std::vector<IP>> LookupHost(const Context& ctx, const std::string& host, const Deadline& deadline,
                                   Network network) {
  auto state = std::make_shared<LookupState>();
  ++gLookupsInFlight;
  try {
    std::thread([state, host, network] {
      state->Result = SystemLookup(host, network);
      state->Done.Set();
      --gLookupsInFlight;
    }).detach();
  } catch (const std::system_error& e) {
    --gLookupsInFlight;
    return Fail(Errorf("lookup %s: %s", host, std::string(e.what())));
  }
  const int which = WaitAny({&state->Done, &ctx}, deadline);
  if (which == 0) {
    if (!state->Result) return Fail(Errorf("lookup %s: %w", host, state->Result.error()));
    return *state->Result;
  }
  if (which == 1) return Fail(ctx.Err());
  return Fail(os::ErrDeadlineExceeded);
}

}  // namespace

}  // namespace internal

int PendingLookups() { return internal::gLookupsInFlight.load(); }

Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view address, Duration timeout,
                                   Network network) {
  Deadline deadline;
  if (timeout > Duration::zero()) deadline = kovra::internal::DeadlineAfter(timeout);
  auto failWith = [&](Error err) { return Fail(internal::NewOpError("dial", network, {}, {}, std::move(err))); };

  if (Error err = internal::EnsureStartup()) return failWith(err);
  auto hp = SplitHostPort(address);
  if (!hp) return failWith(hp.error());
  auto port = ParsePort(hp->Port);
  if (!port) return failWith(port.error());
  if (hp->Host.empty()) return failWith(errors::Make(AddrError{"missing host in address", std::string(address)}));
  if (ctx.Done()) return failWith(ctx.Err());

  std::vector<IP> ips;
  if (auto ip = IP::Parse(hp->Host)) {
    ips.push_back(*ip);
  } else {
    auto found = internal::LookupHost(ctx, hp->Host, deadline, network);
    if (!found) return failWith(found.error());
    ips = std::move(*found);
  }
  std::erase_if(ips, [network](const IP& ip) { return internal::FamilyFor(ip, network) == 0; });
  if (ips.empty()) return failWith(errors::Make(AddrError{"no suitable address found", hp->Host}));

  // Addresses are tried in order; the first failure is the one reported.
  Error first;
  for (const IP& ip : ips) {
    auto conn = internal::DialAddr(ctx, TCPAddr{ip, *port}, deadline, network);
    if (conn) return conn;
    if (!first) first = conn.error();
    if (ctx.Done() || internal::Expired(deadline)) break;
  }
  return Fail(first);
}

Result<std::unique_ptr<Listener>> Listen(std::string_view address, Network network) {
  auto failWith = [&](Error err) { return Fail(internal::NewOpError("listen", network, {}, {}, std::move(err))); };
  if (Error err = internal::EnsureStartup()) return failWith(err);
  auto hp = SplitHostPort(address);
  if (!hp) return failWith(hp.error());
  auto ip = IP::Parse(hp->Host);
  if (!ip) return failWith(errors::Make(AddrError{"host is not a numeric IP address", std::string(address)}));
  auto port = ParsePort(hp->Port);
  if (!port) return failWith(port.error());
  if (internal::FamilyFor(*ip, network) == 0) {
    return failWith(errors::Make(AddrError{"no suitable address found", hp->Host}));
  }
  return internal::ListenAddr(TCPAddr{*ip, *port}, network);
}

}  // namespace kovra::net
