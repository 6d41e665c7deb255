// An SSH channel as a stream connection, and a remote listener as a listener
// of such connections: an SSH handshake can then run over a forwarded
// channel, and whatever serves a net::Listener serves forwarded connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/once.h"
#include "net/conn.h"
#include "ssh/connection.h"
#include "ssh/forward.h"

namespace kovra::ssh {

// The network that addresses of the adapters name when they are not numeric
// IP endpoints.
inline constexpr std::string_view NetworkSSH = "ssh";

// A forwarded-tcpip endpoint as an address: a TCP endpoint when the host is a
// numeric IP and the port fits, otherwise an address of network "ssh" whose
// text is "host:port".
net::Addr ForwardAddr(std::string_view host, std::uint32_t port);

// A net::Conn over one channel: read() gives channel data (extended data is
// not read), write() sends channel data, CloseWrite() sends EOF, close()
// closes the channel, and the deadlines are the channel's own, so they
// interrupt blocked reads and writes (see Channel::SetReadDeadline).
//
// Errors: io::ErrEOF, unwrapped, once the peer sent EOF or closed; after
// close() on this side every call fails with net::ErrClosed; a passed
// deadline with os::ErrDeadlineExceeded. Failures are net::OpError values
// ("read ssh 127.0.0.1:1->127.0.0.1:2: i/o timeout") that match their cause.
// close() is idempotent (later calls return the first result). It does not
// wait for calls in flight: a channel holds no descriptor that could be
// reused under them, and they end promptly with net::ErrClosed.
// Thread-safety as net::Conn. Destroying it closes the channel.
class ChannelConn final : public net::Conn {
 public:
  // `local` and `remote` are what LocalAddr() and RemoteAddr() report.
  explicit ChannelConn(std::shared_ptr<ssh::Channel> channel, net::Addr local = {}, net::Addr remote = {});
  ~ChannelConn() override;
  ChannelConn(const ChannelConn&) = delete;
  ChannelConn& operator=(const ChannelConn&) = delete;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Error Write(std::span<const std::uint8_t> data) override;
  Error Close() override;
  Error CloseWrite() override;
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline t) override;
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }

  const std::shared_ptr<ssh::Channel>& Channel() const { return channel_; }

 private:
  Error NewOpError(std::string_view op, Error err) const;

  const std::shared_ptr<ssh::Channel> channel_;
  const net::Addr local_, remote_;
  std::atomic<bool> closed_{false};
  Once<Error> closeOnce_;
};

// A forwarded connection as a ChannelConn: its local address is the
// forwarded (listening) end, its remote address the originator.
std::unique_ptr<ChannelConn> ForwardedConn(ForwardedConnection fc);

// A net::Listener over a RemoteListener: accept(ctx) gives ForwardedConn()s;
// addr() is the forwarded address and port. close() closes the
// RemoteListener (telling the server, see RemoteListener::close); it is
// idempotent and later calls return the first result. Errors are
// net::OpError values that match their cause (net::ErrClosed once closed,
// ctx.err()). Destroying it stops accepting without telling the server.
class ForwardListener final : public net::Listener {
 public:
  explicit ForwardListener(std::shared_ptr<RemoteListener> listener);
  ~ForwardListener() override = default;

  Result<std::unique_ptr<net::Conn>> Accept(const Context& ctx) override;
  Error Close() override;
  net::Addr Addr() const override;

 private:
  const std::shared_ptr<RemoteListener> listener_;
};

}  // namespace kovra::ssh
