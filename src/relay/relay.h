// The relay transport: the program's one outbound connection, an SSH client
// connection to the relay authenticated as "device" with the device password
// and pinned to the relay's Ed25519 host key. Over it the device asks for a
// remote-forwarded port ("tcpip-forward" for 127.0.0.1 port 0), registers
// itself ("kovra-register@kovra-help", with and without consent), receives
// the operator's invite ("kovra-invite@kovra-help", handed to the invite
// handler on the request loop) and the operator's connections
// ("forwarded-tcpip" channels, offered to the forward sink).
//
// Time limits: TCP connect DialTimeout, SSH handshake HandshakeTimeout, each
// request to the relay RequestTimeout (10/15/10 s by default). A request that
// is not answered in time closes the whole outer connection: a relay that
// stops answering is not trusted with the next request either.
//
// Lifetime: a Relay serves one outer connection and never redials. Three
// tasks run while it is connected (request loop, channel loop, connection
// watcher); Close() ends the connection and proves they ended.
//
// Thread-safety: every operation may be called from any task. Lock order:
// dialMu_ before mu_, requestMu_ before mu_; the invite handler and the
// sink's offer() run with no lock held.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/once.h"
#include "base/signal.h"
#include "base/taskgroup.h"
#include "net/conn.h"
#include "relay/device.h"
#include "relay/forwarded.h"
#include "ssh/connection.h"

namespace kovra::relay {

inline const Error ErrAlreadyDialed = errors::New("remote: outer relay connection was already attempted");
inline const Error ErrNotConnected = errors::New("remote: outer relay connection is not established");
inline const Error ErrRelayUnreachable = errors::New("remote: relay is unreachable");
inline const Error ErrRelayAuth = errors::New("remote: relay rejected device authentication");
inline const Error ErrRelayHostKey = errors::New("remote: relay host key does not match the pinned key");
inline const Error ErrRegistrationDenied = errors::New("remote: relay denied device registration");
inline const Error ErrForwardDenied = errors::New("remote: relay denied the forwarded listener");
inline const Error ErrForwardReply = errors::New("remote: relay returned a malformed forwarded port");
inline const Error ErrJoinTimeout = errors::New("remote: outer connection workers did not settle");

// The relay presented a host key other than the pinned one. Text:
// "remote: pinned relay host key: <reason>".
struct HostKeyError {
  std::string Reason;  // "not an Ed25519 key" or "marshaled key differs from the pinned key"
  std::string Message() const { return "remote: pinned relay host key: " + Reason; }
};

// Decides on an invite request's payload (as text): accepted or not. Its
// error is not sent to the relay.
struct InviteDecision {
  bool Accepted = false;
  Error Err;
};
using InviteHandler = std::function<InviteDecision(const std::string& payload)>;

// What the remote support service drives.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Error Close(const Context& ctx) = 0;
  virtual bool Connected() const = 0;
  virtual Error Dial(const Context& ctx) = 0;
  // Set when the outer connection has ended or was closed.
  virtual const Signal& Done() const = 0;
  virtual Error Forward(const Context& ctx) = 0;
  virtual std::string ForwardAddress() const = 0;
  virtual Error Register(const Context& ctx, bool consent) = 0;
  virtual void SetForwardSink(std::shared_ptr<ForwardSink> sink) = 0;
  virtual void SetInviteHandler(InviteHandler handler) = 0;
};

class Relay final : public Transport {
 public:
  // Checks the endpoint and the identity (their own errors), and that
  // the pinned key is Ed25519 ("%w: relay host key must be Ed25519",
  // ErrRelayHostKey).
  static Result<std::shared_ptr<Relay>> New(Identity identity, Endpoint cfg);
  // Closes (bounded by the handshake limit) and joins the loops.
  ~Relay() override;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Runs once; every call returns the first call's result. Waits for a dial
  // in progress, closes the SSH and TCP connections and waits (bounded by
  // ctx: ErrJoinTimeout) for the three loops.
  Error Close(const Context& ctx) override;
  bool Connected() const override;
  // One attempt per relay (ErrAlreadyDialed afterwards, even after a
  // failure). Failures match ErrRelayUnreachable, ErrRelayAuth or
  // ErrRelayHostKey; one that ctx ended matches ErrRelayUnreachable and
  // ctx's cause.
  Error Dial(const Context& ctx) override;
  const Signal& Done() const override { return done_; }
  // "tcpip-forward" 127.0.0.1:0; remembers "127.0.0.1:<port>". Failures
  // match ErrForwardDenied or ErrForwardReply.
  Error Forward(const Context& ctx) override;
  std::string ForwardAddress() const override;
  // "kovra-register@kovra-help" with this identity and the consent.
  // Failures match ErrRegistrationDenied.
  Error Register(const Context& ctx, bool consent) override;
  void SetForwardSink(std::shared_ptr<ForwardSink> sink) override;
  void SetInviteHandler(InviteHandler handler) override;

  // How the outer connection ended (empty while it lives).
  Error WaitErr() const;

 private:
  Relay(Identity identity, Endpoint cfg) : cfg_(std::move(cfg)), identity_(std::move(identity)) {}

  struct Sent {
    bool Accepted = false;
    Bytes Payload;
  };
  // One request at a time, bounded by the request limit; a timeout closes
  // the outer connection.
  Result<Sent> SendRequest(const Context& ctx, std::string_view name, ByteView payload);
  Error HostKeyCallback(const ssh::PublicKey& key) const;
  void RequestLoop(std::shared_ptr<ssh::Connection> conn);
  void ChannelLoop(std::shared_ptr<ssh::Connection> conn);
  void WatchConnection(std::shared_ptr<ssh::Connection> conn);
  void SetDone();

  const Endpoint cfg_;
  const Identity identity_;

  std::mutex dialMu_;     // the whole of Dial, and the start of Close
  std::mutex requestMu_;  // one request to the relay at a time
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::shared_ptr<net::Conn> raw_;
  std::shared_ptr<ssh::Connection> conn_;
  std::string forwardAddr_;
  InviteHandler inviteHandler_;
  std::shared_ptr<ForwardSink> sink_;
  bool dialed_ = false;
  bool closed_ = false;
  Error waitErr_;

  Signal requestDone_, channelDone_, done_;
  Once<bool> doneOnce_;
  Once<Error> closeOnce_;
  TaskGroup loops_;  // request loop, channel loop, connection watcher
};

}  // namespace kovra::relay
