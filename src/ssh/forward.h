// Remote forwarding (RFC 4254 section 7) on top of a Connection: asking the
// server for a listener, and the server's side of answering and opening
// "forwarded-tcpip" channels.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "ssh/connection.h"
#include "ssh/messages.h"

namespace kovra::ssh {

inline constexpr std::string_view RequestTcpipForward = "tcpip-forward";
inline constexpr std::string_view RequestCancelTcpipForward = "cancel-tcpip-forward";
inline constexpr std::string_view ChannelForwardedTcpip = "forwarded-tcpip";

inline const Error ErrForwardRefused = errors::New("ssh: tcpip-forward request denied by peer");
inline const Error ErrForwardReply = errors::New("ssh: malformed tcpip-forward reply");

// Client: asks the server to listen on address:port. For port 0 the reply
// must carry the allocated port (4 bytes, 1 to 65535), which is returned;
// otherwise the requested port is returned.
Result<std::uint32_t> requestTcpipForward(Connection& conn, std::string_view address, std::uint32_t port);
Error cancelTcpipForward(Connection& conn, std::string_view address, std::uint32_t port);

// Server: the success payload that tells the client its allocated port.
Bytes encodeForwardPort(std::uint32_t port);

// Server: opens a "forwarded-tcpip" channel for a connection that arrived on
// a forwarded listener.
Result<std::shared_ptr<Channel>> openForwardedTcpip(Connection& conn, const ForwardedTcpipMsg& info);

}  // namespace kovra::ssh
