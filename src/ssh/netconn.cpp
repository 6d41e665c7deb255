#include "ssh/netconn.h"

#include "net/addr.h"

namespace kovra::ssh {

net::Addr forwardAddr(std::string_view host, std::uint32_t port) {
  std::string text = net::joinHostPort(host, std::to_string(port));
  if (port <= 0xffff) {
    if (auto tcp = net::TCPAddr::parse(text)) return *tcp;
  }
  return net::Addr::other(std::string(NetworkSSH), std::move(text));
}

// ---- ChannelConn ------------------------------------------------------------

ChannelConn::ChannelConn(std::shared_ptr<Channel> channel, net::Addr local, net::Addr remote)
    : channel_(std::move(channel)), local_(std::move(local)), remote_(std::move(remote)) {}

ChannelConn::~ChannelConn() { close().ignore(); }

Error ChannelConn::opError(std::string_view op, Error err) const {
  return errors::make(net::OpError{std::string(op), std::string(NetworkSSH), local_, remote_, std::move(err)});
}

Result<std::size_t> ChannelConn::read(std::span<std::uint8_t> buf) {
  if (closed_.load()) return fail(opError("read", net::ErrClosed));
  auto n = channel_->read(buf);
  if (n) return n;
  // A read woken by our own close() sees the channel's end of stream.
  if (closed_.load()) return fail(opError("read", net::ErrClosed));
  if (errors::is(n.error(), io::ErrEOF)) return fail(io::ErrEOF);
  return fail(opError("read", n.error()));
}

Error ChannelConn::write(std::span<const std::uint8_t> data) {
  if (closed_.load()) return opError("write", net::ErrClosed);
  Error err = channel_->write(data);
  if (!err) return {};
  if (closed_.load()) return opError("write", net::ErrClosed);
  return opError("write", err);
}

Error ChannelConn::close() {
  return closeOnce_.call([this]() -> Error {
    closed_.store(true);
    if (Error err = channel_->close()) return opError("close", err);
    return {};
  });
}

Error ChannelConn::closeWrite() {
  if (closed_.load()) return opError("close", net::ErrClosed);
  if (Error err = channel_->closeWrite()) return opError("close", err);
  return {};
}

Error ChannelConn::setReadDeadline(net::Deadline t) {
  if (closed_.load()) return opError("set", net::ErrClosed);
  channel_->setReadDeadline(t);
  return {};
}

Error ChannelConn::setWriteDeadline(net::Deadline t) {
  if (closed_.load()) return opError("set", net::ErrClosed);
  channel_->setWriteDeadline(t);
  return {};
}

std::unique_ptr<ChannelConn> forwardedConn(ForwardedConnection fc) {
  net::Addr local = forwardAddr(fc.info.connectedAddress, fc.info.connectedPort);
  net::Addr remote = forwardAddr(fc.info.originatorAddress, fc.info.originatorPort);
  return std::make_unique<ChannelConn>(std::move(fc.channel), std::move(local), std::move(remote));
}

// ---- ForwardListener --------------------------------------------------------

ForwardListener::ForwardListener(std::shared_ptr<RemoteListener> listener) : listener_(std::move(listener)) {}

net::Addr ForwardListener::addr() const { return forwardAddr(listener_->address(), listener_->port()); }

Result<std::unique_ptr<net::Conn>> ForwardListener::accept(const Context& ctx) {
  auto fc = listener_->accept(ctx);
  if (!fc) return fail(errors::make(net::OpError{"accept", std::string(NetworkSSH), {}, addr(), fc.error()}));
  return std::unique_ptr<net::Conn>(forwardedConn(std::move(*fc)));
}

Error ForwardListener::close() {
  if (Error err = listener_->close()) {
    return errors::make(net::OpError{"close", std::string(NetworkSSH), {}, addr(), err});
  }
  return {};
}

}  // namespace kovra::ssh
