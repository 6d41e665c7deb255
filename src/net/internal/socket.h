// Pieces shared by the POSIX and Winsock halves of the TCP implementation.
// Private to src/net.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/addr.h"
#include "net/conn.h"
#include "net/tcp.h"

namespace kovra::net::internal {

#ifdef _WIN32
using NativeSocket = SOCKET;
inline constexpr NativeSocket InvalidSocket = INVALID_SOCKET;
using SockLen = int;
#else
using NativeSocket = int;
inline constexpr NativeSocket InvalidSocket = -1;
using SockLen = socklen_t;
#endif

// Winsock needs WSAStartup once per process; a no-op on POSIX. The result is
// computed once and returned to every caller.
Error EnsureStartup();

// The last socket error of this thread (errno / WSAGetLastError) as a
// SystemError naming the system call.
Error LastSocketError(std::string op);
// A specific socket error code as a SystemError.
Error SocketError(long code, std::string op);

// Endpoint <-> sockaddr. ToSockaddr fails (false) for an invalid IP.
bool ToSockaddr(const TCPAddr& addr, sockaddr_storage& out, SockLen& len);
TCPAddr FromSockaddr(const sockaddr_storage& sa);

// Closes s and leaves it InvalidSocket; the system's error, if it reports one.
Error CloseSocket(NativeSocket& s);

// Turns off Nagle's delay: the protocols above send small messages that
// wait for an answer.
Error SetNoDelay(NativeSocket s);

// The socket's own and its peer's endpoints; empty when the system cannot say.
TCPAddr LocalOf(NativeSocket s);
TCPAddr PeerOf(NativeSocket s);

// Family for an IP under a network restriction; 0 when the IP does not fit it.
int FamilyFor(const IP& ip, Network network);

// Whole milliseconds until the deadline, rounded up so that a wait never
// wakes just before it; -1 for no deadline; 0 when it has passed. Capped so
// the value fits the platform's wait call (a far deadline wakes up, finds
// nothing to do and waits again).
long long WaitMillis(const Deadline& deadline);

// True when the deadline is set and has passed.
bool Expired(const Deadline& deadline);

// Builds OpError values.
Error NewOpError(std::string op, Network network, Addr source, Addr addr, Error err);

// The platform halves.
Result<std::unique_ptr<Conn>> DialAddr(const Context& ctx, const TCPAddr& to, const Deadline& deadline,
                                       Network network);
Result<std::unique_ptr<Listener>> ListenAddr(const TCPAddr& at, Network network);

}  // namespace kovra::net::internal
