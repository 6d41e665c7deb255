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

Duration OrDefault(Duration d, Duration fallback) { return d <= Duration::zero() ? fallback : d; }

// The context's own reason for ending: its cause when one was given,
// otherwise its error (canceled or deadline exceeded).
Error ContextCause(const Context& ctx) {
  Error cause = ctx.Cause();
  return cause ? cause : ctx.Err();
}

// A dial that the context ended is still a relay that was not reached: the
// result matches ErrRelayUnreachable (so the user reads the relay's problem
// text) and the context's cause (so a cancellation is still recognised).
Error UnreachableUnder(const Context& ctx, std::string_view address) {
  return Errorf("%w: %s: %w", ErrRelayUnreachable, address, ContextCause(ctx));
}

Error MapDialError(const Context& ctx, std::string_view address, const Error& err) {
  if (ctx.Done()) return UnreachableUnder(ctx, address);
  if (errors::As<HostKeyError>(err) != nullptr) return Errorf("%w: %v", ErrRelayHostKey, err);
  const std::string text = err.Message();
  if (errors::Is(err, ssh::ErrUnableToAuthenticate) || text.find("unable to authenticate") != std::string::npos ||
      text.find("no supported methods remain") != std::string::npos) {
    return Errorf("%w: %v", ErrRelayAuth, err);
  }
  return Errorf("%w: %v", ErrRelayUnreachable, err);
}

// How long a destructor waits for the loops when nobody closed the relay.
constexpr Duration DestructorCloseLimit = std::chrono::seconds(15);

}  // namespace

Result<std::shared_ptr<Relay>> Relay::New(Identity identity, Endpoint cfg) {
  if (Error err = cfg.Validate()) return Fail(err);
  if (Error err = identity.Validate()) return Fail(err);
  if (!cfg.RelayHostKey.IsEd25519()) return Fail(Errorf("%w: relay host key must be Ed25519", ErrRelayHostKey));
  return std::shared_ptr<Relay>(new Relay(std::move(identity), std::move(cfg)));
}

Relay::~Relay() {
  auto c = WithTimeout(Background(), DestructorCloseLimit);
  Close(c.Ctx).Ignore();
  c.Cancel();
  loops_.Close();
}

Error Relay::HostKeyCallback(const ssh::PublicKey& key) const {
  if (!key.IsEd25519()) return errors::Make(HostKeyError{"not an Ed25519 key"});
  if (!crypto::ConstantTimeEqual(key.Marshal(), cfg_.RelayHostKey.Marshal())) {
    return errors::Make(HostKeyError{"marshaled key differs from the pinned key"});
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
  auto dialed = net::Dial(ctx, cfg_.RelayAddress, OrDefault(cfg_.DialTimeout, DefaultDialTimeout));
  if (!dialed) {
    if (ctx.Done()) return UnreachableUnder(ctx, cfg_.RelayAddress);
    return Errorf("%w: %s: %v", ErrRelayUnreachable, cfg_.RelayAddress, dialed.error());
  }
  std::shared_ptr<net::Conn> raw(std::move(*dialed));
  {
    std::lock_guard lock(mu_);
    raw_ = raw;
  }
  const Duration handshakeLimit = OrDefault(cfg_.HandshakeTimeout, DefaultHandshakeTimeout);
  raw->SetDeadline(internal::DeadlineAfter(handshakeLimit)).Ignore();
  AfterFunc watcher = WhenDone(ctx, [raw] { raw->Close().Ignore(); });

  ssh::ClientConfig config;
  config.User = std::string(DeviceUser);
  config.Auth = {ssh::AuthMethod::WithPassword(cfg_.DeviceToken)};
  config.HostKeyAlgorithms = {"ssh-ed25519"};
  config.HostKeyCallback = [this](const std::string&, const ssh::PublicKey& key) { return HostKeyCallback(key); };
  config.HandshakeTimeout = handshakeLimit;
  // The relay's keep-alives are answered with success, by the connection
  // itself, so that one reaches its answer even while the request loop is
  // busy with an invite.
  config.KeepaliveSuccess = true;
  auto conn = ssh::ClientHandshake(raw, config, ctx, cfg_.RelayAddress);

  watcher.Stop();
  raw->SetDeadline(std::nullopt).Ignore();
  if (!conn) {
    raw->Close().Ignore();
    std::lock_guard lock(mu_);
    raw_.reset();
    return MapDialError(ctx, cfg_.RelayAddress, conn.error());
  }
  std::shared_ptr<ssh::Connection> c = *conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      c->Close().Ignore();
      return ErrNotConnected;
    }
    conn_ = c;
  }
  errors::Collector startErrs;
  startErrs.Add(loops_.Go([this, c] { RequestLoop(c); }));
  startErrs.Add(loops_.Go([this, c] { ChannelLoop(c); }));
  startErrs.Add(loops_.Go([this, c] { WatchConnection(c); }));
  if (!startErrs.empty()) {
    // Without its loops the connection would answer nothing: end it.
    c->Close().Ignore();
    return Errorf("%w: start connection workers: %v", ErrRelayUnreachable, startErrs.First());
  }
  return Error();
}

Result<Relay::Sent> Relay::SendRequest(const Context& ctx, std::string_view name, ByteView payload) {
  auto limited = WithTimeout(ctx, OrDefault(cfg_.RequestTimeout, DefaultRequestTimeout));
  std::lock_guard requestLock(requestMu_);
  std::shared_ptr<ssh::Connection> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) {
    limited.Cancel();
    return Fail(ErrNotConnected);
  }
  // The library waits for the answer under the limited context itself, so
  // no extra task is needed to bound the wait.
  auto reply = conn->SendRequest(limited.Ctx, name, true, payload);
  if (limited.Ctx.Done()) {
    // The relay did not answer in time: it loses the connection.
    conn->Close().Ignore();
    Error cause = ContextCause(limited.Ctx);
    limited.Cancel();
    return Fail(cause);
  }
  limited.Cancel();
  if (!reply) return Fail(reply.error());
  return Sent{reply->Ok, std::move(reply->Payload)};
}

Error Relay::Register(const Context& ctx, bool consent) {
  if (!Connected()) return ErrNotConnected;
  RegisterRequest req{identity_.PairingCode, identity_.ComputerName, consent, EncodeNonce(identity_.DeviceNonce),
                      identity_.HostPublicKey};
  auto payload = EncodeRegisterRequest(req);
  if (!payload) return Errorf("remote: encode registration: %w", payload.error());
  auto sent = SendRequest(ctx, RequestRegister, ByteView(reinterpret_cast<const std::uint8_t*>(payload->data()),
                                                          payload->size()));
  if (!sent) return Errorf("%w: %v", ErrRegistrationDenied, sent.error());
  if (!sent->Accepted) return ErrRegistrationDenied;
  return Error();
}

Error Relay::Forward(const Context& ctx) {
  if (!Connected()) return ErrNotConnected;
  const Bytes payload = ssh::TcpipForwardMsg{"127.0.0.1", 0}.Encode();
  auto sent = SendRequest(ctx, ssh::RequestTcpipForward, payload);
  if (!sent) return Errorf("%w: %v", ErrForwardDenied, sent.error());
  if (!sent->Accepted) return ErrForwardDenied;
  if (sent->Payload.size() != 4) return Errorf("%w: reply length %d", ErrForwardReply, sent->Payload.size());
  const std::uint32_t port = (std::uint32_t{sent->Payload[0]} << 24) | (std::uint32_t{sent->Payload[1]} << 16) |
                             (std::uint32_t{sent->Payload[2]} << 8) | std::uint32_t{sent->Payload[3]};
  if (port == 0 || port > 65535) return Errorf("%w: port %d", ErrForwardReply, port);
  std::lock_guard lock(mu_);
  forwardAddr_ = "127.0.0.1:" + std::to_string(port);
  return Error();
}

void Relay::RequestLoop(std::shared_ptr<ssh::Connection> conn) {
  for (;;) {
    auto req = conn->GlobalRequests().Pop(Context());
    if (!req) break;
    ssh::Request& r = **req;
    if (r.Type() == RequestInvite && r.WantReply()) {
      InviteHandler handler;
      {
        std::lock_guard lock(mu_);
        handler = inviteHandler_;
      }
      if (!handler) {
        r.Reply(false).Ignore();
        continue;
      }
      const ByteView p = r.Payload();
      const InviteDecision decision = handler(std::string(reinterpret_cast<const char*>(p.data()), p.size()));
      r.Reply(decision.Accepted).Ignore();
      continue;
    }
    // Keep-alives never get here (the connection answers them itself);
    // everything else is refused.
    r.Reply(false).Ignore();
  }
  requestDone_.Set();
}

void Relay::ChannelLoop(std::shared_ptr<ssh::Connection> conn) {
  for (;;) {
    auto next = conn->IncomingChannels().Pop(Context());
    if (!next) break;
    ssh::NewChannelPtr ch = std::move(*next);
    std::shared_ptr<ForwardSink> sink;
    {
      std::lock_guard lock(mu_);
      sink = sink_;
    }
    if (!sink) {
      ch->Reject(ssh::RejectReason::AdministrativelyProhibited, "session is not approved").Ignore();
      continue;
    }
    if (!sink->Offer(ch).Taken) {
      ch->Reject(ssh::RejectReason::AdministrativelyProhibited,
                       "forwarded channel is not for the approved listener").Ignore();
    }
  }
  channelDone_.Set();
}

void Relay::WatchConnection(std::shared_ptr<ssh::Connection> conn) {
  Error why = conn->Wait(Context());
  {
    std::lock_guard lock(mu_);
    waitErr_ = why;
  }
  SetDone();
}

void Relay::SetDone() {
  (void)doneOnce_.Call([&] { return done_.Set(); });
}

bool Relay::Connected() const {
  std::lock_guard lock(mu_);
  return conn_ != nullptr && !done_.IsSet();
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
  return closeOnce_.Call([&] {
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
      if (Error err = conn->Close()) errs.Add(Errorf("remote: close outer SSH connection: %w", err));
    }
    if (raw) raw->Close().Ignore();
    if (WaitAny({&loops_, &ctx}, std::nullopt) != 0) {
      errs.Add(Errorf("%w: %v", ErrJoinTimeout, ContextCause(ctx)));
    }
    SetDone();
    return errs.Joined();
  });
}

}  // namespace kovra::relay
