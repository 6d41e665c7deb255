#include "ssh/forward.h"

#include "base/format.h"

namespace kovra::ssh {

namespace {
// Addresses travel in fixed-size message buffers; one that could not fit is
// refused here instead of being sent cut short.
Error CheckAddress(std::string_view address) {
  if (address.size() > MaxForwardAddressBytes) {
    return Errorf("%w: address of %d bytes", ErrForwardAddress, address.size());
  }
  return Error();
}
}  // namespace

Result<std::uint32_t> StartTcpipForward(const Context& ctx, Connection& conn, std::string_view address,
                                        std::uint32_t port) {
  if (Error err = CheckAddress(address)) return Fail(err);
  TcpipForwardMsg m{std::string(address), port};
  auto reply = conn.SendRequest(ctx, RequestTcpipForward, true, m.Encode());
  if (!reply) return Fail(reply.error());
  if (!reply->Ok) return Fail(ErrForwardRefused);
  if (port != 0) return port;
  Reader r(reply->Payload);
  auto allocated = r.U32();
  if (!allocated || !r.empty()) return Fail(Errorf("%w: reply length %d", ErrForwardReply, reply->Payload.size()));
  if (*allocated == 0 || *allocated > 65535) return Fail(Errorf("%w: port %d", ErrForwardReply, *allocated));
  return *allocated;
}

Error CancelTcpipForward(const Context& ctx, Connection& conn, std::string_view address, std::uint32_t port) {
  if (Error err = CheckAddress(address)) return err;
  TcpipForwardMsg m{std::string(address), port};
  auto reply = conn.SendRequest(ctx, RequestCancelTcpipForward, true, m.Encode());
  if (!reply) return reply.error();
  return reply->Ok ? Error() : errors::New("ssh: cancel-tcpip-forward denied by peer");
}

Bytes EncodeForwardPort(std::uint32_t port) {
  Buffer b(4);
  b.U32(port);
  return b.Take();
}

Result<std::shared_ptr<Channel>> OpenForwardedTcpip(const Context& ctx, Connection& conn,
                                                    const ForwardedTcpipMsg& info) {
  if (Error err = CheckAddress(info.ConnectedAddress)) return Fail(err);
  if (Error err = CheckAddress(info.OriginatorAddress)) return Fail(err);
  return conn.OpenChannel(ctx, ChannelForwardedTcpip, info.Encode());
}

struct RemoteListener::Route {
  std::string Address;
  std::atomic<std::uint32_t> Port{0};  // set once the server answered
  BoundedQueue<NewChannelPtr> Queue{MaxPendingForwards};

  // On the reader thread: takes the channel when it names our address and port.
  bool Offer(NewChannelPtr& nc) {
    auto info = ForwardedTcpipMsg::Decode(nc->ExtraData());
    std::uint32_t p = Port.load();
    if (!info || p == 0 || info->ConnectedPort != p || info->ConnectedAddress != Address) return false;
    if (!Queue.TryPush(nc)) {
      nc->Reject(RejectReason::ResourceShortage, "too many pending forwarded connections").Ignore();
    }
    return true;
  }
};

Result<std::shared_ptr<RemoteListener>> RemoteListener::Listen(const Context& ctx,
                                                               const std::shared_ptr<Connection>& conn,
                                                               std::string address, std::uint32_t port) {
  std::shared_ptr<RemoteListener> l(new RemoteListener());
  l->conn_ = conn;
  l->address_ = address;
  l->route_ = std::make_shared<Route>();
  l->route_->Address = std::move(address);
  // The route exists before the request goes out, so a connection that
  // arrives right after the reply is not missed; until the port is known
  // nothing matches it.
  l->routeId_ = conn->AddChannelRoute(std::string(ChannelForwardedTcpip),
                                      [route = l->route_](NewChannelPtr& nc) { return route->Offer(nc); });
  auto allocated = StartTcpipForward(ctx, *conn, l->address_, port);
  if (!allocated) return Fail(allocated.error());  // the destructor removes the route
  l->route_->Port = *allocated;
  return l;
}

RemoteListener::~RemoteListener() {
  if (auto c = conn_.lock()) c->RemoveChannelRoute(routeId_);
  // Dropped channel-opens reject themselves.
  route_->Queue.Close();
  route_->Queue.Drain();
}

std::uint32_t RemoteListener::Port() const { return route_->Port.load(); }

Result<ForwardedConnection> RemoteListener::Accept(const Context& ctx) {
  const Error connectionGone = Errorf("%w: %w", net::ErrClosed, ErrConnectionClosed);
  while (true) {
    // Held while waiting, so that the connection's end wakes us.
    auto c = conn_.lock();
    if (!c) return Fail(connectionGone);
    const int got = WaitAny({&route_->Queue, &c->Done(), &ctx}, std::nullopt);
    if (got == 2) return Fail(ctx.Err());
    if (got == 1) return Fail(connectionGone);
    auto nc = route_->Queue.TryPop();
    if (!nc) {
      if (route_->Queue.Closed()) return Fail(net::ErrClosed);
      continue;  // another caller took it
    }
    // offer() queued only channels whose data decodes and names us.
    auto info = ForwardedTcpipMsg::Decode((*nc)->ExtraData());
    auto ch = (*nc)->Accept();
    if (!ch) continue;
    return ForwardedConnection{std::move(*ch), std::move(*info)};
  }
}

Error RemoteListener::Close() {
  return closeOnce_.Call([this]() -> Error {
    route_->Queue.Close();
    route_->Queue.Drain();
    auto c = conn_.lock();
    if (!c) return ErrConnectionClosed;
    c->RemoveChannelRoute(routeId_);
    auto bounded = WithTimeout(Background(), CancelTimeout);
    Error err = CancelTcpipForward(bounded.Ctx, *c, address_, route_->Port.load());
    bounded.Cancel();
    return err;
  });
}

}  // namespace kovra::ssh
