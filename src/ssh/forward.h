// Remote forwarding (RFC 4254 section 7) on top of a Connection: asking the
// server for a listener, and the server's side of answering and opening
// "forwarded-tcpip" channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/once.h"
#include "base/time.h"
#include "ssh/connection.h"
#include "ssh/messages.h"

namespace kovra::ssh {

inline constexpr std::string_view RequestTcpipForward = "tcpip-forward";
inline constexpr std::string_view RequestCancelTcpipForward = "cancel-tcpip-forward";
inline constexpr std::string_view ChannelForwardedTcpip = "forwarded-tcpip";

inline const Error ErrForwardRefused = errors::New("ssh: tcpip-forward request denied by peer");
// Longest forwarding address we send (bytes): a DNS name is at most 253.
inline constexpr std::size_t MaxForwardAddressBytes = 255;
inline const Error ErrForwardAddress = errors::New("ssh: forwarding address too long");
inline const Error ErrForwardReply = errors::New("ssh: malformed tcpip-forward reply");

// Client: asks the server to listen on address:port and waits for the answer
// (or ctx). For port 0 the reply must carry the allocated port (4 bytes, 1 to
// 65535), which is returned; otherwise the requested port is returned.
Result<std::uint32_t> StartTcpipForward(const Context& ctx, Connection& conn, std::string_view address,
                                        std::uint32_t port);
Error CancelTcpipForward(const Context& ctx, Connection& conn, std::string_view address, std::uint32_t port);

// Server: the success payload that tells the client its allocated port.
Bytes EncodeForwardPort(std::uint32_t port);

// Server: opens a "forwarded-tcpip" channel for a connection that arrived on
// a forwarded listener, waiting for the client's answer (or ctx).
Result<std::shared_ptr<Channel>> OpenForwardedTcpip(const Context& ctx, Connection& conn,
                                                    const ForwardedTcpipMsg& info);

// A connection that arrived on a remote listener.
struct ForwardedConnection {
  std::shared_ptr<ssh::Channel> Channel;
  ForwardedTcpipMsg Info;  // connected and originator address and port
};

// Client: a listener on the server's side. Its connections arrive as
// "forwarded-tcpip" channels naming its address and port; they are taken
// off the connection's channel stream and queued here (at most
// MaxPendingForwards; more are rejected). Thread-safe. Destroying it stops
// the routing and rejects what is queued, without telling the server (close()
// does that). ForwardListener (ssh/netconn.h) presents it as a net::Listener.
class RemoteListener {
 public:
  static constexpr std::size_t MaxPendingForwards = 16;
  // How long close() waits for the server to confirm the cancellation.
  static constexpr Duration CancelTimeout = std::chrono::seconds(10);

  // Sends "tcpip-forward" and waits for the answer or ctx (see
  // StartTcpipForward).
  static Result<std::shared_ptr<RemoteListener>> Listen(const Context& ctx, const std::shared_ptr<Connection>& conn,
                                                        std::string address, std::uint32_t port);
  ~RemoteListener();
  RemoteListener(const RemoteListener&) = delete;
  RemoteListener& operator=(const RemoteListener&) = delete;

  const std::string& Address() const { return address_; }
  std::uint32_t Port() const;
  // Waits for the next connection and accepts its channel. Ends with an
  // error matching net::ErrClosed once the listener or the connection
  // closed, or with ctx.err() when ctx ends first. Holds the connection
  // while it waits.
  Result<ForwardedConnection> Accept(const Context& ctx);
  // Stops accepting, rejects what is queued and sends "cancel-tcpip-forward",
  // waiting at most CancelTimeout for its answer. Idempotent: later calls
  // return the first call's result.
  Error Close();

 private:
  // What the connection's reader thread touches: never the listener itself
  // (which the application may drop at any moment) nor the Connection.
  struct Route;
  RemoteListener() = default;

  std::weak_ptr<Connection> conn_;
  std::string address_;
  std::shared_ptr<Route> route_;
  std::uint64_t routeId_ = 0;
  Once<Error> closeOnce_;
};

}  // namespace kovra::ssh
