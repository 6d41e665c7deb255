// The forwarded listener: the operator's connections arrive as
// "forwarded-tcpip" channels on the outer relay connection, not on a local
// socket. The listener takes only channels that name the approved forwarded
// address and port, turns each into a stream connection and presents them
// as a net::Listener, so the inner session server accepts them exactly as it
// would accept TCP connections.
//
// Ownership: the listener owns the connections in its backlog (at most
// ForwardedBacklog); accept() hands one over to the caller. A delivered
// connection owns its channel and the task that refuses the channel's
// requests; its close() (or destruction) closes the channel and joins that
// task.
//
// Thread-safety: offer() runs on the relay's channel loop, accept() on the
// serving task, close() on any task; all may overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/once.h"
#include "base/queue.h"
#include "base/signal.h"
#include "net/conn.h"
#include "ssh/connection.h"

namespace kovra::relay {

inline const Error ErrForwardedChannel =
    errors::New("remote: forwarded-tcpip channel is not for the approved listener");
inline const Error ErrForwardedBacklog = errors::New("remote: too many pending forwarded connections");
inline const Error ErrForwardedListenerClosed = errors::New("remote: forwarded listener is closed");

// Connections accepted from the relay and waiting for the session server.
inline constexpr std::size_t ForwardedBacklog = 4;
// An originator address longer than this (bytes) is reported as "unknown".
inline constexpr std::size_t MaxOriginatorAddressBytes = 256;

// What the relay transport offers its forwarded channels to.
class ForwardSink : public net::Listener {
 public:
  // Takes the channel (true) or leaves it to the caller, who rejects it
  // (false). A taken channel that could not be used is accepted and closed
  // here; the error then says why.
  struct Offered {
    bool Taken = false;
    Error Err;
  };
  virtual Offered Offer(const ssh::NewChannelPtr& channel) = 0;
};

class ForwardedListener final : public ForwardSink {
 public:
  // `address` is the relay transport's ForwardAddress(): numeric
  // 127.0.0.1 and a port 1 to 65535.
  static Result<std::shared_ptr<ForwardedListener>> New(std::string_view address);
  ~ForwardedListener() override;

  Offered Offer(const ssh::NewChannelPtr& channel) override;
  // The next queued connection; ErrForwardedListenerClosed once closed (or
  // ctx's error when it ends first).
  Result<std::unique_ptr<net::Conn>> Accept(const Context& ctx) override;
  // Stops accepting and closes the queued connections. Never fails; runs
  // once.
  Error Close() override;
  net::Addr Addr() const override { return addr_; }

 private:
  ForwardedListener(std::uint32_t port, net::Addr addr) : expectedPort_(port), addr_(std::move(addr)) {}

  const std::string expectedHost_ = "127.0.0.1";
  const std::uint32_t expectedPort_;
  const net::Addr addr_;
  BoundedQueue<std::unique_ptr<net::Conn>> conns_{ForwardedBacklog};
  Signal done_;
  std::mutex mu_;  // makes the closed check and the hand-over into conns_ one step
  bool closed_ = false;
  Once<Error> closeOnce_;
};

// The address of a forwarded endpoint: network "tcp" always; a TCPAddr when
// the host is a numeric IP and the port fits, otherwise the text host:port.
net::Addr ForwardedTCPAddr(std::string_view host, std::uint32_t port);

// An originator address as the connection reports it: kept when 1 to 256
// bytes without NUL, CR or LF, otherwise "unknown".
std::string SanitizeOriginator(std::string_view address);

}  // namespace kovra::relay
