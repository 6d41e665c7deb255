// TCP over BSD sockets (POSIX) and Winsock (Windows).
//
// Every socket is non-inheritable and has TCP_NODELAY on; writes never raise
// SIGPIPE. Blocking calls wait only on the socket and on a per-connection
// wake-up, so close() from another thread, a deadline change or a context
// ending ends them promptly; a socket descriptor is released only after
// every call that could be using it has returned, so a descriptor number is
// never reused under a call still in flight.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "net/conn.h"

namespace kovra::net {

// Which address family a dial or listen may use ("tcp", "tcp4", "tcp6").
enum class Network { TCP, TCP4, TCP6 };
std::string_view NetworkName(Network network);

// Connects to "host:port". The host is a numeric IP (the form every caller
// that must stay on this machine uses: "127.0.0.1:2222") or a name, which is
// resolved by the system (the lookup runs on a worker thread so that the
// caller can give up on ctx or the timeout); each resolved address is tried
// in order until one connects. The port is decimal.
//
// Bounded by ctx and by `timeout` (zero or less: ctx alone). Errors are
// OpError "dial": ctx ending gives an error matching ctx.err(); the timeout
// one matching os::ErrDeadlineExceeded; a refused connection the system
// error ("connect: connection refused").
Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view address, Duration timeout,
                                   Network network = Network::TCP);

// Name lookups still running on worker threads. The system resolver cannot
// be interrupted, so a dial that gives up on its context or timeout leaves
// its lookup to finish within the resolver's own time limits; this counts
// them (for diagnostics and for tests that check nothing is left behind).
int PendingLookups();

// Listens on a numeric "ip:port"; port 0 asks the system for a free port
// (addr() reports it). The host must be a numeric IP: an empty host (all
// interfaces) or a name is refused, so nothing here listens beyond the
// address the caller wrote. Errors are OpError "listen".
Result<std::unique_ptr<Listener>> Listen(std::string_view address, Network network = Network::TCP);

}  // namespace kovra::net
