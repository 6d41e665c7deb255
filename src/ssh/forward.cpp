#include "ssh/forward.h"

#include "base/format.h"

namespace kovra::ssh {

namespace {
// Addresses travel in fixed-size message buffers; one that could not fit is
// refused here instead of being sent cut short.
Error checkAddress(std::string_view address) {
  if (address.size() > MaxForwardAddressBytes) {
    return errorf("%w: address of %d bytes", ErrForwardAddress, address.size());
  }
  return Error();
}
}  // namespace

Result<std::uint32_t> requestTcpipForward(const Context& ctx, Connection& conn, std::string_view address,
                                          std::uint32_t port) {
  if (Error err = checkAddress(address)) return fail(err);
  TcpipForwardMsg m{std::string(address), port};
  auto reply = conn.sendRequest(ctx, RequestTcpipForward, true, m.encode());
  if (!reply) return fail(reply.error());
  if (!reply->ok) return fail(ErrForwardRefused);
  if (port != 0) return port;
  Reader r(reply->payload);
  auto allocated = r.u32();
  if (!allocated || !r.empty()) return fail(errorf("%w: reply length %d", ErrForwardReply, reply->payload.size()));
  if (*allocated == 0 || *allocated > 65535) return fail(errorf("%w: port %d", ErrForwardReply, *allocated));
  return *allocated;
}

Error cancelTcpipForward(const Context& ctx, Connection& conn, std::string_view address, std::uint32_t port) {
  if (Error err = checkAddress(address)) return err;
  TcpipForwardMsg m{std::string(address), port};
  auto reply = conn.sendRequest(ctx, RequestCancelTcpipForward, true, m.encode());
  if (!reply) return reply.error();
  return reply->ok ? Error() : errors::New("ssh: cancel-tcpip-forward denied by peer");
}

Bytes encodeForwardPort(std::uint32_t port) {
  Buffer b(4);
  b.u32(port);
  return b.take();
}

Result<std::shared_ptr<Channel>> openForwardedTcpip(const Context& ctx, Connection& conn,
                                                    const ForwardedTcpipMsg& info) {
  if (Error err = checkAddress(info.connectedAddress)) return fail(err);
  if (Error err = checkAddress(info.originatorAddress)) return fail(err);
  return conn.openChannel(ctx, ChannelForwardedTcpip, info.encode());
}

struct RemoteListener::Route {
  std::string address;
  std::atomic<std::uint32_t> port{0};  // set once the server answered
  BoundedQueue<NewChannelPtr> queue{MaxPendingForwards};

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

Result<std::shared_ptr<RemoteListener>> RemoteListener::listen(const Context& ctx,
                                                               const std::shared_ptr<Connection>& conn,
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
  auto allocated = requestTcpipForward(ctx, *conn, l->address_, port);
  if (!allocated) return fail(allocated.error());  // the destructor removes the route
  l->route_->port = *allocated;
  return l;
}

RemoteListener::~RemoteListener() {
  if (auto c = conn_.lock()) c->removeChannelRoute(routeId_);
  // Dropped channel-opens reject themselves.
  route_->queue.close();
  route_->queue.drain();
}

std::uint32_t RemoteListener::port() const { return route_->port.load(); }

Result<ForwardedConnection> RemoteListener::accept(const Context& ctx) {
  const Error connectionGone = errorf("%w: %w", net::ErrClosed, ErrConnectionClosed);
  while (true) {
    // Held while waiting, so that the connection's end wakes us.
    auto c = conn_.lock();
    if (!c) return fail(connectionGone);
    const int got = waitAny({&route_->queue, &c->done(), &ctx}, std::nullopt);
    if (got == 2) return fail(ctx.err());
    if (got == 1) return fail(connectionGone);
    auto nc = route_->queue.tryPop();
    if (!nc) {
      if (route_->queue.closed()) return fail(net::ErrClosed);
      continue;  // another caller took it
    }
    // offer() queued only channels whose data decodes and names us.
    auto info = ForwardedTcpipMsg::decode((*nc)->extraData());
    auto ch = (*nc)->accept();
    if (!ch) continue;
    return ForwardedConnection{std::move(*ch), std::move(*info)};
  }
}

Error RemoteListener::close() {
  return closeOnce_.call([this]() -> Error {
    route_->queue.close();
    route_->queue.drain();
    auto c = conn_.lock();
    if (!c) return ErrConnectionClosed;
    c->removeChannelRoute(routeId_);
    auto bounded = withTimeout(background(), CancelTimeout);
    Error err = cancelTcpipForward(bounded.ctx, *c, address_, route_->port.load());
    bounded.cancel();
    return err;
  });
}

}  // namespace kovra::ssh
