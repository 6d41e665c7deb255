#include "relay/relay.h"

#include "base/encoding.h"
#include "base/format.h"
#include "crypto/crypto.h"
#include "net/tcp.h"
#include "relay/protocol.h"
#include "ssh/client.h"
#include "ssh/forward.h"
#include "ssh/messages.h"

namespace kovra::relay {
namespace {

Duration orDefault(Duration d, Duration fallback) { return d <= Duration::zero() ? fallback : d; }

// The context's own reason for ending: its cause when one was given,
// otherwise its error (canceled or deadline exceeded).
Error contextCause(const Context& ctx) {
  Error cause = ctx.cause();
  return cause ? cause : ctx.err();
}

// A dial that the context ended is still a relay that was not reached: the
// result matches ErrRelayUnreachable (so the user reads the relay's problem
// text) and the context's cause (so a cancellation is still recognised).
Error unreachableUnder(const Context& ctx, std::string_view address) {
  return errorf("%w: %s: %w", ErrRelayUnreachable, address, contextCause(ctx));
}

Error mapDialError(const Context& ctx, std::string_view address, const Error& err) {
  if (ctx.done()) return unreachableUnder(ctx, address);
  if (errors::as<HostKeyError>(err) != nullptr) return errorf("%w: %v", ErrRelayHostKey, err);
  const std::string text = err.message();
  if (errors::is(err, ssh::ErrUnableToAuthenticate) || text.find("unable to authenticate") != std::string::npos ||
      text.find("no supported methods remain") != std::string::npos) {
    return errorf("%w: %v", ErrRelayAuth, err);
  }
  return errorf("%w: %v", ErrRelayUnreachable, err);
}

// How long a destructor waits for the loops when nobody closed the relay.
constexpr Duration DestructorCloseLimit = std::chrono::seconds(15);

}  // namespace

Result<std::shared_ptr<Relay>> Relay::New(Identity identity, Endpoint cfg) {
  if (Error err = cfg.validate()) return fail(err);
  if (Error err = identity.validate()) return fail(err);
  if (!cfg.RelayHostKey.isEd25519()) return fail(errorf("%w: relay host key must be Ed25519", ErrRelayHostKey));
  return std::shared_ptr<Relay>(new Relay(std::move(identity), std::move(cfg)));
}

Relay::~Relay() {
  auto c = withTimeout(background(), DestructorCloseLimit);
  (void)Close(c.ctx);
  c.cancel();
  loops_.close();
}

Error Relay::hostKeyCallback(const ssh::PublicKey& key) const {
  if (!key.isEd25519()) return errors::make(HostKeyError{"not an Ed25519 key"});
  if (!crypto::constantTimeEqual(key.marshal(), cfg_.RelayHostKey.marshal())) {
    return errors::make(HostKeyError{"marshaled key differs from the pinned key"});
  }
  return Error();
}

Error Relay::Dial(const Context& ctx) {
  std::lock_guard dialLock(dialMu_);
  {
    std::lock_guard lock(mu_);
    if (dialed_) return ErrAlreadyDialed;
    if (closed_) return ErrNotConnected;
    dialed_ = true;
  }
  auto dialed = net::dial(ctx, cfg_.RelayAddress, orDefault(cfg_.DialTimeout, DefaultDialTimeout));
  if (!dialed) {
    if (ctx.done()) return unreachableUnder(ctx, cfg_.RelayAddress);
    return errorf("%w: %s: %v", ErrRelayUnreachable, cfg_.RelayAddress, dialed.error());
  }
  std::shared_ptr<net::Conn> raw(std::move(*dialed));
  {
    std::lock_guard lock(mu_);
    raw_ = raw;
  }
  const Duration handshakeLimit = orDefault(cfg_.HandshakeTimeout, DefaultHandshakeTimeout);
  (void)raw->setDeadline(internal::deadlineAfter(handshakeLimit));
  AfterFunc watcher = afterFunc(ctx, [raw] { (void)raw->close(); });

  ssh::ClientConfig config;
  config.user = std::string(DeviceUser);
  config.auth = {ssh::AuthMethod::withPassword(cfg_.DeviceToken)};
  config.hostKeyAlgorithms = {"ssh-ed25519"};
  config.hostKeyCallback = [this](const std::string&, const ssh::PublicKey& key) { return hostKeyCallback(key); };
  config.handshakeTimeout = handshakeLimit;
  // The relay's keep-alives are answered with success, by the connection
  // itself, so that one reaches its answer even while the request loop is
  // busy with an invite.
  config.keepaliveSuccess = true;
  auto conn = ssh::clientHandshake(raw, config, ctx, cfg_.RelayAddress);

  watcher.stop();
  (void)raw->setDeadline(std::nullopt);
  if (!conn) {
    (void)raw->close();
    std::lock_guard lock(mu_);
    raw_.reset();
    return mapDialError(ctx, cfg_.RelayAddress, conn.error());
  }
  std::shared_ptr<ssh::Connection> c = *conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      (void)c->close();
      return ErrNotConnected;
    }
    conn_ = c;
  }
  errors::Collector startErrs;
  startErrs.add(loops_.go([this, c] { requestLoop(c); }));
  startErrs.add(loops_.go([this, c] { channelLoop(c); }));
  startErrs.add(loops_.go([this, c] { watchConnection(c); }));
  if (!startErrs.empty()) {
    // Without its loops the connection would answer nothing: end it.
    (void)c->close();
    return errorf("%w: start connection workers: %v", ErrRelayUnreachable, startErrs.first());
  }
  return Error();
}

Result<Relay::Sent> Relay::sendRequest(const Context& ctx, std::string_view name, ByteView payload) {
  auto limited = withTimeout(ctx, orDefault(cfg_.RequestTimeout, DefaultRequestTimeout));
  std::lock_guard requestLock(requestMu_);
  std::shared_ptr<ssh::Connection> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) {
    limited.cancel();
    return fail(ErrNotConnected);
  }
  // The library waits for the answer under the limited context itself, so
  // no extra task is needed to bound the wait.
  auto reply = conn->sendRequest(limited.ctx, name, true, payload);
  if (limited.ctx.done()) {
    // The relay did not answer in time: it loses the connection.
    (void)conn->close();
    Error cause = contextCause(limited.ctx);
    limited.cancel();
    return fail(cause);
  }
  limited.cancel();
  if (!reply) return fail(reply.error());
  return Sent{reply->ok, std::move(reply->payload)};
}

Error Relay::Register(const Context& ctx, bool consent) {
  if (!Connected()) return ErrNotConnected;
  RegisterRequest req{identity_.PairingCode, identity_.ComputerName, consent, EncodeNonce(identity_.DeviceNonce),
                      identity_.HostPublicKey};
  auto payload = EncodeRegisterRequest(req);
  if (!payload) return errorf("remote: encode registration: %w", payload.error());
  auto sent = sendRequest(ctx, RequestRegister, ByteView(reinterpret_cast<const std::uint8_t*>(payload->data()),
                                                          payload->size()));
  if (!sent) return errorf("%w: %v", ErrRegistrationDenied, sent.error());
  if (!sent->accepted) return ErrRegistrationDenied;
  return Error();
}

Error Relay::Forward(const Context& ctx) {
  if (!Connected()) return ErrNotConnected;
  const Bytes payload = ssh::TcpipForwardMsg{"127.0.0.1", 0}.encode();
  auto sent = sendRequest(ctx, ssh::RequestTcpipForward, payload);
  if (!sent) return errorf("%w: %v", ErrForwardDenied, sent.error());
  if (!sent->accepted) return ErrForwardDenied;
  if (sent->payload.size() != 4) return errorf("%w: reply length %d", ErrForwardReply, sent->payload.size());
  const std::uint32_t port = (std::uint32_t{sent->payload[0]} << 24) | (std::uint32_t{sent->payload[1]} << 16) |
                             (std::uint32_t{sent->payload[2]} << 8) | std::uint32_t{sent->payload[3]};
  if (port == 0 || port > 65535) return errorf("%w: port %d", ErrForwardReply, port);
  std::lock_guard lock(mu_);
  forwardAddr_ = "127.0.0.1:" + std::to_string(port);
  return Error();
}

void Relay::requestLoop(std::shared_ptr<ssh::Connection> conn) {
  for (;;) {
    auto req = conn->globalRequests().pop(Context());
    if (!req) break;
    ssh::Request& r = **req;
    if (r.type() == RequestInvite && r.wantReply()) {
      InviteHandler handler;
      {
        std::lock_guard lock(mu_);
        handler = inviteHandler_;
      }
      if (!handler) {
        (void)r.reply(false);
        continue;
      }
      const ByteView p = r.payload();
      const InviteDecision decision = handler(std::string(reinterpret_cast<const char*>(p.data()), p.size()));
      (void)r.reply(decision.accepted);
      continue;
    }
    // Keep-alives never get here (the connection answers them itself);
    // everything else is refused.
    (void)r.reply(false);
  }
  requestDone_.set();
}

void Relay::channelLoop(std::shared_ptr<ssh::Connection> conn) {
  for (;;) {
    auto next = conn->incomingChannels().pop(Context());
    if (!next) break;
    ssh::NewChannelPtr ch = std::move(*next);
    std::shared_ptr<ForwardSink> sink;
    {
      std::lock_guard lock(mu_);
      sink = sink_;
    }
    if (!sink) {
      (void)ch->reject(ssh::RejectReason::AdministrativelyProhibited, "session is not approved");
      continue;
    }
    if (!sink->offer(ch).taken) {
      (void)ch->reject(ssh::RejectReason::AdministrativelyProhibited,
                       "forwarded channel is not for the approved listener");
    }
  }
  channelDone_.set();
}

void Relay::watchConnection(std::shared_ptr<ssh::Connection> conn) {
  Error why = conn->wait(Context());
  {
    std::lock_guard lock(mu_);
    waitErr_ = why;
  }
  setDone();
}

void Relay::setDone() {
  (void)doneOnce_.call([&] { return done_.set(); });
}

bool Relay::Connected() const {
  std::lock_guard lock(mu_);
  return conn_ != nullptr && !done_.isSet();
}

std::string Relay::ForwardAddress() const {
  std::lock_guard lock(mu_);
  return forwardAddr_;
}

void Relay::SetForwardSink(std::shared_ptr<ForwardSink> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void Relay::SetInviteHandler(InviteHandler handler) {
  std::lock_guard lock(mu_);
  inviteHandler_ = std::move(handler);
}

Error Relay::WaitErr() const {
  std::lock_guard lock(mu_);
  return waitErr_;
}

Error Relay::Close(const Context& ctx) {
  return closeOnce_.call([&] {
    std::shared_ptr<ssh::Connection> conn;
    std::shared_ptr<net::Conn> raw;
    {
      std::lock_guard dialLock(dialMu_);
      std::lock_guard lock(mu_);
      closed_ = true;
      conn = conn_;
      raw = std::move(raw_);
    }
    errors::Collector errs;
    if (conn) {
      if (Error err = conn->close()) errs.add(errorf("remote: close outer SSH connection: %w", err));
    }
    if (raw) (void)raw->close();
    if (waitAny({&loops_, &ctx}, std::nullopt) != 0) {
      errs.add(errorf("%w: %v", ErrJoinTimeout, contextCause(ctx)));
    }
    setDone();
    return errs.joined();
  });
}

}  // namespace kovra::relay
