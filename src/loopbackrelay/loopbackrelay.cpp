#include "loopbackrelay/loopbackrelay.h"

#include "base/format.h"
#include "crypto/crypto.h"
#include "net/addr.h"
#include "net/tcp.h"
#include "ssh/forward.h"
#include "ssh/messages.h"

namespace kovra::loopbackrelay {

Error validateLoopbackAddr(const net::Addr& addr) {
  const net::TCPAddr* tcp = addr.tcp();
  if (tcp == nullptr) return errorf("loopbackrelay: listener address is not TCP: %s", addr.network());
  if (!tcp->ip.zone().empty() || tcp->ip.String() != "127.0.0.1") {
    return errorf("loopbackrelay: listener address is not numeric 127.0.0.1: %v", addr.String());
  }
  if (tcp->port == 0) return errorf("loopbackrelay: listener port is invalid: %d", tcp->port);
  return Error();
}

Result<std::shared_ptr<Server>> Server::New(Config cfg) {
  if (!cfg.HostSigner || !cfg.HostSigner->publicKey().isEd25519()) {
    return fail(errorf("%w: an Ed25519 host signer is required", ErrInvalidConfig));
  }
  if (!cfg.AllowedEgress.isEd25519()) {
    return fail(errorf("%w: one exact Ed25519 egress key is required", ErrInvalidConfig));
  }
  auto l = net::listen("127.0.0.1:0", net::Network::TCP4);
  if (!l) return fail(errorf("loopbackrelay: listen on 127.0.0.1: %w", l.error()));
  if (Error err = validateLoopbackAddr((*l)->addr())) {
    (void)(*l)->close();
    return fail(err);
  }
  std::shared_ptr<Server> s(new Server());
  s->listener_ = std::move(*l);
  s->addr_ = s->listener_->addr().String();
  s->egress_ = cfg.AllowedEgress;
  s->config_.version = std::string(ServerVersion);
  s->config_.maxAuthTries = MaxAuthTries;
  s->config_.hostKey = cfg.HostSigner;
  s->config_.handshakeTimeout = HandshakeTimeout;
  const ssh::PublicKey egress = cfg.AllowedEgress;
  s->config_.publicKeyCallback = [egress](const ssh::ConnMetadata&, const ssh::PublicKey& key)
      -> Result<ssh::Permissions> {
    if (!key.isEd25519()) return fail(errors::New("loopbackrelay: only the pinned Ed25519 egress key is accepted"));
    if (!crypto::constantTimeEqual(key.marshal(), egress.marshal())) {
      return fail(errors::New("loopbackrelay: egress key is not the pinned key"));
    }
    return ssh::Permissions{};
  };
  Server* self = s.get();
  if (Error err = s->go([self] { self->acceptLoop(); })) {
    (void)s->listener_->close();
    return fail(errorf("loopbackrelay: start accept loop: %w", err));
  }
  return s;
}

Server::~Server() {
  (void)Close(Context());
  wg_.close();
}

Error Server::go(std::function<void()> fn) { return wg_.go(std::move(fn)); }

std::string Server::Addr() const { return addr_; }

std::string Server::ForwardAddr() const {
  std::lock_guard lock(mu_);
  return forwardAddr_;
}

Stats Server::GetStats() const {
  std::lock_guard lock(mu_);
  Stats s = counters_;
  s.ForwardListenerOpen = forwardListener_ != nullptr;
  s.ForwardAddr = lastForwardAddr_;
  s.ForwardPort = lastForwardPort_;
  return s;
}

Result<std::string> Server::WaitForwardAddr(const Context& ctx) const {
  const int got = waitAny({&ctx, &closedCh_, &forwardCh_}, std::nullopt);
  if (got == 0) {
    // The cause says why the caller gave up (a shutdown, a deadline of its
    // own); its plain error would only say "canceled".
    const Error cause = ctx.cause() ? ctx.cause() : ctx.err();
    return fail(errorf("loopbackrelay: wait for forwarded listener: %w", cause));
  }
  if (got == 1) return fail(ErrClosed);
  std::string addr = ForwardAddr();
  if (addr.empty()) return fail(errors::New("loopbackrelay: forward address was not retained"));
  return addr;
}

void Server::acceptLoop() {
  for (;;) {
    auto c = listener_->accept(Context());
    if (!c) return;
    std::shared_ptr<net::Conn> raw(std::move(*c));
    std::unique_lock lock(mu_);
    if (closing_) {
      lock.unlock();
      (void)raw->close();
      return;
    }
    ++counters_.Accepts;
    if (outerRaw_ || hadOuter_) {
      ++counters_.RejectedOuter;
      lock.unlock();
      (void)raw->close();
      continue;
    }
    outerRaw_ = raw;
    lock.unlock();
    if (go([this, raw] { outerHandler(raw); })) {
      (void)raw->close();
      std::lock_guard relock(mu_);
      if (outerRaw_ == raw) outerRaw_.reset();
    }
  }
}

void Server::outerHandler(std::shared_ptr<net::Conn> raw) {
  auto finish = [&] {
    (void)raw->close();
    std::lock_guard lock(mu_);
    if (outerRaw_ == raw) outerRaw_.reset();
    ++counters_.OuterClosed;
  };
  (void)raw->setDeadline(internal::deadlineAfter(HandshakeTimeout));
  auto hs = withTimeout(background(), HandshakeTimeout);
  auto conn = ssh::serverHandshake(raw, config_, hs.ctx, raw->remoteAddr().String());
  hs.cancel();
  if (!conn) {
    finish();
    return;
  }
  (void)raw->setDeadline(std::nullopt);
  std::shared_ptr<ssh::Connection> c = *conn;
  {
    std::lock_guard lock(mu_);
    if (closing_) {
      // Closed during the handshake.
    } else {
      ++counters_.Handshakes;
      hadOuter_ = true;
    }
  }
  if (closedCh_.isSet()) {
    (void)c->close();
    finish();
    return;
  }
  TaskGroup local;
  (void)local.go([c] {
    for (;;) {
      auto ch = c->incomingChannels().pop(Context());
      if (!ch) return;
      (void)(*ch)->reject(ssh::RejectReason::AdministrativelyProhibited, "preview relay accepts no client channels");
    }
  });
  (void)local.go([this, c] { serveRequests(c); });
  (void)c->wait(Context());
  closeForwardListener();
  (void)c->close();
  (void)local.wait(std::nullopt);
  finish();
}

void Server::serveRequests(std::shared_ptr<ssh::Connection> conn) {
  for (;;) {
    auto req = conn->globalRequests().pop(Context());
    if (!req) return;
    ssh::Request& r = **req;
    if (r.type() == ssh::RequestTcpipForward) {
      forwardRule(conn, r);
    } else if (r.type() == ssh::RequestCancelTcpipForward) {
      cancelRule(r);
    } else {
      (void)r.reply(false);
    }
  }
}

void Server::forwardRule(const std::shared_ptr<ssh::Connection>& conn, ssh::Request& req) {
  auto msg = ssh::TcpipForwardMsg::decode(req.payload());
  if (!msg) {
    (void)req.reply(false);
    return;
  }
  std::shared_ptr<net::Listener> fl;
  std::uint32_t port = 0;
  {
    std::lock_guard lock(mu_);
    ++counters_.ForwardRequests;
    if (closing_ || forwardEver_ || msg->address != "127.0.0.1" || msg->port != 0) {
      ++counters_.ForwardDenied;
      (void)req.reply(false);
      return;
    }
    auto l = net::listen("127.0.0.1:0", net::Network::TCP4);
    const net::Addr a = l ? (*l)->addr() : net::Addr();
    const net::TCPAddr* tcp = a.tcp();
    if (!l || tcp == nullptr || !tcp->ip.isLoopback() || tcp->port == 0) {
      if (l) (void)(*l)->close();
      ++counters_.ForwardDenied;
      (void)req.reply(false);
      return;
    }
    fl = std::shared_ptr<net::Listener>(std::move(*l));
    port = tcp->port;
    forwardListener_ = fl;
    forwardAddr_ = a.String();
    forwardPort_ = port;
    forwardEver_ = true;
    lastForwardAddr_ = forwardAddr_;
    lastForwardPort_ = port;
  }
  if (req.wantReply() && req.reply(true, ssh::encodeForwardPort(port))) {
    closeForwardListener();
    return;
  }
  (void)forwardOpenedOnce_.call([&] { return forwardCh_.set(); });
  if (go([this, conn, fl, port] { forwardLoop(conn, fl, port); })) closeForwardListener();
}

void Server::cancelRule(ssh::Request& req) {
  std::shared_ptr<net::Listener> fl;
  {
    std::lock_guard lock(mu_);
    ++counters_.ForwardCancels;
    fl = std::move(forwardListener_);
    forwardAddr_.clear();
    forwardPort_ = 0;
  }
  if (fl) (void)fl->close();
  (void)req.reply(fl != nullptr);
}

void Server::closeForwardListener() {
  std::shared_ptr<net::Listener> fl;
  {
    std::lock_guard lock(mu_);
    fl = std::move(forwardListener_);
    forwardAddr_.clear();
    forwardPort_ = 0;
  }
  if (fl) (void)fl->close();
}

void Server::forwardLoop(std::shared_ptr<ssh::Connection> conn, std::shared_ptr<net::Listener> listener,
                         std::uint32_t port) {
  for (;;) {
    auto c = listener->accept(Context());
    if (!c) return;
    std::shared_ptr<net::Conn> tcp(std::move(*c));
    {
      std::lock_guard lock(mu_);
      ++counters_.Forwarded;
    }
    if (go([this, conn, tcp, port] { carry(conn, tcp, port); })) (void)tcp->close();
  }
}

void Server::carry(std::shared_ptr<ssh::Connection> conn, std::shared_ptr<net::Conn> tcp, std::uint32_t port) {
  const net::Addr remote = tcp->remoteAddr();
  const net::TCPAddr* r = remote.tcp();
  if (r == nullptr || r->port == 0) {
    (void)tcp->close();
    return;
  }
  ssh::ForwardedTcpipMsg info{"127.0.0.1", port, r->ip.String(), r->port};
  // Ends when the client answers or the outer connection ends.
  auto ch = ssh::openForwardedTcpip(Context(), *conn, info);
  if (!ch) {
    {
      std::lock_guard lock(mu_);
      ++counters_.RejectedForwarded;
    }
    (void)tcp->close();
    return;
  }
  std::shared_ptr<ssh::Channel> channel = *ch;
  Signal firstDone;
  TaskGroup pumps;
  (void)pumps.go([channel] {
    for (;;) {
      auto req = channel->requests().pop(Context());
      if (!req) return;
      (void)(*req)->reply(false);
    }
  });
  (void)pumps.go([&firstDone, channel, tcp] {
    (void)io::copy(*channel, *tcp);  // connection to channel
    (void)channel->closeWrite();
    firstDone.set();
  });
  (void)pumps.go([&firstDone, channel, tcp] {
    (void)io::copy(*tcp, *channel);
    firstDone.set();
  });
  firstDone.wait();
  (void)channel->close();
  (void)tcp->close();
  (void)pumps.wait(std::nullopt);
}

Error Server::Close(const Context& ctx) {
  (void)closeOnce_.call([&] {
    std::shared_ptr<net::Conn> outer;
    std::shared_ptr<net::Listener> fl;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      outer = outerRaw_;
      fl = std::move(forwardListener_);
      forwardAddr_.clear();
      forwardPort_ = 0;
    }
    closedCh_.set();
    (void)listener_->close();
    if (fl) (void)fl->close();
    if (outer) (void)outer->close();
    return true;
  });
  if (waitAny({&wg_, &ctx}, std::nullopt) != 0) {
    Error cause = ctx.cause() ? ctx.cause() : ctx.err();
    return errorf("%w: %w", ErrClosePending, cause);
  }
  return Error();
}

}  // namespace kovra::loopbackrelay
