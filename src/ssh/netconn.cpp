/*
 * Adapts SSH channels and remote listeners to the net::Conn and net::Listener interfaces.
 * ChannelConn passes reads, writes, half-close and deadlines to its channel and wraps failures as
 * net::OpError with network "ssh" and its two addresses. A closed flag, set inside the once-only
 * Close, makes later calls fail with net::ErrClosed. Calls that fail after a concurrent close
 * report the same. ForwardListener turns each accepted forwarded connection into a ChannelConn
 * whose addresses come from ForwardAddr.
 */
#include "ssh/netconn.h"

#include "net/addr.h"

namespace kovra::ssh {

net::Addr ForwardAddr(std::string_view host, std::uint32_t port) {
  std::string text = net::JoinHostPort(host, std::to_string(port));
  if (port <= 0xffff) {
    if (auto tcp = net::TCPAddr::Parse(text)) return *tcp;
  }
  return net::Addr::Other(std::string(NetworkSSH), std::move(text));
}

// ---- ChannelConn ------------------------------------------------------------

ChannelConn::ChannelConn(std::shared_ptr<ssh::Channel> channel, net::Addr local, net::Addr remote)
    : channel_(std::move(channel)), local_(std::move(local)), remote_(std::move(remote)) {}

// Close runs its body once, so destroying after an explicit Close does nothing more; the result is
// dropped.
ChannelConn::~ChannelConn() { Close().Ignore(); }

Error ChannelConn::NewOpError(std::string_view op, Error err) const {
  return errors::Make(net::OpError{std::string(op), std::string(NetworkSSH), local_, remote_, std::move(err)});
}

Result<std::size_t> ChannelConn::Read(std::span<std::uint8_t> buf) {
  if (closed_.load()) return Fail(NewOpError("read", net::ErrClosed));
  auto n = channel_->Read(buf);
  if (n) return n;
  // A read woken by our own close() sees the channel's end of stream.
  if (closed_.load()) return Fail(NewOpError("read", net::ErrClosed));
  // Matching with errors::Is also catches a wrapped EOF and returns it bare, so callers can
  // compare directly against io::ErrEOF.
  if (errors::Is(n.error(), io::ErrEOF)) return Fail(io::ErrEOF);
  return Fail(NewOpError("read", n.error()));
}

Error ChannelConn::Write(std::span<const std::uint8_t> data) {
  if (closed_.load()) return NewOpError("write", net::ErrClosed);
  Error err = channel_->Write(data);
  if (!err) return {};
  if (closed_.load()) return NewOpError("write", net::ErrClosed);
  return NewOpError("write", err);
}

Error ChannelConn::Close() {
  // The flag is set before the channel is closed, so a Read or Write that the close wakes sees it
  // and reports net::ErrClosed. Later calls get the first call's Error.
  return closeOnce_.Call([this]() -> Error {
    closed_.store(true);
    if (Error err = channel_->Close()) return NewOpError("close", err);
    return {};
  });
}

// This does not go through closeOnce_; it can be called repeatedly while the conn is open.
Error ChannelConn::CloseWrite() {
  if (closed_.load()) return NewOpError("close", net::ErrClosed);
  if (Error err = channel_->CloseWrite()) return NewOpError("close", err);
  return {};
}

Error ChannelConn::SetReadDeadline(net::Deadline t) {
  if (closed_.load()) return NewOpError("set", net::ErrClosed);
  channel_->SetReadDeadline(t);
  return {};
}

Error ChannelConn::SetWriteDeadline(net::Deadline t) {
  if (closed_.load()) return NewOpError("set", net::ErrClosed);
  channel_->SetWriteDeadline(t);
  return {};
}

std::unique_ptr<ChannelConn> ForwardedConn(ForwardedConnection fc) {
  // The forwarded (listening) end becomes the local address and the originator the remote one, as
  // net::Conn users expect for an accepted connection.
  net::Addr local = ForwardAddr(fc.Info.ConnectedAddress, fc.Info.ConnectedPort);
  net::Addr remote = ForwardAddr(fc.Info.OriginatorAddress, fc.Info.OriginatorPort);
  return std::make_unique<ChannelConn>(std::move(fc.Channel), std::move(local), std::move(remote));
}

// ---- ForwardListener --------------------------------------------------------

ForwardListener::ForwardListener(std::shared_ptr<RemoteListener> listener) : listener_(std::move(listener)) {}

net::Addr ForwardListener::Addr() const { return ForwardAddr(listener_->Address(), listener_->Port()); }

Result<std::unique_ptr<net::Conn>> ForwardListener::Accept(const Context& ctx) {
  auto fc = listener_->Accept(ctx);
  // The source address is left empty and the listener's address is reported as the address.
  // ForwardListener::Addr() rebuilds it from the listener on each call.
  if (!fc) return Fail(errors::Make(net::OpError{"accept", std::string(NetworkSSH), {}, Addr(), fc.error()}));
  return std::unique_ptr<net::Conn>(ForwardedConn(std::move(*fc)));
}

Error ForwardListener::Close() {
  if (Error err = listener_->Close()) {
    return errors::Make(net::OpError{"close", std::string(NetworkSSH), {}, Addr(), err});
  }
  return {};
}

}  // namespace kovra::ssh
