// Stream connections and listeners, as interfaces: a TCP socket is one
// implementation; an SSH channel presented as a stream and a queue of
// forwarded channels presented as a listener are others.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "net/addr.h"

namespace kovra::net {

// An absolute point on the monotonic clock after which I/O fails instead of
// blocking; std::nullopt means no deadline.
using Deadline = std::optional<MonoTime>;

// A bidirectional byte stream (io::ReadWriteCloser conventions, see base/io.h).
//
// Implementations are safe for one reader and one writer at a time from
// different threads, plus any thread calling close(), CloseWrite() or the
// deadline setters; concurrent reads (or concurrent writes) are serialised.
//
// Errors: a read or write that fails because of a deadline matches
// os::ErrDeadlineExceeded (IsTimeout() is true); one that fails because the
// connection was closed on this side matches net::ErrClosed. A clean end of
// stream is io::ErrEOF, unwrapped.
//
// close() ends blocked calls and returns once none is left inside the
// stream. It is idempotent: the first call does the work, and every later or
// concurrent call waits for that work and returns the same result (success
// stays success; a failure is reported again, never replaced by
// net::ErrClosed). Destroying a Conn closes it; the owner makes sure no
// other thread still uses it by then.
class Conn : public io::ReadWriteCloser {
 public:
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  // A deadline applies to calls already blocked as well as to later ones,
  // and stays until changed: once it has passed, every call fails at once
  // (even with data ready) until a later or no deadline is set. Setting a
  // past deadline is the way to interrupt a blocked call without closing.
  // Errors only when the connection is closed (net::ErrClosed), unless an
  // implementation documents that it ignores deadlines.
  virtual Error SetReadDeadline(Deadline t) = 0;
  virtual Error SetWriteDeadline(Deadline t) = 0;
  // Both deadlines.
  virtual Error SetDeadline(Deadline t) {
    Error r = SetReadDeadline(t);
    Error w = SetWriteDeadline(t);
    return r ? r : w;
  }

  // Half-close: no more writes from this side; the peer reads end of stream
  // while this side can still read.
  virtual Error CloseWrite() = 0;
};

// A source of incoming connections.
//
// accept() blocks until a connection arrives, ctx ends (an error matching
// ctx.err()) or the listener is closed from any thread (an error matching
// net::ErrClosed, for the blocked call and every later one). Several threads
// may accept at once, each with its own context. The listener does not own
// accepted connections. close() stops accepting and returns once no accept
// is left inside; like Conn::close() it is idempotent, every later or
// concurrent call returning the first call's result.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<std::unique_ptr<Conn>> Accept(const Context& ctx) = 0;
  virtual Error Close() = 0;
  virtual net::Addr Addr() const = 0;
};

// A failed network operation, with Go's shape and text:
//   "read tcp 127.0.0.1:5000->127.0.0.1:6000: i/o timeout"
//   "dial tcp 127.0.0.1:1: connect: connection refused"
//   "accept tcp 127.0.0.1:5000: use of closed network connection"
// Text: op [+ " " + net] [+ " " + source + "->"|" "] [+ addr] + ": " + err.
// It matches whatever err matches.
struct OpError {
  std::string Op;   // "dial", "listen", "accept", "read", "write", "close", ...
  std::string Net;  // "tcp", "tcp4", "tcp6"; may be empty
  net::Addr Source;  // local end, when known and relevant
  net::Addr Addr;    // remote end (or the listener's own address)
  Error Err;

  std::string Message() const;
  Error Unwrap() const { return Err; }
};

// True for errors caused by a passed deadline: an I/O deadline
// (os::ErrDeadlineExceeded, "i/o timeout") or a context's deadline.
bool IsTimeout(const Error& err);

}  // namespace kovra::net
