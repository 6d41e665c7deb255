/*
 * Runs a loopback SSH server for one outer client whose key must match the pinned Ed25519 key.
 * AcceptLoop hands a connection to OuterHandler only while no outer connection is open and none
 * has finished a handshake; others are counted and closed. ServeRequests lets ForwardRule grant
 * one forwarding in the server's life, opening a second loopback listener whose ForwardLoop passes
 * each accepted socket to Carry, which bridges it to a "forwarded-tcpip" channel. Shared state
 * lives under mu_, and background work is started through Go, so Close can wait on wg_ for all of
 * it.
 */
#include "loopbackrelay/loopbackrelay.h"

#include "base/format.h"
#include "crypto/crypto.h"
#include "net/addr.h"
#include "net/tcp.h"
#include "ssh/forward.h"
#include "ssh/messages.h"

namespace kovra::loopbackrelay {

Error ValidateLoopbackAddr(const net::Addr& addr) {
  const net::TCPAddr* tcp = addr.Tcp();
  if (tcp == nullptr) return Errorf("loopbackrelay: listener address is not TCP: %s", addr.Network());
  if (!tcp->Ip.Zone().empty() || tcp->Ip.String() != "127.0.0.1") {
    return Errorf("loopbackrelay: listener address is not numeric 127.0.0.1: %v", addr.String());
  }
  if (tcp->Port == 0) return Errorf("loopbackrelay: listener port is invalid: %d", tcp->Port);
  return Error();
}

Result<std::shared_ptr<Server>> Server::New(Config cfg) {
  // Both keys are checked before any socket is opened, so a bad config leaves nothing to close.
  if (!cfg.HostSigner || !cfg.HostSigner->PublicKey().IsEd25519()) {
    return Fail(Errorf("%w: an Ed25519 host signer is required", ErrInvalidConfig));
  }
  if (!cfg.AllowedEgress.IsEd25519()) {
    return Fail(Errorf("%w: one exact Ed25519 egress key is required", ErrInvalidConfig));
  }
  auto l = net::Listen("127.0.0.1:0", net::Network::TCP4);
  if (!l) return Fail(Errorf("loopbackrelay: listen on 127.0.0.1: %w", l.error()));
  // The system picks the port, so the bound address is checked again; on failure the listener is
  // closed before returning.
  if (Error err = ValidateLoopbackAddr((*l)->Addr())) {
    (*l)->Close().Ignore();
    return Fail(err);
  }
  std::shared_ptr<Server> s(new Server());
  s->listener_ = std::move(*l);
  s->addr_ = s->listener_->Addr().String();
  s->egress_ = cfg.AllowedEgress;
  s->config_.Version = std::string(ServerVersion);
  s->config_.MaxAuthTries = MaxAuthTries;
  s->config_.HostKey = cfg.HostSigner;
  s->config_.HandshakeTimeout = HandshakeTimeout;
  const ssh::PublicKey egress = cfg.AllowedEgress;
  s->config_.PublicKeyCallback = [egress](const ssh::ConnMetadata&, const ssh::PublicKey& key)
      -> Result<ssh::Permissions> {
    // A key of another type is refused before any byte compare; an Ed25519 key must then marshal
    // to exactly the pinned bytes, compared in constant time.
    if (!key.IsEd25519()) return Fail(errors::New("loopbackrelay: only the pinned Ed25519 egress key is accepted"));
    if (!crypto::ConstantTimeEqual(key.Marshal(), egress.Marshal())) {
      return Fail(errors::New("loopbackrelay: egress key is not the pinned key"));
    }
    return ssh::Permissions{};
  };
  Server* self = s.get();
  // The task holds a raw pointer and no reference, so it does not keep the Server alive. If it
  // cannot start, the listener is closed and no Server is returned.
  if (Error err = s->Go([self] { self->AcceptLoop(); })) {
    s->listener_->Close().Ignore();
    return Fail(Errorf("loopbackrelay: start accept loop: %w", err));
  }
  return s;
}

Server::~Server() {
  Close(Context()).Ignore();
  wg_.Close();
}

Error Server::Go(std::function<void()> fn) { return wg_.Go(std::move(fn)); }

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
  // WaitAny returns the index of the first ready entry: 0 is ctx, 1 is closedCh_, 2 is forwardCh_.
  const int got = WaitAny({&ctx, &closedCh_, &forwardCh_}, std::nullopt);
  if (got == 0) {
    // The cause says why the caller gave up (a shutdown, a deadline of its
    // own); its plain error would only say "canceled".
    const Error cause = ctx.Cause() ? ctx.Cause() : ctx.Err();
    return Fail(Errorf("loopbackrelay: wait for forwarded listener: %w", cause));
  }
  if (got == 1) return Fail(ErrClosed);
  std::string addr = ForwardAddr();
  // forwardCh_ stays set after a cancel or the outer connection's end clears forwardAddr_, so the
  // address may already be gone.
  if (addr.empty()) return Fail(errors::New("loopbackrelay: forward address was not retained"));
  return addr;
}

void Server::AcceptLoop() {
  for (;;) {
    auto c = listener_->Accept(Context());
    if (!c) return;
    std::shared_ptr<net::Conn> raw(std::move(*c));
    std::unique_lock lock(mu_);
    // closing_ is read under mu_, the same lock Close takes to read outerRaw_, so a connection
    // accepted during Close is closed here rather than left to a handler Close never sees.
    if (closing_) {
      lock.unlock();
      raw->Close().Ignore();
      return;
    }
    ++counters_.Accepts;
    if (outerRaw_ || hadOuter_) {
      ++counters_.RejectedOuter;
      lock.unlock();
      raw->Close().Ignore();
      continue;
    }
    outerRaw_ = raw;
    lock.unlock();
    // If the task cannot start, the slot is freed so a later client can be tried.
    if (Go([this, raw] { OuterHandler(raw); })) {
      raw->Close().Ignore();
      std::lock_guard relock(mu_);
      if (outerRaw_ == raw) outerRaw_.reset();
    }
  }
}

void Server::OuterHandler(std::shared_ptr<net::Conn> raw) {
  auto finish = [&] {
    raw->Close().Ignore();
    std::lock_guard lock(mu_);
    if (outerRaw_ == raw) outerRaw_.reset();
    ++counters_.OuterClosed;
  };
  // The handshake is bounded twice, by the socket deadline and by the context; the deadline is
  // cleared on success so the session itself is not cut off.
  raw->SetDeadline(internal::DeadlineAfter(HandshakeTimeout)).Ignore();
  auto hs = WithTimeout(Background(), HandshakeTimeout);
  auto conn = ssh::ServerHandshake(raw, config_, hs.Ctx, raw->RemoteAddr().String());
  hs.Cancel();
  if (!conn) {
    finish();
    return;
  }
  raw->SetDeadline(std::nullopt).Ignore();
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
  // Close sets closing_ before closedCh_; if this check misses a Close in progress, Close still
  // closes the raw connection, which ends c->Wait below.
  if (closedCh_.IsSet()) {
    c->Close().Ignore();
    finish();
    return;
  }
  TaskGroup local;
  local.Go([c] {
    for (;;) {
      auto ch = c->IncomingChannels().Pop(Context());
      if (!ch) return;
      (*ch)->Reject(ssh::RejectReason::AdministrativelyProhibited, "preview relay accepts no client channels").Ignore();
    }
  }).Ignore();
  local.Go([this, c] { ServeRequests(c); }).Ignore();
  // Wait returns when the connection ends. The forward listener is closed next, then the
  // connection, so the two Pop loops in local return before it is waited on.
  c->Wait(Context()).Ignore();
  CloseForwardListener();
  c->Close().Ignore();
  (void)local.Wait(std::nullopt);
  finish();
}

void Server::ServeRequests(std::shared_ptr<ssh::Connection> conn) {
  for (;;) {
    auto req = conn->GlobalRequests().Pop(Context());
    if (!req) return;
    ssh::Request& r = **req;
    if (r.Type() == ssh::RequestTcpipForward) {
      ForwardRule(conn, r);
    } else if (r.Type() == ssh::RequestCancelTcpipForward) {
      CancelRule(r);
    } else {
      r.Reply(false).Ignore();
    }
  }
}

void Server::ForwardRule(const std::shared_ptr<ssh::Connection>& conn, ssh::Request& req) {
  auto msg = ssh::TcpipForwardMsg::Decode(req.Payload());
  if (!msg) {
    req.Reply(false).Ignore();
    return;
  }
  std::shared_ptr<net::Listener> fl;
  std::uint32_t port = 0;
  {
    std::lock_guard lock(mu_);
    ++counters_.ForwardRequests;
    if (closing_ || forwardEver_ || msg->Address != "127.0.0.1" || msg->Port != 0) {
      ++counters_.ForwardDenied;
      req.Reply(false).Ignore();
      return;
    }
    auto l = net::Listen("127.0.0.1:0", net::Network::TCP4);
    const net::Addr a = l ? (*l)->Addr() : net::Addr();
    const net::TCPAddr* tcp = a.Tcp();
    if (!l || tcp == nullptr || !tcp->Ip.IsLoopback() || tcp->Port == 0) {
      if (l) (*l)->Close().Ignore();
      ++counters_.ForwardDenied;
      req.Reply(false).Ignore();
      return;
    }
    fl = std::shared_ptr<net::Listener>(std::move(*l));
    port = tcp->Port;
    forwardListener_ = fl;
    forwardAddr_ = a.String();
    forwardPort_ = port;
    forwardEver_ = true;
    lastForwardAddr_ = forwardAddr_;
    lastForwardPort_ = port;
  }
  // The reply carries the system-chosen port because the client asked for port 0. A failed reply
  // closes the listener; with no reply wanted, the forwarding starts anyway.
  if (req.WantReply() && req.Reply(true, ssh::EncodeForwardPort(port))) {
    CloseForwardListener();
    return;
  }
  (void)forwardOpenedOnce_.Call([&] { return forwardCh_.Set(); });
  // If ForwardLoop cannot start, the listener is closed so no half-granted forwarding stays open.
  if (Go([this, conn, fl, port] { ForwardLoop(conn, fl, port); })) CloseForwardListener();
}

void Server::CancelRule(ssh::Request& req) {
  std::shared_ptr<net::Listener> fl;
  {
    std::lock_guard lock(mu_);
    ++counters_.ForwardCancels;
    // The payload is not read: whatever listener is live is closed, and the reply is true only if
    // one was open.
    fl = std::move(forwardListener_);
    forwardAddr_.clear();
    forwardPort_ = 0;
  }
  if (fl) fl->Close().Ignore();
  req.Reply(fl != nullptr).Ignore();
}

void Server::CloseForwardListener() {
  std::shared_ptr<net::Listener> fl;
  {
    std::lock_guard lock(mu_);
    fl = std::move(forwardListener_);
    forwardAddr_.clear();
    forwardPort_ = 0;
  }
  if (fl) fl->Close().Ignore();
}

void Server::ForwardLoop(std::shared_ptr<ssh::Connection> conn, std::shared_ptr<net::Listener> listener,
                         std::uint32_t port) {
  for (;;) {
    auto c = listener->Accept(Context());
    // Ends when the listener is closed, whether by a cancel, the end of the outer connection or
    // Close.
    if (!c) return;
    std::shared_ptr<net::Conn> tcp(std::move(*c));
    {
      std::lock_guard lock(mu_);
      ++counters_.Forwarded;
    }
    if (Go([this, conn, tcp, port] { Carry(conn, tcp, port); })) tcp->Close().Ignore();
  }
}

void Server::Carry(std::shared_ptr<ssh::Connection> conn, std::shared_ptr<net::Conn> tcp, std::uint32_t port) {
  const net::Addr remote = tcp->RemoteAddr();
  const net::TCPAddr* r = remote.Tcp();
  // The originator fields of the channel need the peer's TCP port, so a socket without one is
  // dropped.
  if (r == nullptr || r->Port == 0) {
    tcp->Close().Ignore();
    return;
  }
  ssh::ForwardedTcpipMsg info{"127.0.0.1", port, r->Ip.String(), r->Port};
  // Ends when the client answers or the outer connection ends.
  auto ch = ssh::OpenForwardedTcpip(Context(), *conn, info);
  if (!ch) {
    {
      std::lock_guard lock(mu_);
      ++counters_.RejectedForwarded;
    }
    tcp->Close().Ignore();
    return;
  }
  std::shared_ptr<ssh::Channel> channel = *ch;
  // Whichever copy ends first sets firstDone; closing the channel and the socket then unblocks the
  // other copy and the request loop before pumps is waited on.
  Signal firstDone;
  TaskGroup pumps;
  pumps.Go([channel] {
    for (;;) {
      auto req = channel->Requests().Pop(Context());
      if (!req) return;
      (*req)->Reply(false).Ignore();
    }
  }).Ignore();
  pumps.Go([&firstDone, channel, tcp] {
    errors::Ignore(io::Copy(*channel, *tcp));  // connection to channel
    // The socket has reached EOF, so only the channel's write side is closed and the client can
    // still send back.
    channel->CloseWrite().Ignore();
    firstDone.Set();
  }).Ignore();
  pumps.Go([&firstDone, channel, tcp] {
    errors::Ignore(io::Copy(*tcp, *channel));
    firstDone.Set();
  }).Ignore();
  firstDone.Wait();
  channel->Close().Ignore();
  tcp->Close().Ignore();
  (void)pumps.Wait(std::nullopt);
}

Error Server::Close(const Context& ctx) {
  (void)closeOnce_.Call([&] {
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
    closedCh_.Set();
    listener_->Close().Ignore();
    if (fl) fl->Close().Ignore();
    if (outer) outer->Close().Ignore();
    return true;
  });
  // Index 0 means every task in wg_ has ended; any other index means ctx ended first.
  if (WaitAny({&wg_, &ctx}, std::nullopt) != 0) {
    Error cause = ctx.Cause() ? ctx.Cause() : ctx.Err();
    return Errorf("%w: %w", ErrClosePending, cause);
  }
  return Error();
}

}  // namespace kovra::loopbackrelay
