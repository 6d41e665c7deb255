#include "ssh/forward.h"

#include "base/format.h"

namespace kovra::ssh {

Result<std::uint32_t> requestTcpipForward(Connection& conn, std::string_view address, std::uint32_t port) {
  TcpipForwardMsg m{std::string(address), port};
  auto reply = conn.sendRequest(RequestTcpipForward, true, m.encode());
  if (!reply) return fail(reply.error());
  if (!reply->ok) return fail(ErrForwardRefused);
  if (port != 0) return port;
  Reader r(reply->payload);
  auto allocated = r.u32();
  if (!allocated || !r.empty()) return fail(errorf("%w: reply length %d", ErrForwardReply, reply->payload.size()));
  if (*allocated == 0 || *allocated > 65535) return fail(errorf("%w: port %d", ErrForwardReply, *allocated));
  return *allocated;
}

Error cancelTcpipForward(Connection& conn, std::string_view address, std::uint32_t port) {
  TcpipForwardMsg m{std::string(address), port};
  auto reply = conn.sendRequest(RequestCancelTcpipForward, true, m.encode());
  if (!reply) return reply.error();
  return reply->ok ? Error() : errors::New("ssh: cancel-tcpip-forward denied by peer");
}

Bytes encodeForwardPort(std::uint32_t port) {
  Buffer b(4);
  b.u32(port);
  return b.take();
}

Result<std::shared_ptr<Channel>> openForwardedTcpip(Connection& conn, const ForwardedTcpipMsg& info) {
  return conn.openChannel(ChannelForwardedTcpip, info.encode());
}

struct RemoteListener::Route {
  std::string address;
  std::atomic<std::uint32_t> port{0};  // set once the server answered
  Stream<NewChannelPtr> queue{MaxPendingForwards};

  // On the reader thread: takes the channel when it names our address and port.
  bool offer(NewChannelPtr& nc) {
    auto info = ForwardedTcpipMsg::decode(nc->extraData());
    std::uint32_t p = port.load();
    if (!info || p == 0 || info->connectedPort != p || info->connectedAddress != address) return false;
    if (!queue.tryPush(nc)) {
      nc->reject(RejectReason::ResourceShortage, "too many pending forwarded connections").ignore();
    }
    return true;
  }
};

Result<std::shared_ptr<RemoteListener>> RemoteListener::listen(const std::shared_ptr<Connection>& conn,
                                                               std::string address, std::uint32_t port) {
  std::shared_ptr<RemoteListener> l(new RemoteListener());
  l->conn_ = conn;
  l->address_ = address;
  l->route_ = std::make_shared<Route>();
  l->route_->address = std::move(address);
  // The route exists before the request goes out, so a connection that
  // arrives right after the reply is not missed; until the port is known
  // nothing matches it.
  l->routeId_ = conn->addChannelRoute(std::string(ChannelForwardedTcpip),
                                      [route = l->route_](NewChannelPtr& nc) { return route->offer(nc); });
  auto allocated = requestTcpipForward(*conn, l->address_, port);
  if (!allocated) return fail(allocated.error());  // the destructor removes the route
  l->route_->port = *allocated;
  return l;
}

RemoteListener::~RemoteListener() {
  if (auto c = conn_.lock()) c->removeChannelRoute(routeId_);
  route_->queue.close(true);
}

std::uint32_t RemoteListener::port() const { return route_->port.load(); }

Result<ForwardedConnection> RemoteListener::accept() {
  while (auto nc = route_->queue.next()) {
    auto info = ForwardedTcpipMsg::decode((*nc)->extraData());
    auto ch = (*nc)->accept();
    if (!ch) continue;
    return ForwardedConnection{std::move(*ch), std::move(*info)};
  }
  return fail(net::ErrClosed);
}

Error RemoteListener::close() {
  std::call_once(closeOnce_, [this] {
    route_->queue.close(true);
    auto c = conn_.lock();
    if (!c) {
      closeErr_ = ErrConnectionClosed;
      return;
    }
    c->removeChannelRoute(routeId_);
    closeErr_ = cancelTcpipForward(*c, address_, route_->port.load());
  });
  return closeErr_;
}

}  // namespace kovra::ssh
